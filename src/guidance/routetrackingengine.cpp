#include "guidance/routetrackingengine.h"

#include "platform/clock.h"
#include "platform/geo.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double kMaxDistance = std::numeric_limits<double>::max();
constexpr double kPi = 3.14159265358979323846;

constexpr uint32_t kWindowBehind = 4;
constexpr uint32_t kWindowAhead = 30;
constexpr double kRecoveryDistance = 60.0;
constexpr double kJumpDistance = 90.0; // a correction this large moves the progress to the fix
constexpr uint32_t kRecoveryMinSegments = 35;
constexpr double kInitialOnRouteDistance = 45.0;
constexpr double kInitialStepLookahead = 15.0;
constexpr double kStartStretch = 150.0;
// The maneuver ahead moves on once the vehicle has reached its point: the panel and the voice
// keep the maneuver being made until then.
constexpr double kStepAdvanceDistance = 0.0;
constexpr double kArrivalDistance = 20.0;
constexpr double kOffRouteReportSpacing = 15.0;

// How far one fix may move the progress: (speed x kSpeedAllowFactor + kSpeedAllowMargin) times the
// time since the last accepted fix ahead, plus the accuracy allowance either way. A fix beyond
// that is held until kCandidateFixes fixes in a row agree on the vehicle being there.
constexpr double kSpeedAllowFactor = 1.25;
constexpr double kSpeedAllowMargin = 10.0;   // m/s
constexpr double kAccuracyAllowFactor = 2.5; // times the fix's accuracy, at least the threshold
constexpr uint32_t kCandidateFixes = 3;

// Direction of travel: a stretch of the line that turns more than the tolerance away from it runs
// the other way (the opposite carriageway of a road driven out and back, a hairpin's other leg).
// A receiver's course is instantaneous: kCourseTolerance. It is noise below kCourseMinSpeed.
// Without a course the movement since a recent fix tells the direction once it spans
// kMovementMinDistance and kMovementAccuracies times the accuracy (two fixes' errors then turn it
// by some 20 degrees); that chord lags the road in bends, hence the wider kMovementTolerance,
// which still tells apart stretches that run opposite ways.
constexpr double kCourseTolerance = 90.0;
constexpr double kMovementTolerance = 135.0;
constexpr double kCourseMinSpeed = 1.5;       // m/s
constexpr double kMovementMinDistance = 30.0; // m
constexpr double kMovementAccuracies = 3.0;
constexpr double kMovementMaxAge = 12.0;      // s
constexpr double kMovementSpacing = 0.9;      // s between remembered fixes

constexpr double kDroughtAge = 1.8;
constexpr double kStopAge = 3.5;
// Through a tunnel the marker coasts on to its end plus kTunnelExitMargin, for at most
// kTunnelMaxCoast seconds; fixes often fade a little before the portal.
constexpr double kTunnelExitMargin = 100.0;
constexpr double kTunnelMaxCoast = 90.0;
constexpr double kTunnelLeadIn = 50.0;

// Smallest metres-per-map-point that metersBetweenMapPoints can use between a point at y and any
// point with y in [minY, maxY]: the scale is 1/cosh(n) at the mean ordinate n, smallest at the
// largest |n|. Lowered a hair so that rounding can never prune a segment that is really closer.
double minimumMetersPerPoint(double y, double minY, double maxY)
{
    const double n1 = kPi * (1.0 - (y + minY) / geo::kMapPointWorldSize);
    const double n2 = kPi * (1.0 - (y + maxY) / geo::kMapPointWorldSize);
    const double n = std::max(std::fabs(n1), std::fabs(n2));
    return (2.0 * kPi * geo::kEarthRadius / geo::kMapPointWorldSize) / std::cosh(n) * (1.0 - 1e-9);
}

double bearingBetween(const MapPoint &from, const MapPoint &to)
{
    return geo::normalizeDegrees(std::atan2(to.x - from.x, -(to.y - from.y)) * geo::kRadToDeg);
}

} // namespace

RouteTrackingEngine::RouteTrackingEngine(Clock &clock) : m_clock(clock) {}

RouteTrackingEngine::~RouteTrackingEngine()
{
    freeBuffers();
}

