// Tile cache and prefetch figures: tiles per second from the memory cache and from the disk
// cache, and the cost of one along-route prefetch decision on a 50,000-point route.
#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/serviceenv.h"
#include "platform/userdefaults.h"
#include "routing/routeinfo.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/tileprefetchplan.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {
TilePath tile(int z, int x, int y)
{
    TilePath p;
    p.z = z;
    p.x = x;
    p.y = y;
    return p;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Paths paths(dir.path() + QStringLiteral("/config"), dir.path() + QStringLiteral("/caches"), dir.path() + QStringLiteral("/tmp"));
    UserDefaults defaults(paths.defaultsFile());
    FakeClock clock;
    NotificationCenter notifications;
    DeploymentConfig deployment;
    // Loopback only, and a closed port: nothing leaves this machine.
    deployment.osmTileURL = deployment.esriTileURL = deployment.esriImageryURL = QStringLiteral("http://127.0.0.1:9");
    const ServiceEnv env{&defaults, &clock, &paths, &deployment, &notifications};
    OSMTileOverlay overlay(env);

    // 1000 tiles on disk: a real PNG, as the caches keep only what decodes as a tile. Streets
    // of a few colours over noise make it about as large as a typical map tile.
    const int kTiles = 1000;
    const QByteArray body = [] {
        QImage image(256, 256, QImage::Format_RGB32);
        std::uint32_t seed = 12345;
        for (int y = 0; y < 256; ++y) {
            for (int x = 0; x < 256; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int shade = 230 + int(seed >> 31);
                image.setPixel(x, y, (x / 32 + y / 32) % 3 == 0 ? qRgb(250, 220, 150) : qRgb(shade, shade, shade - 10));
            }
        }
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        return png;
    }();
    std::printf("tile: %lld bytes of PNG\n", static_cast<long long>(body.size()));
    for (int i = 0; i < kTiles; ++i) {
        const QString file = overlay.tileFilePathForPath(tile(17, 69000 + i % 40, 47000 + i / 40), OSMTileOverlay::Standard);
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(body);
    }

    long long served = 0;
    auto count = [&served](const QByteArray &data, const std::optional<Error> &) { served += data.isEmpty() ? 0 : 1; };

    // Memory: 300 tiles, all inside the 350-tile cache.
    for (int i = 0; i < 300; ++i)
        overlay.loadTileAtPath(tile(17, 69000 + i % 40, 47000 + i / 40), count);
    const int kMemoryLoads = 300000;
    QElapsedTimer t;
    served = 0;
    t.start();
    for (int n = 0; n < kMemoryLoads; ++n) {
        const int i = n % 300;
        overlay.loadTileAtPath(tile(17, 69000 + i % 40, 47000 + i / 40), count);
    }
    const double memorySeconds = t.nsecsElapsed() / 1e9;
    std::printf("memory cache: %lld tiles in %.3f s = %.0f tiles/s\n", served, memorySeconds, served / memorySeconds);

    // Disk: the memory cache is emptied before every load, as after a memory warning.
    const int kDiskLoads = 20000;
    served = 0;
    t.restart();
    for (int n = 0; n < kDiskLoads; ++n) {
        const int i = n % kTiles;
        overlay.clearMemoryCache();
        overlay.loadTileAtPath(tile(17, 69000 + i % 40, 47000 + i / 40), count);
    }
    const double diskSeconds = t.nsecsElapsed() / 1e9;
    std::printf("disk cache (page cache warm): %lld tiles in %.3f s = %.0f tiles/s\n", served, diskSeconds,
                served / diskSeconds);

    // A 50,000-point route of about 500 km with gentle bends.
    std::vector<Coordinate> points;
    Coordinate c{45.0, 7.0};
    for (int i = 0; i < 50000; ++i) {
        points.push_back(c);
        c = geo::destinationPoint(c, 60.0 + 25.0 * std::sin(i / 300.0), 10.0);
    }
    auto route = std::make_shared<RouteInfo>();
    route->polyline = std::make_shared<RoutePolyline>(std::move(points));
    route->totalDistance = 499990.0;

    const auto &mapPoints = route->polyline->points();
    std::vector<double> measureTimes;
    std::vector<double> cumulative;
    for (int rep = 0; rep < 20; ++rep) {
        t.restart();
        cumulative = TilePrefetchPlan::cumulativeDistances(mapPoints);
        measureTimes.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("measuring the 50,000-point polyline (once per route): median %.3f ms\n", median(measureTimes));
    for (double from : {0.0, 250000.0, 495000.0}) {
        std::vector<double> planTimes;
        std::size_t tiles = 0;
        for (int rep = 0; rep < 200; ++rep) {
            t.restart();
            tiles = TilePrefetchPlan::tilesAlongRoute(mapPoints, cumulative, route->totalDistance, from, 3500.0).size();
            planTimes.push_back(t.nsecsElapsed() / 1e6);
        }
        std::printf("along-route plan from %.0f m: %zu tiles, median %.3f ms\n", from, tiles, median(planTimes));
    }
    // The whole decision as the map screen calls it every 4 s (plan, cache checks, queueing);
    // the first call on a new route also measures it.
    t.restart();
    overlay.prefetchTilesAlongRoute(route, 0.0, 4000.0);
    std::printf("prefetchTilesAlongRoute, first call on a new route: %.3f ms\n", t.nsecsElapsed() / 1e6);
    std::vector<double> callTimes;
    for (int rep = 0; rep < 20; ++rep) {
        t.restart();
        overlay.prefetchTilesAlongRoute(route, 250000.0 + rep * 50.0, 3500.0);
        callTimes.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("prefetchTilesAlongRoute, later calls (from 250 km): median %.3f ms\n", median(callTimes));
    return 0;
}
