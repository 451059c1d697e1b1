/*
 * Answers HTTP requests from recorded files. answer() matches the URL path and hands the request
 * to the handler of that service, which looks for a fitting recording in the data set and sends it
 * through file() as it is. A reply is built here when nothing fits, when places must be filtered
 * by a box, or when a recorded route has to be cut by routeFrom(). Route handlers score recordings
 * by the distance between asked and recorded points and then apply the match limits. The methods
 * are const and keep nothing between requests, but m_data is a reference, so the data set must be
 * loaded first and outlive this object.
 */
#include "demo/demoanswers.h"

#include "platform/geo.h"
#include "platform/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrlQuery>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr auto kClass = "DemoServer";
constexpr auto kEsriDarkPath = "/arcgis/rest/services/Canvas/World_Dark_Gray_Base/MapServer/tile/";

// Longitude goes first in the JSON, latitude first in Coordinate's constructor. Reading and
// writing go through this pair of helpers so that the two orders don't get mixed.
QJsonArray lonLat(const Coordinate &c)
{
    return QJsonArray{c.longitude, c.latitude};
}

// The reverse of lonLat(). A value that isn't an array, or is too short, gives 0, 0 and no error,
// because Qt's JSON getters return defaults.
Coordinate coordinateOf(const QJsonValue &v)
{
    const QJsonArray a = v.toArray();
    return Coordinate(a.at(1).toDouble(), a.at(0).toDouble());
}

// The infinite distance also means "nothing found": project() leaves it so for a line of fewer
// than two points, and osrmNearest() tests for it.
struct Projection {
    std::size_t segment = 0; // from point `segment` to `segment + 1`
    Coordinate point;
    double distance = std::numeric_limits<double>::infinity();
};

// The point of the line nearest to `p` (flat metres around each segment: the segments are short).
Projection project(const std::vector<Coordinate> &line, const Coordinate &p)
{
    Projection best;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const Coordinate &a = line[i];
        const Coordinate &b = line[i + 1];
        // A degree of longitude shrinks with the cosine of the latitude (about 0.71 at 45
        // degrees), so both axes get the same scale before the dot product.
        const double k = std::cos(a.latitude * geo::kDegToRad);
        const double bx = (b.longitude - a.longitude) * k, by = b.latitude - a.latitude;
        const double px = (p.longitude - a.longitude) * k, py = p.latitude - a.latitude;
        const double len2 = bx * bx + by * by;
        // The share of the segment at which the foot of the perpendicular falls, held between its
        // ends. With b 4 units east of a and p 3 east and 1 north, t is 12 / 16 = 0.75; with p 6
        // east it would be 1.5 and becomes 1. Two equal points give length 0, and t stays 0
        // instead of dividing by it.
        const double t = len2 > 0 ? std::clamp((px * bx + py * by) / len2, 0.0, 1.0) : 0.0;
        const Coordinate q(a.latitude + t * (b.latitude - a.latitude), a.longitude + t * (b.longitude - a.longitude));
        const double d = geo::distance(p, q);
        // On equal distances the earlier segment stays, so a line that passes the same place twice
        // is cut at its first passage.
        if (d < best.distance)
            best = {i, q, d};
    }
    return best;
}

// The words OSRM uses for a turn, from the bearings before and after it; a positive difference
// counts as right. A difference of 45 gives "slight right", 90 "right" and -150 "sharp left". The
// limits themselves fall to the middle cases: 20 is slight, 60 and 120 are plain, 170 is sharp.
QString turnModifier(double before, double after)
{
    const double d = geo::angleDifference(before, after);
    const double a = std::abs(d);
    if (a < 20)
        return QStringLiteral("straight");
    if (a > 170)
        return QStringLiteral("uturn");
    const QString side = d > 0 ? QStringLiteral("right") : QStringLiteral("left");
    if (a < 60)
        return QStringLiteral("slight ") + side;
    if (a > 120)
        return QStringLiteral("sharp ") + side;
    return side;
}