void RouteTrackingEngine::freeBuffers()
{
    m_stepProgressSorted = false;
    m_segments.reset();
    m_stepProgress.reset();
    m_segmentCount = 0;
    m_stepCount = 0;
}

void RouteTrackingEngine::clearActiveRoute()
{
    freeBuffers();
    m_activeRoute.reset();
    m_hasActiveRoute = false;
    m_isConfirmedOnRoute = false;
    m_currentRouteDistance = 0.0;
    m_totalRouteDistance = 0.0;
    m_remainingDistanceToStep = 0.0;
    m_remainingDistanceToDestination = 0.0;
    m_remainingDuration = 0.0;
    m_currentStepIndex = 0;
    m_currentSegmentIndex = 0;
    m_offRouteConsecutiveCount = 0;
    m_firstOffRouteTimestamp = kNever;
    m_lastOffRouteTriggerTimestamp = kNever;
    m_lastFixTimestamp = kNever;
    m_lastAcceptedTimestamp = kNever;
    m_progressTrusted = false;
    m_candidateCount = 0;
    m_candidateTimestamp = kNever;
    m_droughtMode = 0;
    m_acceptedHigh = 0.0;
    m_recentCount = 0;
    m_recentNext = 0;
    m_travelBearing = -1.0;
}

void RouteTrackingEngine::setActiveRoute(std::shared_ptr<RouteInfo> route, const LocationFix *initialLocation)
{
    clearActiveRoute();
    if (!route || !route->polyline || route->polyline->pointCount() < 2)
        return;

    m_activeRoute = std::move(route);
    m_hasActiveRoute = true;

    const std::vector<MapPoint> &points = m_activeRoute->polyline->points();
    m_segmentCount = static_cast<uint32_t>(points.size() - 1);
    m_segments.reset(new RouteSegment[m_segmentCount]);
    double total = 0.0;
    m_minY = points[0].y;
    m_maxY = points[0].y;
    for (uint32_t i = 0; i < m_segmentCount; ++i) {
        RouteSegment &s = m_segments[i];
        s.startPoint = points[i];
        s.endPoint = points[i + 1];
        s.length = geo::metersBetweenMapPoints(s.startPoint, s.endPoint);
        s.startDistance = total;
        total += s.length;
        s.endDistance = total;
        s.deltaX = s.endPoint.x - s.startPoint.x;
        s.deltaY = s.endPoint.y - s.startPoint.y;
        s.bearing = bearingBetween(s.startPoint, s.endPoint);
        s.lengthSquared = s.deltaX * s.deltaX + s.deltaY * s.deltaY;
        m_minY = std::min(m_minY, s.endPoint.y);
        m_maxY = std::max(m_maxY, s.endPoint.y);
    }
    m_totalRouteDistance = total;

    if (m_activeRoute->steps && !m_activeRoute->steps->empty()) {
        const ManeuverStepList &steps = *m_activeRoute->steps;
        m_stepCount = static_cast<uint32_t>(steps.size());
        m_stepProgress.reset(new double[m_stepCount]);
        // Each maneuver at its point of the line when the answer gave one; otherwise projected, but
        // only forward from the maneuver before: a road driven twice (out and back) would else
        // put a maneuver of the way back at its place on the way out.
        double previous = 0.0;
        uint32_t previousSegment = 0;
        int32_t previousIndex = 0;
        for (uint32_t i = 0; i < m_stepCount; ++i) {
            double progress = previous;
            uint32_t segment = previousSegment;
            const ManeuverStep *step = steps[i].get();
            if (step && step->shapeIndex >= previousIndex && uint32_t(step->shapeIndex) <= m_segmentCount) {
                segment = std::min(uint32_t(step->shapeIndex), m_segmentCount - 1);
                progress = uint32_t(step->shapeIndex) == m_segmentCount ? total : m_segments[segment].startDistance;
                previousIndex = step->shapeIndex;
            } else if (step) {
                projectCoordinate(step->coordinate, previousSegment, m_segmentCount - 1, nullptr, &progress, &segment);
                progress = std::max(progress, previous);
            }
            m_stepProgress[i] = progress;
            previous = progress;
            previousSegment = segment;
        }
        m_stepProgress[m_stepCount - 1] = m_totalRouteDistance;
        m_stepProgressSorted = std::is_sorted(m_stepProgress.get(), m_stepProgress.get() + m_stepCount);
    }

    const bool useFix = initialLocation && initialLocation->coordinate.isValid();
    const Coordinate start = useFix ? initialLocation->coordinate : m_activeRoute->polyline->coordinates().front();
    const MapPoint startPoint = geo::mapPointForCoordinate(start);
    // A fix's course tells which of two stretches of a road driven both ways the vehicle is on.
    const TravelDirection direction =
        useFix ? directionOfTravel(*initialLocation, startPoint, m_clock.mediaTime(), 0.0) : TravelDirection{};
    Projection any, agreeing;
    projectDirected(startPoint, 0, m_segmentCount - 1, direction, kInitialOnRouteDistance, &any, &agreeing);
    Projection placed = preferAgreeing(any, agreeing, kInitialOnRouteDistance);
    // A route begins where the vehicle is: where it passes close to its start again later on,
    // the opening stretch wins while it fits.
    if (useFix && placed.progress > kStartStretch) {
        uint32_t last = 0;
        while (last + 1 < m_segmentCount && m_segments[last + 1].startDistance < kStartStretch)
            ++last;
        const double accuracy = initialLocation->horizontalAccuracy > 0.0 ? initialLocation->horizontalAccuracy : 0.0;
        const double fits = std::max(kInitialOnRouteDistance, kAccuracyAllowFactor * accuracy);
        Projection openingAny, openingAgreeing;
        projectDirected(startPoint, 0, last, direction, fits, &openingAny, &openingAgreeing);
        const Projection &opening = preferAgreeing(openingAny, openingAgreeing, fits);
        const bool goesAlong = runsAlong(opening.segment, direction) || !runsAlong(placed.segment, direction);
        if (opening.distance <= fits && goesAlong)
            placed = opening;
    }
    const double distance = placed.distance;
    const double progress = placed.progress;
    const uint32_t segment = placed.segment;
    m_currentRouteDistance = progress;
    m_currentSegmentIndex = segment;

    m_smoothedSpeed = (initialLocation && initialLocation->speed > 0.0) ? initialLocation->speed : 0.0;

    updateCoordinatesForCurrentProgress();

    m_currentStepIndex = 0;
    for (uint32_t i = 0; i < m_stepCount; ++i) {
        if (m_stepProgress[i] > m_currentRouteDistance + kInitialStepLookahead) {
            m_currentStepIndex = i;
            break;
        }
    }
    updateRemainingMetrics();

    m_isConfirmedOnRoute = distance <= kInitialOnRouteDistance;
    m_offRouteConsecutiveCount = 0;
    m_lastFixTimestamp = m_clock.mediaTime();
    m_lastFixProjectedProgress = m_currentRouteDistance;
    m_lastAcceptedTimestamp = m_lastFixTimestamp;
    m_lastAcceptedSpeed = m_smoothedSpeed;
    // Without a fix the first point is only a guess; a fix off the line says nothing either.
    m_progressTrusted = useFix && m_isConfirmedOnRoute;
    m_acceptedHigh = m_currentRouteDistance;
    if (useFix)
        rememberFix(startPoint, m_lastFixTimestamp);
}

