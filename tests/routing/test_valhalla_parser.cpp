/*
 * Checks how Valhalla requests are written and how its JSON answers become routes. Request bodies
 * are compared with stored fixture files; answers come either from such files or from JSON put
 * together inside a test, with encode supplying the shape text. Tests on a whole answer go through
 * parseTrips, which gives a main route plus alternates or else fills an Error. Tests on one trip
 * call routeFromTripJson, and the table of maneuver numbers calls maneuverKind directly. The class
 * has no fields, so no test relies on another having run before it.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "routing/instructiontext.h"
#include "routing/valhallaparser.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <cmath>

namespace {
QByteArray valhallaFixture(const QString &name)
{
    return readFixture(QStringLiteral("valhalla/") + name);
}

// The same context serves the answers for all places, Monaco and Baltimore included. Its
// coordinate is what liechtensteinDetails expects back as destinationCoordinate, so changing it
// here means changing it there.
ValhallaParser::Context context()
{
    return ValhallaParser::Context{Coordinate(47.14, 9.522), QStringLiteral("Vaduz"), nullptr};
}

// The polyline6 text of the given points.
QByteArray encode(const QList<Coordinate> &points)
{
    // Each point is written as its difference from the one before, latitude first, and the first
    // point as its difference from 0, 0. Tests paste the result into JSON without escaping it, so
    // the points must not produce a backslash: that happens when the last chunk of a number is 29,
    // since 29 + 63 = 92.
    QByteArray out;
    long long lastLat = 0, lastLon = 0;
    auto put = [&out](long long v) {
        // The sign moves into the lowest bit so that small negative numbers stay short: 1 becomes
        // 2, and -1 becomes 1. The shift is done on the unsigned value because shifting a negative
        // signed number left was undefined before C++20.
        unsigned long long u = v < 0 ? ~(static_cast<unsigned long long>(v) << 1) : static_cast<unsigned long long>(v) << 1;
        // Five bits go out at a time, lowest first, and 0x20 marks that more follow. Adding 63
        // makes the characters printable: v = 1 gives u = 2 and the single character 65, 'A',
        // while v = 0 still writes one character, '?'.
        while (u >= 0x20) {
            out += char((0x20 | (u & 0x1f)) + 63);
            u >>= 5;
        }
        out += char(u + 63);
    };
    for (const Coordinate &c : points) {
        // Rounding happens on the absolute position, before the difference is taken. Rounding the
        // differences instead would let the error grow from point to point, and the exact
        // coordinate comparisons in handMadeTrip depend on it not doing so.
        const long long lat = llround(c.latitude * 1e6), lon = llround(c.longitude * 1e6);
        put(lat - lastLat);
        put(lon - lastLon);
        lastLat = lat;
        lastLon = lon;
    }
    return out;
}
} // namespace

// Qt Test runs each private slot as a test, except those whose name ends in _data: these fill the
// table for the slot of the same name, which then runs once per row. QFETCH finds a column by its
// name and type, so both must match the addColumn call.
class ValhallaParserTest : public QObject {
    Q_OBJECT
private slots:
    // The body is compared byte for byte with what the real server was sent.
    void requestBody_data()
    {
        QTest::addColumn<QString>("pair");
        QTest::addColumn<double>("fromLat");
        QTest::addColumn<double>("fromLon");
        QTest::addColumn<double>("toLat");
        QTest::addColumn<double>("toLon");
        QTest::newRow("liechtenstein") << "li_schaan_vaduz" << 47.166 << 9.51 << 47.14 << 9.522;
        QTest::newRow("monaco") << "mc_fontvieille_casino" << 43.7305 << 7.4165 << 43.7396 << 7.4275;
        QTest::newRow("baltimore") << "bal_seagirt_pulaski" << 39.265 << -76.55 << 39.305 << -76.545;
    }
    void requestBody()
    {
        QFETCH(QString, pair);
        QFETCH(double, fromLat);
        QFETCH(double, fromLon);
        QFETCH(double, toLat);
        QFETCH(double, toLon);
        const Coordinate from(fromLat, fromLon), to(toLat, toLon);
        struct Combo {
            const char *name;
            bool avoidTolls;
            bool avoidHighways;
        };
        // Three flag pairs in two languages make six bodies per row, 18 in all. The combo name is
        // part of the fixture's file name and has to agree with the flags beside it: avoiding
        // tolls goes with t0, avoiding highways with h0.
        for (const Combo &combo : {Combo{"h1_t0_p2000", true, false}, Combo{"h0_t1_p0", false, true}, Combo{"h0_t0_p2000", true, true}}) {
            for (bool italian : {true, false}) {
                const QString file = QStringLiteral("%1__%2__%3.request.json").arg(pair, combo.name, italian ? "it-IT" : "en-US");
                // This fixture is not trimmed, unlike the one in throughRequestBody, so a newline
                // that an editor adds at the end of the file makes the comparison fail.
                QCOMPARE(ValhallaParser::requestBody(from, to, combo.avoidTolls, combo.avoidHighways, italian), valhallaFixture(file));
            }
        }
    }

    // The detour request: the via point as a "through" location, no alternates; byte for byte
    // what the real server was sent.
    void throughRequestBody()
    {
        QCOMPARE(ValhallaParser::requestBody(Coordinate(43.7285, 7.414), Coordinate(43.749, 7.437), true, false, true,
                                             Coordinate(43.742548, 7.419074)),
                 valhallaFixture("corridor/request.json").trimmed());
    }

    // Valhalla answers a through location in one leg: one trip, whose totals and steps add up.
    void throughAnswerIsOneTrip()
    {
        const QByteArray body = valhallaFixture("corridor/monaco_fontvieille_to_montecarlo.offset+0.22.through.json");
        // The fixture itself is checked first: one leg, with the middle location marked "through".
        // If the file were replaced by an answer with a real stop in the middle, the test would
        // fail here and not in the sums below.
        const QJsonObject trip = QJsonDocument::fromJson(body).object().value("trip").toObject();
        QCOMPARE(trip["legs"].toArray().size(), 1);
        QCOMPARE(trip["locations"].toArray().at(1)["type"].toString(), QStringLiteral("through"));
        Error error;
        const auto trips = ValhallaParser::parseTrips(body, context(), &error);
        QVERIFY2(trips && trips->main, qPrintable(error.localizedDescription));
        const RouteInfo &route = *trips->main;
        // The route holds metres and seconds, while Valhalla gives lengths in kilometres;
        // handMadeTrip shows the factor, with 1.7 becoming 1700.
        QCOMPARE(route.totalDistance, 13384.0);
        QCOMPARE(route.totalDuration, 778.776);
        double distance = 0, duration = 0;
        int departs = 0, arrives = 0;
        for (const auto &step : *route.steps) {
            distance += step->distance;
            duration += step->duration;
            // The comparison adds 1 or 0, which counts the steps of each kind. A second leg would
            // bring its own start and arrival, so exactly one of each shows that the via point did
            // not split the trip.
            departs += step->type == QLatin1String("depart");
            arrives += step->type == QLatin1String("arrive");
            // The limit is not read from the answer. It must equal what
            // RouteText::deduceSpeedLimit gives for the step's own road names, distance and
            // duration, so parser and helper have to change together.
            QCOMPARE(step->speedLimit, RouteText::deduceSpeedLimit(step->ref, step->streetName, step->distance, step->duration));
        }
        // Valhalla rounds each maneuver to whole metres and milliseconds.
        const double steps = double(route.stepCount());
        // Rounding can be off by half a unit per step, so the allowed gap grows with the number of
        // steps: 20 steps would allow 10 metres and 0.01 seconds.
        QVERIFY(std::abs(distance - route.totalDistance) <= 0.5 * steps);
        QVERIFY(std::abs(duration - route.totalDuration) <= 0.0005 * steps);
        QCOMPARE(departs, 1);
        QCOMPARE(arrives, 1);
        QCOMPARE(route.steps->front()->type, QStringLiteral("depart"));
        QCOMPARE(route.steps->back()->type, QStringLiteral("arrive"));
        // The line passes the via point (within a few metres: the shape is the road's).
        const auto &points = route.polyline->coordinates();
        QCOMPARE(int(points.size()), 650);
        // 5e-5 degrees is about 5.5 metres of latitude and, at this latitude, about 4 metres of
        // longitude.
        QVERIFY(std::any_of(points.begin(), points.end(), [](const Coordinate &c) {
            return std::abs(c.latitude - 43.742548) < 5e-5 && std::abs(c.longitude - 7.419074) < 5e-5;
        }));
        // Neighbouring points must differ, so the polyline has no segment of zero length. The loop
        // starts at 1 because each point is compared with the one before it.
        for (size_t i = 1; i < points.size(); ++i)
            QVERIFY(!(points[i] == points[i - 1]));
    }

    void realAnswers_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QList<int>>("maneuvers"); // trip, then each alternate
        QTest::addColumn<QList<int>>("points");
        QTest::newRow("monaco") << "mc_fontvieille_casino__h1_t0_p2000__it-IT.json" << QList<int>{12, 15} << QList<int>{148, 149};
        QTest::newRow("baltimore") << "bal_seagirt_pulaski__h1_t0_p2000__en-US.json" << QList<int>{17, 22, 14}
                                   << QList<int>{209, 189, 156};
        QTest::newRow("liechtenstein") << "li_schaan_vaduz__h0_t1_p0__it-IT.json" << QList<int>{10} << QList<int>{120};
    }
    void realAnswers()
    {
        QFETCH(QString, file);
        QFETCH(QList<int>, maneuvers);
        QFETCH(QList<int>, points);
        Error error;
        const auto trips = ValhallaParser::parseTrips(valhallaFixture(file), context(), &error);
        QVERIFY2(trips, qPrintable(error.localizedDescription));
        QVERIFY(trips->main);
        // The main route is not in the alternates list, hence the + 1. With maneuvers {17, 22,
        // 14}, entry 0 is the main route and entries 1 and 2 are alternates 0 and 1.
        QCOMPARE(int(trips->alternates.size()) + 1, int(maneuvers.size()));
        for (int i = 0; i < maneuvers.size(); ++i) {
            const RouteInfo &r = i == 0 ? *trips->main : *trips->alternates[size_t(i - 1)];
            QCOMPARE(int(r.stepCount()), maneuvers[i]);
            QCOMPARE(int(r.pointCount()), points[i]);
            QCOMPARE(r.trafficDescription, QStringLiteral("Scorrevole 🟢"));
            QCOMPARE(r.steps->front()->type, QStringLiteral("depart"));
            QCOMPARE(r.steps->back()->type, QStringLiteral("arrive"));
            QVERIFY(r.steps->front()->ref.isEmpty());
            // The speed limits found in real answers must come from this fixed set of five,
            // whatever speed the distance and duration of a step work out to.
            for (const auto &s : *r.steps)
                QVERIFY(QList<int>({50, 70, 90, 110, 130}).contains(s->speedLimit));
        }
    }

    void liechtensteinDetails()
    {
        // Passing nullptr for the error is allowed; a caller that does so learns of a failure only
        // from the empty result, which the next line checks.
        const auto trips = ValhallaParser::parseTrips(valhallaFixture("li_schaan_vaduz__h0_t0_p2000__en-US.json"), context(), nullptr);
        QVERIFY(trips && trips->main);
        const RouteInfo &r = *trips->main;
        QCOMPARE(r.totalDistance, 3397.0);
        QCOMPARE(r.totalDuration, 283.864);
        QVERIFY(!r.hasToll && !r.hasHighway);
        QCOMPARE(r.routeSummary, QStringLiteral("via Landstrasse / Reberastrasse"));
        QCOMPARE(r.destinationCoordinate, Coordinate(47.14, 9.522));
        const ManeuverStep &left = *r.steps->at(1);
        QCOMPARE(left.instruction, QStringLiteral("Turn left onto Schulgass."));
        QCOMPARE(left.streetName, QStringLiteral("Schulgass"));
        QCOMPARE(left.type, QStringLiteral("turn"));
        QCOMPARE(left.modifier, QStringLiteral("left"));
        QCOMPARE(left.distance, 59.0);
        QCOMPARE(left.duration, 11.463);
        // A step's position is a point of the polyline picked by index, here the third point, so
        // an exact comparison is enough and needs no tolerance.
        QCOMPARE(left.coordinate, r.polyline->coordinates().at(2));
        QCOMPARE(r.steps->at(5)->type, QStringLiteral("roundabout"));
        QCOMPARE(r.steps->at(5)->modifier, QString());
        QVERIFY(r.steps->at(7)->streetName.isEmpty());

        // The same route asked for in Italian. The instruction changes with the language of the
        // answer while the street name inside it stays the same.
        const auto it = ValhallaParser::parseTrips(valhallaFixture("li_schaan_vaduz__h0_t0_p2000__it-IT.json"), context(), nullptr);
        QCOMPARE(it->main->steps->at(1)->instruction, QStringLiteral("Svolta a sinistra su Schulgass."));
    }

    void maneuverKinds_data()
    {
        QTest::addColumn<int>("valhalla");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("modifier");
        for (int t : {1, 2, 3})
            QTest::addRow("%d", t) << t << "depart" << "";
        for (int t : {4, 5, 6})
            QTest::addRow("%d", t) << t << "arrive" << "";
        // Several Valhalla numbers share one result, so the mapping cannot be turned back: 9, 10
        // and 11 all end as a plain right turn. The row name is the number itself, which shows in
        // the test output which one failed.
        for (int t : {9, 10, 11})
            QTest::addRow("%d", t) << t << "turn" << "right";
        for (int t : {12, 13})
            QTest::addRow("%d", t) << t << "turn" << "uturn";
        for (int t : {14, 15, 16})
            QTest::addRow("%d", t) << t << "turn" << "left";
        for (int t : {26, 27})
            QTest::addRow("%d", t) << t << "roundabout" << "";
        // Ramps, exits, forks and merges keep the side they take.
        QTest::addRow("18") << 18 << "on ramp" << "slight right";
        QTest::addRow("19") << 19 << "on ramp" << "slight left";
        QTest::addRow("20") << 20 << "off ramp" << "slight right";
        QTest::addRow("21") << 21 << "off ramp" << "slight left";
        QTest::addRow("23") << 23 << "fork" << "slight right";
        QTest::addRow("24") << 24 << "fork" << "slight left";
        QTest::addRow("37") << 37 << "merge" << "slight right";
        QTest::addRow("38") << 38 << "merge" << "slight left";
        // Numbers without a mapping of their own, including a negative one and one as high as 99,
        // must give "continue" with no modifier and not an empty type.
        for (int t : {0, 7, 8, 17, 22, 25, 28, 99, -1})
            QTest::addRow("%d", t) << t << "continue" << "";
    }
    void maneuverKinds()
    {
        QFETCH(int, valhalla);
        QFETCH(QString, type);
        QFETCH(QString, modifier);
        const auto [t, m] = ValhallaParser::maneuverKind(valhalla);
        QCOMPARE(t, type);
        QCOMPARE(m, modifier);
    }

    void handMadeTrip()
    {
        // Only two points, so the valid shape indexes are 0 and 1. The second maneuver below
        // starts at 2, one past the end, and also has no type and no instruction, which tests the
        // defaults for missing values in the same trip.
        const QByteArray shape = encode({{38.5, -120.2}, {40.7, -120.95}});
        const QByteArray trip = "{\"legs\":[{\"shape\":\"" + shape + "\",\"maneuvers\":["
            R"({"type":1,"length":0.5,"time":30,"begin_shape_index":0,"street_names":["Via Emilia"]},)"
            R"({"length":1.2,"time":50,"begin_shape_index":2,"street_names":[]},)"
            R"({"type":5,"length":0,"time":0,"begin_shape_index":1}]}],)"
            R"("summary":{"length":1.7,"time":80,"has_toll":true}})";
        const auto route = ValhallaParser::routeFromTripJson(trip, context());
        QVERIFY(route);
        QCOMPARE(route->polyline->coordinates(), (std::vector<Coordinate>{{38.5, -120.2}, {40.7, -120.95}}));
        QCOMPARE(route->steps->at(0)->coordinate, Coordinate(38.5, -120.2));
        // begin_shape_index equal to the number of points: no coordinate.
        QCOMPARE(route->steps->at(1)->coordinate, Coordinate(0, 0));
        QCOMPARE(route->steps->at(1)->type, QStringLiteral("continue"));
        QVERIFY(route->steps->at(1)->instruction.isEmpty());
        QCOMPARE(route->steps->at(2)->coordinate, Coordinate(40.7, -120.95));
        QCOMPARE(route->routeSummary, QStringLiteral("via Via Emilia"));
        QVERIFY(route->hasToll);
        QVERIFY(!route->hasHighway);
        QCOMPARE(route->totalDistance, 1700.0);
        QCOMPARE(route->steps->at(0)->shapeIndex, 0);
        // -1 marks a step without a place on the shape. Its coordinate is then 0, 0, which is also
        // a valid position, so shapeIndex is the value that tells the two cases apart.
        QCOMPARE(route->steps->at(1)->shapeIndex, -1);
        QCOMPARE(route->steps->at(2)->shapeIndex, 1);
    }

    // Maneuvers marked as tunnel give the stretches of their shape, adjacent ones merged.
    void tunnelManeuvers()
    {
        // The points lie 0.001 degrees of latitude apart, about 111 metres, while the maneuvers
        // claim 0.1 km each. The difference shows which of the two the tunnel stretches are
        // measured by.
        const QList<Coordinate> points{{45.0, 9.0}, {45.001, 9.0}, {45.002, 9.0}, {45.003, 9.0}, {45.004, 9.0}};
        const QByteArray trip = "{\"legs\":[{\"shape\":\"" + encode(points) + "\",\"maneuvers\":["
            R"({"type":1,"length":0.1,"time":10,"begin_shape_index":0,"end_shape_index":1},)"
            R"({"type":8,"length":0.1,"time":10,"begin_shape_index":1,"end_shape_index":2,"tunnel":true},)"
            R"({"type":8,"length":0.1,"time":10,"begin_shape_index":2,"end_shape_index":3,"tunnel":true},)"
            R"({"type":8,"length":0.1,"time":10,"begin_shape_index":3,"end_shape_index":4,"tunnel":false},)"
            R"({"type":4,"length":0,"time":0,"begin_shape_index":4,"end_shape_index":4}]}],)"
            R"("summary":{"length":0.4,"time":40}})";
        const auto route = ValhallaParser::routeFromTripJson(trip, context());
        QVERIFY(route);
        const std::vector<double> at = route->polyline->cumulativeDistances();
        // The tunnel maneuvers cover points 1 to 2 and 2 to 3. They touch at point 2 and become
        // one stretch from at[1] to at[3], in distances along the polyline. The maneuver with
        // "tunnel":false adds nothing.
        QCOMPARE(route->tunnels, (std::vector<RouteStretch>{{at[1], at[3]}}));
        QCOMPARE(route->steps->at(3)->shapeIndex, 3);
    }

    // With the main trip, an answer gives at most 16 routes; the other alternates are logged.
    void onlyTheFirstFifteenAlternates()
    {
        const QByteArray shape = encode({{38.5, -120.2}, {40.7, -120.95}});
        // The length in kilometres tells the trips apart: the main one has 1, and alternate i has
        // 2 + i.
        auto trip = [&](int km) {
            return "{\"legs\":[{\"shape\":\"" + shape + "\",\"maneuvers\":[{\"type\":1,\"begin_shape_index\":0}]}],"
                   "\"summary\":{\"length\":" + QByteArray::number(km) + ",\"time\":80}}";
        };
        QByteArray body = "{\"trip\":" + trip(1) + ",\"alternates\":[";
        for (int i = 0; i < 2000; ++i)
            body += (i ? "," : "") + QByteArray("{\"trip\":") + trip(2 + i) + "}";
        body += "]}";
        LogCapture log;
        const auto trips = ValhallaParser::parseTrips(body, context(), nullptr);
        QVERIFY(trips && trips->main);
        QCOMPARE(int(trips->alternates.size()), 15);
        // The last alternate kept is i = 14, with 2 + 14 = 16 km, which proves that the first
        // fifteen were kept in order. The log line counts the rest: 2000 - 15 = 1985.
        QCOMPARE(trips->alternates.back()->totalDistance, 16000.0);
        QVERIFY(log.contains("[RoutingService] Ignorati 1985 itinerari alternativi oltre i primi 15 della risposta"));
    }

    void summaryFallbacks_data()
    {
        QTest::addColumn<bool>("toll");
        QTest::addColumn<QString>("summary");
        QTest::newRow("toll") << true << "Percorso Autostradale";
        QTest::newRow("no-toll") << false << "Percorso Statale";
    }
    void summaryFallbacks()
    {
        QFETCH(bool, toll);
        QFETCH(QString, summary);
        // No maneuvers at all still gives a route, without steps.
        const QByteArray trip = "{\"legs\":[{\"shape\":\"" + encode({{45, 9}, {45.1, 9.1}})
            + "\"}],\"summary\":{\"has_toll\":" + (toll ? "true" : "false") + "}}";
        // With no street names to build a "via ..." summary from, the text depends on the toll
        // flag alone. Length and time are missing from the summary too, and the missing time
        // counts as 0.
        const auto route = ValhallaParser::routeFromTripJson(trip, context());
        QVERIFY(route);
        QCOMPARE(route->stepCount(), size_t(0));
        QCOMPARE(route->routeSummary, summary);
        QCOMPARE(route->totalDuration, 0.0);
    }

    void unusableTrips_data()
    {
        QTest::addColumn<QByteArray>("trip");
        // Each row breaks the trip one level deeper: the object, its legs, the first leg, then the
        // shape text. A route needs a shape, while handling of missing maneuvers is covered by
        // summaryFallbacks.
        QTest::newRow("not-object") << QByteArray("[]");
        QTest::newRow("no-legs") << QByteArray(R"({"summary":{}})");
        QTest::newRow("empty-legs") << QByteArray(R"({"legs":[]})");
        QTest::newRow("no-shape") << QByteArray(R"({"legs":[{"maneuvers":[]}]})");
        QTest::newRow("empty-shape") << QByteArray(R"({"legs":[{"shape":""}]})");
        QTest::newRow("shape-not-text") << QByteArray(R"({"legs":[{"shape":12}]})");
    }
    void unusableTrips()
    {
        QFETCH(QByteArray, trip);
        QVERIFY(!ValhallaParser::routeFromTripJson(trip, context()));
    }

    void unusableAnswers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("error-171") << valhallaFixture("err_far_outside__h1_t0_p2000__en-US.json")
                                   << "Nessun percorso restituito da Valhalla";
        QTest::newRow("error-170") << valhallaFixture("err_unreachable__h1_t0_p2000__it-IT.json")
                                   << "Nessun percorso restituito da Valhalla";
        // Here alternates is an object where a list is expected, so the parser must cope with the
        // wrong type as well as with a trip that has no legs.
        QTest::newRow("bad-trip") << QByteArray(R"({"trip":{"legs":[]},"alternates":{"trip":{}}})")
                                  << "Nessun percorso restituito da Valhalla";
        // Valid JSON that is not an object gets a message of its own, while an object without a
        // usable trip gets the one above. Both share the same domain and code, so only the text
        // tells them apart.
        QTest::newRow("array") << QByteArray("[]") << "Risposta Valhalla non valida";
        QTest::newRow("number") << QByteArray("42") << "Risposta Valhalla non valida";
    }
    void unusableAnswers()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        Error error;
        QVERIFY(!ValhallaParser::parseTrips(body, context(), &error));
        QCOMPARE(error.domain, QStringLiteral("RoutingService"));
        QCOMPARE(error.code, -2);
        QCOMPARE(error.localizedDescription, message);
    }

    void notJson()
    {
        Error error;
        QVERIFY(!ValhallaParser::parseTrips("<html>", context(), &error));
        QVERIFY(!error.localizedDescription.isEmpty());
        // For text that is not JSON the exact message is left open; it must only be present and
        // differ from the one for valid JSON of the wrong kind.
        QVERIFY(error.localizedDescription != QStringLiteral("Risposta Valhalla non valida"));
    }
};

TREVALO_TEST(ValhallaParserTest)
#include "test_valhalla_parser.moc"
