#pragma once

#include "gpx/gpxreader.h"
#include "platform/mainqueue.h"
#include "routing/routingservice.h"

#include <QString>
#include <optional>
#include <vector>

// A planned route or a recorded track from a GPX file, turned into a route to drive.
namespace GpxRoutePlan {

inline constexpr int kMaxRequestPoints = 25;
inline constexpr double kStrayMeters = 150.0;
inline constexpr double kStrayShareLimit = 0.10;

// What a file asks to follow: its first route with two points or more, else all of its track
// points in order (segments and tracks joined).
struct Plan {
    QString title;                   // the route's or track's name, else the file's, else the file name
    std::vector<Coordinate> line;    // every point, for comparing the answer with
    std::vector<Coordinate> request; // at most 25: start, pass-through points, destination
    bool fromRoute = false;
};

// None and *error (naming the file) when the document has nothing to follow (waypoints only, a
// single point, or points that all coincide).
std::optional<Plan> planFor(const GpxDocument &doc, const QString &fileName, Error *error);

// At most `maxPoints` of the line's points, spread by distance along it: the first, the last,
// and between them the points nearest to equal steps of length. Repeated points are dropped.
std::vector<Coordinate> thinned(const std::vector<Coordinate> &line, int maxPoints = kMaxRequestPoints);

// Share (0 to 1) of the route's length that lies farther than `meters` from the line.
double strayShare(const std::vector<Coordinate> &route, const std::vector<Coordinate> &line, double meters = kStrayMeters);
// Indices of the points that lie farther than `meters` from the route.
std::vector<std::size_t> missedPoints(const std::vector<Coordinate> &points, const std::vector<Coordinate> &route,
                                      double meters = kStrayMeters);

} // namespace GpxRoutePlan

// Reads a GPX file and asks the routing service for the route along it. Nothing is delivered
// once the planner is gone.
class GpxRoutePlanner {
public:
    explicit GpxRoutePlanner(RoutingService &routing) : m_routing(routing) {}

    // Returns at once; the completion runs exactly once on the main thread with (one route, none,
    // report) or (none, error, empty report). An unreadable file changes nothing and gives the
    // reader's error. A route that strays from the file's track, or misses its route points, is
    // logged and still handed on.
    void calculateRoutesFromFile(const QString &path, bool avoidTolls, bool avoidHighways,
                                 RoutingService::RoutesReportCompletion completion);

private:
    RoutingService &m_routing;
    Lifetime m_lifetime;
};
