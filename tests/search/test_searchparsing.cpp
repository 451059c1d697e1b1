/*
 * Checks the static text and parsing functions of the search engine, with no server and no event
 * loop. Queries go through house number extraction and the Nominatim rewrite, while JSON bodies go
 * through the Photon and Nominatim parsers, whose items are compared field by field. Small helpers
 * build Photon bodies from fragments, so a test states only the part that matters to it. Further
 * tests read recorded geocoder answers from a shared directory and are skipped when those files
 * are absent. The two parsers treat bad input differently: Photon drops a malformed feature,
 * whereas Nominatim keeps an item for each array element.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "search/searchengine.h"

#include <QFile>
#include <QTest>

using OptString = std::optional<QString>;
// Qt Test stores column values by meta type, so addColumn and QFETCH need this declaration for the
// optional. It must stand at global scope and before the first use.
Q_DECLARE_METATYPE(OptString)

namespace {
// Both arguments are pasted in as raw JSON without checks, which lets tests pass wrong types or
// short coordinate lists. The default point is longitude first, so it is expected back as
// Coordinate(45.07, 7.68).
QByteArray photonFeature(const QByteArray &properties, const QByteArray &coordinates = "[7.68, 45.07]")
{
    return R"({"type":"Feature","geometry":{"type":"Point","coordinates":)" + coordinates + R"(},"properties":)"
        + properties + "}";
}

// Joins the fragments with commas as they are, so an entry need not be a feature at all; the
// malformed case passes a bare 42.
QByteArray photonCollection(const QList<QByteArray> &features)
{
    QByteArray body = R"({"type":"FeatureCollection","features":[)";
    for (qsizetype i = 0; i < features.size(); ++i)
        body += (i ? "," : "") + features[i];
    return body + "]}";
}

// A null array means that the path is unknown or the file cannot be opened. READ_SHARED_OR_SKIP
// relies on this to tell a missing file from one that was read.
QByteArray readShared(const QString &relative)
{
    const QString path = sharedPath(relative);
    if (path.isEmpty())
        return {};
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Has to be a macro: it declares the variable in the calling test, and QSKIP must return from that
// test, not from a helper. It expands to several statements, so it cannot be the body of an
// unbraced if. Checks made before the skip have already run.
#define READ_SHARED_OR_SKIP(var, rel)                                                                    \
    const QByteArray var = readShared(QStringLiteral(rel));                                                \
    if (var.isNull())                                                                                        \
        QSKIP("../shared/realdata is absent: the real geocoder answers are read in place from there");
} // namespace

class SearchParsingTest : public QObject {
    Q_OBJECT
private slots:
    // A house number is a separate word of digits with at most one letter attached, and the first
    // one in the query wins. A query without one gives an empty optional, not an empty string.
    void houseNumber_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<OptString>("expected");
        QTest::newRow("number and letter") << "Via Roma 10b Torino" << OptString("10b");
        // The part after the slash is dropped, so "120/3" gives "120".
        QTest::newRow("slash stops the number") << "Corso Francia 120/3" << OptString("120");
        QTest::newRow("roman numerals are no number") << "Via XX Settembre" << OptString();
        QTest::newRow("at the start") << "10 Downing Street" << OptString("10");
        QTest::newRow("two letters are a word") << "Via Roma 10bis" << OptString();
        // The first number is taken even when it belongs to the street name: "Via 4 Novembre 7"
        // gives "4", not "7".
        QTest::newRow("first of two") << "Via 4 Novembre 7" << OptString("4");
        QTest::newRow("empty") << "" << OptString();
    }
    void houseNumber()
    {
        QFETCH(QString, query);
        QFETCH(OptString, expected);
        QCOMPARE(SearchEngine::extractHouseNumberFromQuery(query), expected);
    }

    // The comma separates street and number, so it is added only when there is text before the
    // number and no comma in the query yet.
    void nominatimRewrite_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("sent");
        QTest::newRow("number after the street") << "Via Roma 10 Torino" << "Via Roma, 10 Torino";
        QTest::newRow("number at the start") << "10 Downing Street" << "10 Downing Street";
        QTest::newRow("comma already there") << "Via Roma 10, Torino" << "Via Roma 10, Torino";
        QTest::newRow("no number") << "Piazza Castello Torino" << "Piazza Castello Torino";
        // The 1 in "A1" is part of a word, so the number is 3 and the comma goes before that one.
        QTest::newRow("digits inside an earlier word") << "A1 uscita 3 Milano" << "A1 uscita, 3 Milano";
        // Blanks alone do not count as a street before the number, and the query is passed on with
        // its leading blanks intact.
        QTest::newRow("blanks before the number only") << "   10 Downing Street" << "   10 Downing Street";
    }
    void nominatimRewrite()
    {
        QFETCH(QString, query);
        QFETCH(QString, sent);
        // The number comes from the real extraction function, so a row fails if either of the two
        // steps changes its idea of where the number is.
        QCOMPARE(SearchEngine::nominatimQuery(query, SearchEngine::extractHouseNumberFromQuery(query)), sent);
    }

    void photonItems_data()
    {
        QTest::addColumn<QByteArray>("properties");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<bool>("exact");
        // The properties are wrapped in QByteArray because Qt Test stores a streamed plain literal
        // as QString, which would not match the column type.
        QTest::newRow("exact house number")
            << QByteArray(R"({"street":"Via Roma","housenumber":"10","city":"Torino","state":"Piemonte"})")
            << "Via Roma 10 Torino" << "Via Roma 10" << "Torino (Piemonte)" << "Via Roma 10, Torino" << true;
        QTest::newRow("name equal to the street")
            << QByteArray(R"({"name":"Via Roma","street":"Via Roma","housenumber":"10","town":"Chieri"})")
            << "Via Roma 10" << "Via Roma 10" << "Chieri" << "Via Roma 10, Chieri" << true;
        // When the name differs from the street, it becomes the title and the address moves to the
        // subtitle and display name. The query has no number, yet the item is exact, because the
        // flag follows the housenumber in the answer.
        QTest::newRow("poi with another name")
            << QByteArray(R"({"name":"Museo Egizio","street":"Via Accademia delle Scienze","housenumber":"6","city":"Torino","state":"Piemonte"})")
            << "Museo Egizio" << "Museo Egizio" << "Via Accademia delle Scienze 6, Torino"
            << "Via Accademia delle Scienze 6, Torino" << true;
        // The answer has no house number, so the 10 from the query is added to the title and
        // display name. The subtitle gets the "approssimato" note in place of the region, and the
        // item is not exact.
        QTest::newRow("approximate house number")
            << QByteArray(R"({"street":"Via Roma","city":"Torino","state":"Piemonte"})") << "Via Roma 10 Torino"
            << "Via Roma 10" << "Torino • Civico approssimato su via" << "Via Roma 10, Torino" << false;
        QTest::newRow("street only")
            << QByteArray(R"({"street":"Via Roma","village":"Bardonecchia","state":"Piemonte"})") << "Via Roma"
            << "Via Roma" << "Bardonecchia (Piemonte)" << "Via Roma, Bardonecchia" << false;
        QTest::newRow("street without city") << QByteArray(R"({"street":"Via Roma"})") << "Via Roma" << "Via Roma"
                                             << "" << "Via Roma" << false;
        // The city must win although county and municipality come earlier in the object, so the
        // choice follows a fixed order and not the order of the keys.
        QTest::newRow("city order: city before county")
            << QByteArray(R"({"name":"Lingotto","county":"Città Metropolitana","municipality":"M","city":"Torino"})")
            << "Lingotto" << "Lingotto" << "Torino" << "Lingotto, Torino" << false;
        // Without a city, the state fills the subtitle but is not added to the display name.
        QTest::newRow("name without street, state without city")
            << QByteArray(R"({"name":"Berlin","state":"Berlin"})") << "berlin" << "Berlin" << "Berlin" << "Berlin"
            << false;
        // With nothing to name the place, the query itself becomes both title and display name.
        QTest::newRow("neither street nor name")
            << QByteArray(R"({"city":"Torino","state":"Piemonte"})") << "torino centro" << "torino centro" << "Torino"
            << "torino centro" << false;
        // A numeric 10 is not accepted as a house number: members that are not strings are treated
        // as missing, which leaves the query as the title.
        QTest::newRow("mistyped members count as empty")
            << QByteArray(R"({"street":7,"name":["x"],"housenumber":10,"city":null})") << "q" << "q" << "" << "q"
            << false;
    }
    void photonItems()
    {
        QFETCH(QByteArray, properties);
        QFETCH(QString, query);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, displayName);
        QFETCH(bool, exact);
        const auto items = SearchEngine::parsePhotonResults(photonCollection({photonFeature(properties)}),
                                                            SearchEngine::extractHouseNumberFromQuery(query), query);
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0]->title, title);
        QCOMPARE(items[0]->subtitle, subtitle);
        QCOMPARE(items[0]->displayName, displayName);
        QCOMPARE(items[0]->isExactHouseNumber, exact);
        QCOMPARE(items[0]->isRecent, false);
        QCOMPARE(items[0]->coordinate, Coordinate(45.07, 7.68));
    }

    void photonMalformedFeaturesAreSkipped()
    {
        // Placed last in the collection, so it is found only if the parser goes on past every bad
        // entry instead of stopping at the first.
        const QByteArray good = photonFeature(R"({"name":"Buono"})", "[9.19, 45.46]");
        const QByteArray body = photonCollection({
            R"({"type":"Feature","geometry":{"coordinates":[9.0,45.0]}})",             // no properties
            photonFeature(R"("not an object")"),                                       // properties not an object
            R"({"type":"Feature","properties":{"name":"x"}})",                        // no geometry
            photonFeature(R"({"name":"x"})", "[9.0]"),                                 // one coordinate
            photonFeature(R"({"name":"x"})", R"(["9.0","45.0"])"),                     // coordinates as text
            photonFeature(R"({"name":"x"})", "[200.0, 95.0]"),                         // out of range
            "42",                                                                      // not a feature
            good,
        });
        const auto items = SearchEngine::parsePhotonResults(body, std::nullopt, QStringLiteral("q"));
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0]->title, QStringLiteral("Buono"));
        QCOMPARE(items[0]->coordinate, Coordinate(45.46, 9.19));
    }

    void photonAnswersWithoutItems_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("empty body") << QByteArray();
        QTest::newRow("html") << QByteArray("<html><body>502 Bad Gateway</body></html>");
        QTest::newRow("array") << QByteArray("[]");
        QTest::newRow("features not an array") << QByteArray(R"({"features":{}})");
        // Forty bytes end exactly after the opening bracket of the features array, so the body
        // starts like a valid collection but is not complete JSON.
        QTest::newRow("truncated") << photonCollection({photonFeature(R"({"name":"x"})")}).left(40);
    }
    void photonAnswersWithoutItems()
    {
        QFETCH(QByteArray, body);
        QVERIFY(SearchEngine::parsePhotonResults(body, std::nullopt, QStringLiteral("q")).isEmpty());
    }

    void photonRealAnswers()
    {
        READ_SHARED_OR_SKIP(museum, "realdata/photon/geocoderphp-api-sherlock-holmes-museum-london.json");
        // The number is passed in directly here. The place has a name of its own, so that name is
        // the title and the address, with its number, goes into the subtitle.
        auto items = SearchEngine::parsePhotonResults(museum, QStringLiteral("221b"), QStringLiteral("221b Baker Street"));
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0]->title, QStringLiteral("The Sherlock Holmes Museum and shop"));
        QCOMPARE(items[0]->subtitle, QStringLiteral("Baker Street 221b, London"));
        QVERIFY(items[0]->isExactHouseNumber);
        QCOMPARE(items[0]->coordinate, Coordinate(51.5237629, -0.1584743));

        READ_SHARED_OR_SKIP(gambetta, "realdata/photon/geocoderphp-api-10-avenue-gambetta-paris.json");
        items = SearchEngine::parsePhotonResults(gambetta, QStringLiteral("10"), QStringLiteral("10 avenue Gambetta"));
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0]->title, QStringLiteral("Avenue Gambetta 10"));
        QCOMPARE(items[0]->subtitle, QString::fromUtf8("Paris (Île-de-France)"));

        READ_SHARED_OR_SKIP(berlin, "realdata/photon/photon-docs-api-v1-example-berlin.json");
        items = SearchEngine::parsePhotonResults(berlin, std::nullopt, QStringLiteral("berlin"));
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0]->title, QStringLiteral("Berlin"));
        QCOMPARE(items[1]->title, QStringLiteral("Berlin Olympic Stadium"));
        // This item has a street and number but shows no city, so the subtitle is the address
        // alone, without a trailing comma.
        QCOMPARE(items[1]->subtitle, QStringLiteral("Olympischer Platz 3"));

        for (const char *empty : {"realdata/photon/geocoderphp-empty-featurecollection.json",
                                  "realdata/photon/rubygeocoder-photon_no_results.json"}) {
            const QByteArray body = readShared(QLatin1String(empty));
            // An empty body would also parse to an empty list, so without this check a missing
            // file would pass unnoticed.
            QVERIFY(!body.isEmpty());
            QVERIFY(SearchEngine::parsePhotonResults(body, std::nullopt, QStringLiteral("q")).isEmpty());
        }
    }

    void nominatimItems_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<OptString>("requested");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<bool>("exact");
        // The requested number is a column of its own because the Nominatim parser receives it
        // already extracted and does not see the query.
        QTest::newRow("road and number")
            << QByteArray(R"({"lat":"45.07","lon":"7.68","display_name":"10, Via Roma, Torino","address":{"road":"Via Roma","house_number":"10","city":"Torino","state":"Piemonte"}})")
            << OptString("10") << "Via Roma 10" << "Torino (Piemonte)" << "Via Roma 10, Torino" << true;
        QTest::newRow("pedestrian, approximate")
            << QByteArray(R"({"lat":"45.07","lon":"7.68","address":{"pedestrian":"Via Garibaldi","town":"Torino"}})")
            << OptString("12") << "Via Garibaldi 12" << "Torino • Civico approssimato su via" << "Via Garibaldi 12, Torino"
            << false;
        // The road is preferred even though footway comes first in the object. This row also gives
        // lat and lon as JSON numbers, where the others use text; both forms must be read.
        QTest::newRow("footway after road")
            << QByteArray(R"({"lat":45.07,"lon":7.68,"address":{"footway":"Sentiero","road":"Strada","village":"V"}})")
            << OptString() << "Strada" << "V" << "Strada, V" << false;
        // With no street in the address, display_name is split at its commas: the first part is
        // the title, the second the subtitle, and the whole text stays as the display name.
        QTest::newRow("no street: parts of display_name")
            << QByteArray(R"({"lat":"45.07","lon":"7.68","display_name":"Torino, Piemonte, Italia","address":{"city":"Torino"}})")
            << OptString() << "Torino" << "Piemonte" << "Torino, Piemonte, Italia" << false;
        QTest::newRow("no street, one part") << QByteArray(R"({"lat":"45.07","lon":"7.68","display_name":"Italia"})")
                                             << OptString() << "Italia" << "" << "Italia" << false;
    }
    void nominatimItems()
    {
        QFETCH(QByteArray, element);
        QFETCH(OptString, requested);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(QString, displayName);
        QFETCH(bool, exact);
        // The parser expects a top-level array, so the single element is wrapped in brackets.
        const auto items = SearchEngine::parseNominatimResults("[" + element + "]", requested);
        QVERIFY(items);
        QCOMPARE(items->size(), 1);
        const SearchItem &item = *items->at(0);
        QCOMPARE(item.title, title);
        QCOMPARE(item.subtitle, subtitle);
        QCOMPARE(item.displayName, displayName);
        QCOMPARE(item.isExactHouseNumber, exact);
        QCOMPARE(item.coordinate, Coordinate(45.07, 7.68));
    }

    void nominatimElementsAreNeverSkipped()
    {
        // A number, an object with an unreadable latitude and an object without coordinates all
        // still produce an item, so the list has as many entries as the array. The Photon parser
        // would drop such entries.
        const auto items = SearchEngine::parseNominatimResults(R"([1, {"lat":"x"}, {"display_name":"A, B, C"}])", std::nullopt);
        QVERIFY(items);
        QCOMPARE(items->size(), 3);
        // An element that is not an object has nothing to take a title from, so its title is
        // empty.
        QCOMPARE(items->at(0)->title, QString());
        QCOMPARE(items->at(2)->title, QStringLiteral("A"));
        QCOMPARE(items->at(2)->subtitle, QStringLiteral("B"));
    }

    void nominatimRealAnswers()
    {
        READ_SHARED_OR_SKIP(palais, "realdata/nominatim/geocoderphp-search-1-place-des-palais-bruxelles.json");
        auto items = SearchEngine::parseNominatimResults(palais, QStringLiteral("1"));
        QVERIFY(items);
        QCOMPARE(items->size(), 5);
        QCOMPARE(items->at(0)->title, QStringLiteral("Place des Palais - Paleizenplein 1"));
        QCOMPARE(items->at(0)->subtitle, QStringLiteral("Ville de Bruxelles - Stad Brussel"));
        QVERIFY(items->at(0)->isExactHouseNumber);
        QCOMPARE(items->at(1)->title, QStringLiteral("Place des Palais - Paleizenplein 1")); // street known, number not
        QVERIFY(!items->at(1)->isExactHouseNumber);
        QCOMPARE(items->at(0)->coordinate, Coordinate(50.8419916, 4.3619888303182375));

        READ_SHARED_OR_SKIP(postcode, "realdata/nominatim/geocoderphp-search-90210-no-osm-id.json");
        items = SearchEngine::parseNominatimResults(postcode, std::nullopt);
        QVERIFY(items);
        QCOMPARE(items->size(), 1);
        QCOMPARE(items->at(0)->title, QStringLiteral("Beverly Hills"));
        QCOMPARE(items->at(0)->subtitle, QStringLiteral("California"));
        QCOMPARE(items->at(0)->displayName, QStringLiteral("Beverly Hills, California, 90210, United States"));

        READ_SHARED_OR_SKIP(none, "realdata/nominatim/rubygeocoder-nominatim_no_results.json");
        items = SearchEngine::parseNominatimResults(none, std::nullopt);
        // An empty array is a valid answer with no hits, so the list exists and is empty. That
        // differs from the bodies below, for which no list is returned.
        QVERIFY(items && items->isEmpty());

        // A single object (not an array) and the HTML over-limit page give no list at all.
        for (const char *bad : {"realdata/nominatim/nominatim-docs-search-json-addressdetails-bakery-berlin.json",
                                "realdata/nominatim/rubygeocoder-nominatim_over_limit.html"}) {
            const QByteArray body = readShared(QLatin1String(bad));
            // Guards the next check, since a file that could not be read would also give no list
            // and make the test pass for the wrong reason.
            QVERIFY(!body.isEmpty());
            QVERIFY(!SearchEngine::parseNominatimResults(body, std::nullopt));
        }
    }
};

TREVALO_TEST(SearchParsingTest)
#include "test_searchparsing.moc"
