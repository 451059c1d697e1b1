/*
 * Checks when cached speed cameras and fuel stations are forgotten after fresh answers stop
 * listing them. A local HTTP server returns made-up answers, the services merge them into their
 * caches, and the test moves the clock by hand from a start of 1.8e9 seconds. A record goes only
 * when a complete answer covers its place, does not list it, and it has been unseen for 30 days.
 * One test calls the merge rule directly to pin its limits.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/jsonrecordfile.h"
#include "roaddata/answercoverage.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstation.h"
#include "roaddata/speedcameraservice.h"

#include <QFile>
#include <QJsonArray>
#include <QTest>

namespace {
// Seconds in a day, the unit of the test clock.
constexpr double kDay = 86400.0;

// Builds an Overpass-style answer from id, latitude and longitude. With remark set it adds the
// note that a server sends along with an incomplete result after a timeout.
QByteArray cameraElements(const QList<std::tuple<int, double, double>> &cameras, bool remark = false)
{
    QByteArray joined;
    for (const auto &[id, lat, lon] : cameras)
        joined += (joined.isEmpty() ? "" : ",")
            + QStringLiteral(R"({"id":%1,"lat":%2,"lon":%3,"tags":{"highway":"speed_camera"}})").arg(id).arg(lat).arg(lon).toUtf8();
    return "{\"elements\":[" + joined + "]" + (remark ? ",\"remark\":\"runtime error: Query timed out\"" : "") + "}";
}

// A service with no cache yet gives an empty set, the same as an empty cache, so callers need no
// null check.
QSet<int64_t> cameraIds(const SpeedCameraService &service)
{
    QSet<int64_t> ids;
    if (service.cachedCameras())
        for (const auto &c : *service.cachedCameras())
            ids.insert(c->osmId);
    return ids;
}

QSet<int64_t> stationIds(const FuelPriceService &service)
{
    QSet<int64_t> ids;
    if (service.cachedStations())
        for (const auto &s : *service.cachedStations())
            ids.insert(s->stationId);
    return ids;
}

// Builds a MIMIT-style zone answer. The fuel lists stay empty, since the tests look at ids and
// positions only.
QByteArray mimitResults(const QList<std::tuple<int, double, double>> &stations)
{
    QByteArray joined;
    for (const auto &[id, lat, lon] : stations)
        joined += (joined.isEmpty() ? "" : ",")
            + QStringLiteral(R"({"id":%1,"name":"N%1","location":{"lat":%2,"lng":%3},"fuels":[]})").arg(id).arg(lat).arg(lon).toUtf8();
    return "{\"success\":true,\"results\":[" + joined + "]}";
}
} // namespace

// Runs the same ageing rule through both services and once on its own. Each test builds its own
// environment, so clock changes do not carry over.
class RecordAgingTest : public QObject {
    Q_OBJECT
private slots:
    // A camera absent from three fresh answers over 31 days goes; one outside their areas
    // stays; an answer the server cut short drops nothing.
    void camerasAgeOut()
    {
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        SpeedCameraService service(env.env());
        auto fetchAround = [&](const Coordinate &at, const QByteArray &body) {
            // Old routes go first, so a fetch cannot be answered with the body of the one before.
            // The result is false if the callback has not run within five seconds.
            server.clearRoutes();
            server.on("POST", QStringLiteral("/api/interpreter"), FixtureHttpServer::json(body));
            bool done = false;
            service.fetchCamerasAroundCoordinate(at, 15000, [&](const SpeedCameraList &, const std::optional<Error> &) { done = true; });
            return QTest::qWaitFor([&] { return done; }, 5000);
        };
        const Coordinate milan(45.46, 9.19);
        QVERIFY(fetchAround(Coordinate(41.9, 12.5), cameraElements({{9, 41.9, 12.5}}))); // Rome, far away
        QVERIFY(fetchAround(milan, cameraElements({{1, 45.46, 9.19}, {2, 45.47, 9.20}})));
        QCOMPARE(cameraIds(service), (QSet<int64_t>{1, 2, 9}));

        // Camera 1 is missing from these two answers, but on day 16 it has been unseen for only 16
        // days and stays.
        for (double day : {1.0, 16.0}) {
            env.clock().set(1.8e9 + day * kDay);
            QVERIFY(fetchAround(milan, cameraElements({{2, 45.47, 9.20}})));
            QCOMPARE(cameraIds(service), (QSet<int64_t>{1, 2, 9}));
        }
        env.clock().set(1.8e9 + 31 * kDay);
        // On day 31 the empty answer would cover both Milan cameras, but its remark marks it as
        // incomplete, so nothing is removed.
        QVERIFY(fetchAround(milan, cameraElements({}, true))); // timed out on the server
        QCOMPARE(cameraIds(service), (QSet<int64_t>{1, 2, 9}));
        // Same time, complete answer: camera 1, last seen on day 0, goes. Camera 9 is just as old
        // but lies in Rome, outside the area asked for.
        QVERIFY(fetchAround(milan, cameraElements({{2, 45.47, 9.20}})));
        QCOMPARE(cameraIds(service), (QSet<int64_t>{2, 9})); // camera 1 no longer alerts

        // The time travels in the cache file; a file of an older version counts as seen at load.
        SpeedCameraService reloaded(env.env());
        QCOMPARE(cameraIds(reloaded), (QSet<int64_t>{2, 9}));
        // Camera 2 was listed again on day 31, while camera 9 keeps the time of its single fetch
        // on day 0.
        for (const auto &c : *reloaded.cachedCameras())
            QCOMPARE(c->lastSeen, QDateTime::fromSecsSinceEpoch(qint64(1.8e9 + (c->osmId == 2 ? 31 : 0) * kDay)));
        QString why;
        // This record has no last-seen time. Loading it on day 40 sets that time to the present,
        // so its 30 days start then instead of having already passed.
        QVERIFY(JsonRecordFile::writeArray(reloaded.cacheFilePath(),
                                           QJsonArray{QJsonObject{{"lat", 45.46}, {"lon", 9.19}, {"osmid", 7}}}, &why));
        env.clock().set(1.8e9 + 40 * kDay);
        SpeedCameraService old(env.env());
        QCOMPARE(old.cachedCameras()->front()->lastSeen, env.clock().currentDateTime());
    }

    // The rule at its edges: 30 days unseen inside the area goes, 29 stays, outside stays.
    void mergeRuleAtItsEdges()
    {
        AnswerCoverage coverage;
        // A circle of 10 km around 45.0, 9.0. A degree of latitude is about 111 km, so 45.05 lies
        // some 5.6 km away and inside, while 45.2 lies some 22 km away and outside.
        coverage.circles.push_back({Coordinate(45.0, 9.0), 10000.0});
        auto seen = [](int64_t id, double lat, QDateTime when) {
            auto c = std::make_shared<SpeedCamera>();
            c->osmId = id;
            c->coordinate = Coordinate(lat, 9.0);
            c->lastSeen = when;
            return c;
        };
        const QDateTime now = QDateTime::fromSecsSinceEpoch(qint64(1.8e9));
        const QDateTime old = now.addDays(-30);
        const SpeedCameraList cached = {seen(1, 45.05, old), seen(2, 45.2, old), seen(3, 45.05, now.addDays(-29))};
        // The fresh list is empty, so each outcome depends on place and age alone. The lambda
        // supplies the id by which records are matched.
        const SpeedCameraList merged =
            RecordAging::merge(&cached, SpeedCameraList{}, coverage, now, [](const SpeedCamera &c) { return c.osmId; });
        QSet<int64_t> ids;
        for (const auto &c : merged)
            ids.insert(c->osmId);
        QCOMPARE(ids, (QSet<int64_t>{2, 3})); // 1: inside, 30 days unseen; 2: outside; 3: 29 days
    }

    // Stations likewise, from MIMIT zones; a fallback answer at its cap of 30 covers nothing.
    void stationsAgeOut()
    {
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        FuelPriceService service(env.env());
        // The fallback route exists only when a body for it is given; otherwise just the MIMIT
        // zone search is served.
        auto fetch = [&](const QByteArray &mimit, const QByteArray &overpass = QByteArray()) {
            server.clearRoutes();
            server.on("POST", QStringLiteral("/ospzApi/search/zone"), FixtureHttpServer::json(mimit));
            if (!overpass.isEmpty())
                server.on("GET", QStringLiteral("/api/interpreter"), FixtureHttpServer::json(overpass));
            bool done = false;
            service.fetchStationsAroundCoordinate(Coordinate(45.46, 9.19), 10,
                                                  [&](const auto &, const std::optional<Error> &) { done = true; });
            return QTest::qWaitFor([&] { return done; }, 5000);
        };
        // Station 3 is 1.04 degrees north of the centre, about 116 km, yet it enters the cache
        // because the answer lists it.
        QVERIFY(fetch(mimitResults({{1, 45.46, 9.19}, {2, 45.47, 9.2}, {3, 46.5, 9.19}}))); // 3 lies outside 10 km
        env.clock().set(1.8e9 + 31 * kDay);
        QByteArray thirty = "{\"elements\":[";
        // Ids run from 500 to 529 and latitudes from 45.400 to 45.429, all within 10 km. Padding
        // to two digits keeps them distinct: without it, 1 and 10 would both give 45.41 in value.
        for (int i = 0; i < 30; ++i)
            thirty += QStringLiteral("%1{\"id\":%2,\"lat\":45.4%3,\"lon\":9.19}").arg(i ? "," : "").arg(500 + i).arg(i, 2, 10, QLatin1Char('0')).toUtf8();
        thirty += "]}";
        QVERIFY(fetch(R"({"results":[]})", thirty)); // the fallback, full: says nothing of 1 and 2
        // Tests for a subset, because stations from the fallback answer may be in the cache as
        // well.
        QVERIFY(stationIds(service).contains({1, 2, 3}));
        // A MIMIT answer does cover its zone, so station 1, unseen for 31 days, goes. Station 2 is
        // listed, and station 3 lies outside the zone.
        QVERIFY(fetch(mimitResults({{2, 45.47, 9.2}})));
        QVERIFY(!stationIds(service).contains(1));
        QVERIFY(stationIds(service).contains(2));
        QVERIFY(stationIds(service).contains(3));
    }
};

// Hands the class to the shared runner; the moc include below is needed because the Q_OBJECT class
// is defined in this .cpp file.
TREVALO_TEST(RecordAgingTest)
#include "test_aging.moc"
