/*
 * Answers whether a coordinate lies within some metres of a line, testing only nearby segments,
 * and spaces samples evenly along a line. The constructor projects nothing itself: it takes map
 * points and lists each segment under every grid cell it crosses, then sorts that list. isNear()
 * relies on the sorted order to look up the cells around a point and measures exact distances only
 * there.
 */
#include "platform/lineindex.h"

#include "platform/geo.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// The mask keeps the sign bits of a negative row out of the column's half: column 2, row -1 gives
// 0x2ffffffff.
int64_t key(int64_t cx, int64_t cy)
{
    return (cx << 32) ^ (cy & 0xffffffff);
}

// Clamping t makes points beyond an end measure to that end; a zero-length segment measures to
// `a`.
double squaredDistanceToSegment(const MapPoint &p, const MapPoint &a, const MapPoint &b)
{
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    const double t = length2 > 0 ? std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0, 1.0) : 0.0;
    const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return ex * ex + ey * ey;
}
} // namespace

LineIndex::LineIndex(const std::vector<MapPoint> &points, double nearMeters) : m_points(points)
{
    // The cell is the distance at the line's latitude farthest from the equator (the smallest y
    // is the northernmost point, the largest the southernmost).
    double minY = std::numeric_limits<double>::max(), maxY = std::numeric_limits<double>::lowest();
    for (const MapPoint &p : points) {
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const double north = geo::coordinateForMapPoint(MapPoint{0, minY}).latitude;
    const double south = geo::coordinateForMapPoint(MapPoint{0, maxY}).latitude;
    m_cell = nearMeters * geo::mapPointsPerMeterAtLatitude(std::min(std::max(std::abs(north), std::abs(south)), 85.0));
    m_cells.reserve(points.size() + points.size() / 4);
    for (size_t i = 0; i + 1 < points.size(); ++i) {
        // Ends are swapped so columns run left to right; the stored index still names the original
        // segment.
        const MapPoint &a = points[i].x <= points[i + 1].x ? points[i] : points[i + 1];
        const MapPoint &b = points[i].x <= points[i + 1].x ? points[i + 1] : points[i];
        // Only the cells the segment crosses, column by column: a long diagonal segment (a gap
        // in a recorded track) would fill a square of cells with its bounding box.
        const int64_t first = cell(a.x), last = cell(b.x);
        const double slope = b.x > a.x ? (b.y - a.y) / (b.x - a.x) : 0.0;
        for (int64_t cx = first; cx <= last; ++cx) {
            // With cells of 10, (5,5) to (25,15) fills row 0, rows 0 and 1, then row 1: four
            // cells, not the box's six.
            const double x0 = cx == first ? a.x : double(cx) * m_cell;
            const double x1 = cx == last ? b.x : double(cx + 1) * m_cell;
            const double y0 = cx == first ? a.y : a.y + (x0 - a.x) * slope;
            const double y1 = cx == last ? b.y : a.y + (x1 - a.x) * slope;
            // A little beyond the ends covers the rounding at the column's edges.
            const double margin = m_cell * 1e-6;
            const int64_t low = cell(std::min(y0, y1) - margin), high = cell(std::max(y0, y1) + margin);
            for (int64_t cy = low; cy <= high; ++cy)
                m_cells.push_back({key(cx, cy), uint32_t(i)});
        }
    }
    std::sort(m_cells.begin(), m_cells.end());
}

// `meters` may exceed the constructor's distance: a limit of 25 over cells of 10 reaches 3 cells
// each way, which costs time but misses nothing.
bool LineIndex::isNear(const Coordinate &c, double meters) const
{
    if (m_points.empty())
        return false;
    // A single point has no segment, hence no cells to search.
    if (m_points.size() == 1)
        return geo::distance(c, geo::coordinateForMapPoint(m_points.front())) <= meters;
    const MapPoint p = geo::mapPointForCoordinate(c);
    const double limit = meters * geo::mapPointsPerMeterAtLatitude(c.latitude);
    const int64_t reach = int64_t(std::ceil(limit / m_cell));
    const int64_t px = cell(p.x), py = cell(p.y);
    for (int64_t cx = px - reach; cx <= px + reach; ++cx) {
        for (int64_t cy = py - reach; cy <= py + reach; ++cy) {
            const int64_t k = key(cx, cy);
            // Index 0 sorts first within a cell, so this lands on the cell's first segment.
            auto it = std::lower_bound(m_cells.begin(), m_cells.end(), std::pair<int64_t, uint32_t>{k, 0});
            for (; it != m_cells.end() && it->first == k; ++it) {
                if (squaredDistanceToSegment(p, m_points[it->second], m_points[it->second + 1]) <= limit * limit)
                    return true;
            }
        }
    }
    return false;
}

int64_t LineIndex::cell(double v) const
{
    // Floor, not truncation, or the cells either side of zero would merge.
    return int64_t(std::floor(v / m_cell));
}

namespace geo {
// Returns `count` + 1 points, both ends included: 100 m with a count of 4 gives 0, 25, 50, 75 and
// 100. A line without length comes back unchanged.
std::vector<Coordinate> samplesAlong(const std::vector<Coordinate> &line, int count)
{
    double total = 0.0;
    for (size_t i = 1; i < line.size(); ++i)
        total += distance(line[i - 1], line[i]);
    if (total <= 0.0)
        return line;
    const double step = total / count;
    std::vector<Coordinate> samples;
    samples.reserve(size_t(count) + 1);
    samples.push_back(line.front());
    double next = step, walked = 0.0;
    for (size_t i = 1; i < line.size(); ++i) {
        const double length = distance(line[i - 1], line[i]);
        // One long segment may take several samples. The size check leaves the final place to the
        // line's last point, so rounding cannot add a near-duplicate.
        while (length > 0 && next <= walked + length && int(samples.size()) < count) {
            const double t = (next - walked) / length;
            samples.emplace_back(line[i - 1].latitude + t * (line[i].latitude - line[i - 1].latitude),
                                 line[i - 1].longitude + t * (line[i].longitude - line[i - 1].longitude));
            next += step;
        }
        walked += length;
    }
    samples.push_back(line.back());
    return samples;
}
} // namespace geo
