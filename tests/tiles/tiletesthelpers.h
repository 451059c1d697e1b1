#pragma once

#include "mapkit/tileoverlay.h"
#include "platform/geo.h"
#include "routing/routeinfo.h"

#include <QFile>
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

// The bytes of a file; empty when there is none.
inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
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

namespace tiletest {
inline quint32 crc32(const QByteArray &bytes)
{
    quint32 c = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        c ^= byte;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
}
inline QByteArray bigEndian(quint32 v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return QByteArray(b, 4);
}
inline QByteArray chunk(const char *type, const QByteArray &data)
{
    const QByteArray body = QByteArray(type, 4) + data;
    return bigEndian(quint32(data.size())) + body + bigEndian(crc32(body));
}
// The smallest PNG we can make of a size × size image (1-bit grey, all black): about 80 bytes.
inline QByteArray minimalPng(int size = 256)
{
    QByteArray ihdr = bigEndian(quint32(size)) + bigEndian(quint32(size));
    ihdr += QByteArray("\x01\x00\x00\x00\x00", 5); // depth 1, grey, deflate, no filter, no interlace
    const QByteArray rows(size * (1 + (size + 7) / 8), '\0');
    const QByteArray zlib = qCompress(rows, 9).mid(4); // qCompress puts the length first
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", zlib) + chunk("IEND", {});
}
} // namespace tiletest

// A tile body of exactly n bytes, distinct per `tag`: a real 256-pixel PNG padded after its
// end (readers stop there); below the PNG's own size, a cut-off PNG.
inline QByteArray tileBytes(int n, char tag = 'T')
{
    const QByteArray png = tiletest::minimalPng();
    if (n <= png.size())
        return png.left(n);
    return png + QByteArray(n - png.size(), tag);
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
