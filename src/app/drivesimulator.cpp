/*
 * Plays a generated drive to the network receiver while the route search is answered from a file.
 * load has to succeed before start, because offerRoutes indexes m_routes without checking again.
 * Until navigation starts, m_standing repeats the first sample of the track; beginTrack then stops
 * it and hands the whole track to the player, and followNewRoute lays a new track when the session
 * replaces the driven route. The delays go through realMs, so they shrink as the rate grows: 2000
 * ms at rate 4 become 500.
 */
#include "app/drivesimulator.h"

#include "navigation/navigationviewcontroller.h"
#include "platform/log.h"
#include "routing/routefile.h"


DriveSimulator::DriveSimulator(NavigationViewController &controller, Options options, QObject *parent)
    : QObject(parent), m_controller(controller), m_options(std::move(options))
{
    m_standing.setInterval(1000);
    connect(&m_standing, &QTimer::timeout, this, [this] {
        if (!m_track.empty() && m_phone)
            m_phone->send(DriveSample{0.0, m_track.front().position, 0.0, m_track.front().course, m_track.front().accuracy});
    });
}

DriveSimulator::~DriveSimulator() = default;

bool DriveSimulator::load(QString *error)
{
    if (!routefile::readFile(m_options.routeFile, &m_routes, error))
        return false;
    // The only range check of the index: a file with 2 routes accepts 0 and 1. The negative test
    // comes first, as the cast would turn -1 into a huge number.
    if (m_options.routeIndex < 0 || std::size_t(m_options.routeIndex) >= m_routes.size()) {
        *error = QStringLiteral("il file ha %1 itinerari: nessun itinerario %2").arg(m_routes.size()).arg(m_options.routeIndex);
        return false;
    }
    m_track.clear();
    return drivetrack::generate(m_routes[std::size_t(m_options.routeIndex)], m_options.track,
                                [this](const DriveSample &s) { m_track.push_back(s); }, error);
}

void DriveSimulator::start()
{
    m_phone = new TrackPlayer(m_options.port, this);
    m_phone->setRate(m_options.rate);
    connect(&m_controller, &NavigationViewController::navigationDidStart, this, &DriveSimulator::beginTrack);
    connect(&m_controller.session(), &NavigationSession::drivenRouteReplaced, this, &DriveSimulator::followNewRoute);
    m_standing.setInterval(realMs(1000));
    m_standing.start();
    QTimer::singleShot(realMs(1500), this, &DriveSimulator::offerRoutes);
}

void DriveSimulator::offerRoutes()
{
    const auto &route = m_routes[std::size_t(m_options.routeIndex)];
    // The first request is answered from the file; later ones (reroutes) go to the servers.
    RouteList routes = m_routes;
    // Taken before the replacement below: read inside the lambda, it would be the lambda itself,
    // calling itself without end.
    NavigationViewController::RouteRequester servers = m_controller.routeRequester();
    m_controller.setRouteRequester([this, routes, servers, used = false](const Coordinate &from, const Coordinate &to,
                                                                const QString &title, bool avoidTolls, bool avoidHighways,
                                                                double offset, NavigationViewController::RoutesCompletion done) mutable {
        if (!used) {
            used = true;
            // Answered from the event loop, as a server's reply would be, never from inside the
            // request.
            QTimer::singleShot(realMs(300), this, [routes, done = std::move(done)] { done(routes, std::nullopt, {}); });
            return;
        }
        servers(from, to, title, avoidTolls, avoidHighways, offset, std::move(done));
    });
    const QString title = route->destinationTitle.isEmpty() ? QStringLiteral("Destinazione simulata") : route->destinationTitle;
    m_controller.searchViewControllerDidSelectLocation(route->destinationCoordinate, title);
    // Set 100 ms after the answer's delay, so that the buttons can be there. The selector is
    // looked up when the timer fires, and an index past its buttons taps nothing.
    if (m_options.routeIndex > 0) {
        QTimer::singleShot(realMs(400), this, [this] {
            RouteSelectorView *selector = m_controller.routeSelector();
            if (selector && m_options.routeIndex < selector->routeButtons().size())
                selector->handleRouteTapped(selector->routeButtons().at(m_options.routeIndex));
        });
    }
    if (m_options.autostart) {
        // Checked when the timer fires: the driver may have started by hand in the meantime.
        QTimer::singleShot(realMs(2000), this, [this] {
            if (RouteSelectorView *selector = m_controller.routeSelector(); selector && !m_controller.isNavigating())
                selector->handleStart();
        });
    }
}

void DriveSimulator::beginTrack()
{
    // m_playing is never reset, so a later navigation start does not play the track from the
    // beginning again.
    if (m_playing || m_track.empty())
        return;
    m_playing = true;
    // Stopped before play, or the start position would keep arriving among the moving samples.
    m_standing.stop();
    Log::line("DriveSimulator", QStringLiteral("Traccia simulata di %1 punti verso 127.0.0.1:%2")
                                    .arg(m_track.size())
                                    .arg(m_options.port));
    m_phone->play(m_track);
}

void DriveSimulator::followNewRoute()
{
    const std::shared_ptr<RouteInfo> route = m_controller.currentRoute();
    if (!m_playing || !route)
        return;
    // A copy: the options given at launch keep their detour, jumps and dropouts.
    DriveTrackOptions options = m_options.track;
    options.detour.reset(); // the detour is behind: the new route is driven as it is
    options.jumps.clear();
    options.dropouts.clear();
    QString error;
    if (!m_phone->playAlong(route, options, &error)) {
        Log::line("DriveSimulator", QStringLiteral("Nessuna traccia per il nuovo percorso: %1").arg(error));
        return;
    }
    Log::line("DriveSimulator", QStringLiteral("Nuovo percorso: traccia di %1 punti").arg(m_phone->track().size()));
}
