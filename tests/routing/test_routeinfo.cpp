/*
 * Checks how routes are held in memory and how they travel through the JSON route file. One fully
 * filled sample route is written to disk and read back field by field, and is also turned into
 * JSON to pin the member names, pair order and left-out members. Hand-written JSON then covers
 * missing, unknown and wrongly typed members, along with the error texts, which give the path to
 * the offending value. The remaining cases cover default values, map point projection, the
 * avoidance flags and a stored fixture.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "routing/routefile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// Builds a new route on each call, so a test can change its copy without affecting another. The
// three steps differ on purpose: the first has a shape index, the second has neither shape index
// nor exit number, and the third has an exit number. Tests address them by position, so keep the
// order.
std::shared_ptr<RouteInfo> sampleRoute()
{
    auto route = std::make_shared<RouteInfo>();
    // Pairs are latitude first, then longitude. The third point has a negative latitude and a
    // three-digit longitude, so signs and larger values go through the file too.
    route->polyline = std::make_shared<RoutePolyline>(
        std::vector<Coordinate>{{45.4642, 9.19}, {45.4650, 9.1912345}, {-33.8688, 151.2093}});
    auto steps = std::make_shared<ManeuverStepList>();
    auto depart = std::make_shared<ManeuverStep>();
    depart->instruction = QStringLiteral("Parti su Via Roma");
    depart->streetName = QStringLiteral("Via Roma");
    depart->ref = QStringLiteral("SS36;E45");
    depart->speedLimit = 50;
    depart->type = QStringLiteral("depart");
    depart->distance = 123.4;
    depart->duration = 11.5;
    depart->coordinate = {45.4642, 9.19};
    depart->shapeIndex = 1;
    auto turn = std::make_shared<ManeuverStep>();
    // The quotation marks need escaping in JSON and the accented letter needs correct text
    // encoding, so this string exercises both.
    turn->instruction = QStringLiteral("Svolta a destra su \"Corso\" Città");
    // A negative limit must survive the round trip as it is, distinct from the default of 0.
    turn->speedLimit = -1;
    turn->type = QStringLiteral("turn");
    turn->modifier = QStringLiteral("sharp right");
    auto roundabout = std::make_shared<ManeuverStep>();
    roundabout->type = QStringLiteral("roundabout");
    roundabout->exitNumber = 3;
    steps->push_back(depart);
    steps->push_back(turn);
    steps->push_back(roundabout);
    route->steps = steps;
    route->totalDistance = 1234.5;
    route->totalDuration = 98.7;
    route->destinationCoordinate = {45.4650, 9.1912345};
    route->destinationTitle = QStringLiteral("Destinazione");
    route->routeSummary = QStringLiteral("via Via Roma / Corso Città");
    route->trafficDescription = QStringLiteral("Rallentamenti 🟡");
    route->badgeTitle = QStringLiteral("⭐ Ottimale");
    route->deltaDescription = QStringLiteral("+2 min • -0.3 km");
    // Larger than 2147483647, the top of a signed 32-bit integer, yet within the unsigned range.
    // Reading it back through a signed int would not give the same value, while a JSON double
    // holds it exactly.
    route->routeIndex = 4000000000u;
    route->isPrimary = true;
    route->hasToll = true;
    route->hasHighway = true;
    route->fuelCost = 1.23;
    route->tollCost = 4.56;
    route->totalTripCost = 5.79;
    route->tunnels = {{10.5, 20.25}, {30.0, 31.0}};
    route->isTollCostExact = true;
    return route;
}

// Compares every step field that the file carries. A failing QCOMPARE returns from this helper
// only, so the caller's loop goes on to the next step although the test is already marked as
// failed. A new step field needs a line here to be covered by the round trip.
void compareSteps(const ManeuverStep &a, const ManeuverStep &b)
{
    QCOMPARE(a.instruction, b.instruction);
    QCOMPARE(a.streetName, b.streetName);
    QCOMPARE(a.ref, b.ref);
    QCOMPARE(a.speedLimit, b.speedLimit);
    QCOMPARE(a.type, b.type);
    QCOMPARE(a.modifier, b.modifier);
    QCOMPARE(a.distance, b.distance);
    QCOMPARE(a.duration, b.duration);
    QCOMPARE(a.coordinate, b.coordinate);
    QCOMPARE(a.shapeIndex, b.shapeIndex);
    QCOMPARE(a.exitNumber, b.exitNumber);
}

} // namespace

// Qt Test runs each private slot as a test of its own, except that a slot ending in _data only
// supplies rows for the slot it is named after.
class RouteInfoTest : public QObject {
    Q_OBJECT
private slots:
    void newRecordIsEmpty()
    {
        RouteInfo r;
        QVERIFY(!r.polyline);
        QVERIFY(!r.steps);
        // The steps pointer is null here, so the count must treat null as zero steps.
        QCOMPARE(r.stepCount(), std::size_t(0));
        QCOMPARE(r.totalDistance, 0.0);
        QCOMPARE(r.routeIndex, 0u);
        QVERIFY(!r.isPrimary && !r.hasToll && !r.hasHighway && !r.isTollCostExact);
        QVERIFY(r.destinationTitle.isEmpty());
        ManeuverStep s;
        QCOMPARE(s.speedLimit, 0);
        QCOMPARE(s.coordinate, Coordinate(0, 0));
    }

    // Longitude maps to x as 268435456 * (longitude + 180) / 360. Longitude 0 gives half,
    // 134217728, and longitude 90 gives 270 / 360, or 0.75, which is 201326592. The equator lies
    // halfway down, so y is also half.
    void polylineMapPoints()
    {
        const RoutePolyline line({{0.0, 0.0}, {0.0, 90.0}});
        QCOMPARE(line.pointCount(), std::size_t(2));
        QCOMPARE(line.points().size(), std::size_t(2));
        QCOMPARE(line.points()[0].x, 268435456.0 / 2);
        QCOMPARE(line.points()[1].x, 268435456.0 * 0.75);
        QCOMPARE(line.points()[0].y, 268435456.0 / 2);
    }

    void fileRoundTrip()
    {
        TestEnv env;
        const QString path = env.dir() + QStringLiteral("/routes.json");
        const auto original = sampleRoute();
        auto bare = std::make_shared<RouteInfo>(); // no polyline, no steps
        QString error;
        QVERIFY2(routefile::writeFile(path, {original, bare}, &error), qPrintable(error));
        RouteList read;
        QVERIFY2(routefile::readFile(path, &read, &error), qPrintable(error));
        // Sizes are compared before elements are indexed. QCOMPARE leaves the test on a mismatch,
        // so a short list never reaches an out-of-range access below.
        QCOMPARE(read.size(), std::size_t(2));
        const RouteInfo &r = *read[0];
        QCOMPARE(r.polyline->coordinates().size(), std::size_t(3));
        for (std::size_t i = 0; i < 3; ++i)
            QCOMPARE(r.polyline->coordinates()[i], original->polyline->coordinates()[i]);
        QCOMPARE(r.stepCount(), std::size_t(3));
        for (std::size_t i = 0; i < 3; ++i)
            compareSteps(*(*r.steps)[i], *(*original->steps)[i]);
        QCOMPARE(r.totalDistance, original->totalDistance);
        QCOMPARE(r.totalDuration, original->totalDuration);
        QCOMPARE(r.destinationCoordinate, original->destinationCoordinate);
        QCOMPARE(r.destinationTitle, original->destinationTitle);
        QCOMPARE(r.routeSummary, original->routeSummary);
        QCOMPARE(r.trafficDescription, original->trafficDescription);
        QCOMPARE(r.badgeTitle, original->badgeTitle);
        QCOMPARE(r.deltaDescription, original->deltaDescription);
        QCOMPARE(r.routeIndex, original->routeIndex);
        QCOMPARE(r.isPrimary, true);
        QCOMPARE(r.hasToll, true);
        QCOMPARE(r.hasHighway, true);
        QCOMPARE(r.fuelCost, original->fuelCost);
        QCOMPARE(r.tollCost, original->tollCost);
        QCOMPARE(r.totalTripCost, original->totalTripCost);
        QCOMPARE(r.isTollCostExact, true);
        QVERIFY(r.tunnels == original->tunnels);
        // An empty polyline is written as [] and read back as a line of no points.
        QCOMPARE(read[1]->pointCount(), std::size_t(0));
        QCOMPARE(read[1]->stepCount(), std::size_t(0));
    }

    void fileLayout()
    {
        // Works on the JSON object directly, because a round trip alone would still pass if the
        // writer and reader changed a name or swapped a pair together.
        const QJsonObject o = routefile::routeToJson(*sampleRoute());
        // The extra parentheses keep the comma inside the braces from being taken as a macro
        // argument separator.
        QCOMPARE(o.value(QStringLiteral("polyline")).toArray().at(1).toArray(), (QJsonArray{45.4650, 9.1912345}));
        QCOMPARE(o.value(QStringLiteral("destinationCoordinate")).toArray(), (QJsonArray{45.4650, 9.1912345}));
        const QJsonObject step = o.value(QStringLiteral("steps")).toArray().at(0).toObject();
        QCOMPARE(step.value(QStringLiteral("coordinate")).toArray(), (QJsonArray{45.4642, 9.19}));
        QCOMPARE(step.value(QStringLiteral("ref")).toString(), QStringLiteral("SS36;E45"));
        QCOMPARE(step.value(QStringLiteral("shapeIndex")).toInt(), 1);
        QCOMPARE(o.value(QStringLiteral("tunnels")).toArray().at(0).toArray(), (QJsonArray{10.5, 20.25}));
        // The sample sets 19 route fields and each becomes one member. A step has 11 fields, but
        // the first one lacks an exit number, which leaves 10. Its modifier is empty and still
        // counts, so empty text is written rather than dropped. Adding a member to the format
        // means updating these numbers.
        QCOMPARE(o.keys().size(), 19);
        QCOMPARE(step.keys().size(), 10);
        // Optional members are left out when there is nothing to say.
        QVERIFY(!o.value(QStringLiteral("steps")).toArray().at(1).toObject().contains(QStringLiteral("shapeIndex")));
        QVERIFY(!step.contains(QStringLiteral("exitNumber")));
        QCOMPARE(o.value(QStringLiteral("steps")).toArray().at(2).toObject().value(QStringLiteral("exitNumber")).toInt(), 3);
        QVERIFY(!routefile::routeToJson(RouteInfo()).contains(QStringLiteral("tunnels")));
    }

    void missingAndUnknownMembers()
    {
        // Mixes members the reader does not know (future, lanes, version) with a null title and
        // many absent members. Unknown ones are skipped, and null reads like an absent member,
        // leaving the default.
        const QByteArray text = R"({"routes": [{"totalDistance": 500, "future": {"x": 1}, "badgeTitle": null,
            "steps": [{"type": "arrive", "lanes": [1, 2]}], "polyline": [[45, 9], [45.001, 9]]}], "version": 2})";
        RouteList routes;
        QString error;
        QVERIFY2(routefile::read(text, &routes, &error), qPrintable(error));
        QCOMPARE(routes.size(), std::size_t(1));
        QCOMPARE(routes[0]->totalDistance, 500.0);
        QCOMPARE(routes[0]->totalDuration, 0.0);
        QVERIFY(routes[0]->badgeTitle.isEmpty());
        QCOMPARE(routes[0]->stepCount(), std::size_t(1));
        QCOMPARE((*routes[0]->steps)[0]->type, QStringLiteral("arrive"));
        QCOMPARE((*routes[0]->steps)[0]->speedLimit, 0);
        QCOMPARE((*routes[0]->steps)[0]->shapeIndex, -1); // a file from before step places
        QCOMPARE((*routes[0]->steps)[0]->exitNumber, 0);  // and before roundabout exits
        QVERIFY(routes[0]->tunnels.empty());
        QCOMPARE(routes[0]->pointCount(), std::size_t(2));
        QCOMPARE(routes[0]->polyline->points().size(), std::size_t(2));

        // The list still holds the route from the first read, so ending up empty shows that a
        // successful read replaces the contents instead of appending.
        QVERIFY(routefile::read(R"({"routes": []})", &routes, &error));
        QVERIFY(routes.empty());
    }

    // The avoidance booleans sit at the top, only when asked for; older files read as before.
    void avoidanceInTheFile()
    {
        const RouteList routes{sampleRoute()};
        const QByteArray plain = routefile::write(routes);
        QVERIFY(!plain.contains("Honoured"));
        // The first value is for tolls and the second for highways. An empty optional means the
        // avoidance was not asked for, which differs from false, so only the toll member is
        // written.
        const QByteArray asked = routefile::write(routes, AvoidanceReport{false, std::nullopt});
        const QJsonObject top = QJsonDocument::fromJson(asked).object();
        QCOMPARE(top.value("avoidTollsHonoured"), QJsonValue(false));
        QVERIFY(!top.contains("avoidHighwaysHonoured"));
        // Checks the raw text, including the space after the colon, so a compact JSON layout would
        // fail here.
        QVERIFY(asked.contains("\"avoidTollsHonoured\": false"));

        RouteList back;
        AvoidanceReport report;
        QString error;
        QVERIFY2(routefile::read(asked, &back, &error, &report), qPrintable(error));
        QCOMPARE(report, (AvoidanceReport{false, std::nullopt}));
        QCOMPARE(back.size(), std::size_t(1));
        QVERIFY(routefile::read(routefile::write(routes, AvoidanceReport{true, false}), &back, &error, &report));
        QCOMPARE(report, (AvoidanceReport{true, false}));
        // The report still holds true and false from the previous read. A file without the flags
        // must reset both to empty, not leave the old values.
        QVERIFY(routefile::read(plain, &back, &error, &report));
        QCOMPARE(report, AvoidanceReport());

        QVERIFY(!routefile::read(R"({"routes": [], "avoidHighwaysHonoured": "no"})", &back, &error, &report));
        QVERIFY2(error.contains("avoidHighwaysHonoured: atteso true o false"), qPrintable(error));
    }

    // Each row pairs a faulty text with a fragment that the error must contain. Positions in the
    // messages count from 0, so routes[1] is the second route. The text needs an explicit
    // QByteArray because Qt Test stores a bare literal as a QString, which would not match the
    // column type.
    void malformedFiles_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("message");
        QTest::newRow("not JSON") << QByteArray("{\"routes\": [") << "JSON non valido";
        QTest::newRow("top level array") << QByteArray("[]") << "atteso un oggetto";
        QTest::newRow("no routes") << QByteArray("{}") << "routes: attesa una lista";
        // The empty object before the 3 is accepted as a route, so the error points at index 1.
        QTest::newRow("route not an object") << QByteArray(R"({"routes": [{}, 3]})") << "routes[1]: atteso un oggetto";
        QTest::newRow("distance as text") << QByteArray(R"({"routes": [{"totalDistance": "12"}]})")
                                          << "routes[0].totalDistance: atteso un numero";
        QTest::newRow("flag as text") << QByteArray(R"({"routes": [{"hasToll": "yes"}]})")
                                      << "routes[0].hasToll: atteso true o false";
        QTest::newRow("negative index") << QByteArray(R"({"routes": [{"routeIndex": -1}]})")
                                        << "routes[0].routeIndex: atteso un intero";
        QTest::newRow("fractional speed limit")
            << QByteArray(R"({"routes": [{"steps": [{}, {"speedLimit": 50.5}]}]})")
            << "routes[0].steps[1].speedLimit: atteso un intero";
        QTest::newRow("step not an object") << QByteArray(R"({"routes": [{"steps": [{}, "turn"]}]})")
                                            << "routes[0].steps[1]: atteso un oggetto";
        QTest::newRow("short coordinate") << QByteArray(R"({"routes": [{"steps": [{"coordinate": [45]}]}]})")
                                          << "routes[0].steps[0].coordinate: attesa una coppia";
        // Latitude 95 is beyond 90. The two good points before it make the reported index 2.
        QTest::newRow("polyline point out of range")
            << QByteArray(R"({"routes": [{"polyline": [[45, 9], [45, 9], [95, 9]]}]})") << "routes[0].polyline[2]: attesa una coppia";
        QTest::newRow("polyline not a list") << QByteArray(R"({"routes": [{"polyline": "abc"}]})") << "routes[0].polyline: attesa una lista";
        QTest::newRow("text as number") << QByteArray(R"({"routes": [{"destinationTitle": 5}]})")
                                        << "routes[0].destinationTitle: atteso un testo";
        // In memory -1 marks a step without a place, but the file expresses that by leaving the
        // member out, so a negative number is refused. Exit number 0 in the next row is treated
        // the same way.
        QTest::newRow("negative step place") << QByteArray(R"({"routes": [{"steps": [{"shapeIndex": -2}]}]})")
                                             << "routes[0].steps[0].shapeIndex: atteso un intero da 0";
        QTest::newRow("no exit number") << QByteArray(R"({"routes": [{"steps": [{"exitNumber": 0}]}]})")
                                        << "routes[0].steps[0].exitNumber: atteso un intero da 1";
        QTest::newRow("tunnels not a list") << QByteArray(R"({"routes": [{"tunnels": {"a": 1}}]})")
                                            << "routes[0].tunnels: attesa una lista di coppie";
        QTest::newRow("tunnel ends before it starts") << QByteArray(R"({"routes": [{"tunnels": [[10, 20], [50, 40]]}]})")
                                                      << "routes[0].tunnels[1]: attesa";
        // Tunnels must come in order without overlapping: the second starts at 15, before the
        // first ends at 20. The later pair is the one reported.
        QTest::newRow("tunnels overlap") << QByteArray(R"({"routes": [{"tunnels": [[10, 20], [15, 40]]}]})")
                                         << "routes[0].tunnels[1]: attesa";
        QTest::newRow("tunnel as text") << QByteArray(R"({"routes": [{"tunnels": [["10", 20]]}]})")
                                        << "routes[0].tunnels[0]: attesa";
        QTest::newRow("second route bad") << QByteArray(R"({"routes": [{}, {"destinationCoordinate": {"lat": 1}}]})")
                                          << "routes[1].destinationCoordinate";
        // Longitude 190 is beyond 180, while the latitude is fine.
        QTest::newRow("via out of range") << QByteArray(R"({"routes": [{"via": [43.7, 190]}]})")
                                          << "routes[0].via: attesa una coppia";
        QTest::newRow("via as text") << QByteArray(R"({"routes": [{"via": "43.7,7.4"}]})") << "routes[0].via: attesa una coppia";
    }
    void malformedFiles()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, message);
        // Starts with one route in the list, so the size check at the end can show that a failed
        // read does not empty it.
        RouteList routes{std::make_shared<RouteInfo>()};
        QString error;
        QVERIFY(!routefile::read(text, &routes, &error));
        QVERIFY2(error.contains(message), qPrintable(error));
        QCOMPARE(routes.size(), std::size_t(1)); // left as it was
    }

    void unreadableFileNamesThePath()
    {
        RouteList routes;
        QString error;
        QVERIFY(!routefile::readFile(QStringLiteral("/nonexistent/route.json"), &routes, &error));
        // The path comes first in the message, followed by a colon and the reason.
        QVERIFY(error.startsWith(QStringLiteral("/nonexistent/route.json: ")));
    }

    void fixtureRouteIsReadable()
    {
        RouteList routes;
        QString error;
        QVERIFY2(routefile::readFile(fixturePath(QStringLiteral("routes/city-four-turns.json")), &routes, &error),
                 qPrintable(error));
        QCOMPARE(routes.size(), std::size_t(1));
        // The step count and the closing arrive step are properties of the stored fixture, so
        // editing that file means updating these checks.
        QCOMPARE(routes[0]->stepCount(), std::size_t(6));
        QCOMPARE((*routes[0]->steps).back()->type, QStringLiteral("arrive"));
    }
};

// The class uses Q_OBJECT inside a .cpp file, so the moc file included after this line is needed
// to define its meta-object, through which Qt Test finds the slots.
TREVALO_TEST(RouteInfoTest)
#include "test_routeinfo.moc"