void RouteTrackingEngine::projectCoordinateOnAllSegments(const Coordinate &coordinate, double *outDistanceToPolyline,
                                                         double *outProgressDistance, uint32_t *outSegmentIndex) const
{
    const uint32_t last = m_segmentCount > 0 ? m_segmentCount - 1 : 0;
    projectCoordinate(coordinate, 0, last, outDistanceToPolyline, outProgressDistance, outSegmentIndex);
}

void RouteTrackingEngine::projectCoordinate(const Coordinate &coordinate, uint32_t fromSegment, uint32_t toSegment,
                                            double *outDistanceToPolyline, double *outProgressDistance,
                                            uint32_t *outSegmentIndex) const
{
    Projection best{kMaxDistance, 0.0, 0};
    if (m_segmentCount > 0) {
        best.segment = fromSegment;
        projectDirected(geo::mapPointForCoordinate(coordinate), fromSegment, toSegment, TravelDirection{}, 0.0, &best,
                        nullptr);
    }
    if (outDistanceToPolyline)
        *outDistanceToPolyline = best.distance;
    if (outProgressDistance)
        *outProgressDistance = best.progress;
    if (outSegmentIndex)
        *outSegmentIndex = best.segment;
}

void RouteTrackingEngine::projectDirected(const MapPoint &p, uint32_t fromSegment, uint32_t toSegment,
                                          const TravelDirection &direction, double agreeingReach, Projection *any,
                                          Projection *agreeing) const
{
    if (m_segmentCount == 0)
        return;
    if (!direction.isKnown())
        agreeing = nullptr;
    const uint32_t last = std::min(toSegment, m_segmentCount - 1);
    // Segments whose planar distance cannot beat the best are skipped without the exact
    // (cosh) ground distance; this keeps a whole-route scan cheap and changes no result. An
    // agreeing segment only counts within its reach, which bounds that search the same way.
    const double minScale = minimumMetersPerPoint(p.y, m_minY, m_maxY);
    const double minScaleSquared = minScale * minScale;
    auto squared = [](double d) {
        return d < kMaxDistance ? d * d : std::numeric_limits<double>::infinity();
    };
    double anySquared = squared(any->distance);
    double agreeingSquared = agreeing ? squared(std::min(agreeing->distance, agreeingReach)) : 0.0;
    for (uint32_t i = fromSegment; i <= last; ++i) {
        const RouteSegment &s = m_segments[i];
        double t = 0.0;
        if (s.lengthSquared != 0.0) {
            t = ((p.x - s.startPoint.x) * s.deltaX + (p.y - s.startPoint.y) * s.deltaY) / s.lengthSquared;
            t = std::clamp(t, 0.0, 1.0);
        }
        const MapPoint q{s.startPoint.x + t * s.deltaX, s.startPoint.y + t * s.deltaY};
        const double dx = q.x - p.x;
        const double dy = q.y - p.y;
        const double bound = (dx * dx + dy * dy) * minScaleSquared;
        // The direction is only looked at where it can decide something.
        int along = -1;
        if (bound >= anySquared) {
            if (!agreeing || bound >= agreeingSquared || !runsAlong(i, direction))
                continue;
            along = 1;
        }
        const double d = geo::metersBetweenMapPoints(p, q);
        if (d < any->distance) {
            *any = {d, s.startDistance + s.length * t, i};
            anySquared = d * d;
        }
        if (agreeing && d * d < agreeingSquared && (along == 1 || runsAlong(i, direction))) {
            *agreeing = {d, s.startDistance + s.length * t, i};
            agreeingSquared = d * d;
        }
    }
}

