#include "routing/routingservice.h"

#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/log.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/instructiontext.h"
#include "routing/osrmparser.h"
#include "routing/routeclassification.h"
#include "routing/valhallaparser.h"
#include "speech/localizationmanager.h"

#include <QJsonDocument>
#include <QJsonObject>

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
    std::optional<Error> primaryError;
    std::optional<Error> secondaryError;
};

namespace {
void log(const QString &text)
{
    Log::line("RoutingService", text);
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

// One server's answer, parsed on the session's thread.
struct Answer {
    std::optional<Error> error; // transport error
    bool noData = false;        // no answer to parse (transport error or empty body)
    std::optional<RouteList> routes;
    Error parseError;
    std::optional<QString> noRoute;        // Valhalla: no route keeps the wishes
    std::optional<QString> excludeRefused; // OSRM: the server will not exclude the classes asked for
};

std::optional<RouteList> parseValhalla(const QByteArray &data, const Coordinate &destination, const QString &title,
                                       bool avoidTolls, bool avoidHighways, const LocalizationManager &localization,
                                       FuelPriceService &fuelPrices, Error *error)
{
    ValhallaParser::Context context{destination, title, &fuelPrices};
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
    RouteClassification::reindexAndClassifyRoutes(routes, avoidTolls, avoidHighways, localization);
    return routes;
}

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
    m_session->fetch(
        http, m_lifetime,
        [to, title = destinationTitle, avoidTolls, avoidHighways, &localization = m_localization,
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
            if (answer.noData) {
                log(QStringLiteral("Valhalla network err: %1, tento fallback OSRM")
                        .arg(describe(answer.error, QStringLiteral("nessun dato"))));
                request->exclude = exclude;
                startOsrm(request);
                return;
            }
            if (answer.routes && !answer.routes->empty()) {
                log(QStringLiteral("Valhalla ha calcolato %1 itinerari con successo").arg(answer.routes->size()));
                finishWithRoutes(request, std::move(*answer.routes), true);
                return;
            }
            // Valhalla found no route that avoids them: OSRM's exclusions would find none either.
            if (answer.noRoute) {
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
    calculateRoutesFrom(from, to, destinationTitle, false, false, 0.22, std::move(completion));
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
    HttpRequest http;
    http.url = QUrl(address);
    http.timeoutMs = m_timeoutMs.load();
    m_session->fetch(
        http, m_lifetime,
        [from = request->from, to = request->to, title = request->title, corridorOffset = request->corridorOffset,
         excluded = !request->exclude.isEmpty(), avoidTolls = request->avoidTolls, avoidHighways = request->avoidHighways,
         &localization = m_localization, &fuelPrices = m_fuelPrices](const HttpResponse &response,
                                                                     const std::optional<Error> &error) {
            Answer answer;
            answer.error = error;
            answer.noData = error || response.body.isEmpty();
            if (answer.noData)
                return answer;
            if (excluded) {
                answer.excludeRefused = excludeRefusal(response);
                if (answer.excludeRefused)
                    return answer;
            }
            answer.routes = parseOsrm(response.body, to, title, localization, fuelPrices, &answer.parseError);
            if (answer.routes && !answer.routes->empty()) {
                RouteClassification::enrichWithAlternativeCorridors(*answer.routes, from, to, title, corridorOffset,
                                                                    localization, {});
                // Routes without the excluded classes keep the wishes, and are ranked by them.
                if (excluded)
                    RouteClassification::reindexAndClassifyRoutes(*answer.routes, avoidTolls, avoidHighways, localization);
            }
            return answer;
        },
        [this, request, secondary](Answer answer) {
            if (answer.noData) {
                const QString why = describe(answer.error, QStringLiteral("nessun dato"));
                if (!secondary) {
                    log(QStringLiteral("Errore server primario OSRM: %1, tento server secondario...").arg(why));
                    request->primaryError = answer.error;
                    sendOsrm(request, true);
                } else {
                    log(QStringLiteral("Errore anche su server secondario: %1").arg(why));
                    request->secondaryError = answer.error;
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
                request->exclude.clear();
                sendOsrm(request, secondary);
                return;
            }
            if (answer.routes && !answer.routes->empty()) {
                log(secondary ? QStringLiteral("Itinerari finali secondario: %1 percorsi").arg(answer.routes->size())
                              : QStringLiteral("Itinerari finali OSRM calcolati: %1 percorsi").arg(answer.routes->size()));
                finishWithRoutes(request, std::move(*answer.routes), !request->exclude.isEmpty());
                return;
            }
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
    m_tolls.requestTollForRoutes(routes, request->from, request->to);
    if (request->completion)
        request->completion(routes, std::nullopt, report);
}

void RoutingService::finishWithError(std::shared_ptr<Request> request, Error error)
{
    if (request->completion)
        request->completion(std::nullopt, error, AvoidanceReport());
}

std::optional<RouteList> RoutingService::parseValhallaResponseData(const QByteArray &data, const Coordinate &destination,
                                                                   const QString &title, bool avoidTolls,
                                                                   bool avoidHighways, Error *error) const
{
    return parseValhalla(data, destination, title, avoidTolls, avoidHighways, m_localization, m_fuelPrices, error);
}

std::shared_ptr<RouteInfo> RoutingService::routeFromValhallaTrip(const QByteArray &tripJson, const Coordinate &destination,
                                                                 const QString &title) const
{
    return ValhallaParser::routeFromTripJson(tripJson, {destination, title, &m_fuelPrices});
}

std::optional<RouteList> RoutingService::parseRoutesData(const QByteArray &data, const Coordinate &destination,
                                                         const QString &title, Error *error) const
{
    return parseOsrm(data, destination, title, m_localization, m_fuelPrices, error);
}

int RoutingService::deduceSpeedLimitForStep(const ManeuverStep *step)
{
    if (!step)
        return 50;
    if (step->speedLimit >= 1)
        return step->speedLimit;
    return RouteText::deduceSpeedLimit(step->ref, step->streetName, step->distance, step->duration);
}
