/*
 * Runs SearchEngine against a local HTTP server that plays both Photon, at /api/, and Nominatim,
 * at /search. A test sets the answers, starts a search, waits for searchFinished, then looks at
 * the results, the log and the requests the server recorded. Together the tests fix the path of a
 * search: Photon is asked first, Nominatim only when Photon gives nothing usable and the caller
 * allows the fallback, and a cancelled search leaves no trace. Pacing and busy waits run on the
 * test environment's clock, which moves only when a test advances it. The last test goes through
 * the command line instead of the engine.
 */
#include "common/fixturehttpserver.h"
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "search/searchengine.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

namespace {
// GeoJSON puts the longitude first, so [7.6806,45.0689] is latitude 45.0689. cliPrintsItems
// expects the two the other way round in the program's own output.
const QByteArray kViaRomaExact =
    R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":{"type":"Point","coordinates":[7.6806,45.0689]},)"
    R"("properties":{"street":"Via Roma","housenumber":"10","city":"Torino","state":"Piemonte"}}]})";
const QByteArray kTwoPlaces =
    R"({"type":"FeatureCollection","features":[)"
    R"({"type":"Feature","geometry":{"coordinates":[7.68,45.07]},"properties":{"name":"Mole Antonelliana","city":"Torino"}},)"
    R"({"type":"Feature","geometry":{"coordinates":[7.69,45.06]},"properties":{"name":"Lingotto","city":"Torino"}}]})";
const QByteArray kEmptyCollection = R"({"type":"FeatureCollection","features":[]})";
// Nominatim sends its coordinates as text and its results as a bare array. The address has no
// house number, which lets fallbackToNominatim check what the engine does with the number the user
// typed.
const QByteArray kNominatimOne =
    R"([{"lat":"45.0689","lon":"7.6806","display_name":"Via Roma, Torino","address":{"road":"Via Roma","city":"Torino"}}])";

// Decoded query parameters of a recorded request, in order.
QList<QPair<QString, QString>> params(const FixtureHttpServer::Request &r)
{
    return QUrlQuery(r.query).queryItems(QUrl::FullyDecoded);
}

// Gives the first parameter of that name, or a null string when there is none. Since QString
// compares null and empty as equal, a test that needs to know whether a parameter was sent at all
// uses names instead.
QString param(const FixtureHttpServer::Request &r, const QString &name)
{
    for (const auto &p : params(r))
        if (p.first == name)
            return p.second;
    return QString();
}

QStringList names(const FixtureHttpServer::Request &r)
{
    QStringList out;
    for (const auto &p : params(r))
        out << p.first;
    return out;
}

// A fixture server, a test environment on it and an engine with a short time-out.
struct Rig {
    // The order of these members matters: each is built from the one above it, and they are
    // destroyed in reverse. The engine therefore goes away before the environment and the server
    // it uses.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    // The time-out must stay well below the 10000 ms that search waits. A Photon request that
    // hangs has to run out first, and Nominatim still has to answer within the same wait.
    SearchEngine engine{env.env(), 1500};
    QSignalSpy finished{&engine, &SearchEngine::searchFinished};

    // Returns true once searchFinished arrives, also for a search that found nothing, so tests
    // have to check the results separately. It cannot be used for a search that is meant to be
    // cancelled, as that one never signals.
    bool search(const QString &query)
    {
        engine.performSearch(query);
        return finished.wait(10000);
    }
    QList<FixtureHttpServer::Request> requestsTo(const QString &path) const
    {
        QList<FixtureHttpServer::Request> out;
        for (const auto &r : server.requests())
            if (r.path == path)
                out << r;
        return out;
    }
};
} // namespace

