/*
 * Exercises the navigation controller as a whole: which fixes it accepts, rerouting, alternatives,
 * arrival, alerts, toolbar, offline hints and the pages it opens. The rig records route requests
 * and spoken lines, so a test plays the route server by calling a stored completion, either in
 * time or after the request was superseded. Tracking events are sent by calling the controller's
 * delegate methods directly. Time comes from the rig's fake clock, which gates reroutes, alerts,
 * speech and animation, so the order of advancing it and acting decides the result; waits are used
 * where the event loop must also run.
 */
#include "navigationrig.h"

#include "common/testregistry.h"

#include "demo/demodataset.h"
#include "mapkit/tilediskcache.h"
#include "guidance/tripjournal.h"
#include "platform/clock.h"
#include "platform/displaylink.h"
#include "platform/geo.h"
#include "platform/userdefaults.h"
#include "routing/avoidancereport.h"
#include "tiles/osmtileoverlay.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {
// The map asks for one tile: from the disk (a real Monaco tile put there), or from the
// deployment's closed port, so that it counts as unreachable.
void loadOneTile(NavigationRig &rig, bool cached)
{
    // The overlay has to exist, which is not so under the hybrid map style, so this belongs before
    // any change of theme.
    OSMTileOverlay &overlay = *rig.c().osmOverlay();
    const TilePath path{8529, 5975, 14, 1.0};
    if (cached) {
        QFile png(DemoDataSet::locate() + QStringLiteral("/tiles/day/14/8529/5975.png"));
        QVERIFY(png.open(QIODevice::ReadOnly));
        // Stored under the very path the overlay computes for this tile, so that the load below
        // finds it on disk and needs no network.
        QVERIFY(overlay.diskCache().write(overlay.tileFilePathForPath(path, 0), png.readAll()));
    }
    // Atomic because the completion may run on another thread than the one waiting below.
    std::atomic<bool> done{false};
    overlay.loadTileAtPath(path, [&](const QByteArray &, const std::optional<Error> &) { done = true; });
    // Returns from this helper alone when a check fails, so callers must look at
    // currentTestFailed() before they go on.
    QTRY_VERIFY(done.load());
}
} // namespace

class NavigationControllerTest : public QObject {
    Q_OBJECT
private slots:
    // Internal fixes lose to a fresh network source, and to an accuracy worse than 65 m.
    void internalFixArbitration_data()
    {
        QTest::addColumn<double>("packetAge"); // negative: no packet ever
        QTest::addColumn<double>("accuracy");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("network 4.9 s old") << 4.9 << 5.0 << false;
        QTest::newRow("network 5.0 s old") << 5.0 << 5.0 << true;
        // The limit of 65 m is inclusive. A negative accuracy means that none is known, and such a
        // fix is accepted rather than treated as a bad one.
        QTest::newRow("accuracy 65") << -1.0 << 65.0 << true;
        QTest::newRow("accuracy 65.1") << -1.0 << 65.1 << false;
        QTest::newRow("accuracy invalid") << -1.0 << -1.0 << true;
    }
    void internalFixArbitration()
    {
        QFETCH(double, packetAge);
        QFETCH(double, accuracy);
        QFETCH(bool, accepted);
        NavigationRig rig;
        if (packetAge >= 0) {
            rig.network.isRunning = true;
            // The packet is dated back instead of moving the clock, which gives it the row's age
            // at the moment the fix arrives.
            rig.network.lastPacketTimestamp = rig.env.clock().now() - packetAge;
        }
        // A refused fix must leave the label as it was, so its text is kept for comparison.
        const QString before = rig.c().gpsSourceLabel()->text();
        rig.c().locationManagerDidUpdateLocations({NavigationRig::fix(45.0, 9.0, accuracy)});
        QCOMPARE(rig.c().currentLocation().has_value(), accepted);
        QCOMPARE(rig.c().gpsSourceLabel()->text(), accepted ? QStringLiteral("GPS: Interno/Hotspot") : before);
    }

