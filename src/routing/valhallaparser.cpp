/*
 * Builds the JSON bodies sent to Valhalla and turns its JSON answers into RouteInfo objects. A
 * body starts from a list of coordinates: requestBody makes a list of two or three and hands it to
 * throughRequestBody, which writes the text. An answer goes to parseTrips, which passes the main
 * trip and its alternates through routeFromTrip, the one conversion that routeFromTripJson also
 * uses for a lone trip. noRouteMessage reads an error answer instead. simdjson elements are views
 * into the parser's document, so strings and numbers are copied into the route while the parser is
 * still in scope.
 */
#include "routing/valhallaparser.h"

#include "platform/geo.h"
#include "platform/log.h"
#include "roaddata/fuelpriceservice.h"
#include "routing/instructiontext.h"
#include "routing/jsonutil.h"
#include "routing/routesummary.h"

using namespace routejson;

namespace ValhallaParser {

namespace {

// A JSON double as Valhalla's clients write it: shortest round-trip form, always with a fraction.
QByteArray jsonDouble(double v)
{
    QByteArray text = QByteArray::number(v, 'g', QLocale::FloatingPointShortest);
    // A whole number would print without a fraction, so 45 becomes "45.0"; text with an exponent
    // is already a JSON double and stays as it is.
    if (!text.contains('.') && !text.contains('e') && !text.contains("inf") && !text.contains("nan"))
        text += ".0";
    return text;
}

QByteArray location(const Coordinate &c)
{
    // The closing brace must remain the last character: throughRequestBody cuts it off to append a
    // member.
    return "{\"lat\":" + jsonDouble(c.latitude) + ",\"lon\":" + jsonDouble(c.longitude) + "}";
}

// Returns null when there is no first leg or no decodable shape, since a route needs a line. A
// missing summary or maneuver list is tolerated and leaves zero totals or an empty step list.
// Reading only leg 0 is enough for the bodies built here, because Valhalla does not split legs at
// "through" locations.
std::shared_ptr<RouteInfo> routeFromTrip(element tripElement, const Context &context)
{
    object trip;
    if (tripElement.get_object().get(trip) != simdjson::SUCCESS)
        return nullptr;
    array legs;
    object leg;
    if (trip["legs"].get_array().get(legs) != simdjson::SUCCESS || legs.size() == 0
        || legs.at(0).get_object().get(leg) != simdjson::SUCCESS)
        return nullptr;
    std::string_view shape;
    if (leg["shape"].get_string().get(shape) != simdjson::SUCCESS || shape.empty())
        return nullptr;
    // Valhalla encodes shapes with six decimals, so the integer 45123456 stands for 45.123456
    // degrees. A scale of 1e5, usual in other polylines, would put every point ten times too far
    // out.
    std::vector<Coordinate> points = geo::decodePolyline(QByteArrayView(shape.data(), qsizetype(shape.size())), 1e6);
    if (points.empty())
        return nullptr;

    object summary;
    double length = 0, time = 0;
    bool hasToll = false, hasHighway = false;
    if (trip["summary"].get_object().get(summary) == simdjson::SUCCESS) {
        length = numberMember(summary, "length");
        time = numberMember(summary, "time");
        hasToll = boolMember(summary, "has_toll");
        hasHighway = boolMember(summary, "has_highway");
    }

    auto steps = std::make_shared<ManeuverStepList>();
    std::vector<std::pair<std::size_t, std::size_t>> tunnelRanges;
    StreetTotals streets;
    array maneuvers;
    if (leg["maneuvers"].get_array().get(maneuvers) == simdjson::SUCCESS) {
        steps->reserve(maneuvers.size());
        for (element m : maneuvers) {
            object o;
            // An entry that is not an object is dropped, so the steps can be fewer than the
            // maneuvers.
            if (m.get_object().get(o) != simdjson::SUCCESS)
                continue;
            auto step = std::make_shared<ManeuverStep>();
            // Lengths arrive in the kilometres asked for in throughRequestBody: 1.2 becomes 1200
            // metres.
            step->distance = numberMember(o, "length") * 1000.0;
            step->duration = numberMember(o, "time");
            step->instruction = stringMember(o, "instruction");
            array names;
            if (o["street_names"].get_array().get(names) == simdjson::SUCCESS && names.size() > 0) {
                std::string_view first;
                if (names.at(0).get_string().get(first) == simdjson::SUCCESS)
                    step->streetName = QString::fromUtf8(first.data(), qsizetype(first.size()));
            }
            // Has to follow the name, distance and duration above, as the limit is deduced from
            // them.
            step->speedLimit = RouteText::deduceSpeedLimit(step->ref, step->streetName, step->distance, step->duration);
            streets.add(step->streetName, step->distance);
            int64_t index = -1;
            // The index is used as a subscript, so it must lie inside the decoded shape: with 100
            // points, 0 to 99 pass. A step with a missing or bad index is still kept, but gets no
            // coordinate, shape index or tunnel here.
            if (integerMember(o, "begin_shape_index", &index) && index >= 0 && index < int64_t(points.size())) {
                step->coordinate = points[size_t(index)];
                step->shapeIndex = int32_t(index);
                int64_t end = -1;
                if (boolMember(o, "tunnel") && integerMember(o, "end_shape_index", &end) && end > index)
                    tunnelRanges.push_back({size_t(index), size_t(end)});
            }
            // Stays 0 when the type is missing, which maneuverKind maps to "continue".
            int64_t type = 0;
            integerMember(o, "type", &type);
            auto [kind, modifier] = maneuverKind(type);
            step->type = kind;
            step->modifier = modifier;
            int64_t exits = 0;
            // Only 1 to 99 is taken, which also makes the narrowing to 32 bits lossless.
            if (integerMember(o, "roundabout_exit_count", &exits) && exits > 0 && exits < 100)
                step->exitNumber = int32_t(exits);
            steps->push_back(std::move(step));
        }
    }

    auto route = std::make_shared<RouteInfo>();
    // This empties `points`, so it comes after the loop that indexes them; the tunnel stretches
    // below read the polyline instead.
    route->polyline = std::make_shared<const RoutePolyline>(std::move(points));
    route->steps = std::move(steps);
    route->tunnels = stretchesForPointRanges(*route->polyline, std::move(tunnelRanges));
    route->totalDistance = length * 1000.0;
    route->totalDuration = time;
    route->destinationCoordinate = context.destination;
    route->destinationTitle = context.title.isNull() ? QStringLiteral("Destinazione") : context.title;
    route->routeSummary = streets.summary(hasToll ? QStringLiteral("Percorso Autostradale") : QStringLiteral("Percorso Statale"));
    // Valhalla carries no traffic information; the same text in both languages.
    route->trafficDescription = RouteText::smoothTraffic(true);
    route->hasToll = hasToll;
    route->hasHighway = hasHighway;
    if (context.prices)
        route->updateTripCosts(*context.prices);
    return route;
}

} // namespace

// A `through` point gives three locations and hence a body without alternates; otherwise there are
// two and alternates are requested.
QByteArray requestBody(const Coordinate &from, const Coordinate &to, bool avoidTolls, bool avoidHighways, bool italian,
                       const std::optional<Coordinate> &through)
{
    return throughRequestBody(through ? std::vector<Coordinate>{from, *through, to} : std::vector<Coordinate>{from, to},
                              avoidTolls, avoidHighways, italian);
}

// Translates Valhalla's maneuver number into the type and modifier words OSRM uses. Several
// numbers share a result, so 9, 10 and 11 all give "turn" with "right". Unlisted ones, such as 0
// or 22, become "continue" without a modifier.
std::pair<QString, QString> maneuverKind(int64_t t)
{
    switch (t) {
    case 1:
    case 2:
    case 3:
        return {QStringLiteral("depart"), QString()};
    case 4:
    case 5:
    case 6:
        return {QStringLiteral("arrive"), QString()};
    case 9:
    case 10:
    case 11:
        return {QStringLiteral("turn"), QStringLiteral("right")};
    case 12:
    case 13:
        return {QStringLiteral("turn"), QStringLiteral("uturn")};
    case 14:
    case 15:
    case 16:
        return {QStringLiteral("turn"), QStringLiteral("left")};
    case 26:
    case 27:
        return {QStringLiteral("roundabout"), QString()};
    // Ramps, exits, forks and merges say which side they take: the arrow shows it too.
    case 18:
        return {QStringLiteral("on ramp"), QStringLiteral("slight right")};
    case 19:
        return {QStringLiteral("on ramp"), QStringLiteral("slight left")};
    case 20:
        return {QStringLiteral("off ramp"), QStringLiteral("slight right")};
    case 21:
        return {QStringLiteral("off ramp"), QStringLiteral("slight left")};
    case 23:
        return {QStringLiteral("fork"), QStringLiteral("slight right")};
    case 24:
        return {QStringLiteral("fork"), QStringLiteral("slight left")};
    case 37:
        return {QStringLiteral("merge"), QStringLiteral("slight right")};
    case 38:
        return {QStringLiteral("merge"), QStringLiteral("slight left")};
    default:
        return {QStringLiteral("continue"), QString()};
    }
}

// Succeeds when at least one trip is usable, so `main` may be null while `alternates` is filled,
// and callers must check it. On failure the reason goes to `error`, which may be null.
std::optional<Trips> parseTrips(QByteArrayView data, const Context &context, Error *error)
{
    ThreadParser parser;
    element root;
    if (auto code = parser.parse(data.data(), size_t(data.size())).get(root); code != simdjson::SUCCESS) {
        if (error)
            *error = decodeError(code);
        return std::nullopt;
    }
    object top;
    if (root.get_object().get(top) != simdjson::SUCCESS) {
        if (error)
            *error = Error(QStringLiteral("RoutingService"), -2, QStringLiteral("Risposta Valhalla non valida"));
        return std::nullopt;
    }
    Trips trips;
    element trip;
    if (top["trip"].get(trip) == simdjson::SUCCESS)
        trips.main = routeFromTrip(trip, context);
    array alternates;
    if (top["alternates"].get_array().get(alternates) == simdjson::SUCCESS) {
        // With the main trip, at most kMaxRoutesPerAnswer routes.
        const size_t maxAlternates = kMaxRoutesPerAnswer - 1;
        // With a cap of 4 routes and 5 alternates, 3 are considered and 2 are reported as ignored.
        if (alternates.size() > maxAlternates)
            Log::line("RoutingService", QStringLiteral("Ignorati %1 itinerari alternativi oltre i primi %2 della risposta")
                                            .arg(alternates.size() - maxAlternates)
                                            .arg(maxAlternates));
        size_t taken = 0;
        for (element alternate : alternates) {
            // Counts entries looked at, not routes gained: an unusable alternate uses up its place
            // and no later one replaces it.
            if (taken++ == maxAlternates)
                break;
            object o;
            element altTrip;
            if (alternate.get_object().get(o) != simdjson::SUCCESS || o["trip"].get(altTrip) != simdjson::SUCCESS)
                continue;
            if (auto route = routeFromTrip(altTrip, context))
                trips.alternates.push_back(std::move(route));
        }
    }
    if (!trips.main && trips.alternates.empty()) {
        if (error)
            *error = Error(QStringLiteral("RoutingService"), -2, QStringLiteral("Nessun percorso restituito da Valhalla"));
        return std::nullopt;
    }
    return trips;
}

// None means the body is not a JSON object, has no error code or carries a code other than the
// three accepted below. A present result is the server's own text.
std::optional<QString> noRouteMessage(QByteArrayView data)
{
    ThreadParser parser;
    element root;
    object top;
    int64_t code = 0;
    if (parser.parse(data.data(), size_t(data.size())).get(root) != simdjson::SUCCESS
        || root.get_object().get(top) != simdjson::SUCCESS || !integerMember(top, "error_code", &code))
        return std::nullopt;
    if (code != 442 && code != 170 && code != 171)
        return std::nullopt;
    return stringMember(top, "error");
}

// Null covers both unreadable JSON and a trip that routeFromTrip rejects.
std::shared_ptr<RouteInfo> routeFromTripJson(QByteArrayView tripJson, const Context &context)
{
    ThreadParser parser;
    element root;
    if (parser.parse(tripJson.data(), size_t(tripJson.size())).get(root) != simdjson::SUCCESS)
        return nullptr;
    return routeFromTrip(root, context);
}

// Writes the body piece by piece; fewer than two locations give an empty array, as there is
// nothing to route between.
QByteArray throughRequestBody(const std::vector<Coordinate> &locations, bool avoidTolls, bool avoidHighways, bool italian)
{
    if (locations.size() < 2)
        return QByteArray();
    QByteArray body = "{\"locations\":[";
    for (std::size_t i = 0; i < locations.size(); ++i) {
        QByteArray place = location(locations[i]);
        // Only inner locations are marked, so the ends keep Valhalla's default stop type.
        // {"lat":45.0,"lon":9.0} becomes {"lat":45.0,"lon":9.0,"type":"through"}.
        if (i > 0 && i + 1 < locations.size()) {
            place.chop(1);
            place += ",\"type\":\"through\"}";
        }
        body += (i ? "," : "") + place;
    }
    body += "],";
    body += "\"costing\":\"auto\",";
    // The use_ values are preferences from 0 to 1, not bans: even at 0.0 Valhalla may return a
    // toll road or motorway when the alternative is poor. The booth penalty adds further cost
    // against tolls.
    body += "\"costing_options\":{\"auto\":{\"use_highways\":" + jsonDouble(avoidHighways ? 0.0 : 1.0)
        + ",\"use_tolls\":" + jsonDouble(avoidTolls ? 0.0 : 1.0)
        + ",\"toll_booth_penalty\":" + jsonDouble(avoidTolls ? 2000.0 : 0.0) + "}},";
    // Valhalla has no alternates through a location.
    if (locations.size() == 2)
        body += "\"alternates\":3,";
    // The unit must match the factor of 1000 in routeFromTrip; changing one alone falsifies the
    // distances.
    body += "\"directions_options\":{\"units\":\"kilometers\",\"language\":\"";
    body += italian ? "it-IT" : "en-US";
    body += "\"}}";
    return body;
}

} // namespace ValhallaParser