// A segment without length has no direction and agrees with any.
bool RouteTrackingEngine::runsAlong(uint32_t segment, const TravelDirection &direction) const
{
    const RouteSegment &s = m_segments[segment];
    if (!direction.isKnown() || s.lengthSquared == 0.0)
        return true;
    return std::fabs(geo::angleDifference(s.bearing, direction.bearing)) <= direction.tolerance;
}

const RouteTrackingEngine::Projection &RouteTrackingEngine::preferAgreeing(const Projection &any,
                                                                           const Projection &agreeing, double threshold)
{
    return agreeing.distance <= threshold ? agreeing : any;
}

RouteTrackingEngine::TravelDirection RouteTrackingEngine::directionOfTravel(const LocationFix &location,
                                                                           const MapPoint &point, double now,
                                                                           double accuracy) const
{
    const bool standing = location.speed >= 0.0 && location.speed < kCourseMinSpeed;
    if (standing)
        return {};
    if (location.course >= 0.0 && std::isfinite(location.course))
        return {geo::normalizeDegrees(location.course), kCourseTolerance, true};
    // In map points at the fix's scale: over a few hundred metres the scale does not change.
    const double needed = std::max(kMovementMinDistance, kMovementAccuracies * accuracy)
        * geo::mapPointsPerMeterAtLatitude(location.coordinate.latitude);
    const double neededSquared = needed * needed;
    for (uint32_t k = 0; k < m_recentCount; ++k) {
        const RecentFix &f = m_recentFixes[(m_recentNext + kRecentFixes - 1 - k) % kRecentFixes];
        if (now - f.time > kMovementMaxAge)
            break;
        const double dx = point.x - f.point.x;
        const double dy = point.y - f.point.y;
        if (dx * dx + dy * dy >= neededSquared)
            return {bearingBetween(f.point, point), kMovementTolerance, false};
    }
    return {};
}

