#include "routing/routingservice.h"

#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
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
            finishWithRoutes(request, std::move(*routes), true);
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
            RouteList copy = *routes;
            const bool excluded = !request->exclude.isEmpty();
            RouteClassification::enrichWithAlternativeCorridors(
                copy, request->from, request->to, request->title, request->corridorOffset, m_localization,
                [this, request, secondary, excluded](RouteList &finalRoutes) {
                    // Routes without the excluded classes keep the wishes, and are ranked by them.
                    if (excluded)
                        RouteClassification::reindexAndClassifyRoutes(finalRoutes, request->avoidTolls,
                                                                      request->avoidHighways, m_localization);
                    log(secondary ? QStringLiteral("Itinerari finali secondario: %1 percorsi").arg(finalRoutes.size())
                                  : QStringLiteral("Itinerari finali OSRM calcolati: %1 percorsi").arg(finalRoutes.size()));
                    finishWithRoutes(request, finalRoutes, excluded);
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
