#pragma once

#include "platform/coordinate.h"
#include "routing/routeinfo.h"

#include <cstdint>
#include <limits>
#include <memory>

class Clock;
class RouteTrackingEngine;

// The engine's reports; every operation is optional. Called synchronously from
// processGPSLocation / updateTickWithDeltaTime, which may clear or replace the route.
class RouteTrackingEngineDelegate {
public:
    virtual ~RouteTrackingEngineDelegate() = default;
    virtual void routeTrackingEngineDidAdvanceToStepIndex(RouteTrackingEngine *engine, uint32_t stepIndex,
                                                          double remainingDistanceToStep)
    {
        (void)engine, (void)stepIndex, (void)remainingDistanceToStep;
    }
    virtual void routeTrackingEngineDidArriveAtDestination(RouteTrackingEngine *engine) { (void)engine; }
    virtual void routeTrackingEngineDidDetectOffRoute(RouteTrackingEngine *engine, const LocationFix &location)
    {
        (void)engine, (void)location;
    }
};

// One polyline segment in Web-Mercator map points, computed once per route.
struct RouteSegment {
    MapPoint startPoint;
    MapPoint endPoint;
    double length = 0.0;        // metres
    double startDistance = 0.0; // metres from the start of the line
    double endDistance = 0.0;
    double bearing = 0.0; // degrees in [0, 360), 0 = north
    double deltaX = 0.0;  // map points
    double deltaY = 0.0;
    double lengthSquared = 0.0;
};

// Follows the vehicle along one route: a progress (metres along the polyline) moved by dead
// reckoning at every frame and pulled towards each fix's projection. Main thread only.
// Nothing is allocated per tick or per fix: the per-route arrays are made when a route is set.
class RouteTrackingEngine {
public:
    explicit RouteTrackingEngine(Clock &clock);
    ~RouteTrackingEngine();
    RouteTrackingEngine(const RouteTrackingEngine &) = delete;
    RouteTrackingEngine &operator=(const RouteTrackingEngine &) = delete;

    // Not owned; must outlive the engine or be reset to null first.
    RouteTrackingEngineDelegate *delegate() const { return m_delegate; }
    void setDelegate(RouteTrackingEngineDelegate *delegate) { m_delegate = delegate; }

    const std::shared_ptr<RouteInfo> &activeRoute() const { return m_activeRoute; }
    bool hasActiveRoute() const { return m_hasActiveRoute; }
    Coordinate currentCoordinate() const { return m_currentCoordinate; }
    double currentHeading() const { return m_currentHeading; }
    double smoothedSpeed() const { return m_smoothedSpeed; }
    double currentRouteDistance() const { return m_currentRouteDistance; }
    double totalRouteDistance() const { return m_totalRouteDistance; }
    uint32_t currentStepIndex() const { return m_currentStepIndex; }
    uint32_t currentRoadStepIndex() const { return m_currentRoadStepIndex; }
    double remainingDistanceToStep() const { return m_remainingDistanceToStep; }
    double remainingDistanceToDestination() const { return m_remainingDistanceToDestination; }
    double remainingDuration() const { return m_remainingDuration; }
    bool isConfirmedOnRoute() const { return m_isConfirmedOnRoute; }
    double lastGPSPerpendicularDistance() const { return m_lastGPSPerpendicularDistance; }

    void setActiveRoute(std::shared_ptr<RouteInfo> route, const LocationFix *initialLocation = nullptr);
    void clearActiveRoute();
    // The direction of travel comes from the fix's own course, else from the movement between
    // fixes; `heading` (a compass in a car points wherever the device is mounted) is not used.
    void processGPSLocation(const LocationFix *location, double heading);
    void processGPSLocation(const LocationFix &location, double heading) { processGPSLocation(&location, heading); }
    void updateTickWithDeltaTime(double deltaTime);

    void projectCoordinateOnAllSegments(const Coordinate &coordinate, double *outDistanceToPolyline,
                                        double *outProgressDistance, uint32_t *outSegmentIndex) const;
    void projectCoordinate(const Coordinate &coordinate, uint32_t fromSegment, uint32_t toSegment,
                           double *outDistanceToPolyline, double *outProgressDistance,
                           uint32_t *outSegmentIndex) const;
    void updateCoordinatesForCurrentProgress();
    void updateRemainingMetrics();
    void freeBuffers();

    // Read access for tests and tools.
    uint32_t segmentCount() const { return m_segmentCount; }
    uint32_t stepCount() const { return m_stepCount; }
    uint32_t currentSegmentIndex() const { return m_currentSegmentIndex; }
    const RouteSegment *segments() const { return m_segments.get(); }
    const double *stepProgress() const { return m_stepProgress.get(); }
    int32_t offRouteConsecutiveCount() const { return m_offRouteConsecutiveCount; }

