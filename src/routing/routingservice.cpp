/*
 * Asks the routing servers for routes, turns their answers into a classified RouteList and hands
 * it to a completion with a report on the avoidance wishes. A shared Request passes through
 * dispatch, which picks Valhalla when tolls or motorways are to be avoided and OSRM otherwise;
 * sendOsrm moves on from the primary to the secondary server. Answers are parsed in a first
 * callback on the session's thread, and a second callback decides the next step. Routes found go
 * through enrichWithAlternativeCorridors, which may add one more, before finishWithRoutes;
 * finishWithError ends requests that found nothing.
 */
#include "routing/routingservice.h"

#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/httpsession.h"
#include "platform/log.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/corridor.h"
#include "routing/instructiontext.h"
#include "routing/osrmparser.h"
#include "routing/routeclassification.h"
#include "routing/valhallaparser.h"
#include "speech/localizationmanager.h"

#include <QJsonDocument>
#include <QJsonObject>

// Everything one request needs travels with it; the service keeps no per-request state.
struct RoutingService::Request {
    // Both ends are set even when `points` is filled: the parsers take the destination from `to`,
    // and the toll lookup needs the two of them.
    Coordinate from;
    Coordinate to;
    QString title;
    // A signed ratio, not metres: Corridor::offsetMeters turns it into metres for the given start
    // and destination.
    double corridorOffset = 0.0;
    // The wishes as asked. They stay set when a fallback gives up on them, because
    // finishWithRoutes reads them to know which members of the report to fill; whether they were
    // kept reaches it as a separate argument.
    bool avoidTolls = false;
    bool avoidHighways = false;
    QString exclude; // road classes the OSRM requests leave out; empty: plain requests
    std::vector<Coordinate> points; // a route along these (from, pass-through points, to); empty: from → to
    RoutesReportCompletion completion;
    // Transport errors only, one per OSRM server. An empty body counts as no data but brings no
    // error, so these can stay empty although both servers failed.
    std::optional<Error> primaryError;
    std::optional<Error> secondaryError;
};

