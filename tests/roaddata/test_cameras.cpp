/*
 * Checks speed cameras from the Overpass query text through parsing and merging to the approach
 * check, the disk cache and the map annotations. The query and parse tests call static functions
 * of SpeedCameraOverpass on plain strings. The approach tests fill a SpeedCameraService by merging
 * cameras in memory and ask it which one lies ahead of a fix. The service tests let it talk to a
 * local HTTP server, with a test clock that moves when told to. A service is built on a TestEnv,
 * which supplies its paths, clock and host limiter, so the environment has to be created before it
 * and released after it.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/geo.h"
#include "platform/httpsession.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/speedcameraannotation.h"
#include "roaddata/speedcameraoverpass.h"
#include "roaddata/speedcameraservice.h"
#include "routing/routeinfo.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <memory>

namespace {
// The defaults are the values parseAnswer gives a node without tags: direction -1 for none and
// limit 0 for none.
std::shared_ptr<SpeedCamera> camera(int64_t id, double lat, double lon, double direction = -1, int32_t limit = 0)
{
    auto c = std::make_shared<SpeedCamera>();
    c->osmId = id;
    c->coordinate = Coordinate(lat, lon);
    c->direction = direction;
    c->speedLimit = limit;
    return c;
}

// Steps run north-east from 45.00, 9.00 by 0.01 degrees each, so three steps end at 45.02, 9.02.
// With n = 0 the step list exists but is empty, a different case from a null route; alongRoute()
// tries both.
std::shared_ptr<RouteInfo> routeWithSteps(int n, Coordinate destination = {45.5, 9.3})
{
    auto steps = std::make_shared<ManeuverStepList>();
    for (int i = 0; i < n; ++i) {
        auto s = std::make_shared<ManeuverStep>();
        s->coordinate = Coordinate(45.0 + i * 0.01, 9.0 + i * 0.01);
        steps->push_back(s);
    }
    auto route = std::make_shared<RouteInfo>();
    route->steps = steps;
    route->destinationCoordinate = destination;
    return route;
}

// Takes the elements already joined by commas, without brackets. An empty argument still gives an
// "elements" array, which is not the same as an answer that lacks the key.
QByteArray elementsAnswer(const QByteArray &elements)
{
    return "{\"version\":0.6,\"elements\":[" + elements + "]}";
}
} // namespace

// The queries are compared as whole strings, so a change of spacing, order or number format in the
// builder shows up here.
class CameraQueryTest : public QObject {
    Q_OBJECT
private slots:
    void aroundQueryText_data()
    {
        QTest::addColumn<double>("radius");
        QTest::addColumn<QString>("printed");
        // The limit is inclusive: a radius of exactly 1000 is replaced just like 10 is, while
        // 1000.5 is passed on. The comparison therefore uses the value as given and not the
        // printed one, which is 1000 in both cases.
        QTest::newRow("exactly 1000 becomes 15 km") << 1000.0 << "15000";
        QTest::newRow("below becomes 15 km") << 10.0 << "15000";
        // kept (not replaced by 15 km); printf's %.0f rounds an exact half to even
        QTest::newRow("1000.5 stays") << 1000.5 << "1000";
        QTest::newRow("1001.5 stays") << 1001.5 << "1002";
        QTest::newRow("1500") << 1500.0 << "1500";
    }
    void aroundQueryText()
    {
        QFETCH(double, radius);
        QFETCH(QString, printed);
        // QString::arg fills every %1, so both node pieces have to carry the same radius.
        // Coordinates are expected with six decimals, 9.19 as 9.190000.
        const QString expected = QStringLiteral("[out:json][timeout:15];(node(around:%1,45.464200,9.190000)[highway=speed_camera];"
                                                "node(around:%1,45.464200,9.190000)[enforcement=maxspeed];);out body;")
                                     .arg(printed);
        QCOMPARE(SpeedCameraOverpass::aroundQuery({45.4642, 9.19}, radius), expected);
    }

    void stepSampling_data()
    {
        QTest::addColumn<int>("steps");
        QTest::addColumn<QList<int>>("indexes");
        // The rows fit a stride of steps / 8 in whole numbers, but at least 1: 15 / 8 = 1, 16 / 8
        // = 2, 23 / 8 = 2, 24 / 8 = 3, and 1 / 8 = 0 is raised to 1. More steps can thus mean
        // fewer samples: 15 steps give 15, while 16 and 24 steps give 8 each.
        QTest::newRow("15 steps: all") << 15 << QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
        QTest::newRow("16 steps: stride 2") << 16 << QList<int>{0, 2, 4, 6, 8, 10, 12, 14};
        QTest::newRow("23 steps: stride 2") << 23 << QList<int>{0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22};
        QTest::newRow("24 steps: stride 3") << 24 << QList<int>{0, 3, 6, 9, 12, 15, 18, 21};
        QTest::newRow("1 step") << 1 << QList<int>{0};
    }
    void stepSampling()
    {
        QFETCH(int, steps);
        QFETCH(QList<int>, indexes);
        const std::vector<int> got = SpeedCameraOverpass::sampledStepIndexes(steps);
        QCOMPARE(QList<int>(got.begin(), got.end()), indexes);

        // The query holds one piece per sample and then the destination piece.
        std::vector<Coordinate> coords;
        // Latitudes 0.001 apart stay distinct when printed with six decimals, so a step can be
        // recognised in the query by its latitude alone.
        for (int i = 0; i < steps; ++i)
            coords.emplace_back(44.0 + i * 0.001, 8.0);
        const QString query = SpeedCameraOverpass::routeQuery(coords, {46.0, 10.0});
        // Each sampled point yields a highway piece and an enforcement piece, and only the first
        // kind is counted. For 24 steps that makes 8 samples plus the destination, 9 in all.
        QCOMPARE(query.count(QStringLiteral("[highway=speed_camera]")), indexes.size() + 1);
        // Latitude of the last expected sample as the query prints it. With 24 steps the last
        // index is 21, which gives 44.021000.
        const QString lastStep = QString::asprintf("%.6f", 44.0 + indexes.last() * 0.001);
        QVERIFY(query.contains(lastStep));
        // The destination has to come last, with the same fixed radius of 10000 as the steps.
        QVERIFY(query.endsWith(QStringLiteral("node(around:10000,46.000000,10.000000)[highway=speed_camera];"
                                              "node(around:10000,46.000000,10.000000)[enforcement=maxspeed];);out body;")));
    }

    void routeQueryText()
    {
        // An invalid step is skipped; the destination is never tested.
        const std::vector<Coordinate> steps{{45.1, 9.2}, {NAN, 9.0}, {45.123456789, -9.5}};
        // Six decimals round rather than cut, so 45.123456789 is expected as 45.123457. Three
        // steps are few enough for a stride of 1, so the missing middle pair is due to its NAN
        // latitude and not to sampling. The route query also asks for a timeout of 20, against 15
        // in the around query.
        const QString expected = QStringLiteral(
            "[out:json][timeout:20];("
            "node(around:10000,45.100000,9.200000)[highway=speed_camera];node(around:10000,45.100000,9.200000)[enforcement=maxspeed];"
            "node(around:10000,45.123457,-9.500000)[highway=speed_camera];node(around:10000,45.123457,-9.500000)[enforcement=maxspeed];"
            "node(around:10000,0.000000,0.000000)[highway=speed_camera];node(around:10000,0.000000,0.000000)[enforcement=maxspeed];"
            ");out body;");
        QCOMPARE(SpeedCameraOverpass::routeQuery(steps, {0.0, 0.0}), expected);
    }

    // Everything except letters and digits has to be escaped, including - . _ and ~, which
    // QUrl::toPercentEncoding leaves alone by default. Text is encoded as UTF-8 first, so é
    // becomes the two bytes %C3%A9.
    void bodyEncoding()
    {
        QCOMPARE(SpeedCameraOverpass::requestBody(QStringLiteral("[out:json];node(around:1,2.5,-3)[a=b];é_~")),
                 QByteArray("data=%5Bout%3Ajson%5D%3Bnode%28around%3A1%2C2%2E5%2C%2D3%29%5Ba%3Db%5D%3B%C3%A9%5F%7E"));
    }
};

// The parser reports through separate fields: a camera list that may be null, an optional error,
// and whether "elements" was present. The tests keep these apart because a null list without an
// error is a valid outcome too.
class CameraParseTest : public QObject {
    Q_OBJECT
private slots:
    // In the expected columns, limit 0 and direction -1 mean that nothing usable was given. An
    // empty tags value makes tags() leave the key out altogether.
    void tags_data()
    {
        QTest::addColumn<QByteArray>("tags");
        QTest::addColumn<int>("limit");
        QTest::addColumn<double>("direction");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("no tags") << QByteArray() << 0 << -1.0 << 0 << "📸 Autovelox Fisso"
                                 << "Controllo elettronico della velocità";
        // The text does not start with a number, so the limit stays 0 and the title gets no
        // bracket.
        QTest::newRow("maxspeed IT:urban") << QByteArray(R"({"maxspeed":"IT:urban"})") << 0 << -1.0 << 0
                                           << "📸 Autovelox Fisso" << "Controllo elettronico della velocità";
        // The leading number is taken as it stands and the rest of the text is dropped. With no
        // description and no operator, the subtitle falls back to the limit.
        QTest::newRow("50 mph") << QByteArray(R"({"maxspeed":"50 mph","direction":"270"})") << 50 << 270.0 << 0
                                << "📸 Autovelox Fisso (50 km/h)" << "Limite di velocità: 50 km/h";
        // A direction text without a number in front reads as 0, whereas the empty text in the
        // next row counts as absent and leaves -1.
        QTest::newRow("direction forward") << QByteArray(R"({"direction":"forward","maxspeed":""})") << 0 << 0.0 << 0
                                           << "📸 Autovelox Fisso" << "Controllo elettronico della velocità";
        QTest::newRow("empty direction") << QByteArray(R"({"direction":""})") << 0 << -1.0 << 0 << "📸 Autovelox Fisso"
                                         << "Controllo elettronico della velocità";
        // The operator takes precedence over the limit in the subtitle: the limit of 130 appears
        // in the title, but the second line shows the operator.
        QTest::newRow("average speed") << QByteArray(R"({"enforcement":"average_speed","maxspeed":"130","operator":"ANAS"})")
                                       << 130 << -1.0 << 1 << "📸 Tutor (Velocità Media) (130 km/h)" << "ANAS";
        // The presence of a traffic_signals tag outweighs enforcement=average_speed, so the type
        // is 2 and not 1.
        QTest::newRow("average speed with traffic_signals")
            << QByteArray(R"({"enforcement":"average_speed","traffic_signals":"signal"})") << 0 << -1.0 << 2
            << "📸 Telecamera Semaforica" << "Controllo elettronico della velocità";
        QTest::newRow("red light") << QByteArray(R"({"enforcement":"traffic_signals","name":"Via Roma"})") << 0 << -1.0 << 2
                                   << "📸 Telecamera Semaforica" << "Via Roma";
        QTest::newRow("description before name and note")
            << QByteArray(R"({"description":"SS1 km 20","name":"n","note":"x","operator":"op"})") << 0 << -1.0 << 0
            << "📸 Autovelox Fisso" << "SS1 km 20";
        // Of several directions in one tag the first is used: "90.5;270" gives 90.5.
        QTest::newRow("note") << QByteArray(R"({"note":"nota","direction":"90.5;270"})") << 0 << 90.5 << 0
                              << "📸 Autovelox Fisso" << "nota";
        // A JSON null has to behave like a missing tag. If it were taken as an empty text, the
        // subtitle could stop at the description and never reach the operator.
        QTest::newRow("null texts") << QByteArray(R"({"description":null,"name":null,"maxspeed":null,"operator":"op"})")
                                    << 0 << -1.0 << 0 << "📸 Autovelox Fisso" << "op";
    }
    void tags()
    {
        QFETCH(QByteArray, tags);
        QFETCH(int, limit);
        QFETCH(double, direction);
        QFETCH(int, type);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        // The node is put together as text so that the "tags" key can be missing entirely, which
        // an empty object would not test.
        QByteArray element = R"({"type":"node","id":7,"lat":45.1,"lon":9.2)";
        if (!tags.isEmpty())
            element += ",\"tags\":" + tags;
        element += "}";
        const auto result = SpeedCameraOverpass::parseAnswer(elementsAnswer(element));
        QVERIFY(result.cameras);
        QCOMPARE(result.cameras->size(), size_t(1));
        const SpeedCamera &c = *result.cameras->front();
        QCOMPARE(c.osmId, int64_t(7));
        QCOMPARE(c.speedLimit, limit);
        QCOMPARE(c.direction, direction);
        QCOMPARE(c.type, type);
        // The flag selects Italian for the title. The subtitle takes no such flag.
        QCOMPARE(c.formattedTitle(true), title);
        QCOMPARE(c.formattedSubtitle(), subtitle);
    }

    void typeTexts()
    {
        SpeedCamera c;
        c.type = SpeedCameraTypeMobile;
        c.speedLimit = 90;
        QCOMPARE(c.formattedTitle(false), QStringLiteral("📸 Mobile Camera (90 km/h)"));
        QCOMPARE(c.formattedSubtitle(), QStringLiteral("Limite di velocità: 90 km/h")); // Italian in English too
        // The type is a plain number, so a value outside the known ones is possible and must still
        // give a general text in both languages.
        c.type = 42;
        QCOMPARE(c.typeDescription(true), QStringLiteral("Autovelox"));
        QCOMPARE(c.typeDescription(false), QStringLiteral("Speed Camera"));
    }

    void answerShapes()
    {
        // Numbers as strings, an element at 0,0, a non-object element, one without id.
        const auto result = SpeedCameraOverpass::parseAnswer(elementsAnswer(
            R"({"id":"12","lat":"45.5","lon":"9.5"},{"id":3,"lat":0,"lon":0},"x",{"lat":44.0,"lon":8.0})"));
        QVERIFY(result.cameras);
        // Two of the four elements survive. The one at 0,0 and the bare string are dropped; the
        // one without an id is kept and gets id 0.
        QCOMPARE(result.cameras->size(), size_t(2));
        QCOMPARE(result.cameras->at(0)->osmId, int64_t(12));
        QCOMPARE(result.cameras->at(0)->coordinate, Coordinate(45.5, 9.5));
        QCOMPARE(result.cameras->at(1)->osmId, int64_t(0));

        // Three outcomes to keep apart: a missing "elements" gives an empty list without error, a
        // root that is not an object gives a null list without error, and text that is not JSON
        // gives a null list with an error. failuresKeepTheSet() and alongRoute() check what the
        // service does with each.
        const auto noElements = SpeedCameraOverpass::parseAnswer(R"({"remark":"x"})");
        QVERIFY(noElements.cameras && noElements.cameras->empty() && !noElements.error && !noElements.hadElements);
        const auto notObject = SpeedCameraOverpass::parseAnswer("[1,2]");
        QVERIFY(!notObject.cameras && !notObject.error);
        const auto notJson = SpeedCameraOverpass::parseAnswer("<html>busy</html>");
        QVERIFY(!notJson.cameras && notJson.error);
    }

    void realAnswers()
    {
        const QString dir = sharedPath(QStringLiteral("realdata/overpass"));
        if (dir.isEmpty())
            QSKIP("../shared/realdata/overpass is absent: real Overpass answers not available");
        QFile nodes(dir + QStringLiteral("/overpy-node-01.json"));
        QVERIFY(nodes.open(QIODevice::ReadOnly));
        const auto result = SpeedCameraOverpass::parseAnswer(nodes.readAll());
        QVERIFY(result.cameras);
        QCOMPARE(result.cameras->size(), size_t(3));
        QCOMPARE(result.cameras->at(2)->osmId, int64_t(3233854234)); // above 32 bits
        QCOMPARE(result.cameras->at(0)->direction, -1.0);

        QFile remark(dir + QStringLiteral("/overpy-remark-runtime-error-01.json"));
        QVERIFY(remark.open(QIODevice::ReadOnly));
        // A valid answer that carries a runtime error remark still parses to an empty list, not to
        // a null one.
        const auto timedOut = SpeedCameraOverpass::parseAnswer(remark.readAll());
        QVERIFY(timedOut.cameras && timedOut.cameras->empty());

        QFile cafes(dir + QStringLiteral("/overpass-wrapper-example_singlenode.json"));
        QVERIFY(cafes.open(QIODevice::ReadOnly));
        const auto many = SpeedCameraOverpass::parseAnswer(cafes.readAll());
        QVERIFY(many.cameras);
        QVERIFY(many.cameras->size() > 50);
    }
};

// Works on a fixed position and cameras placed around it by bearing and distance. No server is
// involved, since the cameras go in through mergeNewCameras.
class CameraApproachTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TestEnv> m_env;
    // Declared after m_env, so it is also destroyed before the environment it was built on.
    std::unique_ptr<SpeedCameraService> m_service;
    const Coordinate m_here{45.0, 9.0};

    // The default of 10 m/s falls under the 450 m search window; speeds above 20 m/s get 750 m, as
    // rules() checks.
    LocationFix fix(double speed = 10.0) const
    {
        LocationFix f;
        f.coordinate = m_here;
        f.speed = speed;
        return f;
    }
    // Places a camera relative to m_here, so tests can speak in degrees and metres instead of
    // coordinates.
    std::shared_ptr<SpeedCamera> at(int64_t id, double bearing, double meters, double direction = -1)
    {
        const Coordinate c = geo::destinationPoint(m_here, bearing, meters);
        return camera(id, c.latitude, c.longitude, direction);
    }
    // Makes the given cameras the whole set. Merging also writes the cache file and a new service
    // reads it back, so reusing the old environment would bring in cameras from the previous call.
    void use(const SpeedCameraList &cameras)
    {
        // The service has to go before the environment is replaced in the next line.
        m_service.reset();
        m_env = std::make_unique<TestEnv>(); // no cache file left by an earlier set
        m_service = std::make_unique<SpeedCameraService>(m_env->env());
        m_service->mergeNewCameras(cameras);
    }

private slots:
    // Gives an environment to tests that build their own service; use() replaces it with another
    // one.
    void init() { m_env = std::make_unique<TestEnv>(); }
    void cleanup()
    {
        m_service.reset();
        m_env.reset();
    }

    // Neither a missing set nor a null fix may touch the distance, hence the marker value 123. In
    // the second half a camera stands 100 m straight ahead, so only the null fix can explain the
    // miss.
    void noSetOrNoFix()
    {
        m_service = std::make_unique<SpeedCameraService>(m_env->env());
        const LocationFix f = fix();
        double distance = 123.0;
        QVERIFY(!m_service->checkApproachingCameraFromLocation(&f, 0, &distance));
        QCOMPARE(distance, 123.0);
        use({at(1, 0, 100)});
        QVERIFY(!m_service->checkApproachingCameraFromLocation(nullptr, 0, &distance));
        QCOMPARE(distance, 123.0);
    }

    void rules_data()
    {
        // A negative heading in these rows is a marker for rules(), which then works out the
        // heading itself; the service does not receive it as an unknown heading. A negative speed,
        // in contrast, is passed on as it is.
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("heading");
        QTest::addColumn<double>("bearing");
        QTest::addColumn<double>("meters");
        QTest::addColumn<double>("direction");
        QTest::addColumn<bool>("found");
        // bearing is relative to the heading, so -60 sits exactly on the edge (see offsets()).
        QTest::newRow("60 deg off: kept") << 10.0 << -1.0 << 60.0 << 300.0 << -1.0 << true;
        QTest::newRow("61 deg off: skipped") << 10.0 << -1.0 << 61.0 << 300.0 << -1.0 << false;
        // At 100 m the camera is well inside the window, so the angle alone rules it out.
        QTest::newRow("behind") << 10.0 << 0.0 << 180.0 << 100.0 << -1.0 << false;
        // In the direction rows the camera stands straight ahead, so only its own direction
        // decides. The difference is taken the short way round: 350 - 90 = 260 becomes 100 and is
        // refused, 290 - 10 = 280 becomes 80 and is accepted, and 350 - 20 = 330 becomes 30.
        QTest::newRow("direction 90 heading 350: 100 deg") << 10.0 << 350.0 << 0.0 << 300.0 << 90.0 << false;
        QTest::newRow("direction 10 heading 290: 80 deg") << 10.0 << 290.0 << 0.0 << 300.0 << 10.0 << true;
        QTest::newRow("direction across north") << 10.0 << 350.0 << 0.0 << 300.0 << 20.0 << true;
        // 600 m lies between the two windows, so this pair shows where the wider one starts: 20.0
        // m/s still has 450 m and 20.1 m/s already has 750 m.
        QTest::newRow("20.0 m/s: 450 m window") << 20.0 << 0.0 << 0.0 << 600.0 << -1.0 << false;
        QTest::newRow("20.1 m/s: 750 m window") << 20.1 << 0.0 << 0.0 << 600.0 << -1.0 << true;
        // A speed of -1 uses the smaller window, and 449 m is just inside it.
        QTest::newRow("unknown speed: 450 m") << -1.0 << 0.0 << 0.0 << 449.0 << -1.0 << true;
        QTest::newRow("beyond 750 m") << 30.0 << 0.0 << 0.0 << 760.0 << -1.0 << false;
    }
    void rules()
    {
        QFETCH(double, speed);
        QFETCH(double, heading);
        QFETCH(double, bearing);
        QFETCH(double, meters);
        QFETCH(double, direction);
        QFETCH(bool, found);
        // Only a placeholder: both branches below replace it.
        auto cam = at(1, 0, 1);
        double usedHeading = heading;
        if (heading < 0) {
            // Angle rows: place the camera at ~150 deg and derive the heading so that the
            // difference is exactly the offset (b in [120, 240) keeps b - offset exact).
            cam = at(1, 150.0, meters, direction);
            // The bearing back to the placed camera can differ from 150 by a rounding error, so a
            // fixed heading of 90 might give slightly more than 60 and fail the edge row. Starting
            // from the computed bearing, the 60 row gets a heading of about 90 and the 61 row one
            // of about 89.
            const double b = SpeedCameraService::calculateHeadingFrom(m_here, cam->coordinate);
            QVERIFY(b >= 120.0 && b < 240.0);
            usedHeading = b - bearing;
        } else {
            cam = at(1, geo::normalizeDegrees(heading + bearing), meters, direction);
        }
        use({cam});
        const LocationFix f = fix(speed);
        // The value is compared only on a hit. The 1 m tolerance absorbs the error of converting
        // metres to coordinates and back.
        double distance = -1;
        const auto hit = m_service->checkApproachingCameraFromLocation(&f, usedHeading, &distance);
        QCOMPARE(bool(hit), found);
        if (found)
            QVERIFY(std::abs(distance - meters) < 1.0);
    }

    // At 10 m/s all three cameras are inside the 450 m window. Without a heading, camera 2 wins at
    // 120 m. Heading north, camera 1 is 180 degrees off and camera 2 is 90 degrees off, so camera
    // 3 wins although it is farther away than camera 2.
    void nearestWins()
    {
        // Heading unknown: nearest inside the window, whatever its bearing or direction.
        use({at(1, 180, 300, 0), at(2, 90, 120, 270), at(3, 0, 200)});
        const LocationFix f = fix();
        double distance = 0;
        auto hit = m_service->checkApproachingCameraFromLocation(&f, -1, &distance);
        QVERIFY(hit);
        QCOMPARE(hit->osmId, int64_t(2));
        // NAN counts as an unknown heading just like -1, and a caller that does not need the
        // distance may pass null.
        hit = m_service->checkApproachingCameraFromLocation(&f, NAN, nullptr);
        QCOMPARE(hit->osmId, int64_t(2));
        // Heading north: only camera 3 is ahead.
        hit = m_service->checkApproachingCameraFromLocation(&f, 0, &distance);
        QCOMPARE(hit->osmId, int64_t(3));
        QVERIFY(std::abs(distance - 200) < 0.5);
    }

    void tiesAndEdgesOfTheWorld()
    {
        // Same place, two ids: the camera that comes first in the set wins.
        use({camera(1, 45.001, 9.0), camera(2, 45.001, 9.0)});
        const LocationFix f = fix();
        auto hit = m_service->checkApproachingCameraFromLocation(&f, -1, nullptr);
        // Shared pointers compare by address, so the result has to be the object held in the set
        // and not a copy of it.
        QCOMPARE(hit, m_service->cachedCameras()->front());

        // Across the antimeridian and next to the pole the pre-filters must not hide a camera.
        LocationFix east;
        // The longitudes differ by 359.998 as plain numbers but by only 0.002 degrees on the
        // globe, about 222.4 m at the equator. A simple subtraction in a pre-filter would discard
        // this camera.
        east.coordinate = Coordinate(0.0, 179.999);
        use({camera(3, 0.0, -179.999)});
        double distance = 0;
        QVERIFY(m_service->checkApproachingCameraFromLocation(&east, -1, &distance));
        QVERIFY(std::abs(distance - 222.4) < 1.0);
        LocationFix polar;
        // Both points are 0.001 degrees from the pole on opposite meridians, so they are some 222
        // m apart although their longitudes differ by 180.
        polar.coordinate = Coordinate(89.999, 0.0);
        use({camera(4, 89.999, 180.0)});
        QVERIFY(m_service->checkApproachingCameraFromLocation(&polar, -1, &distance));
        QVERIFY(distance < 450.0);
        use({camera(5, 45.0, 9.0 + 0.0058)}); // ~456 m east: just outside the 450 m window
        QVERIFY(!m_service->checkApproachingCameraFromLocation(&f, -1, nullptr));
    }

    // Identical points must give 0 and not NAN, and west must come out as 270 rather than -90, so
    // that results stay on the 0 to 360 scale the approach check is tested with.
    void bearingFormula()
    {
        QCOMPARE(SpeedCameraService::calculateHeadingFrom({45, 9}, {45, 9}), 0.0);
        QVERIFY(std::abs(SpeedCameraService::calculateHeadingFrom({45, 9}, {44, 9}) - 180.0) < 1e-9);
        const double west = SpeedCameraService::calculateHeadingFrom({0, 10}, {0, 9});
        QVERIFY(std::abs(west - 270.0) < 1e-9);
    }
};

// Fetches finish through the event loop, so tests wait for the completion with QTRY macros instead
// of reading the result straight after the call.
class CameraServiceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FixtureHttpServer> m_server;
    std::unique_ptr<TestEnv> m_env;

    // Held by shared pointer and captured by value in collect(), so a completion that arrives
    // after a test has returned early still writes to live memory. The flag tells an answer with
    // an empty set from no answer at all.
    struct Fetched {
        bool called = false;
        SpeedCameraList cameras;
        std::optional<Error> error;
    };
    SpeedCameraService::FetchCompletion collect(std::shared_ptr<Fetched> into)
    {
        return [into](const SpeedCameraList &cameras, const std::optional<Error> &error) {
            into->called = true;
            into->cameras = cameras;
            into->error = error;
        };
    }
    // Earlier routes are dropped first, so the newest call decides what the next POST receives.
    // Routes for other methods have to be added after it.
    void answer(const QByteArray &body, FixtureHttpServer::Failure failure = FixtureHttpServer::Failure::None)
    {
        m_server->clearRoutes();
        auto response = FixtureHttpServer::json(body);
        response.failure = failure;
        m_server->on("POST", QStringLiteral("/api/interpreter"), response);
    }

private slots:
    void init()
    {
        // The server comes first because the environment needs its base URL; cleanup() releases
        // them in the reverse order.
        m_server = std::make_unique<FixtureHttpServer>();
        m_env = std::make_unique<TestEnv>(m_server->baseUrl());
    }
    void cleanup()
    {
        m_env.reset();
        m_server.reset();
    }

    void fetchAroundSendsQueryAndMerges()
    {
        SpeedCameraService service(m_env->env());
        QCOMPARE(service.cacheFilePath(), m_env->paths().cachesDir() + QStringLiteral("/speed_cameras_cache.plist"));
        answer(elementsAnswer(R"({"id":1,"lat":45.1,"lon":9.1,"tags":{"maxspeed":"50"}},{"id":2,"lat":45.2,"lon":9.2})"));
        LogCapture log;
        auto got = std::make_shared<Fetched>();
        service.fetchCamerasAroundCoordinate({45.4642, 9.19}, 5000, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QVERIFY(!got->error);
        QCOMPARE(got->cameras.size(), size_t(2));
        QVERIFY(log.contains(QStringLiteral("[SpeedCameraService] Scaricati 2 autovelox da Overpass API")));

        const auto requests = m_server->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        // 5000 is above the 1000 m limit, so the radius reaches the query unchanged.
        QCOMPARE(requests[0].body, SpeedCameraOverpass::requestBody(SpeedCameraOverpass::aroundQuery({45.4642, 9.19}, 5000)));
        // The stamp comes from the test clock and not from system time, which is why it can be
        // compared exactly.
        QCOMPARE(service.lastFetchDate(), m_env->clock().currentDateTime());

        // A second answer with the same id replaces the camera; others stay.
        m_env->clock().advance(60);
        answer(elementsAnswer(R"({"id":1,"lat":45.15,"lon":9.15,"tags":{"maxspeed":"70"}},{"id":3,"lat":45.3,"lon":9.3})"));
        // A fresh record is needed, as the old one already says called and the wait below would
        // end at once.
        got = std::make_shared<Fetched>();
        service.fetchCamerasAroundCoordinate({45.4642, 9.19}, 5000, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        // The completion receives the whole merged set and not just the download: id 2 from the
        // first answer, id 1 replaced and id 3 added.
        QCOMPARE(got->cameras.size(), size_t(3));
        // Searches by id because the order after a merge is not part of what is checked here.
        for (const auto &c : got->cameras) {
            if (c->osmId == 1) {
                QCOMPARE(c->speedLimit, 70);
                QCOMPARE(c->coordinate, Coordinate(45.15, 9.15));
            }
        }
        QCOMPARE(service.cachedCameras()->size(), size_t(3));
        QCOMPARE(service.lastFetchDate(), m_env->clock().currentDateTime());
        QCOMPARE(service.annotationsForCachedCameras().size(), size_t(3));
    }

    void mergeCollapsesSameId()
    {
        // Elements without "id" all read as 0: one camera survives, the later one.
        SpeedCameraService service(m_env->env());
        answer(elementsAnswer(R"({"lat":45.1,"lon":9.1},{"lat":45.2,"lon":9.2,"tags":{"maxspeed":"90"}})"));
        auto got = std::make_shared<Fetched>();
        service.fetchCamerasAroundCoordinate({45, 9}, 5000, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QCOMPARE(got->cameras.size(), size_t(1));
        QCOMPARE(got->cameras[0]->speedLimit, 90);
    }

    void noRequestNearNullIsland_data()
    {
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::addColumn<bool>("requested");
        // Both coordinates must be close to zero for a request to be refused. In the last row the
        // latitude is the same 0.05, but a longitude of 0.2 is enough to let it through.
        QTest::newRow("0.05,-0.05") << 0.05 << -0.05 << false;
        QTest::newRow("invalid") << 91.0 << 9.0 << false;
        QTest::newRow("0.05,0.2") << 0.05 << 0.2 << true;
    }
    void noRequestNearNullIsland()
    {
        QFETCH(double, lat);
        QFETCH(double, lon);
        QFETCH(bool, requested);
        answer(elementsAnswer(""));
        SpeedCameraService service(m_env->env());
        // With one camera already in the set, the completion can show that it hands over the
        // current set and not an empty one.
        service.mergeNewCameras({camera(5, 45, 9)});
        auto got = std::make_shared<Fetched>();
        service.fetchCamerasAroundCoordinate({lat, lon}, 15000, collect(got));
        if (!requested) {
            QVERIFY(got->called); // synchronously, with the current set
            QCOMPARE(got->cameras.size(), size_t(1));
            QVERIFY(!got->error);
            QCOMPARE(m_server->requestCount(), 0);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
            QCOMPARE(m_server->requestCount(), 1);
        }
    }

    void failuresKeepTheSet_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("failure");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("logged");
        // The log line belongs to failed requests only. Text that is not JSON reports an error
        // without logging it, and a root that is not an object reports neither.
        QTest::newRow("connection reset") << QByteArray() << int(FixtureHttpServer::Failure::Reset) << true << true;
        QTest::newRow("not JSON") << QByteArray("<html>") << int(FixtureHttpServer::Failure::None) << true << false;
        QTest::newRow("not an object") << QByteArray("[]") << int(FixtureHttpServer::Failure::None) << false << false;
    }
    void failuresKeepTheSet()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, failure);
        QFETCH(bool, error);
        QFETCH(bool, logged);
        SpeedCameraService service(m_env->env());
        service.mergeNewCameras({camera(5, 45, 9)});
        // The merge has already stamped the set. The clock is then moved on by 100 s, so a wrong
        // new stamp after the failure would be noticed.
        const QDateTime stamped = service.lastFetchDate();
        m_env->clock().advance(100);
        answer(body, FixtureHttpServer::Failure(failure));
        LogCapture log;
        auto got = std::make_shared<Fetched>();
        service.fetchCamerasAroundCoordinate({45, 9}, 5000, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QCOMPARE(bool(got->error), error);
        // Even with an error the completion receives the set as it was.
        QCOMPARE(got->cameras.size(), size_t(1));
        QCOMPARE(service.lastFetchDate(), stamped);
        QCOMPARE(log.contains(QStringLiteral("[SpeedCameraService] Errore richiesta Overpass:")), logged);
    }

    // Overpass under load: a 429 with Retry-After 2 holds the next request to it for 2 s of the
    // clock, the service's own retry and the fuel stations' queries alike; then the cameras come.
    void busyOverpassHoldsTheNextRequest()
    {
        answer(elementsAnswer(R"({"id":1,"lat":45.1,"lon":9.1})"));
        // Cameras are fetched by POST and fuel stations by GET on the same path. This route has to
        // come after answer(), which clears the existing ones.
        m_server->on("GET", QStringLiteral("/api/interpreter"), FixtureHttpServer::json(R"({"elements":[]})"));
        m_server->answerFirstWith(QStringLiteral("/api/interpreter"), FixtureHttpServer::busy(429, "2"));
        SpeedCameraService service(m_env->env());
        // Built on the same environment and so subject to the same host limiter, which is what
        // lets one service's 429 hold back the other.
        FuelPriceService fuel(m_env->env());
        auto got = std::make_shared<Fetched>();
        service.fetchCamerasAroundCoordinate({45.4642, 9.19}, 5000, collect(got));
        QVERIFY(m_server->waitForRequests(1));
        // The arrival of the request does not yet mean that the 429 has been processed. Waiting
        // until the limiter reports 2.0 s makes sure that the station query below meets an active
        // hold.
        QTRY_COMPARE_WITH_TIMEOUT(m_env->hostLimiter().heldFor(HostLimiter::hostKey(m_server->url({}))), 2.0, 5000);
        bool stationsCame = false;
        fuel.fetchOverpassStationsAroundCoordinate({45.4642, 9.19}, 5, [&](const auto &, const auto &) { stationsCame = true; });
        m_env->clock().advance(1.9);
        // Time on the test clock is still 0.1 s short of the 2 s. The real 80 ms give a request
        // sent too early the chance to reach the server and be counted.
        QTest::qWait(80);
        QCOMPARE(m_server->requestCount(), 1);
        QVERIFY(!got->called);
        m_env->clock().advance(0.1);
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(stationsCame, 5000);
        QVERIFY(!got->error);
        QCOMPARE(got->cameras.size(), size_t(1));
        // The refused request, its retry and the station query make three.
        QCOMPARE(m_server->requestCount(), 3);
    }

    void alongRoute()
    {
        SpeedCameraService service(m_env->env());
        auto got = std::make_shared<Fetched>();
        // A null route and a route without steps both complete before the call returns and send
        // nothing.
        service.fetchCamerasAlongRoute(nullptr, collect(got));
        QVERIFY(got->called && got->cameras.empty());
        got = std::make_shared<Fetched>();
        service.fetchCamerasAlongRoute(routeWithSteps(0), collect(got));
        QVERIFY(got->called);
        QCOMPARE(m_server->requestCount(), 0);

        // "elements" missing: an empty answer that still re-stamps the set.
        answer(R"({"remark":"nothing"})");
        auto route = routeWithSteps(3);
        got = std::make_shared<Fetched>();
        LogCapture log;
        service.fetchCamerasAlongRoute(route, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QVERIFY(!got->error);
        QVERIFY(!log.contains(QStringLiteral("Scaricati"))); // nothing was downloaded
        // There was no set before, so this answer turns a null set into an empty one.
        QVERIFY(service.cachedCameras() && service.cachedCameras()->empty());
        QVERIFY(service.lastFetchDate().isValid());
        std::vector<Coordinate> coords;
        // The service is expected to hand over every step position and leave the sampling to
        // routeQuery; with three steps all of them end up in the query.
        for (const auto &s : *route->steps)
            coords.push_back(s->coordinate);
        QCOMPARE(m_server->requests().value(0).body,
                 SpeedCameraOverpass::requestBody(SpeedCameraOverpass::routeQuery(coords, route->destinationCoordinate)));
    }

    void destroyedWhileFetching()
    {
        answer(elementsAnswer(R"({"id":1,"lat":45.1,"lon":9.1})"));
        auto service = std::make_unique<SpeedCameraService>(m_env->env());
        auto got = std::make_shared<Fetched>();
        service->fetchCamerasAroundCoordinate({45, 9}, 5000, collect(got));
        // Makes sure the request is already on its way; otherwise the service might be destroyed
        // before there is a reply to ignore.
        QVERIFY(m_server->waitForRequests(1));
        service.reset();
        // Gives a late reply the chance to be delivered. Two rounds also cover events that are
        // posted while the first one runs. The completion must stay silent once its service is
        // gone.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(!got->called);
    }

    void cacheRoundTrip()
    {
        // The id does not fit in 32 bits and the direction has a fraction, so a narrower type on
        // the way to disk or back would show.
        auto original = camera(1234567890123, 45.1, 9.1, 270.5, 90);
        original->type = SpeedCameraTypeAverageSpeed;
        original->roadDescription = QStringLiteral("A1 km 12");
        {
            SpeedCameraService service(m_env->env());
            // The explicit save without a set must not create a file. The merge after it saves by
            // itself, and the end of the block destroys this service, so the next one can get its
            // cameras only from disk.
            service.saveCachedCamerasToDisk(); // no set: nothing written
            QVERIFY(!QFileInfo::exists(service.cacheFilePath()));
            service.mergeNewCameras({original, camera(2, 44, 8)});
        }
        LogCapture log;
        SpeedCameraService reloaded(m_env->env());
        QVERIFY(log.contains(QStringLiteral("[SpeedCameraService] Caricati 2 autovelox dalla cache su disco")));
        // After loading, the age of the set is the modification time of the file, not the time on
        // the test clock.
        QCOMPARE(reloaded.lastFetchDate(), QFileInfo(reloaded.cacheFilePath()).lastModified());
        std::shared_ptr<SpeedCamera> back;
        for (const auto &c : *reloaded.cachedCameras())
            if (c->osmId == original->osmId)
                back = c;
        QVERIFY(back);
        QCOMPARE(back->coordinate, original->coordinate);
        QCOMPARE(back->speedLimit, 90);
        QCOMPARE(back->direction, 270.5);
        QCOMPARE(back->type, int(SpeedCameraTypeAverageSpeed));
        QCOMPARE(back->roadDescription, original->roadDescription);
        // A missing text has to come back as missing and not as an empty string.
        QVERIFY(!back->operatorName);

        // Missing numbers decode as 0 (even the direction), missing texts as none.
        const auto sparse = SpeedCamera::fromJson(QJsonObject{{QStringLiteral("lat"), 1.0}});
        QVERIFY(sparse);
        // This differs from parseAnswer, where a missing direction gives -1, so a camera without a
        // direction must have its -1 written to the cache.
        QCOMPARE(sparse->direction, 0.0);
        QCOMPARE(sparse->osmId, int64_t(0));
    }

    void corruptCacheIsRefused_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("binary plist") << QByteArray("bplist00\xd4\x01\x02\x03", 12);
        QTest::newRow("truncated JSON") << QByteArray(R"([{"lat":45.1,"lon")");
        QTest::newRow("object root") << QByteArray(R"({"lat":45.1})");
        // The cache reader is stricter than parseAnswer, which accepts coordinates given as
        // strings.
        QTest::newRow("text as latitude") << QByteArray(R"([{"lat":"45.1","lon":9.0}])");
        QTest::newRow("number as description") << QByteArray(R"([{"lat":45.1,"lon":9.0,"desc":5}])");
        QTest::newRow("fractional id") << QByteArray(R"([{"lat":45.1,"lon":9.0,"osmid":1.5}])");
        // The limit is a 32-bit number with a maximum of 2147483647, so 5000000000 must be refused
        // rather than wrapped.
        QTest::newRow("limit beyond 32 bits") << QByteArray(R"([{"lat":45.1,"lon":9.0,"limit":5000000000}])");
        // The first element is valid, yet one bad entry makes the whole file unusable; nothing is
        // loaded in part.
        QTest::newRow("element not an object") << QByteArray(R"([{"lat":45.1,"lon":9.0},7])");
    }
    void corruptCacheIsRefused()
    {
        QFETCH(QByteArray, content);
        // Written before the service exists, because the cache is read during construction.
        QFile file(m_env->paths().cacheFile(QStringLiteral("speed_cameras_cache.plist")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        LogCapture log;
        SpeedCameraService service(m_env->env());
        // A refused file leaves a null set, the same state as having no cache file.
        QVERIFY(!service.cachedCameras());
        QVERIFY(!service.lastFetchDate().isValid());
        QVERIFY(log.contains(QStringLiteral("[SpeedCameraService] Errore lettura cache velox:")));
        // The service carries on: the approach check and a merge work.
        const LocationFix f{};
        QVERIFY(!service.checkApproachingCameraFromLocation(&f, 0, nullptr));
        service.mergeNewCameras({}); // an empty set is not saved: the old file stays as it was
        QFile again(service.cacheFilePath());
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), content);
        service.mergeNewCameras({camera(1, 45, 9)});
        QCOMPARE(service.cachedCameras()->size(), size_t(1));
    }

    void saveFailureKeepsSet()
    {
        SpeedCameraService service(m_env->env());
        // Created after the service, so loading is not affected and only the save runs into it.
        // The merged camera must remain available in memory.
        QVERIFY(QDir().mkpath(service.cacheFilePath())); // a directory where the file should go
        LogCapture log;
        service.mergeNewCameras({camera(1, 45, 9)});
        QVERIFY(log.contains(QStringLiteral("[SpeedCameraService] Errore salvataggio cache velox:")));
        QCOMPARE(service.cachedCameras()->size(), size_t(1));
    }

    void annotations()
    {
        SpeedCameraService service(m_env->env());
        QVERIFY(service.annotationsForCachedCameras().empty());
        auto c = camera(1, 45.1, 9.1, -1, 130);
        c->type = SpeedCameraTypeRedLight;
        service.mergeNewCameras({c});
        // Set after the merge and before the annotations are requested. The title follows the
        // function and turns English, while the subtitle stays Italian.
        service.setIsItalianFunction([] { return false; });
        const auto annotations = service.annotationsForCachedCameras();
        QCOMPARE(annotations.size(), size_t(1));
        QCOMPARE(annotations[0]->camera(), c);
        QCOMPARE(annotations[0]->coordinate(), c->coordinate);
        QCOMPARE(annotations[0]->title(), QStringLiteral("📸 Red Light Camera (130 km/h)"));
        QCOMPARE(annotations[0]->subtitle(), QStringLiteral("Limite di velocità: 130 km/h"));
        // An annotation without a camera must still answer for its position, and it gives 0,0.
        SpeedCameraAnnotation none(nullptr);
        QCOMPARE(none.coordinate(), Coordinate(0, 0));
    }
};

// These classes use Q_OBJECT inside a .cpp, so the generated .moc has to be included after their
// definitions for the signal and slot code to link.
TREVALO_TEST(CameraQueryTest)
TREVALO_TEST(CameraParseTest)
TREVALO_TEST(CameraApproachTest)
TREVALO_TEST(CameraServiceTest)
#include "test_cameras.moc"
