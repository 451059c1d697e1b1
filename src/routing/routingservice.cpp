#include "routing/routingservice.h"

#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "platform/geo.h"
#include "routing/corridor.h"
#include "routing/instructiontext.h"
#include "routing/osrmparser.h"
#include "routing/routeclassification.h"
#include "routing/valhallaparser.h"
#include "speech/localizationmanager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <atomic>

struct RoutingService::Shared {};

// Everything one request needs travels with it; the service keeps no per-request state.
struct RoutingService::Request {
    Coordinate from;
    Coordinate to;
    QString title;
    double corridorOffset = 0.0;
    bool avoidTolls = false;
    bool avoidHighways = false;
    QString exclude; // road classes the OSRM requests leave out; empty: plain requests
    RoutesReportCompletion completion;
    std::atomic<bool> finished{false};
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
    return QString::number(degrees, 'f', 6);
}

QString describe(const std::optional<Error> &error, const QString &none)
{
    return error ? error->localizedDescription : none;
}

// A completion that takes no report.
RoutingService::RoutesReportCompletion ignoringReport(RoutingService::RoutesCompletion completion)
{
    return [completion = std::move(completion)](std::optional<RouteList> routes, std::optional<Error> error, AvoidanceReport) {
        if (completion)
            completion(std::move(routes), std::move(error));
    };
}

// What the avoid wishes are called in the log lines.
QString wishesText(bool avoidTolls, bool avoidHighways)
{
    if (avoidTolls && avoidHighways)
        return QStringLiteral("pedaggi e autostrade");
    return avoidTolls ? QStringLiteral("i pedaggi") : QStringLiteral("le autostrade");
}

// An OSRM answer to a request with exclude that says the server will not exclude those classes
// (it refuses the parameter, or finds no route without them): its message, else none.
std::optional<QString> excludeRefusal(const HttpResponse &response)
{
    if (response.statusCode != 400)
        return std::nullopt;
    const QJsonObject answer = QJsonDocument::fromJson(response.body).object();
    const QString message = answer.value(QStringLiteral("message")).toString();
    if (message.contains(QStringLiteral("exclude"), Qt::CaseInsensitive)
        || answer.value(QStringLiteral("code")).toString() == QLatin1String("NoRoute"))
        return message;
    return std::nullopt;
}
} // namespace

RoutingService::RoutingService(ServiceEnv env, LocalizationManager &localization, FuelPriceService &fuelPrices,
                               TollGuruService &tolls)
    : m_env(env), m_localization(localization), m_fuelPrices(fuelPrices), m_tolls(tolls),
      m_alive(std::make_shared<Shared>())
{
    HttpSessionConfig config;
    config.name = QStringLiteral("RoutingService");
    config.timeoutMs = kTimeoutMs;
    config.headers = {{"User-Agent", HttpSession::userAgent("RoutingService")}};
    m_session = std::make_unique<HttpSession>(config);
}

