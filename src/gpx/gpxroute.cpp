/*
 * Turns a GPX document into a routing request and compares the answer with the file. planFor()
 * chooses the line to follow and reduces it to the points to ask for. calculateRoutesFromFile()
 * reads the file, sends those points to m_routing and keeps the plan until the answer comes, when
 * reportStraying() measures each route that has a polyline against the full line. That comparison
 * only writes to the log: a route that strays is still passed to the caller.
 */
#include "gpx/gpxroute.h"

#include "platform/geo.h"
#include "platform/log.h"
#include "platform/mainqueue.h"

#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <memory>

namespace GpxRoutePlan {

namespace {

// Uses the reader's domain and its NoPoints code, so a file with no line to follow looks to
// callers like a file with no points; only the text differs.
Error noLine(const QString &fileName, const QString &why)
{
    return Error(QString::fromLatin1(GpxReader::kErrorDomain), GpxReader::NoPoints,
                 QStringLiteral("Il file GPX «%1» non ha un percorso da seguire: %2").arg(fileName, why));
}

// Distance in metres from a map point to the segment a–b (a point when a = b).
double metersToSegment(const MapPoint &p, const MapPoint &a, const MapPoint &b, double pointsPerMeter)
{
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    // t is the place along the segment nearest to p, 0 at a and 1 at b; the clamp measures points
    // beyond an end to that end. With a = (0,0), b = (10,0) and p = (13,4), t is 1.3, clamped to
    // 1, and the distance is 5 map points.
    double t = length2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return std::sqrt(ex * ex + ey * ey) / pointsPerMeter;
}

} // namespace

std::optional<Plan> planFor(const GpxDocument &doc, const QString &fileName, Error *error)
{
    Plan plan;
    // The first route with two points or more wins over the tracks; shorter ones are passed over.
    // Waypoints are not used for the line.
    const auto route = std::find_if(doc.routes.begin(), doc.routes.end(),
                                    [](const GpxRoute &r) { return r.points.size() >= 2; });
    if (route != doc.routes.end()) {
        plan.fromRoute = true;
        plan.title = route->name;
        for (const GpxPoint &p : route->points)
            plan.line.push_back(p.coordinate);
    } else {
        // The segments of all tracks are joined in file order, so a gap between two of them
        // becomes a straight piece of the line. The title is the first track name that is not
        // empty.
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
    // Last resort: the file name without its folder and last suffix, so "giro.lago.gpx" gives
    // "giro.lago".
    if (plan.title.isEmpty())
        plan.title = QFileInfo(fileName).completeBaseName();

    auto fail = [&](const QString &why) -> std::optional<Plan> {
        if (error)
            *error = noLine(fileName, why);
        return std::nullopt;
    };
    if (plan.line.size() < 2)
        return fail(QStringLiteral("nessun itinerario o traccia con almeno due punti"));
    // A route that fits in one request is sent exactly as written, since its points were chosen to
    // be passed. Longer routes and tracks are thinned, while plan.line keeps all the points for
    // the later comparison.
    plan.request = plan.fromRoute && plan.line.size() <= std::size_t(kMaxRequestPoints) ? plan.line : thinned(plan.line);
    // thinned() folds consecutive repeats, so a recording that stays on one spot shrinks to a
    // single point.
    if (plan.request.size() < 2)
        return fail(QStringLiteral("tutti i punti coincidono"));
    return plan;
}

// Picks points spread evenly along the length of the line, always from those given and never in
// between. The first and last are kept, so a limit below 2 still gives two points. Consecutive
// repeats go first, and a line that then fits is returned whole.
std::vector<Coordinate> thinned(const std::vector<Coordinate> &line, int maxPoints)
{
    std::vector<Coordinate> points;
    points.reserve(line.size());
    for (const Coordinate &c : line) {
        if (points.empty() || !(points.back() == c))
            points.push_back(c);
    }
    if (points.size() <= std::size_t(std::max(maxPoints, 2)))
        return points;

    std::vector<double> along(points.size(), 0.0);
    for (std::size_t i = 1; i < points.size(); ++i)
        along[i] = along[i - 1] + geo::distance(points[i - 1], points[i]);
    const double length = along.back();
    const std::size_t last = points.size() - 1;

    std::vector<Coordinate> result{points.front()};
    std::size_t chosen = 0;
    std::size_t j = 0;
    for (int k = 1; k < maxPoints - 1; ++k) {
        // The targets divide the length evenly: with 1000 m and five points they are 250, 500 and
        // 750 m, the two ends supplying 0 and 1000.
        const double target = length * k / (maxPoints - 1);
        // Stops at the last point not beyond the target. Targets grow with k, so j need not go
        // back and one pass over the line serves them all.
        while (j + 1 < last && along[j + 1] <= target)
            ++j;
        // Takes the closer neighbour, the earlier one on a tie. With points at 240 and 270 m and a
        // target of 250 m, the one at 240 wins.
        const std::size_t nearest = (j + 1 <= last && along[j + 1] - target < target - along[j]) ? j + 1 : j;
        // Where points are sparse, several targets can share a nearest point; it is added once, so
        // the result may hold fewer than maxPoints. The last point is left to the push after the
        // loop.
        if (nearest > chosen && nearest < last) {
            result.push_back(points[nearest]);
            chosen = nearest;
        }
    }
    result.push_back(points[last]);
    return result;
}

namespace {

// Whether points lie near a line. Consecutive questions usually concern neighbouring parts of it,
// so each search starts where the last one found the line.
class NearLine {
public:
    explicit NearLine(const std::vector<Coordinate> &line)
    {
        m_points.reserve(line.size());
        for (const Coordinate &c : line)
            m_points.push_back(geo::mapPointForCoordinate(c));
        // A single point counts as one segment from that point to itself.
        m_segments = m_points.size() > 1 ? m_points.size() - 1 : 1;
    }

    bool isNear(const MapPoint &p, double meters, double pointsPerMeter)
    {
        if (m_points.empty())
            return false;
        // Searches outwards from the last hit, so with m_hint at 5 the order is 5, 6, 4, 7, 3. It
        // stops at the first segment within reach, which need not be the nearest. A miss visits
        // the whole line and leaves m_hint as it was.
        for (std::size_t step = 0; step < m_segments; ++step) {
            const std::size_t ahead = m_hint + step;
            if (ahead < m_segments && distance(ahead, p, pointsPerMeter) <= meters) {
                m_hint = ahead;
                return true;
            }
            // step <= m_hint keeps the unsigned subtraction from wrapping; step > 0 avoids testing
            // the hint's own segment twice.
            if (step > 0 && step <= m_hint && distance(m_hint - step, p, pointsPerMeter) <= meters) {
                m_hint -= step;
                return true;
            }
        }
        return false;
    }

private:
    double distance(std::size_t segment, const MapPoint &p, double pointsPerMeter) const
    {
        // The min keeps the second index in range for a line of one point.
        return metersToSegment(p, m_points[segment], m_points[std::min(segment + 1, m_points.size() - 1)], pointsPerMeter);
    }

    std::vector<MapPoint> m_points;
    std::size_t m_segments = 1;
    std::size_t m_hint = 0;
};

} // namespace

// Returns a share from 0 to 1 of the route's length. A route of fewer than two points, or an empty
// line, gives 0.
double strayShare(const std::vector<Coordinate> &route, const std::vector<Coordinate> &line, double meters)
{
    if (route.size() < 2 || line.empty())
        return 0.0;
    NearLine near(line);
    constexpr double kPieceMeters = 25.0;
    double total = 0.0, stray = 0.0;
    for (std::size_t i = 1; i < route.size(); ++i) {
        const double length = geo::distance(route[i - 1], route[i]);
        if (length <= 0)
            continue;
        const MapPoint a = geo::mapPointForCoordinate(route[i - 1]);
        const MapPoint b = geo::mapPointForCoordinate(route[i]);
        const double perMeter = geo::mapPointsPerMeterAtLatitude((route[i - 1].latitude + route[i].latitude) / 2);
        // Each piece is judged by its midpoint and counts with its own length. A leg of 60 m makes
        // 3 pieces of 20 m, with midpoints at 1/6, 1/2 and 5/6; if one of them is off the line, 20
        // m are added to stray.
        const int pieces = std::max(1, int(std::ceil(length / kPieceMeters)));
        for (int k = 0; k < pieces; ++k) {
            const double t = (k + 0.5) / pieces;
            if (!near.isNear(MapPoint{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}, meters, perMeter))
                stray += length / pieces;
        }
        total += length;
    }
    return total > 0 ? stray / total : 0.0;
}

// Returns zero-based indexes in rising order. Only nearness is tested, not whether the route meets
// the points in their order; with an empty route every point is missed.
std::vector<std::size_t> missedPoints(const std::vector<Coordinate> &points, const std::vector<Coordinate> &route,
                                      double meters)
{
    std::vector<std::size_t> missed;
    NearLine near(route);
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!near.isNear(geo::mapPointForCoordinate(points[i]), meters, geo::mapPointsPerMeterAtLatitude(points[i].latitude)))
            missed.push_back(i);
    }
    return missed;
}

} // namespace GpxRoutePlan