// Sums the metres between neighbouring points; an empty line or a single point gives 0.
double lineLength(const QJsonArray &coordinates)
{
    double total = 0;
    for (qsizetype i = 1; i < coordinates.size(); ++i)
        total += geo::distance(coordinateOf(coordinates[i - 1]), coordinateOf(coordinates[i]));
    return total;
}

DemoAnswers::Reply json(const QByteArray &body, int status = 200)
{
    return {status, "application/json; charset=utf-8", body};
}

QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

// read() returns no bytes for a missing, unreadable or refused path, so all of these, and an empty
// file too, become a 404.
DemoAnswers::Reply DemoAnswers::file(const QString &relativePath, const QByteArray &contentType) const
{
    const QByteArray body = m_data.read(relativePath);
    if (body.isEmpty())
        return {404, "text/plain", "Not Found"};
    return {200, contentType, body};
}

// The first matching path replies, and whatever matches none ends in the 404 at the bottom. The
// method is looked at only for the Valhalla route and the fuel prices; the other paths answer the
// same to any method.
DemoAnswers::Reply DemoAnswers::answer(QByteArrayView method, const QUrl &url, const QByteArray &body) const
{
    const QString path = url.path();
    const QUrlQuery query(url);

    // The secondary server has the same paths under "/routed-car".
    static const QRegularExpression osrm(QStringLiteral("^(?:/routed-car)?/(route|nearest)/v1/driving/([-0-9.,;]+)$"));
    if (const auto m = osrm.match(path); m.hasMatch()) {
        // The pattern lets through only digits, points, commas, semicolons and minus signs. A
        // coordinate written as 1e1 therefore doesn't match at all and ends as a 404, not as a
        // 400.
        std::vector<Coordinate> points;
        for (const QString &pair : m.captured(2).split(QLatin1Char(';'))) {
            const QStringList lonLat = pair.split(QLatin1Char(','));
            bool ok1 = false, ok2 = false;
            // The URL has longitude first. value() gives an empty string for a missing part, whose
            // conversion fails, so "9.19,45.46;9.2" or a trailing semicolon refuses the whole
            // request without reading out of range.
            const Coordinate c(lonLat.value(1).toDouble(&ok1), lonLat.value(0).toDouble(&ok2));
            if (lonLat.size() != 2 || !ok1 || !ok2 || !c.isValid())
                return json(R"({"message":"Invalid coordinate value.","code":"InvalidValue"})", 400);
            points.push_back(c);
        }
        if (m.captured(1) == QLatin1String("nearest"))
            return points.size() == 1 ? osrmNearest(points.front())
                                      : json(R"({"message":"Number of coordinates needs to be 1","code":"InvalidOptions"})", 400);
        // osrmRoute() takes the first and last point without checking, so the count has to be
        // settled before the call.
        if (points.size() < 2)
            return json(R"({"message":"Number of coordinates needs to be at least two.","code":"InvalidOptions"})", 400);
        return osrmRoute(points);
    }
    if (path == QLatin1String("/route") && method == "POST")
        return valhallaRoute(body);
    if (path == QLatin1String("/api") || path == QLatin1String("/api/"))
        return photon(query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded));
    if (path == QLatin1String("/search")) {
        // Both kinds of search share this path; an amenity parameter wins over q.
        if (query.hasQueryItem(QStringLiteral("amenity")))
            return amenity(query.queryItemValue(QStringLiteral("amenity"), QUrl::FullyDecoded),
                           query.queryItemValue(QStringLiteral("viewbox"), QUrl::FullyDecoded),
                           query.queryItemValue(QStringLiteral("bounded")) == QLatin1String("1"));
        return nominatim(query.queryItemValue(QStringLiteral("q"), QUrl::FullyDecoded));
    }
    if (path == QLatin1String("/api/interpreter")) {
        QString data = query.queryItemValue(QStringLiteral("data"), QUrl::FullyDecoded);
        // The query may also come as a form body. There a plus means a space, and it must be
        // replaced before the percent codes are decoded: "a+b%2Bc" becomes "a b+c", while the
        // other order would lose the real plus.
        if (data.isEmpty())
            data = QUrlQuery(QString::fromUtf8(body).replace(QLatin1Char('+'), QLatin1Char(' '))).queryItemValue(QStringLiteral("data"), QUrl::FullyDecoded);
        return overpass(data);
    }
    // The body with the asked zone isn't read: each request gets the same recorded prices.
    if (path == QLatin1String("/ospzApi/search/zone") && method == "POST")
        return file(m_data.fuelPricesFile());

    static const QRegularExpression dayTile(QStringLiteral("^/day/(\\d+)/(\\d+)/(\\d+)\\.png$"));
    if (const auto m = dayTile.match(path); m.hasMatch())
        return tile(QStringLiteral("day"), m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (path.startsWith(QLatin1String(kEsriDarkPath))) {
        static const QRegularExpression zyx(QStringLiteral("^(\\d+)/(\\d+)/(\\d+)$"));
        // These tiles are addressed as z/y/x, the day ones as z/x/y, so the second and third
        // numbers change places: 12/1466/2150 is read from tiles/night/12/2150/1466.png.
        if (const auto m = zyx.match(path.mid(qsizetype(qstrlen(kEsriDarkPath)))); m.hasMatch())
            return tile(QStringLiteral("night"), m.captured(1).toInt(), m.captured(3).toInt(), m.captured(2).toInt());
    }
    return {404, "text/plain", "Not Found"};
}

