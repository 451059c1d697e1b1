// Frame cost of the map view: 1024 x 768, tiles in memory, a 50,000-point active route plus
// three alternatives of the same size, 40 pins; flat at 1200 m and tilted 56° at 550 m (both
// turned to the route's heading, as while driving), plus the whole route framed. The camera
// changes every frame, as it does 30 times a second while navigating. Prints the median and
// 90th percentile CPU time of the process for one full frame (Qt spreads some image blends over
// threads of its own), and the median wall time. An argument runs only the cases whose name holds
// it; BENCH_PNG_DIR=dir keeps each case's last frame there for a look.
//
// Then the navigating frame (the camera following the vehicle at 56°, the routes, the vehicle's
// puck, the maneuver panel, trip bar and speedometer) at
// 1024x768 and 1920x1080, nearest and smooth, each as a ratio to a reference measured in the same
// run, and the resident memory after ten minutes of simulated driving.
#include "benchsupport.h"

#include "mapkit/mapview.h"
#include "mapkit/maptilestore.h"
#include "navigation/maneuverhudview.h"
#include "navigation/moderntripbarview.h"
#include "navigation/routestyles.h"
#include "navigation/speedometerview.h"
#include "navigation/vehicleannotation.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "routing/routeinfo.h"
#include "speech/localizationmanager.h"
#include "ui/uicontext.h"
#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/paths.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace bench;

