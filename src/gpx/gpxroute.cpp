/*
 * Finds a road route that follows a GPX file. loadPlan() has the file read on a pool thread, where
 * planFor() picks the line to follow and thins it to a request; the plan then comes back through
 * the main queue to the completions waiting for it. calculateRoutesFromFile() gives the request to
 * the routing service, has the returned roads compared with the file's line on a pool thread, and
 * then delivers them. The pool threads do not read or write the planner's members, which therefore
 * carry no lock.
 */
#include "gpx/gpxroute.h"

#include "platform/geo.h"
#include "platform/log.h"
#include "platform/mainqueue.h"

#include <QFileInfo>
#include <QThreadPool>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <memory>

namespace GpxRoutePlan {

namespace {

// Uses the reader's domain and NoPoints code, so a file without a usable line looks to callers
// like one without points; only the text differs.
Error noLine(const QString &fileName, const QString &why)
{
    return Error(QString::fromLatin1(GpxReader::kErrorDomain), GpxReader::NoPoints,
                 QStringLiteral("Il file GPX «%1» non ha un percorso da seguire: %2").arg(fileName, why));
}

} // namespace

std::optional<Plan> planFor(const GpxDocument &doc, const QString &fileName, Error *error)
{
    Plan plan;
    // The first route with two points or more is preferred to any track. A route of one point
    // gives no line and is passed over.
    const auto route = std::find_if(doc.routes.begin(), doc.routes.end(),
                                    [](const GpxRoute &r) { return r.points.size() >= 2; });
    if (route != doc.routes.end()) {
        plan.fromRoute = true;
        plan.title = route->name;
        for (const GpxPoint &p : route->points)
            plan.line.push_back(p.coordinate);
    } else {
        // All segments of all tracks are joined into one line in file order, breaks included. The
        // title is the first track name that is not empty.
        for (const GpxTrack &track : doc.tracks) {
            if (plan.title.isEmpty())
                plan.title = track.name;
            for (const GpxSegment &segment : track.segments)
                for (const GpxPoint &p : segment)
                    plan.line.push_back(p.coordinate);
        }
    }
    if (plan.title.isEmpty())
        plan.title = doc.name;
    // The last resort is the file's name without its final suffix: "alps.day1.gpx" gives
    // "alps.day1".
    if (plan.title.isEmpty())
        plan.title = QFileInfo(fileName).completeBaseName();

    auto fail = [&](const QString &why) -> std::optional<Plan> {
        if (error)
            *error = noLine(fileName, why);
        return std::nullopt;
    };
    if (plan.line.size() < 2)
        return fail(QStringLiteral("nessun itinerario o traccia con almeno due punti"));
    // The points of a short enough route are sent as they are, since each was set on purpose. A
    // track, or a longer route, is reduced to a spread of points.
    plan.request = plan.fromRoute && plan.line.size() <= std::size_t(kMaxRequestPoints) ? plan.line : thinned(plan.line);
    // Thinning drops repeats, so a track that never moves comes back with a single point.
    if (plan.request.size() < 2)
        return fail(QStringLiteral("tutti i punti coincidono"));
    return plan;
}

// Picks points evenly by distance along the line and not by index, so a stretch recorded densely,
// as at a halt, does not take most of them. The first and last points are kept.
std::vector<Coordinate> thinned(const std::vector<Coordinate> &line, int maxPoints)
{
    std::vector<Coordinate> points;
    points.reserve(line.size());
    // Only consecutive repeats go; a line that returns to an earlier place keeps both visits.
    for (const Coordinate &c : line) {
        if (points.empty() || !(points.back() == c))
            points.push_back(c);
    }
    if (points.size() <= std::size_t(std::max(maxPoints, 2)))
        return points;

    // The distance from the start to each point, never falling from one to the next.
    std::vector<double> along(points.size(), 0.0);
    for (std::size_t i = 1; i < points.size(); ++i)
        along[i] = along[i - 1] + geo::distance(points[i - 1], points[i]);
    const double length = along.back();
    const std::size_t last = points.size() - 1;

    std::vector<Coordinate> result{points.front()};
    std::size_t chosen = 0;
    std::size_t j = 0;
    for (int k = 1; k < maxPoints - 1; ++k) {
        // With 5 points on a line of 1000 m the targets are 250, 500 and 750 m; the two ends are
        // added outside the loop.
        const double target = length * k / (maxPoints - 1);
        // Moves j to the last point not beyond the target. The targets rise, so j never has to go
        // back and one pass serves them all.
        while (j + 1 < last && along[j + 1] <= target)
            ++j;
        // Takes the closer neighbour: with points at 200 and 280 m and a target of 250, the one at
        // 280 wins, 30 m against 50.
        const std::size_t nearest = (j + 1 <= last && along[j + 1] - target < target - along[j]) ? j + 1 : j;
        // Where points are sparse, several targets can share a neighbour. It is taken once and the
        // ends are left out, so the result may hold fewer than maxPoints but keeps the line's
        // order.
        if (nearest > chosen && nearest < last) {
            result.push_back(points[nearest]);
            chosen = nearest;
        }
    }
    result.push_back(points[last]);
    return result;
}

// The index is built from m_points, so that member must be initialised first; the order of
// declaration in the class decides this, not the order written here.
IndexedLine::IndexedLine(const std::vector<Coordinate> &line, double nearMeters)
    : m_points([&] {
          std::vector<MapPoint> points;
          points.reserve(line.size());
          for (const Coordinate &c : line)
              points.push_back(geo::mapPointForCoordinate(c));
          return points;
      }()),
      m_index(m_points, nearMeters)
{
}

bool IndexedLine::isNear(const Coordinate &c, double meters) const
{
    return m_index.isNear(c, meters);
}

// The part of the route's length, from 0 to 1, that lies farther than `meters` from the line.
// Going by length keeps a road with many close points from weighing more than a straight one.
double strayShare(const std::vector<Coordinate> &route, const IndexedLine &line, double meters)
{
    if (route.size() < 2)
        return 0.0;
    constexpr double kPieceMeters = 25.0;
    double total = 0.0, stray = 0.0;
    for (std::size_t i = 1; i < route.size(); ++i) {
        const double length = geo::distance(route[i - 1], route[i]);
        if (length <= 0)
            continue;
        const MapPoint a = geo::mapPointForCoordinate(route[i - 1]);
        const MapPoint b = geo::mapPointForCoordinate(route[i]);
        // A leg of 60 m makes 3 pieces of 20 m, tested at their middles, 10, 30 and 50 m along. If
        // one is off the line, 20 m count as stray. Testing just the leg's ends would miss a
        // detour between them.
        const int pieces = std::max(1, int(std::ceil(length / kPieceMeters)));
        for (int k = 0; k < pieces; ++k) {
            const double t = (k + 0.5) / pieces;
            const Coordinate middle = geo::coordinateForMapPoint(MapPoint{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)});
            if (!line.isNear(middle, meters))
                stray += length / pieces;
        }
        total += length;
    }
    // The total stays zero when all the route's points coincide.
    return total > 0 ? stray / total : 0.0;
}

