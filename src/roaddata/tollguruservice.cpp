#include "roaddata/tollguruservice.h"

#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "guidance/voiceguidanceservice.h"
#include "roaddata/fuelpriceservice.h"
#include "speech/localizationmanager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

struct TollGuruService::Alive {};

namespace {
const QString kDomain = QStringLiteral("TollGuruService");

QJsonObject point(const Coordinate &c)
{
    return QJsonObject{{QStringLiteral("lat"), c.latitude}, {QStringLiteral("lng"), c.longitude}};
}
} // namespace

TollGuruService::TollGuruService(ServiceEnv env, LocalizationManager &localization, FuelPriceService &fuelPrices,
                                 SpeakFunction speak)
    : m_env(env), m_localization(localization), m_fuelPrices(fuelPrices), m_speak(std::move(speak)),
      m_zone(QTimeZone::systemTimeZone()), m_alive(std::make_shared<Alive>())
{
    HttpSessionConfig config;
    config.name = QStringLiteral("TollGuruService");
    config.timeoutMs = kTimeoutMs;
    config.headers = {{"User-Agent", HttpSession::userAgent("TollGuruService")}};
    m_session = std::make_unique<HttpSession>(config);
    checkAndResetDailyCounterIfNeeded();
}

TollGuruService::~TollGuruService()
{
    // Late answers see the service gone and stop. The session, the last member, goes first
    // and waits for its thread, so a callback already running still finds the other members.
    m_alive.reset();
}

TollGuruService &TollGuruService::sharedService()
{
    // The voice is looked up when the warning is spoken, not when this service is made.
    // Never released: the process ends with it, and no destructor runs after the application.
    static auto *service = new TollGuruService(ServiceEnv::production(), LocalizationManager::sharedManager(),
                                               FuelPriceService::sharedService(),
                                               [](const QString &text) { VoiceGuidanceService::sharedService().speak(text); });
    return *service;
}

void TollGuruService::setSpeakFunction(SpeakFunction speak)
{
    m_speak = std::move(speak);
}

void TollGuruService::setTimeZone(const QTimeZone &zone)
{
    QMutexLocker lock(&m_counterMutex);
    m_zone = zone;
}

QDateTime TollGuruService::now() const
{
    QTimeZone zone;
    {
        QMutexLocker lock(&m_counterMutex);
        zone = m_zone;
    }
    return QDateTime::fromMSecsSinceEpoch(qint64(m_env.clock->now() * 1000.0), zone);
}

QString TollGuruService::apiKey() const
{
    return m_env.defaults->stringForKey(QString::fromLatin1(kPrefTollGuruAPIKey));
}

void TollGuruService::setApiKey(const QString &key)
{
    // Trimmed of white space and line breaks, as pasted keys often carry them.
    m_env.defaults->setString(QString::fromLatin1(kPrefTollGuruAPIKey), key.trimmed());
    m_env.defaults->synchronize();
}

bool TollGuruService::hasValidApiKey() const
{
    return apiKey().size() > 5;
}

QString TollGuruService::todayDateString() const
{
    return now().toString(QStringLiteral("yyyy-MM-dd"));
}

void TollGuruService::checkAndResetDailyCounterIfNeeded()
{
    QMutexLocker lock(&m_counterMutex);
    const QString today = QDateTime::fromMSecsSinceEpoch(qint64(m_env.clock->now() * 1000.0), m_zone)
                              .toString(QStringLiteral("yyyy-MM-dd"));
    UserDefaults &d = *m_env.defaults;
    if (d.stringForKey(QString::fromLatin1(kPrefTollGuruCountDate)) != today) {
        d.setInteger(QString::fromLatin1(kPrefTollGuruDailyCount), 0);
        d.setString(QString::fromLatin1(kPrefTollGuruCountDate), today);
        d.synchronize();
    }
}

unsigned TollGuruService::dailyRequestsCount()
{
    checkAndResetDailyCounterIfNeeded();
    QMutexLocker lock(&m_counterMutex);
    return unsigned(qMax<qlonglong>(0, m_env.defaults->integerForKey(QString::fromLatin1(kPrefTollGuruDailyCount))));
}

