// Screenshot states of the main window: idle, choosing a route, navigating (2D and 3D), a
// camera alert, the fuel layer, the detour button, the night map, off route, a failed reroute,
// a place offered during the trip, other routes that bring nothing new, the first tap on ✕,
// the route summary during a trip, and the map's credits on each style.
#include "screenshot.h"

#include "guidance/drivetrack.h"
#include "navigation/attributionview.h"
#include "navigation/navigationviewcontroller.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "roaddata/speedcameraservice.h"
#include "routing/routefile.h"
#include "tiles/osmtileoverlay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>

namespace {

// renderMain sorts these into groups: the idle ones need no route file, Choosing and NoOtherRoutes
// stop at the selector, and the rest start a trip. A new state counts as a trip unless it is added
// to the idle or choosing test there.
enum class State {
    Idle, Offline, Choosing, Navigating2D, Navigating3D, CameraAlert, Fuel, Detour, Night, OffRoute, RerouteFailed,
    NavigateHere, NoOtherRoutes, ConfirmEnd, Summary, IdleNight, IdleSatellite, Credits
};

// Until the tiles on screen have arrived (bounded), letting the map ask for missing ones.
void waitForTiles(MapView *map)
{
    QElapsedTimer waited;
    waited.start();
    // Settled when a frame asks for nothing more (a tile that failed asks for its parent).
    for (;;) {
        // Drawing is what makes the map ask for tiles, so each pass draws first and counts
        // afterwards. Counting first could read zero before anything was requested. The limit is 8
        // s of real time, after which the map is used as it is.
        map->renderImage();
        if (map->pendingTileLoads() == 0 || waited.elapsed() >= 8000)
            break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 30);
        // processEvents returns as soon as the queue is empty, so without this pause the loop
        // would redraw without a break while tiles are on their way.
        QThread::msleep(20);
    }
}