double strayShare(const std::vector<Coordinate> &route, const std::vector<Coordinate> &line, double meters)
{
    if (route.size() < 2 || line.empty())
        return 0.0;
    return strayShare(route, IndexedLine(line, meters), meters);
}

// Checks the other way round from strayShare(): which of the given points the route fails to pass.
// The result holds positions in `points`, counted from 0 and in order.
std::vector<std::size_t> missedPoints(const std::vector<Coordinate> &points, const std::vector<Coordinate> &route,
                                      double meters)
{
    std::vector<std::size_t> missed;
    const IndexedLine near(route, meters);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!near.isNear(points[i], meters))
            missed.push_back(i);
    }
    return missed;
}

} // namespace GpxRoutePlan

namespace {

// A track is the road itself: the route should keep to it. A planned route's points lie on the
// roads but the lines between them cut across, so there the route should pass its points.
void reportStraying(const RouteInfo &route, const GpxRoutePlanner::LoadedPlan &loaded)
{
    // Only writes to the log: a route that strays is still offered.
    const GpxRoutePlan::Plan &plan = loaded.plan;
    const std::vector<Coordinate> &road = route.polyline->coordinates();
    if (loaded.track) {
        const double share = GpxRoutePlan::strayShare(road, *loaded.track);
        if (share > GpxRoutePlan::kStrayShareLimit)
            Log::line("GpxRoutePlanner", QStringLiteral("L'itinerario si scosta di oltre %1 m dalla traccia del file GPX per il "
                                                        "%2% della sua lunghezza: proposto comunque")
                                             .arg(GpxRoutePlan::kStrayMeters, 0, 'f', 0)
                                             .arg(share * 100, 0, 'f', 0));
        return;
    }
    const auto missed = GpxRoutePlan::missedPoints(plan.line, road);
    if (missed.empty())
        return;
    QStringList numbers;
    // Counted from 1 for the reader of the log, so position 0 appears as point 1.
    for (std::size_t i : missed)
        numbers << QString::number(i + 1);
    Log::line("GpxRoutePlanner", QStringLiteral("L'itinerario passa a oltre %1 m da %2 dei %3 punti del percorso GPX (%4): "
                                                "proposto comunque")
                                     .arg(GpxRoutePlan::kStrayMeters, 0, 'f', 0)
                                     .arg(missed.size())
                                     .arg(plan.line.size())
                                     .arg(numbers.join(QStringLiteral(", "))));
}

} // namespace

GpxRoutePlanner::LoadedPlan::LoadedPlan(GpxRoutePlan::Plan p) : plan(std::move(p))
{
    // Built for tracks alone, and its presence is what reportStraying() goes by. It reads the
    // member `plan`, as `p` has already been moved from. loadPlan() creates this object on the
    // pool thread, which keeps the indexing there.
    if (!plan.fromRoute)
        track = std::make_unique<const GpxRoutePlan::IndexedLine>(plan.line);
}

