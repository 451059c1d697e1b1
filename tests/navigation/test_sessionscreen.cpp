#include "navigationrig.h"

#include "common/testregistry.h"

#include "platform/displaylink.h"

#include <QSignalSpy>

// The main screen shows the navigation session: what the driver sees and hears while the trip
// changes under it.
class SessionScreenTest : public QObject {
    Q_OBJECT
private slots:
    // A hidden window stops painting, not guiding: maneuvers and the arrival are still said.
    void hiddenWindowKeepsGuiding()
    {
        NavigationRig rig;
        rig.startNavigation(NavigationRig::loadRoutes());
        rig.c().displayLink()->setPaused(false);
        rig.c().handleAppDidEnterBackground();
        QVERIFY(!rig.c().isPainting());
        QVERIFY(rig.c().displayLink()->isRunning());
        rig.c().displayLink()->setPaused(true); // the test ticks by hand from here
        rig.spoken.clear();
        rig.maneuverSteps.clear();
        rig.drive(240);
        QVERIFY(!rig.c().isNavigating());
        QVERIFY2(rig.said().contains(QStringLiteral("Sei arrivato a destinazione.")), qPrintable(rig.spoken.join(" | ")));
        std::vector<quint32> steps = rig.maneuverSteps;
        std::sort(steps.begin(), steps.end());
        steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
        QVERIFY2(steps.size() >= 2, qPrintable(QString::number(steps.size())));
    }

    // The map shows the session's lines only: after a reroute, one line, the driven one, whatever
    // redraws the map (the settings closing, a change of map style); old routes leave memory.
    void linesAreTheSessionsAfterReroutes()
    {
        NavigationRig rig;
        rig.startNavigation();
        // From the start of the trip: the alternatives left the map.
        QCOMPARE(rig.c().routeOverlaysOnMap().size(), std::size_t(1));
        std::vector<std::weak_ptr<RouteInfo>> driven{rig.c().currentRoute()};
        for (int i = 0; i < 20; ++i) {
            rig.c().routeTrackingEngineDidDetectOffRoute(&rig.c().trackingEngine(), NavigationRig::fix(45.5, 9.2));
            rig.requests.back().completion(NavigationRig::alternatives(1), std::nullopt, {});
            driven.push_back(rig.c().currentRoute());
            rig.env.clock().advance(13);
        }
        const auto onlyTheDrivenLine = [&] {
            const auto lines = rig.c().routeOverlaysOnMap();
            return lines.size() == 1 && lines.front().polyline() == rig.c().polylineForRoute(rig.c().currentRoute());
        };
        QVERIFY(onlyTheDrivenLine());
        QVERIFY(rig.c().settingsViewControllerDidUpdateSettings(nullptr));
        QVERIFY(onlyTheDrivenLine());
        rig.c().toggleMapTheme();
        QVERIFY(onlyTheDrivenLine());
        QCOMPARE(rig.c().routeLines().keptLineCount(), std::size_t(1));
        // The first answer's routes stay with the route selector; every reroute but the last is gone.
        for (std::size_t i = 1; i + 1 < driven.size(); ++i)
            QVERIFY2(driven[i].expired(), qPrintable(QString::number(i)));
    }