// The numbers arrive as integers, so no text of the URL gets into the file path. A tile that
// wasn't recorded is a 404 from file().
DemoAnswers::Reply DemoAnswers::tile(const QString &theme, int z, int x, int y) const
{
    return file(QStringLiteral("tiles/%1/%2/%3/%4.png").arg(theme).arg(z).arg(x).arg(y), "image/png");
}

DemoAnswers::Reply DemoAnswers::osrmNearest(const Coordinate &point) const
{
    const DemoDataSet::OsrmAnswer *best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (const auto &a : m_data.osrmAnswers()) {
        if (!a.isNearest)
            continue;
        // front() needs no check: load() marks an answer as nearest only when it has exactly one
        // waypoint.
        const double d = geo::distance(point, a.waypoints.front());
        if (d < bestDistance) {
            bestDistance = d;
            best = &a;
        }
    }
    // Five times the reroute distance, so a recording less than 600 m away is sent as it is.
    if (best && bestDistance < kRerouteMatchMeters * 5)
        return file(best->file);
    // No recording there: the nearest point of any recorded route stands in.
    Projection nearest;
    // There is no limit of distance here: a point far from every route still gets the closest
    // place on one, and the "distance" field tells how far it is.
    for (const auto &a : m_data.osrmAnswers()) {
        for (const auto &line : a.routes) {
            const Projection p = project(line, point);
            if (p.distance < nearest.distance)
                nearest = p;
        }
    }
    // Still infinite when no recorded route has a line of at least two points.
    if (!std::isfinite(nearest.distance))
        return json(R"({"message":"No segment found","code":"NoSegment"})", 400);
    const QJsonObject waypoint{{"hint", QString()}, {"nodes", QJsonArray{0, 0}}, {"distance", nearest.distance},
                               {"name", QString()}, {"location", lonLat(nearest.point)}};
    return json(compact(QJsonObject{{"code", "Ok"}, {"waypoints", QJsonArray{waypoint}}}));
}

// Counts only recordings with exactly two waypoints, so routes through a via point don't qualify.
// A request 150 m from the start and 250 m from the end is a match; 250 m from the start is not.
// When this is false osrmRoute() may still answer, with a cut route or a more distant recording.
bool DemoAnswers::hasRecordedRoute(const Coordinate &from, const Coordinate &to) const
{
    for (const auto &a : m_data.osrmAnswers()) {
        if (!a.isNearest && a.waypoints.size() == 2 && geo::distance(a.waypoints.front(), from) <= kStartMatchMeters
            && geo::distance(a.waypoints.back(), to) <= kDestinationMatchMeters)
            return true;
    }
    return false;
}