namespace {
void log(const QString &text)
{
    Log::line("RoutingService", text);
}

// "+0.22", "-0.30": the corridor in the log lines.
QString corridorName(double ratio)
{
    return QString::asprintf("%+.2f", ratio);
}

QString coordinateText(double degrees)
{
    // Six decimals are about 0.11 m of latitude: 45.1234567 is written as "45.123457".
    return QString::number(degrees, 'f', 6);
}

QString describe(const std::optional<Error> &error, const QString &none)
{
    // `none` covers the answers that failed without a transport error, such as an empty body.
    return error ? error->localizedDescription : none;
}

// A completion that takes no report.
RoutingService::RoutesReportCompletion ignoringReport(RoutingService::RoutesCompletion completion)
{
    // The wrapper itself is never empty, so the checks in finishWithRoutes and finishWithError
    // pass even when the caller gave no completion. The check has to be repeated in here.
    return [completion = std::move(completion)](std::optional<RouteList> routes, std::optional<Error> error, AvoidanceReport) {
        if (completion)
            completion(std::move(routes), std::move(error));
    };
}

// What the avoid wishes are called in the log lines.
QString wishesText(bool avoidTolls, bool avoidHighways)
{
    // At least one of the two must be true: with both false the text would name the motorways.
    if (avoidTolls && avoidHighways)
        return QStringLiteral("pedaggi e autostrade");
    return avoidTolls ? QStringLiteral("i pedaggi") : QStringLiteral("le autostrade");
}

// An OSRM answer to a request with exclude that says the server will not exclude those classes
// (it refuses the parameter, or finds no route without them): its message, else none.
std::optional<QString> excludeRefusal(const HttpResponse &response)
{
    // Any other status goes on to the normal parser, so a server that is merely failing does not
    // make the request lose its exclusions.
    if (response.statusCode != 400)
        return std::nullopt;
    // A body that is not a JSON object gives an empty object here, hence an empty message and
    // code, and the answer is not taken for a refusal.
    const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
    const QString message = answer.value(QStringLiteral("message")).toString();
    // NoRoute counts whatever the message says. The message returned may then be empty, but the
    // optional still holds a value, and that is what callers test.
    if (message.contains(QStringLiteral("exclude"), Qt::CaseInsensitive)
        || answer.value(QStringLiteral("code")).toString() == QLatin1String("NoRoute"))
        return message;
    return std::nullopt;
}

// One server's answer, parsed on the session's thread.
struct Answer {
    std::optional<Error> error; // transport error
    // Checked before anything else: when it is set, the members below keep their defaults.
    bool noData = false;        // no answer to parse (transport error or empty body)
    std::optional<RouteList> routes;
    Error parseError;
    // Looked for only when no routes were parsed. It separates "nothing keeps the wishes" from an
    // unreadable answer, and the two lead to different fallbacks.
    std::optional<QString> noRoute;        // Valhalla: no route keeps the wishes
    std::optional<QString> excludeRefused; // OSRM: the server will not exclude the classes asked for
};

// Parses a whole Valhalla answer into one classified list. It returns no value both when the
// parser fails and when the answer holds no trip, so a list that is returned has at least one
// route.
std::optional<RouteList> parseValhalla(const QByteArray &data, const Coordinate &destination, const QString &title,
                                       bool avoidTolls, bool avoidHighways, const LocalizationManager &localization,
                                       FuelPriceService &fuelPrices, Error *error)
{
    ValhallaParser::Context context{destination, title, &fuelPrices, localization.isItalian()};
    auto trips = ValhallaParser::parseTrips(data, context, error);
    if (!trips)
        return std::nullopt;
    RouteList routes;
    // The main trip goes in first and unconditionally; each alternate then passes through
    // appendUniqueRoute, which sees the routes collected so far. An answer with alternates but no
    // main trip still gives a result.
    if (trips->main)
        routes.push_back(trips->main);
    for (auto &alternate : trips->alternates)
        RouteClassification::appendUniqueRoute(alternate, routes);
    if (routes.empty()) {
        if (error)
            *error = Error(QStringLiteral("RoutingService"), -2, QStringLiteral("Nessun percorso restituito da Valhalla"));
        return std::nullopt;
    }
    // Done last, when the list is complete, since indices and classification depend on which
    // routes are in it.
    RouteClassification::reindexAndClassifyRoutes(routes, avoidTolls, avoidHighways, localization);
    return routes;
}

// Unlike parseValhalla, this can return an empty list: no value means the answer could not be
// parsed, an empty list that it held no route. The classification here knows of no wishes;
// sendOsrm repeats it with them when the request carried exclusions.
std::optional<RouteList> parseOsrm(const QByteArray &data, const Coordinate &destination, const QString &title,
                                   const LocalizationManager &localization, FuelPriceService &fuelPrices, Error *error)
{
    OsrmParser::Context context{destination, title, localization.isItalian(), &fuelPrices};
    auto routes = OsrmParser::parseRoutes(data, context, error);
    if (routes)
        RouteClassification::reindexAndClassifyRoutes(*routes, false, false, localization);
    return routes;
}
} // namespace

RoutingService::RoutingService(ServiceEnv env, LocalizationManager &localization, FuelPriceService &fuelPrices,
                               TollGuruService &tolls)
    : m_env(env), m_localization(localization), m_fuelPrices(fuelPrices), m_tolls(tolls)
{
    HttpSessionConfig config;
    config.name = QStringLiteral("RoutingService");
    // Default of the session. The requests sent below each load m_timeoutMs when they are built,
    // so a changed timeout applies from the next request on, fallbacks included.
    config.timeoutMs = kTimeoutMs;
    config.headers = {{"User-Agent", HttpSession::userAgent("RoutingService")}};
    m_session = std::make_unique<HttpSession>(config);
}

RoutingService::~RoutingService() = default;

RoutingService &RoutingService::sharedService()
{
    // Never released: the process ends with it, and no destructor runs after the application.
    static auto *service = new RoutingService(ServiceEnv::production(), LocalizationManager::sharedManager(),
                                              FuelPriceService::sharedService(), TollGuruService::sharedService());
    return *service;
}

void RoutingService::calculateRoutesFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle,
                                         bool avoidTolls, bool avoidHighways, double corridorOffset,
                                         RoutesReportCompletion completion)
{
    // "NO" means that kind of road is to be avoided, "SI" that it is allowed.
    log(QString::asprintf("Calcolo itinerario da (%.4f, %.4f) a (%.4f, %.4f) [Pedaggi: %s, Autostrade: %s]", from.latitude,
                          from.longitude, to.latitude, to.longitude, avoidTolls ? "NO" : "SI", avoidHighways ? "NO" : "SI"));
    // Shared because the request outlives this call: the callbacks of each server tried hold it
    // until the completion has run.
    auto request = std::make_shared<Request>();
    request->from = from;
    request->to = to;
    request->title = destinationTitle;
    request->corridorOffset = corridorOffset;
    request->avoidTolls = avoidTolls;
    request->avoidHighways = avoidHighways;
    request->completion = std::move(completion);
    dispatch(std::move(request));
}