    // Off route: a banner at once, the fix's speed on the speedometer; a failed reroute is said,
    // shown, and leaves the detour button; the new route takes the banner away.
    void offRouteNoticesInBothLanguages_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("banner");
        QTest::addColumn<QString>("failed");
        QTest::newRow("it") << "it" << "Fuori percorso – ricalcolo…" << "Ricalcolo non riuscito. Tocca Ricalcola per riprovare.";
        QTest::newRow("en") << "en" << "Off route – recalculating…" << "Could not recalculate the route. Tap Reroute to try again.";
    }
    void offRouteNoticesInBothLanguages()
    {
        QFETCH(QString, language);
        QFETCH(QString, banner);
        QFETCH(QString, failed);
        NavigationRig rig;
        rig.localization.setLanguageOverride(language);
        rig.c().handleLanguageChanged();
        rig.startNavigation();
        NavigationViewController &c = rig.c();
        // Far from the line at 39 km/h: the engine no longer follows the car.
        c.networkGPSDidUpdateLocation(NavigationRig::fix(45.5, 9.2, 5, 10.8), 0);
        c.routeTrackingEngineDidDetectOffRoute(&c.trackingEngine(), NavigationRig::fix(45.5, 9.2));
        QVERIFY(c.offRouteBanner()->isVisibleTo(&c));
        QCOMPARE(c.offRouteBanner()->text(), banner);
        c.handleDisplayLink();
        QCOMPARE(c.speedometer()->currentKmh(), 39);

        rig.quiet();
        rig.requests.back().completion(std::nullopt, Error{QStringLiteral("RoutingService"), -3, QStringLiteral("x")}, {});
        QVERIFY(rig.said().contains(failed));
        QCOMPARE(c.toastLabel()->text(), failed);
        QVERIFY(c.detourRecalculateButton()->isVisibleTo(&c));
        QVERIFY(!c.offRouteBanner()->isVisibleTo(&c)); // the button stands in for it

        rig.env.clock().advance(13);
        c.detourRecalculateButton()->click();
        QVERIFY(c.offRouteBanner()->isVisibleTo(&c));
        rig.requests.back().completion(NavigationRig::alternatives(1), std::nullopt, {});
        QVERIFY(!c.offRouteBanner()->isVisibleTo(&c));
        QVERIFY(!c.detourRecalculateButton()->isVisibleTo(&c));
    }

    // During a trip a place chosen on the map is offered; the trip runs on until "navigate here".
    void navigateHereDuringATrip()
    {
        NavigationRig rig;
        rig.startNavigation();
        NavigationViewController &c = rig.c();
        const auto trip = c.currentRoute();
        const std::size_t before = rig.requests.size();
        c.handleMapLongPressAt(QPointF(300, 300));
        QCOMPARE(rig.requests.size(), before);
        QVERIFY(c.placeOfferCard()->isVisibleTo(&c));
        QCOMPARE(c.notices().placeOfferTitle()->toolTip(), QStringLiteral("Punto sulla mappa"));
        QCOMPARE(c.currentRoute(), trip);
        QVERIFY(c.tripBar()->isVisibleTo(&c));

        c.notices().placeOfferDismissButton()->click();
        QVERIFY(!c.placeOfferCard()->isVisibleTo(&c));
        QCOMPARE(rig.requests.size(), before);

        c.handleMapLongPressAt(QPointF(300, 300));
        c.notices().placeOfferNavigateButton()->click();
        QCOMPARE(rig.requests.size(), before + 1);
        QCOMPARE(c.currentRoute(), trip); // until the answer
        const RouteList fresh = NavigationRig::alternatives(2);
        QSignalSpy started(&c, &NavigationViewController::navigationDidStart);
        rig.requests.back().completion(fresh, std::nullopt, {});
        QCOMPARE(c.currentRoute(), fresh.front());
        QCOMPARE(c.trackingEngine().activeRoute(), fresh.front());
        QVERIFY(c.isNavigating());
        QCOMPARE(c.routeOverlaysOnMap().size(), std::size_t(1));
        QCOMPARE(c.destinationPin()->title(), QStringLiteral("Punto sulla mappa"));
        QVERIFY(!c.routeSelector()->isVisibleTo(&c));
        QCOMPARE(SearchViewController::recentDestinations(rig.env.defaults()).value(0).value(QStringLiteral("title")).toString(),
                 QStringLiteral("Punto sulla mappa"));
    }

    // "Other routes" that fail leave the trip as it was, with a notice.
    void otherRoutesFailingKeepTheTrip()
    {
        NavigationRig rig;
        rig.startNavigation();
        NavigationViewController &c = rig.c();
        QSignalSpy ended(&c, &NavigationViewController::navigationDidEnd);
        c.recalculateAlternativeRoutes();
        QVERIFY(c.maneuverHUD()->isVisibleTo(&c));
        rig.requests.back().completion(std::nullopt, Error{QStringLiteral("RoutingService"), -3, QStringLiteral("x")}, {});
        QVERIFY(c.isNavigating());
        QVERIFY(c.maneuverHUD()->isVisibleTo(&c));
        QVERIFY(c.tripBar()->isVisibleTo(&c));
        QVERIFY(!c.topSearchPill()->isVisibleTo(&c) || !c.routeSelector()->isVisibleTo(&c));
        QCOMPARE(ended.size(), 0);
        QCOMPARE(c.toastLabel()->text(), QStringLiteral("Nessun altro percorso ora: si continua sul percorso attuale."));
    }

    // A voice that cannot speak says so on its button.
    void voiceUnavailableShowsOnItsButton()
    {
        NavigationRig rig;
        rig.startNavigation();
        rig.synth->available = false;
        rig.env.clock().advance(1.1);
        rig.c().handleDisplayLink();
        QVERIFY(rig.c().toolbar().voiceUnavailable());
        QCOMPARE(rig.c().muteButton()->property("iconName").toString(), QStringLiteral("voice-unavailable"));
        QCOMPARE(rig.c().toastLabel()->text(), QStringLiteral("Voce non disponibile: nessun sintetizzatore vocale attivo."));
        rig.synth->available = true;
        rig.env.clock().advance(1.1);
        rig.c().handleDisplayLink();
        QCOMPARE(rig.c().muteButton()->property("iconName").toString(), QStringLiteral("voice-full"));
    }
};

TREVALO_TEST(SessionScreenTest)
#include "test_sessionscreen.moc"
