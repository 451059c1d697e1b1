// trevalo-cli cameras / fuel / prices against the fixture server.
#include "common/fixturehttpserver.h"
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "routing/routefile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

// Each test registers canned answers on the local server, runs the command line tool through
// cli(), then checks the exit status, the JSON output and, where it matters, the requests the
// server recorded.
class RoadDataCliTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FixtureHttpServer> m_server;
    // Built from the server's base URL, so the server has to exist first and go last; init() and
    // cleanup() keep that order.
    std::unique_ptr<TestEnv> m_env;

    // The parts of a finished run that the tests look at. The status starts at -1, which no test
    // expects, so an unfilled Run cannot pass for a success.
    struct Run {
        int status = -1;
        QJsonObject json;
        QByteArray err;
    };
    Run cli(const QStringList &args)
    {
        const CliRun r = runCli(*m_env, args, 30000);
        return {r.status, r.json(), r.err};
    }
    // Writes a route of the given number of points running due north and returns its path. Points
    // lie 0.01 degrees of latitude apart, roughly 1.1 km, so routeFile(5) goes from 45.00 to
    // 45.04, about 4.4 km. At least one point is required, because line.back() is undefined on an
    // empty vector. A failed write is only logged and the path is returned anyway, which leaves
    // the failure to the caller's checks.
    QString routeFile(int points)
    {
        auto route = std::make_shared<RouteInfo>();
        std::vector<Coordinate> line;
        auto steps = std::make_shared<ManeuverStepList>();
        for (int i = 0; i < points; ++i) {
            line.emplace_back(45.0 + i * 0.01, 9.0);
            // One step per point, placed on the point just added, so steps and polyline have the
            // same length and the same coordinates.
            auto step = std::make_shared<ManeuverStep>();
            step->coordinate = line.back();
            steps->push_back(step);
        }
        route->polyline = std::make_shared<RoutePolyline>(line);
        route->steps = steps;
        route->destinationCoordinate = line.back();
        const QString path = m_env->dir() + QStringLiteral("/route.json");
        QString error;
        if (!routefile::writeFile(path, {route}, &error))
            qWarning() << error;
        return path;
    }

