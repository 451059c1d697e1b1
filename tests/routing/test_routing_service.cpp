/*
 * Drives the routing service in process against a local fixture server and checks what it asks, in
 * which order it falls back, and what it delivers. A typical test builds a Rig, registers answers,
 * starts a calculation with a completion from an Outcome and runs the event loop until the call is
 * counted; then it compares the routes, the captured log and the recorded requests. Answers and
 * log capture must be in place before the calculation starts, and the Outcome must outlive it,
 * because the completion writes into it. Where a second completion would be a fault, barrier()
 * lets late work finish before the count is checked again.
 */
#include "common/fixturehttpserver.h"
#include "corridorfixtures.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "platform/geo.h"
#include "routing/avoidancereport.h"
#include "routing/routingservice.h"
#include "speech/localizationmanager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

namespace {
// The primary and the secondary server share one fixture server and differ only in the path.
// Neither prefix begins with the other, so startsWith() tells reliably which of them was asked.
const QString kPrimary = QStringLiteral("/route/v1/driving/");
const QString kSecondary = QStringLiteral("/routed-car/route/v1/driving/");
// Compared as a whole string, so the order of the parameters counts. Exclusions are expected
// behind it, as in "&exclude=toll".
const QString kQuery = QStringLiteral("overview=full&geometries=geojson&steps=true&alternatives=3&annotations=true");

// One routing service on its own environment and fixture server.
struct Rig {
    // The order of the members matters: each is built from those above it, and destruction runs
    // the other way, so the routing service goes first while the services it refers to and the
    // server are still there.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    // Supplies a fixed list of system languages, so the expected texts do not depend on the
    // machine that runs the tests.
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FuelPriceService fuel{env.env()};
    TollGuruService tolls{env.env(), localization, fuel};
    RoutingService routing{env.env(), localization, fuel, tolls};

    // Italian is the default because most expected logs, badges and errors below are Italian;
    // tests of English texts pass "en".
    explicit Rig(const QString &language = QStringLiteral("it"))
    {
        localization.setLanguageOverride(language);
    }

    // Answers an OSRM path (primary or secondary) for the short urban pair.
    void osrm(const QString &path, FixtureHttpServer::Response response)
    {
        // The path is kGare followed by kPlaceArmes, longitude first. A test that routes between
        // other points has to register its own path on the server.
        server.on("GET", path + QStringLiteral("7.419600,43.738800;7.417400,43.733800"), std::move(response));
    }
};

// Records every call of a completion.
struct Outcome {
    // A count instead of a flag, so that a completion called twice shows up as 2.
    int calls = 0;
    std::optional<RouteList> routes;
    std::optional<Error> error;
    AvoidanceReport avoidance;
    // Once a call has come in on another thread this stays false, whatever later calls do.
    bool onMainThread = true;

    // The returned function holds a pointer to this object, so the Outcome must stay where it is
    // until the request is over or its service is gone.
    RoutingService::RoutesReportCompletion reportCompletion()
    {
        return [this](std::optional<RouteList> r, std::optional<Error> e, AvoidanceReport a) {
            ++calls;
            onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
            routes = std::move(r);
            error = std::move(e);
            avoidance = a;
        };
    }

    // For the overloads without a report; avoidance then keeps its default and says nothing about
    // the wishes.
    RoutingService::RoutesCompletion completion()
    {
        return [this](std::optional<RouteList> r, std::optional<Error> e) {
            ++calls;
            onMainThread = onMainThread && QThread::currentThread() == qApp->thread();
            routes = std::move(r);
            error = std::move(e);
        };
    }
};

// Latitude comes first here, while the server paths put longitude first: this point appears as
// 7.419600,43.738800.
const Coordinate kGare(43.7388, 7.4196);
const Coordinate kNowhere(1.0, 2.0);

// Waits for a whole further request chain (unanswered paths: both servers give 404). Whatever
// an earlier request still had queued on the session thread or the main queue has run by then.
void barrier(RoutingService &routing)
{
    int calls = 0;
    routing.calculateRoutesFrom(kNowhere, kNowhere, QString(), [&calls](std::optional<RouteList>, std::optional<Error>) { ++calls; });
    // On a timeout the macro returns from barrier() only. The test is marked as failed, but the
    // calling function goes on with its next line.
    QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
}
const Coordinate kPlaceArmes(43.7338, 7.4174);

// The status is separate from the body because recorded error answers have to be served with the
// 400 they belong to.
FixtureHttpServer::Response fileResponse(const QString &name, int status = 200)
{
    return FixtureHttpServer::json(readFixture(name), status);
}

// Describes an answer that breaks at the connection level, such as a reset or a server that never
// replies, so no body or status is set.
FixtureHttpServer::Response failing(FixtureHttpServer::Failure failure)
{
    FixtureHttpServer::Response r;
    r.failure = failure;
    return r;
}

// What OSRM's public servers answer to a request with exclude (their car profile has no
// excludable classes).
const QByteArray kExcludeRefused = R"({"message":"Exclude flag combination is not supported.","code":"InvalidValue"})";

// Builds the expected report: nullopt for a wish that was not made, true for one that was kept,
// false for one that had to be dropped.
AvoidanceReport report(std::optional<bool> tolls, std::optional<bool> highways)
{
    return AvoidanceReport{tolls, highways};
}
} // namespace

class RoutingServiceTest : public QObject {
    Q_OBJECT
private slots:
    void plainRequestGoesToOsrm()
    {
        Rig rig;
        rig.osrm(kPrimary, fileResponse("osrm/short_urban_gare_to_place_armes.json"));
        // Created before the calculation starts, since the first expected line is logged at its
        // very beginning.
        LogCapture log;
        Outcome out;
        // The short overload sets neither wishes nor an offset. The log lines below show what that
        // means: tolls and motorways allowed, offset 0.00.
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QStringLiteral("Place d'Armes"), out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.onMainThread);
        QVERIFY(!out.error);
        QVERIFY(out.routes);
        QCOMPARE(int(out.routes->size()), 1);
        QCOMPARE(out.routes->front()->destinationTitle, QStringLiteral("Place d'Armes"));
        QCOMPARE(out.routes->front()->badgeTitle, QStringLiteral("⭐ Ottimale"));
        QCOMPARE(out.routes->front()->deltaDescription, QStringLiteral("Consigliato"));