// OSRM for plain requests, Valhalla when something is to be avoided.
void RoutingService::dispatch(std::shared_ptr<Request> request)
{
    if (!request->avoidTolls && !request->avoidHighways) {
        startOsrm(std::move(request));
        return;
    }

    HttpRequest http;
    http.url = QUrl(m_env.deployment->valhallaURL + QLatin1String(ValhallaParser::kPath));
    http.method = "POST";
    http.headers = {{"Content-Type", "application/json"}};
    http.timeoutMs = m_timeoutMs.load();
    // A request through several points sends them all; otherwise only the two ends travel. The
    // wishes go along in both cases.
    http.body = request->points.empty()
        ? ValhallaParser::requestBody(request->from, request->to, request->avoidTolls, request->avoidHighways,
                                      m_localization.isItalian())
        : ValhallaParser::throughRequestBody(request->points, request->avoidTolls, request->avoidHighways,
                                             m_localization.isItalian());
    // The first callback runs on the session's thread and takes copies of the request's values
    // instead of the request, since the second callback and the fallbacks write to it. Only the
    // finished Answer passes between the two.
    m_session->fetch(
        http, m_lifetime,
        [to = request->to, title = request->title, avoidTolls = request->avoidTolls, avoidHighways = request->avoidHighways,
         &localization = m_localization,
         &fuelPrices = m_fuelPrices](const HttpResponse &response, const std::optional<Error> &error) {
            Answer answer;
            answer.error = error;
            answer.noData = error || response.body.isEmpty();
            if (answer.noData)
                return answer;
            answer.routes = parseValhalla(response.body, to, title, avoidTolls, avoidHighways, localization, fuelPrices,
                                          &answer.parseError);
            if (!answer.routes || answer.routes->empty())
                answer.noRoute = ValhallaParser::noRouteMessage(response.body);
            return answer;
        },
        [this, request](Answer answer) {
            // The fallback keeps the wishes as OSRM exclusions; a server that refuses them gives plain routes.
            const QString exclude = OsrmParser::excludeClasses(request->avoidTolls, request->avoidHighways);
            // The order of these checks matters: without data there is nothing to parse, and a "no
            // route" answer must be told from a parse failure. No data and a parse failure fall
            // back to OSRM with exclusions; "no route" falls back without them.
            if (answer.noData) {
                log(QStringLiteral("Valhalla network err: %1, tento fallback OSRM")
                        .arg(describe(answer.error, QStringLiteral("nessun dato"))));
                request->exclude = exclude;
                startOsrm(request);
                return;
            }
            if (answer.routes && !answer.routes->empty()) {
                log(QStringLiteral("Valhalla ha calcolato %1 itinerari con successo").arg(answer.routes->size()));
                // The `true` given to finishWithRoutes says the wishes were kept, as the request
                // body carried them. It also holds for a corridor route added on the way, because
                // that one is asked of Valhalla with the same wishes.
                enrichWithAlternativeCorridors(request, std::move(*answer.routes), CorridorServer::Valhalla,
                                               [this, request](RouteList finalRoutes) {
                                                   finishWithRoutes(request, std::move(finalRoutes), true);
                                               });
                return;
            }
            // Valhalla found no route that avoids them: OSRM's exclusions would find none either.
            if (answer.noRoute) {
                // The two-argument form of arg() fills both places in one pass, so a "%1" inside
                // the server's message is not replaced. `exclude` stays empty here, which makes
                // the OSRM request a plain one and the report say the wishes were dropped.
                log(QStringLiteral("Valhalla non trova itinerari che evitino %1: %2, tento itinerari OSRM normali")
                        .arg(wishesText(request->avoidTolls, request->avoidHighways), *answer.noRoute));
                startOsrm(request);
                return;
            }
            log(QStringLiteral("Valhalla parse fallito: %1, tento fallback OSRM").arg(answer.parseError.localizedDescription));
            request->exclude = exclude;
            startOsrm(request);
        });
}

void RoutingService::calculateRoutesFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle,
                                         bool avoidTolls, bool avoidHighways, double corridorOffset,
                                         RoutesCompletion completion)
{
    calculateRoutesFrom(from, to, destinationTitle, avoidTolls, avoidHighways, corridorOffset,
                        ignoringReport(std::move(completion)));
}

void RoutingService::calculateRoutesFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle,
                                         RoutesCompletion completion)
{
    calculateRoutesFrom(from, to, destinationTitle, false, false, kNoCorridor, std::move(completion));
}

