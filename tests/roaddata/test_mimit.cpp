/*
 * Checks the parsing and query building behind the fuel station lookup, without any network. One
 * class feeds JSON answers to the MIMIT parser and compares stations, averages and outcomes; the
 * other does the same for Overpass and also checks which route points get sampled. Most tests are
 * table-driven: a _data method fills the rows and the method of the same name runs once for each.
 * The parsers get the current time as an argument, and the tests pass one fixed value so that
 * results repeat.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "roaddata/fuelstationparser.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// Makes the enum known to QMetaType, through which addColumn and QFETCH store it in the test
// table. The macro has to stand outside any namespace, so it comes before the anonymous one.
Q_DECLARE_METATYPE(FuelStationMimit::FuelKind)

namespace {
// Wraps a comma-separated list of fuel objects in an answer with one station, id 101. extra lands
// inside the station object, right after the fuels array, so it has to start with a comma to keep
// the JSON valid.
QByteArray answerWithFuels(const QByteArray &fuels, const QByteArray &extra = QByteArray())
{
    return R"({"success":true,"results":[{"id":101,"name":"Stazione","brand":"Esso","location":{"lat":45.1,"lng":9.1},"fuels":[)"
        + fuels + "]" + extra + "}]}";
}
// Builds one fuel object for answerWithFuels(). Ten significant digits print 1.79 as "1.79"
// instead of its long binary expansion, while 0.299 and 4.501 still stay on their side of the
// price limits.
QByteArray fuel(const char *name, double price, bool self)
{
    return QStringLiteral(R"({"name":"%1","price":%2,"isSelf":%3})")
        .arg(QLatin1String(name))
        .arg(price, 0, 'g', 10)
        .arg(self ? QStringLiteral("true") : QStringLiteral("false"))
        .toUtf8();
}
// A fixed UTC time, so that lastUpdated can be compared exactly instead of against a moving clock.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
} // namespace

class MimitParseTest : public QObject {
    Q_OBJECT
private slots:
    // The rows fix how loosely names match. Petrol needs the whole name once outer spaces and case
    // are ignored, so "Benzina Speciale" is None and cannot pull a premium price into the petrol
    // figures. Diesel is wider and takes both "Gasolio Premium" and "Blue Diesel".
    void classification_data()
    {
        using K = FuelStationMimit::FuelKind;
        QTest::addColumn<QString>("name");
        QTest::addColumn<K>("kind");
        QTest::newRow("Benzina") << "Benzina" << K::Petrol;
        QTest::newRow("spaces and case") << "  bEnZiNa \n" << K::Petrol;
        QTest::newRow("Benzina Speciale") << "Benzina Speciale" << K::None;
        QTest::newRow("Benzina 100 ottani") << "Benzina 100 ottani" << K::None;
        QTest::newRow("Gasolio") << "Gasolio" << K::Diesel;
        QTest::newRow("Gasolio Premium") << "Gasolio Premium" << K::Diesel;
        QTest::newRow("Blue Diesel") << "Blue Diesel" << K::Diesel;
        QTest::newRow("GPL") << "GPL" << K::LPG;
        QTest::newRow("Metano") << "Metano" << K::Methane;
        QTest::newRow("L-GNC") << "L-GNC" << K::None;
        QTest::newRow("empty") << "" << K::None;
    }
    void classification()
    {
        QFETCH(QString, name);
        QFETCH(FuelStationMimit::FuelKind, kind);
        QCOMPARE(FuelStationMimit::classifyFuel(name), kind);
    }

    // Both limits are inclusive: 0.3 and 4.5 are kept, while 0.299 and 4.501 are dropped.
    void priceBounds_data()
    {
        QTest::addColumn<double>("price");
        QTest::addColumn<bool>("kept");
        QTest::newRow("0.299") << 0.299 << false;
        QTest::newRow("0.3") << 0.3 << true;
        QTest::newRow("4.5") << 4.5 << true;
        QTest::newRow("4.501") << 4.501 << false;
    }
    void priceBounds()
    {
        QFETCH(double, price);
        QFETCH(bool, kept);
        const auto answer = FuelStationMimit::parseZoneAnswer(answerWithFuels(fuel("Benzina", price, true)), kNow);
        QCOMPARE(answer.outcome, FuelStationMimit::ZoneAnswer::Stations);
        QCOMPARE(answer.stations.size(), size_t(1)); // the station joins either way
        // A dropped price leaves the field at 0.0, the same value as a fuel that is not sold, and
        // it does not enter the average either.
        QCOMPARE(answer.stations[0]->petrolPriceSelf, kept ? price : 0.0);
        QCOMPARE(answer.averages.petrol, kept ? price : 0.0);
    }

    void cheapestAndAverages_data()
    {
        QTest::addColumn<QByteArray>("fuels");
        QTest::addColumn<double>("petrolSelf");
        QTest::addColumn<double>("petrolServed");
        QTest::addColumn<double>("petrolAverage");
        QTest::addColumn<double>("dieselAverage");
        QTest::addColumn<double>("lpgAverage");
        // The station keeps the lower price, 1.79, but the average counts both entries: (1.85 +
        // 1.79) / 2 = 1.82.
        QTest::newRow("two self prices: the cheaper")
            << fuel("Benzina", 1.85, true) + "," + fuel("Benzina", 1.79, true) << 1.79 << 0.0 << 1.82 << 0.0 << 0.0;
        QTest::newRow("served only: average over served")
            << fuel("Benzina", 2.0, false) + "," + fuel("Benzina", 1.9, false) << 0.0 << 1.9 << 1.95 << 0.0 << 0.0;
        // Here 2.1 still reaches petrolPriceServed, but the average is 1.8 and not 1.95, because
        // one self-service price is enough to leave the served ones out.
        QTest::newRow("self present: served left out of the average")
            << fuel("Benzina", 2.1, false) + "," + fuel("Benzina", 1.8, true) << 1.8 << 2.1 << 1.8 << 0.0 << 0.0;
        // Diesel averages (1.7 + 1.9) / 2 = 1.8 over both diesel names. LPG does not separate
        // self-service from served: 0.7 served and 0.8 self give 0.75.
        QTest::newRow("diesel and LPG")
            << fuel("Gasolio", 1.7, true) + "," + fuel("Blue Diesel", 1.9, true) + "," + fuel("GPL", 0.7, false)
                   + "," + fuel("GPL", 0.8, true)
            << 0.0 << 0.0 << 0.0 << 1.8 << 0.75;
        QTest::newRow("methane joins no average") << fuel("Metano", 1.5, true) << 0.0 << 0.0 << 0.0 << 0.0 << 0.0;
    }
    void cheapestAndAverages()
    {
        QFETCH(QByteArray, fuels);
        QFETCH(double, petrolSelf);
        QFETCH(double, petrolServed);
        QFETCH(double, petrolAverage);
        QFETCH(double, dieselAverage);
        QFETCH(double, lpgAverage);
        const auto answer = FuelStationMimit::parseZoneAnswer(answerWithFuels(fuels), kNow);
        QCOMPARE(answer.stations.size(), size_t(1));
        QCOMPARE(answer.stations[0]->petrolPriceSelf, petrolSelf);
        QCOMPARE(answer.stations[0]->petrolPriceServed, petrolServed);
        // qFuzzyCompare is relative, so an expected 0 would match nothing but an exact 0. Adding 1
        // to both sides gives a usable tolerance around zero.
        QVERIFY(qFuzzyCompare(1 + answer.averages.petrol, 1 + petrolAverage));
        QVERIFY(qFuzzyCompare(1 + answer.averages.diesel, 1 + dieselAverage));
        QVERIFY(qFuzzyCompare(1 + answer.averages.lpg, 1 + lpgAverage));
    }

    void averagesAcrossStations()
    {
        // One list per answer: a station without self prices still adds its served price to the
        // all-prices list, which is not used once any self price exists.
        const QByteArray body = R"({"results":[
            {"id":1,"location":{"lat":45.1,"lng":9.1},"fuels":[{"name":"Benzina","price":1.8,"isSelf":true}]},
            {"id":2,"location":{"lat":45.2,"lng":9.2},"fuels":[{"name":"Benzina","price":2.2,"isSelf":false}]},
            {"id":3,"location":{"lat":45.3,"lng":9.3},"fuels":[{"name":"Benzina","price":1.9,"isSelf":true}]}]})";
        const auto answer = FuelStationMimit::parseZoneAnswer(body, kNow);
        QCOMPARE(answer.stations.size(), size_t(3));
        // (1.8 + 1.9) / 2 = 1.85. Station 2 offers only a served price, yet its 2.2 stays out;
        // averaging all three would give about 1.967.
        QVERIFY(qFuzzyCompare(answer.averages.petrol, 1.85));
    }

    void stationFields()
    {
        // Real answers: numbers as strings, null texts, an element without location, 0,0.
        const QByteArray body = R"({"results":[
            {"id":"37021","name":"agip ostiense","brand":null,"address":null,"distance":"2.646478387272458",
             "location":{"lat":"41.87","lng":12.48},"fuels":[{"name":"Benzina","price":"1.759","isSelf":1},
             {"name":null,"price":1.5,"isSelf":true},"bad",{"name":"Gasolio","price":1.6}]},
            {"id":2,"name":"no location"},
            {"id":3,"location":{"lat":0,"lng":0}},
            {"id":4,"location":{"lat":45.0,"lng":9.0},"fuels":"none"}]})";
        const auto answer = FuelStationMimit::parseZoneAnswer(body, kNow);
        QCOMPARE(answer.outcome, FuelStationMimit::ZoneAnswer::Stations);
        // Of the four elements, id 2 has no location and id 3 lies at 0,0, so both are dropped. Id
        // 4 stays even though its fuels value is a string instead of an array: bad fuels cost a
        // station its prices, not its place in the list.
        QCOMPARE(answer.stations.size(), size_t(2));
        const FuelStation &s = *answer.stations[0];
        QCOMPARE(s.stationId, int64_t(37021));
        QCOMPARE(s.name, std::optional<QString>(QStringLiteral("agip ostiense")));
        QVERIFY(!s.brand);
        QVERIFY(!s.address);
        QCOMPARE(s.coordinate, Coordinate(41.87, 12.48));
        QCOMPARE(s.distanceFromQuery, 2.646478387272458);
        // The price arrives as a string and isSelf as the number 1, and both must be accepted. The
        // entry with a null name and the bare "bad" string are skipped without disturbing the
        // entries around them.
        QCOMPARE(s.petrolPriceSelf, 1.759);
        QCOMPARE(s.dieselPriceServed, 1.6); // isSelf missing: served
        QCOMPARE(s.lastUpdated, kNow);
        QCOMPARE(answer.stations[1]->stationId, int64_t(4));
    }

    // BadJson covers both text that does not parse and a root that is not an object, but only the
    // first has a parser message to pass on. An error object without results counts as NoResults,
    // the same as an empty list.
    void outcomes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("message");
        QTest::newRow("not JSON") << QByteArray("<html>503</html>") << int(FuelStationMimit::ZoneAnswer::BadJson) << true;
        QTest::newRow("array") << QByteArray("[]") << int(FuelStationMimit::ZoneAnswer::BadJson) << false;
        QTest::newRow("empty results") << QByteArray(R"({"success":true,"center":{},"results":[]})")
                                       << int(FuelStationMimit::ZoneAnswer::NoResults) << false;
        QTest::newRow("error body") << QByteArray(R"({"status":500,"error":"Internal Server Error"})")
                                    << int(FuelStationMimit::ZoneAnswer::NoResults) << false;
    }
    void outcomes()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, outcome);
        QFETCH(bool, message);
        const auto answer = FuelStationMimit::parseZoneAnswer(body, kNow);
        // The table holds the outcome as an int, so this enum needs no metatype declaration of its
        // own.
        QCOMPARE(int(answer.outcome), outcome);
        QCOMPARE(!answer.parseError.isEmpty(), message);
    }

    void requestBody()
    {
        const QJsonObject body = QJsonDocument::fromJson(FuelStationMimit::zoneRequestBody({45.4642, 9.19}, 12)).object();
        QCOMPARE(body.value("radius"), QJsonValue(12));
        const QJsonArray points = body.value("points").toArray();
        QCOMPARE(points.size(), 1);
        QCOMPARE(points[0].toObject().value("lat").toDouble(), 45.4642);
        QCOMPARE(points[0].toObject().value("lng").toDouble(), 9.19);
        // The radius is held between 3 and 30 km: 1 is raised to 3 and 50 is lowered to 30.
        QCOMPARE(FuelStationMimit::clampedRadiusKm(1), 3);
        QCOMPARE(FuelStationMimit::clampedRadiusKm(50), 30);
        // A point close to 0,0 counts as no position and is replaced by the default one, as is a
        // point with a NaN. Both coordinates must be near zero for this: 0.05 with 0.2 is kept as
        // it is.
        QCOMPARE(FuelStationMimit::queryPoint({0.05, -0.05}), Coordinate(45.4642, 9.19));
        QCOMPARE(FuelStationMimit::queryPoint({NAN, 9}), Coordinate(45.4642, 9.19));
        QCOMPARE(FuelStationMimit::queryPoint({0.05, 0.2}), Coordinate(0.05, 0.2));
    }

    void realAnswer()
    {
        const QString path = sharedPath(QStringLiteral("realdata/mimit/jumpjack-zone-response-2023-civita-castellana.json"));
        // The captured answer is optional data outside the test sources, so its absence skips the
        // test instead of failing it.
        if (path.isEmpty())
            QSKIP("../shared/realdata/mimit is absent: real MIMIT answers not available");
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto answer = FuelStationMimit::parseZoneAnswer(file.readAll(), kNow);
        QCOMPARE(answer.stations.size(), size_t(2));
        const FuelStation &rossi = *answer.stations[0];
        QCOMPARE(rossi.stationId, int64_t(35947));
        QCOMPARE(rossi.brand, std::optional<QString>(QStringLiteral("Esso")));
        QCOMPARE(rossi.petrolPriceSelf, 1.819);
        QCOMPARE(rossi.petrolPriceServed, 1.969);
        QCOMPARE(rossi.dieselPriceSelf, 1.879);
        QCOMPARE(rossi.dieselPriceServed, 2.029);
        QCOMPARE(rossi.distanceFromQuery, 0.0); // absent in this capture
        // Self-service averages: petrol (1.819 + 1.849) / 2, diesel (1.879 + 1.889) / 2.
        QVERIFY(qFuzzyCompare(answer.averages.petrol, 1.834));
        QVERIFY(qFuzzyCompare(answer.averages.diesel, 1.884));
        QCOMPARE(answer.averages.lpg, 0.0);
    }
};

// Covers the Overpass query text, its URL encoding, the parsing of its answers and the choice of
// sample points on a route. Overpass elements carry no prices here, so the caller hands
// parseAnswer() three prices and every station gets the same ones.
class FuelOverpassParseTest : public QObject {
    Q_OBJECT
private slots:
    // radiusMeters() applies the 3 to 30 km limits before converting: 1 km becomes 3000 m and 50
    // km becomes 30000 m. query() then takes meters, and prints coordinates with five decimals.
    void queryText_data()
    {
        QTest::addColumn<int>("km");
        QTest::addColumn<QString>("meters");
        QTest::newRow("1 km") << 1 << "3000";
        QTest::newRow("12 km") << 12 << "12000";
        QTest::newRow("50 km") << 50 << "30000";
    }
    void queryText()
    {
        QFETCH(int, km);
        QFETCH(QString, meters);
        const int m = FuelStationOverpass::radiusMeters(km);
        QCOMPARE(QString::number(m), meters);
        QCOMPARE(FuelStationOverpass::query({45.4642, 9.19}, m),
                 QStringLiteral("[out:json][timeout:10];node[\"amenity\"=\"fuel\"](around:%1,45.46420,9.19000);out body 30;")
                     .arg(meters));
    }

    // Unlike query(), requestPathAndQuery() takes the radius in kilometers: 5 comes out as
    // around:5000. The comparison is byte for byte, so a change in which characters are escaped
    // fails here even if a server would decode both forms alike.
    void queryEncoding()
    {
        // Letters, digits and !$&'()*+,-./:;=?@_~ stay; quotes, brackets and spaces are encoded.
        QCOMPARE(FuelStationOverpass::requestPathAndQuery({45.4642, -9.19}, 5),
                 QByteArray("/api/interpreter?data=%5Bout:json%5D%5Btimeout:10%5D;node%5B%22amenity%22=%22fuel%22%5D"
                            "(around:5000,45.46420,-9.19000);out%20body%2030;"));
    }

    void stations()
    {
        // The order is petrol, diesel, LPG, as the comparisons on the first station show.
        const double prices[3] = {1.9, 1.8, 0.7};
        const Coordinate q{45.0, 9.0};
        const QByteArray body = R"({"elements":[
            {"id":30,"lat":45.05,"lon":9.0,"tags":{"operator":"Op","addr:street":"Via Po"}},
            {"id":10,"lat":45.01,"lon":9.0,"tags":{"brand":"Eni","name":"Eni Station","addr:street":"Via Roma","addr:housenumber":"5"}},
            {"id":20,"lat":"45.02","lon":"9.0"},
            {"id":40,"lat":0,"lon":0,"tags":{"name":"null island"}},
            {"id":50,"lat":45.03,"lon":9.0,"tags":{"name":"Solo nome","addr:housenumber":"7"}}]})";
        // Five elements go in and four come out: id 40 at 0,0 is dropped, while id 20 is kept with
        // its coordinates given as strings and no tags at all.
        const auto answer = FuelStationOverpass::parseAnswer(body, q, prices, kNow);
        QVERIFY(answer.usable);
        QCOMPARE(answer.stations.size(), size_t(4));
        QList<qint64> order;
        for (const auto &s : answer.stations)
            order << s->stationId;
        // The input order is 30, 10, 20, 50. The stations lie 0.01, 0.02, 0.03 and 0.05 degrees
        // north of the query point, which gives the order expected here.
        QCOMPARE(order, (QList<qint64>{10, 20, 50, 30})); // nearest first
        const FuelStation &eni = *answer.stations[0];
        QCOMPARE(eni.brand, std::optional<QString>(QStringLiteral("Eni")));
        QCOMPARE(eni.name, std::optional<QString>(QStringLiteral("Eni Station")));
        QCOMPARE(eni.address, std::optional<QString>(QStringLiteral("Via Roma, 5")));
        // 0.01 degrees of latitude is about 1.112 km; the tolerance leaves room for the exact
        // earth radius used.
        QVERIFY(std::abs(eni.distanceFromQuery - 1.112) < 0.01); // km
        QCOMPARE(eni.petrolPriceSelf, 1.9);
        QCOMPARE(eni.dieselPriceSelf, 1.8);
        QCOMPARE(eni.lpgPrice, 0.7);
        // The supplied prices fill the self-service fields only, so the served price stays at 0.0.
        QCOMPARE(eni.petrolPriceServed, 0.0);
        const FuelStation &bare = *answer.stations[1];
        QVERIFY(!bare.brand);
        // Without name, brand or operator the station gets this generic name, while brand stays
        // unset so that a real brand can be told from a missing one.
        QCOMPARE(bare.name, std::optional<QString>(QStringLiteral("Distributore")));
        QVERIFY(!bare.address);
        const FuelStation &named = *answer.stations[2];
        // With no brand tag the name is used as the brand. The station after it has neither, and
        // there the operator fills both fields.
        QCOMPARE(named.brand, std::optional<QString>(QStringLiteral("Solo nome")));
        QVERIFY(!named.address); // a house number without street gives no address
        const FuelStation &op = *answer.stations[3];
        QCOMPARE(op.brand, std::optional<QString>(QStringLiteral("Op")));
        QCOMPARE(op.name, std::optional<QString>(QStringLiteral("Op")));
        QCOMPARE(op.address, std::optional<QString>(QStringLiteral("Via Po")));
    }

    // An answer without any station is unusable even when it is valid JSON, such as an empty
    // elements array. parseError is set only when the text itself does not parse, which tells the
    // two cases apart.
    void unusable_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("error");
        QTest::newRow("not JSON") << QByteArray("Too Many Requests") << true;
        QTest::newRow("no elements") << QByteArray(R"({"remark":"runtime error"})") << false;
        QTest::newRow("empty elements") << QByteArray(R"({"elements":[]})") << false;
        QTest::newRow("array root") << QByteArray("[1]") << false;
    }
    void unusable()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, error);
        const double prices[3] = {1, 1, 1};
        const auto answer = FuelStationOverpass::parseAnswer(body, {45, 9}, prices, kNow);
        QVERIFY(!answer.usable);
        QCOMPARE(bool(answer.parseError), error);
    }

    // Up to four points, the samples are the first and the last; from five on, the point at index
    // n / 2 joins them, so 10 points give 0, 5 and 9. A single point is both first and last and is
    // returned twice, and an empty line returns nothing.
    void routeSamples_data()
    {
        QTest::addColumn<int>("points");
        QTest::addColumn<QList<int>>("indexes");
        QTest::newRow("0 points") << 0 << QList<int>{};
        QTest::newRow("1 point: twice") << 1 << QList<int>{0, 0};
        QTest::newRow("4 points: first and last") << 4 << QList<int>{0, 3};
        QTest::newRow("5 points: 0, 2, 4") << 5 << QList<int>{0, 2, 4};
        QTest::newRow("10 points: 0, 5, 9") << 10 << QList<int>{0, 5, 9};
    }
    void routeSamples()
    {
        QFETCH(int, points);
        QFETCH(QList<int>, indexes);
        std::vector<Coordinate> line;
        // The points are one whole degree apart, so the latitude minus 45 gives back the index of
        // each sample; lround removes any floating-point remainder.
        for (int i = 0; i < points; ++i)
            line.emplace_back(45.0 + i, 9.0);
        QList<int> got;
        for (const Coordinate &c : FuelStationRoute::samplePoints(line))
            got << int(std::lround(c.latitude - 45.0));
        QCOMPARE(got, indexes);
    }
};

TREVALO_TEST(MimitParseTest)
TREVALO_TEST(FuelOverpassParseTest)
#include "test_mimit.moc"