void TollGuruService::incrementDailyRequestsCount()
{
    checkAndResetDailyCounterIfNeeded();
    QMutexLocker lock(&m_counterMutex);
    const QString key = QString::fromLatin1(kPrefTollGuruDailyCount);
    m_env.defaults->setInteger(key, m_env.defaults->integerForKey(key) + 1);
    m_env.defaults->synchronize();
}

std::optional<QDateTime> TollGuruService::lastQuotaExceededDate() const
{
    const QDateTime date = m_env.defaults->dateForKey(QString::fromLatin1(kPrefTollGuruQuotaExceededDate));
    if (!date.isValid())
        return std::nullopt;
    return date;
}

bool TollGuruService::isQuotaExceeded() const
{
    const auto date = lastQuotaExceededDate();
    if (!date)
        return false;
    const QDateTime today = now();
    return date->toTimeZone(today.timeZone()).date() == today.date();
}

void TollGuruService::markQuotaExceeded()
{
    m_env.defaults->setDate(QString::fromLatin1(kPrefTollGuruQuotaExceededDate), now());
    m_env.defaults->synchronize();
    if (m_hasSpokenQuotaWarningToday.exchange(true))
        return;
    const QString text = m_localization.isItalian()
        ? QStringLiteral("Attenzione: quota giornaliera TollGuru superata. Verrà usata la stima chilometrica.")
        : QStringLiteral("Warning: TollGuru daily quota exceeded. Falling back to toll estimation.");
    std::weak_ptr<Alive> alive = m_alive;
    MainQueue::async([this, alive, text] {
        if (alive.lock() && m_speak)
            m_speak(text);
    });
}

void TollGuruService::resetQuotaStatus()
{
    {
        QMutexLocker lock(&m_counterMutex);
        m_env.defaults->removeObjectForKey(QString::fromLatin1(kPrefTollGuruQuotaExceededDate));
        m_env.defaults->setInteger(QString::fromLatin1(kPrefTollGuruDailyCount), 0);
        m_env.defaults->synchronize();
    }
    m_hasSpokenQuotaWarningToday.store(false);
}

QString TollGuruService::quotaStatusDescription()
{
    if (!hasValidApiKey())
        return m_localization.localizedStringForKey(QStringLiteral("TOLLGURU_NOT_CONFIGURED"),
                                                    QStringLiteral("Non configurato (stima km)"));
    if (isQuotaExceeded())
        return m_localization.localizedStringForKey(QStringLiteral("TOLLGURU_QUOTA_EXCEEDED"),
                                                    QStringLiteral("Quota superata (fallback stima)"));
    const QString format = m_localization.localizedStringForKey(QStringLiteral("TOLLGURU_ACTIVE_FMT"),
                                                                QStringLiteral("Attivo (%lu chiamate oggi)"));
    return LocalizationManager::formatText(format, {QString::number(dailyRequestsCount())});
}

std::optional<std::vector<double>> TollGuruService::parseCosts(const QByteArray &body, bool *quotaMessage, Error *error)
{
    if (quotaMessage)
        *quotaMessage = false;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = Error(QString::fromLatin1(JsonError::kDomain), JsonError::InvalidFormat,
                           QStringLiteral("Il dato non può essere letto perché non è nel formato corretto (%1).")
                               .arg(parseError.errorString()));
        return std::nullopt;
    }
    if (!doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    const QJsonValue message = root.value(QStringLiteral("message"));
    if (quotaMessage && message.isString()) {
        const QString text = message.toString();
        *quotaMessage = text.contains(QStringLiteral("quota"), Qt::CaseInsensitive)
            || text.contains(QStringLiteral("limit"), Qt::CaseInsensitive);
    }
    std::vector<double> costs;
    const QJsonArray routes = root.value(QStringLiteral("routes")).toArray();
    for (const QJsonValue &route : routes) {
        double cost = 0.0;
        const QJsonValue costsValue = route.toObject().value(QStringLiteral("costs"));
        if (costsValue.isObject()) {
            const QJsonObject c = costsValue.toObject();
            // The first member present decides, even when it is null.
            for (const char *key : {"tag", "cash", "minimum", "prepaidCard"}) {
                const auto it = c.constFind(QLatin1String(key));
                if (it != c.constEnd()) {
                    cost = it->isDouble() ? it->toDouble() : 0.0;
                    break;
                }
            }
        }
        costs.push_back(cost);
    }
    return costs;
}