namespace {
void pump(MapView &map)
{
    for (int round = 0; round < 50; ++round) {
        map.renderImage();
        QElapsedTimer t;
        t.start();
        while (map.pendingTileLoads() > 0 && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
        map.renderImage();
        if (map.pendingTileLoads() == 0)
            return;
    }
}

QString g_only; // cases whose name holds this text; all when empty

void measure(const char *name, MapView &map, const MapCamera &camera, int frames = 60)
{
    if (!g_only.isEmpty() && !QString::fromLatin1(name).contains(g_only))
        return;
    map.setCamera(camera);
    pump(map);
    QImage target(map.size(), QImage::Format_ARGB32_Premultiplied);
    std::vector<double> cpu, gui, wall;
    for (int i = 0; i < frames; ++i) {
        MapCamera c = camera;
        c.heading += (i % 2) * 0.001; // a new camera every frame: projection and annotation layout redone
        const double c0 = cpuMs(), g0 = threadCpuMs(), w0 = wallMs();
        map.setCamera(c);
        map.render(&target);
        cpu.push_back(cpuMs() - c0);
        gui.push_back(threadCpuMs() - g0);
        wall.push_back(wallMs() - w0);
    }
    if (!qEnvironmentVariableIsEmpty("BENCH_PNG_DIR"))
        target.save(qEnvironmentVariable("BENCH_PNG_DIR") + "/" + QString::fromLatin1(name).replace(' ', '_') + ".png");
    std::printf("%-30s CPU median %6.2f ms  p90 %6.2f ms | GUI thread %6.2f ms | wall %6.2f ms | %d tiles, %d bands\n", name,
                median(cpu), p90(cpu), median(gui), median(wall), int(map.projection().coveringTiles(19).size()),
                int(map.projection().affineBands().size()));
}

// The yardstick every navigating figure is divided by: one full-frame smooth drawImage of a
// 1024 x 1024 image, turned and scaled 1.3 times. Its frames are drawn between the navigating
// ones, so that both see the same load on a shared machine.
class Reference {
public:
    explicit Reference(const QSize &size) : m_source(1024, 1024, QImage::Format_RGB32), m_target(size, QImage::Format_ARGB32_Premultiplied)
    {
        QPainter p(&m_source);
        p.fillRect(m_source.rect(), QColor(242, 239, 233));
        p.setPen(QPen(Qt::white, 7));
        for (int i = 0; i < 1024; i += 64) {
            p.drawLine(i + 20, 0, i + 40, 1024);
            p.drawLine(0, i + 10, 1024, i + 30);
        }
    }
    void frame()
    {
        const double c0 = cpuMs();
        QPainter p(&m_target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.translate(m_target.width() / 2.0, m_target.height() / 2.0);
        p.rotate(17.0 + (cpu.size() % 2) * 0.001);
        p.scale(1.3, 1.3);
        p.drawImage(QPointF(-512, -512), m_source);
        p.end();
        cpu.push_back(cpuMs() - c0);
    }
    std::vector<double> cpu;

private:
    QImage m_source, m_target;
};

// Resident set of the process, in MiB.
double residentMiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toDouble() / 1024.0;
    return -1;
}

// The routes' styles, and the vehicle's puck for the vehicle.
class NavigatingStyles : public RouteStyles {
public:
    AnnotationView *mapViewViewForAnnotation(MapView *, const std::shared_ptr<Annotation> &a) override
    {
        if (!dynamic_cast<VehicleAnnotation *>(a.get()))
            return nullptr;
        return new VehicleAnnotationView(a, QString::fromLatin1(VehicleAnnotationView::kReuseIdentifier));
    }
};

// The heads-up views of the navigating screen over the map: the maneuver panel, the trip bar and
// the speedometer, new values every frame.
struct HeadsUp {
    ManeuverHUDView *hud = nullptr;
    ModernTripBarView *bar = nullptr;
    SpeedometerView *speedometer = nullptr;
    std::shared_ptr<ManeuverStep> step, next;

    void place(const QSize &size)
    {
        hud->setGeometry(24, 20, 380, 108);
        bar->setGeometry(24, size.height() - 86, 440, 68);
        speedometer->setGeometry(24, size.height() - 195, 96, 96);
    }
    void update(int frame, double speed)
    {
        hud->updateWithManeuver(step, 990 - std::fmod(frame * speed / 30, 980), next);
        bar->updateRemainingDistance(21400 - frame * speed / 30, 1710 - frame / 30.0, std::nullopt);
        speedometer->updateSpeed(speed + (frame % 3) * 0.3);
        speedometer->setDynamicSpeedLimit(70);
    }
};

// The navigating frame: the camera follows the vehicle along the active route at 56 degrees,
// 15 m/s at 30 frames a second, the puck moving with it, the heads-up views updated.
void measureNavigating(MapView &map, HeadsUp &headsUp, const std::shared_ptr<VehicleAnnotation> &vehicle, const std::vector<Coordinate> &route,
                       std::size_t from, const QSize &size, bool smooth, Reference &reference)
{
    const QString name = QStringLiteral("navigating, %1x%2%3").arg(size.width()).arg(size.height()).arg(smooth ? ", smooth" : "");
    if (!g_only.isEmpty() && !name.contains(g_only))
        return;
    map.resize(size);
    headsUp.place(size);
    map.setSmoothTilesWhileMoving(smooth);
    auto cameraAt = [&](double metres) {
        const std::size_t i = std::min(route.size() - 2, from + std::size_t(metres / 8.0));
        const double f = metres / 8.0 - std::floor(metres / 8.0);
        const double heading = geo::initialBearing(route[i], route[i + 1]);
        MapCamera c;
        c.centerCoordinate = geo::destinationPoint(route[i], heading, f * geo::distance(route[i], route[i + 1]));
        c.altitude = 550;
        c.pitch = 56;
        c.heading = heading;
        vehicle->updateCoordinate(c.centerCoordinate, heading);
        if (auto *puck = qobject_cast<VehicleAnnotationView *>(map.viewForAnnotation(vehicle)))
            puck->updateHeading(heading, c.heading);
        return c;
    };
    // The tiles of the stretch driven, loaded beforehand as a warm cache would give them.
    for (double m = 0; m <= 120 * 0.5; m += 10) {
        map.setCamera(cameraAt(m));
        pump(map);
    }
    QImage target(size, QImage::Format_ARGB32_Premultiplied);
    std::vector<double> cpu, wall;
    for (int i = 0; i < 120; ++i) {
        reference.frame();
        const double c0 = cpuMs(), w0 = wallMs();
        const MapCamera c = cameraAt(i * 0.5);
        headsUp.update(i, 15.0);
        map.setCamera(c);
        map.render(&target);
        cpu.push_back(cpuMs() - c0);
        wall.push_back(wallMs() - w0);
    }
    if (!qEnvironmentVariableIsEmpty("BENCH_PNG_DIR"))
        target.save(qEnvironmentVariable("BENCH_PNG_DIR") + "/" + QString(name).replace(QLatin1String(", "), QLatin1String("_")) + ".png");
    std::printf("%-30s CPU median %6.2f ms  p90 %6.2f ms (p90/median %.2f) | wall %6.2f ms | ratio %.2f\n", qPrintable(name),
                median(cpu), p90(cpu), p90(cpu) / median(cpu), median(wall), median(cpu) / median(reference.cpu));
}

// Ten minutes of driving at 15 m/s in virtual time, a frame every 3 m; the resident set stays
// flat once the tile store is full.
void simulateDrive(MapView &map, const std::vector<Coordinate> &route, std::size_t from)
{
    if (!g_only.isEmpty() && !QStringLiteral("resident memory").contains(g_only))
        return;
    map.resize(1024, 768);
    map.setSmoothTilesWhileMoving(true);
    const double speed = 15.0, step = 3.0, seconds = 600.0;
    std::size_t i = from;
    double along = 0;
    std::vector<double> perMinute{residentMiB()};
    std::vector<int> tilesPerMinute{map.tileStore().loadedCount()};
    for (double t = 0, next = 60; t <= seconds; t += step / speed) {
        while (along >= 8.0 && i + 2 < route.size()) {
            along -= 8.0;
            ++i;
        }
        const double heading = geo::initialBearing(route[i], route[i + 1]);
        MapCamera c;
        c.centerCoordinate = geo::destinationPoint(route[i], heading, along);
        c.altitude = 550;
        c.pitch = 56;
        c.heading = heading;
        LocationFix fix;
        fix.coordinate = c.centerCoordinate;
        map.updateUserLocation(fix, heading);
        map.setCamera(c);
        map.renderImage();
        QCoreApplication::processEvents();
        along += step;
        if (t >= next) {
            perMinute.push_back(residentMiB());
            tilesPerMinute.push_back(map.tileStore().loadedCount());
            next += 60;
        }
    }
    pump(map);
    std::printf("resident memory after 10 min of simulated driving (%.1f km, 15 m/s): %.1f MiB, %d tiles held (limit %d)\n",
                (i - from) * 8.0 / 1000.0, residentMiB(), map.tileStore().loadedCount(), map.tileStore().countLimit());
    std::printf("  minute by minute:");
    for (std::size_t k = 0; k < perMinute.size(); ++k)
        std::printf(" %zu:%.0f MiB/%d", k, perMinute[k], tilesPerMinute[k]);
    std::printf("\n");
}
} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc > 1)
        g_only = QString::fromLocal8Bit(argv[1]);
    QTemporaryDir dir;
    Paths paths(dir.path() + "/config", dir.path() + "/caches", dir.path() + "/tmp");
    DeploymentConfig deployment;
    for (QString *url : {&deployment.osmTileURL, &deployment.esriImageryURL})
        *url = QStringLiteral("http://127.0.0.1:9");
    ServiceEnv env;
    env.paths = &paths;
    env.deployment = &deployment;

    MapView map(env);
    map.resize(1024, 768);
    NavigatingStyles styles;
    map.setDelegate(&styles);

    const Coordinate start{45.4642, 9.19};
    const auto activeCoords = makeRoute(start, 50000, 7);
    styles.active = Polyline::polylineWithCoordinates(activeCoords);
    map.addOverlay(MapOverlay(std::make_shared<MemoryTileOverlay>()), OverlayLevel::AboveRoads);
    for (int k = 1; k <= 3; ++k) {
        auto alt = activeCoords;
        // Alternatives share the first stretch, then drift off by a few hundred metres.
        for (std::size_t i = 0; i < alt.size(); ++i)
            alt[i] = geo::destinationPoint(alt[i], 90.0 * k, std::max(0.0, double(i) - 15000.0) * 0.01 * k);
        map.addOverlay(MapOverlay(Polyline::polylineWithCoordinates(alt)), OverlayLevel::AboveLabels);
    }
    map.addOverlay(MapOverlay(styles.active), OverlayLevel::AboveLabels);

    const Coordinate focus = activeCoords[20000];
    const double headingThere = geo::initialBearing(activeCoords[20000], activeCoords[20010]);
    QRandomGenerator rng(3);
    std::vector<std::shared_ptr<Annotation>> pins;
    for (int i = 0; i < 40; ++i) {
        pins.push_back(std::make_shared<PointAnnotation>(
            geo::destinationPoint(focus, rng.bounded(360.0), 30 + rng.bounded(300.0)), QStringLiteral("Pin %1").arg(i)));
    }
    map.addAnnotations(pins);

    MapCamera flat;
    flat.centerCoordinate = focus;
    flat.altitude = 1200;
    flat.heading = headingThere;
    MapCamera pitched = flat;
    pitched.altitude = 550;
    pitched.pitch = 56;
    std::printf("MapView frame, 1024 x 768, 4 routes x 50000 points, 40 pins, tiles in memory (smooth tiles unless named)\n");
    measure("flat, 1200 m", map, flat);
    measure("pitched 56 deg, 550 m", map, pitched);
    map.setCamera(flat);
    map.setVisibleMapRect(styles.active->boundingMapRect(), EdgeInsets{120, 60, 220, 60});
    measure("whole route framed (flat)", map, map.camera());
    MapCamera framed = map.camera();
    framed.pitch = 56;
    map.setCamera(framed);
    map.setVisibleMapRect(styles.active->boundingMapRect(), EdgeInsets{120, 60, 220, 60});
    measure("whole route framed (56 deg)", map, map.camera());

    map.removeAnnotations(pins);
    measure("routes without pins, flat", map, flat);
    measure("routes without pins, pitched", map, pitched);

    // Navigating: the routes, the vehicle's puck and the heads-up views, no pins.
    UserDefaults defaults(paths.defaultsFile());
    NotificationCenter notifications;
    ServiceEnv uiEnv = env;
    uiEnv.defaults = &defaults;
    uiEnv.notifications = &notifications;
    LocalizationManager localization(uiEnv, [] { return QStringList{QStringLiteral("it-IT")}; });
    FakeClock clock;
    UiContext ctx;
    ctx.localization = &localization;
    ctx.notifications = &notifications;
    ctx.clock = &clock;
    HeadsUp headsUp{new ManeuverHUDView(&map, ctx), new ModernTripBarView(&map, ctx), new SpeedometerView(&map, ctx),
                    std::make_shared<ManeuverStep>(), std::make_shared<ManeuverStep>()};
    headsUp.step->type = QStringLiteral("turn");
    headsUp.step->modifier = QStringLiteral("right");
    headsUp.step->streetName = QStringLiteral("Viale Fulvio Testi");
    headsUp.next->type = QStringLiteral("turn");
    headsUp.next->modifier = QStringLiteral("left");
    headsUp.next->streetName = QStringLiteral("Corso Sempione");
    auto vehicle = std::make_shared<VehicleAnnotation>();
    vehicle->updateCoordinate(focus, headingThere);
    map.addAnnotation(vehicle);
    for (QWidget *w : std::initializer_list<QWidget *>{headsUp.hud, headsUp.bar, headsUp.speedometer})
        w->show();
    for (const QSize size : {QSize(1024, 768), QSize(1920, 1080)}) {
        for (bool smooth : {false, true}) {
            Reference ref(size);
            measureNavigating(map, headsUp, vehicle, activeCoords, 20000, size, smooth, ref);
            if (!ref.cpu.empty())
                std::printf("  reference, %dx%d (smooth turned drawImage 1024 x 1024 x 1.3, drawn between those frames) "
                            "CPU median %5.2f ms  p90 %5.2f ms\n",
                            size.width(), size.height(), median(ref.cpu), p90(ref.cpu));
        }
    }
    for (QWidget *w : std::initializer_list<QWidget *>{headsUp.hud, headsUp.bar, headsUp.speedometer})
        w->hide();
    map.removeAnnotation(vehicle);
    map.setShowsUserLocation(true);
    simulateDrive(map, activeCoords, 20000);
    map.setShowsUserLocation(false);
    map.resize(1024, 768);
    for (const MapOverlay &o : map.overlays())
        if (o.polyline())
            map.removeOverlay(o);
    map.setSmoothTilesWhileMoving(false);
    measure("tiles only, flat", map, flat);
    measure("tiles only, pitched", map, pitched);
    map.setSmoothTilesWhileMoving(true);
    measure("tiles only, flat, smooth", map, flat);
    measure("tiles only, pitched, smooth", map, pitched);
    map.removeOverlays(map.overlays());
    map.setMapType(MapView::MapType::Satellite); // base tiles fail at once on a closed port
    measure("no tiles (frame overhead)", map, flat);
    return 0;
}
