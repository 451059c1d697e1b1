/*
 * Projects a line's coordinates to map points once, at construction, and serves simplified copies
 * of it for drawing. levelForTolerance turns a tolerance into a level number, then builds the
 * missing levels up to it in order, each by running simplify on the one before and cutting the
 * result into chunks with bounds. Levels are built under m_mutex and not replaced once set, so a
 * returned reference stays good for the life of the Polyline.
 */
#include "mapkit/polyline.h"

#include "platform/geo.h"

#include <algorithm>
#include <cmath>

namespace {
// Douglas-Peucker without recursion; keeps both ends.
std::vector<MapPoint> simplify(const std::vector<MapPoint> &in, double tolerance)
{
    const std::size_t n = in.size();
    if (n <= 2)
        return in;
    std::vector<char> keep(n, 0);
    keep[0] = keep[n - 1] = 1;
    const double tol2 = tolerance * tolerance;
    // Index ranges still to be examined; a range is either split at its farthest point or dropped
    // with all its inner points left out.
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n - 1}};
    while (!stack.empty()) {
        const auto [a, b] = stack.back();
        stack.pop_back();
        if (b <= a + 1)
            continue;
        const MapPoint &pa = in[a], &pb = in[b];
        const double dx = pb.x - pa.x, dy = pb.y - pa.y;
        const double len2 = dx * dx + dy * dy;
        double worst = -1;
        std::size_t worstIndex = a;
        for (std::size_t i = a + 1; i < b; ++i) {
            const double px = in[i].x - pa.x, py = in[i].y - pa.y;
            double d2;
            // Both ends at the same place, as in a closed loop: there is no direction to project
            // on, so the distance from that place decides.
            if (len2 <= 0) {
                d2 = px * px + py * py;
            } else {
                // Clamped to the segment, not the endless line through it, so a spur that runs
                // past an end still counts as far away.
                const double t = std::clamp((px * dx + py * dy) / len2, 0.0, 1.0);
                const double ex = px - t * dx, ey = py - t * dy;
                d2 = ex * ex + ey * ey;
            }
            if (d2 > worst) {
                worst = d2;
                worstIndex = i;
            }
        }
        if (worst > tol2) {
            keep[worstIndex] = 1;
            stack.push_back({a, worstIndex});
            stack.push_back({worstIndex, b});
        }
    }
    std::vector<MapPoint> out;
    for (std::size_t i = 0; i < n; ++i)
        if (keep[i])
            out.push_back(in[i]);
    return out;
}
} // namespace

Polyline::Polyline(std::vector<Coordinate> coordinates)
    : m_coordinates(std::move(coordinates))
{
    m_points.reserve(m_coordinates.size());
    for (const Coordinate &c : m_coordinates)
        m_points.push_back(geo::mapPointForCoordinate(c));
    m_bounds = MapRect::boundingPoints(m_points);
}

Polyline::Polyline(std::vector<Coordinate> coordinates, std::vector<MapPoint> points)
    : m_coordinates(std::move(coordinates)), m_points(std::move(points))
{
    // Points that do not pair up with the coordinates are computed afresh, which keeps both
    // vectors the same length.
    if (m_points.size() != m_coordinates.size()) {
        m_points.clear();
        for (const Coordinate &c : m_coordinates)
            m_points.push_back(geo::mapPointForCoordinate(c));
    }
    m_bounds = MapRect::boundingPoints(m_points);
}

void Polyline::buildChunks(Level &level)
{
    const std::size_t n = level.points.size();
    if (n == 0)
        return;
    for (std::size_t begin = 0;; begin += kChunkPoints) {
        // Neighbouring chunks share a point so that no segment falls between them: 34 points give
        // 0 to 32 and 32 to 33. A single point gives one chunk, 0 to 0.
        const std::size_t end = std::min(begin + kChunkPoints, n - 1);
        Chunk c;
        c.begin = begin;
        c.end = end;
        c.bounds = MapRect::boundingPoints(
            std::vector<MapPoint>(level.points.begin() + std::ptrdiff_t(begin), level.points.begin() + std::ptrdiff_t(end) + 1));
        level.chunks.push_back(c);
        if (end >= n - 1)
            break;
    }
}

const Polyline::Level &Polyline::levelForTolerance(double tolerance) const
{
    int k = 0;
    // Below 1 the line itself serves. A tolerance of 5 has log2 2.32, so k = 3, whose pass below
    // simplifies with 2^2 = 4.
    if (tolerance >= 1.0)
        k = std::min(kLevels - 1, 1 + int(std::floor(std::log2(tolerance))));
    QMutexLocker lock(&m_mutex);
    if (!m_levels[0]) {
        auto base = std::make_unique<Level>();
        base->points = m_points;
        buildChunks(*base);
        m_levels[0] = std::move(base);
    }
    // Each level is simplified from the finest one already built below it.
    for (int i = 1; i <= k; ++i) {
        if (m_levels[i])
            continue;
        auto level = std::make_unique<Level>();
        level->points = simplify(m_levels[i - 1]->points, std::ldexp(1.0, i - 1));
        buildChunks(*level);
        m_levels[i] = std::move(level);
    }
    return *m_levels[k];
}