        const auto requests = rig.server.requests();
        // A usable answer from the primary ends the chain: no Valhalla, no secondary server and no
        // lookup for a detour.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        // Checks the raw path, so the six decimals, the order of the coordinates and the unescaped
        // separators are all pinned.
        QCOMPARE(requests[0].rawPath, (kPrimary + "7.419600,43.738800;7.417400,43.733800?" + kQuery).toUtf8());
        QVERIFY(log.contains("[RoutingService] Calcolo itinerario da (43.7388, 7.4196) a (43.7338, 7.4174) [Pedaggi: SI, Autostrade: SI]"));
        QVERIFY(log.contains("[RoutingService] Richiesta itinerari OSRM da (43.7388, 7.4196) a (43.7338, 7.4174) con offset 0.00"));
        QVERIFY(log.contains("[RoutingService] Itinerari finali OSRM calcolati: 1 percorsi"));
    }

    // Each way the chain can fail, on both servers: the caller gets exactly one completion
    // with "Nessun itinerario trovato", or the transport error of the last server that had one.
    void osrmChainFailures_data()
    {
        // A row picks one kind of failure for each server, then the error code to expect and the
        // start of the log line for each.
        QTest::addColumn<int>("primary");   // 0 reset, 1 garbage body, 2 code not Ok, 3 no routes, 4 all skipped, 5 hang
        QTest::addColumn<int>("secondary");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("primaryLog");
        QTest::addColumn<QString>("secondaryLog");
        const QString primaryTransport = QStringLiteral("[RoutingService] Errore server primario OSRM: ");
        const QString primaryParse = QStringLiteral("[RoutingService] Server primario OSRM ha restituito errore di parsing: ");
        const QString secondaryTransport = QStringLiteral("[RoutingService] Errore anche su server secondario: ");
        const QString secondaryParse = QStringLiteral("[RoutingService] Server secondario errore parsing: ");
        QTest::newRow("not-json/not-json") << 1 << 1 << -2 << primaryParse << secondaryParse;
        QTest::newRow("code/code") << 2 << 2 << -2 << primaryParse + "OSRM code: NoRoute" << secondaryParse + "OSRM code: NoRoute";
        // The two ways to end up with nothing are logged differently: an empty list of routes, and
        // a list whose only route was skipped because it has no geometry.
        QTest::newRow("no-routes/all-skipped") << 3 << 4 << -2 << primaryParse + "Nessun percorso disponibile"
                                               << secondaryParse + "nessuno";
        // This row and the next swap the positions. A reset gives -1005 whether it hit the first
        // or the second server, so a transport error outranks an answer that could not be used.
        QTest::newRow("reset/code") << 0 << 2 << -1005 << primaryTransport << secondaryParse;
        QTest::newRow("code/reset") << 2 << 0 << -1005 << primaryParse << secondaryTransport;
        QTest::newRow("reset/reset") << 0 << 0 << -1005 << primaryTransport << secondaryTransport;
        // The secondary does answer, but without routes, so the timeout of the primary remains the
        // error that is reported: -1001 and not -2.
        QTest::newRow("timeout/no-routes") << 5 << 3 << -1001 << primaryTransport + "La richiesta è scaduta."
                                           << secondaryParse;
    }
    void osrmChainFailures()
    {
        QFETCH(int, primary);
        QFETCH(int, secondary);
        QFETCH(int, code);
        QFETCH(QString, primaryLog);
        QFETCH(QString, secondaryLog);
        // Turns a kind from the data rows into an answer. Kind 1 does deliver a body, so despite
        // its status of 502 the rows expect it to be logged as a parsing error and not as a
        // transport error. Kind 4 parses well, but its single route has no coordinates.
        const auto response = [](int kind) {
            switch (kind) {
            case 0:
                return failing(FixtureHttpServer::Failure::Reset);
            case 1:
                return FixtureHttpServer::text("<html>502</html>", 502, "text/html");
            case 2:
                return fileResponse("osrm/no_route_oneway_a8_reversed.json", 400);
            case 3:
                return FixtureHttpServer::json(R"({"code":"Ok","routes":[]})");
            case 4:
                return FixtureHttpServer::json(R"({"code":"Ok","routes":[{"distance":1,"duration":1,"geometry":{"coordinates":[]}}]})");
            default:
                return failing(FixtureHttpServer::Failure::Hang);
            }
        };
        Rig rig;
        // Set low so that the hanging server is given up well within the 5 seconds that the test
        // waits.
        rig.routing.setRequestTimeoutForTesting(300);
        rig.osrm(kPrimary, response(primary));
        rig.osrm(kSecondary, response(secondary));
        LogCapture log;
        Outcome out;
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.onMainThread);
        QVERIFY(!out.routes);
        QVERIFY(out.error);
        QCOMPARE(out.error->code, code);
        // Only the service's own error has a fixed domain and text. For a transport error the code
        // alone is checked.
        if (code == -2) {
            QCOMPARE(out.error->domain, QStringLiteral("RoutingService"));
            QCOMPARE(out.error->localizedDescription, QStringLiteral("Nessun itinerario trovato"));
        }
        QVERIFY2(log.contains(primaryLog), qPrintable(log.lines().join('\n')));
        QVERIFY2(log.contains(secondaryLog), qPrintable(log.lines().join('\n')));
        // Qt may retry a reset connection once, so count servers, not requests.
        const auto requests = rig.server.requests();
        QVERIFY(requests.size() >= 2);
        QVERIFY(requests.first().path.startsWith(kPrimary));
        // The secondary must get the same coordinates and the same query as the primary, not a
        // reduced request.
        QVERIFY(requests.last().rawPath.startsWith(kSecondary.toUtf8() + "7.419600,43.738800;7.417400,43.733800?"));
        QCOMPARE(requests.last().query, kQuery);
        // Waiting for the first call would not notice a second one that is still queued, so the
        // count is checked again after a complete further request.
        barrier(rig.routing);
        QCOMPARE(out.calls, 1);
    }

    // Passes an offset of 0.5 as well, which shows that the detour lookup follows the server that
    // delivered the plain routes. Nothing is registered for that lookup, so it fails, and the
    // plain route must be delivered all the same.
    void secondaryRescues()
    {
        Rig rig;
        rig.osrm(kPrimary, FixtureHttpServer::text("oops", 500));
        rig.osrm(kSecondary, fileResponse("osrm/short_urban_gare_to_place_armes.json"));
        LogCapture log;
        Outcome out;
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), 0.5, out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.routes && out.routes->size() == 1);
        // The empty title was replaced by the localized default.
        QCOMPARE(out.routes->front()->destinationTitle, QStringLiteral("Destinazione"));
        QVERIFY(log.contains("con offset 0.50"));
        QVERIFY(log.contains("[RoutingService] Itinerari finali secondario: 1 percorsi"));
        // The detour is asked of the server that answered; this one knows no road there.
        QVERIFY(rig.server.requests().last().path.startsWith("/routed-car/nearest/v1/driving/"));
        QVERIFY(log.contains("[RoutingService] Corridoio +0.50: ricerca della strada più vicina fallita"));
    }

    // The language reaches both kinds of text: the instruction made from the server's maneuver and
    // the badge made from the ranking.
    void englishInstructions()
    {
        Rig rig(QStringLiteral("en"));
        rig.osrm(kPrimary, fileResponse("osrm/short_urban_gare_to_place_armes.json"));
        Outcome out;
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.routes);
        QCOMPARE(out.routes->front()->steps->front()->instruction, QStringLiteral("Head west on Pont Sainte-Dévote"));
        QCOMPARE(out.routes->front()->badgeTitle, QStringLiteral("⭐ Optimal"));
    }

    void fourAlternativesAreClassified()
    {
        Rig rig;
        const Coordinate portier(43.742, 7.4301), casino(43.7396, 7.4277);
        // These points are not the pair that rig.osrm() serves, so the path is written out.
        rig.server.on("GET", kPrimary + "7.430100,43.742000;7.427700,43.739600",
                      fileResponse("osrm/alternatives4_portier_to_casino.json"));
        Outcome out;
        rig.routing.calculateRoutesFrom(portier, casino, QStringLiteral("Casinò"), out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.routes);
        const RouteList &routes = *out.routes;
        QCOMPARE(int(routes.size()), 4);
        // Sorted by duration: 293.2, 317.2, 334, 340.6 s.
        QCOMPARE(routes[0]->totalDuration, 293.2);
        QCOMPARE(routes[1]->totalDuration, 317.2);
        QCOMPARE(routes[2]->totalDuration, 334.0);
        QCOMPARE(routes[3]->totalDuration, 340.6);
        // Rules that hold for each route after ranking: its index is its position, only the first
        // is primary, it has a badge, and its total is fuel plus toll.
        for (size_t i = 0; i < routes.size(); ++i) {
            QCOMPARE(routes[i]->routeIndex, uint32_t(i));
            QCOMPARE(routes[i]->isPrimary, i == 0);
            QVERIFY(!routes[i]->badgeTitle.isEmpty());
            QCOMPARE(routes[i]->totalTripCost, routes[i]->fuelCost + routes[i]->tollCost);
            QVERIFY(routes[i]->fuelCost > 0);
        }
        // The badges come from comparing the routes with each other. The third one takes 334 s
        // against 293.2 s for the first, yet earns its badge for being the shortest.
        QCOMPARE(routes[0]->badgeTitle, QStringLiteral("🚀 Più Veloce"));
        QCOMPARE(routes[2]->badgeTitle, QStringLiteral("🍃 Più Breve"));
    }

    // The three avoid combinations reach Valhalla with the exact bodies of the recorded requests.
    void valhallaRequests_data()
    {
        QTest::addColumn<bool>("avoidTolls");
        QTest::addColumn<bool>("avoidHighways");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("combo");
        QTest::addColumn<QString>("logTail");
        // Two languages times three combinations give six rows. The language also selects the
        // recorded file, since the request body depends on it.
        for (const QString &lang : {QStringLiteral("it"), QStringLiteral("en")}) {
            const QString suffix = lang == "it" ? "it-IT" : "en-US";
            QTest::addRow("tolls-%s", qPrintable(lang)) << true << false << lang << "h1_t0_p2000__" + suffix
                                                        << "[Pedaggi: NO, Autostrade: SI]";
            QTest::addRow("motorways-%s", qPrintable(lang)) << false << true << lang << "h0_t1_p0__" + suffix
                                                            << "[Pedaggi: SI, Autostrade: NO]";
            QTest::addRow("both-%s", qPrintable(lang)) << true << true << lang << "h0_t0_p2000__" + suffix
                                                       << "[Pedaggi: NO, Autostrade: NO]";
        }
    }
    void valhallaRequests()
    {
        QFETCH(bool, avoidTolls);
        QFETCH(bool, avoidHighways);
        QFETCH(QString, language);
        QFETCH(QString, combo);
        QFETCH(QString, logTail);
        Rig rig(language);
        const QString name = QStringLiteral("valhalla/bal_seagirt_pulaski__") + combo;
        // The same stem names the answer here and the expected request body further down, so a new
        // combination needs both files.
        rig.server.on("POST", "/route", fileResponse(name + ".json"));
        LogCapture log;
        Outcome out;
        rig.routing.calculateRoutesFrom(Coordinate(39.265, -76.55), Coordinate(39.305, -76.545), QStringLiteral("Pulaski"),
                                        avoidTolls, avoidHighways, RoutingService::kNoCorridor, out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.onMainThread);
        QVERIFY(out.routes);
        QCOMPARE(int(out.routes->size()), 3);
        const auto requests = rig.server.requests();
        // When Valhalla answers, no OSRM server is asked at all.
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("POST"));
        QCOMPARE(requests[0].path, QStringLiteral("/route"));
        QCOMPARE(requests[0].header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(requests[0].body, readFixture(name + ".request.json"));
        QVERIFY(log.contains(logTail));
        QVERIFY(log.contains("[RoutingService] Valhalla ha calcolato 3 itinerari con successo"));
        const QString noTolls = QStringLiteral("🌿 No Pedaggio");
        const QString noHighways = QStringLiteral("🍃 No Autostrada");
        // With both wishes set the toll badge wins; the motorway badge comes first only when
        // motorways are the single wish.
        const QString expectedFirstBadge = avoidTolls ? noTolls : noHighways;
        QCOMPARE(out.routes->front()->badgeTitle, expectedFirstBadge);
    }

    void valhallaRoutesKeepTheWishes()
    {
        Rig rig;
        rig.server.on("POST", "/route", fileResponse("valhalla/li_schaan_vaduz__h0_t1_p0__it-IT.json"));
        Outcome out;
        rig.routing.calculateRoutesFrom(Coordinate(47.166, 9.51), Coordinate(47.14, 9.522), QString(), false, true,
                                        RoutingService::kNoCorridor, out.reportCompletion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.routes);
        // The toll wish was never made, so it stays nullopt, and the motorway wish counts as kept
        // because Valhalla itself supplied the routes.
        QCOMPARE(out.avoidance, report(std::nullopt, true));
        // A single request shows that no fallback took part.
        QCOMPARE(rig.server.requestCount(), 1);
    }

    void valhallaNearDuplicateIsDropped()
    {
        // The Monaco alternate is 68 m and 36 s away from the main trip.
        Rig rig;
        rig.server.on("POST", "/route", fileResponse("valhalla/mc_fontvieille_casino__h1_t0_p2000__it-IT.json"));
        Outcome out;
        rig.routing.calculateRoutesFrom(Coordinate(43.7305, 7.4165), Coordinate(43.7396, 7.4275), QString(), true, false,
                                        RoutingService::kNoCorridor, out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.routes);
        QCOMPARE(int(out.routes->size()), 1);
        // The route that is left is the main trip, so it was the alternate that was dropped and
        // not the other way round.
        QCOMPARE(out.routes->front()->totalDistance, 2309.0);
        QCOMPARE(out.routes->front()->steps->at(1)->instruction.isEmpty(), false);
    }

    // A failed Valhalla request falls back to OSRM with the wishes as exclusions; an answer that
    // says Valhalla has no route for the request falls back to plain OSRM routes at once.
    void valhallaFailuresFallBackToOsrm_data()
    {
        // The kinds fall into two groups, told apart by noRoute. Kinds 3 to 5 are Valhalla's
        // statement that the request cannot be met. The others are failures that say nothing about
        // the roads, so a fallback may still try to keep the wishes.
        QTest::addColumn<int>("kind"); // 0 reset, 1 not json, 2 empty 200, 3 442, 4 recorded 171, 5 recorded 170, 6 other error object
        QTest::addColumn<bool>("noRoute");
        QTest::addColumn<QString>("logLine");
        const QString noRoute = QStringLiteral("[RoutingService] Valhalla non trova itinerari che evitino pedaggi e autostrade: ");
        QTest::newRow("reset") << 0 << false << "[RoutingService] Valhalla network err: ";
        QTest::newRow("not-json") << 1 << false << "[RoutingService] Valhalla parse fallito: ";
        // An empty body counts as a network error even though the status was 200; it does not
        // reach the parser.
        QTest::newRow("empty-body") << 2 << false << "[RoutingService] Valhalla network err: ";
        QTest::newRow("no-path") << 3 << true << noRoute + "No path could be found for input, tento itinerari OSRM normali";
        QTest::newRow("far-outside") << 4 << true << noRoute + "No suitable edges near location, tento itinerari OSRM normali";
        QTest::newRow("unconnected") << 5 << true << noRoute + "Locations are in unconnected regions";
        // An error object by itself does not mean that there is no route. With a different error
        // code it is handled like an unusable answer.
        QTest::newRow("bad-request") << 6 << false
                                     << "[RoutingService] Valhalla parse fallito: Nessun percorso restituito da Valhalla, tento fallback OSRM";
    }
    void valhallaFailuresFallBackToOsrm()
    {
        QFETCH(int, kind);
        QFETCH(bool, noRoute);
        QFETCH(QString, logLine);
        Rig rig;
        switch (kind) {
        case 0:
            rig.server.on("POST", "/route", failing(FixtureHttpServer::Failure::Reset));
            break;
        case 1:
            rig.server.on("POST", "/route", FixtureHttpServer::text("Service Unavailable", 503));
            break;
        case 2:
            rig.server.on("POST", "/route", FixtureHttpServer::json(QByteArray()));
            break;
        case 3:
            rig.server.on("POST", "/route", FixtureHttpServer::json(R"({"error_code":442,"error":"No path could be found for input","status_code":400,"status":"Bad Request"})", 400));
            break;
        case 4:
            rig.server.on("POST", "/route", fileResponse("valhalla/err_far_outside__h1_t0_p2000__it-IT.json", 400));
            break;
        case 5:
            rig.server.on("POST", "/route", fileResponse("valhalla/err_unreachable__h1_t0_p2000__it-IT.json", 400));
            break;
        default:
            rig.server.on("POST", "/route", FixtureHttpServer::json(R"({"error_code":100,"error":"Failed to parse json request","status_code":400,"status":"Bad Request"})", 400));
            break;
        }
        // This OSRM server knows the excludable classes.
        rig.osrm(kPrimary, fileResponse("osrm/short_urban_gare_to_place_armes.json"));
        LogCapture log;
        Outcome out;
        // Both wishes are set, so each log line and each report has to speak of tolls and
        // motorways together.
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), true, true, RoutingService::kNoCorridor,
                                        out.reportCompletion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        QVERIFY(out.routes);
        QVERIFY(!out.error);
        // One OSRM request after Valhalla (which the network layer may try twice on a reset).
        const auto requests = rig.server.requests();
        QCOMPARE(requests.first().path, QStringLiteral("/route"));
        // The last but one request still being Valhalla's proves that exactly one OSRM request
        // followed, however often the first was retried.
        QCOMPARE(requests[requests.size() - 2].path, QStringLiteral("/route"));
        QVERIFY(requests.last().path.startsWith(kPrimary));
        if (noRoute) {
            // Plain OSRM routes, classified without the wishes, and the report says so.
            QCOMPARE(requests.last().query, kQuery);
            QCOMPARE(out.routes->front()->badgeTitle, QStringLiteral("⭐ Ottimale"));
            QCOMPARE(out.avoidance, report(false, false));
            QVERIFY(log.contains("[RoutingService] Impossibile evitare pedaggi e autostrade: mostrati itinerari normali"));
        } else {
            // OSRM accepted the exclusion, so the wishes count as kept: the report is true for
            // both and the badge is the one for toll-free routes.
            QCOMPARE(requests.last().query, kQuery + "&exclude=toll,motorway");
            QCOMPARE(out.routes->front()->badgeTitle, QStringLiteral("🌿 No Pedaggio"));
            QCOMPARE(out.avoidance, report(true, true));
            QVERIFY(!log.contains("[RoutingService] Impossibile evitare"));
        }
        // Makes sure that the failed Valhalla attempt does not deliver a completion of its own
        // after the fallback has delivered one.
        barrier(rig.routing);
        QCOMPARE(out.calls, 1);
    }

    // Each avoid combination reaches the OSRM fallback as its exclude classes, byte for byte.
    void fallbackExcludes_data()
    {
        QTest::addColumn<bool>("avoidTolls");
        QTest::addColumn<bool>("avoidHighways");
        QTest::addColumn<QByteArray>("rawPath");
        QTest::addColumn<QString>("badge");
        // The part common to the three rows. The exclusion comes last, with the classes separated
        // by a bare comma and toll before motorway.
        const QByteArray base = (kPrimary + "7.419600,43.738800;7.417400,43.733800?" + kQuery).toUtf8();
        QTest::newRow("tolls") << true << false << base + "&exclude=toll" << "🌿 No Pedaggio";
        QTest::newRow("motorways") << false << true << base + "&exclude=motorway" << "🍃 No Autostrada";
        QTest::newRow("both") << true << true << base + "&exclude=toll,motorway" << "🌿 No Pedaggio";
    }
    void fallbackExcludes()
    {
        QFETCH(bool, avoidTolls);
        QFETCH(bool, avoidHighways);
        QFETCH(QByteArray, rawPath);
        QFETCH(QString, badge);
        Rig rig;
        // An answer with status 503 is a completed exchange and, unlike a reset, is not retried by
        // the network layer, so the number of requests below can be exact.
        rig.server.on("POST", "/route", FixtureHttpServer::text("Service Unavailable", 503));
        rig.osrm(kPrimary, fileResponse("osrm/short_urban_gare_to_place_armes.json"));
        Outcome out;
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), avoidTolls, avoidHighways, RoutingService::kNoCorridor,
                                        out.reportCompletion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.routes);
        const auto requests = rig.server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[1].rawPath, rawPath);
        // Only the wishes made in this row get a value, so a report that fills in true for an
        // unasked wish would fail.
        QCOMPARE(out.avoidance, report(avoidTolls ? std::optional<bool>(true) : std::nullopt,
                                       avoidHighways ? std::optional<bool>(true) : std::nullopt));
        // A wish that was not made does not count against the report: one true and one nullopt are
        // still all honoured.
        QVERIFY(out.avoidance.allHonoured());
        QCOMPARE(out.routes->front()->badgeTitle, badge);
    }

    // A server that will not exclude (it refuses the parameter, or finds no route without those
    // roads) is asked again without exclude; the routes come with the wish marked as not kept.
    void refusedExcludeGivesPlainRoutes_data()
    {
        // The refusal selects how the handler behaves. In the last row the primary is down, so the
        // refusal and the repeated request both have to happen on the secondary.
        QTest::addColumn<bool>("avoidTolls");
        QTest::addColumn<bool>("avoidHighways");
        QTest::addColumn<int>("refusal"); // 0 exclude not supported, 1 no route without them, 2 primary down, secondary refuses
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("notHonoured");
        QTest::newRow("tolls-refused") << true << false << 0
                                       << "[RoutingService] Server primario OSRM non esclude toll (Exclude flag combination is not supported.): richiesta senza esclusioni"
                                       << "[RoutingService] Impossibile evitare i pedaggi: mostrati itinerari normali";
        QTest::newRow("motorways-refused") << false << true << 0
                                           << "[RoutingService] Server primario OSRM non esclude motorway ("
                                           << "[RoutingService] Impossibile evitare le autostrade: mostrati itinerari normali";
        // Here the exclusion is supported, but no route exists without the excluded roads. It is
        // treated like a refusal, with the server's message in the log instead of a final "no
        // route".
        QTest::newRow("both-no-route") << true << true << 1
                                       << "[RoutingService] Server primario OSRM non esclude toll,motorway (No route found between points): richiesta senza esclusioni"
                                       << "[RoutingService] Impossibile evitare pedaggi e autostrade: mostrati itinerari normali";
        QTest::newRow("secondary-refuses") << true << false << 2
                                           << "[RoutingService] Server secondario OSRM non esclude toll ("
                                           << "[RoutingService] Impossibile evitare i pedaggi: mostrati itinerari normali";
    }
    void refusedExcludeGivesPlainRoutes()
    {
        QFETCH(bool, avoidTolls);
        QFETCH(bool, avoidHighways);
        QFETCH(int, refusal);
        QFETCH(QString, logLine);
        QFETCH(QString, notHonoured);
        Rig rig;
        rig.server.on("POST", "/route", FixtureHttpServer::text("Service Unavailable", 503));
        const QByteArray routes = readFixture("osrm/short_urban_gare_to_place_armes.json");
        const QByteArray noRoute = readFixture("osrm/no_route_oneway_a8_reversed.json");
        // A handler is used because on() was given just one answer per path elsewhere in these
        // tests, while here the same path has to answer differently with and without the
        // exclusion.
        rig.server.setHandler([&](const FixtureHttpServer::Request &r) {
            if (r.method != "GET")
                return FixtureHttpServer::Response{0};
            // Has to be taken from the path, since both servers are played by the same fixture
            // server.
            const bool secondary = r.path.startsWith(kSecondary);
            // Resets each request to the primary, so the service never learns there whether
            // exclusions are supported.
            if (refusal == 2 && !secondary)
                return failing(FixtureHttpServer::Failure::Reset);
            if (r.query.contains("exclude="))
                return FixtureHttpServer::json(refusal == 1 ? noRoute : kExcludeRefused, 400);
            return FixtureHttpServer::json(routes);
        });
        LogCapture log;
        Outcome out;
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), avoidTolls, avoidHighways, RoutingService::kNoCorridor,
                                        out.reportCompletion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.routes);
        QVERIFY(!out.error);
        QVERIFY2(log.contains(logLine), qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains(notHonoured));
        // Each wish that was made is reported as false, even though routes were delivered without
        // an error.
        QCOMPARE(out.avoidance, report(avoidTolls ? std::optional<bool>(false) : std::nullopt,
                                       avoidHighways ? std::optional<bool>(false) : std::nullopt));
        // Regular routes, badged as such.
        QCOMPARE(out.routes->front()->badgeTitle, QStringLiteral("⭐ Ottimale"));
        const auto requests = rig.server.requests();
        // Valhalla, (the primary's resets,) then the refused exclude and the plain request.
        if (refusal != 2)
            QCOMPARE(requests.size(), 3);
        // The request without the exclusion goes back to the server that refused it, because that
        // one is known to answer; the chain does not move on or start over.
        const QString server = refusal == 2 ? kSecondary : kPrimary;
        QVERIFY(requests[requests.size() - 2].path.startsWith(server));
        QVERIFY(requests[requests.size() - 2].query.contains("&exclude="));
        QVERIFY(requests.last().path.startsWith(server));
        QCOMPARE(requests.last().query, kQuery);
    }

    // The column dropped is a set of bits: 1 for tolls and 2 for motorways, so 3 is both. The text
    // for both is one sentence of its own and not two notices joined.
    void avoidanceNotice_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("dropped"); // 1 tolls, 2 motorways, 3 both
        QTest::addColumn<QString>("text");
        QTest::newRow("it-tolls") << "it" << 1 << "Impossibile evitare i pedaggi: percorsi normali";
        QTest::newRow("it-motorways") << "it" << 2 << "Impossibile evitare le autostrade: percorsi normali";
        QTest::newRow("it-both") << "it" << 3 << "Impossibile evitare pedaggi e autostrade: percorsi normali";
        QTest::newRow("en-tolls") << "en" << 1 << "Could not avoid tolls: showing regular routes";
        QTest::newRow("en-motorways") << "en" << 2 << "Could not avoid highways: showing regular routes";
        QTest::newRow("en-both") << "en" << 3 << "Could not avoid tolls and highways: showing regular routes";
    }
    void avoidanceNotice()
    {
        QFETCH(QString, language);
        QFETCH(int, dropped);
        QFETCH(QString, text);
        Rig rig(language);
        // Starts with neither wish made and sets to false just those in dropped. With 2, tolls
        // stay nullopt and motorways become false.
        AvoidanceReport r;
        if (dropped & 1)
            r.avoidTollsHonoured = false;
        if (dropped & 2)
            r.avoidHighwaysHonoured = false;
        // The leading :: is needed because this test method has the same name and would otherwise
        // hide the free function.
        QCOMPARE(::avoidanceNotice(r, rig.localization), text);
        // A kept wish beside a dropped one is not mentioned; nothing to say when all are kept.
        if (dropped != 3) {
            // Marks the other wish as kept: for dropped 1 that is motorways, for 2 tolls. The text
            // must not change. With 3 no wish is left over to mark, so the case is passed by.
            AvoidanceReport mixed = r;
            (dropped == 1 ? mixed.avoidHighwaysHonoured : mixed.avoidTollsHonoured) = true;
            QCOMPARE(::avoidanceNotice(mixed, rig.localization), text);
        }
        QVERIFY(::avoidanceNotice(report(true, true), rig.localization).isEmpty());
        QVERIFY(::avoidanceNotice(AvoidanceReport(), rig.localization).isEmpty());
    }

    // Valhalla's answer is one of those that mean "no route", so OSRM is asked without exclusions
    // from the start. That gives one request to each of the three servers and no repetitions,
    // hence the count of 3.
    void valhallaAndOsrmBothFail()
    {
        Rig rig;
        rig.server.on("POST", "/route", fileResponse("valhalla/err_unreachable__h1_t0_p2000__it-IT.json", 400));
        rig.osrm(kPrimary, fileResponse("osrm/invalid_latitude.json", 400));
        rig.osrm(kSecondary, fileResponse("osrm/invalid_latitude.json", 400));
        Outcome out;
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), true, false, RoutingService::kNoCorridor, out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.error);
        // The caller sees the service's general error and none of the servers' own messages.
        QCOMPARE(out.error->code, -2);
        QCOMPARE(out.error->localizedDescription, QStringLiteral("Nessun itinerario trovato"));
        QCOMPARE(rig.server.requestCount(), 3);
    }

    // The variant that delivers one route instead of a list. From four alternatives it hands over
    // the first in rank, the fastest with 293.2 s.
    void singleRouteForm()
    {
        Rig rig;
        rig.server.on("GET", kPrimary + "7.430100,43.742000;7.427700,43.739600",
                      fileResponse("osrm/alternatives4_portier_to_casino.json"));
        int calls = 0;
        std::shared_ptr<RouteInfo> route;
        rig.routing.calculateRouteFrom(Coordinate(43.742, 7.4301), Coordinate(43.7396, 7.4277), QString(),
                                       [&](std::shared_ptr<RouteInfo> r, std::optional<Error> e) {
                                           ++calls;
                                           route = r;
                                           QVERIFY(!e);
                                       });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
        QVERIFY(route);
        QVERIFY(route->isPrimary);
        QCOMPARE(route->totalDuration, 293.2);

        // The second half asks for a pair without a registered answer: the completion must be
        // called once, with a null route and an error. The count is reset because both halves
        // share it.
        std::optional<Error> error;
        calls = 0;
        rig.routing.calculateRouteFrom(kGare, kPlaceArmes, QString(), [&](std::shared_ptr<RouteInfo> r, std::optional<Error> e) {
            ++calls;
            route = r;
            error = e;
        });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 5000);
        QVERIFY(!route);
        QVERIFY(error);
    }

    void requestsInFlightTogether()
    {
        Rig rig;
        FixtureHttpServer::Response slow = fileResponse("osrm/short_urban_gare_to_place_armes.json");
        // Only the first request is slow. Since it is also started first, a service that handled
        // one request at a time would deliver them in the wrong order.
        slow.delayMs = 300;
        rig.osrm(kPrimary, slow);
        rig.server.on("GET", kPrimary + "7.430100,43.742000;7.427700,43.739600",
                      fileResponse("osrm/alternatives4_portier_to_casino.json"));
        Outcome first, second;
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), first.completion());
        rig.routing.calculateRoutesFrom(Coordinate(43.742, 7.4301), Coordinate(43.7396, 7.4277), QString(), second.completion());
        QTRY_COMPARE_WITH_TIMEOUT(second.calls, 1, 5000);
        QCOMPARE(first.calls, 0); // the slow answer does not hold back the fast one
        QTRY_COMPARE_WITH_TIMEOUT(first.calls, 1, 5000);
        // The different numbers of routes show that each completion got the answer to its own
        // request.
        QCOMPARE(int(first.routes->size()), 1);
        QCOMPARE(int(second.routes->size()), 4);
    }

    // "Other routes" on the recorded trips: the plain routes, and the route through the via point
    // when it leads somewhere useful; the log says what became of it.
    void corridorRoutes_data()
    {
        QTest::addColumn<QString>("trip");
        // Kept as text because it appears with its sign in the log lines and in the names of the
        // recorded files; the test converts it to a number for the call.
        QTest::addColumn<QString>("offset");
        QTest::addColumn<int>("routes");
        QTest::addColumn<QString>("logLine");
        const QString monaco = QStringLiteral("monaco_fontvieille_to_montecarlo"), hills = QStringLiteral("hills_to_eze_coast");
        // Templates for the two outcomes once a route through the via point exists. The three
        // numbers are filled in by each row.
        const QString tooLong = QStringLiteral("l'itinerario per il punto di passaggio è lungo %1 m, più del doppio del "
                                               "migliore (%2 m; in comune il %3%); solo itinerari normali");
        const QString added = QStringLiteral("aggiunto l'itinerario per (%1): %2, in comune con il migliore per il %3%");
        // In the sea off Fontvieille: the nearest road is far from the point.
        QTest::newRow("monaco-0.30") << monaco << "-0.30" << 1
                                     << "la strada più vicina al punto di passaggio è a 325 m, oltre un terzo dello "
                                        "scostamento (880 m); solo itinerari normali";
        // Twice the best length is 7128 m, and 8377 m is more than that. The hills detour of 26098
        // m stays below twice the 20097.1 m of its plain route and is added.
        QTest::newRow("monaco+0.22") << monaco << "+0.22" << 1 << tooLong.arg("8377", "3564", "21");
        QTest::newRow("monaco+0.45") << monaco << "+0.45" << 1 << tooLong.arg("13559", "3564", "20");
        QTest::newRow("monaco+0.35") << monaco << "+0.35" << 1 << tooLong.arg("15503", "3564", "14");
        QTest::newRow("hills-0.30") << hills << "-0.30" << 2 << added.arg("43.758258, 7.380067", "26098 m, 2732 s", "77");
        QTest::newRow("hills+0.22") << hills << "+0.22" << 2 << added.arg("43.724837, 7.410601", "24961 m, 2739 s", "50");
        QTest::newRow("hills+0.45") << hills << "+0.45" << 1
                                    << "la strada più vicina al punto di passaggio è a 1666 m, oltre un terzo dello "
                                       "scostamento (4009 m); solo itinerari normali";
        QTest::newRow("hills+0.35") << hills << "+0.35" << 2 << added.arg("43.723454, 7.416532", "24873 m, 2723 s", "50");
    }
    void corridorRoutes()
    {
        QFETCH(QString, trip);
        QFETCH(QString, offset);
        QFETCH(int, routes);
        QFETCH(QString, logLine);
        // The trip's name selects the end points and, through CorridorFixtures::file(), the
        // recorded answers that go with them.
        const bool monaco = trip.startsWith("monaco");
        const Coordinate from = monaco ? CorridorFixtures::kFontvieille : CorridorFixtures::kHills;
        const Coordinate to = monaco ? CorridorFixtures::kMonteCarlo : CorridorFixtures::kEzeCoast;
        const CorridorFixtures fixtures;
        Rig rig;
        fixtures.serve(rig.server);
        LogCapture log;
        Outcome out;
        rig.routing.calculateRoutesFrom(from, to, QStringLiteral("Arrivo"), false, false, offset.toDouble(), out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.onMainThread);
        QVERIFY(out.routes);
        // The log prints the offset with its sign and two decimals, just as the rows spell it.
        QVERIFY2(log.contains("[RoutingService] Corridoio " + offset + ": " + logLine), qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains(QStringLiteral("[RoutingService] Itinerari finali OSRM calcolati: %1 percorsi").arg(routes)));
        QCOMPARE(int(out.routes->size()), routes);

        // The plain request, `nearest` for the via point, and the route through the road it found.
        const QString nearest = CorridorFixtures::file(trip, "offset" + offset + ".nearest");
        const QString via = CorridorFixtures::file(trip, "offset" + offset + ".via");
        const auto requests = rig.server.requests();
        QCOMPARE(QString::fromUtf8(requests[0].rawPath), fixtures.paths.value(CorridorFixtures::file(trip, "plain")));
        QVERIFY(requests[1].path.startsWith("/nearest/v1/driving/"));
        // The last part of the path is "longitude,latitude", so the two are swapped when the
        // coordinate is built. The 5 m leave room for small differences in computing the via
        // point.
        const QStringList asked = requests[1].path.section('/', -1).split(',');
        QVERIFY(geo::distance(Coordinate(asked[1].toDouble(), asked[0].toDouble()), fixtures.nearestPoint(nearest)) < 5.0);
        // Taken from the log because the number of requests depends on it: a road too far away
        // ends the matter after two, while a detour that is too long is only known to be so after
        // the third.
        const bool snappedFar = log.contains("la strada più vicina al punto di passaggio è a");
        QCOMPARE(requests.size(), snappedFar ? 2 : 3);
        // The path holds three coordinates, and waypoints=0;2 names only the first and the last as
        // waypoints, so the trip passes the via point without a stop there.
        if (!snappedFar)
            QCOMPARE(QString::fromUtf8(requests[2].rawPath), fixtures.paths.value(via) + "&waypoints=0;2");

        const RouteInfo &best = *out.routes->front();
        QCOMPARE(best.badgeTitle, QStringLiteral("⭐ Ottimale"));
        QVERIFY(!best.via);
        // What follows concerns the added detour, which the rows with one route do not have.
        if (routes == 1)
            return;
        // The detour, ranked and badged with the others, knows its via point; its costs follow its length.
        const RouteInfo &detour = *out.routes->back();
        // Reads the expected via point from the recorded lookup. Its location lists longitude
        // first, so at(1) is the latitude.
        const QJsonObject snapped = QJsonDocument::fromJson(readFixture("osrm/corridor/" + nearest)).object();
        const QJsonArray location = snapped["waypoints"].toArray().at(0)["location"].toArray();
        QVERIFY(detour.via && *detour.via == Coordinate(location.at(1).toDouble(), location.at(0).toDouble()));
        QCOMPARE(detour.routeIndex, 1u);
        QVERIFY(!detour.isPrimary);
        QCOMPARE(detour.badgeTitle, QStringLiteral("⚖️ Alternativa"));
        // The three detours that are added take between 2723 and 2739 s and share the same delay
        // in minutes. The part after the second plus is left open.
        QVERIFY(detour.deltaDescription.startsWith("+11 min • +"));
        QCOMPARE(detour.destinationTitle, QStringLiteral("Arrivo"));
        // Computed again from the detour's own length, so a cost copied from the best route would
        // fail.
        QCOMPARE(detour.fuelCost, rig.fuel.fuelCostForDistance(detour.totalDistance));
        QCOMPARE(detour.totalTripCost, detour.fuelCost + detour.tollCost);
        // The detour is joined from two legs but must read as one trip, with a departure at the
        // start and an arrival at the end.
        QCOMPARE(detour.steps->front()->type, QStringLiteral("depart"));
        QCOMPARE(detour.steps->back()->type, QStringLiteral("arrive"));
    }

    // A via point that leads nowhere: the plain routes, once, and the reason in the log.
    void corridorFallbacks_data()
    {
        // In the rows where the lookup of the road fails, via stays 0, the good recorded answer,
        // so the missing detour can only be due to the lookup.
        QTest::addColumn<int>("nearest"); // 0 recorded, 1 no road (400 NoSegment), 2 connection reset
        QTest::addColumn<int>("via");     // 0 recorded, 1 no route (400 NoRoute), 2 an error page
        QTest::addColumn<QString>("logLine");
        QTest::newRow("no road") << 1 << 0
                                 << "nessuna strada vicino al punto di passaggio (OSRM code: NoSegment (Could not find a "
                                    "matching segment for any coordinate.)); solo itinerari normali";
        QTest::newRow("nearest down") << 2 << 0 << "ricerca della strada più vicina fallita: ";
        QTest::newRow("no route") << 0 << 1
                                  << "nessun itinerario per il punto di passaggio (OSRM code: NoRoute); solo itinerari normali";
        QTest::newRow("error page") << 0 << 2 << "nessun itinerario per il punto di passaggio (";
    }
    void corridorFallbacks()
    {
        QFETCH(int, nearest);
        QFETCH(int, via);
        QFETCH(QString, logLine);
        const QString trip = QStringLiteral("hills_to_eze_coast");
        const CorridorFixtures fixtures;
        Rig rig;
        // The plain route is always answered; it is what has to remain when the detour fails.
        rig.server.on("GET", "/route/v1/driving/7.441741,43.762342;7.351074,43.716224",
                      fixtures.answer(CorridorFixtures::file(trip, "plain")));
        // Indexed by the column nearest, so the order of the entries must match the numbers given
        // there. The same goes for viaAnswers and the column via.
        const FixtureHttpServer::Response nearestAnswers[] = {
            fixtures.answer(CorridorFixtures::file(trip, "offset-0.30.nearest")),
            FixtureHttpServer::json(R"({"message":"Could not find a matching segment for any coordinate.","code":"NoSegment"})", 400),
            failing(FixtureHttpServer::Failure::Reset)};
        const FixtureHttpServer::Response viaAnswers[] = {
            fixtures.answer(CorridorFixtures::file(trip, "offset-0.30.via")),
            FixtureHttpServer::json(R"({"message":"No route found between points","code":"NoRoute"})", 400),
            FixtureHttpServer::text("<html>502 Bad Gateway</html>", 502, "text/html")};
        // The lookup asks about the computed via point, 7.377234,43.758942. The recorded answer
        // moves it to 7.380067,43.758258, and that point is the middle coordinate of the route
        // path registered next.
        rig.server.on("GET", "/nearest/v1/driving/7.377234,43.758942", nearestAnswers[nearest]);
        rig.server.on("GET", "/route/v1/driving/7.441741,43.762342;7.380067,43.758258;7.351074,43.716224", viaAnswers[via]);
        LogCapture log;
        Outcome out;
        rig.routing.calculateRoutesFrom(CorridorFixtures::kHills, CorridorFixtures::kEzeCoast, QString(), false, false, -0.3,
                                        out.completion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY(out.onMainThread);
        QVERIFY2(log.contains("[RoutingService] Corridoio -0.30: " + logLine), qPrintable(log.lines().join('\n')));
        // A failed detour is no error for the caller: the plain route arrives alone and carries no
        // via point.
        QVERIFY(out.routes && out.routes->size() == 1);
        QCOMPARE(out.routes->front()->totalDistance, 20097.1);
        QVERIFY(!out.routes->front()->via);
        // The plain routes must not be delivered once when they are ready and again when the
        // detour has failed.
        barrier(rig.routing);
        QCOMPARE(out.calls, 1);
    }

    // Avoiding tolls, the detour goes to Valhalla with the via point as a "through" location.
    void valhallaCorridor_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::addColumn<int>("routes");
        QTest::addColumn<QString>("logLine");
        // The recorded plain Valhalla trip nearest to this one (to the casino, 2.3 km).
        QTest::newRow("too long") << "valhalla/mc_fontvieille_casino__h1_t0_p2000__it-IT.json" << 1
                                  << "l'itinerario per il punto di passaggio è lungo 13384 m, più del doppio del migliore "
                                     "(2309 m; in comune il ";
        // The through trip is already the best route.
        QTest::newRow("on the best route") << "valhalla/corridor/monaco_fontvieille_to_montecarlo.offset+0.22.through.json" << 1
                                           << "l'itinerario per il punto di passaggio coincide per il 100% con il migliore: "
                                              "scartato come duplicato";
    }
    void valhallaCorridor()
    {
        QFETCH(QString, plain);
        QFETCH(int, routes);
        QFETCH(QString, logLine);
        const QByteArray plainBody = readFixture(plain);
        const QByteArray throughBody = readFixture("valhalla/corridor/monaco_fontvieille_to_montecarlo.offset+0.22.through.json");
        const CorridorFixtures fixtures;
        Rig rig;
        fixtures.serve(rig.server);
        // The handler comes before the answers that fixtures.serve() registered. Both Valhalla
        // requests use the same method and path, so only the body tells them apart.
        rig.server.setHandler([plainBody, throughBody](const FixtureHttpServer::Request &request) {
            FixtureHttpServer::Response none;
            // Status 0 leaves a request that is not handled here to the registered answers.
            none.status = 0;
            if (request.method == "POST" && request.path == "/route")
                return FixtureHttpServer::json(request.body.contains("through") ? throughBody : plainBody);
            // Matches the beginning of the longitude only, so the test does not depend on the last
            // decimals of the computed via point.
            if (request.path.startsWith("/nearest/v1/driving/7.4192"))
                return FixtureHttpServer::json(readFixture("osrm/corridor/monaco_fontvieille_to_montecarlo.offset+0.22.nearest.json"));
            return none;
        });
        LogCapture log;
        Outcome out;
        rig.routing.calculateRoutesFrom(CorridorFixtures::kFontvieille, CorridorFixtures::kMonteCarlo, QString(), true, false,
                                        0.22, out.reportCompletion());
        QTRY_COMPARE_WITH_TIMEOUT(out.calls, 1, 5000);
        QVERIFY2(log.contains("[RoutingService] Corridoio +0.22: " + logLine), qPrintable(log.lines().join('\n')));
        QVERIFY(out.routes);
        QCOMPARE(int(out.routes->size()), routes);
        QCOMPARE(out.routes->front()->badgeTitle, QStringLiteral("🌿 No Pedaggio"));
        // Dropping the detour does not affect the wish: the plain Valhalla routes still avoid
        // tolls.
        QCOMPARE(out.avoidance, report(true, std::nullopt));
        const auto requests = rig.server.requests();
        // The order is Valhalla for the plain routes, OSRM for the nearest road, since the lookup
        // goes to /nearest, and Valhalla again for the trip through it.
        QCOMPARE(requests.size(), 3);
        QVERIFY(!requests[0].body.contains("through"));
        QVERIFY(requests[1].path.startsWith("/nearest/v1/driving/"));
        // Trimmed because white space around the text in the fixture file is not part of the body
        // that is sent.
        QCOMPARE(requests[2].body, readFixture("valhalla/corridor/request.json").trimmed());
    }

    void successStartsTheTollLookup()
    {
        Rig rig;
        // With a key set, a successful calculation is followed by a request for the real toll
        // prices.
        rig.tolls.setApiKey(QStringLiteral("key-123456"));
        rig.osrm(kPrimary, fileResponse("osrm/short_urban_gare_to_place_armes.json"));
        rig.server.on("POST", TollGuruService::kPath, fileResponse("tollguru/gare_place_armes.json"));
        int updates = 0;
        QObject context;
        rig.env.notifications().addObserver(&context, kTollPricesUpdatedNotification, [&](const Notification &) { ++updates; });
        Outcome out;
        rig.routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), out.completion());
        // Waits for the notification and not for the completion, because the prices arrive after
        // the routes have been delivered.
        QTRY_COMPARE_WITH_TIMEOUT(updates, 1, 5000);
        QCOMPARE(out.calls, 1);
        // Read through the routes the caller already holds: the lookup updates those objects in
        // place, and the completion is not called a second time. The flag marks the toll as a real
        // price.
        QCOMPARE(out.routes->front()->tollCost, 2.5);
        QVERIFY(out.routes->front()->isTollCostExact);
        const auto requests = rig.server.requests();
        QCOMPARE(requests.size(), 2);
        // Compared as bytes, so the order of the keys, the compact form and the number format
        // without trailing zeros are fixed.
        QCOMPARE(requests[1].body, QByteArray(R"({"from":{"lat":43.7388,"lng":7.4196},"to":{"lat":43.7338,"lng":7.4174},"vehicleType":"2AxlesAuto"})"));
    }

    void deletedServiceDropsLateAnswers()
    {
        // Built by hand instead of with a Rig, because the routing service has to be destroyed
        // while everything it uses lives on.
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        LocalizationManager localization(env.env(), [] { return QStringList{QStringLiteral("it-IT")}; });
        FuelPriceService fuel(env.env());
        TollGuruService tolls(env.env(), localization, fuel);
        FixtureHttpServer::Response slow = fileResponse("osrm/short_urban_gare_to_place_armes.json");
        // Keeps the answer back long enough for the service to be deleted while the request is
        // still open.
        slow.delayMs = 200;
        server.on("GET", kPrimary + "7.419600,43.738800;7.417400,43.733800", slow);
        // Declared outside the inner block, so a completion that came too late would still write
        // to a living object and be counted.
        Outcome out;
        {
            RoutingService routing(env.env(), localization, fuel, tolls);
            routing.calculateRoutesFrom(kGare, kPlaceArmes, QString(), out.completion());
            // Without this wait the service could be deleted before the request was sent, and the
            // test would not cover an answer that is under way.
            QVERIFY(server.waitForRequests(1));
        }
        // The session's destruction cancelled the request; nothing reaches the main queue.
        QCoreApplication::processEvents();
        QCOMPARE(out.calls, 0);
    }
};

// As with any Q_OBJECT class defined in a .cpp file, the .moc include after it supplies the
// generated code and has to follow the class.
TREVALO_TEST(RoutingServiceTest)
#include "test_routing_service.moc"
