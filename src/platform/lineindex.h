#pragma once

#include "platform/coordinate.h"

#include <cstdint>
#include <utility>
#include <vector>

// A line (a route's map points) as segments bucketed in a square grid, so that asking whether a
// point lies near the line only visits the segments close to it. Keeps a reference to the points.
class LineIndex {
public:
    // `nearMeters`: the largest distance isNear will be asked about (the grid's cell size).
    LineIndex(const std::vector<MapPoint> &points, double nearMeters);

    // Whether the coordinate lies within `meters` (at most the index's distance) of the line.
    bool isNear(const Coordinate &c, double meters) const;
    // Its entries (a segment in a cell): what its memory grows with, about the line's length in cells.
    std::size_t entryCount() const { return m_cells.size(); }

private:
    int64_t cell(double v) const;

    const std::vector<MapPoint> &m_points;
    double m_cell = 1.0;
    std::vector<std::pair<int64_t, uint32_t>> m_cells; // (cell, segment), sorted
};

namespace geo {
// `count` points spread evenly by length along a line, plus its last point (its own points when
// it has no length).
std::vector<Coordinate> samplesAlong(const std::vector<Coordinate> &line, int count);
} // namespace geo