// Goes straight to OSRM without dispatch: no wishes are set, so Valhalla could not be chosen, and
// `exclude` stays empty.
void RoutingService::calculateRoutesFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle,
                                         double corridorOffset, RoutesCompletion completion)
{
    auto request = std::make_shared<Request>();
    request->from = from;
    request->to = to;
    request->title = destinationTitle;
    request->corridorOffset = corridorOffset;
    request->completion = ignoringReport(std::move(completion));
    startOsrm(std::move(request));
}

void RoutingService::calculateRouteFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle,
                                        RouteCompletion completion)
{
    // The list arrives already classified, so its first route is the one handed on. On failure the
    // route is null, and the pointer is what a caller should test.
    calculateRoutesFrom(from, to, destinationTitle,
                        [completion = std::move(completion)](std::optional<RouteList> routes, std::optional<Error> error) {
                            if (!completion)
                                return;
                            if (error || !routes || routes->empty())
                                completion(nullptr, error);
                            else
                                completion(routes->front(), std::nullopt);
                        });
}

// Asks for a route along the given points, the first being the start and the last the destination.
// corridorOffset keeps its 0.0: a corridor route is requested with the start, one via point and
// the destination, and would leave out the points in between.
void RoutingService::calculateRouteThrough(const std::vector<Coordinate> &points, const QString &destinationTitle,
                                           bool avoidTolls, bool avoidHighways, RoutesReportCompletion completion)
{
    auto request = std::make_shared<Request>();
    request->completion = std::move(completion);
    // One point or none makes no route. The error is posted to the main queue instead of being
    // delivered from inside this call, so the caller gets it the same asynchronous way as other
    // results.
    if (points.size() < 2) {
        MainQueue::async(m_lifetime, [this, request] {
            finishWithError(request, Error(QStringLiteral("RoutingService"), -2, QStringLiteral("Nessun itinerario trovato")));
        });
        return;
    }
    request->from = points.front();
    request->to = points.back();
    request->points = points;
    request->title = destinationTitle;
    request->avoidTolls = avoidTolls;
    request->avoidHighways = avoidHighways;
    log(QString::asprintf("Calcolo itinerario attraverso %d punti da (%.4f, %.4f) a (%.4f, %.4f) [Pedaggi: %s, Autostrade: %s]",
                          int(points.size()), request->from.latitude, request->from.longitude, request->to.latitude,
                          request->to.longitude, avoidTolls ? "NO" : "SI", avoidHighways ? "NO" : "SI"));
    dispatch(std::move(request));
}

// Entry to the OSRM chain, for plain requests and for the fallbacks from Valhalla alike. It begins
// with the primary server; `exclude` must be set before the call, since sendOsrm reads it while
// building the address.
void RoutingService::startOsrm(std::shared_ptr<Request> request)
{
    log(QString::asprintf("Richiesta itinerari OSRM da (%.4f, %.4f) a (%.4f, %.4f) con offset %.2f", request->from.latitude,
                          request->from.longitude, request->to.latitude, request->to.longitude, request->corridorOffset));
    sendOsrm(std::move(request), false);
}

