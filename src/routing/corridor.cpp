/*
 * Computes a via point beside the direct line and decides whether the route through it joins the
 * list. A ratio accepted by isDetour feeds viaPoint, and the resulting route comes back through
 * addRoute. That checks length, then overlap, then duplicates; the first failure sets the outcome
 * and leaves the list as it was.
 */
#include "routing/corridor.h"

#include "platform/geo.h"
#include "platform/lineindex.h"
#include "routing/osrmparser.h"
#include "routing/routeclassification.h"

#include <algorithm>
#include <cmath>

namespace Corridor {

bool isDetour(double offsetRatio)
{
    // NaN differs from 0.0, so the finite test is needed to refuse it.
    return std::isfinite(offsetRatio) && offsetRatio != 0.0;
}

Coordinate viaPoint(const Coordinate &start, const Coordinate &destination, double ratio)
{
    const double length = geo::distance(start, destination);
    const Coordinate middle = geo::destinationPoint(start, geo::initialBearing(start, destination), length / 2.0);
    // The line's direction where it crosses the middle, not at the start: on a long trip the
    // great circle turns.
    const double along = geo::initialBearing(middle, destination);
    // Travelling east at 90 degrees, ratio 0.3 gives 90 - 90 = 0, so the point lies north, on the
    // left; over 10 km it is 3 km away.
    return geo::destinationPoint(middle, geo::normalizeDegrees(along + (ratio > 0 ? -90.0 : 90.0)),
                                 offsetMeters(start, destination, ratio));
}

double offsetMeters(const Coordinate &start, const Coordinate &destination, double ratio)
{
    return std::abs(ratio) * geo::distance(start, destination);
}

double overlapShare(const RouteInfo &route, const RouteInfo &other)
{
    // A missing or empty line counts as no overlap, which also avoids dividing by a zero sample
    // count.
    if (!route.polyline || !other.polyline || route.polyline->pointCount() == 0 || other.polyline->pointCount() == 0)
        return 0.0;
    const std::vector<Coordinate> samples = geo::samplesAlong(route.polyline->coordinates(), kOverlapSamples);
    const LineIndex index(other.polyline->points(), kOverlapMeters);
    const auto near = std::count_if(samples.begin(), samples.end(),
                                    [&](const Coordinate &c) { return index.isNear(c, kOverlapMeters); });
    return double(near) / double(samples.size());
}

Verdict addRoute(RouteList &routes, const std::shared_ptr<RouteInfo> &corridor, DuplicateRule rule)
{
    Verdict verdict;
    // The list must not be empty. The reference is to the route itself, not to the list's slot, so
    // appending does not invalidate it.
    const RouteInfo &best = *routes.front();
    // Measured before the length test so that a TooLong verdict carries it too.
    verdict.overlap = overlapShare(*corridor, best);
    if (corridor->totalDistance > kMaxLengthRatio * best.totalDistance) {
        verdict.outcome = Outcome::TooLong;
        return verdict;
    }
    if (verdict.overlap > kDuplicateOverlap) {
        verdict.outcome = Outcome::Overlapping;
        return verdict;
    }
    if (rule == DuplicateRule::Valhalla) {
        // Whether the route was appended is read from the change in the list's size.
        const size_t before = routes.size();
        RouteClassification::appendUniqueRoute(corridor, routes);
        if (routes.size() == before)
            verdict.outcome = Outcome::Duplicate;
        return verdict;
    }
    const bool repeats = std::any_of(routes.begin(), routes.end(), [&](const std::shared_ptr<RouteInfo> &kept) {
        return OsrmParser::isNearDuplicate(*kept, corridor->totalDistance, corridor->totalDuration);
    });
    if (repeats)
        verdict.outcome = Outcome::Duplicate;
    else
        routes.push_back(corridor);
    return verdict;
}

} // namespace Corridor