    void networkFixes()
    {
        NavigationRig rig;
        rig.network.lastStreamType = QStringLiteral("UDP");
        rig.network.lastSenderIP = QStringLiteral("127.0.0.1");
        // Zero on the equator is a valid latitude, so the label and the heading are taken over,
        // but the position does not yet trigger the first zoom or the first download of cameras
        // and fuel stations.
        rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(0.0, 9.0), 90.0);
        QCOMPARE(rig.c().gpsSourceLabel()->text(), QStringLiteral("GPS: Android (UDP 127.0.0.1)"));
        QCOMPARE(rig.c().currentHeading(), 90.0);
        // Latitude 0 is a valid coordinate but never zooms or counts as the first real fix.
        QVERIFY(!rig.c().hasPerformedInitialZoom());
        QVERIFY(!rig.c().hasFetchedInitialCameras());
        // Without a stream type the label falls back to the general "NET".
        rig.network.lastStreamType.clear();
        rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(0.05, 9.0), -1.0);
        QCOMPARE(rig.c().currentHeading(), 90.0); // heading -1 keeps the last one
        QCOMPARE(rig.c().gpsSourceLabel()->text(), QStringLiteral("GPS: Android (NET 127.0.0.1)"));
        QVERIFY(rig.c().hasPerformedInitialZoom());
        QVERIFY(!rig.c().hasFetchedInitialCameras()); // |latitude| 0.05 is not yet a real fix
        // This is the first latitude clearly away from zero, so now the initial cameras and fuel
        // stations are requested.
        rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(45.0, 9.0), -1.0);
        QVERIFY(rig.c().hasFetchedInitialCameras());
        QVERIFY(rig.c().hasFetchedInitialFuelStations());
    }

    void unavailableInternalSourceSaysSo()
    {
        NavigationRig rig;
        // The argument tells a refused permission from a missing service, and each has its own
        // text. The label is written in the language that is set when the failure arrives.
        rig.c().locationManagerDidFail(true);
        QCOMPARE(rig.c().gpsSourceLabel()->text(), QStringLiteral("GPS: accesso alla posizione negato"));
        rig.localization.setLanguageOverride(QStringLiteral("en"));
        rig.c().locationManagerDidFail(false);
        QCOMPARE(rig.c().gpsSourceLabel()->text(), QStringLiteral("GPS: no built-in location service"));
    }

    // Free driving: tiles ahead only above 3.5 m/s, and the decision at most every 4 s.
    void prefetchAheadWhileDrivingFreely()
    {
        NavigationRig rig;
        // Moves away from the starting time so that the first fix falls outside any 4-second
        // window.
        rig.env.clock().advance(10);
        rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(43.74, 7.42, 5, 3.4), 0);
        QVERIFY(!rig.c().osmOverlay()->lastAheadPrefetchDate());
        // Only 2 s after the slow fix: the speed is now high enough, but the decision was already
        // taken in this window.
        rig.env.clock().advance(2);
        rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(43.74, 7.42, 5, 3.6), 0);
        QVERIFY2(!rig.c().osmOverlay()->lastAheadPrefetchDate(), "the 4-s window restarted at the slow fix");
        // 2 + 2.5 = 4.5 s after the slow fix, so the window is over and the next fast fix may
        // prefetch.
        rig.env.clock().advance(2.5);
        rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(43.74, 7.42, 5, 3.6), 0);
        QVERIFY(rig.c().osmOverlay()->lastAheadPrefetchDate());
    }

    void frameDeltaIsClamped_data()
    {
        QTest::addColumn<double>("gap");
        QTest::addColumn<double>("passed");
        QTest::newRow("normal frame") << 0.034 << 0.034;
        // A gap of up to and including 0.25 s is used as measured. Longer ones, and those of zero
        // length, are replaced by 0.033 s, so that the guidance does not jump ahead after a stall
        // or stand still on a repeated time.
        QTest::newRow("exactly 0.25") << 0.25 << 0.25;
        QTest::newRow("2-s stall") << 2.0 << 0.033;
        QTest::newRow("zero-length") << 0.0 << 0.033;
    }
    void frameDeltaIsClamped()
    {
        QFETCH(double, gap);
        QFETCH(double, passed);
        NavigationRig rig;
        rig.startNavigation();
        QVERIFY(rig.c().hasDisplayLink());
        // The first call sets the time the second one is measured from.
        rig.c().handleDisplayLink();
        rig.env.clock().advance(gap);
        rig.c().handleDisplayLink();
        // Compared with a small tolerance because the gap is the difference of two clock values
        // held as doubles.
        QCOMPARE_LE(std::fabs(rig.c().lastTickDelta() - passed), 1e-6);
    }

    // Hidden, the window stops painting; the session's guidance tick goes on.
    void backgroundStopsOnlyPainting()
    {
        NavigationRig rig;
        rig.startNavigation();
        rig.c().displayLink()->setPaused(false);
        rig.c().handleAppDidEnterBackground();
        QVERIFY(!rig.c().isPainting());
        // The link keeps running in the background, since the guidance depends on the same tick as
        // the painting.
        QVERIFY(rig.c().displayLink()->isRunning());
        const double panelDistance = rig.c().maneuverHUD()->distanceLabel()->text().toDouble();
        // Pauses the real ticks so that the two made by hand are the ones measured; otherwise a
        // tick between them would change the delta.
        rig.c().displayLink()->setPaused(true);
        rig.c().handleDisplayLink();
        rig.env.clock().advance(0.034);
        rig.c().handleDisplayLink();
        QCOMPARE_LE(std::fabs(rig.c().lastTickDelta() - 0.034), 1e-6);
        QCOMPARE(rig.c().maneuverHUD()->distanceLabel()->text().toDouble(), panelDistance);
        rig.c().handleAppWillEnterForeground();
        QVERIFY(rig.c().isPainting());
    }

    void cruisingHysteresis_data()
    {
        QTest::addColumn<bool>("cruising");
        QTest::addColumn<double>("speed");
        QTest::addColumn<bool>("onRoute");
        QTest::addColumn<bool>("after");
        // The same speed gives two results depending on the state before it. Cruising begins at a
        // speed somewhere above 1.2 and at most 1.4 and lasts down to 0.8, which keeps it from
        // flickering in slow traffic.
        QTest::newRow("1.2 stays off") << false << 1.2 << true << false;
        QTest::newRow("1.2 stays on") << true << 1.2 << true << true;
        QTest::newRow("1.4 enters") << false << 1.4 << true << true;
        QTest::newRow("1.4 off the route") << false << 1.4 << false << false;
        QTest::newRow("0.8 stays on") << true << 0.8 << true << true;
        QTest::newRow("0.79 leaves") << true << 0.79 << true << false;
        // Speed does not help when the position is not confirmed on the route: cruising ends at
        // once.
        QTest::newRow("not confirmed leaves") << true << 10.0 << false << false;
    }
    void cruisingHysteresis()
    {
        QFETCH(bool, cruising);
        QFETCH(double, speed);
        QFETCH(bool, onRoute);
        QFETCH(bool, after);
        // The decision is a static function of its three arguments, so it can be tested without a
        // rig.
        QCOMPARE(NavigationViewController::cruisingAfterFrame(cruising, speed, onRoute), after);
    }

    // The first two off-route events reroute (one request per 12 s, the notice once per 35 s);
    // the third shows the detour button; a step advance hides it.
    void reroutePolicy()
    {
        NavigationRig rig;
        rig.startNavigation();
        const quint32 startId = rig.c().currentRouteRequestId();
        // Requests are counted from here, because starting the navigation may already have added
        // some.
        const std::size_t before = rig.requests.size();
        rig.spoken.clear();
        RouteTrackingEngine &engine = rig.c().trackingEngine();
        LocationFix off = NavigationRig::fix(45.5, 9.2);

        rig.c().routeTrackingEngineDidDetectOffRoute(&engine, off);
        QCOMPARE(rig.requests.size(), before + 1);
        // A reroute takes a new request id, which is how answers to older requests are recognised
        // later.
        QCOMPARE(rig.c().currentRouteRequestId(), startId + 1);
        QCOMPARE(rig.requests.back().offset, RoutingService::kNoCorridor);
        QCOMPARE(rig.said(), QStringList{QStringLiteral("Ricalcolo del percorso in corso...")});

        rig.env.clock().advance(5); // within 12 s: counted, nothing else
        rig.c().routeTrackingEngineDidDetectOffRoute(&engine, off);
        // An event inside the 12 seconds still counts towards the limit, although it sends
        // nothing.
        QCOMPARE(rig.c().consecutiveRerouteAttempts(), 2u);
        QCOMPARE(rig.requests.size(), before + 1);

        // 5 + 15 = 20 s after the first request, so the 12-second gate is open again. What stops a
        // request now is the number of attempts.
        rig.env.clock().advance(15); // third event: the button instead of a request
        rig.c().routeTrackingEngineDidDetectOffRoute(&engine, off);
        QCOMPARE(rig.requests.size(), before + 1);
        // isVisibleTo asks whether the widget would appear if the controller did, so the check
        // does not depend on the window being on screen.
        QVERIFY(rig.c().detourRecalculateButton()->isVisibleTo(&rig.c()));
        QCOMPARE(rig.c().detourRecalculateButton()->text(), QStringLiteral("⚠️ Fuori rotta • 🔄 Ricalcola"));

        rig.c().routeTrackingEngineDidAdvanceToStepIndex(&engine, 1, 100);
        QVERIFY(!rig.c().detourRecalculateButton()->isVisibleTo(&rig.c()));
        // Reaching the next step shows that the driver is back on a route, so the count starts
        // again and reroutes are allowed once more.
        QCOMPARE(rig.c().consecutiveRerouteAttempts(), 0u);
        QCOMPARE(rig.c().currentStepIndex(), 1u);

        // 20 s after the first request: a new one, but the notice needs more than 35 s.
        rig.spoken.clear();
        rig.c().routeTrackingEngineDidDetectOffRoute(&engine, off);
        QCOMPARE(rig.requests.size(), before + 2);
        // The request is sent silently: 20 s have passed since the spoken notice, and it may be
        // repeated only after 35.
        QVERIFY(rig.said().isEmpty());

        // Its answer becomes the driven route.
        const RouteList fresh = NavigationRig::alternatives(1);
        // Plays the server's answer to the latest request. The tracking engine and the overlay on
        // the map must change over together with the current route.
        rig.requests.back().completion(fresh, std::nullopt, {});
        QCOMPARE(rig.c().currentRoute(), fresh.front());
        QCOMPARE(rig.c().trackingEngine().activeRoute(), fresh.front());
        QCOMPARE(rig.c().routeOverlaysOnMap().size(), std::size_t(1));
        QCOMPARE(rig.said().last(), QStringLiteral("Nuovo percorso pronto. Continua a guidare."));

        // Detour tap: toast, and a request only once 12 s have passed.
        rig.c().handleDetourRecalculateTapped();
        QCOMPARE(rig.c().toastLabel()->text(), QStringLiteral("🔄 Ricalcolo percorso..."));
        // No time has passed since the last reroute request, so the tap gets its toast but no new
        // request.
        QCOMPARE(rig.requests.size(), before + 2);
        // Exactly 12 s is enough for the gate to open.
        rig.env.clock().advance(12);
        rig.c().handleDetourRecalculateTapped();
        QCOMPARE(rig.requests.size(), before + 3);
    }

    void cancelDuringReroute()
    {
        NavigationRig rig;
        rig.startNavigation();
        rig.c().routeTrackingEngineDidDetectOffRoute(&rig.c().trackingEngine(), NavigationRig::fix(45.5, 9.2));
        // Copied so that it can still be called after the cancel, as an answer that was already on
        // its way would be.
        auto pending = rig.requests.back().completion;
        rig.c().cancelCurrentRoute();
        LogCapture log;
        pending(NavigationRig::alternatives(1), std::nullopt, {});
        QVERIFY(log.contains(QStringLiteral("[NavigationViewController] Ricalcolo percorso scartato: richiesta annullata o obsoleta.")));
        // A late answer must not draw anything or bring back a current route once the trip has
        // been cancelled.
        QVERIFY(rig.c().routeOverlaysOnMap().empty());
        QVERIFY(!rig.c().currentRoute());
    }

    // Arrival speaks, ends the navigation and clears everything a cancel clears.
    void arrivalEndsEverything()
    {
        NavigationRig rig(false);
        // Takes the whole way from a long press over the offered routes to the start, so that
        // there is a pin, a selector, overlays and a panel for the arrival to clear.
        rig.c().handleMapLongPressAt(QPointF(512, 384));
        const RouteList routes = NavigationRig::alternatives(2);
        rig.requests.back().completion(routes, std::nullopt, {});
        rig.c().routeSelectorViewDidConfirmStartRoute(rig.c().routeSelector(), routes.front());
        // Holds the display link back so that no tick changes the state between the steps.
        rig.c().displayLink()->setPaused(true);
        rig.c().toggleFuelStationsOnMap();
        QVERIFY(rig.c().isFuelVisibleDuringNavigation());
        rig.quiet();
        rig.spoken.clear();

        rig.c().routeTrackingEngineDidArriveAtDestination(&rig.c().trackingEngine());
        // The arrival is said, not cut off by the end of the navigation that follows it at once
        // ("Navigazione terminata." then waits for the voice's busy rule, which drops it).
        QCOMPARE(rig.said().value(0), QStringLiteral("Sei arrivato a destinazione."));
        NavigationViewController &c = rig.c();
        QVERIFY(!c.isNavigating());
        QVERIFY(!c.hasDisplayLink());
        QVERIFY(!c.currentRoute());
        QVERIFY(!c.availableRoutes());
        QVERIFY(!c.destinationPin());
        QVERIFY(c.poiAnnotations().empty());
        QVERIFY(c.cameraAnnotations().empty());
        QVERIFY(c.fuelAnnotations().empty());
        QVERIFY(!c.isFuelVisibleDuringNavigation());
        QVERIFY(c.routeOverlaysOnMap().empty());
        // The engine must lose its route too; with one left it could go on sending events for a
        // finished trip.
        QVERIFY(!c.trackingEngine().hasActiveRoute());
        QVERIFY(!c.isCruisingWithVehiclePuck());
        QVERIFY(c.mapView()->showsUserLocation());
        QVERIFY(c.mapView()->annotations().empty());
        // The camera or road limit goes with the trip, and 0 stands for no limit on the
        // speedometer.
        QCOMPARE(c.speedometer()->speedLimit(), 0);
        QVERIFY(c.topSearchPill()->isVisibleTo(&c));
        for (QWidget *w : {static_cast<QWidget *>(c.routeSelector()), static_cast<QWidget *>(c.tripBar()),
                           static_cast<QWidget *>(c.maneuverHUD()), c.cameraAlertBanner(),
                           static_cast<QWidget *>(c.detourRecalculateButton()), static_cast<QWidget *>(c.fuelToggleButton())})
            QVERIFY(!w->isVisibleTo(&c));
    }

    void longPressAndTwoDestinations()
    {
        NavigationRig rig;
        rig.c().handleMapLongPressAt(QPointF(300, 300));
        QCOMPARE(rig.requests.size(), std::size_t(1));
        QCOMPARE(rig.requests[0].title, QStringLiteral("Punto sulla mappa"));
        QCOMPARE(rig.requests[0].offset, RoutingService::kNoCorridor);
        QCOMPARE(rig.c().poiAnnotations().size(), std::size_t(1));
        QCOMPARE(rig.c().poiAnnotations()[0]->title(), QStringLiteral("Destinazione selezionata"));
        // Nothing known of the position: the origin is the map centre (the default position).
        QCOMPARE(rig.requests[0].from, Coordinate(45.4642, 9.19));

        // A second destination replaces the first while its request is still open.
        rig.c().searchViewControllerDidSelectLocation(Coordinate(45.47, 9.2), QStringLiteral("Duomo"));
        LogCapture log;
        // The answer to the replaced request arrives late. It must be dropped, or its routes would
        // be offered under the new destination.
        rig.requests[0].completion(NavigationRig::alternatives(2), std::nullopt, {});
        QVERIFY(log.contains(QStringLiteral("[NavigationViewController] Itinerario scartato: richiesta annullata o superata.")));
        QVERIFY(!rig.c().availableRoutes());
        QVERIFY(!rig.c().routeSelector()->isVisibleTo(&rig.c()));

        const RouteList three = NavigationRig::alternatives(3);
        rig.quiet();
        rig.requests[1].completion(three, std::nullopt, {});
        QCOMPARE(rig.c().availableRoutes()->size(), std::size_t(3));
        // All three alternatives are drawn while the user chooses, not just the first.
        QCOMPARE(rig.c().routeOverlaysOnMap().size(), std::size_t(3));
        QCOMPARE(rig.c().destinationPin()->title(), QStringLiteral("Duomo"));
        QVERIFY(rig.c().routeSelector()->isVisibleTo(&rig.c()));
        QVERIFY(!rig.c().topSearchPill()->isVisibleTo(&rig.c()));
        QCOMPARE(rig.said().last(), QStringLiteral("Trovati 3 itinerari. Tocca quello desiderato per iniziare."));

        // Highlighting route 2 redraws all three with route 2 active.
        rig.c().routeSelectorViewDidSelectRouteIndex(rig.c().routeSelector(), 1);
        // Indexes count from zero, so 1 is the second route.
        QCOMPARE(rig.c().currentRoute(), three[1]);
        const auto overlays = rig.c().routeOverlaysOnMap();
        QCOMPARE(overlays.size(), std::size_t(3));
        auto renderer = std::dynamic_pointer_cast<PolylineRenderer>(
            rig.c().mapView()->rendererForOverlay(MapOverlay(rig.c().polylineForRoute(three[1]))));
        QVERIFY(renderer);
        // The greater width belongs to the highlighted route, so the map has to build the renderer
        // from the current selection.
        QCOMPARE(renderer->lineWidth(), 8.5);
        // There are three routes, so index 7 is out of range and must leave the selection alone.
        rig.c().routeSelectorViewDidSelectRouteIndex(rig.c().routeSelector(), 7); // ignored
        QCOMPARE(rig.c().currentRoute(), three[1]);
    }

    void searchPageAndNearbyPlaces()
    {
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        // Gives the controller a position, which it hands to the search page as the user's
        // location.
        c.networkGPSDidUpdateLocation(NavigationRig::fix(43.74, 7.42), 0);
        c.topSearchPill()->click();
        QVERIFY(c.searchPage());
        QCOMPARE(c.searchPage()->userLocation(), Coordinate(43.74, 7.42));
        // Calls the page's delegate as a chosen result would. The destination is routed to and
        // also becomes the first entry of the recent ones in the settings.
        c.searchPage()->delegate()->searchViewControllerDidSelectLocation(c.searchPage(), Coordinate(43.73, 7.41),
                                                                          QStringLiteral("Casinò"));
        QCOMPARE(rig.requests.back().title, QStringLiteral("Casinò"));
        QCOMPARE(SearchViewController::recentDestinations(rig.env.defaults()).value(0).value(QStringLiteral("title")).toString(),
                 QStringLiteral("Casinò"));

        std::vector<std::shared_ptr<Annotation>> places{
            std::make_shared<PointAnnotation>(Coordinate(43.741, 7.421), QStringLiteral("Farmacia A")),
            std::make_shared<PointAnnotation>(Coordinate(43.742, 7.422), QStringLiteral("Farmacia B"))};
        rig.quiet();
        c.quickPOIShelfViewDidFindPOIs(c.poiShelf(), places, QStringLiteral("Farmacie"));
        QCOMPARE(c.poiAnnotations().size(), std::size_t(2));
        QCOMPARE(c.poiResultsCard()->annotations().size(), std::size_t(2));
        QCOMPARE(rig.said().last(), QStringLiteral("Trovati 2 Farmacie nelle vicinanze."));
        // Choosing a place on the card starts a route request with that place's title and
        // coordinate.
        c.poiResultsCardViewDidSelectNavigateToPOI(c.poiResultsCard(), places[1]);
        QCOMPARE(rig.requests.back().title, QStringLiteral("Farmacia B"));
        QCOMPARE(rig.requests.back().to, Coordinate(43.742, 7.422));
    }

    void routingFailuresSpeak_data()
    {
        QTest::addColumn<int>("code"); // 1: empty list without error
        QTest::addColumn<QString>("spoken");
        // The "no road route" code gets its own sentence, because another destination may help.
        // Other errors, and an empty list without an error, share the general one.
        QTest::newRow("no road route") << -2 << "Impossibile trovare un percorso per questa destinazione.";
        QTest::newRow("other error") << -3 << "Errore nel calcolo del percorso.";
        QTest::newRow("empty list") << 1 << "Errore nel calcolo del percorso.";
    }
    void routingFailuresSpeak()
    {
        QFETCH(int, code);
        QFETCH(QString, spoken);
        NavigationRig rig;
        rig.c().searchViewControllerDidSelectLocation(Coordinate(45.47, 9.2), QStringLiteral("Duomo"));
        // Lets time pass so that the failure message is not dropped because the voice is still
        // busy.
        rig.env.clock().advance(20);
        if (code == 1)
            rig.requests[0].completion(RouteList{}, std::nullopt, {});
        else
            rig.requests[0].completion(std::nullopt, Error{QStringLiteral("RoutingService"), code, QStringLiteral("x")}, {});
        QCOMPARE(rig.said().last(), spoken);
        QVERIFY(!rig.c().routeSelector()->isVisibleTo(&rig.c()));
    }

    // Neither the map's tiles nor the route request reached a server: the demo is suggested, once.
    void offlineSuggestsTheDemo_data()
    {
        QTest::addColumn<QString>("tiles"); // "unreachable": fetched from a closed port; "cached": from disk
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("suggestsDemo");
        QTest::addColumn<bool>("suggested");
        const QString http = QString::fromLatin1(HttpError::kDomain);
        QTest::newRow("refused both") << "unreachable" << http << HttpError::CannotConnectToHost << true << true;
        QTest::newRow("route timed out") << "unreachable" << http << HttpError::TimedOut << true << true;
        QTest::newRow("no host for the route") << "unreachable" << http << HttpError::CannotFindHost << true << true;
        // A tile read from disk says nothing about the network, so the tile count stays at zero
        // and the failed route alone is not enough for the suggestion.
        QTest::newRow("tiles from disk") << "cached" << http << HttpError::CannotConnectToHost << true << false;
        // An answer that there is no road comes from a server, so the network works.
        QTest::newRow("route answered: no road") << "unreachable" << "RoutingService" << -2 << true << false;
        // A failed TLS handshake needs a host that answered, so it does not count as being offline
        // either.
        QTest::newRow("TLS failure is a network") << "unreachable" << http << HttpError::SecureConnectionFailed << true << false;
        QTest::newRow("in the demo") << "unreachable" << http << HttpError::CannotConnectToHost << false << false;
    }
    // At the start, neither a tile nor a fix: the first screen says so and offers the demo.
    void offlineStartOffersTheDemo_data()
    {
        QTest::addColumn<QString>("tiles");
        QTest::addColumn<bool>("position");
        QTest::addColumn<bool>("demoOffered");
        QTest::addColumn<bool>("suggestsDemo");
        QTest::addColumn<bool>("card");
        // The card needs both conditions, no tile and no position. The last column is whether it
        // appears.
        QTest::newRow("no network, no position") << "unreachable" << false << true << true << true;
        // Without a way to start the demo from here the card still appears, but names the command
        // in place of the button.
        QTest::newRow("no way to start it: the command") << "unreachable" << false << false << true << true;
        QTest::newRow("a position") << "unreachable" << true << true << true << false;
        QTest::newRow("tiles from disk") << "cached" << false << true << true << false;
        QTest::newRow("in the demo") << "unreachable" << false << true << false << false;
    }
    void offlineStartOffersTheDemo()
    {
        QFETCH(QString, tiles);
        QFETCH(bool, position);
        QFETCH(bool, demoOffered);
        QFETCH(bool, suggestsDemo);
        QFETCH(bool, card);
        NavigationRig rig;
        // Set before the tile is requested, so the controller knows in time whether it may make
        // the suggestion.
        rig.c().setSuggestsDemoWhenOffline(suggestsDemo);
        int demoStarts = 0;
        if (demoOffered)
            rig.c().setStartDemo([&demoStarts] { ++demoStarts; });
        rig.localization.setLanguageOverride(QStringLiteral("en"));
        loadOneTile(rig, tiles == QLatin1String("cached"));
        // A failed check inside the helper ends the helper and not this test, so it has to be
        // asked for here.
        if (QTest::currentTestFailed())
            return;
        // A position arriving before the waiting time is over has to keep the card away, even with
        // the tile unreachable.
        if (position)
            rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19), 0);
        // Takes the fake clock past the time the controller waits before it decides that it is
        // offline.
        rig.env.clock().advance(3.5);
        QWidget *offline = rig.c().offlineCard();
        QVERIFY(offline);
        if (!card) {
            // Waiting for the decision matters: the card is hidden before it as well, so checking
            // sooner would prove nothing.
            QTRY_VERIFY(!rig.c().isLookingForOffline()); // it looked, and found a reason not to say it
            QVERIFY(offline->isHidden());
            return;
        }
        QTRY_VERIFY(!offline->isHidden());
        QVERIFY(rig.c().rect().contains(offline->geometry()));
        // The texts are collected from all labels of the card, so the test does not depend on how
        // the message is split between them.
        const QStringList texts = [&] {
            QStringList t;
            for (const QLabel *l : offline->findChildren<QLabel *>())
                t << l->text();
            return t;
        }();
        QVERIFY2(texts.join(u' ').contains(QStringLiteral("No network and no position")), qPrintable(texts.join(u'|')));
        auto *button = offline->findChild<QPushButton *>(QStringLiteral("offlineDemoButton"));
        QVERIFY(button);
        // The button exists in both cases and is merely hidden when no start function was given.
        QCOMPARE(button->isHidden(), !demoOffered);
        if (demoOffered) {
            QCOMPARE(button->text(), QStringLiteral("▶ Start the demo"));
            QTest::mouseClick(button, Qt::LeftButton);
            QCOMPARE(demoStarts, 1);
        } else {
            QVERIFY(texts.join(u' ').contains(QStringLiteral("trevalo --demo")));
        }
        // A position arrives: the screen is no longer empty, the card goes.
        rig.c().networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19), 0);
        // Losing one of the two conditions is enough to take the card away, even after it has been
        // shown.
        QVERIFY(offline->isHidden());
    }

    void offlineSuggestsTheDemo()
    {
        QFETCH(QString, tiles);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(bool, suggestsDemo);
        QFETCH(bool, suggested);
        NavigationRig rig;
        rig.c().setSuggestsDemoWhenOffline(suggestsDemo);
        loadOneTile(rig, tiles == QLatin1String("cached"));
        if (QTest::currentTestFailed())
            return;
        OSMTileOverlay &overlay = *rig.c().osmOverlay();
        // Confirms the starting condition: one unreachable tile counted for the closed port, none
        // for the tile from disk.
        QCOMPARE(overlay.unreachableTileCount(), tiles == QLatin1String("unreachable") ? 1 : 0);

        const QString notice = QStringLiteral("Nessuna rete: né mappa né percorsi. Per provare Trevalo senza rete: trevalo --demo");
        LogCapture log;
        // Fails the route twice, because the notice must appear after the first failure and not
        // again after the second.
        for (int attempt = 0; attempt < 2; ++attempt) {
            rig.c().searchViewControllerDidSelectLocation(Coordinate(45.47, 9.2), QStringLiteral("Duomo"));
            rig.requests.back().completion(std::nullopt, Error{domain, code, QStringLiteral("x")}, {});
        }
        QCOMPARE(rig.c().hasSuggestedDemo(), suggested);
        // Counted in the log, since the toast shows just the latest text and could not reveal a
        // repetition.
        QCOMPARE(log.lines().count(QStringLiteral("[NavigationViewController] ") + notice), suggested ? 1 : 0);
        if (suggested) {
            QCOMPARE(rig.c().toastLabel()->text(), notice);
            // The whole notice is readable: it wraps instead of running out of its box.
            QVERIFY(rig.c().toastLabel()->height() >= rig.c().toastLabel()->heightForWidth(rig.c().toastLabel()->width()));
            // Keeps at least 100 pixels of the window's width free beside the toast.
            QVERIFY(rig.c().toastLabel()->width() <= rig.c().width() - 100);
        }
    }

    void otherRoutesOffsetsAndAvoidOptions()
    {
        // The offsets repeat after four calls, so the fifth equals the first. Negative and
        // positive values alternate in part, which sends the search to different corridors in
        // turn.
        QCOMPARE(NavigationViewController::corridorOffsetForCall(1), -0.3);
        QCOMPARE(NavigationViewController::corridorOffsetForCall(2), 0.22);
        QCOMPARE(NavigationViewController::corridorOffsetForCall(3), 0.45);
        QCOMPARE(NavigationViewController::corridorOffsetForCall(4), 0.35);
        QCOMPARE(NavigationViewController::corridorOffsetForCall(5), -0.3);

        NavigationRig rig;
        rig.startNavigation();
        std::vector<double> offsets;
        for (int i = 0; i < 5; ++i) {
            rig.c().recalculateAlternativeRoutes();
            // Recorded after each call from the newest request, five in a row, so that the
            // sequence wraps round at least once.
            offsets.push_back(rig.requests.back().offset);
        }
        // The counter is process-wide: find where this run entered the table.
        bool found = false;
        // Tries the four possible starting points. If earlier tests made two calls, k = 2 matches
        // and the offsets begin with those of calls 3, 4 and 5.
        for (int k = 0; k < 4 && !found; ++k) {
            bool all = true;
            for (int i = 0; i < 5; ++i)
                all = all && offsets[std::size_t(i)] == NavigationViewController::corridorOffsetForCall(k + i + 1);
            found = all;
        }
        QVERIFY(found);
        // The trip goes on until other routes arrive; then they are offered.
        QVERIFY(rig.c().isNavigating());
        // Set up before the answer arrives, as the spy counts only signals sent after it was made.
        QSignalSpy ended(&rig.c(), &NavigationViewController::navigationDidEnd);
        rig.requests.back().completion(NavigationRig::detours(2), std::nullopt, {});
        // The arriving alternatives end the running trip, once, and the selector takes the place
        // of the trip bar.
        QVERIFY(!rig.c().isNavigating());
        QVERIFY(!rig.c().hasDisplayLink());
        QCOMPARE(ended.size(), 1);
        QVERIFY(rig.c().routeSelector()->isVisibleTo(&rig.c()));
        QVERIFY(!rig.c().tripBar()->isVisibleTo(&rig.c()));

        rig.env.clock().advance(20);
        rig.c().routeSelectorViewDidToggleAvoidTolls(rig.c().routeSelector(), true, true);
        QCOMPARE(rig.said().last(), QStringLiteral("Ricerca itinerari senza pedaggi e senza autostrade..."));
        // Both wishes must reach the request itself, not just the spoken sentence.
        QVERIFY(rig.requests.back().avoidTolls && rig.requests.back().avoidHighways);
        // Cancel while it runs: the answer is dropped and nothing is redrawn.
        auto pending = rig.requests.back().completion;
        // Cancels between request and answer; the stored completion then imitates the answer that
        // comes too late.
        rig.c().routeSelectorViewDidCancel(rig.c().routeSelector());
        pending(NavigationRig::alternatives(2), std::nullopt, {});
        QVERIFY(rig.c().routeOverlaysOnMap().empty());
        QVERIFY(!rig.c().routeSelector()->isVisibleTo(&rig.c()));
    }

    void droppedAvoidWishIsSaid()
    {
        NavigationRig rig;
        rig.c().searchViewControllerDidSelectLocation(Coordinate(45.47, 9.2), QStringLiteral("Duomo"));
        rig.env.clock().advance(20);
        AvoidanceReport report;
        // The routes arrive although the wish could not be met. The driver has to be told that
        // they may include tolls, both by voice and on screen.
        report.avoidTollsHonoured = false;
        rig.requests[0].completion(NavigationRig::alternatives(2), std::nullopt, report);
        QCOMPARE(rig.said().last(), QStringLiteral("Impossibile evitare i pedaggi: percorsi normali"));
        QCOMPARE(rig.c().toastLabel()->text(), QStringLiteral("Impossibile evitare i pedaggi: percorsi normali"));
        // The routes are still offered; an unmet wish does not turn them into a failure.
        QVERIFY(!rig.c().routeSelector()->isHidden());
    }

    // Banner from 750 m at speed, voice under 600 m in steps of 50, never below 50.
    void cameraAlerts()
    {
        NavigationRig rig;
        auto camera = std::make_shared<SpeedCamera>();
        camera->coordinate = Coordinate(45.0, 9.0);
        camera->speedLimit = 50;
        camera->osmId = 77;
        rig.cameras.mergeNewCameras({camera});
        // Turns metres into degrees of latitude at 111195 m per degree: 640 m is about 0.00576
        // degrees. The fix lies south of the camera and heads north at 25 m/s, so the camera is
        // straight ahead.
        const auto at = [](double metresSouth) {
            return NavigationRig::fix(45.0 - metresSouth / 111195.0, 9.0, 5, 25);
        };
        rig.c().networkGPSDidUpdateLocation(at(640), 0);
        rig.spoken.clear();
        rig.c().checkSpeedCameraAlerts();
        QVERIFY(rig.c().cameraAlertBanner()->isVisibleTo(&rig.c()));
        QVERIFY(!rig.c().cameraAlertLabel()->text().startsWith(QStringLiteral("📸"))); // the banner draws its camera
        // Only the end is compared, because the distance in front of it comes from the computed
        // position.
        QVERIFY(rig.c().cameraAlertLabel()->text().endsWith(QStringLiteral("m • Limite 50 km/h")));
        // 640 m is within the 750 m of the banner but outside the 600 m of the voice.
        QVERIFY(rig.said().isEmpty());
        QCOMPARE(rig.c().speedometer()->speedLimit(), 0); // 640 m: not yet the camera's limit

        rig.c().networkGPSDidUpdateLocation(at(590), 0);
        rig.c().checkSpeedCameraAlerts();
        // 590 m is spoken as 600, the nearest step of 50.
        QCOMPARE(rig.said(), QStringList{QStringLiteral("Attenzione, controllo della velocità a 600 metri. Limite 50 chilometri orari.")});
        QCOMPARE(rig.c().lastAlertedCameraId(), qint64(77));

        // At 30 s after the warning the same camera stays silent, while the banner and the limit
        // on the speedometer continue to follow the distance.
        rig.env.clock().advance(30); // same camera within 45 s: silent
        rig.c().networkGPSDidUpdateLocation(at(450), 0);
        rig.c().checkSpeedCameraAlerts();
        QCOMPARE(rig.said().size(), 1);
        QCOMPARE(rig.c().speedometer()->speedLimit(), 50);

        // 30 + 16 = 46 s, just past the 45-second pause, so the camera may be announced again.
        rig.env.clock().advance(16);
        rig.c().networkGPSDidUpdateLocation(at(20), 0);
        rig.c().checkSpeedCameraAlerts();
        // 20 m would round to 0 in steps of 50; the lower bound turns that into 50.
        QCOMPARE(rig.said().last(), QStringLiteral("Attenzione, controllo della velocità a 50 metri. Limite 50 chilometri orari."));

        // Read from the settings at the next check, so switching the alerts off also takes down a
        // banner that is already showing.
        rig.env.defaults().setBool(QStringLiteral("SpeedCameraAlertsEnabled"), false);
        rig.c().checkSpeedCameraAlerts();
        QVERIFY(!rig.c().cameraAlertBanner()->isVisibleTo(&rig.c()));
    }

    void toolbarThemeAndVoice()
    {
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        QVERIFY(!c.view3DButton()->isVisibleTo(&c));
        c.toggleToolbar();
        QVERIFY(c.view3DButton()->isVisibleTo(&c));
        QCOMPARE(c.toggleToolbarButton()->property("iconName").toString(), QStringLiteral("chevron-right"));
        QTRY_VERIFY(!c.view3DButton()->graphicsEffect()); // faded in, standing still
        c.toggleToolbar();
        QCOMPARE(c.toggleToolbarButton()->property("iconName").toString(), QStringLiteral("chevron-left"));
        // Closing fades the buttons out first, so they disappear only after the event loop has run
        // the animation.
        QTRY_VERIFY(!c.view3DButton()->isVisibleTo(&c));
        c.toggleToolbar();

        QCOMPARE(c.themeButton()->property("iconName").toString(), QStringLiteral("theme-day"));
        c.toggleMapTheme();
        QCOMPARE(c.themeButton()->property("iconName").toString(), QStringLiteral("theme-night"));
        // The choice is written to the settings at once, where 1 stands for the night style.
        QCOMPARE(rig.env.defaults().integerForKey(QStringLiteral("MapThemeIndex"), -1), 1);
        rig.env.clock().advance(20);
        c.toggleMapTheme();
        QCOMPARE(c.mapView()->mapType(), MapView::MapType::Hybrid);
        // The hybrid style does without the tile overlay, so code that uses it has to expect null.
        QVERIFY(!c.osmOverlay());
        rig.env.clock().advance(20);
        c.toggleMapTheme();
        QCOMPARE(rig.said().last(), QStringLiteral("Mappa standard attivata."));

        QStringList toasts;
        // Three taps go round the voice modes and end at full voice, the icon checked below.
        for (int i = 0; i < 3; ++i) {
            c.toggleMute();
            toasts << c.toastLabel()->text();
        }
        QCOMPARE(toasts, (QStringList{QStringLiteral("⚠️ Solo Allerte"), QStringLiteral("🔇 Disattivata"), QStringLiteral("🔊 Voce Completa")}));
        QCOMPARE(c.muteButton()->property("iconName").toString(), QStringLiteral("voice-full"));

        // The 3D view is on to begin with, so the first toggle turns it off and flattens the
        // camera to a pitch of 0.
        c.toggle3DMode();
        QVERIFY(!c.is3DMode());
        QCOMPARE(c.view3DButton()->text(), QStringLiteral("3D"));
        // Moves the animation's clock past its end; the wait then lets the event loop apply the
        // last position.
        rig.env.clock().advance(1); // the camera's animation runs on the screen's clock
        QTRY_COMPARE(c.mapView()->camera().altitude, 1350.0);
        QCOMPARE(c.mapView()->camera().pitch, 0.0);
    }

    void trafficWithoutKeyShowsTheAlert()
    {
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        // On by default: off, then on again without a key.
        c.toggleTraffic();
        QCOMPARE(c.trafficButton()->property("iconName").toString(), QStringLiteral("traffic-off"));
        QVERIFY(!c.trafficAlert());
        rig.env.clock().advance(20);
        // Traffic is switched on even without a key. The icon and the voice say so, and the alert
        // explains what is missing.
        c.toggleTraffic();
        QCOMPARE(rig.said().last(), QStringLiteral("Traffico attivato."));
        QWidget *alert = c.trafficAlert();
        QVERIFY(alert);
        QCOMPARE(c.trafficButton()->property("iconName").toString(), QStringLiteral("traffic"));
        bool openedSettings = false;
        // Records the request instead of opening the settings, so the test sees that the button
        // leads there.
        c.setSettingsPresenter([&] { openedSettings = true; });
        // The alert has no named button to look up, so the right one is found by its text.
        const auto buttons = alert->findChildren<QPushButton *>();
        auto it = std::find_if(buttons.begin(), buttons.end(),
                               [](QPushButton *b) { return b->text() == QStringLiteral("⚙️ Impostazioni"); });
        QVERIFY(it != buttons.end());
        (*it)->click();
        QVERIFY(openedSettings);
    }

    void routeSummaryAndSettingsOpenOverTheWindow()
    {
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        // Without a route the panel tap only repeats (nothing to summarise).
        c.showRouteSummary();
        QVERIFY(c.findChildren<RouteSummaryViewController *>().isEmpty());

        rig.startNavigation();
        c.showRouteSummary();
        // Searched for from the window and not from the controller, because the summary is placed
        // over the whole window.
        auto summaries = c.window()->findChildren<RouteSummaryViewController *>();
        QCOMPARE(summaries.size(), 1);
        RouteSummaryViewController *summary = summaries.front();
        QCOMPARE(summary->route(), c.currentRoute());
        QCOMPARE(summary->currentStepIndex(), c.currentStepIndex());
        const auto &steps = *c.currentRoute()->steps;
        // The step count is one past the last valid index, the smallest value that must be
        // refused.
        c.routeSummaryViewControllerDidSelectStepIndex(summary, uint32_t(steps.size())); // beyond the end: ignored
        c.routeSummaryViewControllerDidSelectStepIndex(summary, 2);
        // One metre of tolerance, since the animated camera need not end on exactly the same
        // doubles.
        const auto centredOnStep = [&] { return geo::distance(c.mapView()->camera().centerCoordinate, steps[2]->coordinate) < 1.0; };
        // At most 20 rounds, each with 0.1 s on the fake clock and 20 ms of real event loop, so
        // the animation gets up to 2 s of its own time. Both are needed: the clock moves it on,
        // the loop lets it run.
        for (int i = 0; i < 20 && !centredOnStep(); ++i) { // the camera animation runs on the test's clock
            rig.env.clock().advance(0.1);
            QTest::qWait(20);
        }
        QVERIFY(centredOnStep());

        // Other routes from the summary: it goes first, then the request follows.
        const size_t before = rig.requests.size();
        QVERIFY(c.routeSummaryViewControllerDidRequestRecalculate(summary));
        // The request comes after the page has been closed, so it is waited for instead of
        // expected at once.
        QTRY_COMPARE(rig.requests.size(), before + 1);
        QTRY_VERIFY(c.window()->findChildren<RouteSummaryViewController *>().isEmpty());

        // Closing the settings re-applies the map style saved there.
        rig.env.defaults().setInteger(QString::fromLatin1(kPrefMapThemeIndex), 1);
        // Passing null is enough here, as the new style is read from the settings and not from the
        // page.
        QVERIFY(c.settingsViewControllerDidUpdateSettings(nullptr));
        QCOMPARE(c.themeButton()->property("iconName").toString(), QStringLiteral("theme-night"));
    }

    void journalLines()
    {
        FakeClock clock;
        TripJournal journal(clock);
        QTemporaryDir dir;
        QString error;
        QVERIFY(journal.open(dir.filePath(QStringLiteral("j.jsonl")), &error));
        // Formatting is tested apart from writing: the time is rounded to three decimals (1.23456
        // becomes 1.235), followed by the event and then its extra fields. Nothing formatted here
        // ends up in the file.
        QCOMPARE(journal.line(1.23456, QStringLiteral("offRoute"), {{"count", 2}}),
                 QByteArray("{\"t\":1.235,\"event\":\"offRoute\",\"count\":2}\n"));
        QCOMPARE(journal.line(0, QStringLiteral("arrived"), {}), QByteArray("{\"t\":0.000,\"event\":\"arrived\"}\n"));
        // The clock moves 2.5 s after the journal was opened, and the recorded line carries that
        // as 2.500.
        clock.advance(2.5);
        journal.record(QStringLiteral("detourButton"), {{"visible", true}});
        QFile f(dir.filePath(QStringLiteral("j.jsonl")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Read while the journal is still open, so a recorded line must have reached the file
        // already. That keeps the entries of a trip that ends abruptly.
        QCOMPARE(f.readAll(), QByteArray("{\"t\":2.500,\"event\":\"detourButton\",\"visible\":true}\n"));
    }
};

TREVALO_TEST(NavigationControllerTest)
#include "test_navigationcontroller.moc"