// One attempt at one server; the second callback calls this again for the next attempt. Exclusions
// can be dropped once and the server changed once, so a request makes at most three attempts. For
// example: primary refuses the exclusions, primary plain gives no data, secondary plain.
void RoutingService::sendOsrm(std::shared_ptr<Request> request, bool secondary)
{
    const QString base = secondary ? m_env.deployment->osrmSecondaryURL : m_env.deployment->osrmPrimaryURL;
    const char *path = secondary ? OsrmParser::kSecondaryPath : OsrmParser::kPrimaryPath;
    const QString address = request->points.empty()
        ? OsrmParser::requestAddress(base, path, request->from, request->to, request->exclude)
        : OsrmParser::throughRequestAddress(base, path, request->points, request->exclude);
    HttpRequest http;
    http.url = QUrl(address);
    http.timeoutMs = m_timeoutMs.load();
    m_session->fetch(
        http, m_lifetime,
        [to = request->to, title = request->title, excluded = !request->exclude.isEmpty(),
         avoidTolls = request->avoidTolls, avoidHighways = request->avoidHighways,
         &localization = m_localization, &fuelPrices = m_fuelPrices](const HttpResponse &response,
                                                                     const std::optional<Error> &error) {
            Answer answer;
            answer.error = error;
            answer.noData = error || response.body.isEmpty();
            if (answer.noData)
                return answer;
            // Looked at only when exclusions were sent. After a refusal the retry is plain, so it
            // cannot be taken for a refusal again and the retries end.
            if (excluded) {
                answer.excludeRefused = excludeRefusal(response);
                if (answer.excludeRefused)
                    return answer;
            }
            // This also classifies the routes without the wishes, which is right for a plain
            // request and is redone just below for one with exclusions.
            answer.routes = parseOsrm(response.body, to, title, localization, fuelPrices, &answer.parseError);
            // Routes without the excluded classes keep the wishes, and are ranked by them.
            if (answer.routes && !answer.routes->empty() && excluded)
                RouteClassification::reindexAndClassifyRoutes(*answer.routes, avoidTolls, avoidHighways, localization);
            return answer;
        },
        [this, request, secondary](Answer answer) {
            if (answer.noData) {
                const QString why = describe(answer.error, QStringLiteral("nessun dato"));
                if (!secondary) {
                    log(QStringLiteral("Errore server primario OSRM: %1, tento server secondario...").arg(why));
                    // Kept for later: if the secondary server answers without a usable route, this
                    // is the error the caller gets.
                    request->primaryError = answer.error;
                    sendOsrm(request, true);
                } else {
                    log(QStringLiteral("Errore anche su server secondario: %1").arg(why));
                    request->secondaryError = answer.error;
                    // The latest transport error wins, then the primary's, then a general "no
                    // route" for servers that sent empty bodies. If the primary timed out and the
                    // secondary refused the connection, the caller sees the refusal.
                    finishWithError(request, request->secondaryError ? *request->secondaryError
                                             : request->primaryError ? *request->primaryError
                                                                     : Error(QStringLiteral("RoutingService"), -2,
                                                                             QStringLiteral("Nessun itinerario trovato")));
                }
                return;
            }
            if (answer.excludeRefused) {
                log(QStringLiteral("Server %1 OSRM non esclude %2 (%3): richiesta senza esclusioni")
                        .arg(secondary ? QStringLiteral("secondario") : QStringLiteral("primario"), request->exclude,
                             *answer.excludeRefused));
                // Cleared on the shared request, so the change lasts: the retry, a later move to
                // the secondary server and the corridor request are all plain, and
                // finishWithRoutes is told that the wishes were not kept.
                request->exclude.clear();
                // The same server again, not the next one: it did answer, and only the exclusions
                // stood in the way.
                sendOsrm(request, secondary);
                return;
            }
            if (answer.routes && !answer.routes->empty()) {
                enrichWithAlternativeCorridors(
                    request, std::move(*answer.routes), secondary ? CorridorServer::OsrmSecondary : CorridorServer::OsrmPrimary,
                    [this, request, secondary](RouteList finalRoutes) {
                        log(secondary ? QStringLiteral("Itinerari finali secondario: %1 percorsi").arg(finalRoutes.size())
                                      : QStringLiteral("Itinerari finali OSRM calcolati: %1 percorsi").arg(finalRoutes.size()));
                        // `exclude` is read when the corridor work is over and tells whether the
                        // routes were found with exclusions. For a request without wishes this
                        // passes false, which has no effect because the report is filled only for
                        // wishes asked for.
                        finishWithRoutes(request, std::move(finalRoutes), !request->exclude.isEmpty());
                    });
                return;
            }
            // A list that exists but is empty was parsed correctly, so there is no parse error to
            // quote. Both cases move on to the secondary server.
            const QString why = answer.routes ? QStringLiteral("nessuno") : answer.parseError.localizedDescription;
            if (!secondary) {
                log(QStringLiteral("Server primario OSRM ha restituito errore di parsing: %1").arg(why));
                sendOsrm(request, true);
            } else {
                log(QStringLiteral("Server secondario errore parsing: %1").arg(why));
                // Parse errors never reach the caller: only transport errors or "no route".
                finishWithError(request, request->primaryError ? *request->primaryError
                                                               : Error(QStringLiteral("RoutingService"), -2,
                                                                       QStringLiteral("Nessun itinerario trovato")));
            }
        });
}

// Last step of a successful request. `wishesKept` covers all the wishes together: with tolls to be
// avoided and plain routes found, avoidTollsHonoured becomes false while avoidHighwaysHonoured is
// left unset, as nobody asked for it.
void RoutingService::finishWithRoutes(std::shared_ptr<Request> request, RouteList routes, bool wishesKept)
{
    AvoidanceReport report;
    if (request->avoidTolls)
        report.avoidTollsHonoured = wishesKept;
    if (request->avoidHighways)
        report.avoidHighwaysHonoured = wishesKept;
    if (!report.allHonoured())
        log(QStringLiteral("Impossibile evitare %1: mostrati itinerari normali")
                .arg(wishesText(report.tollsDropped(), report.highwaysDropped())));
    // The list holds shared pointers, so the toll service and the caller work on the same
    // RouteInfo objects. The completion is called without waiting for a toll result to be handed
    // to this code.
    m_tolls.requestTollForRoutes(routes, request->from, request->to);
    if (request->completion)
        request->completion(routes, std::nullopt, report);
}

