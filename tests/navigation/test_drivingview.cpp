#include "navigationrig.h"

#include "common/testregistry.h"

#include "mapkit/mapcamera.h"
#include "platform/geo.h"
#include "routeviews/routesummaryviewcontroller.h"
#include "tiles/osmtileoverlay.h"
#include "ui/uiformat.h"

#include <QLabel>
#include <QSignalSpy>

// What the driver sees while choosing a route and driving it: where the car stands on the
// screen, the routes framed above the selector, the end of a trip, the summary's figures and
// the GPS label.
class DrivingViewTest : public QObject {
    Q_OBJECT
private slots:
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
};

TREVALO_TEST(DrivingViewTest)
#include "test_drivingview.moc"