// The states share one path: read the routes, build the controller on a fake clock, give it a
// position, offer the routes, start the first and drive it, then apply what is special to the
// state. The order matters, since each stage relies on what the one before left in the controller.
// Failures return a null image with *error set, and they all come before any service is built.
QImage renderMain(State state, const ScreenshotRequest &request, QString *error)
{
    const bool idle = state == State::Idle || state == State::IdleNight || state == State::IdleSatellite || state == State::Credits
                      || state == State::Offline;
    const bool needsRoutes = !idle;
    RouteList routes;
    if (needsRoutes) {
        // Unlike the route cards, these states have no built-in routes to fall back on.
        if (request.routesFile.isEmpty()) {
            *error = Cli::text("questo stato vuole --routes ROUTE_FILE", "this state wants --routes ROUTE_FILE");
            return {};
        }
        if (!routefile::readFile(request.routesFile, &routes, error))
            return {};
        if (routes.empty()) {
            *error = Cli::text("il file non ha itinerari", "the file has no routes");
            return {};
        }
    }
    // The shared services, on a clock of the shot's own so that a drive takes no time.
    FakeClock clock;
    NavigationServices services = NavigationServices::production();
    // The clock is replaced before the environment is copied for the cameras below, so the
    // controller's services and the camera service share one time. It is declared before the
    // controller and so outlives it.
    services.env.clock = &clock;
    // Cameras of the shot's own, so that the user's camera cache stays as it is.
    QTemporaryDir scratch;
    Paths paths(scratch.filePath(QStringLiteral("config")), scratch.filePath(QStringLiteral("caches")),
                scratch.filePath(QStringLiteral("tmp")));
    // A copy whose paths alone differ. Only the camera service is built from it; services.env
    // keeps the paths it had.
    ServiceEnv scratchEnv = services.env;
    scratchEnv.paths = &paths;
    SpeedCameraService cameras(scratchEnv);
    services.cameras = &cameras;
    // With no receiver and no system positioning, the vehicle is where the fixes handed over below
    // put it, and a real position cannot move it during the shot.
    services.receiver = nullptr;
    services.useSystemPositioning = false;
    const QSize size = request.size.isValid() ? request.size : QSize(1024, 768);
    // Declared before the controller, so it is destroyed after it. The requester set for the
    // off-route states holds a reference to this list for as long as the controller keeps that
    // requester.
    std::vector<NavigationViewController::RoutesCompletion> pending; // requests left unanswered
    NavigationViewController controller(services);
    controller.resize(size);
    controller.viewDidLoad();
    // The theme numbers are 0 for day, 1 for night and 2 for satellite. Day is applied only when
    // there is no overlay or it has another theme, so a map already on day is not set up a second
    // time.
    if (state == State::Night || state == State::IdleNight)
        controller.applyMapTheme(1, false);
    else if (state == State::IdleSatellite)
        controller.applyMapTheme(2, false);
    else if (controller.osmOverlay() == nullptr || controller.osmOverlay()->theme() != 0)
        controller.applyMapTheme(0, false); // the day map, whatever the user last chose
    // Removes the card from the window, as a deleted widget leaves its parent. If there is none,
    // deleting a null pointer does nothing.
    delete controller.welcomeCard();

    // Stands in for the display's refresh: each frame moves the clock by a thirtieth of a second
    // and then calls the handler, so the handler sees the new time. 30 frames make one second.
    const auto frames = [&](int n) {
        for (int i = 0; i < n; ++i) {
            clock.advance(1.0 / 30.0);
            controller.handleDisplayLink();
        }
    };
    Coordinate start(43.7384, 7.4246); // Monaco, Port Hercule
    // The first route's first point is used if its polyline exists and has points. Otherwise the
    // position above remains, as it does for the idle states.
    if (needsRoutes && routes.front()->polyline && routes.front()->polyline->pointCount() > 0)
        start = routes.front()->polyline->coordinates().front();
    LocationFix fix;
    fix.coordinate = start;
    fix.horizontalAccuracy = 5;
    fix.speed = 0;
    if (state == State::Offline) {
        // No fix and no map: what the start says then, with the demo one tap away.
        controller.setStartDemo([] {});
        // The demo's start function is empty, so the card has something to offer but the demo
        // cannot start during the shot.
        controller.showOfflineCard();
    } else {
        controller.networkGPSDidUpdateLocation(fix, -1);
    }
    clock.advance(1);

    if (needsRoutes) {
        // At most three routes, and a file with two gives two. The requester captures this list by
        // value because it stays in use after this block has ended.
        RouteList offered(routes.begin(), routes.begin() + std::min<std::size_t>(routes.size(), 3));
        // Answers inside the call itself and ignores the points asked for, so no routing server is
        // needed and the routes are there when the next line returns.
        controller.setRouteRequester([offered](const Coordinate &, const Coordinate &, const QString &, bool, bool, double,
                                               NavigationViewController::RoutesCompletion done) { done(offered, std::nullopt, {}); });
        // Goes in where a destination picked on the search page does, so the selector opens by the
        // controller's own path.
        controller.searchViewControllerDidSelectLocation(offered.front()->destinationCoordinate,
                                                         offered.front()->destinationTitle);
        clock.advance(1);
        frames(1);
    }
    if (state == State::NoOtherRoutes) {
        // The same routes again: nothing new to offer.
        clock.advance(20);
        // The requester set above is still in place and returns the same routes, which is what
        // makes this the case with nothing new.
        controller.recalculateAlternativeRoutes();
    }
    const bool choosing = state == State::Choosing || state == State::NoOtherRoutes;
    if (needsRoutes && !choosing) {
        const auto route = controller.availableRoutes()->front();
        controller.routeSelectorViewDidConfirmStartRoute(controller.routeSelector(), route);
        // Only the flat state toggles. The trip starts in the 3D view, so Navigating3D needs no
        // step of its own.
        if (state == State::Navigating2D)
            controller.toggle3DMode();
        // Drive the first 40 s of the route, a fix a second and the frames between them.
        std::vector<DriveSample> track;
        QString trackError;
        // The whole track is collected first and replayed below. If no samples come, the loop does
        // not run and the vehicle stays at the start.
        drivetrack::generate(route, {}, [&](const DriveSample &s) { track.push_back(s); }, &trackError);
        // Each sample is followed by 30 frames, one second of the shot's clock, so the clock keeps
        // pace with samples a second apart. With times from 0 to 40 that makes 41 fixes. A shorter
        // route ends the loop early.
        for (std::size_t k = 0; k < track.size() && track[k].time <= 40.0; ++k) {
            LocationFix f;
            f.coordinate = track[k].position;
            f.horizontalAccuracy = 5;
            f.speed = track[k].speed;
            f.course = track[k].course;
            // Stamped with the shot's clock and not the sample's own time, so a fix is never older
            // or newer than the controller's present.
            f.timestamp = clock.now();
            controller.networkGPSDidUpdateLocation(f, track[k].course);
            frames(30);
        }
        if (state == State::CameraAlert) {
            // A fixed camera 300 m ahead of the vehicle.
            auto camera = std::make_shared<SpeedCamera>();
            const Coordinate at = controller.trackingEngine().currentCoordinate();
            const double h = controller.trackingEngine().currentHeading();
            // Splits the 300 m into north and east by the heading and turns them into degrees,
            // with 111132 m to a degree of latitude. A degree of longitude shrinks with the cosine
            // of the latitude, hence the extra division. Heading 0 adds about 0.0027 to the
            // latitude; heading 90 at latitude 43.7384 adds about 0.0037 to the longitude.
            camera->coordinate = Coordinate(at.latitude + 300.0 * std::cos(h * M_PI / 180) / 111132.0,
                                            at.longitude + 300.0 * std::sin(h * M_PI / 180) / (111132.0 * std::cos(at.latitude * M_PI / 180)));
            camera->speedLimit = 50;
            camera->osmId = 1;
            // This is the shot's own camera service, set in services above. The camera has to be
            // in it before the annotations are updated and the alerts are checked.
            services.cameras->mergeNewCameras({camera});
            controller.updateCameraAnnotationsOnMap();
            clock.advance(1);
            frames(2);
            // Called directly, so the alert does not depend on when the controller would next
            // check by itself.
            controller.checkSpeedCameraAlerts();
        }
        if (state == State::Fuel)
            controller.toggleFuelStationsOnMap();
        if (state == State::Detour) {
            controller.setRouteRequester([](const Coordinate &, const Coordinate &, const QString &, bool, bool, double,
                                            NavigationViewController::RoutesCompletion) {}); // no answer yet
            // A copy of the last fix. There is always one by now, since each state that gets here
            // was given a fix at the start.
            LocationFix off = *controller.currentLocation();
            // Three reports spread over 39 s of the shot's clock, with no route ever arriving: the
            // requester above drops its completion.
            for (int i = 0; i < 3; ++i) {
                clock.advance(13);
                controller.routeTrackingEngineDidDetectOffRoute(&controller.trackingEngine(), off);
            }
        }
        if (state == State::OffRoute || state == State::RerouteFailed) {
            // Keeps the completion instead of calling it, so the controller goes on waiting.
            // OffRoute leaves it there and shows the recalculation; RerouteFailed answers the
            // newest request with no routes and an error.
            controller.setRouteRequester([&pending](const Coordinate &, const Coordinate &, const QString &, bool, bool, double,
                                                    NavigationViewController::RoutesCompletion done) { pending.push_back(std::move(done)); });
            controller.routeTrackingEngineDidDetectOffRoute(&controller.trackingEngine(), *controller.currentLocation());
            // The list can be empty if the controller made no request, and back() on an empty
            // vector is undefined.
            if (state == State::RerouteFailed && !pending.empty())
                pending.back()(std::nullopt, Error{QStringLiteral("RoutingService"), -3, QStringLiteral("x")}, {});
        }
        if (state == State::NavigateHere) {
            // A place chosen on the map during the trip: offered, the trip goes on.
            const Coordinate at = controller.trackingEngine().currentCoordinate();
            // The place is about 445 m north and, near Monaco, 240 m east of the vehicle. The
            // requester from the start still answers, so the offered routes are those of the file,
            // whatever the place.
            controller.searchViewControllerDidSelectLocation(Coordinate(at.latitude + 0.004, at.longitude + 0.003),
                                                             QStringLiteral("Casino de Monte-Carlo"));
        }
        if (state == State::ConfirmEnd)
            controller.tripBar()->exitButton()->click(); // the first tap asks again
        // Half a second of frames, so that what the state has just changed reaches the window.
        frames(15);
    }
    if (state == State::Summary) {
        controller.showRouteSummary();
        // The sheet slides in on real time.
        QElapsedTimer slide;
        // Waits the full 600 ms, as advancing the fake clock would not move the sheet.
        slide.start();
        while (slide.elapsed() < 600)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The other states have run frames already; the idle ones get their first here.
    if (idle)
        frames(1);
    // Style 0 matches the day theme applied above. It is set after that frame, so what is asked
    // for here is what the grab finds.
    if (state == State::Credits) {
        // The traffic layer's credit too, whether or not this user has a key, and the tap's address.
        controller.attributionView()->setMapStyle(0, true);
        controller.attributionView()->showCopyrightAddress(true);
    }
    // Let animations (camera moves, fades) finish on the shot's clock.
    for (int i = 0; i < 40; ++i) {
        // Forty steps of 0.05 s make 2 s. Small steps with events handled in between let a timer
        // that starts another one be followed to its end, which a single jump could miss.
        clock.advance(0.05);
        QCoreApplication::processEvents();
    }
    // Comes after the animations: while the camera still moves, the tiles waited for would belong
    // to another view.
    waitForTiles(controller.mapView());
    return Screenshot::grab(&controller, size, request.scale);
}

// A shot's function has no parameter for the state, so each object wraps renderMain in a lambda
// that captures nothing and names one State. Those with --routes in their description fail with a
// message when no file is given.
ScreenshotShot idle("main-idle", "main window: idle, waiting for a destination",
                    [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Idle, r, e); });
