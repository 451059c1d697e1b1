/*
 * Tests station records on their own and then the whole path of a station query, with a local HTTP
 * server playing both the MIMIT search and the Overpass fallback. A service test sets up the
 * answers and perhaps a cache file, builds the service, starts a fetch and spins the event loop
 * until the completion has run. It then looks at the result, the requests the server received, the
 * stored averages, the cache, the log and the update count. The cache file has to be written
 * before the service is built, because the service reads it on construction.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/userdefaults.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstation.h"
#include "roaddata/fuelstationannotation.h"
#include "roaddata/fuelstationparser.h"
#include "routing/routeinfo.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrlQuery>

namespace {
// A minimal record: an id and a valid position, with no texts and no prices.
std::shared_ptr<FuelStation> station(int64_t id, double lat = 45.1, double lon = 9.1)
{
    auto s = std::make_shared<FuelStation>();
    s->stationId = id;
    s->coordinate = Coordinate(lat, lon);
    return s;
}

// One entry of a MIMIT answer. The fuels are ready-made JSON objects joined by commas, and an
// empty string gives an empty list. They are appended after the arg() calls, so a percent sign in
// them cannot be taken for a placeholder. Coordinates are written in fixed notation with six
// decimals.
QByteArray mimitStation(int id, double lat, double lon, const QByteArray &fuels)
{
    return QStringLiteral(R"({"id":%1,"name":"N%1","brand":"B%1","address":"Via %1","distance":"1.5",)"
                          R"("location":{"lat":%2,"lng":%3},"fuels":[)")
               .arg(id)
               .arg(lat, 0, 'f', 6)
               .arg(lon, 0, 'f', 6)
               .toUtf8()
        + fuels + "]}";
}
// Wraps the entries in the outer answer object. The comma is put before an entry once something is
// there, so an empty list yields a valid empty array.
QByteArray results(const QList<QByteArray> &stations)
{
    QByteArray joined;
    for (const auto &s : stations)
        joined += (joined.isEmpty() ? "" : ",") + s;
    return R"({"success":true,"results":[)" + joined + "]}";
}
// Chosen so the averages differ from single prices where two stations sell the same fuel: petrol
// (1.8 + 1.9) / 2 = 1.85, diesel 1.7 from one station, LPG 0.75 from the other.
const QByteArray kTwoStations = results(
    {mimitStation(1, 45.1, 9.1, R"({"name":"Benzina","price":1.8,"isSelf":true},{"name":"Gasolio","price":1.7,"isSelf":true})"),
     mimitStation(2, 45.2, 9.2, R"({"name":"Benzina","price":1.9,"isSelf":true},{"name":"GPL","price":0.75,"isSelf":false})")});
// The far station is listed first, so a result that starts with 800 shows that the service sorted
// by distance. From 45.0, 9.0 they lie 0.01 and 0.30 degrees to the north.
const QByteArray kOverpassStations = R"({"elements":[
    {"id":900,"lat":45.30,"lon":9.0,"tags":{"brand":"Far"}},
    {"id":800,"lat":45.01,"lon":9.0,"tags":{"brand":"Near"}}]})";
} // namespace

// Covers the station record and its map annotation, which need neither a server nor a service.
class FuelStationRecordTest : public QObject {
    Q_OBJECT
private slots:
    // The selected fuel leads the subtitle with a check mark, and the others follow in the order
    // petrol, diesel, LPG. For diesel that puts petrol second. A served price carries a mark in
    // the chosen language, a self-service price none.
    void texts_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("italian");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        // Station: brand Esso, petrol self 1.799, diesel served 1.689, LPG 0.719, address.
        QTest::newRow("petrol") << 0 << true << "⛽ Esso • Benzina: 1.799 €"
                                << "✓ Benzina: 1.799€ | Diesel (serv.): 1.689€ | GPL: 0.719€ | Via Roma 1";
        QTest::newRow("diesel") << 1 << false << "⛽ Esso • Diesel: 1.689 €"
                                << "✓ Diesel (served): 1.689€ | Petrol: 1.799€ | LPG: 0.719€ | Via Roma 1";
        QTest::newRow("lpg") << 2 << true << "⛽ Esso • GPL: 0.719 €"
                             << "✓ GPL: 0.719€ | Benzina: 1.799€ | Diesel (serv.): 1.689€ | Via Roma 1";
        // The station has no price for this type, so the title names the fuel in brackets and the
        // subtitle has no leading fuel: the check mark goes to the first price that exists.
        QTest::newRow("electric") << 3 << false << "⛽ Esso (Electric)"
                                  << "✓ Petrol: 1.799€ | Diesel (served): 1.689€ | LPG: 0.719€ | Via Roma 1";
        QTest::newRow("electric it") << 3 << true << "⛽ Esso (Elettrico)"
                                     << "✓ Benzina: 1.799€ | Diesel (serv.): 1.689€ | GPL: 0.719€ | Via Roma 1";
    }
    void texts()
    {
        QFETCH(int, type);
        QFETCH(bool, italian);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        FuelStation s;
        s.brand = QStringLiteral("Esso");
        s.name = QStringLiteral("Stazione");
        s.address = QStringLiteral("Via Roma 1");
        s.petrolPriceSelf = 1.799;
        s.dieselPriceServed = 1.689;
        s.lpgPrice = 0.719;
        s.methanePrice = 1.5; // never shown
        QCOMPARE(s.displayTitleForFuelType(type, italian), title);
        QCOMPARE(s.formattedSubtitleForFuelType(type, italian), subtitle);
    }

    void labelsAndEmptyStations()
    {
        FuelStation s;
        // Name and brand were never set, which differs from being set to an empty string: only
        // unset ones give way to the fallback label.
        QCOMPARE(s.displayTitleForFuelType(0), QStringLiteral("⛽ Distributore (Benzina)"));
        QCOMPARE(s.formattedSubtitle(), QStringLiteral("Distributore di carburante"));
        s.name = QString(); // an empty name still wins over the fallback label
        s.brand = QString();
        // Two blanks, because the empty name sits between the one after the pump sign and the one
        // before the bracket.
        QCOMPARE(s.displayTitleForFuelType(0), QStringLiteral("⛽  (Benzina)"));
        s.address = QStringLiteral("Via Po 3");
        QCOMPARE(s.formattedSubtitle(), QStringLiteral("Via Po 3"));
        // With self-service at 0.1 treated as missing, the served price of 1.9 is taken and the
        // subtitle marks it as served.
        s.petrolPriceSelf = 0.1; // not present: at most 0.1
        s.petrolPriceServed = 1.9;
        QCOMPARE(s.effectivePriceForFuelType(0), 1.9);
        QCOMPARE(s.formattedSubtitle(), QStringLiteral("✓ Benzina (serv.): 1.900€ | Via Po 3"));
        // There is no price field behind this type, so the answer is 0.0, which callers read as no
        // price.
        QCOMPARE(s.effectivePriceForFuelType(3), 0.0);
    }

    // Saves a record and reads it back. The JSON goes through its text form on the way, as it does
    // in the cache file, so number formatting and parsing are part of what is checked.
    void persistentForm()
    {
        FuelStation s;
        s.stationId = 9007199254740993; // beyond a double's exact integers
        s.brand = QStringLiteral("Q8");
        s.address = QStringLiteral("Via Emilia");
        s.coordinate = Coordinate(44.5, 11.3);
        s.petrolPriceSelf = 1.8;
        s.dieselPriceServed = 1.9;
        s.lpgPrice = 0.7;
        s.methanePrice = 1.4;
        s.distanceFromQuery = 2.5;
        // The odd milliseconds show whether the time is kept finer than whole seconds.
        s.lastUpdated = QDateTime::fromMSecsSinceEpoch(1800000000123, Qt::UTC);
        const QJsonObject json = s.toJson();
        QCOMPARE(json.value("addr").toString(), QStringLiteral("Via Emilia"));
        // An unset name is left out instead of being written as an empty text. Otherwise it would
        // come back as set, and the fallback label would no longer appear.
        QVERIFY(!json.contains("name"));
        const auto back = FuelStation::fromJson(QJsonDocument::fromJson(QJsonDocument(json).toJson()).object());
        QVERIFY(back);
        QCOMPARE(back->stationId, s.stationId);
        QCOMPARE(back->brand, s.brand);
        QVERIFY(!back->name);
        QCOMPARE(back->coordinate, s.coordinate);
        QCOMPARE(back->dieselPriceServed, 1.9);
        QCOMPARE(back->methanePrice, 1.4);
        QCOMPARE(back->distanceFromQuery, 2.5);
        QCOMPARE(back->lastUpdated, s.lastUpdated);

        // A key with the wrong type rejects the whole record: text for a date, text for a price, a
        // number for a brand.
        QVERIFY(!FuelStation::fromJson(QJsonObject{{"date", "2026-01-01"}}));
        QVERIFY(!FuelStation::fromJson(QJsonObject{{"lpg", "0.7"}}));
        QVERIFY(!FuelStation::fromJson(QJsonObject{{"brand", 3}}));
        // Missing keys are no error. Prices stay 0.0 and the time stays invalid.
        const auto sparse = FuelStation::fromJson(QJsonObject{{"id", 5}});
        QVERIFY(sparse && !sparse->lastUpdated.isValid() && sparse->lpgPrice == 0.0);
    }

    void annotation()
    {
        // The annotation builds its texts from the station for the fuel type it was given. Without
        // an address the subtitle ends after the price, with no separator left over.
        auto s = station(1);
        s->brand = QStringLiteral("Tamoil");
        s->lpgPrice = 0.699;
        FuelStationAnnotation a(s, 2);
        QCOMPARE(a.station(), s);
        QCOMPARE(a.fuelType(), 2);
        QCOMPARE(a.coordinate(), s->coordinate);
        QCOMPARE(a.title(), QStringLiteral("⛽ Tamoil • GPL: 0.699 €"));
        QCOMPARE(a.subtitle(), QStringLiteral("✓ GPL: 0.699€"));
        // Latitude 95 is outside the valid range, so the annotation reports 0, 0 in its place.
        auto bad = station(2, 95, 9);
        FuelStationAnnotation b(bad, 0);
        QCOMPARE(b.coordinate(), Coordinate(0, 0));
        // A missing station is allowed and gives the bare label and an empty subtitle.
        FuelStationAnnotation none(nullptr, 0);
        QCOMPARE(none.title(), QStringLiteral("⛽ Distributore"));
        QCOMPARE(none.subtitle(), QString(""));
    }
};

// Drives the service against the local server. The service itself is a local of each test, since
// several tests have to prepare files before it exists.
class FuelStationServiceTest : public QObject {
    Q_OBJECT
    std::unique_ptr<FixtureHttpServer> m_server;
    std::unique_ptr<TestEnv> m_env;
    std::unique_ptr<QObject> m_observer;
    // Update notifications since makeService(); tests that cause one while preparing set it back
    // to zero.
    int m_updates = 0;
    const void *m_sender = nullptr;

    // What a completion delivered. It is held by shared pointer, so an answer that comes after a
    // test has given up waiting still writes into live memory.
    struct Fetched {
        bool called = false;
        FuelPriceService::StationList stations;
        std::optional<Error> error;
    };
    // Builds a completion that records its arguments and fails the test when it runs a second
    // time. A test with two fetches therefore needs a new Fetched for the second one.
    FuelPriceService::StationsCompletion collect(std::shared_ptr<Fetched> into)
    {
        return [into](const FuelPriceService::StationList &stations, const std::optional<Error> &error) {
            QVERIFY(!into->called);
            into->called = true;
            into->stations = stations;
            into->error = error;
        };
    }
    // Builds the service first and registers the observer afterwards, so nothing posted during
    // construction would be counted. A new call replaces the previous observer.
    std::unique_ptr<FuelPriceService> makeService()
    {
        auto service = std::make_unique<FuelPriceService>(m_env->env());
        m_observer = std::make_unique<QObject>();
        m_env->notifications().addObserver(m_observer.get(), kFuelPricesUpdatedNotification,
                                           [this](const Notification &n) {
                                               ++m_updates;
                                               m_sender = n.object;
                                           });
        return service;
    }
    // Sets the answer of the MIMIT search, or with a failure given, how the exchange breaks. Tests
    // that change answers midway call clearRoutes() first.
    void mimit(const QByteArray &body, FixtureHttpServer::Failure failure = FixtureHttpServer::Failure::None)
    {
        auto r = FixtureHttpServer::json(body);
        r.failure = failure;
        m_server->on("POST", QStringLiteral("/ospzApi/search/zone"), r);
    }
    // The same for the fallback, which is asked with GET and carries its query in the URL.
    void overpass(const QByteArray &body, FixtureHttpServer::Failure failure = FixtureHttpServer::Failure::None)
    {
        auto r = FixtureHttpServer::json(body);
        r.failure = failure;
        m_server->on("GET", QStringLiteral("/api/interpreter"), r);
    }
    // Separates the requests of the two services, which end up in one list on the server. Callers
    // mostly take value(0), which gives an empty request instead of reading past the end when none
    // was made.
    QList<FixtureHttpServer::Request> requestsTo(const QString &path) const
    {
        QList<FixtureHttpServer::Request> out;
        for (const auto &r : m_server->requests())
            if (r.path == path)
                out << r;
        return out;
    }
    // The query language uses brackets, quotes and semicolons, which may be percent-encoded in the
    // URL. Full decoding gives back the readable text.
    static QString overpassQueryOf(const FixtureHttpServer::Request &r)
    {
        return QUrlQuery(r.query).queryItemValue(QStringLiteral("data"), QUrl::FullyDecoded);
    }

private slots:
    void init()
    {
        // The server has to be running before the environment, which takes its base URL.
        m_server = std::make_unique<FixtureHttpServer>();
        m_env = std::make_unique<TestEnv>(m_server->baseUrl());
        m_updates = 0;
        m_sender = nullptr;
    }
    void cleanup()
    {
        m_observer.reset();
        m_env.reset();
        m_server.reset();
    }

    void mimitAnswer()
    {
        auto service = makeService();
        QCOMPARE(service->cacheFilePath(), m_env->paths().cachesDir() + QStringLiteral("/fuel_stations_cache.plist"));
        mimit(kTwoStations);
        // Capturing has to start before the fetch, since the line checked below is written while
        // the answer is processed.
        LogCapture log;
        auto got = std::make_shared<Fetched>();
        service->fetchStationsAroundCoordinate({45.4642, 9.19}, 10, collect(got));
        // The completion arrives through the event loop, so the macro keeps processing events
        // until it has run or five seconds have passed.
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QVERIFY(!got->error);
        QCOMPARE(got->stations.size(), size_t(2));
        QCOMPARE(got->stations[0]->stationId, int64_t(1)); // in the order of "results"
        QCOMPARE(got->stations[1]->lpgPrice, 0.75);

        const auto requests = m_server->requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].path, QStringLiteral("/ospzApi/search/zone"));
        QCOMPARE(requests[0].header("Content-Type"), QByteArray("application/json"));
        const QJsonObject body = QJsonDocument::fromJson(requests[0].body).object();
        QCOMPARE(body.value("radius"), QJsonValue(10));
        QCOMPARE(body.value("points").toArray().at(0).toObject().value("lng").toDouble(), 9.19);

        // Averages of the self-service prices go to the store with the fetch time.
        QVERIFY(qFuzzyCompare(service->onlinePriceForFuelType(0), 1.85));
        QCOMPARE(service->onlinePriceForFuelType(1), 1.7);
        QCOMPARE(service->onlinePriceForFuelType(2), 0.75);
        // The time comes from the environment's clock and not from the system, which makes an
        // exact comparison possible.
        QCOMPARE(service->lastOnlinePriceFetchDate(), std::optional<QDateTime>(m_env->clock().currentDateTime()));
        m_env->reloadDefaults(); // synchronised to the file
        QCOMPARE(m_env->defaults().doubleForKey("FuelOnlinePrice_1"), 1.7);

        // One notification for the whole fetch, although three prices and a date were stored.
        QCOMPARE(m_updates, 1);
        QCOMPARE(m_sender, static_cast<const void *>(service.get()));
        QVERIFY(log.contains(QStringLiteral("[FuelPriceService] MIMIT aggiornato: 2 distributori caricati. Medie: "
                                            "Benzina=1.850, Diesel=1.700, GPL=0.750")));
        QCOMPARE(service->cachedStations()->size(), size_t(2));
        QVERIFY(QFileInfo::exists(service->cacheFilePath()));
    }

    // An average has to exceed a minimum before it replaces the stored price. For petrol 0.5 is
    // still refused and 0.51 accepted. LPG has a lower bar, because 0.45 is a plausible price
    // there: it passes, while 0.3 does not.
    void storedAverageThresholds_data()
    {
        QTest::addColumn<QByteArray>("fuelName");
        QTest::addColumn<int>("type");
        QTest::addColumn<double>("price");
        QTest::addColumn<bool>("stored");
        QTest::newRow("petrol 0.45: kept old") << QByteArray("Benzina") << 0 << 0.45 << false;
        QTest::newRow("petrol 0.5: kept old") << QByteArray("Benzina") << 0 << 0.5 << false;
        QTest::newRow("petrol 0.51") << QByteArray("Benzina") << 0 << 0.51 << true;
        QTest::newRow("diesel 0.45: kept old") << QByteArray("Gasolio") << 1 << 0.45 << false;
        QTest::newRow("LPG 0.45") << QByteArray("GPL") << 2 << 0.45 << true;
        QTest::newRow("LPG 0.3: kept old") << QByteArray("GPL") << 2 << 0.3 << false;
    }
    void storedAverageThresholds()
    {
        QFETCH(QByteArray, fuelName);
        QFETCH(int, type);
        QFETCH(double, price);
        QFETCH(bool, stored);
        auto service = makeService();
        // A value that appears in no row, so a kept price can be told from a stored one. With a
        // single station in the answer the average equals its price.
        service->setOnlinePrice(1.234, type);
        mimit(results({mimitStation(1, 45.1, 9.1,
                                    QStringLiteral(R"({"name":"%1","price":%2,"isSelf":true})")
                                        .arg(QString::fromLatin1(fuelName))
                                        .arg(price)
                                        .toUtf8())}));
        auto got = std::make_shared<Fetched>();
        service->fetchStationsAroundCoordinate({45.1, 9.1}, 10, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QCOMPARE(service->onlinePriceForFuelType(type), stored ? price : 1.234);
        QVERIFY(service->lastOnlinePriceFetchDate()); // set even when nothing was stored
    }

    void fallbackOnEmptyResults()
    {
        auto service = makeService();
        const QDateTime before = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
        // The fallback supplies stations but no prices, so this older date must still be there
        // afterwards.
        service->setLastOnlinePriceFetchDate(before);
        service->setCustomPrice(2.099, 0);
        // Setting the custom price above has posted an update of its own, which must not count
        // towards the fetch.
        m_updates = 0;
        mimit(R"({"success":true,"center":{"lat":45,"lng":9},"results":[]})");
        overpass(kOverpassStations);
        LogCapture log;
        auto got = std::make_shared<Fetched>();
        // A radius of 1 km is raised to 3. Both requests show it: 3 in the MIMIT body and 3000
        // metres in the Overpass query.
        service->fetchStationsAroundCoordinate({45.0, 9.0}, 1, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QVERIFY(!got->error);
        QCOMPARE(got->stations.size(), size_t(2));
        QCOMPARE(got->stations[0]->stationId, int64_t(800)); // nearest first
        // 0.01 degrees of latitude are about 1.112 km.
        QVERIFY(std::abs(got->stations[0]->distanceFromQuery - 1.112) < 0.01);
        // Fallback stations are given the prices the user would see anyway, here the custom 2.099
        // for petrol and the built-in value for diesel.
        QCOMPARE(got->stations[0]->petrolPriceSelf, 2.099); // the user's effective prices
        QCOMPARE(got->stations[0]->dieselPriceSelf, service->effectivePriceForFuelType(1));
        QCOMPARE(service->lastOnlinePriceFetchDate(), std::optional<QDateTime>(before));
        QVERIFY(log.contains(QStringLiteral("[FuelPriceService] Nessun distributore MIMIT restituito -> Fallback su Overpass OSM")));
        QCOMPARE(m_updates, 1);

        const auto mimitRequests = requestsTo(QStringLiteral("/ospzApi/search/zone"));
        QCOMPARE(QJsonDocument::fromJson(mimitRequests.value(0).body).object().value("radius"), QJsonValue(3));
        const auto fallback = requestsTo(QStringLiteral("/api/interpreter"));
        QCOMPARE(fallback.size(), 1);
        // Compares the encoded query with what the request builder makes for the raised radius,
        // after cutting off the path and the question mark. The check below then looks at the
        // decoded text, so an error shared by both sides here would still show.
        QCOMPARE(fallback[0].query.toUtf8(),
                 FuelStationOverpass::requestPathAndQuery({45.0, 9.0}, 3).mid(QByteArray("/api/interpreter?").size()));
        QCOMPARE(overpassQueryOf(fallback[0]),
                 QStringLiteral("[out:json][timeout:10];node[\"amenity\"=\"fuel\"](around:3000,45.00000,9.00000);out body 30;"));
    }

    // Three kinds of unusable answer lead to the same fallback: no connection, a body that is not
    // JSON, and valid JSON without a station list. The logged text tells them apart.
    void fallbackTriggers_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("logged");
        QTest::newRow("unreachable") << QByteArray() << int(FixtureHttpServer::Failure::Reset)
                                     << "[FuelPriceService] Errore connessione API MIMIT (";
        QTest::newRow("HTML error page") << QByteArray("<html>502</html>") << 0 << "[FuelPriceService] Errore JSON API MIMIT (";
        QTest::newRow("results not an array") << QByteArray(R"({"results":{}})") << 0
                                              << "[FuelPriceService] Nessun distributore MIMIT restituito";
    }
    void fallbackTriggers()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, failure);
        QFETCH(QString, logged);
        auto service = makeService();
        mimit(body, FixtureHttpServer::Failure(failure));
        overpass(kOverpassStations);
        LogCapture log;
        auto got = std::make_shared<Fetched>();
        // 50 km is cut to 30, which the Overpass query shows as 30000 metres.
        service->fetchStationsAroundCoordinate({45.0, 9.0}, 50, collect(got));
        // Two requests run one after the other here, so the wait is longer than for a single one.
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 10000);
        QCOMPARE(got->stations.size(), size_t(2));
        QVERIFY(log.contains(logged));
        QVERIFY(log.contains(QStringLiteral("-> Fallback su Overpass OSM")));
        QVERIFY(overpassQueryOf(requestsTo(QStringLiteral("/api/interpreter")).value(0)).contains("around:30000,"));
    }

    // Both sources fail, in different ways. A broken connection gives an error and a log line, an
    // unreadable body gives the error without that line, and a valid but empty answer gives
    // neither.
    void fallbackFailures_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("failure");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("logged");
        QTest::newRow("unreachable") << QByteArray() << int(FixtureHttpServer::Failure::Reset) << true << true;
        QTest::newRow("not JSON") << QByteArray("rate limited") << 0 << true << false;
        QTest::newRow("no elements") << QByteArray(R"({"elements":[]})") << 0 << false << false;
    }
    void fallbackFailures()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, failure);
        QFETCH(bool, error);
        QFETCH(bool, logged);
        // Seed the cache through a first successful query.
        auto service = makeService();
        mimit(kTwoStations);
        auto first = std::make_shared<Fetched>();
        service->fetchStationsAroundCoordinate({45.1, 9.1}, 10, collect(first));
        QTRY_VERIFY_WITH_TIMEOUT(first->called, 5000);
        // The answers for the first query are dropped, so the second meets nothing but the
        // failures set next.
        m_server->clearRoutes();
        mimit(QByteArray(), FixtureHttpServer::Failure::Reset);
        overpass(body, FixtureHttpServer::Failure(failure));
        LogCapture log;
        auto got = std::make_shared<Fetched>();
        service->fetchStationsAroundCoordinate({45.1, 9.1}, 10, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 10000);
        // Stations can come together with an error, so a caller must look at the error to know
        // whether they are fresh.
        QCOMPARE(got->stations.size(), size_t(2)); // the cached set stands in
        QCOMPARE(bool(got->error), error);
        QCOMPARE(log.contains(QStringLiteral("[FuelPriceService] Overpass fallback fallito:")), logged);
        // The second query changed nothing and so posted nothing.
        QCOMPARE(m_updates, 1); // only the first query
    }

    void overpassAlone()
    {
        auto service = makeService();
        overpass(kOverpassStations);
        auto got = std::make_shared<Fetched>();
        // Called directly, the fallback applies the same upper limit of 30 km itself, and the last
        // check shows that the MIMIT search is not asked at all.
        service->fetchOverpassStationsAroundCoordinate({45.0, 9.0}, 50, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QCOMPARE(got->stations.size(), size_t(2));
        QVERIFY(overpassQueryOf(requestsTo(QStringLiteral("/api/interpreter")).value(0)).contains("(around:30000,45.00000,9.00000)"));
        QCOMPARE(requestsTo(QStringLiteral("/ospzApi/search/zone")).size(), 0);
    }

    void queryPointFallback()
    {
        auto service = makeService();
        mimit(kTwoStations);
        auto got = std::make_shared<Fetched>();
        // A point this close to 0, 0 counts as no position, and the request goes out for the
        // default point instead. Without that, a missing location would search the open sea.
        service->fetchStationsAroundCoordinate({0.05, -0.05}, 10, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        const QJsonObject point =
            QJsonDocument::fromJson(m_server->requests().value(0).body).object().value("points").toArray().at(0).toObject();
        QCOMPARE(point.value("lat").toDouble(), 45.4642);
        QCOMPARE(point.value("lng").toDouble(), 9.19);
    }

    // The second answer repeats station 2 with a new price, adds station 3 and lacks station 1.
    // The caller gets the two stations of that answer, while the cache holds the union of 1, 2 and
    // 3.
    void mergeKeepsEveryStation()
    {
        auto service = makeService();
        mimit(kTwoStations);
        auto got = std::make_shared<Fetched>();
        service->fetchStationsAroundCoordinate({45.1, 9.1}, 10, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        m_server->clearRoutes();
        mimit(results({mimitStation(2, 45.2, 9.2, R"({"name":"Benzina","price":1.5,"isSelf":true})"),
                       mimitStation(3, 45.3, 9.3, "")}));
        // A new record, because collect() refuses to write into one that was already filled.
        got = std::make_shared<Fetched>();
        service->fetchStationsAroundCoordinate({45.1, 9.1}, 10, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QCOMPARE(got->stations.size(), size_t(2));
        const auto cached = service->cachedStations();
        QCOMPARE(cached->size(), size_t(3));
        for (const auto &s : *cached)
            if (s->stationId == 2)
                QCOMPARE(s->petrolPriceSelf, 1.5); // the newer record replaced the older
    }

    // The route is sampled at its first and last point, and from five points on also in the
    // middle: 5 points give 0, 2 and 4, while 4 points give just 0 and 3. A single point is both
    // first and last and is queried twice.
    void alongRoute_data()
    {
        QTest::addColumn<int>("points");
        QTest::addColumn<QList<int>>("sampled");
        QTest::newRow("4 points") << 4 << QList<int>{0, 3};
        QTest::newRow("5 points") << 5 << QList<int>{0, 2, 4};
        QTest::newRow("1 point") << 1 << QList<int>{0, 0};
    }
    void alongRoute()
    {
        QFETCH(int, points);
        QFETCH(QList<int>, sampled);
        auto service = makeService();
        // Each query answers station 1 plus a station of its own: the union holds each once.
        m_server->setHandler([](const FixtureHttpServer::Request &r) {
            const double lat = QJsonDocument::fromJson(r.body).object().value("points").toArray().at(0).toObject().value("lat").toDouble();
            // The station's id encodes the index of the queried point: latitude 45.02 gives 102.
            // Rounding is needed since 45.02 - 45.0 is not exactly 0.02.
            const int own = 100 + int(std::lround((lat - 45.0) * 100));
            return FixtureHttpServer::json(results({mimitStation(1, 45.5, 9.5, ""), mimitStation(own, lat, 9.0, "")}));
        });
        std::vector<Coordinate> line;
        // Points lie 0.01 degrees apart, which lets the handler and the check below recover the
        // index from the latitude.
        for (int i = 0; i < points; ++i)
            line.emplace_back(45.0 + i * 0.01, 9.0);
        auto route = std::make_shared<RouteInfo>();
        route->polyline = std::make_shared<RoutePolyline>(line);
        auto got = std::make_shared<Fetched>();
        service->fetchStationsAlongRoute(route, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QVERIFY(!got->error);

        QList<int> queried;
        for (const auto &r : m_server->requests()) {
            const QJsonObject body = QJsonDocument::fromJson(r.body).object();
            // Route queries use a fixed radius of 12 km.
            QCOMPARE(body.value("radius"), QJsonValue(12));
            queried << int(std::lround((body.value("points").toArray().at(0).toObject().value("lat").toDouble() - 45.0) * 100));
        }
        // The order in which the queries reach the server is not part of the contract, so the
        // indices are sorted before comparing.
        std::sort(queried.begin(), queried.end());
        QCOMPARE(queried, sampled);
        QSet<qint64> ids;
        for (const auto &s : got->stations)
            ids << s->stationId;
        // A set drops duplicates, so equal sizes mean that no station was handed over twice,
        // although station 1 came with each answer.
        QCOMPARE(qsizetype(ids.size()), qsizetype(got->stations.size()));
        // For 4 points this becomes 1, 100 and 103. In the row with a single point the index 0 is
        // inserted twice and counts once.
        QSet<qint64> expected{1};
        for (int i : sampled)
            expected << 100 + i;
        QCOMPARE(ids, expected);
    }

    void alongRouteWithoutGeometry()
    {
        auto service = makeService();
        auto got = std::make_shared<Fetched>();
        service->fetchStationsAlongRoute(nullptr, collect(got));
        // No waiting here: without geometry the completion runs before the call returns. Callers
        // must be ready for that.
        QVERIFY(got->called && got->stations.empty() && !got->error);
        got = std::make_shared<Fetched>();
        auto route = std::make_shared<RouteInfo>();
        route->polyline = std::make_shared<RoutePolyline>(std::vector<Coordinate>{});
        service->fetchStationsAlongRoute(route, collect(got));
        QVERIFY(got->called && got->stations.empty());
        // Neither a missing route nor an empty line may cause a request.
        QCOMPARE(m_server->requestCount(), 0);
    }

    // Both sources fail for the sampled points. The error has to get through to the caller,
    // because an empty list alone would read as a route without stations.
    void alongRouteReportsLastError()
    {
        auto service = makeService();
        mimit(QByteArray(), FixtureHttpServer::Failure::Reset);
        overpass(QByteArray(), FixtureHttpServer::Failure::Reset);
        auto route = std::make_shared<RouteInfo>();
        route->polyline = std::make_shared<RoutePolyline>(std::vector<Coordinate>{{45, 9}, {45.1, 9.1}});
        auto got = std::make_shared<Fetched>();
        service->fetchStationsAlongRoute(route, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 10000);
        QVERIFY(got->stations.empty());
        QVERIFY(got->error);
    }

    void onlinePriceRefresh_data()
    {
        QTest::addColumn<QByteArray>("mimitBody");
        QTest::addColumn<QByteArray>("overpassBody");
        QTest::addColumn<bool>("seedCache");
        QTest::addColumn<bool>("success");
        QTest::addColumn<QString>("message");
        QTest::newRow("MIMIT") << kTwoStations << QByteArray() << false << true
                               << "Prezzi MIMIT aggiornati (Benzina 1.850€, Diesel 1.700€, GPL 0.750€ su 2 distributori)";
        // Success means that new stations were found. Fallback stations bring no averages, so the
        // message shows zeros beside the count of 2.
        QTest::newRow("fallback stations") << QByteArray(R"({"results":[]})") << kOverpassStations << false << true
                                           << "Prezzi MIMIT aggiornati (Benzina 0.000€, Diesel 0.000€, GPL 0.000€ su 2 distributori)";
        QTest::newRow("nothing anywhere") << QByteArray(R"({"results":[]})") << QByteArray(R"({"elements":[]})") << false
                                          << false << "Nessun distributore trovato in zona";
        // The cached set handed back for an unusable answer is not a refresh.
        QTest::newRow("nothing new, cache present") << QByteArray(R"({"results":[]})") << QByteArray(R"({"elements":[]})")
                                                    << true << false << "Nessun distributore trovato in zona";
    }
    void onlinePriceRefresh()
    {
        QFETCH(QByteArray, mimitBody);
        QFETCH(QByteArray, overpassBody);
        QFETCH(bool, seedCache);
        QFETCH(bool, success);
        QFETCH(QString, message);
        // Written before makeService(), as the service loads the file when it is built. The inner
        // block closes the file at its end, which flushes it in time.
        if (seedCache) {
            QFile file(m_env->paths().cacheFile(QStringLiteral("fuel_stations_cache.plist")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(R"([{"id":1,"lat":45.1,"lon":9.1}])");
        }
        auto service = makeService();
        // Without a cache file there is no set at all, which the service reports as null and not
        // as an empty list.
        QCOMPARE(bool(service->cachedStations()), seedCache);
        mimit(mimitBody);
        overpass(overpassBody);
        bool called = false;
        // Starts as the opposite of the expected value, so a completion that did not pass its
        // result cannot look right by chance.
        bool gotSuccess = !success;
        QString gotMessage;
        service->fetchOnlinePricesAroundCoordinate({45.4642, 9.19}, [&](bool ok, const QString &text) {
            called = true;
            gotSuccess = ok;
            gotMessage = text;
        });
        QTRY_VERIFY_WITH_TIMEOUT(called, 10000);
        QCOMPARE(gotSuccess, success);
        QCOMPARE(gotMessage, message);
        // The price refresh takes no radius from the caller and asks for 15 km.
        QCOMPARE(QJsonDocument::fromJson(requestsTo(QStringLiteral("/ospzApi/search/zone")).value(0).body)
                     .object()
                     .value("radius"),
                 QJsonValue(15));
    }

    // When both sources are unreachable the message must describe the failure. It may not be the
    // text for an area without stations, or the user could not tell the two cases apart.
    void onlinePriceRefreshError()
    {
        auto service = makeService();
        mimit(QByteArray(), FixtureHttpServer::Failure::Reset);
        overpass(QByteArray(), FixtureHttpServer::Failure::Reset);
        bool called = false, ok = true;
        QString text;
        service->fetchOnlinePricesAroundCoordinate({45.4642, 9.19}, [&](bool success, const QString &message) {
            called = true;
            ok = success;
            text = message;
        });
        QTRY_VERIFY_WITH_TIMEOUT(called, 10000);
        QVERIFY(!ok);
        QVERIFY(!text.isEmpty());
        QVERIFY(text != QStringLiteral("Nessun distributore trovato in zona"));
    }

    // Loading and showing apply different rules. The cache takes all 62 records, while the
    // annotations skip the two with unusable positions and stop at 45 of the remaining 60.
    void annotationsCap()
    {
        QJsonArray array;
        array.append(QJsonObject{{"id", 1}, {"lat", 0.05}, {"lon", 0.05}});  // near 0,0
        array.append(QJsonObject{{"id", 2}, {"lat", 95.0}, {"lon", 9.0}});   // invalid
        for (int i = 0; i < 60; ++i)
            array.append(QJsonObject{{"id", 100 + i}, {"lat", 45.0 + i * 0.001}, {"lon", 9.0}, {"dieselSelf", 1.7}});
        QFile file(m_env->paths().cacheFile(QStringLiteral("fuel_stations_cache.plist")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(array).toJson());
        // Closed by hand, because the object lives until the end of the test and the service has
        // to find the full content.
        file.close();
        LogCapture log;
        auto service = makeService();
        QVERIFY(log.contains(QStringLiteral("[FuelPriceService] Caricati 62 distributori dalla cache su disco")));
        // Set after the service was built, so the annotations have to read the selection when they
        // are made.
        m_env->defaults().setInteger("FuelTypePreference", 1);
        const auto annotations = service->annotationsForCachedStations();
        QCOMPARE(annotations.size(), size_t(45));
        for (const auto &a : annotations) {
            QVERIFY(a->station()->stationId >= 100);
            QCOMPARE(a->fuelType(), 1);
        }
        // The records have neither brand nor name, so the label falls back, and with no language
        // function set the fuel name is Italian.
        QCOMPARE(annotations[0]->title(), QStringLiteral("⛽ Distributore • Diesel (Gasolio): 1.700 €"));
        // Index 2 is the first record after the two skipped ones: annotations follow the order of
        // the cache and share its station objects.
        QCOMPARE(annotations[0]->station(), service->cachedStations()->at(2));
    }

    // Each of these contents makes the load fail as a whole: something other than JSON, an object
    // where a list is expected, a price as text, and a date as text. The service then has no set,
    // as if the file were missing.
    void corruptCache_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("binary plist") << QByteArray("bplist00\xd4\x01", 10);
        QTest::newRow("object root") << QByteArray(R"({"stations":[]})");
        QTest::newRow("text price") << QByteArray(R"([{"id":1,"petrolSelf":"1.8"}])");
        QTest::newRow("date as text") << QByteArray(R"([{"id":1,"date":"2026-01-01T00:00:00Z"}])");
    }
    void corruptCache()
    {
        QFETCH(QByteArray, content);
        QFile file(m_env->paths().cacheFile(QStringLiteral("fuel_stations_cache.plist")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        LogCapture log;
        auto service = makeService();
        QVERIFY(!service->cachedStations());
        QVERIFY(log.contains(QStringLiteral("[FuelPriceService] Errore lettura cache distributori:")));
        // With no set loaded, asking for annotations gives an empty list.
        QVERIFY(service->annotationsForCachedStations().empty());
        // It carries on: a query fills and rewrites the cache.
        mimit(kTwoStations);
        auto got = std::make_shared<Fetched>();
        service->fetchStationsAroundCoordinate({45.1, 9.1}, 10, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QCOMPARE(service->cachedStations()->size(), size_t(2));
        // A second service on the same environment reads the file the first one has just written,
        // which shows that the damaged content was replaced on disk and not merely in memory.
        FuelPriceService reloaded(m_env->env());
        QCOMPARE(reloaded.cachedStations()->size(), size_t(2));
    }

    void cacheNotWritableKeepsSet()
    {
        // A directory at the cache path makes opening it as a file fail. Unlike removed
        // permissions, this also works when the tests run as a privileged user.
        QVERIFY(QDir().mkpath(m_env->paths().cacheFile(QStringLiteral("fuel_stations_cache.plist"))));
        auto service = makeService();
        mimit(kTwoStations);
        LogCapture log;
        auto got = std::make_shared<Fetched>();
        service->fetchStationsAroundCoordinate({45.1, 9.1}, 10, collect(got));
        QTRY_VERIFY_WITH_TIMEOUT(got->called, 5000);
        QVERIFY(log.contains(QStringLiteral("[FuelPriceService] Errore salvataggio cache distributori:")));
        // The failed save is logged, and the set stays available in memory.
        QCOMPARE(service->cachedStations()->size(), size_t(2));
    }

    void destroyedWhileRequesting()
    {
        // The session goes with the service and drains its answers; what was already handed to
        // the main thread finds the service gone and touches nothing.
        auto service = makeService();
        mimit(kTwoStations);
        bool called = false;
        // The completion writes to a local of this test, so a call after the service is gone would
        // show in the last check.
        service->fetchStationsAroundCoordinate({45.1, 9.1}, 10, [&](const auto &, const auto &) { called = true; });
        // Waits until the server has received the request, so the service is destroyed in the
        // middle of a fetch and not before it started.
        QVERIFY(m_server->waitForRequests(1));
        service.reset();
        // The first pass delivers what is queued for the main thread, the second anything that
        // those calls queued in turn.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(!called);
    }
};

// The two classes are registered separately, and the one moc include below serves both.
TREVALO_TEST(FuelStationRecordTest)
TREVALO_TEST(FuelStationServiceTest)
#include "test_fuelstations.moc"