void RouteTrackingEngine::rememberFix(const MapPoint &point, double now)
{
    // A receiver sending several fixes a second would fill the memory with one second.
    if (m_recentCount > 0 && now - m_recentFixes[(m_recentNext + kRecentFixes - 1) % kRecentFixes].time < kMovementSpacing)
        return;
    m_recentFixes[m_recentNext] = {point, now};
    m_recentNext = (m_recentNext + 1) % kRecentFixes;
    m_recentCount = std::min(m_recentCount + 1, kRecentFixes);
}

RouteTrackingEngine::Projection RouteTrackingEngine::projectWithinRange(const MapPoint &point, double low, double high,
                                                                        const TravelDirection &direction,
                                                                        double threshold) const
{
    uint32_t first = 0, last = 0;
    segmentsCovering(low, high, &first, &last);
    Projection any, agreeing;
    any.segment = agreeing.segment = first;
    projectDirected(point, first, last, direction, threshold, &any, &agreeing);
    Projection near = preferAgreeing(any, agreeing, threshold);
    // Long segments reach beyond the range: then the nearest point within it is its end.
    if (near.progress < low || near.progress > high) {
        near.progress = std::clamp(near.progress, low, high);
        const RouteSegment &s = m_segments[near.segment];
        const double t = s.length > 0.0 ? std::clamp((near.progress - s.startDistance) / s.length, 0.0, 1.0) : 0.0;
        near.distance = geo::metersBetweenMapPoints(point, {s.startPoint.x + t * s.deltaX, s.startPoint.y + t * s.deltaY});
    }
    return near;
}

void RouteTrackingEngine::plausibleRange(double now, double speed, double allowance, double *low,
                                         double *high) const
{
    const double elapsed = std::max(0.0, now - m_lastAcceptedTimestamp);
    const double reach = (kSpeedAllowFactor * speed + kSpeedAllowMargin) * elapsed;
    // Back by the allowance in total: fixes that each go back a little must not walk the progress
    // along a stretch that runs the other way.
    *low = std::max(std::min(m_currentRouteDistance, m_lastFixProjectedProgress), m_acceptedHigh) - allowance;
    *high = std::max(m_currentRouteDistance, m_lastFixProjectedProgress + reach) + allowance;
}

void RouteTrackingEngine::segmentsCovering(double low, double high, uint32_t *first, uint32_t *last) const
{
    uint32_t a = std::min(m_currentSegmentIndex, m_segmentCount - 1);
    while (a > 0 && m_segments[a].startDistance > low)
        --a;
    while (a + 1 < m_segmentCount && m_segments[a].endDistance < low)
        ++a;
    uint32_t b = std::max(a, std::min(m_currentSegmentIndex, m_segmentCount - 1));
    while (b + 1 < m_segmentCount && m_segments[b].endDistance < high)
        ++b;
    *first = a;
    *last = b;
}

void RouteTrackingEngine::acceptProgress(double p, double now)
{
    const double delta = p - m_currentRouteDistance;
    double progress = m_currentRouteDistance;
    if (m_smoothedSpeed >= 0.6) {
        if (std::fabs(delta) < 35.0)
            progress += 0.25 * delta;
        else if (delta >= 35.0 && delta < kJumpDistance)
            progress += 0.5 * delta;
        else if (delta > -kJumpDistance && delta <= -35.0)
            progress += 0.3 * delta;
        else
            progress = p;
    } else if (std::fabs(delta) > 28.0) {
        progress += 0.2 * delta;
    }
    m_currentRouteDistance = std::clamp(progress, 0.0, m_totalRouteDistance);
    m_acceptedHigh = m_progressTrusted ? std::max(m_acceptedHigh, m_currentRouteDistance) : m_currentRouteDistance;
    m_lastFixProjectedProgress = p;
    m_lastAcceptedTimestamp = now;
    m_lastAcceptedSpeed = m_smoothedSpeed;
    m_progressTrusted = true;
    m_candidateCount = 0;
}