DemoAnswers::Reply DemoAnswers::osrmRoute(const std::vector<Coordinate> &points) const
{
    // The recording asked for these points, or the nearest one by its end points.
    const DemoDataSet::OsrmAnswer *best = nullptr;
    double bestScore = std::numeric_limits<double>::infinity();
    for (const auto &a : m_data.osrmAnswers()) {
        // The number of waypoints must be equal, because the sum below pairs them by index.
        if (a.isNearest || a.routes.empty() || a.waypoints.size() != points.size())
            continue;
        double score = 0;
        // The score is the sum of metres over all the points: 50 + 40 beats 10 + 100, although the
        // second start is closer.
        for (std::size_t i = 0; i < points.size(); ++i)
            score += geo::distance(points[i], a.waypoints[i]);
        if (score < bestScore) {
            bestScore = score;
            best = &a;
        }
    }
    // Only the start is held to a limit here. The destination has counted in the score, but may
    // lie farther away than kDestinationMatchMeters.
    if (best && geo::distance(points.front(), best->waypoints.front()) <= kStartMatchMeters) {
        Log::line(kClass, QStringLiteral("Percorso registrato %1").arg(best->file));
        return file(best->file);
    }

    // A reroute: a recorded route to the same destination that passes where the request starts.
    const Coordinate &from = points.front();
    const Coordinate &to = points.back();
    const DemoDataSet::OsrmAnswer *onRoute = nullptr;
    int routeIndex = 0;
    double nearest = std::numeric_limits<double>::infinity();
    for (const auto &a : m_data.osrmAnswers()) {
        // From here on only the first and last requested points matter. Recordings with any number
        // of via points can serve, as long as they end near the destination.
        if (a.isNearest || a.waypoints.size() < 2 || geo::distance(to, a.waypoints.back()) > kDestinationMatchMeters)
            continue;
        // Alternative routes of a recording are searched too, so the index is kept to tell
        // routeFrom() which one was nearest.
        for (std::size_t r = 0; r < a.routes.size(); ++r) {
            const Projection p = project(a.routes[r], from);
            if (p.distance < nearest) {
                nearest = p.distance;
                onRoute = &a;
                routeIndex = int(r);
            }
        }
    }
    // A match here means the line has at least one segment, which routeFrom() needs for a
    // meaningful cut.
    if (onRoute && nearest <= kRerouteMatchMeters) {
        Log::line(kClass, QStringLiteral("Ricalcolo da %1 (itinerario %2), a %3 m dal percorso")
                              .arg(onRoute->file)
                              .arg(routeIndex)
                              .arg(qRound(nearest)));
        return json(compact(routeFrom(onRoute->document, routeIndex, from)));
    }
    // No recording has a route with this many waypoints. Otherwise the best scored one is sent
    // whole, however far from the request it lies.
    if (!best)
        return json(R"({"message":"No route found between points","code":"NoRoute"})", 400);
    Log::line(kClass, QStringLiteral("Nessun percorso registrato qui: il più vicino è %1").arg(best->file));
    return file(best->file);
}

