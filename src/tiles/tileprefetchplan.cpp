/*
 * Turns a route or a heading into an ordered list of map tiles without duplicates, working only
 * from its arguments and keeping no state between calls. For a route, the summed segment lengths
 * let routeSamples place evenly spaced points on the polyline, and tilesAlongRoute turns those
 * points into tiles, with fewer zoom levels further out. Without a route, tilesAheadOfCoordinate
 * projects four points along the heading instead. Both collect through a TileSet, which applies
 * the zoom limit and drops repeats, so tiles nearest the start come first.
 */
#include "tiles/tileprefetchplan.h"

#include "platform/geo.h"

#include <QSet>
#include <algorithm>
#include <cmath>

namespace TilePrefetchPlan {

namespace {
// Keeps the first occurrence of each tile, none above the highest zoom.
class TileSet {
public:
    explicit TileSet(int maxZoom) : m_maxZoom(maxZoom) {}
    void add(int z, int x, int y)
    {
        if (z > m_maxZoom)
            return;
        // Packs the tile into one number: y from bit 0, x from bit 29, z from bit 58. The fields
        // cannot overlap while x and y stay below 2^29; at zoom 17 they stay below 2^17.
        const quint64 key = (quint64(quint32(z)) << 58) ^ (quint64(quint32(x)) << 29) ^ quint64(quint32(y));
        if (m_seen.contains(key))
            return;
        m_seen.insert(key);
        TilePath p;
        p.z = z;
        p.x = x;
        p.y = y;
        m_tiles.push_back(p);
    }
    void add(const Coordinate &c, int z)
    {
        if (!c.isValid()) // a NaN has no tile
            return;
        const geo::TileXY t = geo::tileForCoordinate(c, z);
        add(z, t.x, t.y);
    }
    // Moves the list out but leaves m_seen filled, so a set is meant to be emptied once, at the
    // end.
    std::vector<TilePath> take() { return std::move(m_tiles); }

private:
    int m_maxZoom;
    QSet<quint64> m_seen;
    std::vector<TilePath> m_tiles;
};
} // namespace

std::vector<double> cumulativeDistances(const std::vector<MapPoint> &points)
{
    std::vector<double> cumulative;
    cumulative.reserve(points.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) {
            const double d = geo::metersBetweenMapPoints(points[i - 1], points[i]);
            if (d > kMinimumSegment) // also false for NaN
                sum += d;
        }
        // Pushed for skipped segments too, so that indices match those of the points. The sums
        // never decrease, which the binary search in routeSamples relies on.
        cumulative.push_back(sum);
    }
    return cumulative;
}

std::vector<RouteSample> routeSamples(const std::vector<MapPoint> &points, const std::vector<double> &cumulative,
                                      double totalDistance, double currentDistance, double lookaheadMeters)
{
    std::vector<RouteSample> samples;
    if (points.size() < 2 || cumulative.size() != points.size())
        return samples;
    const double start = std::max(currentDistance, 0.0);
    const double end = std::min(totalDistance, start + lookaheadMeters);
    const double length = cumulative.back();
    // Written as negated comparisons so that a NaN start or end also gives no samples. A position
    // at or past the end of the route stops here too.
    if (!(start < end) || !(length > 0.0))
        return samples;
    // Starts at 1 because the segment runs from j - 1 to j.
    std::size_t j = 1;
    for (long k = 0;; ++k) {
        // Multiplied out from k rather than added up, so rounding errors do not accumulate. With
        // start 500 and end 1800 on a long enough polyline, k runs from 0 to 10 and the sample at
        // exactly 1800 is included.
        const double s = start + double(k) * kRouteSampleSpacing;
        if (s > end || s > length)
            break;
        // The first point at or beyond s ends the segment; samples only grow, so search on from the last one.
        j = std::size_t(std::lower_bound(cumulative.begin() + std::ptrdiff_t(j), cumulative.end(), s) - cumulative.begin());
        j = std::min(j, points.size() - 1);
        const std::size_t i = j - 1;
        const double segment = cumulative[i + 1] - cumulative[i];
        // With cumulative distances 0, 100, 300 and s = 130, j is 2, the segment is 200 m long and
        // t is 0.15. A segment of zero length would divide by zero, so its end point is taken.
        const double t = segment > 0.0 ? std::clamp((s - cumulative[i]) / segment, 0.0, 1.0) : 1.0;
        const MapPoint &a = points[i];
        const MapPoint &b = points[i + 1];
        const MapPoint p{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
        samples.push_back({s, geo::coordinateForMapPoint(p)});
    }
    return samples;
}

std::vector<TilePath> tilesAlongRoute(const std::vector<MapPoint> &points, const std::vector<double> &cumulative,
                                      double totalDistance, double currentDistance, double lookaheadMeters, int maxZoom)
{
    const std::vector<RouteSample> samples = routeSamples(points, cumulative, totalDistance, currentDistance, lookaheadMeters);
    if (samples.empty())
        return {};
    // Taken from the first sample, not from currentDistance, which may be negative and is raised
    // to 0 during sampling.
    const double start = samples.front().distance;
    TileSet tiles(maxZoom);
    for (const RouteSample &sample : samples) {
        // With samples 130 m apart, the last one to get zoom 17 lies 1690 m from the start and the
        // last to get zoom 16 lies 2990 m from it.
        const double fromStart = sample.distance - start;
        if (fromStart <= kZoom17Reach)
            tiles.add(sample.coordinate, 17);
        if (fromStart <= kZoom16Reach)
            tiles.add(sample.coordinate, 16);
        tiles.add(sample.coordinate, 15);
    }
    return tiles.take();
}

std::vector<TilePath> tilesAlongRoute(const std::vector<MapPoint> &points, double totalDistance, double currentDistance,
                                      double lookaheadMeters, int maxZoom)
{
    return tilesAlongRoute(points, cumulativeDistances(points), totalDistance, currentDistance, lookaheadMeters, maxZoom);
}

std::vector<TilePath> tilesAheadOfCoordinate(const Coordinate &coordinate, double heading, int maxZoom)
{
    TileSet tiles(maxZoom);
    if (!coordinate.isValid() || !std::isfinite(heading))
        return {};
    const int last17 = (1 << 17) - 1;
    for (int k = 0; k < 4; ++k) {
        // The first two points, 220 m apart, have zoom-17 blocks that can overlap; the TileSet
        // keeps the shared tiles once. At most 18 + 4 + 2 = 24 tiles result, or 6 when maxZoom is
        // 16.
        const Coordinate point = geo::destinationPoint(coordinate, heading, kAheadDistances[k]);
        if (k < 2) {
            const geo::TileXY centre = geo::tileForCoordinate(point, 17);
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    const int x = centre.x + dx;
                    const int y = centre.y + dy;
                    // Neighbours outside the grid, such as x = -1, are dropped; the block does not
                    // wrap round to the other side of the map.
                    if (x >= 0 && x <= last17 && y >= 0 && y <= last17)
                        tiles.add(17, x, y);
                }
            }
        }
        tiles.add(point, 16);
        if (k >= 2)
            tiles.add(point, 15);
    }
    return tiles.take();
}

} // namespace TilePrefetchPlan