ScreenshotShot offline("main-offline", "main window: no network and no position at the start, the demo offered",
                       [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Offline, r, e); });
ScreenshotShot choosing("main-choosing", "main window: three routes offered in the selector (--routes)",
                        [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Choosing, r, e); });
ScreenshotShot nav2d("main-navigating-2d", "main window: navigating, flat map turned with the vehicle (--routes)",
                     [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Navigating2D, r, e); });
ScreenshotShot nav3d("main-navigating-3d", "main window: navigating, 3D cockpit view (--routes)",
                     [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Navigating3D, r, e); });
ScreenshotShot cameraAlert("main-camera-alert", "main window: speed camera ahead, banner and limit (--routes)",
                           [](const ScreenshotRequest &r, QString *e) { return renderMain(State::CameraAlert, r, e); });
ScreenshotShot fuel("main-fuel", "main window: navigating with the fuel layer on (--routes)",
                    [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Fuel, r, e); });
ScreenshotShot detour("main-detour", "main window: off the route, the detour button (--routes)",
                      [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Detour, r, e); });
ScreenshotShot idleNight("main-idle-night", "main window: idle on the night map, with its credits",
                         [](const ScreenshotRequest &r, QString *e) { return renderMain(State::IdleNight, r, e); });
ScreenshotShot idleSatellite("main-idle-satellite", "main window: idle on the satellite map, with its credits",
                             [](const ScreenshotRequest &r, QString *e) { return renderMain(State::IdleSatellite, r, e); });
