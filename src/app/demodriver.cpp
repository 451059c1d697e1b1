/*
 * Plays the phone, and on request the driver, of the demo. While no drive runs, a timer sends the
 * standing position once a second; when navigation starts, a track is generated from the current
 * route or the recorded detour and handed to the track player, and when it ends the phone stands
 * still again. For a demo trip the search page and the route selector are worked through their own
 * methods, each step waiting for the results of the one before. start() must come first, since it
 * creates the player that the rest uses.
 */
#include "app/demodriver.h"

#include "app/demomode.h"
#include "demo/demoanswers.h"
#include "navigation/navigationviewcontroller.h"
#include "platform/geo.h"
#include "platform/log.h"
#include "routeviews/routeselectorview.h"
#include "routing/osrmparser.h"
#include "search/searchengine.h"
#include "searchui/searchviewcontroller.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListWidget>

namespace {
constexpr auto kClass = "DemoDriver";
// Both delays are at real-time pace and go through realMs() before use.
constexpr int kFirstSearchDelayMs = 2500;
constexpr int kStartRouteDelayMs = 4000;
} // namespace

DemoDriver::DemoDriver(NavigationViewController &controller, const DemoMode &demo, Options options, QObject *parent)
    : QObject(parent), m_controller(controller), m_demo(demo), m_options(options)
{
    // With a trip the phone waits at the trip's own start, otherwise at the data set's general
    // one.
    m_standingAt = options.trip ? demo.data().trip().start.coordinate : demo.data().start().coordinate;
    m_standing.setInterval(1000);
    // Uses m_phone, which is null until start(), so the timer is set up here but not started.
    connect(&m_standing, &QTimer::timeout, this, [this] { m_phone->send(DriveSample{0.0, m_standingAt, 0.0, -1.0, 5.0}); });
}

DemoDriver::~DemoDriver() = default;

// Divides the delay by the pace: 4000 ms at 10 times real time gives 400. The pace counts as at
// least 0.1, which rules out a division by zero, and the result is at least 1 ms.
int DemoDriver::realMs(int ms) const
{
    return std::max(1, int(ms / std::max(0.1, m_options.timeScale)));
}

void DemoDriver::start()
{
    m_phone = new TrackPlayer(m_options.port, this);
    // Faster than real time together with the program's clock (--speed): the car keeps its speeds.
    m_phone->setRate(m_options.timeScale);
    connect(&m_controller, &NavigationViewController::navigationDidStart, this, &DemoDriver::beginTrack);
    // A route changed under way ("navigate here", a reroute): the car follows it, as a driver would.
    connect(&m_controller.session(), &NavigationSession::drivenRouteReplaced, this, [this] {
        // Only a drive under way is moved to the new route. m_track follows the player's track,
        // because its last point is where the phone stands after navigation ends.
        QString error;
        if (m_playing && m_controller.currentRoute() && m_phone->playAlong(m_controller.currentRoute(), DriveTrackOptions{}, &error))
            m_track = m_phone->track();
    });
    connect(&m_controller, &NavigationViewController::navigationDidEnd, this, [this] {
        m_phone->stop();
        m_playing = false;
        if (!m_track.empty())
            m_standingAt = m_track.back().position;
        m_standing.start();
    });
    // Sent at once, as the timer's first tick comes a second later.
    m_phone->send(DriveSample{0.0, m_standingAt, 0.0, -1.0, 5.0});
    m_standing.start();
    if (m_options.trip)
        QTimer::singleShot(realMs(kFirstSearchDelayMs), this, &DemoDriver::chooseDestination);
}