void TollGuruService::fetchTollsFrom(const Coordinate &from, const Coordinate &to, TollsCompletion completion)
{
    auto complete = [completion = std::move(completion)](std::optional<std::vector<double>> costs,
                                                         std::optional<Error> error) {
        if (completion)
            completion(std::move(costs), std::move(error));
    };
    if (!hasValidApiKey()) {
        complete(std::nullopt, Error(kDomain, -1, QStringLiteral("API Key mancante")));
        return;
    }
    if (isQuotaExceeded()) {
        complete(std::nullopt, Error(kDomain, 429, QStringLiteral("Quota giornaliera superata")));
        return;
    }
    // Counted before sending: failed calls use the quota too.
    incrementDailyRequestsCount();

    HttpRequest request;
    request.url = QUrl(m_env.deployment->tollGuruURL + QLatin1String(kPath));
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"x-api-key", apiKey().toUtf8()}};
    request.body = QJsonDocument(QJsonObject{{QStringLiteral("from"), point(from)},
                                             {QStringLiteral("to"), point(to)},
                                             {QStringLiteral("vehicleType"), QStringLiteral("2AxlesAuto")}})
                       .toJson(QJsonDocument::Compact);

    std::weak_ptr<Alive> alive = m_alive;
    m_session->dataTask(request, [this, alive, complete](const HttpResponse &response, const std::optional<Error> &error) {
        auto onMain = [complete](std::optional<std::vector<double>> costs, std::optional<Error> err) {
            MainQueue::async([complete, costs = std::move(costs), err = std::move(err)] { complete(costs, err); });
        };
        if (!error && response.statusCode == 429) {
            Log::line("TollGuruService", QStringLiteral("Ricevuto HTTP 429 (Too Many Requests / Quota Exceeded)"));
            if (alive.lock())
                markQuotaExceeded();
            onMain(std::nullopt, Error(kDomain, 429, QStringLiteral("HTTP 429: Quota giornaliera TollGuru esaurita")));
            return;
        }
        if (error || response.body.isEmpty()) {
            onMain(std::nullopt, error ? *error : Error(kDomain, -2, QStringLiteral("Nessuna risposta")));
            return;
        }
        bool quotaMessage = false;
        Error parseError;
        bool failed = false;
        auto costs = parseCosts(response.body, &quotaMessage, &parseError);
        if (!costs)
            failed = !parseError.domain.isEmpty();
        if (quotaMessage && alive.lock())
            markQuotaExceeded();
        if (!costs) {
            onMain(std::nullopt, failed ? std::optional<Error>(parseError) : std::nullopt);
            return;
        }
        onMain(std::move(costs), std::nullopt);
    });
}

void TollGuruService::requestTollForRoutes(const RouteList &routes, const Coordinate &from, const Coordinate &to)
{
    if (routes.empty() || !hasValidApiKey() || isQuotaExceeded())
        return;
    std::weak_ptr<Alive> alive = m_alive;
    fetchTollsFrom(from, to, [this, alive, routes](std::optional<std::vector<double>> costs, std::optional<Error> error) {
        if (!alive.lock())
            return;
        if (error || !costs || costs->empty()) {
            const QString why = error ? error->localizedDescription : QStringLiteral("nessun costo ricevuto");
            Log::line("TollGuruService", QStringLiteral("Errore calcolo pedaggi TollGuru: %1").arg(why));
            return;
        }
        const size_t matched = std::min(routes.size(), costs->size());
        for (size_t i = 0; i < matched; ++i) {
            RouteInfo &route = *routes[i];
            route.tollCost = (*costs)[i];
            route.isTollCostExact = true;
            route.hasToll = route.tollCost > 0.05;
            route.updateTripCosts(m_fuelPrices);
        }
        if (matched > 0) {
            Log::line("TollGuruService",
                      QStringLiteral("Aggiornati costi reali di pedaggio per %1 percorsi").arg(routes.size()));
            m_env.notifications->post(QString::fromLatin1(kTollPricesUpdatedNotification));
        }
    });
}
