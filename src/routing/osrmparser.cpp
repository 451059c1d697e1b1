/*
 * Builds the text of OSRM request addresses and turns the JSON answers into the program's own
 * records. parseRoutes handles one route at a time: it drops near repeats, reads the geometry,
 * joins the steps of the legs into one list and gathers tunnel ranges, road classes, speed counts
 * and street totals, from which the record is finished. parseNearest reads the smaller answer that
 * snaps a point to a road. The simdjson values are views into the parsed document, so each
 * ThreadParser stays in scope until its answer has been copied out. OSRM puts longitude first in
 * both directions, while Coordinate takes latitude first.
 */
#include "routing/osrmparser.h"

#include "platform/geo.h"
#include "platform/log.h"
#include "roaddata/fuelpriceservice.h"
#include "routing/instructiontext.h"
#include "routing/jsonutil.h"
#include "routing/routesummary.h"

#include <algorithm>
#include <cmath>

using namespace routejson;

namespace OsrmParser {

// The start and the destination are written longitude first: latitude 45.5, longitude 9.25 becomes
// "9.250000,45.500000". Swapping the arguments would still give a well-formed address, but for
// another place.
QString requestAddress(const QString &base, const char *path, const Coordinate &from, const Coordinate &to,
                       const QString &exclude)
{
    QString address = base + QLatin1String(path)
        + QString::asprintf("%.6f,%.6f;%.6f,%.6f", from.longitude, from.latitude, to.longitude, to.latitude)
        + QLatin1String(kQuery);
    // The fixed query has already opened with "?", so the classes join it with "&". Without
    // classes the parameter is left out altogether rather than sent empty.
    if (!exclude.isEmpty())
        address += QStringLiteral("&exclude=") + exclude;
    return address;
}

QString viaRequestAddress(const QString &base, const char *path, const Coordinate &from, const Coordinate &via,
                          const Coordinate &to, const QString &exclude)
{
    // With three points the general builder writes "waypoints=0;2", which names only the two ends,
    // so the via point does not split the route into legs.
    return throughRequestAddress(base, path, {from, via, to}, exclude);
}

QString nearestAddress(const QString &base, const char *path, const Coordinate &point)
{
    return base + QLatin1String(path) + QString::asprintf("%.6f,%.6f", point.longitude, point.latitude);
}

std::optional<Coordinate> parseNearest(QByteArrayView data, QString *why, bool *noRoad)
{
    // Each failure leaves through here. Both pointers may be null; when noRoad is given it is
    // written on failure and on success alike, so the caller need not set it beforehand. The text
    // in *why is written only on failure.
    auto fail = [why, noRoad](const QString &text, bool road) -> std::optional<Coordinate> {
        if (why)
            *why = text;
        if (noRoad)
            *noRoad = road;
        return std::nullopt;
    };
    ThreadParser parser;
    element root;
    if (auto code = parser.parse(data.data(), size_t(data.size())).get(root); code != simdjson::SUCCESS)
        return fail(decodeError(code).localizedDescription, false);
    object top;
    // A body can be valid JSON and still be a list or a bare number; the member lookups below need
    // an object.
    if (root.get_object().get(top) != simdjson::SUCCESS)
        return fail(QStringLiteral("risposta non valida"), false);
    bool hasCode = false;
    const QString code = stringMember(top, "code", &hasCode);
    // A missing code reads as a null string, which also differs from "Ok" and so ends up here.
    // hasCode then tells it from a code that is present but odd, and the text says "Sconosciuto"
    // for it.
    if (code != QLatin1String("Ok")) {
        const QString message = stringMember(top, "message");
        return fail(QStringLiteral("OSRM code: %1%2")
                        .arg(hasCode ? code : QStringLiteral("Sconosciuto"),
                             message.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(message)),
                    code == QLatin1String("NoSegment"));
    }
    array waypoints, location;
    // The order of the tests matters: waypoints.at(0) is reached only when the list is not empty,
    // and the size test on location is what allows value_unsafe() on its first two entries below.
    // A missing or empty waypoint list counts as no road found.
    if (top["waypoints"].get_array().get(waypoints) != simdjson::SUCCESS || waypoints.size() == 0
        || waypoints.at(0).at_key("location").get_array().get(location) != simdjson::SUCCESS || location.size() < 2)
        return fail(QStringLiteral("nessuna strada nella risposta"), true);
    // Index 1 is the latitude and index 0 the longitude. An entry that is not a number reads as
    // 0.0, and isValid() then has the last word on the pair.
    const Coordinate snapped(number(location.at(1).value_unsafe()), number(location.at(0).value_unsafe()));
    if (!snapped.isValid())
        return fail(QStringLiteral("posizione non valida"), true);
    if (noRoad)
        *noRoad = false;
    return snapped;
}

// The result goes straight into the "exclude" parameter of the address builders. The null string
// for no wishes makes them leave the parameter out.
QString excludeClasses(bool avoidTolls, bool avoidHighways)
{
    if (avoidTolls && avoidHighways)
        return QStringLiteral("toll,motorway");
    if (avoidTolls)
        return QStringLiteral("toll");
    if (avoidHighways)
        return QStringLiteral("motorway");
    return QString();
}

QString throughRequestAddress(const QString &base, const char *path, const std::vector<Coordinate> &points,
                              const QString &exclude)
{
    QString address = base + QLatin1String(path);
    // Only the points after the first get a leading ";", so the list has no separator at either
    // end.
    for (std::size_t i = 0; i < points.size(); ++i)
        address += QString::asprintf(i ? ";%.6f,%.6f" : "%.6f,%.6f", points[i].longitude, points[i].latitude);
    // Naming just the first and last index makes the points between them pass-through points: four
    // points give "0;3". The empty case is handled apart because size() - 1 is unsigned and would
    // wrap round to a huge number.
    address += QLatin1String(kThroughQuery)
        + QStringLiteral("&waypoints=0;%1").arg(points.empty() ? 0 : points.size() - 1);
    if (!exclude.isEmpty())
        address += QStringLiteral("&exclude=") + exclude;
    return address;
}

namespace {

// Makes one step record from a step object. Missing members leave zeros, empty texts or the
// record's defaults, so a sparse step still gives a usable record. The texts are copied, so the
// step may outlive the parsed document.
std::shared_ptr<ManeuverStep> buildStep(object s, bool italian)
{
    auto step = std::make_shared<ManeuverStep>();
    step->distance = numberMember(s, "distance");
    step->duration = numberMember(s, "duration");
    step->streetName = stringMember(s, "name");
    step->ref = stringMember(s, "ref");
    // A road with a number but no name takes the number as its name: name "" with ref "A4" gives
    // "A4". This comes before the speed limit and the instruction are worked out, since both are
    // given the name, and the street totals in parseRoutes use it too.
    if (step->streetName.isEmpty() && !step->ref.isEmpty())
        step->streetName = step->ref;
    step->speedLimit = RouteText::deduceSpeedLimit(step->ref, step->streetName, step->distance, step->duration);
    object maneuver;
    // A negative value stands for "no bearing given"; accepted bearings run from 0 to 360, so the
    // two cannot be confused.
    double bearingAfter = -1.0;
    if (s["maneuver"].get_object().get(maneuver) == simdjson::SUCCESS) {
        step->type = stringMember(maneuver, "type");
        step->modifier = stringMember(maneuver, "modifier");
        array location;
        if (maneuver["location"].get_array().get(location) == simdjson::SUCCESS && location.size() >= 2)
            step->coordinate = Coordinate(number(location.at(1).value_unsafe()), number(location.at(0).value_unsafe()));
        int64_t exit = 0;
        // Only exits 1 to 99 are taken, which also keeps the narrowing cast in range. For another
        // value the step keeps its default exit number.
        if (integerMember(maneuver, "exit", &exit) && exit > 0 && exit < 100)
            step->exitNumber = int32_t(exit);
        double bearing = 0.0;
        if (maneuver["bearing_after"].get_double().get(bearing) == simdjson::SUCCESS && bearing >= 0.0 && bearing <= 360.0)
            bearingAfter = bearing;
    }
    // The instruction comes last because it is put together from the type, modifier, exit number,
    // bearing and street name settled above.
    step->instruction = RouteText::osrmInstruction({step->type, step->modifier, step->exitNumber, bearingAfter},
                                                   step->streetName, italian);
    return step;
}

// Reads the route's GeoJSON line. A malformed pair is skipped and the rest is kept, so the result
// can be shorter than the server's list; with no geometry it is empty, and parseRoutes then skips
// the route.
std::vector<Coordinate> readCoordinates(object route)
{
    std::vector<Coordinate> points;
    array coordinates;
    if (route.at_pointer("/geometry/coordinates").get_array().get(coordinates) != simdjson::SUCCESS)
        return points;
    points.reserve(coordinates.size());
    for (element pair : coordinates) {
        array a;
        if (pair.get_array().get(a) != simdjson::SUCCESS)
            continue;
        // Values after the second, such as a height, are ignored. Each step of the iterator is
        // checked against the end, so pairs of zero or one entry are passed over.
        auto it = a.begin();
        if (it == a.end())
            continue;
        double lon, lat;
        if ((*it).get_double().get(lon) != simdjson::SUCCESS)
            continue;
        ++it;
        if (it == a.end() || (*it).get_double().get(lat) != simdjson::SUCCESS)
            continue;
        // The pair arrives as longitude, latitude and is turned round here.
        points.emplace_back(lat, lon);
    }
    return points;
}

// Number of points of a step's own geometry; 0 when it has none.
std::size_t stepPointCount(object s)
{
    array coordinates;
    if (s.at_pointer("/geometry/coordinates").get_array().get(coordinates) != simdjson::SUCCESS)
        return 0;
    return coordinates.size();
}

// The step's intersections classed "tunnel", each up to the next intersection (or the step's end),
// as ranges of route points. The step's points are route points first .. last.
void addTunnelRanges(object s, const std::vector<Coordinate> &route, std::size_t first, std::size_t last,
                     std::vector<std::pair<std::size_t, std::size_t>> *ranges)
{
    // The caller must pass a last that is a valid index into route; parseRoutes clamps it to the
    // final point. Ranges are appended, so one list can collect those of the whole route.
    array intersections;
    if (s["intersections"].get_array().get(intersections) != simdjson::SUCCESS)
        return;
    constexpr std::size_t kNone = std::size_t(-1);
    // The search only moves forward. Where a road passes the same spot twice, a later intersection
    // is therefore matched to a later point and not to the first passage.
    std::size_t search = first;
    std::size_t tunnelFrom = kNone;
    for (element e : intersections) {
        object o;
        array location;
        if (e.get_object().get(o) != simdjson::SUCCESS || o["location"].get_array().get(location) != simdjson::SUCCESS
            || location.size() < 2)
            continue;
        const Coordinate c(number(location.at(1).value_unsafe()), number(location.at(0).value_unsafe()));
        // The intersection is one of the step's points: the first one from here on that matches.
        std::size_t at = search;
        // The tolerance of 0.5 lets an intersection match its point despite small differences in
        // the written coordinates.
        while (at <= last && geo::distance(route[at], c) > 0.5)
            ++at;
        // An intersection that matches no point is ignored and search stays where it was, so the
        // next intersection still has all the remaining points to match.
        if (at > last)
            continue;
        search = at;
        // The open range is closed before this intersection's own classes are read, so each tunnel
        // intersection makes its own range. Tunnel at points 10 and 14 and open road at 20 give
        // {10, 14} and {14, 20}, two ranges that touch.
        if (tunnelFrom != kNone) {
            ranges->push_back({tunnelFrom, at});
            tunnelFrom = kNone;
        }
        array classes;
        bool tunnel = false;
        if (o["classes"].get_array().get(classes) == simdjson::SUCCESS) {
            for (element cls : classes) {
                std::string_view name;
                if (cls.get_string().get(name) == simdjson::SUCCESS && name == "tunnel")
                    tunnel = true;
            }
        }
        if (tunnel)
            tunnelFrom = at;
    }
    // A tunnel still open after the last intersection runs to the step's final point. If the road
    // stays in the tunnel, the next step opens a range of its own from there.
    if (tunnelFrom != kNone)
        ranges->push_back({tunnelFrom, last});
}

// The road classes the server marks on a step's intersections that tell a motorway or a toll road.
struct RoadClasses {
    bool motorway = false;
    bool toll = false;
};

// Called for each step of a route with the same record. A flag once set stays set, so a single
// marked intersection is enough for the whole route. Missing or malformed lists add nothing.
void addRoadClasses(object step, RoadClasses *classes)
{
    array intersections;
    if (step["intersections"].get_array().get(intersections) != simdjson::SUCCESS)
        return;
    for (element intersection : intersections) {
        array names;
        if (intersection["classes"].get_array().get(names) != simdjson::SUCCESS)
            continue;
        for (element name : names) {
            std::string_view text;
            if (name.get_string().get(text) != simdjson::SUCCESS)
                continue;
            classes->motorway = classes->motorway || text == "motorway";
            classes->toll = classes->toll || text == "toll";
        }
    }
}

// Adds a leg's speed annotation to the count of entries and of those below 4.2 m/s (slow).
// False when the leg has no such annotation.
bool countSpeeds(object leg, size_t *total, size_t *slow)
{
    // The counts are running sums over the legs, so a long leg with many entries weighs more than
    // a short one. An entry that is not a number still counts in the total but not as slow. An
    // empty list returns true without adding anything, so the caller must also check the total
    // before dividing.
    array speeds;
    if (leg.at_pointer("/annotation/speed").get_array().get(speeds) != simdjson::SUCCESS)
        return false;
    for (element e : speeds) {
        ++*total;
        double v;
        if (e.get_double().get(v) == simdjson::SUCCESS && v < 4.2)
            ++*slow;
    }
    return true;
}

// The first step of a leg after a via point: the road goes on from there. On the same road it
// lengthens the step before (as if there were no via point), else it reads as a continuation.
void continueAtVia(ManeuverStepList &steps, std::shared_ptr<ManeuverStep> depart, bool italian)
{
    // Name and number must both match, for two different roads can share either one. Without a
    // step before it there is nothing to lengthen, and the step is added as a continuation.
    if (!steps.empty() && steps.back()->streetName == depart->streetName && steps.back()->ref == depart->ref) {
        ManeuverStep &before = *steps.back();
        before.distance += depart->distance;
        before.duration += depart->duration;
        // The limit is deduced from distance and duration among other things, so it is worked out
        // again for the sums: 300 m and 200 m are now judged as one step of 500 m. The instruction
        // and place of the earlier step stay as they are.
        before.speedLimit = RouteText::deduceSpeedLimit(before.ref, before.streetName, before.distance, before.duration);
        return;
    }
    // The old wording announced a departure, so the instruction must be rebuilt after the type and
    // modifier have changed.
    depart->type = QStringLiteral("continue");
    depart->modifier = QStringLiteral("straight");
    depart->instruction = RouteText::osrmInstruction(depart->type, depart->modifier, depart->streetName, italian);
    steps.push_back(std::move(depart));
}

} // namespace

// Both limits must hold, and strictly. Against a kept route of 10000 m and 600 s, one of 10050 m
// and 620 s is a repeat, while 10050 m and 630 s is not, being 30 s apart.
bool isNearDuplicate(const RouteInfo &kept, double distance, double duration)
{
    return std::abs(kept.totalDistance - distance) < 60 && std::abs(kept.totalDuration - duration) < 25;
}

std::optional<RouteList> parseRoutes(QByteArrayView data, const Context &context, Error *error)
{
    ThreadParser parser;
    element root;
    if (auto code = parser.parse(data.data(), size_t(data.size())).get(root); code != simdjson::SUCCESS) {
        if (error)
            *error = decodeError(code);
        return std::nullopt;
    }
    object top;
    const bool isObject = root.get_object().get(top) == simdjson::SUCCESS;
    bool hasCode = false;
    // The members are looked up only when the root is an object, because top is not set otherwise.
    // Any other root falls into the error below as an unknown code.
    const QString code = isObject ? stringMember(top, "code", &hasCode) : QString();
    if (code != QLatin1String("Ok")) {
        if (error)
            *error = Error(QStringLiteral("RoutingService"), -2,
                           QStringLiteral("OSRM code: %1").arg(hasCode ? code : QStringLiteral("Sconosciuto")));
        return std::nullopt;
    }
    array routes;
    if (top["routes"].get_array().get(routes) != simdjson::SUCCESS || routes.size() == 0) {
        if (error)
            *error = Error(QStringLiteral("RoutingService"), -3, QStringLiteral("Nessun percorso disponibile"));
        return std::nullopt;
    }

    if (routes.size() > kMaxRoutesPerAnswer)
        Log::line("RoutingService", QStringLiteral("Ignorati %1 itinerari oltre i primi %2 della risposta")
                                        .arg(routes.size() - kMaxRoutesPerAnswer)
                                        .arg(kMaxRoutesPerAnswer));
    RouteList result;
    size_t taken = 0;
    for (element routeElement : routes) {
        // Counts the entries looked at and not the routes kept, so entries that are skipped also
        // use up the allowance.
        if (taken++ == kMaxRoutesPerAnswer)
            break;
        object r;
        if (routeElement.get_object().get(r) != simdjson::SUCCESS)
            continue;
        const double distance = numberMember(r, "distance");
        const double duration = numberMember(r, "duration");
        // Compared before the geometry is read, so a repeat costs no copying of its points. Of two
        // near copies the earlier one in the answer stays.
        const bool duplicate = std::any_of(result.begin(), result.end(), [&](const std::shared_ptr<RouteInfo> &kept) {
            return isNearDuplicate(*kept, distance, duration);
        });
        if (duplicate) {
            Log::line("RoutingService", QString::asprintf("Scartato itinerario duplicato (distanza: %.0fm, tempo: %.0fs)",
                                                          distance, duration));
            continue;
        }
        std::vector<Coordinate> points = readCoordinates(r);
        if (points.empty())
            continue;

        auto route = std::make_shared<RouteInfo>();
        route->polyline = std::make_shared<const RoutePolyline>(std::move(points));

        auto steps = std::make_shared<ManeuverStepList>();
        // This reference stays good for the loops below because the route keeps its polyline
        // alive.
        const std::vector<Coordinate> &routePoints = route->polyline->coordinates();
        std::vector<std::pair<std::size_t, std::size_t>> tunnelRanges;
        StreetTotals streets;
        RoadClasses classes;
        // A route through a via point has a leg on each side of it: one trip, without the
        // arrival at the via point and the departure from it.
        array legs;
        const bool hasLeg = r["legs"].get_array().get(legs) == simdjson::SUCCESS && legs.size() > 0;
        if (hasLeg) {
            const size_t legCount = legs.size();
            size_t legIndex = 0, speeds = 0, slow = 0;
            bool speedsKnown = false;
            // The steps' geometries follow each other along the route's, each starting at the
            // point where the one before ended: a step's first point is its place on the route.
            std::size_t place = 0;
            // Turns false at the first step that cannot be placed and stays so for the rest of the
            // route, since each place is counted on from the one before.
            bool placesKnown = true;
            for (element legElement : legs) {
                // The index advances even for a leg that is then skipped, so the tests for the
                // first and last leg go by position in the answer.
                const size_t at = legIndex++;
                object leg;
                if (legElement.get_object().get(leg) != simdjson::SUCCESS)
                    continue;
                // The call has to stand on the left of the "or". The other way round, a true
                // speedsKnown would skip it and the speeds of later legs would not be counted.
                speedsKnown = countSpeeds(leg, &speeds, &slow) || speedsKnown;
                array stepArray;
                if (leg["steps"].get_array().get(stepArray) != simdjson::SUCCESS)
                    continue;
                steps->reserve(steps->size() + stepArray.size());
                for (element stepElement : stepArray) {
                    object s;
                    if (stepElement.get_object().get(s) != simdjson::SUCCESS)
                        continue;
                    auto step = buildStep(s, context.italian);
                    // Read before the arrival at a via point is dropped, so the classes on such a
                    // step still count for the route.
                    addRoadClasses(s, &classes);
                    // The arrival at a via point: the next leg sets off from its one point.
                    if (at + 1 < legCount && step->type == QLatin1String("arrive"))
                        continue;
                    const std::size_t points = stepPointCount(s);
                    placesKnown = placesKnown && points > 0 && place < routePoints.size();
                    if (placesKnown) {
                        step->shapeIndex = int32_t(place);
                        // Neighbouring steps share a point: a step of 5 points placed at 40 ends
                        // at 44, and the next one starts at 44. The clamp keeps the end inside the
                        // route when the steps hold more points than its line.
                        const std::size_t last = std::min(place + points - 1, routePoints.size() - 1);
                        addTunnelRanges(s, routePoints, place, last, &tunnelRanges);
                        place = last;
                    }
                    // The totals must be taken before the step is moved into the list below.
                    streets.add(step->streetName, step->distance);
                    // Only a departure in a later leg is a passage through a via point; that of
                    // the first leg is the real start of the trip.
                    if (at > 0 && step->type == QLatin1String("depart"))
                        continueAtVia(*steps, std::move(step), context.italian);
                    else
                        steps->push_back(std::move(step));
                }
            }
            // The share of slow entries picks the text: 50 slow ones out of 200 pass 0.25. Without
            // entries there is nothing to divide by, and the smooth text is used.
            route->trafficDescription = speedsKnown && speeds > 0
                ? RouteText::trafficDescription(double(slow) / double(speeds), context.italian)
                : RouteText::smoothTraffic(context.italian);
        } else {
            // No legs, no annotation to judge by: the Italian text whatever the language.
            route->trafficDescription = RouteText::smoothTraffic(true);
        }

        // Numbered by the routes kept so far, so skipped ones leave no gap: the second route kept
        // is "Alternativa 1". RouteClassification can renumber them later.
        const auto index = uint32_t(result.size());
        route->routeSummary = streets.summary(index == 0 ? QStringLiteral("Percorso principale")
                                                         : QStringLiteral("Alternativa %1").arg(index));
        bool tollOrMotorway = false;
        // One step with a deduced limit of 130 or with telling words is enough. The loop has to
        // run before the steps are moved into the route.
        for (const auto &step : *steps) {
            if (step->speedLimit == 130 || RouteText::mentionsTollOrMotorway(step->ref, step->streetName)) {
                tollOrMotorway = true;
                break;
            }
        }
        route->steps = std::move(steps);
        route->tunnels = stretchesForPointRanges(*route->polyline, std::move(tunnelRanges));
        route->totalDistance = distance;
        route->totalDuration = duration;
        route->destinationCoordinate = context.destination;
        route->destinationTitle = context.title.isNull() ? QStringLiteral("Destinazione") : context.title;
        route->routeIndex = index;
        route->isPrimary = index == 0;
        // The words guess both; the server's road classes tell each for certain.
        route->hasHighway = tollOrMotorway || classes.motorway;
        route->hasToll = tollOrMotorway || classes.toll;
        if (context.prices)
            route->updateTripCosts(*context.prices);
        result.push_back(std::move(route));
    }
    return result;
}

} // namespace OsrmParser
