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
constexpr double kStepAdvanceDistance = 25.0;
constexpr double kArrivalDistance = 20.0;
constexpr double kOffRouteReportSpacing = 15.0;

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
    m_firstOffRouteTimestamp = 0.0;
    m_lastOffRouteTriggerTimestamp = 0.0;
    m_lastFixTimestamp = 0.0;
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
        double bearing = std::atan2(s.deltaX, -s.deltaY) * 57.29577951308232;
        if (bearing < 0.0)
            bearing += 360.0;
        s.bearing = bearing;
        s.lengthSquared = s.deltaX * s.deltaX + s.deltaY * s.deltaY;
        m_minY = std::min(m_minY, s.endPoint.y);
        m_maxY = std::max(m_maxY, s.endPoint.y);
    }
    m_totalRouteDistance = total;

    if (m_activeRoute->steps && !m_activeRoute->steps->empty()) {
        const ManeuverStepList &steps = *m_activeRoute->steps;
        m_stepCount = static_cast<uint32_t>(steps.size());
        m_stepProgress.reset(new double[m_stepCount]);
        for (uint32_t i = 0; i < m_stepCount; ++i) {
            double progress = 0.0;
            if (steps[i])
                projectCoordinateOnAllSegments(steps[i]->coordinate, nullptr, &progress, nullptr);
            m_stepProgress[i] = progress;
        }
        m_stepProgress[m_stepCount - 1] = m_totalRouteDistance;
        m_stepProgressSorted = std::is_sorted(m_stepProgress.get(), m_stepProgress.get() + m_stepCount);
    }

    const bool useFix = initialLocation && initialLocation->coordinate.isValid();
    const Coordinate start = useFix ? initialLocation->coordinate : m_activeRoute->polyline->coordinates().front();
    double distance = kMaxDistance;
    double progress = 0.0;
    uint32_t segment = 0;
    projectCoordinateOnAllSegments(start, &distance, &progress, &segment);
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
    m_lastFixTimestamp = m_clock.now();
    m_lastFixProjectedProgress = m_currentRouteDistance;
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
    double bestDistance = kMaxDistance;
    double bestProgress = 0.0;
    uint32_t bestSegment = 0;
    if (m_segmentCount > 0) {
        bestSegment = fromSegment;
        projectBelow(geo::mapPointForCoordinate(coordinate), fromSegment, toSegment, &bestDistance, &bestProgress,
                     &bestSegment);
    }
    if (outDistanceToPolyline)
        *outDistanceToPolyline = bestDistance;
    if (outProgressDistance)
        *outProgressDistance = bestProgress;
    if (outSegmentIndex)
        *outSegmentIndex = bestSegment;
}

