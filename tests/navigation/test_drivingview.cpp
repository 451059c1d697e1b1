#include "navigationrig.h"

#include "common/testregistry.h"

#include "mapkit/mapcamera.h"
#include "platform/geo.h"
#include "routeviews/routesummaryviewcontroller.h"
#include "tiles/osmtileoverlay.h"
#include "ui/uiformat.h"

#include <QLabel>
#include <QSignalSpy>

namespace {
// The view point of a coordinate under the camera the map ends with.
QPointF onScreen(const NavigationViewController &c, const Coordinate &at)
{
    return MapProjection(c.mapView()->targetCamera(), QSizeF(c.mapView()->size())).pointForCoordinate(at);
}

void tapExit(NavigationViewController &c)
{
    c.tripBar()->exitButton()->click();
}
} // namespace

// What the driver sees while choosing a route and driving it: where the car stands on the
// screen, the routes framed above the selector, the end of a trip, the summary's figures and
// the GPS label.
class DrivingViewTest : public QObject {
    Q_OBJECT
private slots:
    // The car stands three quarters down the screen in 3D, in the middle in 2D, frame after
    // frame through the route's turns and the altitude changing with the speed.
    void puckStaysInItsPlace_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("is3D");
        QTest::addColumn<double>("fraction");
        for (const QSize size : {QSize(800, 480), QSize(1024, 600), QSize(1920, 1080)}) {
            const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
            QTest::newRow(qPrintable(name + QStringLiteral(" 3D"))) << size << true << 0.75;
            QTest::newRow(qPrintable(name + QStringLiteral(" 2D"))) << size << false << 0.5;
        }
    }
    void puckStaysInItsPlace()
    {
        QFETCH(QSize, size);
        QFETCH(bool, is3D);
        QFETCH(double, fraction);
        NavigationRig rig;
        rig.resize(size);
        rig.startNavigation();
        if (!is3D)
            rig.c().toggle3DMode();
        int frames = 0;
        double minAltitude = 1e9, maxAltitude = 0, minHeading = 360, maxHeading = 0, worst = 0;
        QString worstFrame;
        rig.drive(150, [&] {
            NavigationViewController &c = rig.c();
            if (!c.isCruisingWithVehiclePuck())
                return;
            ++frames;
            const MapCamera camera = c.mapView()->camera();
            minAltitude = std::min(minAltitude, camera.altitude);
            maxAltitude = std::max(maxAltitude, camera.altitude);
            minHeading = std::min(minHeading, camera.heading);
            maxHeading = std::max(maxHeading, camera.heading);
            const QPointF puck = c.mapView()->convertCoordinate(c.trackingEngine().currentCoordinate());
            const double error = std::hypot(puck.y() - fraction * size.height(), puck.x() - size.width() / 2.0);
            if (!(error <= worst)) {
                worst = error;
                worstFrame = QStringLiteral("puck at %1,%2, camera %3 m, %4°").arg(puck.x()).arg(puck.y()).arg(camera.altitude).arg(camera.heading);
            }
        });
        QVERIFY2(worst < 1.0, qPrintable(worstFrame));
        QVERIFY(frames > 500);
        QVERIFY2(maxHeading - minHeading > 60, "the drive turns");
        if (is3D)
            QVERIFY2(maxAltitude - minAltitude > 10, "the altitude follows the speed");
    }

    // Where a panel would cover the middle (a bigger panel on a small window), the flat map
    // shows the car just under it.
    void puckKeepsClearOfAPanelIn2D()
    {
        NavigationRig rig;
        rig.resize(QSize(800, 480));
        rig.startNavigation();
        rig.c().toggle3DMode();
        rig.c().maneuverHUD()->setGeometry(24, 20, 752, 250);
        bool cruised = false;
        rig.drive(40, [&] {
            NavigationViewController &c = rig.c();
            if (!c.isCruisingWithVehiclePuck())
                return;
            cruised = true;
            const QPointF puck = c.mapView()->convertCoordinate(c.trackingEngine().currentCoordinate());
            QVERIFY2(std::abs(puck.y() - (270 + CameraFollow::kPuckClearance)) < 1.0, qPrintable(QString::number(puck.y())));
        });
        QVERIFY(cruised);
    }

    // The routes offered are seen whole from above, inside the map the selector leaves free and
    // beside the toolbar when it is open, with the margin kept.
    void routesFramedInTheFreeArea_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("toolbarOpen");
        QTest::addColumn<bool>("otherRoutes");
        QTest::newRow("800x480") << QSize(800, 480) << false << false;
        QTest::newRow("1024x600, toolbar open") << QSize(1024, 600) << true << false;
        QTest::newRow("1024x768, other routes") << QSize(1024, 768) << false << true;
        QTest::newRow("1920x1080, toolbar open") << QSize(1920, 1080) << true << false;
    }
    void routesFramedInTheFreeArea()
    {
        QFETCH(QSize, size);
        QFETCH(bool, toolbarOpen);
        QFETCH(bool, otherRoutes);
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        rig.resize(size);
        c.networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19, 5, 0), 0);
        if (toolbarOpen)
            c.toggleToolbar();
        // Three routes spread east of one another over 1.2 km.
        const RouteList routes = NavigationRig::alternatives(3, 600);
        c.searchViewControllerDidSelectLocation(routes.front()->destinationCoordinate, QStringLiteral("Arrivo"));
        rig.requests.back().completion(routes, std::nullopt, {});
        if (otherRoutes) {
            c.recalculateAlternativeRoutes();
            rig.requests.back().completion(NavigationRig::alternatives(3, 450), std::nullopt, {});
        }
        const QRect area = c.findChild<RouteChoice *>()->freeArea();
        QCOMPARE(area.bottom(), c.routeSelector()->geometry().top() - 1);
        if (toolbarOpen)
            QCOMPARE(area.right(), c.settingsButton()->geometry().left() - 1);
        const MapCamera camera = c.mapView()->targetCamera();
        QCOMPARE(camera.pitch, 0.0);
        QCOMPARE(camera.heading, 0.0);
        const QRectF inner = QRectF(area).adjusted(RouteChoice::kFrameMargin - 0.5, RouteChoice::kFrameMarginTop - 0.5,
                                                   0.5 - RouteChoice::kFrameMargin, 0.5 - RouteChoice::kFrameMargin);
        int points = 0;
        for (const auto &r : *c.availableRoutes()) {
            for (const Coordinate &p : r->polyline->coordinates()) {
                const QPointF at = onScreen(c, p);
                QVERIFY2(inner.contains(at), qPrintable(QStringLiteral("%1,%2 outside").arg(at.x()).arg(at.y())));
                ++points;
            }
        }
        QVERIFY(points > 30);
        // Framed, not lost in the middle: the routes reach the free area's sides or its top and bottom.
        MapRect bounds = MapRect::null();
        for (const auto &r : *c.availableRoutes())
            bounds = bounds.united(MapRect::boundingPoints(r->polyline->points()));
        const QPointF a = onScreen(c, geo::coordinateForMapPoint(bounds.origin));
        const QPointF b = onScreen(c, geo::coordinateForMapPoint({bounds.maxX(), bounds.maxY()}));
        QVERIFY(std::abs(b.x() - a.x()) > inner.width() - 2 || std::abs(b.y() - a.y()) > inner.height() - 2);
    }

    // "Other routes" bringing the same roads again: said in the driver's language, the cards
    // and the choice stay.
    void otherRoutesWithNothingNew_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("notice");
        QTest::newRow("it") << "it" << "Nessun altro percorso";
        QTest::newRow("en") << "en" << "No other routes";
    }
    void otherRoutesWithNothingNew()
    {
        QFETCH(QString, language);
        QFETCH(QString, notice);
        NavigationRig rig;
        rig.localization.setLanguageOverride(language);
        NavigationViewController &c = rig.c();
        c.networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19, 5, 0), 0);
        const RouteList routes = NavigationRig::alternatives(3, 300);
        c.searchViewControllerDidSelectLocation(routes.front()->destinationCoordinate, QStringLiteral("Arrivo"));
        rig.requests.back().completion(routes, std::nullopt, {});
        c.routeSelector()->routeButtons()[1]->click();
        const MapCamera framed = c.mapView()->targetCamera();
        rig.quiet();
        c.routeSelector()->recalcButton()->click();
        rig.settle(); // the request is said first
        rig.requests.back().completion(NavigationRig::alternatives(3, 300), std::nullopt, {});
        QCOMPARE(rig.said().last(), notice);
        QCOMPARE(c.toastLabel()->text(), notice);
        QCOMPARE(c.routeSelector()->selectedIndex(), 1u);
        QCOMPARE(c.routeSelector()->routes(), routes);
        QCOMPARE(c.currentRoute(), routes[1]);
        QVERIFY(c.mapView()->targetCamera() == framed);
        QVERIFY(!c.routeSelector()->isHidden());
    }

    // Escape and the back key leave the route choice as the cancel button does, wherever the
    // focus is; during a trip they end nothing.
    void escapeAndBackCancelTheChoice_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("onCard");
        QTest::newRow("Escape on the map") << int(Qt::Key_Escape) << false;
        QTest::newRow("back key on the map") << int(Qt::Key_Back) << false;
        QTest::newRow("Escape on a card") << int(Qt::Key_Escape) << true;
    }
    void escapeAndBackCancelTheChoice()
    {
        QFETCH(int, key);
        QFETCH(bool, onCard);
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        c.networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19, 5, 0), 0);
        c.searchViewControllerDidSelectLocation(Coordinate(45.47, 9.2), QStringLiteral("Duomo"));
        rig.requests.back().completion(NavigationRig::alternatives(2), std::nullopt, {});
        QVERIFY(!c.routeSelector()->isHidden());
        QWidget *target = onCard ? static_cast<QWidget *>(c.routeSelector()->routeButtons()[0]) : c.mapView();
        QTest::keyClick(target, Qt::Key(key));
        QCOMPARE(c.session().state(), NavigationSession::State::Idle);
        QVERIFY(c.routeSelector()->isHidden());
        QVERIFY(!c.topSearchPill()->isHidden());

        rig.startNavigation();
        QTest::keyClick(c.mapView(), Qt::Key(key));
        QVERIFY(c.isNavigating());
    }

    // The ✕ ends a trip at the second tap within three seconds (fake clock); the map then
    // comes back to the car and follows it, wherever it had been moved.
    void endingATripTakesTwoTaps()
    {
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        rig.startNavigation();
        rig.drive(20);
        c.handleMapPanBegan();
        c.mapView()->setCenterCoordinate(Coordinate(45.50, 9.25));
        QVERIFY(!c.isTrackingVehicle());

        tapExit(c);
        QVERIFY(c.isNavigating());
        QCOMPARE(c.tripBar()->exitButton()->title(), QStringLiteral("Tocca di nuovo per terminare")); // after the cross
        rig.env.clock().advance(3.5);
        tapExit(c); // too late: asked again
        QVERIFY(c.isNavigating());
        QVERIFY(c.tripBar()->isConfirmingExit());
        rig.env.clock().advance(1.0);
        QSignalSpy ended(&c, &NavigationViewController::navigationDidEnd);
        tapExit(c);
        QCOMPARE(ended.size(), 1);
        QCOMPARE(c.session().state(), NavigationSession::State::Idle);
        QVERIFY(c.isTrackingVehicle());
        QVERIFY(c.recenterButton()->isHidden());
        const Coordinate car = c.currentLocation()->coordinate;
        QVERIFY2(geo::distance(c.mapView()->targetCamera().centerCoordinate, car) < 1.0,
                 qPrintable(QString::number(geo::distance(c.mapView()->targetCamera().centerCoordinate, car))));

        // The next trip starts without the question left over.
        rig.startNavigation();
        QVERIFY(!c.tripBar()->isConfirmingExit());
        QCOMPARE(c.tripBar()->exitButton()->title(), QString()); // the cross alone
    }

    // The summary opened during a trip shows what the tracking engine has left, as the trip bar
    // does, the whole route beside it, and the current step first.
    void summaryShowsWhatIsLeft()
    {
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        rig.startNavigation();
        rig.drive(70);
        QVERIFY(c.isNavigating());
        const RouteTrackingEngine &engine = c.trackingEngine();
        const auto route = c.currentRoute();
        QVERIFY(engine.remainingDistanceToDestination() < route->totalDistance - 200);
        QVERIFY(engine.currentStepIndex() > 0);
        c.showRouteSummary();
        auto *summary = c.findChild<RouteSummaryViewController *>();
        QVERIFY(summary);
        QCOMPARE(summary->distanceLabel()->text(), QStringLiteral("📍 ") + UiFormat::distance(engine.remainingDistanceToDestination()));
        QCOMPARE(summary->timeLabel()->text(), QStringLiteral("⏱️ %1 min").arg(UiFormat::minutesUp(engine.remainingDuration())));
        QCOMPARE(summary->arrivalLabel()->text(),
                 QStringLiteral("🏁 ") + UiFormat::arrivalTime(rig.env.clock().now(), engine.remainingDuration()));
        QCOMPARE(summary->arrivalLabel()->text(), QStringLiteral("🏁 ") + c.tripBar()->etaLabel()->text());
        QVERIFY(c.tripBar()->statsLabel()->text().endsWith(UiFormat::distance(engine.remainingDistanceToDestination())));
        QCOMPARE(summary->totalDistanceLabel()->text(), QStringLiteral("di ") + UiFormat::distance(route->totalDistance));
        QCOMPARE(summary->totalTimeLabel()->text(), QStringLiteral("di %1 min").arg(UiFormat::minutesUp(route->totalDuration)));
        QCOMPARE(summary->stepIndexForRow(0), int(engine.currentStepIndex()));
        QVERIFY(summary->tableViewCellForRowAtIndexPath(0).isCurrent);
        QCOMPARE(summary->tableViewNumberOfRowsInSection(0), int(route->stepCount() - engine.currentStepIndex()));
    }

    // The GPS label stays while there is no position, or the signal is lost; a working
    // source's name fades 5 s after it changed (fake clock).
    void gpsLabelFadesUnlessItNeedsTheDriver()
    {
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        QLabel *label = c.gpsSourceLabel();
        LocationPipeline &pipeline = c.locationPipeline();
        QCOMPARE(label->text(), QStringLiteral("GPS: In attesa di segnale..."));
        rig.env.clock().advance(30);
        rig.settle();
        QVERIFY(pipeline.isLabelShown());

        c.networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19, 5, 0), 0);
        QCOMPARE(label->text(), QStringLiteral("GPS: Android (NET )"));
        rig.env.clock().advance(LocationPipeline::kLabelHoldSeconds - 0.2);
        rig.settle();
        c.networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19, 5, 0), 0); // the same source again
        QVERIFY(pipeline.isLabelShown());
        rig.env.clock().advance(0.4);
        QTRY_VERIFY(!pipeline.isLabelShown());
        rig.env.clock().advance(LocationPipeline::kLabelFadeSeconds + 0.1);
        QTRY_VERIFY(label->isHidden());
        c.networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19, 5, 0), 0);
        QVERIFY(label->isHidden());

        // Another source: said, then faded again.
        rig.env.clock().advance(10);
        c.locationManagerDidUpdateLocations({NavigationRig::fix(45.46, 9.19, 5, 0)});
        QCOMPARE(label->text(), QStringLiteral("GPS: Interno/Hotspot"));
        QVERIFY(pipeline.isLabelShown() && !label->isHidden());

        // The signal lost during a trip: the label says so and stays.
        rig.startNavigation();
        rig.env.clock().advance(NavigationSession::kGpsLostAfter + 1);
        c.handleDisplayLink();
        QVERIFY(c.session().isGpsLost());
        QCOMPARE(label->text(), QStringLiteral("Segnale GPS perso"));
        rig.env.clock().advance(20);
        rig.settle();
        QVERIFY(pipeline.isLabelShown() && !label->isHidden());
        c.networkGPSDidUpdateLocation(NavigationRig::fix(45.46, 9.19, 5, 0), 0);
        QCOMPARE(label->text(), QStringLiteral("GPS: Android (NET )"));
        rig.env.clock().advance(LocationPipeline::kLabelHoldSeconds + 0.1);
        QTRY_VERIFY(!pipeline.isLabelShown());
    }

    // Without imagery (the demo), the style button goes day, night, day; a saved satellite
    // style shows the day map.
    void noSatelliteWhereThereIsNoImagery()
    {
        NavigationRig rig;
        NavigationViewController &c = rig.c();
        c.applyMapTheme(2, true);
        QCOMPARE(c.mapView()->mapType(), MapView::MapType::Hybrid);
        c.setOffersSatellite(false);
        QCOMPARE(c.mapView()->mapType(), MapView::MapType::Standard);
        QCOMPARE(c.osmOverlay()->theme(), 0);
        QCOMPARE(c.themeButton()->property("iconName").toString(), QStringLiteral("theme-day"));
        QStringList themes;
        for (int i = 0; i < 4; ++i) {
            c.toggleMapTheme();
            themes << QString::number(c.mapView()->mapType() == MapView::MapType::Hybrid ? 2 : c.osmOverlay()->theme());
        }
        QCOMPARE(themes, QStringList({"1", "0", "1", "0"}));
        c.applyMapTheme(2, false);
        QCOMPARE(c.mapView()->mapType(), MapView::MapType::Standard);
    }
};

TREVALO_TEST(DrivingViewTest)
#include "test_drivingview.moc"
