// Frame cost of the map view: 1024 x 768, tiles in memory, a 50,000-point active route plus
// three alternatives of the same size, 40 pins; flat at 1200 m and tilted 56° at 550 m (both
// turned to the route's heading, as while driving), plus the whole route framed. The camera
// changes every frame, as it does 30 times a second while navigating. Prints the median and
// 90th percentile CPU time of the process for one full frame (Qt spreads some image blends over
// threads of its own), and the median wall time. An argument runs only the cases whose name holds
// it; BENCH_PNG_DIR=dir keeps each case's last frame there for a look.
#include "benchsupport.h"

#include "mapkit/mapview.h"
#include "mapkit/maptilestore.h"
#include "navigation/routestyles.h"
#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/paths.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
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
    RouteStyles styles;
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
    std::printf("MapView frame, 1024 x 768, 4 routes x 50000 points, 40 pins, tiles in memory\n");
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
    for (const MapOverlay &o : map.overlays())
        if (o.polyline())
            map.removeOverlay(o);
    measure("tiles only, flat", map, flat);
    measure("tiles only, pitched", map, pitched);
    map.setSmoothTilesWhileMoving(true);
    measure("tiles only, flat, smooth", map, flat);
    measure("tiles only, pitched, smooth", map, pitched);
    map.setSmoothTilesWhileMoving(false);
    map.removeOverlays(map.overlays());
    map.setMapType(MapView::MapType::Satellite); // base tiles fail at once on a closed port
    measure("no tiles (frame overhead)", map, flat);
    return 0;
}
