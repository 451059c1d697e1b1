/*
 * Checks how toll costs are fetched from TollGuru, parsed and assigned to the program's own
 * routes, and how the daily quota limits the calls. A Rig connects the service to a local HTTP
 * server, a settable clock and a list that collects spoken warnings. A test normally sets the key
 * and the clock, registers an answer and then starts a request; fetch() waits for the callback,
 * while requestTollForRoutes() is followed through log lines or route fields. The checks then
 * compare results with the service's state, the stored defaults and the recorded requests. Service
 * state lasts as long as its Rig, so each test builds a new one.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/geo.h"
#include "platform/log.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/osrmparser.h"
#include "speech/localizationmanager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTimeZone>

namespace {
// Long enough to count as valid, and distinctive enough to be found if it turns up in a query
// string or a log line.
const QString kKey = QStringLiteral("tg-secret-4711");
const Coordinate kFrom(45.4642, 9.19);
const Coordinate kTo(44.4949, 11.3426);

// A wall-clock instant given in Rome's local time.
double romeTime(int year, int month, int day, int hour, int minute)
{
    // The clock is set in seconds since the epoch, hence the division of Qt's milliseconds by
    // 1000.
    return double(QDateTime(QDate(year, month, day), QTime(hour, minute), QTimeZone("Europe/Rome")).toMSecsSinceEpoch()) / 1000.0;
}

// Flattens routes to their costs, in order. An unknown cost becomes -1, which keeps it apart from
// a known cost of 0.
std::vector<double> costsOf(const std::vector<TollGuruRoute> &routes)
{
    std::vector<double> costs;
    for (const TollGuruRoute &route : routes)
        costs.push_back(route.cost.value_or(-1.0));
    return costs;
}

// Members are declared in order of dependence: the environment needs the server's URL, the next
// two need the environment, and the toll service is given both of them. Destruction runs in
// reverse, so the service goes first. Reordering the members would break this.
struct Rig {
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FuelPriceService fuel{env.env()};
    // Filled by the callback handed to the service. It is declared before the service and so
    // outlives it.
    QStringList spoken;
    std::unique_ptr<TollGuruService> tolls;

    Rig()
    {
        // The expected messages are Italian unless a test switches the language itself.
        localization.setLanguageOverride(QStringLiteral("it"));
        env.clock().set(romeTime(2026, 12, 18, 10, 0));
        tolls = std::make_unique<TollGuruService>(env.env(), localization, fuel,
                                                  [this](const QString &text) { spoken << text; });
        // Fixes where a day ends. Without it the midnight tests could depend on the time zone of
        // the machine.
        tolls->setTimeZone(QTimeZone("Europe/Rome"));
    }

    // Sets the answer for later requests. It may be called again within a test: the quota test
    // goes from a 429 to a normal answer this way.
    void answer(FixtureHttpServer::Response response) { server.on("POST", TollGuruService::kPath, std::move(response)); }

    // What the callback delivered. Costs without a value mean that no list came, which differs
    // from an empty list; both can occur without an error.
    struct Result {
        int calls = 0;
        std::optional<std::vector<double>> costs; // an unknown cost as -1
        std::optional<Error> error;
    };
    // Runs one request to completion and returns what the callback received. It also works when
    // the service refuses at once, because the callback has then already been counted before the
    // wait starts.
    Result fetch()
    {
        // Shared with the callback, so that an answer arriving after the timeout still writes to
        // live memory and not to a stack frame that is gone.
        auto result = std::make_shared<Result>();
        tolls->fetchTollsFrom(kFrom, kTo, [result](std::optional<std::vector<TollGuruRoute>> routes, std::optional<Error> e) {
            ++result->calls;
            if (routes)
                result->costs = costsOf(*routes);
            result->error = std::move(e);
        });
        // On failure the macro executes a plain return, which would not compile in a function that
        // returns a Result, so it sits in a lambda of its own. After a timeout the test is marked
        // as failed, but fetch() still returns, with neither costs nor error set.
        [&] { QTRY_COMPARE_WITH_TIMEOUT(result->calls, 1, 5000); }();
        return *result;
    }
};

// A toll route that carries only its estimate. Distance, converted from kilometres to metres, and
// the toll flag are set before updateTripCosts() so that they are in place when it fills in the
// costs.
std::shared_ptr<RouteInfo> estimatedRoute(double km, FuelPriceService &fuel)
{
    auto r = std::make_shared<RouteInfo>();
    r->totalDistance = km * 1000;
    r->hasToll = true;
    r->updateTripCosts(fuel);
    return r;
}
} // namespace

class TollGuruServiceTest : public QObject {
    Q_OBJECT
private slots:
    // The length is judged after trimming and needs six characters: "  abcde" plus a newline has
    // eight as entered but five once trimmed, so it is not valid. A key that is too short is
    // stored all the same.
    void keyValidity_data()
    {
        QTest::addColumn<QString>("entered");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("valid");
        QTest::newRow("five") << "abcde" << "abcde" << false;
        QTest::newRow("six") << "abcdef" << "abcdef" << true;
        QTest::newRow("trimmed-to-five") << "  abcde\n" << "abcde" << false;
        QTest::newRow("pasted-with-newline") << "\tabcdef\r\n" << "abcdef" << true;
        QTest::newRow("empty") << "" << "" << false;
    }
    void keyValidity()
    {
        QFETCH(QString, entered);
        QFETCH(QString, stored);
        QFETCH(bool, valid);
        Rig rig;
        rig.tolls->setApiKey(entered);
        QCOMPARE(rig.tolls->apiKey(), stored);
        QCOMPARE(rig.tolls->hasValidApiKey(), valid);
        // Reloads the defaults first, then compares the stored value, which must be the trimmed
        // key.
        rig.env.reloadDefaults();
        QCOMPARE(rig.env.defaults().stringForKey("TollGuru_API_Key"), stored);
    }

    void requestAndCounter()
    {
        Rig rig;
        rig.tolls->setApiKey(kKey);
        // The first route has both a tag and a cash price and must yield the tag price, 6.72; the
        // second has cash alone and yields 3.2.
        rig.answer(FixtureHttpServer::json(R"({"routes":[{"costs":{"tag":6.72,"cash":6.8}},{"costs":{"cash":3.2}}]})"));
        // Has to exist before the request, so that the lines logged on the way are included in the
        // search for the key.
        LogCapture log;
        QCOMPARE(rig.tolls->dailyRequestsCount(), 0u);
        const auto result = rig.fetch();
        QVERIFY(!result.error);
        QCOMPARE(*result.costs, (std::vector<double>{6.72, 3.2}));
        QCOMPARE(rig.tolls->dailyRequestsCount(), 1u);
        QCOMPARE(rig.env.defaults().stringForKey("TollGuru_CountDate"), QStringLiteral("2026-12-18"));

        const auto requests = rig.server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].header("x-api-key"), kKey.toUtf8());
        QCOMPARE(requests[0].header("Content-Type"), QByteArray("application/json"));
        // Compared byte by byte, so the order of the fields and the way numbers are written are
        // part of the expectation.
        QCOMPARE(requests[0].body,
                 QByteArray(R"({"from":{"lat":45.4642,"lng":9.19},"to":{"lat":44.4949,"lng":11.3426},"vehicleType":"2AxlesAuto"})"));
        // The key belongs in the x-api-key header alone, neither in the URL nor in the log.
        QVERIFY(!requests[0].query.contains(kKey));
        for (const QString &line : log.lines())
            QVERIFY2(!line.contains(kKey), qPrintable(line));
    }

    void counterFollowsTheLocalDay()
    {
        Rig rig;
        rig.tolls->setApiKey(kKey);
        rig.answer(FixtureHttpServer::json(R"({"routes":[]})"));
        rig.env.clock().set(romeTime(2026, 12, 18, 23, 30));
        rig.fetch();
        rig.fetch();
        QCOMPARE(rig.tolls->dailyRequestsCount(), 2u);
        QCOMPARE(rig.tolls->quotaStatusDescription(), QStringLiteral("Attivo (2 chiamate oggi)"));
        // 00:10 in Rome is still 23:10 UTC: the local day has changed.
        rig.env.clock().set(romeTime(2026, 12, 19, 0, 10));
        // Reading the count on a new day already gives 0; no request is needed to start the new
        // day.
        QCOMPARE(rig.tolls->dailyRequestsCount(), 0u);
        rig.fetch();
        QCOMPARE(rig.tolls->dailyRequestsCount(), 1u);
        // The stored date follows with the first request of the new day.
        QCOMPARE(rig.env.defaults().stringForKey("TollGuru_CountDate"), QStringLiteral("2026-12-19"));
    }

    // Follows one block through the evening: a 429 at 23:50, a refusal at 23:59 and a normal call
    // at 00:05.
    void quotaEndsAtLocalMidnight()
    {
        Rig rig;
        rig.tolls->setApiKey(kKey);
        rig.env.clock().set(romeTime(2026, 12, 18, 23, 50));
        rig.answer(FixtureHttpServer::json(R"({"message":"Too many requests"})", 429));
        LogCapture log;
        auto result = rig.fetch();
        QCOMPARE(result.error->domain, QStringLiteral("TollGuruService"));
        QCOMPARE(result.error->code, 429);
        // The error text joins the HTTP status to the translated reason. The local refusal further
        // down has the same code, 429, but its own text without the HTTP part.
        QCOMPARE(result.error->localizedDescription, QStringLiteral("HTTP 429: Quota giornaliera TollGuru esaurita"));
        QVERIFY(log.contains("[TollGuruService] Ricevuto HTTP 429 (Too Many Requests / Quota Exceeded)"));
        QVERIFY(rig.tolls->isQuotaExceeded());
        QCOMPARE(rig.tolls->quotaStatusDescription(), QStringLiteral("Quota superata (fallback stima)"));

        // Refused at once until midnight, nothing sent and nothing counted.
        rig.env.clock().set(romeTime(2026, 12, 18, 23, 59));
        // The callback may capture locals by reference because it has to run before
        // fetchTollsFrom() returns, which the check right after the call confirms.
        bool immediate = false;
        rig.tolls->fetchTollsFrom(kFrom, kTo, [&](std::optional<std::vector<TollGuruRoute>> costs, std::optional<Error> error) {
            immediate = true;
            QVERIFY(!costs);
            QCOMPARE(error->code, 429);
            QCOMPARE(error->localizedDescription, QStringLiteral("Quota giornaliera superata"));
        });
        QVERIFY(immediate);
        // Still the one request from 23:50. The refused call adds nothing to the daily count
        // either.
        QCOMPARE(rig.server.requestCount(), 1);
        QCOMPARE(rig.tolls->dailyRequestsCount(), 1u);

        rig.env.clock().set(romeTime(2026, 12, 19, 0, 5));
        // The block ends by the clock alone, without a call to resetQuotaStatus().
        QVERIFY(!rig.tolls->isQuotaExceeded());
        rig.answer(FixtureHttpServer::json(R"({"routes":[{"costs":{"tag":1.5}}]})"));
        result = rig.fetch();
        QCOMPARE(*result.costs, std::vector<double>{1.5});
        QCOMPARE(rig.server.requestCount(), 2);
    }

    void quotaWarningIsSpokenOnce()
    {
        Rig rig;
        rig.tolls->setApiKey(kKey);
        rig.answer(FixtureHttpServer::json(R"({"message":"Daily LIMIT reached","routes":[{"costs":{"tag":2}}]})"));
        // A quota message in a 200 answer blocks further calls but its routes are still used.
        auto result = rig.fetch();
        QCOMPARE(*result.costs, std::vector<double>{2});
        QVERIFY(rig.tolls->isQuotaExceeded());
        // The warning may arrive after the callback has run, so it is awaited and not read at
        // once.
        QTRY_COMPARE_WITH_TIMEOUT(rig.spoken.size(), 1, 2000);
        QCOMPARE(rig.spoken[0],
                 QStringLiteral("Attenzione: quota giornaliera TollGuru superata. Verrà usata la stima chilometrica."));
        QVERIFY(rig.tolls->hasSpokenQuotaWarningToday());

        // Another answer reporting the quota (after a reset of the block only) speaks no more.
        rig.env.defaults().removeObjectForKey("TollGuru_QuotaExceededDate");
        rig.answer(FixtureHttpServer::json("{}", 429));
        rig.fetch();
        // Gives a warning that might still be queued the chance to arrive before the count is
        // compared.
        QCoreApplication::processEvents();
        QCOMPARE(rig.spoken.size(), 1);

        // Clears three things together: the block, the spoken mark and the daily count.
        rig.tolls->resetQuotaStatus();
        QVERIFY(!rig.tolls->isQuotaExceeded());
        QVERIFY(!rig.tolls->hasSpokenQuotaWarningToday());
        QCOMPARE(rig.tolls->dailyRequestsCount(), 0u);
        // The existing service must pick up the new language for its next warning. The server
        // still answers 429, so the next fetch reports the quota again.
        rig.localization.setLanguageOverride(QStringLiteral("en"));
        rig.fetch();
        QTRY_COMPARE_WITH_TIMEOUT(rig.spoken.size(), 2, 2000);
        QCOMPARE(rig.spoken[1], QStringLiteral("Warning: TollGuru daily quota exceeded. Falling back to toll estimation."));
    }

    // Three outcomes are told apart: an error, neither error nor list (a JSON array at the top
    // level), and an empty list without error (an object that has no routes).
    void failures_data()
    {
        QTest::addColumn<int>("kind"); // 0 no key, 1 reset, 2 empty body, 3 not json, 4 not an object, 5 no routes
        QTest::addColumn<int>("code");   // 0: no error
        QTest::addColumn<bool>("hasList");
        QTest::addColumn<int>("sent");
        QTest::newRow("no-key") << 0 << -1 << false << 0;
        QTest::newRow("reset") << 1 << -1005 << false << 1;
        QTest::newRow("empty-body") << 2 << -2 << false << 1;
        QTest::newRow("not-json") << 3 << 3840 << false << 1;
        QTest::newRow("array") << 4 << 0 << false << 1;
        QTest::newRow("error-object") << 5 << 0 << true << 1;
    }
    void failures()
    {
        QFETCH(int, kind);
        QFETCH(int, code);
        QFETCH(bool, hasList);
        QFETCH(int, sent);
        Rig rig;
        // Without a key the request is refused before it is sent. Kind 0 still registers the
        // default answer below, which then goes unused.
        if (kind != 0)
            rig.tolls->setApiKey(kKey);
        FixtureHttpServer::Response response;
        switch (kind) {
        case 1:
            response.failure = FixtureHttpServer::Failure::Reset;
            break;
        case 2:
            response = FixtureHttpServer::json(QByteArray());
            break;
        case 3:
            // The body decides here, not the status: HTML sent with a 502 is reported as the parse
            // error 3840.
            response = FixtureHttpServer::text("<html>Bad Gateway</html>", 502);
            break;
        case 4:
            response = FixtureHttpServer::json("[1]");
            break;
        default:
            // A 400 whose body is a JSON object counts as an answer with no routes, so an empty
            // list is expected and no error.
            response = FixtureHttpServer::json(R"({"error":"5xlesTruck is not a valid vehicle type"})", 400);
            break;
        }
        rig.answer(response);
        const auto result = rig.fetch();
        QCOMPARE(bool(result.error), code != 0);
        if (code != 0)
            QCOMPARE(result.error->code, code);
        if (code == -1)
            QCOMPARE(result.error->localizedDescription, QStringLiteral("API Key mancante"));
        if (code == -2)
            QCOMPARE(result.error->localizedDescription, QStringLiteral("Nessuna risposta"));
        QCOMPARE(bool(result.costs), hasList);
        if (hasList)
            QVERIFY(result.costs->empty());
        // A lower bound, since a request whose connection was reset may be sent more than once.
        // Rows that must send nothing are checked exactly.
        QVERIFY(rig.server.requestCount() >= sent);
        if (sent == 0)
            QCOMPARE(rig.server.requestCount(), 0);
        // None of these failures may block the service for the rest of the day.
        QCOMPARE(rig.tolls->isQuotaExceeded(), false);
    }

    // The kinds are tried in the order tag, cash, minimum, prepaidCard. Missing kinds are skipped,
    // and if none is present the cost is 0, a known value, not unknown.
    void costChoice_data()
    {
        QTest::addColumn<QByteArray>("route");
        QTest::addColumn<double>("cost");
        // A null cost is one the answer does not know: the next kind decides, else the cost is unknown (-1).
        QTest::newRow("tag-null-then-cash") << QByteArray(R"({"costs":{"tag":null,"cash":3.2}})") << 3.2;
        QTest::newRow("all-null") << QByteArray(R"({"costs":{"tag":null,"cash":null,"minimum":null,"prepaidCard":null}})") << -1.0;
        // A tag price of 0 is an answer in itself, so the cash price of 3.2 is not used.
        QTest::newRow("zero-is-known") << QByteArray(R"({"costs":{"tag":0,"cash":3.2}})") << 0.0;
        QTest::newRow("no-tag-cash") << QByteArray(R"({"costs":{"cash":3.2}})") << 3.2;
        QTest::newRow("minimum") << QByteArray(R"({"costs":{"minimum":1.1,"prepaidCard":0.9}})") << 1.1;
        QTest::newRow("prepaid") << QByteArray(R"({"costs":{"fuel":9,"prepaidCard":0.9}})") << 0.9;
        // Text is present and not null, so it ends the search but counts as 0; the cash price is
        // not consulted.
        QTest::newRow("tag-text") << QByteArray(R"({"costs":{"tag":"4.5","cash":3.2}})") << 0.0;
        // The fuel entry is not a toll cost and is ignored.
        QTest::newRow("none-present") << QByteArray(R"({"costs":{"fuel":7.5}})") << 0.0;
        QTest::newRow("costs-not-object") << QByteArray(R"({"costs":[1,2]})") << 0.0;
        QTest::newRow("no-costs") << QByteArray(R"({})") << 0.0;
        // An entry that is no object still yields a route, with cost 0, so results keep the
        // positions of the answer.
        QTest::newRow("route-not-object") << QByteArray("5") << 0.0;
    }
    void costChoice()
    {
        QFETCH(QByteArray, route);
        QFETCH(double, cost);
        // Starts as true so that the last check proves parseRoutes() has written false to it.
        bool quota = true;
        const auto routes = TollGuruService::parseRoutes("{\"routes\":[" + route + "]}", &quota, nullptr);
        QVERIFY(routes);
        QCOMPARE(costsOf(*routes), std::vector<double>{cost});
        QVERIFY(!quota);
    }

    void realAnswer()
    {
        const QString path = sharedPath("realdata/tollguru/odw-01b-address-as-geocoordinates.response.json");
        // The recorded answer lies outside the test's own fixtures; where it is absent the test is
        // skipped, not failed.
        if (path.isEmpty())
            QSKIP("../shared/realdata is absent: the real TollGuru answer cannot be read");
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        bool quota = true;
        const auto routes = TollGuruService::parseRoutes(f.readAll(), &quota, nullptr);
        QVERIFY(routes);
        QCOMPARE(costsOf(*routes), std::vector<double>{6.72});
        QCOMPARE(routes->front().distance, 97738.0);
        // Its polyline (precision 1e5) runs from the origin to the destination.
        QVERIFY(routes->front().line.size() > 100);
        QVERIFY(geo::distance(routes->front().line.front(), Coordinate(39.906431, -75.136719)) < 100);
        QVERIFY(geo::distance(routes->front().line.back(), Coordinate(39.265619, -74.595303)) < 100);
        QVERIFY(!quota);
    }

    // TollGuru's alternatives Portier -> Casino in its own order (routes 3, 1, 0, 2 of our OSRM
    // answer, with a Portier -> Palais route of almost the same length as our route 2 between
    // them). Each of our routes gets the cost of the answer's route that is the same road.
    void costsGoToTheMatchingRoute_data()
    {
        // The changes address the answer by position: entry 1 is the Palais route, entry 3 our
        // route 0 and entry 4 our route 2.
        QTest::addColumn<int>("change"); // 0 none, 1 only the Palais route, 2 route 0's cost null, 3 route 2 6 % longer
        QTest::addColumn<QList<double>>("costs"); // per route of ours, in the server's order; -1 keeps its estimate
        QTest::addColumn<QString>("logLine");
        QTest::newRow("other-order") << 0 << QList<double>{1.5, 3.2, 2.0, 4.1}
                                     << "[TollGuruService] Aggiornati costi reali di pedaggio per 4 percorsi";
        // The Palais route is nearly as long as our route 2 but follows another road, so length
        // alone must not produce a match.
        QTest::newRow("matches-none") << 1 << QList<double>{-1, -1, -1, -1}
                                      << "[TollGuruService] Nessun pedaggio TollGuru abbinato ai 4 itinerari: restano le stime";
        // Route 0 is matched but its cost is unknown, so it keeps the estimate and the log counts
        // three updated routes, not four.
        QTest::newRow("null-cost") << 2 << QList<double>{-1, 3.2, 2.0, 4.1}
                                   << "[TollGuruService] Aggiornati costi reali di pedaggio per 3 percorsi";
        QTest::newRow("length-off") << 3 << QList<double>{1.5, 3.2, -1, 4.1}
                                    << "[TollGuruService] Aggiornati costi reali di pedaggio per 3 percorsi";
    }
    void costsGoToTheMatchingRoute()
    {
        QFETCH(int, change);
        QFETCH(QList<double>, costs);
        QFETCH(QString, logLine);
        Rig rig;
        rig.tolls->setApiKey(kKey);
        QJsonObject answer = QJsonDocument::fromJson(readFixture("tollguru/portier_casino.json")).object();
        QJsonArray list = answer.value("routes").toArray();
        if (change == 1) {
            list = QJsonArray{list.at(1)};
        } else if (change == 2) {
            QJsonObject route = list.at(3).toObject();
            // Each of the four kinds has to be null, because any one that is known would supply
            // the cost.
            route.insert("costs", QJsonObject{{"tag", QJsonValue::Null}, {"cash", QJsonValue::Null},
                                              {"minimum", QJsonValue::Null}, {"prepaidCard", QJsonValue::Null}});
            list.replace(3, route);
        } else if (change == 3) {
            QJsonObject route = list.at(4).toObject();
            QJsonObject summary = route.value("summary").toObject();
            // 3710.1 * 1.06 is about 3932.7, some 223 m too long. That is enough to lose the match
            // even though the line itself is unchanged.
            summary.insert("distance", QJsonObject{{"value", 3710.1 * 1.06}});
            route.insert("summary", summary);
            list.replace(4, route);
        }
        answer.insert("routes", list);
        rig.answer(FixtureHttpServer::json(QJsonDocument(answer).toJson()));

        OsrmParser::Context context{Coordinate(43.7396, 7.4277), QString(), true, &rig.fuel};
        const auto parsed = OsrmParser::parseRoutes(readFixture("osrm/alternatives4_portier_to_casino.json"), context, nullptr);
        QVERIFY(parsed && parsed->size() == 4);
        const RouteList routes = *parsed;
        // Taken before the request, because the service changes these shared route objects in
        // place.
        std::vector<double> estimates;
        for (const auto &route : routes) {
            route->hasToll = true;
            route->updateTripCosts(rig.fuel);
            estimates.push_back(route->tollCost);
        }
        int updates = 0;
        QObject observer;
        rig.env.notifications().addObserver(&observer, kTollPricesUpdatedNotification, [&](const Notification &) { ++updates; });
        // Created before the request: the log line is the signal that the answer has been
        // processed, as requestTollForRoutes() is given no callback.
        LogCapture log;
        rig.tolls->requestTollForRoutes(routes, kFrom, kTo);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(logLine), 5000);
        QCoreApplication::processEvents();
        const bool anyExact = std::any_of(costs.begin(), costs.end(), [](double c) { return c >= 0; });
        // One notification for the whole group of routes, however many were updated, and none if
        // no cost was assigned.
        QCOMPARE(updates, anyExact ? 1 : 0);
        for (size_t i = 0; i < routes.size(); ++i) {
            const double expected = costs.at(qsizetype(i));
            QCOMPARE(routes[i]->isTollCostExact, expected >= 0);
            QCOMPARE(routes[i]->tollCost, expected >= 0 ? expected : estimates[i]);
            // A route with a real cost must also have its total brought up to date: fuel plus the
            // new toll.
            if (expected >= 0)
                QCOMPARE(routes[i]->totalTripCost, routes[i]->fuelCost + expected);
        }
    }

    // The cost and the toll flag are decided separately: 0.04 is stored as the exact cost, yet the
    // route stops counting as a toll road.
    void smallCostIsExactWithoutToll()
    {
        // 0.04 € is a real answer but no toll road.
        Rig rig;
        rig.tolls->setApiKey(kKey);
        QJsonObject answer = QJsonDocument::fromJson(readFixture("tollguru/portier_casino.json")).object();
        QJsonArray list = answer.value("routes").toArray();
        // Entry 3 is the one that matches our route 0, so the result is expected in routes[0].
        QJsonObject route = list.at(3).toObject();
        route.insert("costs", QJsonObject{{"tag", 0.04}});
        answer.insert("routes", QJsonArray{route});
        rig.answer(FixtureHttpServer::json(QJsonDocument(answer).toJson()));
        OsrmParser::Context context{Coordinate(43.7396, 7.4277), QString(), true, &rig.fuel};
        const RouteList routes = *OsrmParser::parseRoutes(readFixture("osrm/alternatives4_portier_to_casino.json"), context, nullptr);
        // Set beforehand so that the service has to clear it.
        routes[0]->hasToll = true;
        rig.tolls->requestTollForRoutes(routes, kFrom, kTo);
        QTRY_VERIFY_WITH_TIMEOUT(routes[0]->isTollCostExact, 5000);
        QCOMPARE(routes[0]->tollCost, 0.04);
        QVERIFY(!routes[0]->hasToll);
    }

    // Whatever prevents a real cost, the route must keep its estimate, stay marked as not exact
    // and cause no notification.
    void routesKeepTheirEstimate_data()
    {
        QTest::addColumn<int>("kind"); // 0 no key, 1 quota exhausted, 2 empty list, 3 server error
        QTest::addColumn<int>("sent");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("no-key") << 0 << 0 << "";
        QTest::newRow("quota") << 1 << 0 << "";
        // An empty list is logged as an error here, although fetchTollsFrom() itself delivers it
        // without one.
        QTest::newRow("empty-list") << 2 << 1 << "[TollGuruService] Errore calcolo pedaggi TollGuru: ";
        QTest::newRow("reset") << 3 << 1 << "[TollGuruService] Errore calcolo pedaggi TollGuru: ";
    }
    void routesKeepTheirEstimate()
    {
        QFETCH(int, kind);
        QFETCH(int, sent);
        QFETCH(QString, logLine);
        Rig rig;
        if (kind != 0)
            rig.tolls->setApiKey(kKey);
        // Puts the block in place up front, so the request is refused although the key is valid.
        if (kind == 1)
            rig.tolls->markQuotaExceeded();
        // Kinds 2 and 3 share this empty list; kind 3 then has the connection reset instead of
        // answered.
        FixtureHttpServer::Response response = FixtureHttpServer::json(R"({"routes":[]})");
        if (kind == 3)
            response.failure = FixtureHttpServer::Failure::Reset;
        rig.answer(response);
        const RouteList routes{estimatedRoute(100, rig.fuel)};
        const double estimate = routes[0]->tollCost;
        int updates = 0;
        QObject observer;
        rig.env.notifications().addObserver(&observer, kTollPricesUpdatedNotification, [&](const Notification &) { ++updates; });
        LogCapture log;
        rig.tolls->requestTollForRoutes(routes, kFrom, kTo);
        // Rows that send nothing have no log line to wait for and are checked straight away.
        if (sent) {
            QTRY_VERIFY_WITH_TIMEOUT(log.contains(logLine), 5000);
        }
        QVERIFY(rig.server.requestCount() >= sent);
        if (!sent)
            QCOMPARE(rig.server.requestCount(), 0);
        QCoreApplication::processEvents();
        QCOMPARE(updates, 0);
        QCOMPARE(routes[0]->tollCost, estimate);
        QVERIFY(!routes[0]->isTollCostExact);
    }

    // Follows the status text from no key to an active key and back. Language and key are read
    // anew on each call, and storing an empty key returns the service to the unconfigured state.
    void statusLine()
    {
        Rig rig;
        QCOMPARE(rig.tolls->quotaStatusDescription(), QStringLiteral("Non configurato (stima km)"));
        rig.tolls->setApiKey(kKey);
        QCOMPARE(rig.tolls->quotaStatusDescription(), QStringLiteral("Attivo (0 chiamate oggi)"));
        rig.localization.setLanguageOverride(QStringLiteral("en"));
        QCOMPARE(rig.tolls->quotaStatusDescription(), QStringLiteral("Active (0 calls today)"));
        rig.tolls->setApiKey(QString());
        QCOMPARE(rig.tolls->quotaStatusDescription(), QStringLiteral("Not configured (distance estimate)"));
    }
};

TREVALO_TEST(TollGuruServiceTest)
#include "test_tollguru.moc"