namespace {

// A track is the road itself: the route should keep to it. A planned route's points lie on the
// roads but the lines between them cut across, so there the route should pass its points.
void reportStraying(const RouteInfo &route, const GpxRoutePlan::Plan &plan)
{
    // The polyline must not be null; the caller checks it.
    const std::vector<Coordinate> &road = route.polyline->coordinates();
    if (!plan.fromRoute) {
        const double share = GpxRoutePlan::strayShare(road, plan.line);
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
    // Numbered from 1 in the log, so index 0 is reported as point 1.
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

void GpxRoutePlanner::calculateRoutesFromFile(const QString &path, bool avoidTolls, bool avoidHighways,
                                              RoutingService::RoutesReportCompletion completion)
{
    Error error;
    std::optional<GpxRoutePlan::Plan> plan;
    // Both steps write to the same error, so whichever fails has filled it in for the branch
    // below.
    if (auto doc = GpxReader::readFile(path, &error))
        plan = GpxRoutePlan::planFor(*doc, path, &error);
    if (!plan) {
        Log::line("GpxRoutePlanner", QStringLiteral("File GPX non utilizzabile: %1").arg(error.localizedDescription));
        // Completion goes through the main queue instead of being called from here. The lambda
        // holds its own copies, because the locals end with this method.
        MainQueue::async(m_lifetime, [completion = std::move(completion), error] {
            if (completion)
                completion(std::nullopt, error, AvoidanceReport());
        });
        return;
    }
    Log::line("GpxRoutePlanner", QStringLiteral("Itinerario lungo %1 «%2» da %3: %4 punti, %5 nella richiesta")
                                     .arg(plan->fromRoute ? QStringLiteral("il percorso") : QStringLiteral("la traccia"),
                                          plan->title, path)
                                     .arg(plan->line.size())
                                     .arg(plan->request.size()));
    // Shared so that the plan outlives this call. The lambda copies the pointer and must not move
    // it: the other arguments of the same call read through it, and their order of evaluation is
    // not fixed.
    auto shared = std::make_shared<const GpxRoutePlan::Plan>(std::move(*plan));
    m_routing.calculateRouteThrough(
        shared->request, shared->title, avoidTolls, avoidHighways,
        [plan = shared, planner = Receiver(m_lifetime), completion = std::move(completion)](
            std::optional<RouteList> routes, std::optional<Error> error, AvoidanceReport report) {
            // Once the planner's lifetime has ended, the answer is dropped and completion is not
            // called.
            if (!planner.isAlive())
                return;
            if (routes) {
                for (const auto &route : *routes) {
                    // A route without a polyline skips the comparison but is still delivered.
                    if (route->polyline)
                        reportStraying(*route, *plan);
                }
            }
            if (completion)
                completion(std::move(routes), std::move(error), report);
        });
}
