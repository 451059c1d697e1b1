// trevalo-cli route / tolls against the fixture server.
#include "common/fixturehttpserver.h"
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "common/useragent.h"
#include "corridorfixtures.h"

#include "platform/userdefaults.h"
#include "routing/routefile.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTest>

namespace {
// Keeps stdout as raw bytes, because route files and tracks are saved and parsed exactly as
// printed, while stderr is decoded for matching against messages. The status of -1 cannot pass for
// a success when a run was never filled in.
struct Run {
    int status = -1;
    QByteArray out;
    QString err;
};
} // namespace

class RoutingCliTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FixtureHttpServer> m_server;
    // Built from the address of m_server and declared after it, so it is also destroyed before the
    // server it points to.
    std::unique_ptr<TestEnv> m_env;
    const CorridorFixtures m_corridor;

    Run cli(const QStringList &args)
    {
        const CliRun r = runCli(*m_env, args, 30000);
        return {r.status, r.out, QString::fromUtf8(r.err)};
    }

    // Parses the printed route file. QVERIFY expands to a bare return and cannot be used in a
    // function that returns a value, so an unreadable file only leaves a warning with the
    // program's stderr, and the callers' checks on the number of routes have to fail the test.
    RouteList routesOf(const Run &run)
    {
        RouteList routes;
        QString error;
        if (!routefile::read(run.out, &routes, &error))
            qWarning() << "not a route file:" << error << run.err;
        return routes;
    }

