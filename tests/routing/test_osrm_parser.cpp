/*
 * Checks how OSRM requests are written and how answers become routes, using recorded answers for
 * realistic data and small hand-made ones for single rules. The helpers at the top build those
 * small answers, and context() supplies the title and language that the parser needs besides the
 * body. Where a result can be derived, the tests work it out again from the raw JSON and compare
 * it with the parsed route. Answers that cannot be used must give an error with a known domain and
 * code, while single bad routes are dropped and the rest kept. Coordinates are longitude first in
 * JSON and addresses but latitude first in Coordinate.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/geo.h"
#include "routing/instructiontext.h"
#include "routing/osrmparser.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <cmath>

namespace {
QByteArray osrmFixture(const QString &name)
{
    return readFixture(QStringLiteral("osrm/") + name);
}

// A small OSRM-shaped answer: one route per (distance, duration), each with a two-point
// geometry, one leg with the given speed annotation and the given steps.
struct HandRoute {
    double distance;
    double duration;
    QJsonArray speeds = {};
    QJsonArray steps = {};
    // With false the "legs" key is left out altogether, which is not the same as a leg with empty
    // steps and speeds.
    bool legs = true;
};

// Builds one step as the server would send it. The location is the same for all of them and there
// is no geometry or bearing, so tests that need a place on the line must use recorded answers.
QJsonObject handStep(const QString &type, const QString &modifier, const QString &name, const QString &ref = QString(),
                     double distance = 100, double duration = 10)
{
    QJsonObject maneuver{{"type", type}, {"location", QJsonArray{7.42, 43.73}}};
    // An empty modifier leaves the key out, so the parser meets a missing value and not an empty
    // text.
    if (!modifier.isEmpty())
        maneuver["modifier"] = modifier;
    QJsonObject step{{"distance", distance}, {"duration", duration}, {"name", name}, {"maneuver", maneuver}};
    // The test is for null, not for empty: a default QString leaves "ref" out, while an empty text
    // in quotes would write the key with an empty value.
    if (!ref.isNull())
        step["ref"] = ref;
    return step;
}

// All routes made here share one two-point line, so they differ just in distance, duration and the
// content of their leg. The code can be replaced to imitate an answer that is not "Ok".
QByteArray handAnswer(const QList<HandRoute> &routes, const QString &code = QStringLiteral("Ok"))
{
    QJsonArray array;
    for (const HandRoute &r : routes) {
        QJsonObject route{{"distance", r.distance},
                          {"duration", r.duration},
                          {"geometry", QJsonObject{{"type", "LineString"},
                                                   {"coordinates", QJsonArray{QJsonArray{7.41, 43.73}, QJsonArray{7.42, 43.74}}}}}};
        if (r.legs)
            route["legs"] = QJsonArray{QJsonObject{{"annotation", QJsonObject{{"speed", r.speeds}}}, {"steps", r.steps}}};
        array.append(route);
    }
    return QJsonDocument(QJsonObject{{"code", code}, {"routes", array}}).toJson(QJsonDocument::Compact);
}

// Filled by position, with the position in latitude and longitude order, then the title, the
// language and a null last member. The title returns in the parsed routes as destinationTitle, so
// "Casinò" is what realAnswers expects.
OsrmParser::Context context(bool italian = true)
{
    return OsrmParser::Context{Coordinate(43.7396, 7.4275), QStringLiteral("Casinò"), italian, nullptr};
}
} // namespace

class OsrmParserTest : public QObject {
    Q_OBJECT
private slots:
    void requestAddress()
    {
        // Longitude first, six decimals, both servers with their own path and the same query.
        const Coordinate from(43.7388, 7.4196), to(43.7338, 7.4174);
        QCOMPARE(OsrmParser::requestAddress("http://127.0.0.1:5000", OsrmParser::kPrimaryPath, from, to),
                 QStringLiteral("http://127.0.0.1:5000/route/v1/driving/7.419600,43.738800;7.417400,43.733800"
                                "?overview=full&geometries=geojson&steps=true&alternatives=3&annotations=true"));
        // Six decimals means rounding as well as padding: -9.1234567 becomes -9.123457 and 45.0
        // becomes 45.000000. Negative values keep their sign in both places.
        QCOMPARE(OsrmParser::requestAddress("http://h", OsrmParser::kSecondaryPath, Coordinate(-33.8688, 151.2093),
                                            Coordinate(45.0, -9.1234567)),
                 QStringLiteral("http://h/routed-car/route/v1/driving/151.209300,-33.868800;-9.123457,45.000000"
                                "?overview=full&geometries=geojson&steps=true&alternatives=3&annotations=true"));
        // The avoid wishes as OSRM's excludable road classes, after the fixed query.
        QCOMPARE(OsrmParser::excludeClasses(true, false), QStringLiteral("toll"));
        QCOMPARE(OsrmParser::excludeClasses(false, true), QStringLiteral("motorway"));
        QCOMPARE(OsrmParser::excludeClasses(true, true), QStringLiteral("toll,motorway"));
        // With neither wish the list is empty, and the addresses built without classes above carry
        // no exclude parameter at all.
        QVERIFY(OsrmParser::excludeClasses(false, false).isEmpty());
        QCOMPARE(OsrmParser::requestAddress("http://h", OsrmParser::kPrimaryPath, from, to, QStringLiteral("toll,motorway")),
                 QStringLiteral("http://h/route/v1/driving/7.419600,43.738800;7.417400,43.733800"
                                "?overview=full&geometries=geojson&steps=true&alternatives=3&annotations=true&exclude=toll,motorway"));
        // Through a via point: three coordinates, the recorded query, the via point passed through.
        const Coordinate via(43.735645, 7.430909);
        // A route through a via point asks for no alternatives, unlike the plain request. When
        // classes are excluded, that parameter still comes last, after the waypoints.
        QCOMPARE(OsrmParser::viaRequestAddress("http://h", OsrmParser::kPrimaryPath, from, via, to),
                 QStringLiteral("http://h/route/v1/driving/7.419600,43.738800;7.430909,43.735645;7.417400,43.733800"
                                "?overview=full&geometries=geojson&steps=true&annotations=true&waypoints=0;2"));
        QCOMPARE(OsrmParser::viaRequestAddress("http://h", OsrmParser::kSecondaryPath, from, via, to, QStringLiteral("toll")),
                 QStringLiteral("http://h/routed-car/route/v1/driving/7.419600,43.738800;7.430909,43.735645;7.417400,43.733800"
                                "?overview=full&geometries=geojson&steps=true&annotations=true&waypoints=0;2&exclude=toll"));
        QCOMPARE(OsrmParser::nearestAddress("http://h", OsrmParser::kPrimaryNearestPath, Coordinate(43.733765, 7.434012)),
                 QStringLiteral("http://h/nearest/v1/driving/7.434012,43.733765"));
        QCOMPARE(OsrmParser::nearestAddress("http://h", OsrmParser::kSecondaryNearestPath, Coordinate(43.733765, 7.434012)),
                 QStringLiteral("http://h/routed-car/nearest/v1/driving/7.434012,43.733765"));
    }

    // An empty "why" means that the exact wording of the reason is not fixed. The noRoad column
    // separates an answer saying that no road is near from a lookup that failed, which a caller
    // may want to treat differently.
    void nearestAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("why");
        QTest::addColumn<bool>("noRoad");
        QTest::newRow("sea") << osrmFixture("corridor/monaco_fontvieille_to_montecarlo.offset-0.30.nearest.json") << true
                             << QString() << false;
        // What osrm-routed answers (HTTP 400) when no road is within reach.
        QTest::newRow("no-segment")
            << QByteArray(R"({"message":"Could not find a matching segment for any coordinate.","code":"NoSegment"})")
            << false << "OSRM code: NoSegment (Could not find a matching segment for any coordinate.)" << true;
        QTest::newRow("no-waypoints") << QByteArray(R"({"code":"Ok","waypoints":[]})") << false
                                      << "nessuna strada nella risposta" << true;
        // A location with a single number cannot be a position, so the waypoint counts as absent
        // and the result is the same as with an empty list.
        QTest::newRow("bad-location") << QByteArray(R"({"code":"Ok","waypoints":[{"location":[7.4]}]})") << false
                                      << "nessuna strada nella risposta" << true;
        // Not an answer about roads at all: the lookup failed.
        QTest::newRow("bad-query") << QByteArray(R"({"message":"Query string malformed close to position 2","code":"InvalidQuery"})")
                                   << false << "OSRM code: InvalidQuery (Query string malformed close to position 2)" << false;
        QTest::newRow("html") << QByteArray("<html>502</html>") << false << QString() << false;
    }
    void nearestAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, found);
        QFETCH(QString, why);
        QFETCH(bool, noRoad);
        QString reason;
        // Starts as the opposite of the expected value, so the test fails if the parser leaves the
        // flag untouched.
        bool none = !noRoad;
        const auto snapped = OsrmParser::parseNearest(body, &reason, &none);
        QCOMPARE(bool(snapped), found);
        QCOMPARE(none, noRoad);
        // A found point has to be the exact position with latitude and longitude in the right
        // order. Otherwise the reason must match, or at least not be empty where the wording is
        // left open.
        if (found)
            QVERIFY(*snapped == Coordinate(43.735645, 7.430909));
        else if (!why.isEmpty())
            QCOMPARE(reason, why);
        else
            QVERIFY(!reason.isEmpty());
    }

    // Each list has one entry per route in the answer. "roundabouts" expects three routes, with
    // 21, 17 and 24 steps and 180, 213 and 253 points.
    void realAnswers_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QList<int>>("steps");
        QTest::addColumn<QList<int>>("points");
        QTest::newRow("short-urban") << "short_urban_gare_to_place_armes.json" << QList<int>{5} << QList<int>{53};
        QTest::newRow("roundabouts") << "roundabouts_portier_to_palais.json" << QList<int>{21, 17, 24}
                                     << QList<int>{180, 213, 253};
        QTest::newRow("four-alternatives") << "alternatives4_portier_to_casino.json" << QList<int>{16, 15, 16, 14}
                                           << QList<int>{178, 237, 267, 206};
        QTest::newRow("on-ramp") << "on_ramp_laghet_to_roquebrune.json" << QList<int>{25, 17} << QList<int>{436, 447};
        // Start and destination at the same place still make a complete route: two steps, the
        // departure and the arrival, on a line of two points.
        QTest::newRow("same-point") << "same_point_casino.json" << QList<int>{2} << QList<int>{2};
    }
    void realAnswers()
    {
        QFETCH(QString, file);
        QFETCH(QList<int>, steps);
        QFETCH(QList<int>, points);
        Error error;
        const auto routes = OsrmParser::parseRoutes(osrmFixture(file), context(), &error);
        QVERIFY2(routes, qPrintable(error.localizedDescription));
        // The counts must agree before the loop, which uses one index for the expected lists and
        // for the routes.
        QCOMPARE(int(routes->size()), int(steps.size()));
        for (int i = 0; i < steps.size(); ++i) {
            const RouteInfo &r = *routes->at(size_t(i));
            QCOMPARE(int(r.stepCount()), steps[i]);
            QCOMPARE(int(r.pointCount()), points[i]);
            QCOMPARE(r.routeIndex, uint32_t(i));
            // The first route is the primary one and the others are not; the index follows the
            // position in the returned list.
            QCOMPARE(r.isPrimary, i == 0);
            QCOMPARE(r.destinationTitle, QStringLiteral("Casinò"));
            QVERIFY(!r.routeSummary.isEmpty());
            QCOMPARE(r.steps->front()->type, QStringLiteral("depart"));
            QCOMPARE(r.steps->back()->type, QStringLiteral("arrive"));
            QCOMPARE(r.steps->back()->instruction, QStringLiteral("Destinazione raggiunta"));
            // Whatever the deduction works from, a limit has to be one of these five values, so an
            // average speed must not leak through unrounded.
            for (const auto &s : *r.steps)
                QVERIFY(QList<int>({50, 70, 90, 110, 130}).contains(s->speedLimit));
        }
    }

    // A route through a via point comes in two legs: one trip of them, whole and consistent.
    void viaLegsJoinIntoOneTrip_data()
    {
        QTest::addColumn<QString>("file");
        // Two trips with four offsets each make eight rows. The row "hills_to_eze_coast+0.22", for
        // example, reads corridor/hills_to_eze_coast.offset+0.22.via.json.
        for (const char *trip : {"monaco_fontvieille_to_montecarlo", "hills_to_eze_coast"}) {
            for (const char *offset : {"-0.30", "+0.22", "+0.45", "+0.35"})
                QTest::addRow("%s%s", trip, offset) << QStringLiteral("corridor/%1.offset%2.via.json").arg(trip, offset);
        }
    }
    void viaLegsJoinIntoOneTrip()
    {
        QFETCH(QString, file);
        const QByteArray body = osrmFixture(file);
        const QJsonObject answer = QJsonDocument::fromJson(body).object().value("routes").toArray().at(0).toObject();
        const QJsonArray legs = answer.value("legs").toArray();
        QCOMPARE(legs.size(), 2);
        double legDistance = 0, legDuration = 0, stepDistance = 0;
        int legSteps = 0, speeds = 0, slow = 0;
        // The number of annotated segments in the first leg is also the index of the via point on
        // the joined line: three segments join points 0 to 3, so the leg ends at point 3.
        const int firstLegSegments = int(legs.at(0)["annotation"]["speed"].toArray().size());
        for (const QJsonValue &leg : legs) {
            legDistance += leg["distance"].toDouble();
            legDuration += leg["duration"].toDouble();
            legSteps += int(leg["steps"].toArray().size());
            for (const QJsonValue &step : leg["steps"].toArray())
                stepDistance += step["distance"].toDouble();
            // Counts the segments of both legs together and, among them, those under 4.2 m/s.
            // Their ratio is the fraction from which the expected traffic label is made further
            // down.
            for (const QJsonValue &v : leg["annotation"]["speed"].toArray()) {
                ++speeds;
                slow += v.toDouble() < 4.2;
            }
        }
        // The via point is the second waypoint of the answer. Its location is longitude first, so
        // the two numbers are swapped for Coordinate.
        const QJsonArray via = QJsonDocument::fromJson(body).object().value("waypoints").toArray().at(1)["location"].toArray();
        const Coordinate viaPoint(via.at(1).toDouble(), via.at(0).toDouble());

        Error error;
        const auto routes = OsrmParser::parseRoutes(body, context(), &error);
        QVERIFY2(routes && routes->size() == 1, qPrintable(error.localizedDescription));
        const RouteInfo &route = *routes->front();
        // The totals are the legs' sums, and so are the steps'.
        QVERIFY(std::abs(route.totalDistance - legDistance) < 0.05);
        QVERIFY(std::abs(route.totalDuration - legDuration) < 0.05);
        double distance = 0, duration = 0;
        for (const auto &step : *route.steps) {
            distance += step->distance;
            duration += step->duration;
        }
        // The parsed steps must add up to the raw steps almost exactly, which shows that removing
        // the steps at the via point loses no distance. Against the route totals a difference of
        // up to one metre or second is allowed.
        QVERIFY2(std::abs(distance - stepDistance) < 0.01, qPrintable(QString::number(distance - stepDistance)));
        QVERIFY(std::abs(distance - route.totalDistance) < 1.0);
        QVERIFY(std::abs(duration - route.totalDuration) < 1.0);
        // One trip: a departure first, the arrival last and nowhere else, the via point's pair of
        // steps gone (the departure from it lengthens the step before or continues onto its road).
        QCOMPARE(route.steps->front()->type, QStringLiteral("depart"));
        QCOMPARE(route.steps->back()->type, QStringLiteral("arrive"));
        int departs = 0, arrives = 0;
        for (const auto &step : *route.steps) {
            departs += step->type == QLatin1String("depart");
            arrives += step->type == QLatin1String("arrive");
            // Speed limits of the lengthened steps are deduced again from their whole stretch.
            QCOMPARE(step->speedLimit, RouteText::deduceSpeedLimit(step->ref, step->streetName, step->distance, step->duration));
            QVERIFY(!step->instruction.isEmpty());
        }
        QCOMPARE(departs, 1);
        QCOMPARE(arrives, 1);
        // The arrival at the via point goes in either case. The departure goes too if it was added
        // to the step before, leaving two fewer; if it stays as a "continue", there is one fewer.
        // In viaOntoAnotherRoad below, two and three steps become four.
        QVERIFY(int(route.stepCount()) == legSteps - 2 || int(route.stepCount()) == legSteps - 1);
        // The line: the server's whole geometry, one point per annotated segment and one more, the
        // via point where the first leg ends, no point twice in a row.
        const auto &points = route.polyline->coordinates();
        // The two legs meet in a single point. Three segments followed by two would make six
        // points, not the seven of two separate lines.
        QCOMPARE(int(points.size()), speeds + 1);
        QVERIFY(points[size_t(firstLegSegments)] == viaPoint);
        for (size_t i = 1; i < points.size(); ++i)
            QVERIFY(!(points[i] == points[i - 1]));
        for (const auto &step : *route.steps) {
            // The check allows a metre between a step and the nearest point of the line; the exact
            // match by index comes further down.
            const bool onLine = std::any_of(points.begin(), points.end(),
                                            [&](const Coordinate &c) { return geo::distance(c, step->coordinate) < 1.0; });
            QVERIFY2(onLine, qPrintable(step->instruction));
        }
        // Traffic from both legs' speeds.
        QCOMPARE(route.trafficDescription, RouteText::trafficDescription(double(slow) / speeds, true));
        // Each step at its place on the whole line, the second leg's after the first's.
        int previous = 0;
        for (const auto &step : *route.steps) {
            // Starting from 0, this also rules out -1, the value of a step without a place on the
            // line. Two steps in a row may share an index, but none may go back.
            QVERIFY(step->shapeIndex >= previous);
            QVERIFY2(points[size_t(step->shapeIndex)] == step->coordinate, qPrintable(step->instruction));
            previous = step->shapeIndex;
        }
        // Tunnels of both legs, in order, on the line; those of the second leg past the via point.
        const std::vector<double> along = route.polyline->cumulativeDistances();
        // Distance along the line to the via point, on the same scale as the start and end of a
        // tunnel.
        const double atVia = along[size_t(firstLegSegments)];
        int secondLegTunnels = 0;
        for (const QJsonValue &step : legs.at(1)["steps"].toArray()) {
            // Each intersection classed "tunnel" adds one. The total matters just as zero or more
            // than zero, because several such intersections may belong to one tunnel.
            for (const QJsonValue &crossing : step["intersections"].toArray())
                secondLegTunnels += crossing["classes"].toArray().contains(QJsonValue("tunnel"));
        }
        double end = 0;
        for (const RouteStretch &tunnel : route.tunnels) {
            // Stretches must have a length and must not overlap, though one may begin where the
            // last one ended. Starting "end" at 0 also keeps the first from beginning before the
            // route.
            QVERIFY(tunnel.startDistance >= end && tunnel.endDistance > tunnel.startDistance);
            end = tunnel.endDistance;
        }
        QVERIFY(end <= along.back());
        const bool pastVia = std::any_of(route.tunnels.begin(), route.tunnels.end(),
                                         [&](const RouteStretch &t) { return t.startDistance >= atVia; });
        // Some tunnel must start at or after the via point exactly when the second leg has one.
        // Distances counted from the start of that leg instead of the whole route would fail here.
        QCOMPARE(pastVia, secondLegTunnels > 0);
    }

    // Where the road changes at the via point, the departure from it reads as going on.
    void viaOntoAnotherRoad()
    {
        // The road changes from Rue A to Rue B at the via point, so the second departure cannot
        // simply be added to the step before. The legs have no annotations and the steps no
        // geometry, so what is tested rests on names and distances.
        QJsonArray legA{handStep("depart", "", "Rue A", QString(), 300, 30), handStep("arrive", "", "Rue A", QString(), 0, 0)};
        QJsonArray legB{handStep("depart", "", "Rue B", QString(), 200, 20), handStep("turn", "left", "Rue C", QString(), 100, 10),
                        handStep("arrive", "", "Rue C", QString(), 0, 0)};
        QJsonObject route{{"distance", 600}, {"duration", 60},
                          {"geometry", QJsonObject{{"coordinates", QJsonArray{QJsonArray{7.41, 43.73}, QJsonArray{7.42, 43.74}}}}},
                          {"legs", QJsonArray{QJsonObject{{"steps", legA}}, QJsonObject{{"steps", legB}}}}};
        const QByteArray body = QJsonDocument(QJsonObject{{"code", "Ok"}, {"routes", QJsonArray{route}}}).toJson();
        for (bool italian : {true, false}) {
            const auto routes = OsrmParser::parseRoutes(body, context(italian), nullptr);
            QVERIFY(routes && routes->size() == 1);
            const auto &steps = *routes->front()->steps;
            // Five raw steps become four: the first leg's arrival is dropped and the second leg's
            // departure is kept in a new form.
            QCOMPARE(int(steps.size()), 4);
            QCOMPARE(steps[1]->type, QStringLiteral("continue"));
            QCOMPARE(steps[1]->modifier, QStringLiteral("straight"));
            QCOMPARE(steps[1]->instruction, italian ? QStringLiteral("Continua su Rue B") : QStringLiteral("Continue onto Rue B"));
            // The converted step keeps its own 200 m and the departure stays at 300 m, so nothing
            // was moved between the two roads.
            QCOMPARE(steps[1]->distance, 200.0);
            QCOMPARE(steps[0]->distance, 300.0);
            QCOMPARE(steps[3]->type, QStringLiteral("arrive"));
        }
    }

    void shortUrbanDetails()
    {
        const QByteArray body = osrmFixture("short_urban_gare_to_place_armes.json");
        // The same answer is parsed once per language, which shows that the wording depends on the
        // context and not on the answer.
        const auto it = OsrmParser::parseRoutes(body, context(true), nullptr);
        const auto en = OsrmParser::parseRoutes(body, context(false), nullptr);
        QVERIFY(it && en);
        const RouteInfo &r = *it->front();
        QCOMPARE(r.totalDistance, 733.6);
        QCOMPARE(r.totalDuration, 47.8);
        // Points are [lon, lat] in the answer.
        QCOMPARE(r.polyline->coordinates().front(), Coordinate(43.738821, 7.419595));
        // The compass word comes from the bearing in the answer, unlike in the hand-made steps,
        // which have none and read just "Parti verso".
        QCOMPARE(r.steps->front()->instruction, QStringLiteral("Parti verso ovest su Pont Sainte-Dévote"));
        QCOMPARE(en->front()->steps->front()->instruction, QStringLiteral("Head west on Pont Sainte-Dévote"));
        QCOMPARE(r.steps->front()->coordinate, Coordinate(43.738821, 7.419601));
        QVERIFY(r.routeSummary.startsWith(QStringLiteral("via ")));
        QVERIFY(!r.hasToll);
    }

    // A route that turns back along the road it came: each step at its own point of the line
    // (where its geometry starts), though its location also lies elsewhere on the line.
    void stepPlacesOnRoutesDrivenTwice_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("larvotto") << QStringLiteral("revisits/larvotto_turn_back.json");
        QTest::newRow("condamine") << QStringLiteral("revisits/condamine_turn_back.json");
        QTest::newRow("portier") << QStringLiteral("revisits/portier_out_and_back.json");
    }
    void stepPlacesOnRoutesDrivenTwice()
    {
        QFETCH(QString, file);
        const QByteArray body = osrmFixture(file);
        const auto routes = OsrmParser::parseRoutes(body, context(), nullptr);
        QVERIFY(routes);
        // The steps are read again from the raw answer, since their geometries give the expected
        // place of each step independently of the parser.
        const QJsonArray steps = QJsonDocument::fromJson(body)["routes"][0]["legs"][0]["steps"].toArray();
        const RouteInfo &r = *routes->front();
        QCOMPARE(r.stepCount(), std::size_t(steps.size()));
        int place = 0;
        bool revisited = false;
        for (int i = 0; i < steps.size(); ++i) {
            const ManeuverStep &step = *r.steps->at(std::size_t(i));
            // The place is compared by index and not just by position, because the same position
            // occurs more than once on these lines and a search by coordinate could stop at the
            // wrong one.
            QCOMPARE(step.shapeIndex, place);
            QCOMPARE(r.polyline->coordinates()[std::size_t(place)], step.coordinate);
            // Notes whether a step's position is also found at another index of the line, which is
            // what makes the case hard.
            for (std::size_t other = 0; other < r.pointCount(); ++other)
                revisited = revisited || (int(other) != place && r.polyline->coordinates()[other] == step.coordinate);
            // The last point of a step is the first of the next, so a step of n points moves the
            // index on by n - 1. Steps of four and three points start at 0 and 3, and the one
            // after them at 5.
            place += int(steps[i]["geometry"]["coordinates"].toArray().size()) - 1;
        }
        // Makes sure the recording really passes a step's position twice; without that, a plain
        // search by coordinate would pass as well.
        QVERIFY(revisited);
    }

    // Intersections classed "tunnel" mark the stretch to the next intersection.
    void tunnelsFromIntersections()
    {
        const auto routes = OsrmParser::parseRoutes(osrmFixture("revisits/condamine_turn_back.json"), context(), nullptr);
        QVERIFY(routes);
        const RouteInfo &r = *routes->front();
        // Step 7 ("turn left", 97.7 m) enters a tunnel at its second intersection, up to its end.
        const std::vector<double> at = r.polyline->cumulativeDistances();
        QCOMPARE(r.tunnels.size(), std::size_t(1));
        // The shape index of a step also marks the end of the one before it, so step 7 runs from
        // its own index to that of step 8.
        const int stepStart = r.steps->at(7)->shapeIndex;
        const int stepEnd = r.steps->at(8)->shapeIndex;
        // Strictly greater, because the tunnel begins at the second intersection of the step and
        // not at its start. Its end must fall exactly on the start of step 8.
        QVERIFY(r.tunnels[0].startDistance > at[std::size_t(stepStart)]);
        QCOMPARE(r.tunnels[0].endDistance, at[std::size_t(stepEnd)]);
        const auto longRoutes = OsrmParser::parseRoutes(osrmFixture("on_ramp_laghet_to_roquebrune.json"), context(), nullptr);
        QVERIFY(longRoutes && longRoutes->size() == 2);
        double longest = 0.0;
        // Starting from 0.0, the longest stretch stays 0 if no tunnel is found, and the check for
        // more than 1500 m then fails.
        for (const RouteStretch &t : longRoutes->at(1)->tunnels)
            longest = std::max(longest, t.endDistance - t.startDistance);
        QVERIFY(longest > 1500.0);
        // Answers without intersections or step geometries: no tunnels, no step places.
        const auto hand = OsrmParser::parseRoutes(handAnswer({{1000, 100, {}, {handStep("depart", "", "A")}}}), context(), nullptr);
        QVERIFY(hand);
        QVERIFY(hand->front()->tunnels.empty());
        // -1 marks a step without a place on the line. It has to be tested before the value is
        // used as an index.
        QCOMPARE(hand->front()->steps->front()->shapeIndex, -1);
    }

    void onRampRefBecomesStreet()
    {
        const auto routes = OsrmParser::parseRoutes(osrmFixture("on_ramp_laghet_to_roquebrune.json"), context(), nullptr);
        QVERIFY(routes);
        // The ref appears as the street name and from there in the instruction. The Italian words
        // also carry the side, as in the ramp row of the phrase table.
        const ManeuverStep &ramp = *routes->front()->steps->at(2);
        QCOMPARE(ramp.type, QStringLiteral("on ramp"));
        QCOMPARE(ramp.ref, QStringLiteral("A 500"));
        QCOMPARE(ramp.streetName, QStringLiteral("A 500"));
        QCOMPARE(ramp.instruction, QStringLiteral("Prendi l'uscita a destra su A 500"));
    }

    void unusableAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // Code -2 stands for an answer whose own code is not "Ok", and that code is repeated in
        // the message so the server's reason is kept.
        QTest::newRow("no-route") << osrmFixture("no_route_oneway_a8_reversed.json") << -2 << "OSRM code: NoRoute";
        QTest::newRow("invalid-value") << osrmFixture("invalid_latitude.json") << -2 << "OSRM code: InvalidValue";
        // The code is judged before the routes: the empty list here would give -3 if "Ok" were
        // present. A missing code, one that is not text and a top level that is no object all read
        // as "Sconosciuto".
        QTest::newRow("no-code") << QByteArray(R"({"routes":[]})") << -2 << "OSRM code: Sconosciuto";
        QTest::newRow("code-not-text") << QByteArray(R"({"code":1})") << -2 << "OSRM code: Sconosciuto";
        QTest::newRow("top-level-array") << QByteArray("[1,2]") << -2 << "OSRM code: Sconosciuto";
        // Code -3 stands for an "Ok" without routes, whether the key is missing or its list is
        // empty.
        QTest::newRow("no-routes") << QByteArray(R"({"code":"Ok"})") << -3 << "Nessun percorso disponibile";
        QTest::newRow("empty-routes") << QByteArray(R"({"code":"Ok","routes":[]})") << -3 << "Nessun percorso disponibile";
    }
    void unusableAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QString, message);
        Error error;
        QVERIFY(!OsrmParser::parseRoutes(body, context(), &error));
        QCOMPARE(error.domain, QStringLiteral("RoutingService"));
        QCOMPARE(error.code, code);
        QCOMPARE(error.localizedDescription, message);
    }

    void notJson_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("html") << QByteArray("<html><body>502 Bad Gateway</body></html>");
        // Cut after 3000 bytes, the recording starts as good JSON and ends in the middle, like a
        // broken transfer.
        QTest::newRow("truncated") << osrmFixture("short_urban_gare_to_place_armes.json").left(3000);
        QTest::newRow("empty") << QByteArray();
    }
    void notJson()
    {
        QFETCH(QByteArray, body);
        Error error;
        QVERIFY(!OsrmParser::parseRoutes(body, context(), &error));
        QVERIFY(!error.localizedDescription.isEmpty());
        // Text that is not JSON has to carry an error from another domain, so it can be told apart
        // from a readable answer that was refused.
        QVERIFY(error.domain != QStringLiteral("RoutingService"));
    }

    void nearDuplicatesAreSkipped()
    {
        // Created before the parse, so that it is in place when the parser writes its message.
        LogCapture log;
        // The second route is 40.4 m and 10.4 s from the first and is dropped. The third has the
        // same duration but 100 m more, and the fourth the same distance but 30 s more: one clear
        // difference is enough to keep a route.
        const QByteArray body = handAnswer({{10000, 600}, {10040.4, 610.4}, {10100, 600}, {10000, 630}});
        const auto routes = OsrmParser::parseRoutes(body, context(), nullptr);
        QVERIFY(routes);
        // 40 m / 10 s away: skipped; 100 m or 30 s away: kept.
        QCOMPARE(int(routes->size()), 3);
        QCOMPARE(routes->at(1)->totalDistance, 10100.0);
        QCOMPARE(routes->at(2)->totalDuration, 630.0);
        QVERIFY(log.contains("[RoutingService] Scartato itinerario duplicato (distanza: 10040m, tempo: 610s)"));
        // Numbers are given after the dropping, so the third route of the answer becomes
        // "Alternativa 1". These routes have no steps and hence no street names, so the summary
        // falls back to a numbered title.
        QCOMPARE(routes->at(1)->routeSummary, QStringLiteral("Alternativa 1"));
        QCOMPARE(routes->at(2)->routeSummary, QStringLiteral("Alternativa 2"));
        QCOMPARE(routes->at(2)->routeIndex, 2u);
    }

    // An oversized answer: only the first 16 routes count, the rest is logged as ignored.
    void onlyTheFirstSixteenRoutes()
    {
        QList<HandRoute> many;
        // Each route is 100 m and 30 s from the one before, enough for none to count as a
        // duplicate. Just the limit on the number of routes can shorten the list.
        for (int i = 0; i < 20000; ++i)
            many.append(HandRoute{10000.0 + 100.0 * i, 600.0 + 30.0 * i});
        LogCapture log;
        const auto routes = OsrmParser::parseRoutes(handAnswer(many), context(), nullptr);
        QVERIFY(routes);
        QCOMPARE(int(routes->size()), 16);
        // The sixteenth route has i = 15, hence 10000 + 15 * 100 = 11500 m. The log counts the
        // rest, 20000 - 16 = 19984.
        QCOMPARE(routes->back()->totalDistance, 11500.0);
        QVERIFY(log.contains("[RoutingService] Ignorati 19984 itinerari oltre i primi 16 della risposta"));
        // Duplicates among the first 16 are dropped, not replaced by later routes.
        QList<HandRoute> same(40, HandRoute{10000, 600});
        const auto kept = OsrmParser::parseRoutes(handAnswer(same), context(), nullptr);
        QVERIFY(kept);
        QCOMPARE(int(kept->size()), 1);
    }

    void routesWithoutGeometryAreSkipped()
    {
        // The first route has an empty list of coordinates and is dropped. The second takes its
        // place as the primary route, with the main title and not the first alternative's.
        const QByteArray body = R"({"code":"Ok","routes":[{"distance":5,"duration":5,"geometry":{"coordinates":[]}},
            {"distance":900,"duration":90,"geometry":{"coordinates":[[7.1,43.1],[7.2,43.2]]}}]})";
        const auto routes = OsrmParser::parseRoutes(body, context(), nullptr);
        QVERIFY(routes);
        QCOMPARE(int(routes->size()), 1);
        QCOMPARE(routes->front()->routeSummary, QStringLiteral("Percorso principale"));
        QVERIFY(routes->front()->isPrimary);

        const QByteArray none = R"({"code":"Ok","routes":[{"distance":5,"duration":5}]})";
        const auto empty = OsrmParser::parseRoutes(none, context(), nullptr);
        // The parse succeeds with an empty list here, whereas an answer without any routes is an
        // error with code -3. A caller therefore has to test for emptiness as well as for success.
        QVERIFY(empty);
        QVERIFY(empty->empty());
    }

    void speedFractions_data()
    {
        QTest::addColumn<int>("slow");
        QTest::addColumn<QString>("italian");
        QTest::addColumn<QString>("english");
        // The number of slow segments out of ten gives the fraction, so the rows repeat the
        // borders of the traffic labels, this time through the parser's own counting.
        QTest::newRow("1/10") << 1 << "Scorrevole 🟢" << "Smooth Flow 🟢";
        QTest::newRow("2/10") << 2 << "Rallentamenti 🟡" << "Slowdowns 🟡";
        QTest::newRow("3/10") << 3 << "Rallentamenti 🟡" << "Slowdowns 🟡";
        QTest::newRow("4/10") << 4 << "Traffico intenso 🔴" << "Heavy Traffic 🔴";
    }
    void speedFractions()
    {
        QFETCH(int, slow);
        QFETCH(QString, italian);
        QFETCH(QString, english);
        QJsonArray speeds;
        for (int i = 0; i < 10; ++i)
            speeds.append(i < slow ? 4.1 : 4.2); // 4.2 itself is not slow
        // The speeds are the sole difference between the rows; with no steps given, the label has
        // to come from the annotation alone.
        const QByteArray body = handAnswer({{1000, 100, speeds}});
        QCOMPARE(OsrmParser::parseRoutes(body, context(true), nullptr)->front()->trafficDescription, italian);
        QCOMPARE(OsrmParser::parseRoutes(body, context(false), nullptr)->front()->trafficDescription, english);
    }

    void routeWithoutLegs()
    {
        // The two routes are 1000 m and 200 s apart, so both are kept and the second can show its
        // numbered title.
        const QByteArray body = handAnswer({{1000, 100, {}, {}, false}, {2000, 300, {}, {}, false}});
        for (bool italian : {true, false}) {
            const auto routes = OsrmParser::parseRoutes(body, context(italian), nullptr);
            QVERIFY(routes);
            QCOMPARE(int(routes->size()), 2);
            // Without legs a route is kept and reports zero steps. The lack of speeds counts as no
            // slow segment, hence the smooth traffic label.
            QCOMPARE(routes->front()->stepCount(), size_t(0));
            QCOMPARE(routes->front()->trafficDescription, QStringLiteral("Scorrevole 🟢"));
            QCOMPARE(routes->front()->routeSummary, QStringLiteral("Percorso principale"));
            QCOMPARE(routes->back()->routeSummary, QStringLiteral("Alternativa 1"));
        }
    }

    void tollAndMotorwayGuess_data()
    {
        QTest::addColumn<QJsonObject>("step");
        QTest::addColumn<bool>("toll");
        QTest::addColumn<QString>("street");
        QTest::addColumn<int>("limit");
        QTest::newRow("ref-A14") << handStep("turn", "left", "", "A14") << true << "A14" << 130;
        // The "a1" inside the name is enough for the toll and motorway flags but not for the
        // limit, which stays at 50: the two guesses follow different rules.
        QTest::newRow("a1-inside-name") << handStep("turn", "left", "Via Strada12") << true << "Via Strada12" << 50;
        // 2000 m in 60 s is 120 km/h, which gives a limit of 130. Neither name nor ref says
        // anything, so that limit alone raises both flags.
        QTest::newRow("fast-stretch") << handStep("continue", "", "", QString(), 2000, 60) << true << "" << 130;
        QTest::newRow("plain") << handStep("turn", "left", "Via Roma") << false << "Via Roma" << 50;
        // The ref stands in for the street just when the name is empty, as in the first row; here
        // the name is present and stays.
        QTest::newRow("name-kept-over-ref") << handStep("turn", "left", "Boulevard Rainier III", "D 6007") << false
                                            << "Boulevard Rainier III" << 50;
    }
    void tollAndMotorwayGuess()
    {
        QFETCH(QJsonObject, step);
        QFETCH(bool, toll);
        QFETCH(QString, street);
        QFETCH(int, limit);
        // A plain departure goes first, so the step under test is at index 1. Its empty name and
        // slow 100 m raise no flag of their own.
        const QByteArray body = handAnswer({{1000, 100, {}, QJsonArray{handStep("depart", "", ""), step}}});
        const auto routes = OsrmParser::parseRoutes(body, context(), nullptr);
        QVERIFY(routes);
        const RouteInfo &r = *routes->front();
        QCOMPARE(r.hasToll, toll);
        // One expected value serves both flags, because a guess from names or speed sets them
        // together. Classes on intersections can set them apart, as the next test shows.
        QCOMPARE(r.hasHighway, toll);
        QCOMPARE(r.steps->at(1)->streetName, street);
        QCOMPARE(r.steps->at(1)->speedLimit, limit);
    }

    // Both routes onto the A 500 (its ref has no motorway word and no 130 limit) cross
    // intersections of the class "motorway"; hand-made steps show "toll" on its own.
    void roadClassesFromIntersections()
    {
        const auto real = OsrmParser::parseRoutes(osrmFixture("on_ramp_laghet_to_roquebrune.json"), context(), nullptr);
        QVERIFY(real && real->size() == 2);
        for (const auto &route : *real) {
            QVERIFY(route->hasHighway);
            QVERIFY(!route->hasToll);
            // With no step at 130, the motorway flag of these routes cannot come from a deduced
            // limit and must come from the classes.
            for (const auto &step : *route->steps)
                QVERIFY(step->speedLimit != 130);
        }

        // The first intersection has no classes and the second has them, so the parser must look
        // past the first. The street name and the speed, 100 m in 10 s, suggest neither toll nor
        // motorway.
        auto withClasses = [](QJsonArray classes) {
            QJsonObject step = handStep("continue", "", "Route de la Turbie");
            step["intersections"] = QJsonArray{QJsonObject{{"location", QJsonArray{7.42, 43.73}}},
                                               QJsonObject{{"classes", classes}, {"location", QJsonArray{7.43, 43.74}}}};
            return handAnswer({{1000, 100, {}, QJsonArray{handStep("depart", "", ""), step}}});
        };
        struct Case {
            QJsonArray classes;
            bool toll;
            bool motorway;
        };
        // Each class sets its own flag and both may be set at once, while "tunnel" and
        // "restricted" set none.
        for (const Case &c : {Case{{"toll"}, true, false}, Case{{"motorway", "tunnel"}, false, true},
                              Case{{"toll", "motorway"}, true, true}, Case{{"tunnel", "restricted"}, false, false}}) {
            const auto routes = OsrmParser::parseRoutes(withClasses(c.classes), context(), nullptr);
            QVERIFY(routes);
            QCOMPARE(routes->front()->hasToll, c.toll);
            QCOMPARE(routes->front()->hasHighway, c.motorway);
        }
    }

    void summaryUsesTheLongestNames()
    {
        // The two stretches of Via Po are apart but count as 300 + 300 = 600 m, which puts it
        // ahead of Viale Monza with 500 m. Corso Francia comes third with 200 m and is left out,
        // since the summary names two roads.
        const QJsonArray steps{handStep("depart", "", "Via Po", QString(), 300), handStep("turn", "left", "Corso Francia", {}, 200),
                               handStep("turn", "right", "Via Po", {}, 300), handStep("turn", "left", "Viale Monza", {}, 500),
                               handStep("turn", "left", "XY", {}, 5000), handStep("arrive", "", "Via Po", {}, 0)};
        const auto routes = OsrmParser::parseRoutes(handAnswer({{1000, 100, {}, steps}}), context(), nullptr);
        QVERIFY(routes);
        // Via Po 600 m, Viale Monza 500 m; names under 3 characters do not count.
        QCOMPARE(routes->front()->routeSummary, QStringLiteral("via Via Po / Viale Monza"));

        // A single name stands alone without a separator, and the empty name of the arrival adds
        // nothing.
        const QJsonArray one{handStep("depart", "", "Via Po"), handStep("arrive", "", "")};
        QCOMPARE(OsrmParser::parseRoutes(handAnswer({{1000, 100, {}, one}}), context(), nullptr)->front()->routeSummary,
                 QStringLiteral("via Via Po"));
    }

    void missingTitleAndLocation()
    {
        // The location has one number instead of two, and there is neither a bearing nor a street.
        // The step is still kept, at (0, 0) and with the shortest departure phrase.
        const QByteArray body = R"({"code":"Ok","routes":[{"distance":900,"duration":90,
            "geometry":{"coordinates":[[7.1,43.1],[7.2,43.2]]},
            "legs":[{"steps":[{"distance":900,"duration":90,"maneuver":{"type":"depart","location":[7.1]}}]}]}]})";
        OsrmParser::Context ctx = context();
        // A null title is replaced by the default word. The empty but non-null title set further
        // down is kept as it is, so the two must not be treated alike.
        ctx.title = QString();
        auto routes = OsrmParser::parseRoutes(body, ctx, nullptr);
        QVERIFY(routes);
        QCOMPARE(routes->front()->destinationTitle, QStringLiteral("Destinazione"));
        QCOMPARE(routes->front()->steps->front()->coordinate, Coordinate(0, 0));
        QCOMPARE(routes->front()->steps->front()->instruction, QStringLiteral("Parti verso"));
        ctx.title = QStringLiteral("");
        routes = OsrmParser::parseRoutes(body, ctx, nullptr);
        QVERIFY(routes->front()->destinationTitle.isEmpty());
    }
};

TREVALO_TEST(OsrmParserTest)
#include "test_osrm_parser.moc"
