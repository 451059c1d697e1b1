#pragma once

#include "mapkit/tileoverlay.h"
#include "platform/coordinate.h"

#include <vector>

// Which tiles to fetch ahead of the driver: pure geometry, no caches and no network.
namespace TilePrefetchPlan {

inline constexpr double kRouteSampleSpacing = 130.0; // metres between samples along the route
inline constexpr double kZoom17Reach = 1800.0;       // metres from the start that get zoom 17
inline constexpr double kZoom16Reach = 3000.0;       // ... and zoom 16; zoom 15 always
inline constexpr double kMinimumSegment = 0.001;     // shorter segments are skipped
// The plan's own highest zoom; callers cap it with the deployment's tilePrefetchMaxZoom, as
// the public tile servers forbid fetching zoom 17 and up for later use.
inline constexpr int kHighestZoom = 17;

struct RouteSample {
    double distance = 0.0; // metres along the route
    Coordinate coordinate;
};

// Metres from the first point to each point; segments of 0.001 m or less count as 0.
// A route's polyline never changes, so callers keep this per polyline.
std::vector<double> cumulativeDistances(const std::vector<MapPoint> &points);

// Points every 130 m from max(currentDistance, 0) to min(totalDistance, start + lookahead),
// placed on the polyline (map points, with their cumulativeDistances) by summed segment length.
// Samples past the end of the geometry are left out.
std::vector<RouteSample> routeSamples(const std::vector<MapPoint> &points, const std::vector<double> &cumulative,
                                      double totalDistance, double currentDistance, double lookaheadMeters);

// The tiles for those samples (zoom 17 within 1800 m of the start, 16 within 3000 m, 15 always),
// each once, in the order first met; none above `maxZoom`.
std::vector<TilePath> tilesAlongRoute(const std::vector<MapPoint> &points, const std::vector<double> &cumulative,
                                      double totalDistance, double currentDistance, double lookaheadMeters,
                                      int maxZoom = kHighestZoom);
// The same, measuring the polyline first.
std::vector<TilePath> tilesAlongRoute(const std::vector<MapPoint> &points, double totalDistance, double currentDistance,
                                      double lookaheadMeters, int maxZoom = kHighestZoom);

inline constexpr double kAheadDistances[4] = {160.0, 380.0, 700.0, 1100.0};

// Straight ahead along `heading`: the 3 x 3 zoom-17 block around the points at 160 and 380 m,
// the zoom-16 tile of all four points, the zoom-15 tile of those at 700 and 1100 m; each once;
// none above `maxZoom`.
std::vector<TilePath> tilesAheadOfCoordinate(const Coordinate &coordinate, double heading, int maxZoom = kHighestZoom);

} // namespace TilePrefetchPlan
