#include "app/drivesimulator.h"

#include "navigation/navigationviewcontroller.h"
#include "platform/log.h"
#include "routing/routefile.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUdpSocket>

DriveSimulator::DriveSimulator(NavigationViewController &controller, Options options, QObject *parent)
    : QObject(parent), m_controller(controller), m_options(std::move(options))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &DriveSimulator::sendNext);
    m_standing.setInterval(1000);
    connect(&m_standing, &QTimer::timeout, this, [this] {
        if (!m_track.empty())
            send(DriveSample{0.0, m_track.front().position, 0.0, m_track.front().course, m_track.front().accuracy});
    });
}

DriveSimulator::~DriveSimulator() = default;

bool DriveSimulator::load(QString *error)
{
    if (!routefile::readFile(m_options.routeFile, &m_routes, error))
        return false;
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
    m_socket = new QUdpSocket(this);
    connect(&m_controller, &NavigationViewController::navigationDidStart, this, &DriveSimulator::beginTrack);
    m_standing.start();
    QTimer::singleShot(1500, this, &DriveSimulator::offerRoutes);
}

void DriveSimulator::offerRoutes()
{
    const auto &route = m_routes[std::size_t(m_options.routeIndex)];
    // The first request is answered from the file; later ones (reroutes) go to the servers.
    RouteList routes = m_routes;
    NavigationViewController::RouteRequester servers = m_controller.routeRequester();
    m_controller.setRouteRequester([this, routes, servers, used = false](const Coordinate &from, const Coordinate &to,
                                                                const QString &title, bool avoidTolls, bool avoidHighways,
                                                                double offset, NavigationViewController::RoutesCompletion done) mutable {
        if (!used) {
            used = true;
            QTimer::singleShot(300, this, [routes, done = std::move(done)] { done(routes, std::nullopt, {}); });
            return;
        }
        servers(from, to, title, avoidTolls, avoidHighways, offset, std::move(done));
    });
    const QString title = route->destinationTitle.isEmpty() ? QStringLiteral("Destinazione simulata") : route->destinationTitle;
    m_controller.searchViewControllerDidSelectLocation(route->destinationCoordinate, title);
    if (m_options.routeIndex > 0) {
        QTimer::singleShot(400, this, [this] {
            RouteSelectorView *selector = m_controller.routeSelector();
            if (selector && m_options.routeIndex < selector->routeButtons().size())
                selector->handleRouteTapped(selector->routeButtons().at(m_options.routeIndex));
        });
    }
    if (m_options.autostart) {
        QTimer::singleShot(2000, this, [this] {
            if (RouteSelectorView *selector = m_controller.routeSelector(); selector && !m_controller.isNavigating())
                selector->handleStart();
        });
    }
}

void DriveSimulator::beginTrack()
{
    if (m_playing || m_track.empty())
        return;
    m_playing = true;
    m_standing.stop();
    Log::line("DriveSimulator", QStringLiteral("Traccia simulata di %1 punti verso 127.0.0.1:%2")
                                    .arg(m_track.size())
                                    .arg(m_options.port));
    m_next = 0;
    m_clock.start();
    sendNext();
}

void DriveSimulator::sendNext()
{
    const double elapsed = double(m_clock.nsecsElapsed()) / 1e9;
    while (m_next < m_track.size() && m_track[m_next].time <= elapsed + 0.001)
        send(m_track[m_next++]);
    if (m_next >= m_track.size())
        return;
    m_timer.start(std::max(1, int((m_track[m_next].time - elapsed) * 1000.0)));
}

void DriveSimulator::send(const DriveSample &s)
{
    QJsonObject o{{"lat", s.position.latitude}, {"lon", s.position.longitude}, {"speed", s.speed}, {"acc", s.accuracy}};
    if (s.course >= 0)
        o.insert(QStringLiteral("bearing"), s.course);
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    m_socket->writeDatagram(line, QHostAddress::LocalHost, m_options.port);
}
