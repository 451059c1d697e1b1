#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "gpx/gpxroute.h"
#include "platform/geo.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "speech/localizationmanager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

// The request recorded with the fixture answer (the README of the GPX fixtures).
const QByteArray kRecordedRequest =
    "/route/v1/driving/7.441741,43.762342;7.428917,43.764691;7.411843,43.756762;7.407343,43.753105;7.391032,43.745685;"
    "7.388909,43.733130;7.394171,43.723702;7.379920,43.722847;7.350609,43.716968;7.351074,43.716224"
    "?overview=full&geometries=geojson&steps=true&annotations=true&waypoints=0;9";

// The order of the members matters: they are built from top to bottom and each takes what stands
// above it. The server comes first because the environment needs its base URL, and the planner
// comes last because it uses the routing service. Destruction runs the other way, so the planner
// goes before the service it refers to.
struct Rig {
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FuelPriceService fuel{env.env()};
    TollGuruService tolls{env.env(), localization, fuel};
    RoutingService routing{env.env(), localization, fuel, tolls};
    GpxRoutePlanner planner{routing};

    // Tests compare whole Italian log messages, so the language is set outright instead of being
    // left to the system list.
    Rig() { localization.setLanguageOverride(QStringLiteral("it")); }
};

// Keeps what the completion delivered, and how often. The tests wait on the counter, so a second
// call would show up as a wrong count.
struct Outcome {
    int calls = 0;
    bool onMainThread = true;
    std::optional<RouteList> routes;
    std::optional<Error> error;

    // The returned function holds a pointer to this Outcome, so the object must neither move nor
    // go out of scope while a call may still come.
    RoutingService::RoutesReportCompletion completion()
    {
        return [this](std::optional<RouteList> r, std::optional<Error> e, AvoidanceReport) {
            ++calls;
            // Once false it stays false, so one call on another thread is enough to fail the
            // check, even if later calls are on the right one.
            onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
            routes = std::move(r);
            error = std::move(e);
        };
    }
};

// Both ends are included: 21 points over 2000 m lie 100 m apart. At least two points are needed,
// since the spacing divides by points - 1.
std::vector<Coordinate> straightLine(const Coordinate &from, double bearing, double meters, int points)
{
    std::vector<Coordinate> line;
    for (int i = 0; i < points; ++i)
        line.push_back(geo::destinationPoint(from, bearing, meters * i / (points - 1)));
    return line;
}

// The namespaces filled in: written out in a literal, their "//" would end moc's reading of this file.
QByteArray gpxText(QByteArray text)
{
    return text.replace("{gpx11}", GpxReader::kNamespace11)
        .replace("{gpx10}", GpxReader::kNamespace10)
        .replace("{tpx2}", GpxReader::kTrackPointExtensionV2);
}

// The first point of the recorded request. Coordinate takes latitude first, while the OSRM path
// writes longitude first.
const Coordinate kStart(43.762342, 7.441741);

} // namespace

