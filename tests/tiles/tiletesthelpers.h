#pragma once

#include "mapkit/tileoverlay.h"
#include "platform/geo.h"
#include "routing/routeinfo.h"

#include <QMutex>
#include <QSet>
#include <QTest>
#include <memory>
#include <optional>

inline TilePath tilePath(int z, int x, int y)
{
    TilePath p;
    p.z = z;
    p.x = x;
    p.y = y;
    return p;
}

inline QString tileName(const TilePath &p)
{
    return QStringLiteral("%1/%2/%3").arg(p.z).arg(p.x).arg(p.y);
}

inline QSet<QString> tileNames(const std::vector<TilePath> &tiles)
{
    QSet<QString> names;
    for (const TilePath &t : tiles)
        names.insert(tileName(t));
    return names;
}

// A tile body of exactly n bytes, distinct per `tag`.
inline QByteArray tileBytes(int n, char tag = 'T')
{
    QByteArray b(n, tag);
    if (n >= 4)
        b.replace(0, 4, "\x89PNG");
    return b;
}

struct TileAnswer {
    int calls = 0;
    QByteArray data;
    std::optional<Error> error;
};

// Asks the overlay for a tile and waits (bounded) for its one answer, from whatever thread.
inline std::optional<TileAnswer> loadTile(TileOverlay &overlay, const TilePath &path, int timeoutMs = 5000)
{
    struct Shared {
        QMutex mutex;
        TileAnswer answer;
    };
    auto shared = std::make_shared<Shared>();
    overlay.loadTileAtPath(path, [shared](const QByteArray &data, const std::optional<Error> &error) {
        QMutexLocker lock(&shared->mutex);
        ++shared->answer.calls;
        shared->answer.data = data;
        shared->answer.error = error;
    });
    const bool done = QTest::qWaitFor(
        [&] {
            QMutexLocker lock(&shared->mutex);
            return shared->answer.calls > 0;
        },
        timeoutMs);
    if (!done)
        return std::nullopt;
    QMutexLocker lock(&shared->mutex);
    return shared->answer;
}

// A straight route of `meters` from `start` on `bearing`, one point every `spacing` metres.
inline std::shared_ptr<RouteInfo> straightRoute(const Coordinate &start, double bearing, double meters, double spacing = 100.0)
{
    std::vector<Coordinate> points;
    for (double d = 0.0; d < meters; d += spacing)
        points.push_back(geo::destinationPoint(start, bearing, d));
    points.push_back(geo::destinationPoint(start, bearing, meters));
    auto route = std::make_shared<RouteInfo>();
    route->polyline = std::make_shared<RoutePolyline>(std::move(points));
    route->totalDistance = meters;
    return route;
}
