#pragma once

// What the benchmarks share: CPU and wall clocks, order statistics, a tile source in memory and
// a road-like route.
#include "mapkit/tileoverlay.h"
#include "platform/coordinate.h"
#include "platform/geo.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <algorithm>
#include <ctime>
#include <vector>

namespace bench {
// Process CPU time: Qt's raster engine spreads large image blends over its own thread pool.
inline double cpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline double threadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline double wallMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double p90(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() * 9 / 10];
}

// A street-map-like tile, encoded once and handed out for every tile.
class MemoryTileOverlay : public TileOverlay {
public:
    MemoryTileOverlay()
    {
        QImage img(256, 256, QImage::Format_RGB32);
        img.fill(QColor(242, 239, 233));
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(255, 255, 255), 7));
        for (int i = 0; i < 256; i += 64) {
            p.drawLine(i + 20, 0, i + 40, 256);
            p.drawLine(0, i + 10, 256, i + 30);
        }
        p.end();
        QBuffer b(&m_png);
        b.open(QIODevice::WriteOnly);
        img.save(&b, "PNG");
        setCanReplaceMapContent(true);
        setMaximumZ(19);
    }
    void loadTileAtPath(const TilePath &, TileResult result) override { result(m_png, std::nullopt); }

private:
    QByteArray m_png;
};


// A road-like line of n points 8 m apart: straight stretches of 80 to 800 m joined by bends of
// 20 to 90 degrees that lean back towards the trip's direction, with a little noise on every point.
inline std::vector<Coordinate> makeRoute(Coordinate start, int n, quint32 seed)
{
    QRandomGenerator rng(seed);
    std::vector<Coordinate> out;
    out.reserve(n);
    Coordinate c = start;
    double heading = 60;
    int straight = 0, bend = 0;
    double turnPerPoint = 0;
    while (int(out.size()) < n) {
        if (straight == 0 && bend == 0) {
            straight = 10 + int(rng.bounded(90));
            bend = 3 + int(rng.bounded(12));
            // Bends lean back towards the trip's general direction, as a real route does.
            const double off = geo::angleDifference(60.0, heading);
            const bool left = rng.generateDouble() < 0.5 + std::clamp(off / 120.0, -0.45, 0.45);
            turnPerPoint = (20 + rng.bounded(70.0)) / bend * (left ? -1 : 1);
        }
        if (straight > 0) {
            --straight;
        } else {
            --bend;
            heading += turnPerPoint;
        }
        out.push_back(geo::destinationPoint(c, heading + 90, (rng.generateDouble() - 0.5) * 0.6));
        c = geo::destinationPoint(c, heading, 8.0);
    }
    return out;
}

} // namespace bench