class GpxRouteTest : public QObject {
    Q_OBJECT
private slots:
    // The route file's points go to OSRM in one request, exactly as recorded; the recorded answer
    // is one route of one leg, named after the GPX route.
    void routeRequestAsRecorded()
    {
        Rig rig;
        // The answer is registered under the path alone, cut at the question mark. The query is
        // checked below, on the raw path of the request received.
        rig.server.on("GET", QString::fromLatin1(kRecordedRequest).section(QLatin1Char('?'), 0, 0),
                      FixtureHttpServer::json(readFixture(QStringLiteral("gpx/monaco-hills-to-eze-route.osrm-through-points.json"))));
        Outcome outcome;
        rig.planner.calculateRoutesFromFile(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-route.gpx")), false, false,
                                            outcome.completion());
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 10000);
        QVERIFY(outcome.onMainThread);
        // A single request also shows that an OSRM answer that can be used sets off no fallback.
        QCOMPARE(rig.server.requestCount(), 1);
        QCOMPARE(rig.server.requests().front().rawPath, kRecordedRequest);
        const QString readme = sharedPath(QStringLiteral("fixtures/gpx/README.md"));
        // The README is optional: without it this comparison is skipped and the constant above is
        // the only reference. With it, the two copies of the request cannot drift apart unnoticed.
        if (!readme.isEmpty() && QFile::exists(readme)) {
            QFile f(readme);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QVERIFY2(f.readAll().contains("`" + kRecordedRequest + "`"), "the README records another request");
        }
        QVERIFY2(outcome.routes, qPrintable(outcome.error ? outcome.error->localizedDescription : QString()));
        QCOMPARE(outcome.routes->size(), std::size_t(1));
        const RouteInfo &route = *outcome.routes->front();
        QCOMPARE(route.destinationTitle, QStringLiteral("Monaco hills to Eze coast"));
        // The last pair of the request, 7.351074,43.716224, with latitude and longitude swapped
        // back.
        QCOMPARE(route.destinationCoordinate, Coordinate(43.716224, 7.351074));
        QVERIFY(route.isPrimary);
        // OSRM closes each leg with an "arrive" step. If all ten points were stops there would be
        // nine legs and nine arrivals; "waypoints=0;9" makes only the first and last point leg
        // ends, so there must be exactly one.
        const auto arrivals = std::count_if(route.steps->begin(), route.steps->end(),
                                            [](const auto &s) { return s->type == QLatin1String("arrive"); });
        QCOMPARE(arrivals, 1);
        QCOMPARE(route.steps->back()->type, QStringLiteral("arrive"));
        QCOMPARE(route.steps->front()->type, QStringLiteral("depart"));
        QVERIFY(qAbs(route.totalDistance - 20097.1) < 1);
    }

    // GPX 1.0 gives the same request.
    void olderVersionSameRequest()
    {
        Rig rig;
        Outcome outcome;
        rig.planner.calculateRoutesFromFile(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-route-gpx10.gpx")), false,
                                            false, outcome.completion());
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 10000);
        // No answer is registered here, so the calculation ends in an error after its fallback
        // requests. Only the first request matters, which is why the count has just a lower bound.
        QVERIFY(rig.server.requestCount() >= 1);
        QCOMPARE(rig.server.requests().front().rawPath, kRecordedRequest);
        QVERIFY(outcome.error);
    }

    // Avoiding tolls: Valhalla gets the points as "through" locations in one leg, no alternates.
    void valhallaThroughLocations()
    {
        Rig rig;
        Outcome outcome;
        rig.planner.calculateRoutesFromFile(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-route.gpx")), true, false,
                                            outcome.completion());
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 10000);
        const auto requests = rig.server.requests();
        // The server has no answers for this test either; the requests it kept are all that is
        // examined.
        QVERIFY(!requests.isEmpty());
        QCOMPARE(requests.front().method, QByteArray("POST"));
        QCOMPARE(requests.front().path, QStringLiteral("/route"));
        const QJsonObject body = QJsonDocument::fromJson(requests.front().body).object();
        const QJsonArray locations = body.value(QStringLiteral("locations")).toArray();
        QCOMPARE(locations.size(), 10);
        QCOMPARE(locations.first().toObject().value(QStringLiteral("lat")).toDouble(), 43.762342);
        // Valhalla treats a location without a type as a "break", where a leg starts or ends. The
        // two ends must therefore carry no type, while the eight points between them are passed
        // without splitting the leg.
        QVERIFY(!locations.first().toObject().contains(QStringLiteral("type")));
        QVERIFY(!locations.last().toObject().contains(QStringLiteral("type")));
        for (int i = 1; i < 9; ++i)
            QCOMPARE(locations[i].toObject().value(QStringLiteral("type")).toString(), QStringLiteral("through"));
        // One point in the middle is compared by value to show that the order is kept: index 4 is
        // the fifth pair of the recorded request.
        QCOMPARE(locations[4].toObject().value(QStringLiteral("lon")).toDouble(), 7.391032);
        QVERIFY(!body.contains(QStringLiteral("alternates")));
        QCOMPARE(body.value(QStringLiteral("costing_options")).toObject().value(QStringLiteral("auto")).toObject()
                     .value(QStringLiteral("use_tolls")).toDouble(), 0.0);
        // The fallback asks OSRM along the same points, leaving the tolls out.
        QVERIFY(requests.size() >= 2);
        // Only the start is compared, so further parameters may follow the exclusion.
        QVERIFY2(requests[1].rawPath.startsWith(kRecordedRequest + "&exclude=toll"), requests[1].rawPath.constData());
    }

    // A track asks with 25 of its points, spread along it; its name is the title.
    void trackThinned()
    {
        Error error;
        const auto doc = GpxReader::readFile(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-track.gpx")), &error);
        QVERIFY(doc);
        const auto plan = GpxRoutePlan::planFor(*doc, QStringLiteral("track.gpx"), &error);
        QVERIFY(plan);
        QVERIFY(!plan->fromRoute);
        QCOMPARE(plan->title, QStringLiteral("Monaco hills to Eze coast"));
        QCOMPARE(plan->request.size(), std::size_t(GpxRoutePlan::kMaxRequestPoints));
        QCOMPARE(plan->request.front(), plan->line.front());
        QCOMPARE(plan->request.back(), plan->line.back());
        // Length along all the track's points, not just the requested ones; the even spacing below
        // is measured against it.
        double length = 0;
        for (std::size_t i = 1; i < plan->line.size(); ++i)
            length += geo::distance(plan->line[i - 1], plan->line[i]);
        // Every request point is one of the track's, in order, about 1/24 of the length apart.
        std::size_t at = 0;
        // "at" walks the track once and never goes back, so finding each request point ahead of it
        // proves their order too. "along" is the distance walked so far and "previous" its value
        // at the last request point.
        double along = 0, previous = 0;
        for (std::size_t k = 1; k < plan->request.size(); ++k) {
            // Stops at the last track point at the latest, so a request point that is not on the
            // track ends the loop and fails the check after it instead of reading past the end.
            while (at + 1 < plan->line.size() && !(plan->line[at] == plan->request[k])) {
                along += geo::distance(plan->line[at], plan->line[at + 1]);
                ++at;
            }
            QVERIFY2(plan->line[at] == plan->request[k], "a request point is not a track point");
            // Request points are picked from existing track points, so they cannot sit exactly on
            // the even marks; 200 m is the slack for that. On a 24 km track each gap would have to
            // lie between 800 and 1200 m.
            QVERIFY2(qAbs((along - previous) - length / 24) < 200, qPrintable(QString::number(along - previous)));
            previous = along;
        }
    }

    void thinning_data()
    {
        QTest::addColumn<int>("points");
        QTest::addColumn<bool>("route");
        QTest::addColumn<int>("expected");
        // 25 is the limit on request points: the rows cover a route exactly at it, one over it and
        // far over it, then tracks too short to need thinning.
        QTest::newRow("route of 25 kept") << 25 << true << 25;
        QTest::newRow("route of 26 thinned") << 26 << true << 25;
        QTest::newRow("route of 300 thinned") << 300 << true << 25;
        QTest::newRow("short track kept") << 7 << false << 7;
        QTest::newRow("two points") << 2 << false << 2;
    }
    void thinning()
    {
        QFETCH(int, points);
        QFETCH(bool, route);
        QFETCH(int, expected);
        GpxDocument doc;
        GpxSegment segment;
        for (const Coordinate &c : straightLine(kStart, 240, 10000, points))
            segment.push_back(GpxPoint{c, {}, {}, {}, {}, {}});
        if (route)
            doc.routes.push_back(GpxRoute{QStringLiteral("R"), segment});
        else
            doc.tracks.push_back(GpxTrack{QString(), QString(), {segment}});
        Error error;
        // The path is never opened, as the document is already in memory. It only lends its base
        // name as the title when the track has no name of its own, as in the rows with route
        // false.
        const auto plan = GpxRoutePlan::planFor(doc, QStringLiteral("/tmp/plan-name.gpx"), &error);
        QVERIFY(plan);
        QCOMPARE(int(plan->request.size()), expected);
        QCOMPARE(plan->title, route ? QStringLiteral("R") : QStringLiteral("plan-name"));
        // Points of a straight line spread by length: the gaps are equal to within one point's step.
        const double step = 10000.0 / (points - 1);
        for (std::size_t k = 1; k < plan->request.size(); ++k)
            QVERIFY(qAbs(geo::distance(plan->request[k - 1], plan->request[k]) - 10000.0 / (expected - 1)) <= step);
    }

    void nothingToFollow_data()
    {
        QTest::addColumn<QByteArray>("gpx");
        // Each row has too little to follow in its own way: waypoints belong to no route or track,
        // one point makes no line, and two equal points make a line of no length.
        QTest::newRow("waypoints only") << QByteArray(R"(<gpx xmlns="{gpx11}"><wpt lat="1" lon="2"/><wpt lat="1.1" lon="2"/></gpx>)");
        QTest::newRow("one track point") << QByteArray(R"(<gpx xmlns="{gpx11}"><trk><trkseg><trkpt lat="1" lon="2"/></trkseg></trk></gpx>)");
        QTest::newRow("points that coincide") << QByteArray(R"(<gpx xmlns="{gpx11}"><trk><trkseg><trkpt lat="1" lon="2"/><trkpt lat="1" lon="2"/></trkseg></trk></gpx>)");
    }
    // Refused before any request, with the file's name.
    void nothingToFollow()
    {
        QFETCH(QByteArray, gpx);
        Rig rig;
        const QString path = rig.env.dir() + QStringLiteral("/plan.gpx");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(gpxText(gpx));
        // Closed before the planner reads the file, so that the buffered text is on disk.
        f.close();
        Outcome outcome;
        rig.planner.calculateRoutesFromFile(path, false, false, outcome.completion());
        QCOMPARE(outcome.calls, 0); // never before the call returns
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 5000);
        QVERIFY(outcome.error && !outcome.routes);
        QVERIFY2(outcome.error->localizedDescription.contains(path), qPrintable(outcome.error->localizedDescription));
        QCOMPARE(rig.server.requestCount(), 0);
    }

    void brokenFileChangesNothing()
    {
        Rig rig;
        LogCapture log;
        Outcome outcome;
        // The file does not exist, so the failure comes from opening it and not from its content.
        rig.planner.calculateRoutesFromFile(rig.env.dir() + QStringLiteral("/missing.gpx"), false, false, outcome.completion());
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 5000);
        QCOMPARE(outcome.error->code, int(GpxReader::CannotOpen));
        QCOMPARE(rig.server.requestCount(), 0);
        QVERIFY(log.contains(QStringLiteral("[GpxRoutePlanner] File GPX non utilizzabile: Impossibile aprire")));
    }

    // The main screen owns its planner: an answer arriving after it is dropped, and a file still
    // being read when it goes is never asked for.
    void nothingAfterThePlannerIsGone()
    {
        Rig rig;
        // Slow answers: none can come back before the planner is gone, however busy the machine.
        rig.server.setHandler([](const FixtureHttpServer::Request &) {
            FixtureHttpServer::Response r;
            r.status = 404;
            r.delayMs = 300;
            return r;
        });
        Outcome late, unread, broken, after;
        {
            GpxRoutePlanner planner(rig.routing);
            planner.calculateRoutesFromFile(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-route.gpx")), false, false,
                                            late.completion());
            QTRY_VERIFY_WITH_TIMEOUT(rig.server.requestCount() >= 1, 10000);
            planner.calculateRoutesFromFile(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-track.gpx")), false, false,
                                            unread.completion());
            planner.calculateRoutesFromFile(rig.env.dir() + QStringLiteral("/missing.gpx"), false, false, broken.completion());
        }
        // Both servers answer the first request (404); the live planner's answer is handed over
        // after anything the gone one could have had.
        QVERIFY(rig.server.waitForRequests(2));
        rig.planner.calculateRoutesFromFile(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-track.gpx")), false, false,
                                            after.completion());
        QTRY_COMPARE_WITH_TIMEOUT(after.calls, 1, 10000);
        QCOMPARE(rig.server.requestCount(), 4);
        QCOMPARE(late.calls, 0);
        QCOMPARE(unread.calls, 0);
        QCOMPARE(broken.calls, 0);
    }

    // The file is read on another thread: a file that is slow to give its bytes (a pipe here)
    // never holds up the main thread, and the answer still comes on it.
    void readOffTheMainThread()
    {
        Rig rig;
        const QString path = rig.env.dir() + QStringLiteral("/slow.gpx");
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        std::mutex mutex;
        std::condition_variable returned;
        bool callReturned = false;
        bool writtenBeforeReturn = false;
        // Writes the file once the call has returned; a call that blocks on the read gets it after a bound.
        std::thread writer([&] {
            QFile pipe(path);
            if (!pipe.open(QIODevice::WriteOnly))
                return;
            {
                std::unique_lock lock(mutex);
                writtenBeforeReturn = !returned.wait_for(lock, std::chrono::seconds(10), [&] { return callReturned; });
            }
            pipe.write(readFixture(QStringLiteral("gpx/monaco-hills-to-eze-route.gpx")));
        });
        Outcome outcome;
        rig.planner.calculateRoutesFromFile(path, false, false, outcome.completion());
        {
            std::lock_guard lock(mutex);
            callReturned = true;
        }
        returned.notify_all();
        writer.join();
        QVERIFY2(!writtenBeforeReturn, "the call waited for the file's bytes");
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 10000);
        QVERIFY(outcome.onMainThread);
        QCOMPARE(rig.server.requests().front().rawPath, kRecordedRequest);
    }

    // The planner's file is read once: asking again (the driver toggles an avoid option) plans
    // from what was read, even when the file is gone meanwhile.
    void fileReadOnce()
    {
        Rig rig;
        const QString path = rig.env.writeFile(QStringLiteral("plan.gpx"), readFixture(QStringLiteral("gpx/monaco-hills-to-eze-route.gpx")));
        Outcome first;
        rig.planner.calculateRoutesFromFile(path, false, false, first.completion());
        QTRY_COMPARE_WITH_TIMEOUT(first.calls, 1, 10000);
        QVERIFY(QFile::remove(path));
        Outcome again;
        rig.planner.calculateRoutesFromFile(path, true, false, again.completion());
        QTRY_COMPARE_WITH_TIMEOUT(again.calls, 1, 10000);
        const auto requests = rig.server.requests();
        QVERIFY(requests.size() >= 3);
        QCOMPARE(requests[2].method, QByteArray("POST")); // avoiding tolls: Valhalla along the same points
        QVERIFY(!again.error || again.error->code != int(GpxReader::CannotOpen));
    }

    void strayShare()
    {
        const auto line = straightLine(kStart, 270, 2000, 21);
        // A line compared with itself gives the lower end of the range, and the shift by 300 m
        // below gives the upper end, 1.
        QCOMPARE(GpxRoutePlan::strayShare(line, line), 0.0);
        // The same line 100 m to the north stays within 150 m; 300 m away it strays all along.
        auto shifted = [&](double meters) {
            std::vector<Coordinate> out;
            for (const Coordinate &c : line)
                out.push_back(geo::destinationPoint(c, 0, meters));
            return out;
        };
        QCOMPARE(GpxRoutePlan::strayShare(shifted(100), line), 0.0);
        QCOMPARE(GpxRoutePlan::strayShare(shifted(300), line), 1.0);
        // A detour of 400 m out and back on 2 km of road: 0.5 km of the 2.8 km lie farther than 150 m.
        std::vector<Coordinate> detour(line.begin(), line.begin() + 11);
        // The line runs west, so going north leaves it at a right angle and distance walked equals
        // distance from the line. Of each 400 m, the last 250 m are beyond the limit, which makes
        // 500 m for both ways.
        detour.push_back(geo::destinationPoint(line[10], 0, 400));
        // Starts again at line[10], already the last point before the detour, so that the way back
        // is a segment too.
        detour.insert(detour.end(), line.begin() + 10, line.end());
        const double share = GpxRoutePlan::strayShare(detour, line);
        QVERIFY2(qAbs(share - 500.0 / 2800.0) < 0.02, qPrintable(QString::number(share)));
    }

    void missedPoints()
    {
        const auto line = straightLine(kStart, 270, 2000, 21);
        // One point 140 m off on one side passes and one 160 m off on the other side is missed,
        // which sets the limit between them. The two ends lie on the line.
        const std::vector<Coordinate> points{line[0], geo::destinationPoint(line[5], 0, 140),
                                             geo::destinationPoint(line[10], 180, 160), line[20]};
        // The result holds positions in the list, counted from 0. The braces make a list with the
        // single element 2, not a list of two elements.
        QCOMPARE(GpxRoutePlan::missedPoints(points, line), std::vector<std::size_t>{2});
    }

    // The recorded answer against the files: it keeps to the track and passes every route point,
    // so nothing is logged; a track of only the route's few points is cut across by the lines
    // between them, and a route point moved off the road is missed: logged, and still offered.
    void strayingLogged_data()
    {
        // An empty "logged" means that no such message may appear.
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("logged");
        QTest::newRow("track") << "track" << QString();
        QTest::newRow("route") << "route" << QString();
        QTest::newRow("sparse track")
            << "sparse-track" << "L'itinerario si scosta di oltre 150 m dalla traccia del file GPX per il 51% della sua lunghezza: proposto comunque";
        QTest::newRow("point off the road")
            << "moved-point" << "L'itinerario passa a oltre 150 m da 1 dei 10 punti del percorso GPX (5): proposto comunque";
    }
    void strayingLogged()
    {
        QFETCH(QString, file);
        QFETCH(QString, logged);
        Rig rig;
        // Every OSRM request gets the same recorded route, whatever coordinates it asks for. The
        // rows therefore differ only in the file that the route is compared with.
        rig.server.setHandler([](const FixtureHttpServer::Request &request) {
            if (request.path.startsWith(QLatin1String("/route/v1/driving/")))
                return FixtureHttpServer::json(readFixture(QStringLiteral("gpx/monaco-hills-to-eze-route.osrm-through-points.json")));
            FixtureHttpServer::Response none;
            none.status = 0;
            return none;
        });
        QString path = fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-%1.gpx").arg(file));
        // The last two rows can do without a fixture of their own: their file is then made from
        // the route file, which also keeps their points in step with it.
        if (!QFile::exists(path)) {
            QByteArray gpx = readFixture(QStringLiteral("gpx/monaco-hills-to-eze-route.gpx"));
            if (file == QLatin1String("sparse-track"))
                gpx.replace("<rte>", "<trk><trkseg>").replace("</rte>", "</trkseg></trk>").replace("rtept", "trkpt");
            else // P4 half a kilometre south, into the hillside below the road
                gpx.replace(R"(lat="43.745685" lon="7.391032")", R"(lat="43.741185" lon="7.391032")");
            path = rig.env.dir() + QStringLiteral("/%1.gpx").arg(file);
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(gpx);
        }
        // Capturing starts just before the call, so messages from building the Rig stay out.
        LogCapture log;
        Outcome outcome;
        rig.planner.calculateRoutesFromFile(path, false, false, outcome.completion());
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 10000);
        QVERIFY(outcome.routes && outcome.routes->size() == 1);
        // Other log lines are allowed; only those about a route offered in spite of a deviation
        // are compared, and as a complete list, so a repeated message fails as well. The message
        // counts points from 1: the one moved has index 4 and is reported as 5.
        const QStringList lines = log.lines().filter(QStringLiteral("proposto comunque"));
        if (logged.isEmpty())
            QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        else
            QCOMPARE(lines, QStringList{QStringLiteral("[GpxRoutePlanner] ") + logged});
    }
};

TREVALO_TEST(GpxRouteTest)
#include "test_gpxroute.moc"