private slots:
    // Qt Test runs this before each data row, so request lists and counts, the settings and the
    // registered answers start afresh for every row.
    void init()
    {
        m_server = std::make_unique<FixtureHttpServer>();
        m_env = std::make_unique<TestEnv>(m_server->baseUrl());
        const QString osrm = QStringLiteral("/route/v1/driving/");
        // OSRM paths hold longitude before latitude with six decimals, whereas the command line
        // takes latitude first: "43.742,7.4301" is asked for as 7.430100,43.742000. A path
        // registered in the other order would not match.
        m_server->on("GET", osrm + "7.430100,43.742000;7.420300,43.731000",
                     FixtureHttpServer::json(readFixture("osrm/roundabouts_portier_to_palais.json")));
        m_server->on("GET", osrm + "7.375000,43.747000;7.460800,43.761200",
                     FixtureHttpServer::json(readFixture("osrm/on_ramp_laghet_to_roquebrune.json")));
        m_server->on("GET", osrm + "7.430100,43.742000;7.427700,43.739600",
                     FixtureHttpServer::json(readFixture("osrm/alternatives4_portier_to_casino.json")));
        m_corridor.serve(*m_server);
    }
    void cleanup()
    {
        // The reverse of init(): the environment holds the server's address, so it goes first.
        m_env.reset();
        m_server.reset();
    }

    // Each row gives the whole command line, the number of routes expected and the beginning of
    // the first instruction. Only the start is compared, since the street names after it differ
    // from route to route.
    void routePrintsTheRouteFile_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("routes");
        QTest::addColumn<QString>("firstInstruction");
        QTest::newRow("roundabouts") << QStringList{"--lang", "it", "route", "43.742,7.4301", "43.731,7.4203", "--title", "Palais"} << 3
                                     << "Parti verso";
        QTest::newRow("on-ramp") << QStringList{"--lang", "it", "route", "43.747,7.375", "43.7612,7.4608"} << 2 << "Parti verso";
        QTest::newRow("four-alternatives-en") << QStringList{"--lang", "en", "route", "43.742,7.4301", "43.7396,7.4277"} << 4
                                              << "Head ";
        // What "other routes" shows: the plain route and the one through the via point.
        QTest::newRow("corridor") << QStringList{"--lang", "it", "route", "43.762342,7.441741", "43.716224,7.351074",
                                                 "--corridor", "-0.30"}
                                  << 2 << "Parti verso";
        // At this offset the nearest road lies 1666 m from the via point, more than a third of the
        // 4009 m offset (about 1336 m), so no detour is asked for and only the plain route is
        // printed.
        QTest::newRow("corridor-nowhere") << QStringList{"--lang", "it", "route", "43.762342,7.441741", "43.716224,7.351074",
                                                         "--corridor", "0.45"}
                                          << 1 << "Parti verso";
    }
    void routePrintsTheRouteFile()
    {
        QFETCH(QStringList, args);
        QFETCH(int, routes);
        QFETCH(QString, firstInstruction);
        const Run run = cli(args);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        const RouteList list = routesOf(run);
        QCOMPARE(int(list.size()), routes);
        // The index stored in the file has to equal the position in the list, and a badge and a
        // real geometry must have survived the trip through the printed file.
        for (size_t i = 0; i < list.size(); ++i) {
            QCOMPARE(list[i]->routeIndex, uint32_t(i));
            QVERIFY(!list[i]->badgeTitle.isEmpty());
            QVERIFY(list[i]->pointCount() > 100);
            QCOMPARE(list[i]->steps->front()->instruction.left(firstInstruction.size()), firstInstruction);
        }
        // Without --title the program puts in a default that follows the language.
        // QStringList::contains compares whole arguments, so "en" matches only the value of --lang
        // here and not a part of another word.
        const QString untitled = args.contains("en") ? QStringLiteral("Destination") : QStringLiteral("Destinazione");
        QCOMPARE(list.front()->destinationTitle, args.contains("Palais") ? QStringLiteral("Palais") : untitled);
        // The log goes to stderr and stays Italian in the English row too, so one expected text
        // serves all rows.
        QVERIFY(run.err.contains(QStringLiteral("[RoutingService] Itinerari finali OSRM calcolati: %1 percorsi").arg(routes)));
        // Only the route through the via point carries it.
        QVERIFY(!list.front()->via);
        // The stored point is the road that the lookup found, not the computed via point that was
        // asked about. The corridor row that ends with one route has no via point to check.
        if (args.contains("--corridor") && routes == 2)
            QVERIFY(list.back()->via && *list.back()->via == Coordinate(43.758258, 7.380067));
    }

    // The printed file is what the rest of the system reads: drive a track with 8 m of noise
    // along each route and follow it with the tracking engine.
    void printedRoutesCanBeDriven_data()
    {
        // The column index is the position of the route to drive and is handed to the program as
        // --route; routes is the number expected in the whole file.
        QTest::addColumn<QStringList>("from_to");
        QTest::addColumn<int>("routes");
        QTest::addColumn<int>("index");
        const QStringList roundabouts{"43.742,7.4301", "43.731,7.4203"};
        const QStringList onRamp{"43.747,7.375", "43.7612,7.4608"};
        const QStringList alternatives{"43.742,7.4301", "43.7396,7.4277"};
        // One row for each alternative, so that a failure names the route that could not be
        // followed and the others are still driven.
        for (int i = 0; i < 3; ++i)
            QTest::addRow("roundabouts-%d", i) << roundabouts << 3 << i;
        for (int i = 0; i < 2; ++i)
            QTest::addRow("on-ramp-%d", i) << onRamp << 2 << i;
        for (int i = 0; i < 4; ++i)
            QTest::addRow("four-alternatives-%d", i) << alternatives << 4 << i;
        // The route joined from two legs is driven as one trip.
        QTest::newRow("corridor-1") << QStringList{"43.762342,7.441741", "43.716224,7.351074", "--corridor", "-0.30"} << 2 << 1;
    }
    // Chains three runs of the program: route prints the file, drive turns one of its routes into
    // a noisy track, and track follows that track along the same route. Each output is saved to
    // disk because the next command reads it from there.
    void printedRoutesCanBeDriven()
    {
        QFETCH(QStringList, from_to);
        QFETCH(int, routes);
        QFETCH(int, index);
        const Run route = cli(QStringList{"route"} + from_to);
        QVERIFY2(route.status == 0, qPrintable(route.err));
        const RouteList list = routesOf(route);
        QCOMPARE(int(list.size()), routes);
        const QString routeFile = m_env->dir() + QStringLiteral("/routes.json");
        const QString trackFile = m_env->dir() + QStringLiteral("/track.csv");
        // Reports a failed open and a short write alike. The QFile is closed when the lambda
        // returns, so the bytes are on disk before the next process opens the file.
        auto save = [](const QString &path, const QByteArray &bytes) {
            QFile f(path);
            return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
        };
        QVERIFY(save(routeFile, route.out));
        const QString n = QString::number(index);
        // The seed is fixed so that the same noise comes back on each run and a failure can be
        // repeated.
        const Run drive = cli({"drive", routeFile, "--route", n, "--noise", "8", "--seed", "7"});
        QVERIFY2(drive.status == 0, qPrintable(drive.err));
        QVERIFY(save(trackFile, drive.out));
        // Takes the same --route as the drive; with another index the engine would compare the
        // track with a route that was not driven.
        const Run track = cli({"track", routeFile, trackFile, "--route", n});
        QVERIFY2(track.status == 0, qPrintable(track.err));

        // The engine starts on step 1 (the first maneuver after the departure) and reports each later one.
        QSet<int> reached;
        // Collected over the whole track instead of stopping at the first, so the failure message
        // shows everything that went wrong on the drive.
        QStringList problems;
        bool arrived = false;
        // The output is one JSON object per line. The empty piece after the last newline parses to
        // an empty object, which matches none of the branches below.
        for (const QByteArray &line : track.out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            const QString event = o.value("event").toString();
            if (event == QLatin1String("offRoute"))
                problems << QStringLiteral("off route at %1 s").arg(o.value("t").toDouble());
            else if (event == QLatin1String("advance"))
                reached.insert(o.value("stepIndex").toInt());
            else if (event == QLatin1String("arrive"))
                arrived = true;
            else if (o.contains("state"))
                reached.insert(o.value("state").toObject().value("currentStepIndex").toInt());
        }
        // Step 0 is the departure and is not expected in the set. With 5 steps, the steps 1 to 4
        // must each have been seen, either in an advance event or as the current step of a
        // reported state.
        const int steps = int(list[size_t(index)]->stepCount());
        for (int s = 1; s < steps; ++s) {
            if (!reached.contains(s))
                problems << QStringLiteral("step %1 of %2 never reached").arg(s).arg(steps);
        }
        if (!arrived)
            problems << QStringLiteral("no arrival");
        // Route 0 of the alternatives passes within a few metres of its own later part: the
        // engine must keep to the stretch being driven there.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
    }

    // The routing server learns which build asks: the version `trevalo-cli version` prints.
    void routeSendsTheProgramsUserAgent()
    {
        const CliRun version = runCli(*m_env, {"version"});
        QCOMPARE(version.status, 0);
        // Drops the first word of the output, the program's name, and keeps the rest as the
        // version to look for in the header.
        const QString printed = QString::fromUtf8(version.out).trimmed().section(QLatin1Char(' '), 1);
        const Run run = cli({"--deployment", m_env->writeDeploymentFile(), "route", "43.742,7.4301", "43.731,7.4203"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        const auto requests = m_server->requests();
        // Exactly one request was made, so the first entry below is surely the route request.
        QCOMPARE(requests.size(), 1);
        // Gives an empty text when the header fits, otherwise a description that becomes the
        // failure message.
        const QString wrong = userAgentMismatch(requests[0].header("User-Agent"), QStringLiteral("RoutingService"), printed);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    }

    void avoidTollsAsksValhalla()
    {
        // Only the Valhalla path gets an answer for this pair of points, so the route can come
        // from nowhere else.
        m_server->on("POST", "/route", FixtureHttpServer::json(readFixture("valhalla/li_schaan_vaduz__h1_t0_p2000__it-IT.json")));
        const Run run = cli({"--lang", "it", "route", "47.166,9.51", "47.14,9.522", "--avoid-tolls"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        const RouteList list = routesOf(run);
        QCOMPARE(int(list.size()), 1);
        QCOMPARE(list.front()->badgeTitle, QStringLiteral("🌿 No Pedaggio"));
        // Compared byte for byte with the recorded request, so a change in key order or number
        // format fails as well.
        QCOMPARE(m_server->requests().first().body, readFixture("valhalla/li_schaan_vaduz__h1_t0_p2000__it-IT.request.json"));
    }

    // Valhalla down and an OSRM server without excludable classes: the driver gets regular
    // routes, and the file says the wish was not kept.
    void avoidTollsNotHonoured()
    {
        m_server->on("POST", "/route", FixtureHttpServer::text("Service Unavailable", 503));
        // Refuses only the GET requests that carry an exclusion. Status 0 passes a request on to
        // the answers registered with on(), here the 503 for Valhalla and the plain OSRM routes
        // from init().
        m_server->setHandler([](const FixtureHttpServer::Request &r) {
            if (r.method == "GET" && r.query.contains("exclude="))
                return FixtureHttpServer::json(R"({"message":"Exclude flag combination is not supported.","code":"InvalidValue"})", 400);
            return FixtureHttpServer::Response{0};
        });
        const Run run = cli({"--lang", "it", "route", "43.742,7.4301", "43.731,7.4203", "--avoid-tolls"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        // Checks the exact spelling in the printed text, including the space after the colon; the
        // parsed check that follows makes sure it is a JSON boolean and not a string.
        QVERIFY2(run.out.contains("\"avoidTollsHonoured\": false"), run.out.left(300).constData());
        const QJsonObject top = QJsonDocument::fromJson(run.out).object();
        QCOMPARE(top.value("avoidTollsHonoured"), QJsonValue(false));
        // Only a wish that was made is reported. Motorways were not to be avoided, so their key
        // must be absent rather than true.
        QVERIFY(!top.contains("avoidHighwaysHonoured"));
        QCOMPARE(int(routesOf(run).size()), 3);
        QVERIFY(run.err.contains("[RoutingService] Impossibile evitare i pedaggi: mostrati itinerari normali"));
        const auto requests = m_server->requests();
        // The exclusion is appended behind annotations=true, so a query ending there has none. The
        // last two requests are therefore the refused one and its repetition without the
        // exclusion.
        QVERIFY(requests.last().query.endsWith("annotations=true"));
        QVERIFY(requests[requests.size() - 2].query.endsWith("&exclude=toll"));

        // A plain request carries neither boolean.
        const Run plain = cli({"route", "43.742,7.4301", "43.731,7.4203"});
        // The shared ending of both key names, so one search covers tolls and motorways.
        QVERIFY(!plain.out.contains("Honoured"));
    }

    // Status 1 stands for a search that ran and found nothing, status 2 for a command line that
    // was rejected. The first row needs no setup: no answer is registered for its points. In the
    // second, a latitude of 95 is beyond the pole.
    void routeFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("no-route") << QStringList{"route", "45.0,9.0", "45.1,9.1"} << 1 << "Nessun itinerario trovato";
        QTest::newRow("bad-from") << QStringList{"route", "95,9", "45.1,9.1"} << 2 << "invalid start coordinate";
        QTest::newRow("one-point") << QStringList{"route", "45,9"} << 2 << "route wants FROM and TO";
        QTest::newRow("title-without-value") << QStringList{"route", "45,9", "45.1,9.1", "--title"} << 2 << "--title";
        QTest::newRow("corridor-not-a-number") << QStringList{"route", "45,9", "45.1,9.1", "--corridor", "left"} << 2
                                               << "invalid value for --corridor: left";
        QTest::newRow("corridor-without-value") << QStringList{"route", "45,9", "45.1,9.1", "--corridor"} << 2
                                                << "missing value of --corridor";
    }
    void routeFailures()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, message);
        const Run run = cli(args);
        QCOMPARE(run.status, status);
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
        // Errors go to stderr only, so whoever redirects stdout to a file never gets a message in
        // place of routes.
        QVERIFY(run.out.isEmpty());
    }

    // Runs the command twice in one environment: first with an answer that holds two prices, then
    // with the daily quota used up.
    void tollsPrintsTheCosts()
    {
        // The key comes from the user's settings, as the app stores it.
        const QString config = m_env->dir() + QStringLiteral("/xdg-config/trevalo");
        QDir().mkpath(config);
        {
            // The inner block ends the life of this object, and synchronize() has written the
            // file, before the program starts as a separate process and reads it.
            UserDefaults defaults(config + QStringLiteral("/defaults.json"));
            defaults.setString(QStringLiteral("TollGuru_API_Key"), QStringLiteral("cli-key-123"));
            QVERIFY(defaults.synchronize());
        }
        m_server->on("POST", "/toll/v2/origin-destination-waypoints",
                     FixtureHttpServer::json(R"({"routes":[{"costs":{"tag":6.72}},{"costs":{"cash":3.5}}]})"));
        const Run run = cli({"--lang", "it", "tolls", "45.4642,9.19", "44.4949,11.3426"});
        QVERIFY2(run.status == 0, qPrintable(run.err));
        const QJsonObject json = QJsonDocument::fromJson(run.out).object();
        // One price per route in the order of the answer, whichever kind it is: the tag price 6.72
        // of the first and the cash price 3.5 of the second.
        QCOMPARE(json.value("costs").toArray(), (QJsonArray{6.72, 3.5}));
        // The environment is new for this test, so this lookup is the first one counted today.
        QCOMPARE(json.value("status").toString(), QStringLiteral("Attivo (1 chiamate oggi)"));
        QCOMPARE(m_server->requests().first().header("x-api-key"), QByteArray("cli-key-123"));
        // The key is sent in a header but must not turn up in the log.
        QVERIFY(!run.err.contains("cli-key-123"));

        // Registering the same path again replaces the earlier answer for the second run.
        m_server->on("POST", "/toll/v2/origin-destination-waypoints", FixtureHttpServer::json("{}", 429));
        const Run quota = cli({"tolls", "45.4642,9.19", "44.4949,11.3426"});
        QCOMPARE(quota.status, 1);
        QVERIFY(quota.err.contains("HTTP 429: Quota giornaliera TollGuru esaurita"));
    }

    // The fresh environment holds no key, and the command must give up before it contacts the
    // server, hence the request count of zero.
    void tollsWithoutKey()
    {
        const Run run = cli({"tolls", "45.4642,9.19", "44.4949,11.3426"});
        QCOMPARE(run.status, 1);
        QVERIFY(run.err.contains("API Key mancante"));
        QCOMPARE(m_server->requestCount(), 0);
    }
};

// The .moc include that follows is needed because a class with Q_OBJECT is defined in a .cpp file.
TREVALO_TEST(RoutingCliTest)
#include "test_routing_cli.moc"