void DemoDriver::chooseDestination()
{
    // As a driver would: the search page, the name typed, the recorded place picked.
    m_controller.openSearch();
    SearchViewController *page = m_controller.searchPage();
    if (!page) {
        Log::line(kClass, QStringLiteral("Pagina di ricerca non disponibile"));
        return;
    }
    const auto &trip = m_demo.data().trip();
    // Connected before the text is typed, so that no results are missed. Results without the exact
    // title are passed over and the next signal is awaited.
    connect(&page->engine(), &SearchEngine::resultsChanged, this, [this, page, trip] {
        const QList<SearchItemPtr> &results = page->results();
        for (qsizetype i = 0; i < results.size(); ++i) {
            if (results[i]->title == trip.destination) {
                Log::line(kClass, QStringLiteral("Destinazione scelta: %1").arg(trip.destination));
                // Cut before the row is selected, so later results cannot choose the destination a
                // second time.
                disconnect(&page->engine(), &SearchEngine::resultsChanged, this, nullptr);
                // The result's row: rows of other kinds (show all on the map) stand before it.
                int row = 0;
                // Counts search rows only, since ++seen runs just for those. With i = 1 and the
                // rows other, search, search, seen becomes 0 at row 1 and 1 at row 2, so row 2 is
                // selected.
                for (qsizetype seen = -1; row < page->tableView()->count(); ++row) {
                    if (page->rowKind(row) == SearchViewController::RowKind::Search && ++seen == i)
                        break;
                }
                page->didSelectRow(row);
                return;
            }
        }
    });
    page->searchField()->setText(trip.query);
    page->searchBarTextDidChange(trip.query);
    // The first routes offered are started after a look at them.
    auto *watch = new QTimer(this);
    // Polls until the selector is visible and routes are there; this interval is not scaled with
    // the pace.
    watch->setInterval(200);
    connect(watch, &QTimer::timeout, this, [this, watch] {
        RouteSelectorView *selector = m_controller.routeSelector();
        if (!selector || selector->isHidden() || !m_controller.availableRoutes())
            return;
        // Deleted later, not at once, because the timer is still emitting the signal being
        // handled.
        watch->deleteLater();
        QTimer::singleShot(realMs(kStartRouteDelayMs), this, [this] {
            // Checked again after the delay: the selector may have gone or navigation may have
            // been started by hand meanwhile.
            if (RouteSelectorView *s = m_controller.routeSelector(); s && !s->isHidden() && !m_controller.isNavigating())
                s->handleStart();
        });
    });
    watch->start();
}

// Null when the recording is absent, lacks the wanted route or does not parse. The index counts
// from zero, so detourRoute 1 needs at least two routes. The joined answer is turned back into
// JSON text to pass through the same parser as a server's answer.
std::shared_ptr<RouteInfo> DemoDriver::detourRoute() const
{
    const auto &trip = m_demo.data().trip();
    const auto *answer = m_demo.data().osrmAnswer(trip.detourFile);
    if (!answer || answer->routes.size() <= std::size_t(trip.detourRoute))
        return nullptr;
    // Its legs joined into one, as the server would answer from its start.
    const QJsonObject whole = DemoAnswers::routeFrom(answer->document, trip.detourRoute, answer->waypoints.front());
    Error error;
    auto routes = OsrmParser::parseRoutes(QJsonDocument(whole).toJson(QJsonDocument::Compact), OsrmParser::Context{}, &error);
    return routes && !routes->empty() ? routes->front() : nullptr;
}

// A start signalled during a drive is ignored; the track already playing goes on.
void DemoDriver::beginTrack()
{
    if (m_playing)
        return;
    std::shared_ptr<RouteInfo> route = m_controller.currentRoute();
    if (!route)
        return;
    // Towards the trip's destination the drive takes the recorded detour.
    const auto *detour = m_demo.data().osrmAnswer(m_demo.data().trip().detourFile);
    // Both ends of the route must lie near those of the recording, or the route itself is driven.
    // The null and empty checks stand first because front() and back() need a point.
    if (detour && route->polyline && !route->polyline->coordinates().empty()
        && geo::distance(route->polyline->coordinates().back(), detour->waypoints.back()) < DemoAnswers::kDestinationMatchMeters
        && geo::distance(route->polyline->coordinates().front(), detour->waypoints.front()) < DemoAnswers::kStartMatchMeters) {
        if (auto d = detourRoute())
            route = d;
    }
    m_track.clear();
    QString error;
    // On failure m_playing stays false and the standing timer keeps running, so the receiver still
    // gets a position.
    if (!drivetrack::generate(route, DriveTrackOptions{}, [this](const DriveSample &s) { m_track.push_back(s); }, &error)) {
        Log::line(kClass, QStringLiteral("Nessuna traccia: %1").arg(error));
        return;
    }
    m_playing = true;
    // Stopped before the track plays, or standing positions would mix with those of the drive.
    m_standing.stop();
    Log::line(kClass, QStringLiteral("Guida simulata di %1 punti verso 127.0.0.1:%2").arg(m_track.size()).arg(m_options.port));
    m_phone->play(m_track);
}
