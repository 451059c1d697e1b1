#pragma once

#include "platform/coordinate.h"
#include "routing/routeinfo.h"

// Routes through another corridor ("other routes"): where the via point goes, and whether the
// route through it is worth offering beside the server's own routes. Pure geometry, no network.
namespace Corridor {

inline constexpr double kMaxSnapShare = 1.0 / 3.0; // of the offset: a road farther away marks another corridor
inline constexpr double kMaxLengthRatio = 2.0;     // of the best route's length
inline constexpr double kDuplicateOverlap = 0.8;   // share of its length on the best route
inline constexpr double kOverlapMeters = 20.0;     // closer than this to the best route counts as on it
inline constexpr int kOverlapSamples = 500;

// Whether an offset ratio asks for a detour at all (finite and not 0).
bool isDetour(double offsetRatio);

// The via point: from the middle of the start–destination great circle, perpendicular to it,
// |ratio| × the straight-line distance away; a positive ratio lies left of the direction of travel.
Coordinate viaPoint(const Coordinate &start, const Coordinate &destination, double ratio);
// The via point's distance from the line, |ratio| × the straight-line distance, in metres.
double offsetMeters(const Coordinate &start, const Coordinate &destination, double ratio);

// Share (0 to 1) of `route`'s length that lies within kOverlapMeters of `other`; 0 without lines.
double overlapShare(const RouteInfo &route, const RouteInfo &other);

enum class Outcome {
    Added,
    TooLong,     // more than twice the best route's length
    Overlapping, // more than 80 % of it on the best route
    Duplicate,   // the usual duplicate rules of the answer's server
};
enum class DuplicateRule {
    Osrm,     // the parser's: within 60 m and 25 s of a route
    Valhalla, // appendUniqueRoute's
};
struct Verdict {
    Outcome outcome = Outcome::Added;
    double overlap = 0.0; // with the best route
};

// Appends the corridor route to `routes` (non-empty, best first) unless it leads nowhere useful
// or repeats one of them. The caller classifies the list again.
Verdict addRoute(RouteList &routes, const std::shared_ptr<RouteInfo> &corridor, DuplicateRule rule);

} // namespace Corridor
