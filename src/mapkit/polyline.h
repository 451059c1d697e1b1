#pragma once

#include "mapkit/mapcamera.h"
#include "platform/coordinate.h"

#include <QMutex>
#include <QString>
#include <array>
#include <memory>
#include <vector>

// A line through coordinates on the map. Immutable once made; shared by pointer,
// compared by identity. Drawing uses simplified copies built on first need.
class Polyline {
public:
    explicit Polyline(std::vector<Coordinate> coordinates);
    // With map points already computed (one per coordinate).
    Polyline(std::vector<Coordinate> coordinates, std::vector<MapPoint> points);

    static std::shared_ptr<Polyline> polylineWithCoordinates(std::vector<Coordinate> coordinates)
    {
        return std::make_shared<Polyline>(std::move(coordinates));
    }

    const std::vector<Coordinate> &coordinates() const { return m_coordinates; }
    const std::vector<MapPoint> &points() const { return m_points; }
    std::size_t pointCount() const { return m_points.size(); }
    MapRect boundingMapRect() const { return m_bounds; }

    QString title() const { return m_title; }
    void setTitle(const QString &t) { m_title = t; }
    // What the line was made from (a route's geometry, say), for owners that match lines to records.
    std::shared_ptr<const void> source() const { return m_source; }
    void setSource(std::shared_ptr<const void> s) { m_source = std::move(s); }

    // A simplified copy whose points stray at most `tolerance` map points from the line, cut
    // into runs of kChunkPoints segments with their bounds, for culling.
    struct Chunk {
        std::size_t begin = 0; // first point
        std::size_t end = 0;   // last point (inclusive; the next chunk starts here)
        MapRect bounds;
    };
    struct Level {
        std::vector<MapPoint> points;
        std::vector<Chunk> chunks;
    };
    static constexpr std::size_t kChunkPoints = 32;
    const Level &levelForTolerance(double tolerance) const;

private:
    static void buildChunks(Level &level);

    std::vector<Coordinate> m_coordinates;
    std::vector<MapPoint> m_points;
    MapRect m_bounds;
    QString m_title;
    std::shared_ptr<const void> m_source;

    // Level 0 is the line itself; level k (1 ... kLevels-1) has tolerance 2^(k-1) map points.
    static constexpr int kLevels = 24;
    mutable QMutex m_mutex;
    mutable std::array<std::unique_ptr<Level>, kLevels> m_levels;
};
