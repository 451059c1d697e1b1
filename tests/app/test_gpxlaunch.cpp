/*
 * Launches the program's GPX start on a navigation rig, once with a usable file and once with
 * plain text. GpxLaunch gets a RoutingService of the test's own, whose requests go to a local
 * fixture server, while `rig.requests` shows what the controller asks for by itself. Keeping the
 * two apart tells a route made from the file from an ordinary route request.
 */
#include "common/fixturehttpserver.h"
#include "common/testregistry.h"
#include "navigation/navigationrig.h"

#include "app/gpxlaunch.h"
#include "roaddata/tollguruservice.h"

#include <QTest>

// `trevalo FILE.gpx` on the main screen: the route along the file in the route selector.
class GpxLaunchTest : public QObject {
    Q_OBJECT
private slots:
    void routeOffered()
    {
        FixtureHttpServer server;
        server.setHandler([](const FixtureHttpServer::Request &request) {
            // Longitude comes first here, unlike in Coordinate. Only a request that begins with
            // these two points gets the recorded answer; another one gets a 404, and no route
            // would be offered.
            if (request.path.startsWith(QLatin1String("/route/v1/driving/7.441741,43.762342;7.428917,43.764691;")))
                return FixtureHttpServer::json([] {
                    QFile f(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-route.osrm-through-points.json")));
                    f.open(QIODevice::ReadOnly);
                    return f.readAll();
                }());
            return FixtureHttpServer::Response{404, {}, {}, 0, FixtureHttpServer::Failure::None, false};
        });
        NavigationRig rig;
        rig.env.deployment() = TestEnv::loopbackDeployment(server.baseUrl());
        TollGuruService tolls(rig.env.env(), rig.localization, rig.fuel);
        RoutingService routing(rig.env.env(), rig.localization, rig.fuel, tolls);

        GpxLaunch launch(rig.c(), routing, fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-route.gpx")));
        launch.start();
        QTRY_VERIFY_WITH_TIMEOUT(rig.c().availableRoutes().has_value(), 10000);
        QCOMPARE(rig.c().availableRoutes()->size(), std::size_t(1));
        QCOMPARE(rig.c().availableRoutes()->front()->destinationTitle, QStringLiteral("Monaco hills to Eze coast"));
        QVERIFY(!rig.c().routeSelector()->isHidden());
        // The offer came through `routing`, so the controller has asked for nothing yet.
        QVERIFY(rig.requests.empty());

        // "Other routes" go to the servers as for any destination.
        rig.c().recalculateAlternativeRoutes();
        QCOMPARE(rig.requests.size(), std::size_t(1));
        // The request aims at a plain destination, latitude first, and no longer at the points
        // along the file.
        QCOMPARE(rig.requests.front().to, Coordinate(43.716224, 7.351074));
    }

    void unusableFile()
    {
        NavigationRig rig;
        TollGuruService tolls(rig.env.env(), rig.localization, rig.fuel);
        RoutingService routing(rig.env.env(), rig.localization, rig.fuel, tolls);
        const QString path = rig.env.dir() + QStringLiteral("/notes.gpx");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("shopping list");
        // Closing writes out what QFile still buffers, so the launch finds the text on disk.
        f.close();
        GpxLaunch launch(rig.c(), routing, path);
        launch.start();
        // Said on the map, naming the file.
        QTRY_VERIFY_WITH_TIMEOUT(rig.c().toastLabel()->text().contains(path), 5000);
        QVERIFY(!rig.c().availableRoutes());
        // A file that cannot be read must not turn into a route request either.
        QVERIFY(rig.requests.empty());
    }
};

TREVALO_TEST(GpxLaunchTest)
#include "test_gpxlaunch.moc"
