/*
 * Runs the command-line program through runCli and checks its exit status, standard output and
 * standard error. The route test puts a fixture server in the place of OSRM, so the GPX points
 * must turn into exactly the recorded request. The trips test writes trips with TripRecorder into
 * the environment's data folder and then reads them back through the commands. Status 0 means
 * success, 1 a well-formed command that could not be carried out, and 2 wrong usage.
 */
#include "common/clirunner.h"
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "gpx/triprecorder.h"
#include "platform/geo.h"
#include "routing/routefile.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QTest>

// trevalo-cli route --gpx and trips, as a user runs them.
class GpxCliTest : public QObject {
    Q_OBJECT
private slots:
    void routeFromGpx()
    {
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        // Ten points as longitude,latitude with six decimals. The path must match as text, so a
        // change in order or rounding would leave the request without its recorded answer.
        server.onFile("GET",
                      QStringLiteral("/route/v1/driving/7.441741,43.762342;7.428917,43.764691;7.411843,43.756762;7.407343,43.753105;"
                                     "7.391032,43.745685;7.388909,43.733130;7.394171,43.723702;7.379920,43.722847;"
                                     "7.350609,43.716968;7.351074,43.716224"),
                      fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-route.osrm-through-points.json")));
        const CliRun run = runCli(env, {QStringLiteral("route"), QStringLiteral("--gpx"),
                                        fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-route.gpx"))});
        QCOMPARE(run.status, 0);
        RouteList routes;
        QString error;
        // Standard output must be a readable route file by itself; standard error is only added to
        // the failure message.
        QVERIFY2(routefile::read(run.out, &routes, &error), qPrintable(error + run.err));
        QCOMPARE(routes.size(), std::size_t(1));
        QCOMPARE(routes.front()->destinationTitle, QStringLiteral("Monaco hills to Eze coast"));
        QCOMPARE(routes.front()->steps->back()->type, QStringLiteral("arrive"));
        // waypoints=0;9 makes only the first and last of the ten points stops. The eight between
        // shape the route without an arrival at each.
        QCOMPARE(server.requests().front().query, QStringLiteral("overview=full&geometries=geojson&steps=true&annotations=true&waypoints=0;9"));

        const CliRun broken = runCli(env, {QStringLiteral("route"), QStringLiteral("--gpx"), env.dir() + QStringLiteral("/none.gpx")});
        QCOMPARE(broken.status, 1);
        QVERIFY2(broken.err.contains((env.dir() + QStringLiteral("/none.gpx")).toUtf8()), broken.err.constData());
        QVERIFY(broken.out.isEmpty());

        // Usage is checked before the file is opened: the test creates no a.gpx, yet the status is
        // 2 and not 1.
        const CliRun usage = runCli(env, {QStringLiteral("route"), QStringLiteral("--gpx"), QStringLiteral("a.gpx"), QStringLiteral("--corner")});
        QCOMPARE(usage.status, 2);
    }

    void trips()
    {
        TestEnv env;
        const CliRun none = runCli(env, {QStringLiteral("trips"), QStringLiteral("list")});
        QCOMPARE(none.status, 0);
        QCOMPARE(none.json().value(QStringLiteral("trips")).toArray().size(), 0);

        // Two trips as the program records them, an hour apart.
        const QString dir = env.dir() + QStringLiteral("/xdg-data/trevalo/trips");
        TripRecorder recorder(dir, env.defaults(), env.clock());
        for (int trip = 0; trip < 2; ++trip) {
            recorder.startTrip(QStringLiteral("Eze"));
            Coordinate at(43.7623, 7.4417);
            // Counting 0 to 60 inclusive gives 61 fixes spread over 60 seconds, the figures "show"
            // must report.
            for (int i = 0; i <= 60; ++i) {
                LocationFix fix;
                fix.coordinate = at;
                fix.timestamp = 1780304400 + trip * 3600 + i;
                // A single fix at 25 m/s gives the top speed of 90 km/h. The positions still
                // advance 15 or 16 m per second, so the second trip measures 60 * 16 = 960 m.
                fix.speed = i == 30 ? 25.0 : 15.0 + trip;
                fix.course = 90;
                recorder.addFix(fix);
                at = geo::destinationPoint(at, 90, 15.0 + trip);
            }
            recorder.stopTrip();
            // Keeps the clock in step with the fixes, whose timestamps also move on by 3600
            // seconds per trip.
            env.clock().advance(3600);
        }

        const CliRun list = runCli(env, {QStringLiteral("trips"), QStringLiteral("list")});
        QCOMPARE(list.status, 0);
        const QJsonArray items = list.json().value(QStringLiteral("trips")).toArray();
        QCOMPARE(items.size(), 2);
        // Numbers start at 1 with the newest trip, so 1 is the one from 10:00 and 2 the one from
        // 09:00.
        QCOMPARE(items[0].toObject().value(QStringLiteral("number")).toInt(), 1);
        QCOMPARE(items[0].toObject().value(QStringLiteral("file")).toString(), dir + '/' + TripRecorder::tripFiles(dir).front());

        const CliRun show = runCli(env, {QStringLiteral("trips"), QStringLiteral("show"), QStringLiteral("1")});
        QCOMPARE(show.status, 0);
        const QJsonObject s = show.json();
        QCOMPARE(s.value(QStringLiteral("name")).toString(), QStringLiteral("Navigazione verso Eze"));
        QCOMPARE(s.value(QStringLiteral("start")).toString(), QStringLiteral("2026-06-01T10:00:00.000Z"));
        QCOMPARE(s.value(QStringLiteral("end")).toString(), QStringLiteral("2026-06-01T10:01:00.000Z"));
        QCOMPARE(s.value(QStringLiteral("durationSeconds")).toDouble(), 60.0);
        QCOMPARE(s.value(QStringLiteral("distanceMeters")).toDouble(), 960.0);
        QCOMPARE(s.value(QStringLiteral("topSpeedKmh")).toDouble(), 90.0);
        QCOMPARE(s.value(QStringLiteral("points")).toInt(), 61);

        const CliRun older = runCli(env, {QStringLiteral("trips"), QStringLiteral("show"), QStringLiteral("2")});
        QCOMPARE(older.json().value(QStringLiteral("start")).toString(), QStringLiteral("2026-06-01T09:00:00.000Z"));

        // A number past the end of the list is a failure (1), while text that is no number is
        // wrong usage (2).
        QCOMPARE(runCli(env, {QStringLiteral("trips"), QStringLiteral("show"), QStringLiteral("3")}).status, 1);
        QCOMPARE(runCli(env, {QStringLiteral("trips"), QStringLiteral("show"), QStringLiteral("x")}).status, 2);
        QCOMPARE(runCli(env, {QStringLiteral("trips")}).status, 2);
    }
};

TREVALO_TEST(GpxCliTest)
#include "test_gpx_cli.moc"
