#pragma once

#include "platform/coordinate.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class FuelPriceService;

// The geometry of a route: its points in WGS 84 and, computed once, as Web-Mercator map points
// (what the map draws and the tracking engine follows). Immutable and shared between records.
class RoutePolyline {
public:
    RoutePolyline() = default;
    explicit RoutePolyline(std::vector<Coordinate> coordinates);

    const std::vector<Coordinate> &coordinates() const { return m_coordinates; }
    const std::vector<MapPoint> &points() const { return m_points; }
    std::size_t pointCount() const { return m_coordinates.size(); }
    // Metres along the line at each point, summed segment by segment as the tracking engine does.
    std::vector<double> cumulativeDistances() const;

private:
    std::vector<Coordinate> m_coordinates;
    std::vector<MapPoint> m_points;
};

// One maneuver and the stretch of road that follows it.
struct ManeuverStep {
    QString instruction;
    QString streetName;
    QString ref;
    int32_t speedLimit = 0; // km/h; 0 or less = unknown
    QString type;           // "depart", "turn", "roundabout", "arrive", ...
    QString modifier;       // "left", "sharp right", "uturn", ... or empty
    double distance = 0.0;  // metres to the next maneuver
    double duration = 0.0;  // seconds to the next maneuver
    Coordinate coordinate;  // (0, 0) when the server gave no location
    // Index of the polyline point where the maneuver happens, as the answer places it; -1 when
    // unknown. A route that passes the same point twice needs it: the coordinate alone is ambiguous.
    int32_t shapeIndex = -1;
    // The exit to take at a roundabout, counted from the entry as the answer gives it; 0 = unknown.
    int32_t exitNumber = 0;
};

// A stretch of the route, in metres along its polyline (cumulativeDistances).
struct RouteStretch {
    double startDistance = 0.0;
    double endDistance = 0.0;
    bool operator==(const RouteStretch &) const = default;
};

using ManeuverStepList = std::vector<std::shared_ptr<ManeuverStep>>;

// One candidate route from the start to the destination.
struct RouteInfo {
    std::shared_ptr<const RoutePolyline> polyline; // may be null
    std::shared_ptr<const ManeuverStepList> steps; // may be null
    double totalDistance = 0.0; // metres
    double totalDuration = 0.0; // seconds
    Coordinate destinationCoordinate;
    QString destinationTitle;
    QString routeSummary;
    QString trafficDescription;
    QString badgeTitle;
    QString deltaDescription;
    uint32_t routeIndex = 0;
    bool isPrimary = false;
    bool hasToll = false;
    bool hasHighway = false;
    double fuelCost = 0.0;  // euros
    double tollCost = 0.0;  // euros
    double totalTripCost = 0.0;
    bool isTollCostExact = false;
    // Stretches that run in a tunnel, in driving order, not overlapping.
    std::vector<RouteStretch> tunnels;
    // The pass-through point of a route asked for through another corridor (snapped to a road),
    // so that a reroute can keep to it; none for the server's own routes.
    std::optional<Coordinate> via;

    // Recomputes fuelCost, tollCost (unless exact) and totalTripCost from the fuel settings.
    void updateTripCosts();
    void updateTripCosts(const FuelPriceService &prices);
    // The cost line of this route from the stored fuelCost and tollCost.
    QString formattedCostSummary() const;

    // Convenience for consumers.
    std::size_t stepCount() const { return steps ? steps->size() : 0; }
    std::size_t pointCount() const { return polyline ? polyline->pointCount() : 0; }
};

using RouteList = std::vector<std::shared_ptr<RouteInfo>>;

// Ranges of polyline point indices [first, last] as stretches in metres, sorted, with ranges that
// touch or overlap merged; indices beyond the line are clipped.
std::vector<RouteStretch> stretchesForPointRanges(const RoutePolyline &polyline,
                                                  std::vector<std::pair<std::size_t, std::size_t>> ranges);