void RouteTrackingEngine::processGPSLocation(const LocationFix *location, double heading)
{
    (void)heading;
    if (!location || !m_hasActiveRoute)
        return;
    const Coordinate &c = location->coordinate;
    if (c.latitude == 0.0 && c.longitude == 0.0)
        return;
    // A fix without a usable position (NaN, out of range) says nothing about the route.
    if (!c.isValid())
        return;

    const double now = m_clock.mediaTime();
    const MapPoint point = geo::mapPointForCoordinate(c);
    const double accuracy = location->horizontalAccuracy > 0.0 ? location->horizontalAccuracy : 15.0;
    const double threshold = std::min(std::max(accuracy * 1.6, 35.0), 65.0);
    const TravelDirection direction = directionOfTravel(*location, point, now, accuracy);
    m_travelBearing = direction.bearing;
    rememberFix(point, now);

    // 1-2. Windowed projection, with a whole-route scan when the window is far away. Where two
    // stretches fit, the one that runs the way the vehicle goes is taken.
    const uint32_t cur = m_currentSegmentIndex;
    const uint32_t from = cur <= kWindowBehind ? 0 : cur - kWindowBehind;
    const uint32_t to = m_segmentCount > 0 ? std::min(m_segmentCount - 1, cur + kWindowAhead) : 0;
    Projection any, agreeing;
    any.segment = agreeing.segment = from;
    projectDirected(point, from, to, direction, threshold, &any, &agreeing);
    // The whole-route scan only has to find what beats the window, so it starts from the
    // window's results: the same as a full scan compared afterwards, found sooner. Also when the
    // window does not fit the fix: the stretch it fits may lie outside the window, and a far one
    // no longer moves the progress unless the next fixes agree with it.
    // A window that fits only against the direction of travel is scanned past as well.
    const bool againstWindow = direction.firm && agreeing.distance > threshold;
    if ((againstWindow || preferAgreeing(any, agreeing, threshold).distance > std::min(kRecoveryDistance, threshold))
        && m_segmentCount > kRecoveryMinSegments)
        projectDirected(point, 0, m_segmentCount - 1, direction, threshold, &any, &agreeing);
    const Projection &found = preferAgreeing(any, agreeing, threshold);
    double d = found.distance;
    double p = found.progress;
    // A stretch that runs against the fix's course is no evidence of being there.
    const bool foundAlong = !direction.firm || runsAlong(found.segment, direction);

    // The nearest stretch can lie far along the line from the vehicle: a hairpin, a loop, a road
    // driven out and back, a road below. One fix may move the progress only as far as the vehicle
    // can have gone since the last accepted fix; where the stretch within that reach fits the fix,
    // the vehicle is there. A fix that fits only a far stretch is held until the next fixes agree.
    const double allowance = std::max(threshold, kAccuracyAllowFactor * accuracy);
    const double fixSpeed = location->speed >= 0.0 ? location->speed : 0.0;
    const double reachSpeed = std::max({m_smoothedSpeed, m_lastAcceptedSpeed, fixSpeed});
    bool fits = d <= threshold;
    bool far = false;
    if (m_progressTrusted) {
        double low = 0.0, high = 0.0;
        plausibleRange(now, reachSpeed, allowance, &low, &high);
        if (p < low || p > high) {
            const Projection near = projectWithinRange(point, low, high, direction, threshold);
            const bool nearAlong = !direction.firm || runsAlong(near.segment, direction);
            if (near.distance <= threshold && (nearAlong || !foundAlong || !fits)) {
                d = near.distance;
                p = near.progress;
                fits = true;
            } else {
                // Held until the next fixes agree; against the direction of travel, off the line.
                far = fits && foundAlong;
                fits = far;
                if (!far)
                    d = std::min(d, near.distance);
            }
        }
    }

    // 3.
    m_lastGPSPerpendicularDistance = d;

    // 5. Speed: the fix's own, else the projected progress rate between accepted fixes.
    const bool onLine = fits && !far;
    if (location->speed >= 0.0) {
        m_smoothedSpeed = 0.6 * location->speed + 0.4 * m_smoothedSpeed;
    } else if (onLine && m_lastAcceptedTimestamp != kNever) {
        const double dt = now - m_lastAcceptedTimestamp;
        if (dt > 0.4 && dt < 3.0) {
            const double v = std::fabs(p - m_lastFixProjectedProgress) / dt;
            if (v < 45.0)
                m_smoothedSpeed = 0.5 * v + 0.5 * m_smoothedSpeed;
        }
    }
    if (m_smoothedSpeed < 0.25)
        m_smoothedSpeed = 0.0;

    // 6.
    m_lastFixTimestamp = now;
    m_droughtMode = 0;

    bool relocated = false;
    if (far) {
        // Does this fix carry on from the one held before it?
        bool agrees = false;
        if (m_candidateCount > 0) {
            const double elapsed = std::max(0.0, now - m_candidateTimestamp);
            const double reach = (kSpeedAllowFactor * reachSpeed + kSpeedAllowMargin) * elapsed;
            agrees = p >= m_candidateProgress - allowance && p <= m_candidateProgress + reach + allowance;
        }
        m_candidateCount = agrees ? m_candidateCount + 1 : 1;
        m_candidateProgress = p;
        m_candidateTimestamp = now;
        if (m_candidateCount >= kCandidateFixes) {
            far = false; // the vehicle really is there
            relocated = true;
        }
    }

    if (!far && fits) {
        // 7. On route: pull the progress towards the fix.
        m_isConfirmedOnRoute = true;
        m_offRouteConsecutiveCount = 0;
        m_firstOffRouteTimestamp = kNever;
        acceptProgress(p, now);
        if (relocated) {
            // The fixes agree on the vehicle being there: from there on, as if it had always been.
            m_currentRouteDistance = std::clamp(p, 0.0, m_totalRouteDistance);
            m_acceptedHigh = m_currentRouteDistance;
        }
        return;
    }
    if (!far)
        m_candidateCount = 0;

    // 8. Off the line where the vehicle is (a held fix too): count the run; report after six
    // fixes over 3 s, then every 15 s at most.
    m_isConfirmedOnRoute = false;
    const int32_t n = m_offRouteConsecutiveCount;
    if (n == 0 || m_firstOffRouteTimestamp == kNever)
        m_firstOffRouteTimestamp = now;
    m_offRouteConsecutiveCount = n + 1;
    if (now - m_firstOffRouteTimestamp >= 3.0 && n >= 5) {
        const double sinceLast = m_lastOffRouteTriggerTimestamp != kNever ? now - m_lastOffRouteTriggerTimestamp : 999.0;
        if (sinceLast >= kOffRouteReportSpacing) {
            m_lastOffRouteTriggerTimestamp = now;
            if (m_delegate)
                m_delegate->routeTrackingEngineDidDetectOffRoute(this, *location);
        }
        m_offRouteConsecutiveCount = 3;
    }
}