bool RouteTrackingEngine::projectBelow(const MapPoint &p, uint32_t fromSegment, uint32_t toSegment, double *distance,
                                       double *progress, uint32_t *segment) const
{
    if (m_segmentCount == 0)
        return false;
    const uint32_t last = std::min(toSegment, m_segmentCount - 1);
    // Segments whose planar distance cannot beat the best are skipped without the exact
    // (cosh) ground distance; this keeps a whole-route scan cheap and changes no result.
    const double minScale = minimumMetersPerPoint(p.y, m_minY, m_maxY);
    const double minScaleSquared = minScale * minScale;
    double bestDistance = *distance;
    double bestSquared = bestDistance < kMaxDistance ? bestDistance * bestDistance : std::numeric_limits<double>::infinity();
    bool found = false;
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
        if ((dx * dx + dy * dy) * minScaleSquared >= bestSquared)
            continue;
        const double d = geo::metersBetweenMapPoints(p, q);
        if (d < bestDistance) {
            bestDistance = d;
            bestSquared = d * d;
            *progress = s.startDistance + s.length * t;
            *segment = i;
            found = true;
        }
    }
    *distance = bestDistance;
    return found;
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

    const double now = m_clock.now();

    // 1-2. Windowed projection, with a whole-route scan when the window is far away.
    const uint32_t cur = m_currentSegmentIndex;
    const uint32_t from = cur <= kWindowBehind ? 0 : cur - kWindowBehind;
    const uint32_t to = m_segmentCount > 0 ? std::min(m_segmentCount - 1, cur + kWindowAhead) : 0;
    const MapPoint point = geo::mapPointForCoordinate(c);
    double d = kMaxDistance;
    double p = 0.0;
    uint32_t segment = from;
    projectBelow(point, from, to, &d, &p, &segment);
    // The whole-route scan only has to find what beats the window, so it starts from the
    // window's distance: the same result as a full scan compared afterwards, found sooner.
    if (d > kRecoveryDistance && m_segmentCount > kRecoveryMinSegments)
        projectBelow(point, 0, m_segmentCount - 1, &d, &p, &segment);

    const double accuracy = location->horizontalAccuracy > 0.0 ? location->horizontalAccuracy : 15.0;
    const double threshold = std::min(std::max(accuracy * 1.6, 35.0), 65.0);

    // Where the route passes close to another stretch of itself (a loop, a hairpin, a bridge over
    // its own road) the nearest segment can lie far along the line from the vehicle. A jump is for
    // a vehicle that really is elsewhere: when the stretch around the current progress fits the
    // fix as well, stay on it.
    if (std::fabs(p - m_currentRouteDistance) >= kJumpDistance) {
        uint32_t nearFrom = std::min(cur, m_segmentCount - 1);
        uint32_t nearTo = nearFrom;
        while (nearFrom > 0 && m_segments[nearFrom - 1].endDistance > m_currentRouteDistance - kJumpDistance)
            --nearFrom;
        while (nearTo + 1 < m_segmentCount && m_segments[nearTo + 1].startDistance < m_currentRouteDistance + kJumpDistance)
            ++nearTo;
        double nearD = kMaxDistance;
        double nearP = 0.0;
        uint32_t nearSegment = nearFrom;
        projectBelow(point, nearFrom, nearTo, &nearD, &nearP, &nearSegment);
        if (nearD <= threshold) {
            d = nearD;
            p = nearP;
        }
    }

    // 3.
    m_lastGPSPerpendicularDistance = d;

    // 5. Speed: the fix's own, else the projected progress rate between fixes.
    if (location->speed >= 0.0) {
        m_smoothedSpeed = 0.6 * location->speed + 0.4 * m_smoothedSpeed;
    } else if (m_lastFixTimestamp > 0.0) {
        const double dt = now - m_lastFixTimestamp;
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
    m_lastFixProjectedProgress = p;

    if (d <= threshold) {
        // 7. On route: pull the progress towards the fix.
        m_isConfirmedOnRoute = true;
        m_offRouteConsecutiveCount = 0;
        m_firstOffRouteTimestamp = 0.0;
        const double delta = p - m_currentRouteDistance;
        double progress = m_currentRouteDistance;
        if (m_smoothedSpeed >= 0.6) {
            if (std::fabs(delta) < 35.0)
                progress += 0.25 * delta;
            else if (delta >= 35.0 && delta < 90.0)
                progress += 0.5 * delta;
            else if (delta > -90.0 && delta <= -35.0)
                progress += 0.3 * delta;
            else
                progress = p;
        } else if (std::fabs(delta) > 28.0) {
            progress += 0.2 * delta;
        }
        m_currentRouteDistance = std::clamp(progress, 0.0, m_totalRouteDistance);
        return;
    }

    // 8. Off route: count the run; report after six fixes over 3 s, then every 15 s at most.
    m_isConfirmedOnRoute = false;
    const int32_t n = m_offRouteConsecutiveCount;
    if (n == 0 || m_firstOffRouteTimestamp <= 0.0)
        m_firstOffRouteTimestamp = now;
    m_offRouteConsecutiveCount = n + 1;
    if (now - m_firstOffRouteTimestamp >= 3.0 && n >= 5) {
        const double sinceLast = m_lastOffRouteTriggerTimestamp > 0.0 ? now - m_lastOffRouteTriggerTimestamp : 999.0;
        if (sinceLast >= kOffRouteReportSpacing) {
            m_lastOffRouteTriggerTimestamp = now;
            if (m_delegate)
                m_delegate->routeTrackingEngineDidDetectOffRoute(this, *location);
        }
        m_offRouteConsecutiveCount = 3;
    }
}

void RouteTrackingEngine::updateTickWithDeltaTime(double deltaTime)
{
    if (!m_hasActiveRoute || m_segmentCount == 0)
        return;
    const double now = m_clock.now();
    const double age = m_lastFixTimestamp > 0.0 ? now - m_lastFixTimestamp : 0.0;

    // Fix drought: coast, decelerating, then stop.
    if (age > 1.8 && m_smoothedSpeed > 0.1)
        m_smoothedSpeed = std::max(0.0, m_smoothedSpeed - 6.0 * deltaTime);
    if (age > 3.5)
        m_smoothedSpeed = 0.0;
    if (!m_isConfirmedOnRoute && m_offRouteConsecutiveCount >= 2)
        m_smoothedSpeed = 0.0;

    if (m_smoothedSpeed > 0.05)
        m_currentRouteDistance = std::min(m_currentRouteDistance + m_smoothedSpeed * deltaTime, m_totalRouteDistance);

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