RoutingService::~RoutingService()
{
    // Late answers see the service gone and stop. The session, the last member, goes first
    // and waits for its thread, so a callback already running still finds the other members.
    m_alive.reset();
}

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
    log(QString::asprintf("Calcolo itinerario da (%.4f, %.4f) a (%.4f, %.4f) [Pedaggi: %s, Autostrade: %s]", from.latitude,
                          from.longitude, to.latitude, to.longitude, avoidTolls ? "NO" : "SI", avoidHighways ? "NO" : "SI"));
    auto request = std::make_shared<Request>();
    request->from = from;
    request->to = to;
    request->title = destinationTitle;
    request->corridorOffset = corridorOffset;
    request->avoidTolls = avoidTolls;
    request->avoidHighways = avoidHighways;
    request->completion = std::move(completion);
    if (!avoidTolls && !avoidHighways) {
        startOsrm(std::move(request));
        return;
    }

    HttpRequest http;
    http.url = QUrl(m_env.deployment->valhallaURL + QLatin1String(ValhallaParser::kPath));
    http.method = "POST";
    http.headers = {{"Content-Type", "application/json"}};
    http.timeoutMs = m_timeoutMs.load();
    http.body = ValhallaParser::requestBody(from, to, avoidTolls, avoidHighways, m_localization.isItalian());
    std::weak_ptr<Shared> alive = m_alive;
    m_session->dataTask(http, [this, alive, request](const HttpResponse &response, const std::optional<Error> &error) {
        if (!alive.lock())
            return;
        // The fallback keeps the wishes as OSRM exclusions; a server that refuses them gives plain routes.
        const QString exclude = OsrmParser::excludeClasses(request->avoidTolls, request->avoidHighways);
        if (error || response.body.isEmpty()) {
            log(QStringLiteral("Valhalla network err: %1, tento fallback OSRM").arg(describe(error, QStringLiteral("nessun dato"))));
            request->exclude = exclude;
            startOsrm(request);
            return;
        }
        Error parseError;
        auto routes = parseValhallaResponseData(response.body, request->to, request->title, request->avoidTolls,
                                                request->avoidHighways, &parseError);
        if (routes && !routes->empty()) {
            log(QStringLiteral("Valhalla ha calcolato %1 itinerari con successo").arg(routes->size()));
            enrichWithAlternativeCorridors(request, std::move(*routes), CorridorServer::Valhalla,
                                           [this, request](RouteList finalRoutes) {
                                               finishWithRoutes(request, std::move(finalRoutes), true);
                                           });
            return;
        }
        // Valhalla found no route that avoids them: OSRM's exclusions would find none either.
        if (const auto noRoute = ValhallaParser::noRouteMessage(response.body)) {
            log(QStringLiteral("Valhalla non trova itinerari che evitino %1: %2, tento itinerari OSRM normali")
                    .arg(wishesText(request->avoidTolls, request->avoidHighways), *noRoute));
            startOsrm(request);
            return;
        }
        log(QStringLiteral("Valhalla parse fallito: %1, tento fallback OSRM").arg(parseError.localizedDescription));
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

void RoutingService::startOsrm(std::shared_ptr<Request> request)
{
    log(QString::asprintf("Richiesta itinerari OSRM da (%.4f, %.4f) a (%.4f, %.4f) con offset %.2f", request->from.latitude,
                          request->from.longitude, request->to.latitude, request->to.longitude, request->corridorOffset));
    sendOsrm(std::move(request), false);
}

void RoutingService::sendOsrm(std::shared_ptr<Request> request, bool secondary)
{
    const QString base = secondary ? m_env.deployment->osrmSecondaryURL : m_env.deployment->osrmPrimaryURL;
    const QString address = OsrmParser::requestAddress(base, secondary ? OsrmParser::kSecondaryPath : OsrmParser::kPrimaryPath,
                                                       request->from, request->to, request->exclude);
    std::weak_ptr<Shared> alive = m_alive;
    HttpRequest http;
    http.url = QUrl(address);
    http.timeoutMs = m_timeoutMs.load();
    m_session->dataTask(http, [this, alive, request, secondary](const HttpResponse &response,
                                                                    const std::optional<Error> &error) {
        if (!alive.lock())
            return;
        if (error || response.body.isEmpty()) {
            const QString why = describe(error, QStringLiteral("nessun dato"));
            if (!secondary) {
                log(QStringLiteral("Errore server primario OSRM: %1, tento server secondario...").arg(why));
                request->primaryError = error;
                sendOsrm(request, true);
            } else {
                log(QStringLiteral("Errore anche su server secondario: %1").arg(why));
                request->secondaryError = error;
                finishWithError(request, request->secondaryError ? *request->secondaryError
                                         : request->primaryError ? *request->primaryError
                                                                 : Error(QStringLiteral("RoutingService"), -2,
                                                                         QStringLiteral("Nessun itinerario trovato")));
            }
            return;
        }
        if (!request->exclude.isEmpty()) {
            if (const auto refusal = excludeRefusal(response)) {
                log(QStringLiteral("Server %1 OSRM non esclude %2 (%3): richiesta senza esclusioni")
                        .arg(secondary ? QStringLiteral("secondario") : QStringLiteral("primario"), request->exclude, *refusal));
                request->exclude.clear();
                sendOsrm(request, secondary);
                return;
            }
        }
        Error parseError;
        auto routes = parseRoutesData(response.body, request->to, request->title, &parseError);
        if (routes && !routes->empty()) {
            // Routes without the excluded classes keep the wishes, and are ranked by them.
            const bool excluded = !request->exclude.isEmpty();
            if (excluded)
                RouteClassification::reindexAndClassifyRoutes(*routes, request->avoidTolls, request->avoidHighways,
                                                              m_localization);
            enrichWithAlternativeCorridors(
                request, std::move(*routes), secondary ? CorridorServer::OsrmSecondary : CorridorServer::OsrmPrimary,
                [this, request, secondary, excluded](RouteList finalRoutes) {
                    log(secondary ? QStringLiteral("Itinerari finali secondario: %1 percorsi").arg(finalRoutes.size())
                                  : QStringLiteral("Itinerari finali OSRM calcolati: %1 percorsi").arg(finalRoutes.size()));
                    finishWithRoutes(request, std::move(finalRoutes), excluded);
                });
            return;
        }
        const QString why = routes ? QStringLiteral("nessuno") : parseError.localizedDescription;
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

void RoutingService::finishWithRoutes(std::shared_ptr<Request> request, RouteList routes, bool wishesKept)
{
    if (request->finished.exchange(true))
        return;
    AvoidanceReport report;
    if (request->avoidTolls)
        report.avoidTollsHonoured = wishesKept;
    if (request->avoidHighways)
        report.avoidHighwaysHonoured = wishesKept;
    if (!report.allHonoured())
        log(QStringLiteral("Impossibile evitare %1: mostrati itinerari normali")
                .arg(wishesText(report.tollsDropped(), report.highwaysDropped())));
    std::weak_ptr<Shared> alive = m_alive;
    MainQueue::async([this, alive, request, routes = std::move(routes), report] {
        if (alive.lock())
            m_tolls.requestTollForRoutes(routes, request->from, request->to);
        if (request->completion)
            request->completion(routes, std::nullopt, report);
    });
}

void RoutingService::finishWithError(std::shared_ptr<Request> request, Error error)
{
    if (request->finished.exchange(true))
        return;
    MainQueue::async([request, error = std::move(error)] {
        if (request->completion)
            request->completion(std::nullopt, error, AvoidanceReport());
    });
}

void RoutingService::enrichWithAlternativeCorridors(std::shared_ptr<Request> request, RouteList routes,
                                                    CorridorServer server, std::function<void(RouteList)> done)
{
    const double ratio = request->corridorOffset;
    if (!Corridor::isDetour(ratio) || routes.empty()) {
        done(std::move(routes));
        return;
    }
    const Coordinate via = Corridor::viaPoint(request->from, request->to, ratio);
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
    std::weak_ptr<Shared> alive = m_alive;
    m_session->dataTask(http, [this, alive, request, routes = std::move(routes), server, via, offset,
                               done = std::move(done)](const HttpResponse &response, const std::optional<Error> &error) {
        if (!alive.lock())
            return;
        const QString name = corridorName(request->corridorOffset);
        if (error || response.body.isEmpty()) {
            log(QStringLiteral("Corridoio %1: ricerca della strada più vicina fallita: %2; solo itinerari normali")
                    .arg(name, describe(error, QStringLiteral("nessun dato"))));
            done(routes);
            return;
        }
        QString why;
        bool noRoad = false;
        const auto snapped = OsrmParser::parseNearest(response.body, &why, &noRoad);
        if (!snapped) {
            log(noRoad ? QStringLiteral("Corridoio %1: nessuna strada vicino al punto di passaggio (%2); solo itinerari normali")
                             .arg(name, why)
                       : QStringLiteral("Corridoio %1: ricerca della strada più vicina fallita: %2; solo itinerari normali")
                             .arg(name, why));
            done(routes);
            return;
        }
        // A road much farther than that (the point fell into the sea, say) marks another corridor.
        const double moved = geo::distance(via, *snapped);
        if (moved > Corridor::kMaxSnapShare * offset) {
            log(QStringLiteral("Corridoio %1: la strada più vicina al punto di passaggio è a %2 m, oltre un terzo "
                               "dello scostamento (%3 m); solo itinerari normali")
                    .arg(name)
                    .arg(moved, 0, 'f', 0)
                    .arg(offset, 0, 'f', 0));
            done(routes);
            return;
        }
        requestCorridorRoute(request, routes, server, *snapped, done);
    });
}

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
        http.url = QUrl(OsrmParser::viaRequestAddress(
            secondary ? m_env.deployment->osrmSecondaryURL : m_env.deployment->osrmPrimaryURL,
            secondary ? OsrmParser::kSecondaryPath : OsrmParser::kPrimaryPath, request->from, via, request->to,
            request->exclude));
    }
    std::weak_ptr<Shared> alive = m_alive;
    m_session->dataTask(http, [this, alive, request, routes = std::move(routes), valhalla, via,
                               done = std::move(done)](const HttpResponse &response, const std::optional<Error> &error) {
        if (!alive.lock())
            return;
        const QString name = corridorName(request->corridorOffset);
        std::shared_ptr<RouteInfo> corridor;
        Error parseError;
        if (!error && !response.body.isEmpty()) {
            if (valhalla) {
                ValhallaParser::Context context{request->to, request->title, &m_fuelPrices};
                if (auto trips = ValhallaParser::parseTrips(response.body, context, &parseError))
                    corridor = trips->main ? trips->main : trips->alternates.front();
            } else {
                OsrmParser::Context context{request->to, request->title, m_localization.isItalian(), &m_fuelPrices};
                auto found = OsrmParser::parseRoutes(response.body, context, &parseError);
                if (found && !found->empty())
                    corridor = found->front();
                else if (found)
                    parseError.localizedDescription = QStringLiteral("nessun percorso");
            }
        }
        if (!corridor) {
            log(QStringLiteral("Corridoio %1: nessun itinerario per il punto di passaggio (%2); solo itinerari normali")
                    .arg(name, error ? error->localizedDescription
                               : response.body.isEmpty() ? QStringLiteral("nessun dato")
                                                         : parseError.localizedDescription));
            done(routes);
            return;
        }
        corridor->via = via;
        RouteList list = routes;
        const auto verdict = Corridor::addRoute(list, corridor,
                                                valhalla ? Corridor::DuplicateRule::Valhalla : Corridor::DuplicateRule::Osrm);
        const RouteInfo &best = *routes.front();
        const QString overlap = QString::number(std::lround(verdict.overlap * 100));
        switch (verdict.outcome) {
        case Corridor::Outcome::TooLong:
            log(QStringLiteral("Corridoio %1: l'itinerario per il punto di passaggio è lungo %2 m, più del doppio del "
                               "migliore (%3 m; in comune il %4%); solo itinerari normali")
                    .arg(name)
                    .arg(corridor->totalDistance, 0, 'f', 0)
                    .arg(best.totalDistance, 0, 'f', 0)
                    .arg(overlap));
            done(routes);
            return;
        case Corridor::Outcome::Overlapping:
            log(QStringLiteral("Corridoio %1: l'itinerario per il punto di passaggio coincide per il %2% con il migliore: "
                               "scartato come duplicato")
                    .arg(name, overlap));
            done(routes);
            return;
        case Corridor::Outcome::Duplicate:
            log(QStringLiteral("Corridoio %1: l'itinerario per il punto di passaggio (%2 m, %3 s) ripete uno già trovato: "
                               "scartato come duplicato")
                    .arg(name)
                    .arg(corridor->totalDistance, 0, 'f', 0)
                    .arg(corridor->totalDuration, 0, 'f', 0));
            done(routes);
            return;
        case Corridor::Outcome::Added:
            break;
        }
        log(QStringLiteral("Corridoio %1: aggiunto l'itinerario per (%2, %3): %4 m, %5 s, in comune con il migliore per "
                           "il %6%")
                .arg(name, coordinateText(via.latitude), coordinateText(via.longitude))
                .arg(corridor->totalDistance, 0, 'f', 0)
                .arg(corridor->totalDuration, 0, 'f', 0)
                .arg(overlap));
        // Ranked as the plain routes were: by the wishes when they keep them.
        const bool byWishes = valhalla || !request->exclude.isEmpty();
        RouteClassification::reindexAndClassifyRoutes(list, byWishes && request->avoidTolls,
                                                      byWishes && request->avoidHighways, m_localization);
        done(std::move(list));
    });
}

std::optional<RouteList> RoutingService::parseValhallaResponseData(const QByteArray &data, const Coordinate &destination,
                                                                   const QString &title, bool avoidTolls,
                                                                   bool avoidHighways, Error *error) const
{
    ValhallaParser::Context context{destination, title, &m_fuelPrices};
    auto trips = ValhallaParser::parseTrips(data, context, error);
    if (!trips)
        return std::nullopt;
    RouteList routes;
    if (trips->main)
        routes.push_back(trips->main);
    for (auto &alternate : trips->alternates)
        RouteClassification::appendUniqueRoute(alternate, routes);
    if (routes.empty()) {
        if (error)
            *error = Error(QStringLiteral("RoutingService"), -2, QStringLiteral("Nessun percorso restituito da Valhalla"));
        return std::nullopt;
    }
    RouteClassification::reindexAndClassifyRoutes(routes, avoidTolls, avoidHighways, m_localization);
    return routes;
}

std::shared_ptr<RouteInfo> RoutingService::routeFromValhallaTrip(const QByteArray &tripJson, const Coordinate &destination,
                                                                 const QString &title) const
{
    return ValhallaParser::routeFromTripJson(tripJson, {destination, title, &m_fuelPrices});
}

std::optional<RouteList> RoutingService::parseRoutesData(const QByteArray &data, const Coordinate &destination,
                                                         const QString &title, Error *error) const
{
    OsrmParser::Context context{destination, title, m_localization.isItalian(), &m_fuelPrices};
    auto routes = OsrmParser::parseRoutes(data, context, error);
    if (routes)
        RouteClassification::reindexAndClassifyRoutes(*routes, false, false, m_localization);
    return routes;
}

int RoutingService::deduceSpeedLimitForStep(const ManeuverStep *step)
{
    if (!step)
        return 50;
    if (step->speedLimit >= 1)
        return step->speedLimit;
    return RouteText::deduceSpeedLimit(step->ref, step->streetName, step->distance, step->duration);
}