ScreenshotShot credits("main-credits", "main window: the map's credits with traffic, tapped to show the copyright address",
                       [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Credits, r, e); });
ScreenshotShot night("main-night", "main window: navigating on the night map (--routes)",
                     [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Night, r, e); });

// Takes the same steps as main-reroute-failed, except that the stored request is left unanswered.
ScreenshotShot offRoute("main-off-route", "main window: off the route, recalculating (--routes)",
                        [](const ScreenshotRequest &r, QString *e) { return renderMain(State::OffRoute, r, e); });
ScreenshotShot rerouteFailed("main-reroute-failed", "main window: the reroute failed, its notice and the detour button (--routes)",
                             [](const ScreenshotRequest &r, QString *e) { return renderMain(State::RerouteFailed, r, e); });
ScreenshotShot noOtherRoutes("main-no-other-routes", "main window: other routes asked for, none new (--routes)",
                             [](const ScreenshotRequest &r, QString *e) { return renderMain(State::NoOtherRoutes, r, e); });
ScreenshotShot confirmEnd("main-confirm-end", "main window: the first tap on ✕ asks again (--routes)",
                          [](const ScreenshotRequest &r, QString *e) { return renderMain(State::ConfirmEnd, r, e); });
// Drives the same 40 s as the other trip states first, so the summary opens on a trip already
// under way.
ScreenshotShot tripSummary("main-summary", "main window: the route summary during a trip, what is left first (--routes)",
                           [](const ScreenshotRequest &r, QString *e) { return renderMain(State::Summary, r, e); });
ScreenshotShot navigateHere("main-navigate-here", "main window: a place chosen during the trip, offered (--routes)",
                            [](const ScreenshotRequest &r, QString *e) { return renderMain(State::NavigateHere, r, e); });

} // namespace