double RouteTrackingEngine::tunnelCoastLimit(double progress) const
{
    if (!m_activeRoute)
        return -1.0;
    for (const RouteStretch &t : m_activeRoute->tunnels) {
        if (progress < t.startDistance - kTunnelLeadIn)
            break;
        if (progress < t.endDistance)
            return std::min(t.endDistance + kTunnelExitMargin, m_totalRouteDistance);
    }
    return -1.0;
}

void RouteTrackingEngine::updateTickWithDeltaTime(double deltaTime)
{
    if (!m_hasActiveRoute || m_segmentCount == 0)
        return;
    const double now = m_clock.mediaTime();
    const double age = m_lastFixTimestamp != kNever ? now - m_lastFixTimestamp : 0.0;

    // Fix drought: in a tunnel, coast on at the last speed to its end; elsewhere slow down and stop.
    double limit = m_totalRouteDistance;
    if (age > kDroughtAge) {
        if (m_droughtMode == 0) {
            m_coastLimit = tunnelCoastLimit(m_currentRouteDistance);
            m_droughtMode = m_coastLimit >= 0.0 ? 2 : 1;
        }
        if (m_droughtMode == 2 && (age >= kTunnelMaxCoast || m_currentRouteDistance >= m_coastLimit))
            m_droughtMode = 1;
        if (m_droughtMode == 2) {
            limit = m_coastLimit;
        } else {
            if (m_smoothedSpeed > 0.1)
                m_smoothedSpeed = std::max(0.0, m_smoothedSpeed - 6.0 * deltaTime);
            if (age > kStopAge)
                m_smoothedSpeed = 0.0;
        }
    }
    if (!m_isConfirmedOnRoute && m_offRouteConsecutiveCount >= 2)
        m_smoothedSpeed = 0.0;

    if (m_smoothedSpeed > 0.05)
        m_currentRouteDistance = std::min(m_currentRouteDistance + m_smoothedSpeed * deltaTime, limit);

    updateCoordinatesForCurrentProgress();
    updateRemainingMetrics();

    if (m_remainingDistanceToStep <= kStepAdvanceDistance && m_currentStepIndex + 1 < m_stepCount) {
        ++m_currentStepIndex;
        updateRemainingMetrics();
        if (m_delegate)
            m_delegate->routeTrackingEngineDidAdvanceToStepIndex(this, m_currentStepIndex, m_remainingDistanceToStep);
        return;
    }

    if (m_remainingDistanceToDestination <= kArrivalDistance && m_currentStepIndex + 1 >= m_stepCount) {
        if (m_delegate)
            m_delegate->routeTrackingEngineDidArriveAtDestination(this);
    }
}