// Works in four passes: joins the steps and annotations of all legs, projects `from` on the line,
// keeps the steps from the cut on, and adds the totals up again. It counts on the step geometries
// following the route's line point by point, since their sizes are used as indices into
// `coordinates`. The recorded answer is only read.
QJsonObject DemoAnswers::routeFrom(const QJsonObject &answer, int routeIndex, const Coordinate &from)
{
    const QJsonArray routes = answer.value(QLatin1String("routes")).toArray();
    const QJsonObject route = routes.at(routeIndex).toObject();
    const QJsonArray legs = route.value(QLatin1String("legs")).toArray();

    // The legs joined into one: the arrival at each via point goes, the departure from it
    // becomes a turn there.
    QJsonArray steps;
    QHash<QString, QJsonArray> annotation;
    const QStringList segmentKeys = {QStringLiteral("distance"), QStringLiteral("duration"), QStringLiteral("speed"),
                                     QStringLiteral("weight"), QStringLiteral("datasources")};
    for (qsizetype l = 0; l < legs.size(); ++l) {
        const QJsonObject leg = legs[l].toObject();
        const QJsonArray legSteps = leg.value(QLatin1String("steps")).toArray();
        for (qsizetype s = 0; s < legSteps.size(); ++s) {
            QJsonObject step = legSteps[s].toObject();
            // Drops the last step of each leg except the final one. Two legs of 5 and 4 steps give
            // 4 + 4 = 8 joined steps.
            if (l + 1 < legs.size() && s + 1 == legSteps.size())
                continue;
            if (l > 0 && s == 0) {
                QJsonObject maneuver = step.value(QLatin1String("maneuver")).toObject();
                const QJsonObject previous = steps.last().toObject();
                const QJsonArray prevLine = previous.value(QLatin1String("geometry")).toObject().value(QLatin1String("coordinates")).toArray();
                // A departure has no direction of arrival, so it is taken from the last two points
                // of the step before. With fewer than two points there it falls back to 0, north.
                const double before = prevLine.size() >= 2
                    ? geo::initialBearing(coordinateOf(prevLine[prevLine.size() - 2]), coordinateOf(prevLine.last()))
                    : 0.0;
                const double after = maneuver.value(QLatin1String("bearing_after")).toDouble();
                maneuver.insert(QStringLiteral("type"), QStringLiteral("turn"));
                maneuver.insert(QStringLiteral("bearing_before"), qRound(before));
                maneuver.insert(QStringLiteral("modifier"), turnModifier(before, after));
                step.insert(QStringLiteral("maneuver"), maneuver);
            }
            steps.append(step);
        }
        const QJsonObject legAnnotation = leg.value(QLatin1String("annotation")).toObject();
        // The arrays hold one value per segment of their leg. Appended in leg order, they line up
        // with the segments of the whole line.
        for (const QString &key : segmentKeys) {
            for (const QJsonValue &v : legAnnotation.value(key).toArray())
                annotation[key].append(v);
        }
    }

    const QJsonArray coordinates = route.value(QLatin1String("geometry")).toObject().value(QLatin1String("coordinates")).toArray();
    std::vector<Coordinate> line;
    line.reserve(std::size_t(coordinates.size()));
    for (const QJsonValue &c : coordinates)
        line.push_back(coordinateOf(c));
    const Projection cut = project(line, from);
    // The cut lies between points k and k + 1, so k + 1 is the first recorded point still ahead.
    const qsizetype k = qsizetype(cut.segment);

    // Steps follow each other along the line, each starting where the one before ended.
    QJsonArray keptSteps;
    // Index in the line at which the current step starts. Neighbouring steps share a point, so a
    // step of n points moves it by n - 1: steps of 5 and 4 points cover 0 to 4 and 4 to 7.
    qsizetype place = 0;
    for (const QJsonValue &value : steps) {
        QJsonObject step = value.toObject();
        QJsonObject geometry = step.value(QLatin1String("geometry")).toObject();
        const QJsonArray stepLine = geometry.value(QLatin1String("coordinates")).toArray();
        const qsizetype first = place;
        // Without the lower bound a step with no points would move the place back by one.
        const qsizetype last = place + std::max<qsizetype>(stepLine.size() - 1, 0);
        place = last;
        // Only the first kept step is cut; the ones after it are wholly ahead and go in unchanged.
        if (!keptSteps.isEmpty()) {
            keptSteps.append(step);
            continue;
        }
        // With steps covering 0 to 4 and 4 to 7, a cut in segment 5 drops the first step (5 >= 4)
        // and falls in the second. The other condition keeps a step that reaches the end of the
        // line, which matters when the line has fewer than two points.
        if (k >= last && last < qsizetype(line.size()) - 1)
            continue; // behind the cut
        // The step the cut falls in: from the cut point on, and the departure there.
        QJsonArray rest{lonLat(cut.point)};
        // Turns line index k + 1 into an index within the step. With k = 5 and first = 4 it starts
        // at 2, which is point 6 of the line.
        for (qsizetype i = k - first + 1; i < stepLine.size(); ++i)
            rest.append(stepLine[i]);
        // The bearing below reads the first two points, and a line string needs two, so a lone cut
        // point is doubled.
        if (rest.size() < 2)
            rest.append(lonLat(cut.point));
        const double oldDistance = step.value(QLatin1String("distance")).toDouble();
        const double newDistance = lineLength(rest);
        // Time and weight shrink with the length left, as if the speed were even along the step:
        // with 100 m left of 400, 40 s become 10 s. The limit of 1 keeps a length measured
        // slightly longer than the recorded one from raising them.
        const double ratio = oldDistance > 0 ? std::min(1.0, newDistance / oldDistance) : 0.0;
        step.insert(QStringLiteral("distance"), std::round(newDistance * 10) / 10);
        step.insert(QStringLiteral("duration"), std::round(step.value(QLatin1String("duration")).toDouble() * ratio * 10) / 10);
        step.insert(QStringLiteral("weight"), std::round(step.value(QLatin1String("weight")).toDouble() * ratio * 10) / 10);
        geometry.insert(QStringLiteral("coordinates"), rest);
        step.insert(QStringLiteral("geometry"), geometry);
        const double bearing = qRound(geo::initialBearing(coordinateOf(rest[0]), coordinateOf(rest[1])));
        // The maneuver is replaced whole and not edited, so the modifier and other fields of the
        // recorded turn, now behind, don't stay on the departure.
        step.insert(QStringLiteral("maneuver"), QJsonObject{{"bearing_after", bearing},
                                                            {"bearing_before", 0},
                                                            {"location", lonLat(cut.point)},
                                                            {"type", "depart"}});
        // The list has to begin where the step now begins, so a new intersection with a single way
        // out is put at the cut.
        QJsonArray intersections{QJsonObject{{"out", 0}, {"entry", QJsonArray{true}}, {"bearings", QJsonArray{bearing}},
                                             {"location", lonLat(cut.point)}}};
        // A recorded intersection stays only if it sits on a point from k + 1 to the end of this
        // step; the ones already passed go. The break adds it once even when the line repeats that
        // point, and the second bound guards against steps that run past the end of the line.
        for (const QJsonValue &i : step.value(QLatin1String("intersections")).toArray()) {
            const Coordinate at = coordinateOf(i.toObject().value(QLatin1String("location")));
            for (qsizetype p = k + 1; p <= last && p < qsizetype(line.size()); ++p) {
                if (line[std::size_t(p)] == at) {
                    intersections.append(i);
                    break;
                }
            }
        }
        step.insert(QStringLiteral("intersections"), intersections);
        keptSteps.append(step);
    }

    // Starts at the same cut point as the first kept step, so that the route's line and the step
    // lines still agree.
    QJsonArray newCoordinates{lonLat(cut.point)};
    for (qsizetype i = k + 1; i < coordinates.size(); ++i)
        newCoordinates.append(coordinates[i]);

    // Summed from the kept steps, so the figures of the route, its single leg and its steps match.
    // The sums are rounded again because adding tenths in floating point leaves small errors.
    double distance = 0, duration = 0, weight = 0;
    for (const QJsonValue &s : keptSteps) {
        distance += s.toObject().value(QLatin1String("distance")).toDouble();
        duration += s.toObject().value(QLatin1String("duration")).toDouble();
        weight += s.toObject().value(QLatin1String("weight")).toDouble();
    }
    const auto rounded = [](double v) { return std::round(v * 10) / 10; };

    // Per-segment values from the cut on, where they cover the whole line.
    QJsonObject newAnnotation;
    for (const QString &key : segmentKeys) {
        const QJsonArray values = annotation.value(key);
        // A key missing from a leg makes the joined array too short, and its values would belong
        // to the wrong segments, so the whole key is left out.
        if (values.size() != coordinates.size() - 1)
            continue;
        // Segment k keeps its full recorded value although part of it is behind. With 8 points, 7
        // values and k = 5, two values remain for the two segments of the new line.
        newAnnotation.insert(key, QJsonArray::fromVariantList(values.toVariantList().mid(k)));
    }
    const QJsonObject firstLeg = legs.first().toObject();
    // Metadata isn't a list per segment and can't be joined like the others, so the first leg's is
    // used.
    if (const QJsonValue metadata = firstLeg.value(QLatin1String("annotation")).toObject().value(QLatin1String("metadata")); !metadata.isUndefined())
        newAnnotation.insert(QStringLiteral("metadata"), metadata);

    QJsonObject leg{{"annotation", newAnnotation},
                    {"distance", rounded(distance)},
                    {"duration", rounded(duration)},
                    {"steps", keptSteps},
                    {"summary", legs.last().toObject().value(QLatin1String("summary"))},
                    {"weight", rounded(weight)}};
    QJsonObject newRoute{{"distance", rounded(distance)},
                         {"duration", rounded(duration)},
                         {"geometry", QJsonObject{{"coordinates", newCoordinates}, {"type", "LineString"}}},
                         {"legs", QJsonArray{leg}},
                         {"weight", rounded(weight)},
                         {"weight_name", route.value(QLatin1String("weight_name"))}};
    // Only the recorded destination is taken over; the via waypoints go, as there is a single leg
    // now.
    const QJsonArray waypoints = answer.value(QLatin1String("waypoints")).toArray();
    const QString startName = keptSteps.isEmpty() ? QString() : keptSteps.first().toObject().value(QLatin1String("name")).toString();
    const QJsonObject start{{"hint", QString()}, {"distance", rounded(cut.distance)}, {"name", startName},
                            {"location", lonLat(cut.point)}};
    return QJsonObject{{"code", "Ok"}, {"routes", QJsonArray{newRoute}}, {"waypoints", QJsonArray{start, waypoints.last()}}};
}