void GpxRoutePlanner::loadPlan(const QString &path, PlanCompletion completion)
{
    if (path == m_path && m_plan) {
        // Posted even though the plan is at hand, so a completion never runs before loadPlan() has
        // returned, whether the file was kept or had to be read.
        MainQueue::async(m_lifetime, [plan = m_plan, completion = std::move(completion)] { completion(plan, std::nullopt); });
        return;
    }
    // Looked up before this request joins the list, or it would find itself and no read would
    // start.
    const bool reading = std::any_of(m_waiting.begin(), m_waiting.end(), [&](const auto &w) { return w.first == path; });
    m_waiting.emplace_back(path, std::move(completion));
    // The latest path asked for is the one whose plan is kept. If A is asked for and then B, A's
    // completions are still answered when it is ready, but its plan is not stored.
    m_path = path;
    m_plan.reset();
    // A read of the same file is under way and will answer this request too.
    if (reading)
        return;
    // A long track takes seconds to read and index: never on the main thread.
    QThreadPool::globalInstance()->start([path, planner = Receiver(m_lifetime), this] {
        // `this` is only handed on to the main queue here; the work itself uses the captured path
        // and local values.
        Error error;
        std::shared_ptr<const LoadedPlan> loaded;
        if (auto doc = GpxReader::readFile(path, &error)) {
            if (auto plan = GpxRoutePlan::planFor(*doc, path, &error)) {
                doc.reset(); // the points are in the plan: the document's memory goes before the index's comes
                loaded = std::make_shared<const LoadedPlan>(std::move(*plan));
            }
        }
        MainQueue::async(planner, [this, path, loaded, error] {
            finishLoading(path, loaded, loaded ? std::nullopt : std::optional<Error>(error));
        });
    });
}

void GpxRoutePlanner::finishLoading(const QString &path, std::shared_ptr<const LoadedPlan> plan, std::optional<Error> error)
{
    // Without a plan the error is set, as loadPlan() passes one or the other. A failure is not
    // kept, so asking for the file again reads it again.
    if (!plan)
        Log::line("GpxRoutePlanner", QStringLiteral("File GPX non utilizzabile: %1").arg(error->localizedDescription));
    else if (path == m_path)
        m_plan = plan;
    // Taken out of m_waiting before any is called: a completion may call loadPlan(), which adds to
    // that list and would upset a loop over it.
    std::vector<PlanCompletion> done;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->first == path) {
            done.push_back(std::move(it->second));
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    // A completion may ask again or end the planner: nothing of it is touched after the first call.
    Receiver planner(m_lifetime);
    for (PlanCompletion &completion : done) {
        if (!planner.isAlive())
            return;
        if (completion)
            completion(plan, error);
    }
}

void GpxRoutePlanner::calculateRoutesFromFile(const QString &path, bool avoidTolls, bool avoidHighways,
                                              RoutingService::RoutesReportCompletion completion)
{
    loadPlan(path, [this, path, avoidTolls, avoidHighways, completion = std::move(completion)](
                       std::shared_ptr<const LoadedPlan> loaded, std::optional<Error> error) mutable {
        if (!loaded) {
            if (completion)
                completion(std::nullopt, error, AvoidanceReport());
            return;
        }
        Log::line("GpxRoutePlanner", QStringLiteral("Itinerario lungo %1 «%2» da %3: %4 punti, %5 nella richiesta")
                                         .arg(loaded->plan.fromRoute ? QStringLiteral("il percorso") : QStringLiteral("la traccia"),
                                              loaded->plan.title, path)
                                         .arg(loaded->plan.line.size())
                                         .arg(loaded->plan.request.size()));
        // The callbacks share ownership of `loaded`, so the plan being checked stays alive even if
        // another file replaces m_plan in the meantime.
        m_routing.calculateRouteThrough(
            loaded->plan.request, loaded->plan.title, avoidTolls, avoidHighways,
            [loaded, planner = Receiver(m_lifetime), completion = std::move(completion)](
                std::optional<RouteList> routes, std::optional<Error> error, AvoidanceReport report) {
                // With the planner gone the completion is dropped without being called.
                if (!planner.isAlive())
                    return;
                if (!routes) {
                    if (completion)
                        completion(std::nullopt, std::move(error), report);
                    return;
                }
                // The check reads the whole line of the file: off the main thread too.
                QThreadPool::globalInstance()->start([loaded, planner, completion, routes, error, report] {
                    for (const auto &route : *routes) {
                        if (route->polyline)
                            reportStraying(*route, *loaded);
                    }
                    // Posted after the check, so the log lines come before the routes are
                    // delivered; the routes are passed on as the service gave them.
                    MainQueue::async(planner, [completion, routes, error, report] {
                        if (completion)
                            completion(routes, error, report);
                    });
                });
            });
    });
}