private slots:
    // Qt Test calls this before each test function and again for each data row, so request counts
    // start from zero and requests().value(0) belongs to the current run.
    void init()
    {
        m_server = std::make_unique<FixtureHttpServer>();
        m_env = std::make_unique<TestEnv>(m_server->baseUrl());
    }
    void cleanup()
    {
        // Reverse order of init(): the environment goes before the server whose address it was
        // given.
        m_env.reset();
        m_server.reset();
    }

    void camerasAround()
    {
        m_server->on("POST", QStringLiteral("/api/interpreter"),
                     FixtureHttpServer::json(R"({"elements":[{"id":42,"lat":45.1,"lon":9.1,"tags":{"maxspeed":"50","name":"Via Po"}}]})"));
        const Run run = cli({QStringLiteral("cameras"), QStringLiteral("--around"), QStringLiteral("45.4642,9.19"),
                             QStringLiteral("--radius"), QStringLiteral("2000")});
        QCOMPARE(run.status, 0);
        const QJsonArray cameras = run.json.value("cameras").toArray();
        QCOMPARE(cameras.size(), 1);
        const QJsonObject c = cameras[0].toObject();
        // Coordinates are written latitude first, the opposite of GeoJSON order.
        QCOMPARE(c.value("coordinate").toArray(), (QJsonArray{45.1, 9.1}));
        // The tag holds the text "50", while the output must hold a number: toInt() on a JSON
        // string would give 0.
        QCOMPARE(c.value("speedLimit").toInt(), 50);
        // The element has no direction tag, which is reported as -1 and not as 0, a valid heading.
        QCOMPARE(c.value("direction").toDouble(), -1.0);
        QCOMPARE(c.value("type").toInt(), 0);
        QCOMPARE(c.value("roadDescription").toString(), QStringLiteral("Via Po"));
        // isNull() is false for an absent key, so the output has to carry operatorName with an
        // explicit null.
        QVERIFY(c.value("operatorName").isNull());
        QCOMPARE(c.value("osmId").toInteger(), 42);
        // The query is form-encoded, dots included. Decoded, this reads around:2000,45.464200, so
        // the radius is passed on unchanged and the latitude 45.4642 is written with six decimals.
        // With no request recorded, value(0) yields an empty one and the check fails without going
        // out of range.
        QVERIFY(m_server->requests().value(0).body.contains("around%3A2000%2C45%2E464200"));
        // The run also has to leave its camera cache inside the test environment's own directory.
        QVERIFY(QFile::exists(m_env->dir() + QStringLiteral("/xdg-cache/trevalo/speed_cameras_cache.plist")));
    }

    void camerasAlongRoute()
    {
        // An empty element list is a valid answer: the command must still exit with 0.
        m_server->on("POST", QStringLiteral("/api/interpreter"), FixtureHttpServer::json(R"({"elements":[]})"));
        const Run run = cli({QStringLiteral("cameras"), QStringLiteral("--route"), routeFile(3)});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.json.value("cameras").toArray().size(), 0);
        // Decoded, the body starts with data=[out:json][timeout:20].
        QVERIFY(m_server->requests().value(0).body.startsWith("data=%5Bout%3Ajson%5D%5Btimeout%3A20%5D"));
    }

    // Status 2 stands for a command line that is refused, status 1 for a well-formed command that
    // fails while running.
    void usageAndFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::newRow("cameras without a source") << QStringList{"cameras"} << 2;
        QTest::newRow("cameras with both") << QStringList{"cameras", "--around", "45,9", "--route", "x.json"} << 2;
        // Latitude 95 lies outside the range of -90 to 90, so the argument is refused as bad usage
        // and not sent as a query.
        QTest::newRow("bad coordinate") << QStringList{"fuel", "--around", "95,9"} << 2;
        QTest::newRow("bad radius") << QStringList{"fuel", "--around", "45,9", "--radius", "ten"} << 2;
        QTest::newRow("missing route file") << QStringList{"fuel", "--route", "/nonexistent/route.json"} << 1;
        QTest::newRow("Overpass down") << QStringList{"cameras", "--around", "45,9"} << 1;
        QTest::newRow("prices extra argument") << QStringList{"prices", "now"} << 2;
    }
    void usageAndFailures()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        // The reset is registered for each row, but it matters to "Overpass down"; rows refused
        // for their arguments do not depend on an answer.
        auto reset = FixtureHttpServer::json("");
        reset.failure = FixtureHttpServer::Failure::Reset;
        m_server->on("POST", QStringLiteral("/api/interpreter"), reset);
        const Run run = cli(args);
        QCOMPARE(run.status, status);
        QVERIFY(!run.err.isEmpty());
    }

    void fuelAround()
    {
        // The answer mixes types on purpose: the distance is text, the address is null and petrol
        // is the one fuel listed. The checks below follow each of these into the output.
        m_server->on("POST", QStringLiteral("/ospzApi/search/zone"),
                     FixtureHttpServer::json(R"({"results":[{"id":7,"name":"N","brand":"Esso","address":null,"distance":"1.25",
                         "location":{"lat":45.1,"lng":9.1},"fuels":[{"name":"Benzina","price":1.8,"isSelf":true}]}]})"));
        const Run run = cli({QStringLiteral("fuel"), QStringLiteral("--around"), QStringLiteral("45.1,9.1"),
                             QStringLiteral("--radius"), QStringLiteral("50")});
        QCOMPARE(run.status, 0);
        const QJsonArray stations = run.json.value("stations").toArray();
        QCOMPARE(stations.size(), 1);
        const QJsonObject s = stations[0].toObject();
        QCOMPARE(s.value("stationId").toInteger(), 7);
        QCOMPARE(s.value("brand").toString(), QStringLiteral("Esso"));
        QVERIFY(s.value("address").isNull());
        QCOMPARE(s.value("coordinate").toArray(), (QJsonArray{45.1, 9.1}));
        QCOMPARE(s.value("petrolPriceSelf").toDouble(), 1.8);
        // No diesel in the answer gives a price of 0.
        QCOMPARE(s.value("dieselPriceSelf").toDouble(), 0.0);
        QCOMPARE(s.value("distanceFromQuery").toDouble(), 1.25);
        QVERIFY(s.value("lastUpdated").isString());
        // A radius of 50 was asked for and 30 is sent: larger values are cut to 30 before the
        // request.
        QCOMPARE(QJsonDocument::fromJson(m_server->requests().value(0).body).object().value("radius").toInt(), 30);
    }

    void fuelAlongRoute()
    {
        // Each query gets the same station, id 7, so the result shows that stations found more
        // than once are merged. It has no name, brand or fuels and must still be listed.
        m_server->on("POST", QStringLiteral("/ospzApi/search/zone"),
                     FixtureHttpServer::json(R"({"results":[{"id":7,"location":{"lat":45.1,"lng":9.1}}]})"));
        const Run run = cli({QStringLiteral("fuel"), QStringLiteral("--route"), routeFile(5)});
        QCOMPARE(run.status, 0);
        QCOMPARE(run.json.value("stations").toArray().size(), 1); // three queries, one station
        QCOMPARE(m_server->requestCount(), 3);
    }

    // The message is checked in full, in both languages. Prices have three decimals, so 1.8
    // appears as 1.800, and LPG, which the answer lacks, appears as 0.000. An empty result counts
    // as a failure with status 1.
    void prices_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QByteArray>("mimit");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        const QByteArray refreshed(R"({"results":[{"id":1,"location":{"lat":45.1,"lng":9.1},"fuels":[
                   {"name":"Benzina","price":1.8,"isSelf":true},{"name":"Gasolio","price":1.7,"isSelf":true}]}]})");
        QTest::newRow("refreshed") << "it" << refreshed << 0 << true
                                   << "Prezzi MIMIT aggiornati (Benzina 1.800€, Diesel 1.700€, GPL 0.000€ su 1 distributori)";
        QTest::newRow("refreshed en") << "en" << refreshed << 0 << true
                                      << "MIMIT prices updated (Petrol 1.800€, Diesel 1.700€, LPG 0.000€ from 1 stations)";
        QTest::newRow("nothing found") << "it" << QByteArray(R"({"results":[]})") << 1 << false
                                       << "Nessun distributore trovato in zona";
        QTest::newRow("nothing found en") << "en" << QByteArray(R"({"results":[]})") << 1 << false
                                          << "No fuel station found nearby";
    }
    void prices()
    {
        QFETCH(QString, language);
        QFETCH(QByteArray, mimit);
        QFETCH(int, status);
        QFETCH(bool, success);
        QFETCH(QString, message);
        m_server->on("POST", QStringLiteral("/ospzApi/search/zone"), FixtureHttpServer::json(mimit));
        // This endpoint is registered for GET here, while the camera tests use POST. Its list is
        // empty, so the stations counted in the message come from the other answer.
        m_server->on("GET", QStringLiteral("/api/interpreter"), FixtureHttpServer::json(R"({"elements":[]})"));
        const Run run = cli({QStringLiteral("--lang"), language, QStringLiteral("prices")});
        QCOMPARE(run.status, status);
        QCOMPARE(run.json.value("success").toBool(), success);
        QCOMPARE(run.json.value("message").toString(), message);
        // The command line names no place, so the latitude checked here is one the program
        // supplies itself.
        const QJsonObject point =
            QJsonDocument::fromJson(m_server->requests().value(0).body).object().value("points").toArray().at(0).toObject();
        QCOMPARE(point.value("lat").toDouble(), 45.4642);
    }
};

TREVALO_TEST(RoadDataCliTest)
#include "test_fuelstations_cli.moc"