void RoutingService::finishWithError(std::shared_ptr<Request> request, Error error)
{
    // The report stays empty even when wishes were asked for: without routes there is nothing to
    // say about them.
    if (request->completion)
        request->completion(std::nullopt, error, AvoidanceReport());
}

namespace {
// The `nearest` answer for a via point, parsed on the session's thread.
struct NearestAnswer {
    std::optional<Error> error; // transport error
    bool noData = false;
    // Set only when a road was found; without it, `why` or the transport error explains the
    // failure.
    std::optional<Coordinate> snapped;
    QString why;
    bool noRoad = false; // the server found no road near the point
};

// The route through the via point and what became of it, worked out on the session's thread:
// nobody else holds the plain routes until the request's completion.
struct CorridorAnswer {
    std::optional<Error> error;
    bool noData = false;
    std::shared_ptr<RouteInfo> corridor;
    QString why;
    // Meaningful only when `corridor` is set: addRoute fills it, and the earlier exits skip that
    // call.
    Corridor::Verdict verdict;
    RouteList routes; // the plain routes, and the corridor route when it is kept, classified again
};
} // namespace

// Tries to add one route through a point beside the direct line, in two requests: the nearest road
// to that point, then a route through it. It can only add to the result: each failure on the way
// is logged and `done` gets the plain routes, so the request still succeeds.
void RoutingService::enrichWithAlternativeCorridors(std::shared_ptr<Request> request, RouteList routes,
                                                    CorridorServer server, std::function<void(RouteList)> done)
{
    const double ratio = request->corridorOffset;
    // Without a detour `done` runs at once, inside this call. The check for an empty list also
    // lets the later step read the first route as the best one.
    if (!Corridor::isDetour(ratio) || routes.empty()) {
        done(std::move(routes));
        return;
    }
    const Coordinate via = Corridor::viaPoint(request->from, request->to, ratio);
    // The distance in metres serves as the yardstick below for how far the snapped point may lie
    // from the computed one.
    const double offset = Corridor::offsetMeters(request->from, request->to, ratio);
    log(QStringLiteral("Corridoio %1: punto di passaggio (%2, %3) a %4 m dalla linea")
            .arg(corridorName(ratio), coordinateText(via.latitude), coordinateText(via.longitude))
            .arg(offset, 0, 'f', 0));
    // `nearest` is an OSRM service: Valhalla's requests ask the primary for it.
    const bool secondary = server == CorridorServer::OsrmSecondary;
    HttpRequest http;
    http.url = QUrl(OsrmParser::nearestAddress(secondary ? m_env.deployment->osrmSecondaryURL : m_env.deployment->osrmPrimaryURL,
                                               secondary ? OsrmParser::kSecondaryNearestPath : OsrmParser::kPrimaryNearestPath,
                                               via));
    http.timeoutMs = m_timeoutMs.load();
    m_session->fetch(
        http, m_lifetime,
        [](const HttpResponse &response, const std::optional<Error> &error) {
            NearestAnswer answer;
            answer.error = error;
            answer.noData = error || response.body.isEmpty();
            if (!answer.noData)
                answer.snapped = OsrmParser::parseNearest(response.body, &answer.why, &answer.noRoad);
            return answer;
        },
        [this, request, routes = std::move(routes), server, via, offset, done = std::move(done)](NearestAnswer answer) {
            const QString name = corridorName(request->corridorOffset);
            // Covers a transport error, an unreadable answer and a point with no road near it.
            // Only the log line differs, since "no road" is a valid answer and not a failed
            // search.
            if (!answer.snapped) {
                if (answer.noRoad)
                    log(QStringLiteral("Corridoio %1: nessuna strada vicino al punto di passaggio (%2); solo itinerari normali")
                            .arg(name, answer.why));
                else
                    log(QStringLiteral("Corridoio %1: ricerca della strada più vicina fallita: %2; solo itinerari normali")
                            .arg(name, answer.noData ? describe(answer.error, QStringLiteral("nessun dato")) : answer.why));
                // The captures of this callback are const, so the list is copied here; that copies
                // the shared pointers, not the routes.
                done(routes);
                return;
            }
            // A road much farther than that (the point fell into the sea, say) marks another corridor.
            const double moved = geo::distance(via, *answer.snapped);
            // The limit grows with the offset. Taking the third that the log line speaks of, an
            // offset of 9000 m allows a shift of 3000 m: a road 2500 m away is accepted, one 3500
            // m away is not.
            if (moved > Corridor::kMaxSnapShare * offset) {
                log(QStringLiteral("Corridoio %1: la strada più vicina al punto di passaggio è a %2 m, oltre un terzo "
                                   "dello scostamento (%3 m); solo itinerari normali")
                        .arg(name)
                        .arg(moved, 0, 'f', 0)
                        .arg(offset, 0, 'f', 0));
                done(routes);
                return;
            }
            // From here on the snapped point is the via point; the computed one has served its
            // purpose.
            requestCorridorRoute(request, routes, server, *answer.snapped, done);
        });
}