// Looks for a recording with the same number of points in the same language group. A body that
// isn't valid JSON gives no locations, so it can't match and ends in one of the refusals below.
DemoAnswers::Reply DemoAnswers::valhallaRoute(const QByteArray &requestBody) const
{
    const QJsonObject request = QJsonDocument::fromJson(requestBody).object();
    std::vector<Coordinate> locations;
    for (const QJsonValue &l : request.value(QLatin1String("locations")).toArray())
        locations.push_back(Coordinate(l.toObject().value(QLatin1String("lat")).toDouble(), l.toObject().value(QLatin1String("lon")).toDouble()));
    const QJsonObject costing = request.value(QLatin1String("costing_options")).toObject().value(QLatin1String("auto")).toObject();
    // An absent option counts as 1, which is no avoidance; only values below 0.5 ask for it, so
    // 0.5 itself does not.
    const bool avoidHighways = costing.value(QLatin1String("use_highways")).toDouble(1.0) < 0.5;
    const bool avoidTolls = costing.value(QLatin1String("use_tolls")).toDouble(1.0) < 0.5;
    const QString language = request.value(QLatin1String("directions_options")).toObject().value(QLatin1String("language")).toString();
    const bool italian = language.startsWith(QLatin1String("it"));

    const DemoDataSet::ValhallaAnswer *best = nullptr;
    const DemoDataSet::ValhallaAnswer *error = nullptr;
    double bestScore = std::numeric_limits<double>::infinity();
    for (const auto &a : m_data.valhallaAnswers()) {
        // There are two groups, Italian and everything else: a request in French is answered from
        // the recordings that aren't Italian.
        if (a.language.startsWith(QLatin1String("it")) != italian)
            continue;
        if (a.isError) {
            // With several recorded refusals in the language, the last one read is used.
            error = &a;
            continue;
        }
        if (a.locations.size() != locations.size() || locations.size() < 2)
            continue;
        // Metres summed over the points, plus 1 for each costing option that differs. At the same
        // place the right costing scores 0 against 1 or 2, while a recording more than 2 m closer
        // in total wins whatever its costing.
        double score = 0;
        for (std::size_t i = 0; i < locations.size(); ++i)
            score += geo::distance(locations[i], a.locations[i]);
        // The same place with the costing asked for wins over the other costings.
        score += (a.avoidHighways != avoidHighways ? 1.0 : 0.0) + (a.avoidTolls != avoidTolls ? 1.0 : 0.0);
        if (score < bestScore) {
            bestScore = score;
            best = &a;
        }
    }
    // A set `best` implies at least two locations, so front() and back() are valid here. Both ends
    // must be close, otherwise the request is refused.
    if (best && geo::distance(locations.front(), best->locations.front()) <= kStartMatchMeters
        && geo::distance(locations.back(), best->locations.back()) <= kDestinationMatchMeters)
        return file(best->file);
    // Elsewhere Valhalla's own refusal, so the program asks OSRM.
    if (error)
        return {400, "application/json;charset=utf-8", m_data.read(error->file)};
    return json(R"({"error_code":171,"error":"No suitable edges near location","status_code":400,"status":"Bad Request"})", 400);
}