class SearchEngineTest : public QObject {
    Q_OBJECT
private slots:
    void photonExactHouseNumberWithPosition()
    {
        Rig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kViaRomaExact));
        rig.engine.setUserLocation(Coordinate(45.07123, 7.68456));
        // The spy is set up before the search starts, because searchingChanged is sent as early as
        // performSearch itself. It must end with two signals, one for the start and one for the
        // end.
        QSignalSpy searching(&rig.engine, &SearchEngine::searchingChanged);
        rig.engine.setShowingRecents(true);
        rig.engine.performSearch(QStringLiteral("Via Roma 10 Torino"));
        // These two checks come before any waiting: the searching state and the hiding of the
        // recent searches must already be in place when performSearch returns.
        QVERIFY(rig.engine.isSearching());
        QVERIFY(!rig.engine.showingRecents());
        QVERIFY(rig.finished.wait(10000));

        QCOMPARE(rig.engine.results().size(), 1);
        const SearchItem &item = *rig.engine.results().at(0);
        QCOMPARE(item.title, QStringLiteral("Via Roma 10"));
        QCOMPARE(item.subtitle, QStringLiteral("Torino (Piemonte)"));
        QVERIFY(item.isExactHouseNumber);
        // One result gives no button for showing everything on the map; the two places in
        // photonWithoutPosition do.
        QVERIFY(!rig.engine.showMapAllButton());
        QVERIFY(!rig.engine.isSearching());
        QCOMPARE(searching.size(), 2);

        const auto requests = rig.server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(names(requests[0]), (QStringList{"q", "lat", "lon", "limit"}));
        QCOMPARE(param(requests[0], "q"), QStringLiteral("Via Roma 10 Torino"));
        // The position is sent with four decimals, rounded and not cut: 7.68456 becomes 7.6846.
        // names above also fixes the order of the parameters.
        QCOMPARE(param(requests[0], "lat"), QStringLiteral("45.0712"));
        QCOMPARE(param(requests[0], "lon"), QStringLiteral("7.6846"));
        QCOMPARE(param(requests[0], "limit"), QStringLiteral("15"));
    }

    void photonWithoutPosition_data()
    {
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        // NaN is only a mark for this table, telling the test not to call setUserLocation at all.
        QTest::newRow("never set") << qQNaN() << qQNaN();
        // A latitude of exactly 0 counts as having no position, even though the longitude is set,
        // so neither lat nor lon is sent.
        QTest::newRow("latitude exactly 0") << 0.0 << 9.19;
    }
    void photonWithoutPosition()
    {
        QFETCH(double, lat);
        QFETCH(double, lon);
        Rig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kTwoPlaces));
        if (!qIsNaN(lat))
            rig.engine.setUserLocation(Coordinate(lat, lon));
        QVERIFY(rig.search(QStringLiteral("torino")));
        QCOMPARE(names(rig.server.requests().at(0)), (QStringList{"q", "limit"}));
        QCOMPARE(rig.engine.results().size(), 2);
        QVERIFY(rig.engine.showMapAllButton());
    }

    void queryTravelsAsOneParameter()
    {
        Rig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kTwoPlaces));
        // The query holds the characters that could split or change a URL, and a literal %20 that
        // must arrive as those three characters and not as a space.
        const QString query = QString::fromUtf8("Caffè & Co = \"bar\" #1 ? Straße+Città/ü%20");
        QVERIFY(rig.search(query));
        const auto r = rig.server.requests().at(0);
        QCOMPARE(names(r), (QStringList{"q", "limit"}));
        QCOMPARE(param(r, "q"), query);
        // Nothing outside the unreserved set reaches the wire unencoded.
        const QByteArray rawQ = r.query.section(QLatin1Char('&'), 0, 0).mid(2).toLatin1();
        for (char c : rawQ)
            QVERIFY2(QByteArray("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%").contains(c), rawQ);
    }

    void fallbackToNominatim_data()
    {
        QTest::addColumn<FixtureHttpServer::Response>("photon");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("withPosition");
        QTest::addColumn<QString>("sentQuery");
        FixtureHttpServer::Response hang;
        hang.failure = FixtureHttpServer::Failure::Hang;
        FixtureHttpServer::Response reset;
        reset.failure = FixtureHttpServer::Failure::Reset;
        const auto html = FixtureHttpServer::text("<html>Bad Gateway</html>", 502, "text/html");
        const auto empty = FixtureHttpServer::json(kEmptyCollection);
        // When a house number follows the street, a comma goes in front of it for Nominatim: "Via
        // Roma 10 Torino" is sent as "Via Roma, 10 Torino". The query stays as typed when the
        // number comes first, when it already has a comma, or when it has no number.
        QTest::newRow("time-out, position: viewbox") << hang << "Via Roma 10 Torino" << true << "Via Roma, 10 Torino";
        QTest::newRow("time-out, none: countrycodes") << hang << "Via Roma 10 Torino" << false << "Via Roma, 10 Torino";
        QTest::newRow("reset, number at the start") << reset << "10 Downing Street" << false << "10 Downing Street";
        QTest::newRow("html error, comma in the query") << html << "Via Roma 10, Torino" << true << "Via Roma 10, Torino";
        QTest::newRow("no features") << empty << "Piazza Castello" << false << "Piazza Castello";
        // An empty body with a success status is not valid JSON and has to lead to Nominatim just
        // like a failed request.
        QTest::newRow("empty body") << FixtureHttpServer::json("") << "Via Po 3" << false << "Via Po, 3";
    }
    void fallbackToNominatim()
    {
        QFETCH(FixtureHttpServer::Response, photon);
        QFETCH(QString, query);
        QFETCH(bool, withPosition);
        QFETCH(QString, sentQuery);
        Rig rig;
        rig.server.on("GET", QStringLiteral("/api/"), photon);
        rig.server.on("GET", QStringLiteral("/search"), FixtureHttpServer::json(kNominatimOne));
        if (withPosition)
            rig.engine.setUserLocation(Coordinate(45.0, 7.5));
        LogCapture log;
        QVERIFY(rig.search(query));

        QVERIFY(log.contains(QStringLiteral(
            "[SearchViewController] Photon ha restituito 0 risultati o errore, fallback su Nominatim...")));
        const auto nominatim = rig.requestsTo(QStringLiteral("/search"));
        QCOMPARE(nominatim.size(), 1);
        const auto &r = nominatim[0];
        QCOMPARE(param(r, "q"), sentQuery);
        if (withPosition) {
            QCOMPARE(names(r), (QStringList{"format", "q", "viewbox", "bounded", "limit", "addressdetails"}));
            // The box reaches 0.12 degrees each way from the position, in the order left, top,
            // right, bottom: 7.5 - 0.12 = 7.38, 45 + 0.12 = 45.12, 7.62 and 44.88. With bounded at
            // 0 it is a preference and does not shut out places elsewhere. Without a position the
            // search is limited to a country instead.
            QCOMPARE(param(r, "viewbox"), QStringLiteral("7.3800,45.1200,7.6200,44.8800"));
            QCOMPARE(param(r, "bounded"), QStringLiteral("0"));
        } else {
            QCOMPARE(names(r), (QStringList{"format", "q", "countrycodes", "limit", "addressdetails"}));
            QCOMPARE(param(r, "countrycodes"), QStringLiteral("it"));
        }
        QCOMPARE(param(r, "format"), QStringLiteral("json"));
        QCOMPARE(param(r, "limit"), QStringLiteral("15"));
        QCOMPARE(param(r, "addressdetails"), QStringLiteral("1"));

        QCOMPARE(rig.engine.results().size(), 1);
        // The requested number survives the fallback: the street item is labelled approximate.
        const auto hn = SearchEngine::extractHouseNumberFromQuery(query);
        // The street comes from the fixed answer and the number from the query, so "Via Po 3" is
        // expected to end as "Via Roma 3". Without a number in the query the title is the street
        // alone.
        QCOMPARE(rig.engine.results().at(0)->title, hn ? QStringLiteral("Via Roma ") + *hn : QStringLiteral("Via Roma"));
        QVERIFY(!rig.engine.isSearching());
        QVERIFY(!rig.engine.hasRunningRequest());
    }

    void nominatimFailureLeavesTheListEmpty_data()
    {
        QTest::addColumn<FixtureHttpServer::Response>("nominatim");
        FixtureHttpServer::Response reset;
        reset.failure = FixtureHttpServer::Failure::Reset;
        QTest::newRow("over-limit page") << FixtureHttpServer::text("<html><body>Bandwidth limit exceeded</body></html>",
                                                                    509, "text/html");
        QTest::newRow("object, not an array") << FixtureHttpServer::json(R"({"error":"x"})");
        QTest::newRow("connection reset") << reset;
        QTest::newRow("no results") << FixtureHttpServer::json("[]");
    }
    void nominatimFailureLeavesTheListEmpty()
    {
        QFETCH(FixtureHttpServer::Response, nominatim);
        Rig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kEmptyCollection));
        rig.server.on("GET", QStringLiteral("/search"), nominatim);
        LogCapture log;
        // A failure of both services still ends with searchFinished. Without it the wait would run
        // out, and a user interface would go on showing a search in progress.
        QVERIFY(rig.search(QStringLiteral("xyzzy")));
        QVERIFY(rig.engine.results().isEmpty());
        QVERIFY(!rig.engine.showMapAllButton());
        QVERIFY(!rig.engine.isSearching());
        // Photon is not asked a second time after Nominatim has failed too.
        QCOMPARE(rig.requestsTo(QStringLiteral("/api/")).size(), 1);
        QVERIFY(!rig.requestsTo(QStringLiteral("/search")).isEmpty()); // Qt resends a GET once after a reset
    }

    void newerSearchCancelsTheOlderWithoutFallback()
    {
        Rig rig;
        // Only the Photon request for "prima" hangs. A request to /search would get an answer, so
        // a wrong fallback would show up in the request list and not stay hidden behind a
        // time-out.
        rig.server.setHandler([](const FixtureHttpServer::Request &r) {
            FixtureHttpServer::Response response = FixtureHttpServer::json(kTwoPlaces);
            if (r.path == QLatin1String("/api/") && param(r, "q") == QLatin1String("prima"))
                response.failure = FixtureHttpServer::Failure::Hang;
            return response;
        });
        LogCapture log;
        rig.engine.performSearch(QStringLiteral("prima"));
        // The first request must have reached the server before the second search cancels it.
        // Otherwise it might never be sent, and the count of 2 below would not be reliable.
        QVERIFY(rig.server.waitForRequests(1));
        QVERIFY(rig.search(QStringLiteral("seconda")));
        // A single signal for two searches shows that the cancelled one did not report an end of
        // its own.
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(rig.engine.results().size(), 2);
        // The cancelled request ended before the newer one was sent; whatever it handed over has run.
        QCoreApplication::processEvents();
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(rig.server.requestCount(), 2);
        QVERIFY(rig.requestsTo(QStringLiteral("/search")).isEmpty());
        QVERIFY(!log.contains(QStringLiteral("fallback su Nominatim")));
        QCOMPARE(rig.engine.results().size(), 2);
    }

    void cancelledSearchHasNoEffect()
    {
        Rig rig;
        rig.server.setHandler([](const FixtureHttpServer::Request &r) {
            FixtureHttpServer::Response response = FixtureHttpServer::json(kViaRomaExact);
            if (param(r, "q") == QLatin1String("torino"))
                response.failure = FixtureHttpServer::Failure::Hang;
            return response;
        });
        rig.engine.performSearch(QStringLiteral("torino"));
        QVERIFY(rig.server.waitForRequests(1));
        // Cancelling takes effect at once: both checks that follow run without waiting or
        // processing events.
        rig.engine.cancelSearch();
        QVERIFY(!rig.engine.isSearching());
        QVERIFY(!rig.engine.hasRunningRequest());
        // The second search proves that the engine is still usable, and gives any late effect of
        // the cancelled one time to appear before the signals are counted.
        QVERIFY(rig.search(QStringLiteral("Via Roma 10")));
        QCoreApplication::processEvents();
        QCOMPARE(rig.finished.size(), 1);
        QCOMPARE(rig.server.requestCount(), 2);
        QCOMPARE(rig.engine.results().at(0)->title, QStringLiteral("Via Roma 10"));
    }

    // A search made while typing asks Photon only, whatever Photon answers.
    void typedSearchNeverAsksNominatim()
    {
        Rig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::text("<html>Bad Gateway</html>", 502, "text/html"));
        rig.server.on("GET", QStringLiteral("/search"), FixtureHttpServer::json(kNominatimOne));
        LogCapture log;
        // The second argument switches the fallback off. Leaving it out, as Rig::search does,
        // allows it. The search still finishes, with an empty list, although Nominatim has an
        // answer ready.
        rig.engine.performSearch(QStringLiteral("Via Roma 10"), false);
        QVERIFY(rig.finished.wait(10000));
        QVERIFY(rig.engine.results().isEmpty());
        QVERIFY(!rig.engine.isSearching());
        QVERIFY(rig.requestsTo(QStringLiteral("/search")).isEmpty());
        QVERIFY(log.contains(QStringLiteral("[SearchViewController] Photon ha restituito 0 risultati o errore; Nominatim solo su invio")));
        QVERIFY(rig.search(QStringLiteral("Via Roma 10"))); // sent: the fallback runs
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")).size(), 1);
    }

    // Nominatim at most once a second across the program (a second engine shares the pace),
    // and an answer already had is not asked again.
    void nominatimIsPacedAndKept()
    {
        Rig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kEmptyCollection));
        rig.server.on("GET", QStringLiteral("/search"), FixtureHttpServer::json(kNominatimOne));
        QVERIFY(rig.search(QStringLiteral("Via Roma")));
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")).size(), 1);

        // The second engine shares only the environment with the first, so a pace that holds for
        // both cannot be kept in the engine itself.
        SearchEngine other(rig.env.env(), 1500);
        QSignalSpy otherFinished(&other, &SearchEngine::searchFinished);
        rig.env.clock().advance(0.5);
        other.performSearch(QStringLiteral("Via Po"));
        // The third request is the second engine's Photon one, after one to each service for "Via
        // Roma". From here on its Nominatim request is due but held back.
        QVERIFY(rig.server.waitForRequests(3)); // its Photon request
        // Real time passes here while the test clock stands at 0.5 seconds. This gives a request
        // sent too early the chance to reach the server, so that the unchanged count below means
        // something.
        QTest::qWait(60);
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")).size(), 1);
        // Brings the clock to one full second since the first Nominatim request, which lets the
        // waiting one go.
        rig.env.clock().advance(0.5);
        QVERIFY(otherFinished.wait(5000));
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")).size(), 2);
        QCOMPARE(param(rig.requestsTo(QStringLiteral("/search")).value(1), "q"), QStringLiteral("Via Po"));

        // The same search again, at once: the answer kept for the session, no request.
        QVERIFY(rig.search(QStringLiteral("Via Roma")));
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")).size(), 2);
        QCOMPARE(rig.engine.results().size(), 1);
    }

    // Nominatim answers "busy": the engine says how long it waits, and asks again then.
    void busyNominatimIsAskedAgainAfterItsWait()
    {
        Rig rig;
        rig.server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kEmptyCollection));
        // This answer is used once; the next request to /search gets the normal one registered
        // below it. The "5" is the number of seconds the server asks to be left alone.
        rig.server.answerFirstWith(QStringLiteral("/search"), FixtureHttpServer::busy(429, "5"));
        rig.server.on("GET", QStringLiteral("/search"), FixtureHttpServer::json(kNominatimOne));
        QSignalSpy busy(&rig.engine, &SearchEngine::serviceBusy);
        rig.engine.performSearch(QStringLiteral("Via Roma"));
        QVERIFY(busy.wait(5000));
        QCOMPARE(busy.last().value(0).toDouble(), 5.0);
        // Waiting for a busy service counts as part of the search, so the engine stays in the
        // searching state and does not signal an end.
        QVERIFY(rig.engine.isSearching());
        // Moves the clock by exactly the announced wait, which must be enough for the second
        // request to go out.
        rig.env.clock().advance(5);
        QVERIFY(rig.finished.wait(5000));
        // A last signal with 0 says that the wait is over, and it has to come no later than
        // searchFinished, so that a notice about the wait can be taken down.
        QCOMPARE(busy.last().value(0).toDouble(), 0.0);
        QCOMPARE(rig.engine.results().size(), 1);
        QCOMPARE(rig.requestsTo(QStringLiteral("/search")).size(), 2);
    }

    void engineGoneBeforeTheAnswer()
    {
        FixtureHttpServer server;
        FixtureHttpServer::Response slow = FixtureHttpServer::json(kViaRomaExact);
        slow.delayMs = 100;
        server.on("GET", QStringLiteral("/api/"), slow);
        TestEnv env(server.baseUrl());
        // Rig is not used here because its engine lives as long as its server. This test has to
        // destroy the engine while server and environment go on.
        auto engine = std::make_unique<SearchEngine>(env.env(), 1500);
        engine->performSearch(QStringLiteral("Via Roma 10"));
        // The request is at the server, but its answer is held for 100 ms, so the engine is
        // destroyed with the request still under way.
        QVERIFY(server.waitForRequests(1));
        engine.reset();
        // Whatever the worker still hands over must find no engine.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(server.requestCount(), 1);
    }

    void cliPrintsItems()
    {
        FixtureHttpServer server;
        server.on("GET", QStringLiteral("/api/"), FixtureHttpServer::json(kViaRomaExact));
        TestEnv env(server.baseUrl());
        // The free words are joined with a space into one query, "Via Roma 10 Torino", and --near
        // takes latitude, then longitude. 45.07 is sent as 45.0700, with the same four decimals as
        // in the engine test.
        const CliRun found = runCli(env, {QStringLiteral("search"), QStringLiteral("Via Roma 10"), QStringLiteral("Torino"),
                                          QStringLiteral("--near"), QStringLiteral("45.07,7.68")});
        QCOMPARE(found.status, 0);
        const QJsonArray items = found.json().value(QStringLiteral("items")).toArray();
        QCOMPARE(items.size(), 1);
        const QJsonObject item = items.at(0).toObject();
        QCOMPARE(item.value(QStringLiteral("title")).toString(), QStringLiteral("Via Roma 10"));
        QCOMPARE(item.value(QStringLiteral("displayName")).toString(), QStringLiteral("Via Roma 10, Torino"));
        QCOMPARE(item.value(QStringLiteral("coordinate")).toArray(), (QJsonArray{45.0689, 7.6806}));
        QCOMPARE(item.value(QStringLiteral("isExactHouseNumber")).toBool(), true);
        QCOMPARE(item.value(QStringLiteral("isRecent")).toBool(), false);
        const auto r = server.requests().at(0);
        QCOMPARE(param(r, "q"), QStringLiteral("Via Roma 10 Torino"));
        QCOMPARE(param(r, "lat"), QStringLiteral("45.0700"));

        // A latitude of 95 lies outside the range of -90 to 90. The command must end with status 2
        // and print nothing to its output, so that a script reading it does not take an error text
        // for results.
        const CliRun bad = runCli(env, {QStringLiteral("search"), QStringLiteral("--near"), QStringLiteral("95,7"), QStringLiteral("x")});
        QCOMPARE(bad.status, 2);
        QVERIFY(bad.out.isEmpty());
    }
};

TREVALO_TEST(SearchEngineTest)
#include "test_searchengine.moc"