// Second half of the corridor work: asks the server that gave the plain routes for one through
// `via`, compares it with them and calls `done` with the resulting list. `routes` must not be
// empty, which enrichWithAlternativeCorridors ensures.
void RoutingService::requestCorridorRoute(std::shared_ptr<Request> request, RouteList routes, CorridorServer server,
                                          Coordinate via, std::function<void(RouteList)> done)
{
    const bool valhalla = server == CorridorServer::Valhalla;
    const bool secondary = server == CorridorServer::OsrmSecondary;
    HttpRequest http;
    http.timeoutMs = m_timeoutMs.load();
    if (valhalla) {
        http.url = QUrl(m_env.deployment->valhallaURL + QLatin1String(ValhallaParser::kPath));
        http.method = "POST";
        http.headers = {{"Content-Type", "application/json"}};
        http.body = ValhallaParser::requestBody(request->from, request->to, request->avoidTolls, request->avoidHighways,
                                                m_localization.isItalian(), via);
    } else {
        // Uses `exclude` as it stands now: if the server refused the exclusions earlier, it is
        // empty and this request is plain like the others.
        http.url = QUrl(OsrmParser::viaRequestAddress(
            secondary ? m_env.deployment->osrmSecondaryURL : m_env.deployment->osrmPrimaryURL,
            secondary ? OsrmParser::kSecondaryPath : OsrmParser::kPrimaryPath, request->from, via, request->to,
            request->exclude));
    }
    // Ranked as the plain routes were: by the wishes when they keep them.
    const bool byWishes = valhalla || !request->exclude.isEmpty();
    m_session->fetch(
        http, m_lifetime,
        [routes, valhalla, via, to = request->to, title = request->title, avoidTolls = byWishes && request->avoidTolls,
         avoidHighways = byWishes && request->avoidHighways, &localization = m_localization,
         &fuelPrices = m_fuelPrices](const HttpResponse &response, const std::optional<Error> &error) {
            CorridorAnswer answer;
            answer.error = error;
            answer.noData = error || response.body.isEmpty();
            // Filled before the first early return, so that the plain routes reach `done` whatever
            // goes wrong with the corridor.
            answer.routes = routes;
            if (answer.noData)
                return answer;
            Error parseError;
            if (valhalla) {
                ValhallaParser::Context context{to, title, &fuelPrices, localization.isItalian()};
                if (auto trips = ValhallaParser::parseTrips(response.body, context, &parseError))
                    answer.corridor = trips->main ? trips->main : trips->alternates.front();
            } else {
                OsrmParser::Context context{to, title, localization.isItalian(), &fuelPrices};
                auto found = OsrmParser::parseRoutes(response.body, context, &parseError);
                // Only the first route is used. An empty list leaves the parser's error unset, so
                // a reason is written for the log line.
                if (found && !found->empty())
                    answer.corridor = found->front();
                else if (found)
                    parseError.localizedDescription = QStringLiteral("nessun percorso");
            }
            if (!answer.corridor) {
                answer.why = parseError.localizedDescription;
                return answer;
            }
            // Stored on the route so that a later reroute can pass through the same point.
            answer.corridor->via = via;
            // Judges the new route against the plain ones and appends it only if it is worth
            // showing; the rule for duplicates depends on the server that gave the routes.
            answer.verdict = Corridor::addRoute(answer.routes, answer.corridor,
                                                valhalla ? Corridor::DuplicateRule::Valhalla : Corridor::DuplicateRule::Osrm);
            // The other outcomes leave the list as it was, so its indices and classification still
            // hold.
            if (answer.verdict.outcome == Corridor::Outcome::Added)
                RouteClassification::reindexAndClassifyRoutes(answer.routes, avoidTolls, avoidHighways, localization);
            return answer;
        },
        [request, via, done = std::move(done)](CorridorAnswer answer) {
            const QString name = corridorName(request->corridorOffset);
            if (!answer.corridor) {
                log(QStringLiteral("Corridoio %1: nessun itinerario per il punto di passaggio (%2); solo itinerari normali")
                        .arg(name, answer.noData ? describe(answer.error, QStringLiteral("nessun dato")) : answer.why));
                done(std::move(answer.routes));
                return;
            }
            const RouteInfo &corridor = *answer.corridor;
            // Read only in the TooLong message. There the list was not classified again, so its
            // first route is still the best plain one.
            const RouteInfo &best = *answer.routes.front();
            // The share in common as a whole percentage: 0.834 is logged as 83.
            const QString overlap = QString::number(std::lround(answer.verdict.overlap * 100));
            // The cases differ only in what they log; addRoute has already settled the list, and
            // all of them go on to the same `done`.
            switch (answer.verdict.outcome) {
            case Corridor::Outcome::TooLong:
                log(QStringLiteral("Corridoio %1: l'itinerario per il punto di passaggio è lungo %2 m, più del doppio del "
                                   "migliore (%3 m; in comune il %4%); solo itinerari normali")
                        .arg(name)
                        .arg(corridor.totalDistance, 0, 'f', 0)
                        .arg(best.totalDistance, 0, 'f', 0)
                        .arg(overlap));
                break;
            case Corridor::Outcome::Overlapping:
                log(QStringLiteral("Corridoio %1: l'itinerario per il punto di passaggio coincide per il %2% con il "
                                   "migliore: scartato come duplicato")
                        .arg(name, overlap));
                break;
            case Corridor::Outcome::Duplicate:
                log(QStringLiteral("Corridoio %1: l'itinerario per il punto di passaggio (%2 m, %3 s) ripete uno già "
                                   "trovato: scartato come duplicato")
                        .arg(name)
                        .arg(corridor.totalDistance, 0, 'f', 0)
                        .arg(corridor.totalDuration, 0, 'f', 0));
                break;
            case Corridor::Outcome::Added:
                log(QStringLiteral("Corridoio %1: aggiunto l'itinerario per (%2, %3): %4 m, %5 s, in comune con il "
                                   "migliore per il %6%")
                        .arg(name, coordinateText(via.latitude), coordinateText(via.longitude))
                        .arg(corridor.totalDistance, 0, 'f', 0)
                        .arg(corridor.totalDuration, 0, 'f', 0)
                        .arg(overlap));
                break;
            }
            done(std::move(answer.routes));
        });
}