namespace {
// The recorded answer for the query, or one whose query it starts (typing) or contains.
QString answerFileFor(const QHash<QString, QString> &answers, const QString &query)
{
    const QString q = DemoDataSet::normalizedQuery(query);
    // An empty text is the start of every key, so without this check an empty search would return
    // the first recording.
    if (q.isEmpty())
        return {};
    if (answers.contains(q))
        return answers.value(q);
    // The order of a QHash can change between runs; sorting makes the same query pick the same
    // file each time.
    QStringList keys = answers.keys();
    keys.sort();
    for (const QString &key : keys) {
        // With a key "milano", both "mil" and "milano centrale" find it, the first as its
        // beginning and the second by containing it. The first fitting key in sorted order wins.
        if (key.startsWith(q) || q.contains(key))
            return answers.value(key);
    }
    return {};
}
} // namespace

DemoAnswers::Reply DemoAnswers::photon(const QString &query) const
{
    const QString f = answerFileFor(m_data.photonAnswers(), query);
    // An unknown place is a successful search without results, hence status 200 and an empty
    // collection.
    if (f.isEmpty())
        return json(R"({"features":[],"type":"FeatureCollection"})");
    return file(f);
}

DemoAnswers::Reply DemoAnswers::nominatim(const QString &query) const
{
    const QString f = answerFileFor(m_data.nominatimAnswers(), query);
    if (f.isEmpty())
        return json("[]");
    return file(f);
}

