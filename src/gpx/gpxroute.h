#pragma once

#include "gpx/gpxreader.h"
#include "platform/lineindex.h"
#include "platform/mainqueue.h"
#include "routing/routingservice.h"

#include <QString>
#include <functional>
#include <memory>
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

// A line's map points with their index, for asking often whether points lie near it.
class IndexedLine {
public:
    IndexedLine(const std::vector<Coordinate> &line, double nearMeters = kStrayMeters);
    IndexedLine(const IndexedLine &) = delete;
    IndexedLine &operator=(const IndexedLine &) = delete;

    // Whether c lies within `meters` (at most the index's distance) of the line.
    bool isNear(const Coordinate &c, double meters) const;

private:
    std::vector<MapPoint> m_points;
    LineIndex m_index; // refers to m_points
};

// Share (0 to 1) of the route's length that lies farther than `meters` from the line.
double strayShare(const std::vector<Coordinate> &route, const IndexedLine &line, double meters = kStrayMeters);
double strayShare(const std::vector<Coordinate> &route, const std::vector<Coordinate> &line, double meters = kStrayMeters);
// Indices of the points that lie farther than `meters` from the route.
std::vector<std::size_t> missedPoints(const std::vector<Coordinate> &points, const std::vector<Coordinate> &route,
                                      double meters = kStrayMeters);

} // namespace GpxRoutePlan

// Reads a GPX file (off the main thread, once while it is the planner's file) and asks the
// routing service for the route along it. Nothing is delivered once the planner is gone.
class GpxRoutePlanner {
public:
    // A file read and planned, with its track indexed for the check of the answers.
    struct LoadedPlan {
        explicit LoadedPlan(GpxRoutePlan::Plan p);
        GpxRoutePlan::Plan plan;
        std::unique_ptr<const GpxRoutePlan::IndexedLine> track; // for a track only
    };
    using PlanCompletion = std::function<void(std::shared_ptr<const LoadedPlan> plan, std::optional<Error> error)>;

    explicit GpxRoutePlanner(RoutingService &routing) : m_routing(routing) {}

    // Returns at once; the completion runs exactly once on the main thread with the plan or the
    // reader's error (logged). The last file read well is kept: asking for it again reads nothing.
    void loadPlan(const QString &path, PlanCompletion completion);

    // Returns at once; the completion runs exactly once on the main thread with (one route, none,
    // report) or (none, error, empty report). An unreadable file changes nothing and gives the
    // reader's error. A route that strays from the file's track, or misses its route points, is
    // logged (checked off the main thread) and still handed on.
    void calculateRoutesFromFile(const QString &path, bool avoidTolls, bool avoidHighways,
                                 RoutingService::RoutesReportCompletion completion);

private:
    void finishLoading(const QString &path, std::shared_ptr<const LoadedPlan> plan, std::optional<Error> error);

    RoutingService &m_routing;
    QString m_path;                           // the file read last, or being read
    std::shared_ptr<const LoadedPlan> m_plan; // its plan once read
    std::vector<std::pair<QString, PlanCompletion>> m_waiting; // asked while their file is being read
    Lifetime m_lifetime;
};