void RouteTrackingEngine::updateCoordinatesForCurrentProgress()
{
    if (m_segmentCount == 0)
        return;
    uint32_t i = std::min(m_currentSegmentIndex, m_segmentCount - 1);
    const double d = m_currentRouteDistance;
    if (d >= m_segments[i].endDistance) {
        while (i + 1 < m_segmentCount && d >= m_segments[i].endDistance)
            ++i;
    } else if (i > 0 && d < m_segments[i].startDistance) {
        while (i > 0 && d < m_segments[i].startDistance)
            --i;
    }
    m_currentSegmentIndex = i;

    const RouteSegment &s = m_segments[i];
    double t = 0.0;
    if (s.length != 0.0)
        t = std::clamp((d - s.startDistance) / s.length, 0.0, 1.0);
    m_currentCoordinate = geo::coordinateForMapPoint({s.startPoint.x + t * s.deltaX, s.startPoint.y + t * s.deltaY});

    if (m_smoothedSpeed > 0.2) {
        double dh = s.bearing - m_currentHeading;
        if (dh > 180.0)
            dh -= 360.0;
        else if (dh < -180.0)
            dh += 360.0;
        double h = m_currentHeading + 0.18 * dh;
        if (h < 0.0)
            h += 360.0;
        else if (h >= 360.0)
            h -= 360.0;
        m_currentHeading = h;
    }
}

void RouteTrackingEngine::updateRemainingMetrics()
{
    const double progress = m_currentRouteDistance;
    m_remainingDistanceToStep =
        m_currentStepIndex < m_stepCount ? std::max(0.0, m_stepProgress[m_currentStepIndex] - progress) : 0.0;

    // The stretch being driven: the first c with stepProgress[c] <= progress < stepProgress[c + 1].
    // In the usual ascending table only one stretch can hold it: a binary search finds it.
    m_currentRoadStepIndex = 0;
    if (m_stepProgressSorted) {
        const double *begin = m_stepProgress.get();
        const double *after = std::upper_bound(begin, begin + m_stepCount, progress);
        if (after != begin && after != begin + m_stepCount)
            m_currentRoadStepIndex = static_cast<uint32_t>(after - begin - 1);
    } else {
        for (uint32_t c = 0; c + 1 < m_stepCount; ++c) {
            if (m_stepProgress[c] <= progress && progress < m_stepProgress[c + 1]) {
                m_currentRoadStepIndex = c;
                break;
            }
        }
    }

    m_remainingDistanceToDestination = std::max(0.0, m_totalRouteDistance - progress);
    const double totalDuration = m_activeRoute ? m_activeRoute->totalDuration : 0.0;
    m_remainingDuration = (m_totalRouteDistance > 0.0 && totalDuration > 0.0)
        ? totalDuration * m_remainingDistanceToDestination / m_totalRouteDistance
        : 0.0;
}