DemoAnswers::Reply DemoAnswers::amenity(const QString &category, const QString &viewbox, bool bounded) const
{
    // The category must match exactly after normalizing; there is no search by beginning as for
    // places.
    const QString f = m_data.amenityAnswers().value(DemoDataSet::normalizedQuery(category));
    if (f.isEmpty())
        return json("[]");
    const QStringList corners = viewbox.split(QLatin1Char(','));
    double v[4] = {};
    bool readable = corners.size() == 4;
    for (int i = 0; readable && i < 4; ++i) {
        v[i] = corners[i].toDouble(&readable);
        readable = readable && std::isfinite(v[i]);
    }
    if (!bounded || !readable)
        return file(f);
    // The corners may come in either order: "9.3,45.4,9.1,45.6" gives west 9.1 and east 9.3. The
    // names refer to elements of v, which must stay unchanged while they are used.
    const auto [west, east] = std::minmax(v[0], v[2]);
    const auto [south, north] = std::minmax(v[1], v[3]);
    QJsonArray inside;
    for (const QJsonValue &place : QJsonDocument::fromJson(m_data.read(f)).array()) {
        // Nominatim writes coordinates as strings, so they are read as text first; a JSON number
        // would read as 0. Places on the edge of the box count as inside.
        const double lat = place[QLatin1String("lat")].toString().toDouble();
        const double lon = place[QLatin1String("lon")].toString().toDouble();
        if (lat >= south && lat <= north && lon >= west && lon <= east)
            inside.append(place);
    }
    return json(QJsonDocument(inside).toJson(QJsonDocument::Compact));
}

// Looks for words in the query and doesn't parse it, so the area asked for has no effect. Cameras
// are tested first and win when a query names both; a query with neither gets an empty list of
// elements.
DemoAnswers::Reply DemoAnswers::overpass(const QString &query) const
{
    if (query.contains(QLatin1String("speed_camera")) || query.contains(QLatin1String("enforcement")))
        return file(m_data.camerasFile());
    if (query.contains(QLatin1String("fuel")))
        return file(m_data.fuelStationsFile());
    return json(R"({"version":0.6,"generator":"Overpass API","elements":[]})");
}