// Runs the parser of live requests on data already at hand, synchronously and without touching the
// network.
std::optional<RouteList> RoutingService::parseValhallaResponseData(const QByteArray &data, const Coordinate &destination,
                                                                   const QString &title, bool avoidTolls,
                                                                   bool avoidHighways, Error *error) const
{
    return parseValhalla(data, destination, title, avoidTolls, avoidHighways, m_localization, m_fuelPrices, error);
}

// Takes the JSON of a single trip, not a whole answer. The route comes back as the parser built
// it, without the comparison with other routes and the classification that a list gets.
std::shared_ptr<RouteInfo> RoutingService::routeFromValhallaTrip(const QByteArray &tripJson, const Coordinate &destination,
                                                                 const QString &title) const
{
    return ValhallaParser::routeFromTripJson(tripJson, {destination, title, &m_fuelPrices});
}

// The OSRM counterpart, classified without wishes. An empty list is possible here and is not an
// error.
std::optional<RouteList> RoutingService::parseRoutesData(const QByteArray &data, const Coordinate &destination,
                                                         const QString &title, Error *error) const
{
    return parseOsrm(data, destination, title, m_localization, m_fuelPrices, error);
}

// Speed limit in km/h for a step. A limit of 1 or more is returned as it is; 0 or a negative value
// means unknown, and the limit is then estimated from the road's reference and name and from the
// step's distance and duration.
int RoutingService::deduceSpeedLimitForStep(const ManeuverStep *step)
{
    // With no step there is nothing to estimate from, so a fixed 50 km/h is returned.
    if (!step)
        return 50;
    if (step->speedLimit >= 1)
        return step->speedLimit;
    return RouteText::deduceSpeedLimit(step->ref, step->streetName, step->distance, step->duration);
}