    // Whether a far fix is waiting for the following fixes to confirm it, and how many agree so far.
    uint32_t heldFixCount() const { return m_candidateCount; }
    // Fixes are missing while the route runs through a tunnel: the marker coasts on.
    bool isCoastingThroughTunnel() const { return m_droughtMode == 2; }
    // The direction of travel the last fix was judged by, in degrees; negative when unknown.
    double travelBearing() const { return m_travelBearing; }

private:
    // Which way the vehicle goes, and how far a stretch may turn from it and still run that way.
    struct TravelDirection {
        double bearing = -1.0; // degrees; negative when unknown
        double tolerance = 90.0;
        // From the fix's course: firm enough to overrule the stretch nearest the progress. The
        // movement between fixes lags in bends and only chooses between stretches that fit.
        bool firm = false;
        bool isKnown() const { return bearing >= 0.0; }
    };
    struct Projection {
        double distance = std::numeric_limits<double>::max();
        double progress = 0.0;
        uint32_t segment = 0;
    };
    // Projects onto segments [from, to], improving *any (every segment) and, when given with a
    // known direction, *agreeing (segments that run that way, within `agreeingReach` metres).
    void projectDirected(const MapPoint &point, uint32_t fromSegment, uint32_t toSegment,
                         const TravelDirection &direction, double agreeingReach, Projection *any,
                         Projection *agreeing) const;
    bool runsAlong(uint32_t segment, const TravelDirection &direction) const;
    // The agreeing projection where it lies within `threshold` of the fix, else the nearest one.
    static const Projection &preferAgreeing(const Projection &any, const Projection &agreeing, double threshold);
    // The direction of travel for a fix at `point`: its course while moving, else the bearing of
    // the movement since a recent fix far enough away to tell; unknown when neither.
    TravelDirection directionOfTravel(const LocationFix &location, const MapPoint &point, double now,
                                      double accuracy) const;
    void rememberFix(const MapPoint &point, double now);

    // Where a fix may move the progress: from the last accepted fix, the time since it at a
    // generous speed, and the fix's accuracy.
    void plausibleRange(double now, double speed, double allowance, double *low, double *high) const;
    // Segments whose stretch overlaps [low, high] metres.
    void segmentsCovering(double low, double high, uint32_t *first, uint32_t *last) const;
    // Where dead reckoning may carry the marker without fixes from `progress`: the end of the
    // tunnel it is in plus a margin, or a negative value outside tunnels.
    double tunnelCoastLimit(double progress) const;
    void acceptProgress(double projected, double now);

    // Segments whose stretch overlaps [low, high], projected with the direction preference; a
    // point beyond the range on a long segment is brought back to the range's end.
    Projection projectWithinRange(const MapPoint &point, double low, double high, const TravelDirection &direction,
                                  double threshold) const;

    Clock &m_clock;
    RouteTrackingEngineDelegate *m_delegate = nullptr;

    std::shared_ptr<RouteInfo> m_activeRoute;
    bool m_hasActiveRoute = false;
    Coordinate m_currentCoordinate;
    double m_currentHeading = 0.0;
    double m_smoothedSpeed = 0.0;
    double m_currentRouteDistance = 0.0;
    double m_totalRouteDistance = 0.0;
    uint32_t m_currentStepIndex = 0;
    uint32_t m_currentRoadStepIndex = 0;
    double m_remainingDistanceToStep = 0.0;
    double m_remainingDistanceToDestination = 0.0;
    double m_remainingDuration = 0.0;
    bool m_isConfirmedOnRoute = false;
    double m_lastGPSPerpendicularDistance = 0.0;

    std::unique_ptr<RouteSegment[]> m_segments;
    uint32_t m_segmentCount = 0;
    std::unique_ptr<double[]> m_stepProgress;
    uint32_t m_stepCount = 0;
    bool m_stepProgressSorted = false;
    uint32_t m_currentSegmentIndex = 0;
    // Intervals run on the monotonic media time; a time of kNever means none yet.
    static constexpr double kNever = -1.0e300;
    double m_lastFixTimestamp = kNever;
    double m_lastFixProjectedProgress = 0.0; // of the last accepted fix
    double m_lastAcceptedTimestamp = kNever;
    double m_lastAcceptedSpeed = 0.0;
    bool m_progressTrusted = false; // false until the progress stems from a fix on the line
    int32_t m_offRouteConsecutiveCount = 0;
    double m_firstOffRouteTimestamp = kNever;
    double m_lastOffRouteTriggerTimestamp = kNever;
    // The highest progress an accepted fix left: the progress goes back from it by the allowance
    // at most, unless the following fixes agree on a stretch further back.
    double m_acceptedHigh = 0.0;
    // Recent fixes (newest at m_recentNext - 1) for the direction of travel without a course.
    struct RecentFix {
        MapPoint point;
        double time = 0.0;
    };
    static constexpr uint32_t kRecentFixes = 16;
    RecentFix m_recentFixes[kRecentFixes];
    uint32_t m_recentCount = 0;
    uint32_t m_recentNext = 0;
    double m_travelBearing = -1.0;
    // A fix far along the line from the accepted progress, waiting for agreement.
    uint32_t m_candidateCount = 0;
    double m_candidateProgress = 0.0;
    double m_candidateTimestamp = kNever;
    // Fix drought: 0 not yet judged, 1 ordinary (slow down and stop), 2 coasting through a tunnel.
    int m_droughtMode = 0;
    double m_coastLimit = 0.0;
    // Map-point y range of the route, for a safe lower bound on distances in long scans.
    double m_minY = 0.0;
    double m_maxY = 0.0;
};
