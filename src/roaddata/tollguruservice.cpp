/*
 * Asks TollGuru for the tolls between two points and writes them into the already computed routes
 * that run along the same roads. A lookup passes the key and quota checks, is counted, sent and
 * parsed; its routes are then paired with ours by length and shape on a pool thread, and the costs
 * are written back on the main queue, followed by one notification. Key, call count and quota date
 * live in the user defaults, with days reckoned in the service's own time zone. The count is for
 * display: what stops further calls is the stored quota date, set when an answer reports the quota
 * as used up.
 */
#include "roaddata/tollguruservice.h"

#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/httpsession.h"
#include "platform/lineindex.h"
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
#include <QThreadPool>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {
// Domain of the errors made here: -1 for a missing key, -2 for an empty response, 429 for the
// quota. A body that is not valid JSON is reported under JsonError's domain instead.
const QString kDomain = QStringLiteral("TollGuruService");

QJsonObject point(const Coordinate &c)
{
    return QJsonObject{{QStringLiteral("lat"), c.latitude}, {QStringLiteral("lng"), c.longitude}};
}

} // namespace

TollGuruService::TollGuruService(ServiceEnv env, LocalizationManager &localization, FuelPriceService &fuelPrices,
                                 SpeakFunction speak)
    : m_env(env), m_localization(localization), m_fuelPrices(fuelPrices), m_speak(std::move(speak)),
      m_zone(QTimeZone::systemTimeZone())
{
    HttpSessionConfig config;
    config.name = QStringLiteral("TollGuruService");
    config.timeoutMs = kTimeoutMs;
    config.headers = {{"User-Agent", HttpSession::userAgent("TollGuruService")}};
    m_session = std::make_unique<HttpSession>(config);
    // Needs m_zone, which the initialiser list has already set. A count left over from an earlier
    // day is cleared here, before anyone reads it.
    checkAndResetDailyCounterIfNeeded();
}

// Defined here because the header only forward-declares HttpSession, and destroying the unique_ptr
// needs the complete type.
TollGuruService::~TollGuruService() = default;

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

// The current time in the service's zone. It takes m_counterMutex itself, so it must not be called
// with that mutex held: QMutex is not recursive by default and the thread would block on itself.
QDateTime TollGuruService::now() const
{
    QTimeZone zone;
    {
        QMutexLocker lock(&m_counterMutex);
        zone = m_zone;
    }
    // The clock gives seconds as a double; the cast drops what is below a millisecond.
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
    // A check of length only: six characters or more pass, and whether TollGuru accepts the key
    // shows in its answer.
    return apiKey().size() > 5;
}

QString TollGuruService::todayDateString() const
{
    return now().toString(QStringLiteral("yyyy-MM-dd"));
}

// Starts a new count when the stored day differs from today. The comparison is for inequality, not
// for "later", so a missing date or a zone change that moves the day backwards resets the count as
// well.
void TollGuruService::checkAndResetDailyCounterIfNeeded()
{
    QMutexLocker lock(&m_counterMutex);
    // Worked out in place rather than through todayDateString(), which would lock m_counterMutex a
    // second time by way of now().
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
    // Must run before the lock below, since it takes the same mutex.
    checkAndResetDailyCounterIfNeeded();
    QMutexLocker lock(&m_counterMutex);
    // A negative stored value is shown as 0 instead of wrapping to a huge unsigned number.
    return unsigned(qMax<qlonglong>(0, m_env.defaults->integerForKey(QString::fromLatin1(kPrefTollGuruDailyCount))));
}

void TollGuruService::incrementDailyRequestsCount()
{
    // With 37 calls stored for yesterday, this first sets the count to 0, so the first call of
    // today is stored as 1 and not as 38.
    checkAndResetDailyCounterIfNeeded();
    // Reading, adding and writing back happen under one lock; otherwise two calls at once could
    // both store the same number.
    QMutexLocker lock(&m_counterMutex);
    const QString key = QString::fromLatin1(kPrefTollGuruDailyCount);
    m_env.defaults->setInteger(key, m_env.defaults->integerForKey(key) + 1);
    m_env.defaults->synchronize();
}

// The stored date may belong to an earlier day; isQuotaExceeded() decides whether it still counts.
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
    // Compares calendar days in the service's zone, not 24 hours: a quota marked at 23:50 blocks
    // calls for ten minutes, one marked at 00:10 for nearly the whole day. An old mark therefore
    // expires without being removed.
    return date->toTimeZone(today.timeZone()).date() == today.date();
}

void TollGuruService::markQuotaExceeded()
{
    m_env.defaults->setDate(QString::fromLatin1(kPrefTollGuruQuotaExceededDate), now());
    m_env.defaults->synchronize();
    // The exchange sets the flag and reads its former value in one step, so when several running
    // calls report the quota, one of them speaks. The date above is stored in either case.
    if (m_hasSpokenQuotaWarningToday.exchange(true))
        return;
    const QString text = m_localization.isItalian()
        ? QStringLiteral("Attenzione: quota giornaliera TollGuru superata. Verrà usata la stima chilometrica.")
        : QStringLiteral("Warning: TollGuru daily quota exceeded. Falling back to toll estimation.");
    if (m_speak)
        m_speak(text);
}

void TollGuruService::resetQuotaStatus()
{
    {
        // Date and count are cleared under one lock, so that no increment falls between the two.
        QMutexLocker lock(&m_counterMutex);
        m_env.defaults->removeObjectForKey(QString::fromLatin1(kPrefTollGuruQuotaExceededDate));
        m_env.defaults->setInteger(QString::fromLatin1(kPrefTollGuruDailyCount), 0);
        m_env.defaults->synchronize();
    }
    m_hasSpokenQuotaWarningToday.store(false);
}

QString TollGuruService::quotaStatusDescription()
{
    // The missing key is tested first: without one, neither the quota nor the count is of interest
    // to the user.
    if (!hasValidApiKey())
        return m_localization.localizedStringForKey(QStringLiteral("TOLLGURU_NOT_CONFIGURED"),
                                                    QStringLiteral("Non configurato (stima km)"));
    if (isQuotaExceeded())
        return m_localization.localizedStringForKey(QStringLiteral("TOLLGURU_QUOTA_EXCEEDED"),
                                                    QStringLiteral("Quota superata (fallback stima)"));
    const QString format = m_localization.localizedStringForKey(QStringLiteral("TOLLGURU_ACTIVE_FMT"),
                                                                QStringLiteral("Attivo (%lu chiamate oggi)"));
    // dailyRequestsCount() may reset the stored count, which is why this method is not const.
    return LocalizationManager::formatText(format, {QString::number(dailyRequestsCount())});
}

std::optional<std::vector<TollGuruRoute>> TollGuruService::parseRoutes(const QByteArray &body, bool *quotaMessage,
                                                                       Error *error)
{
    // Cleared before the first return, so that an unreadable body does not leave the caller's old
    // value standing.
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
    std::vector<TollGuruRoute> result;
    const QJsonArray routes = root.value(QStringLiteral("routes")).toArray();
    // Every element yields an entry, even one that is not an object: it becomes one with no line
    // and a distance of -1, which matchRoutes() passes over.
    for (const QJsonValue &value : routes) {
        const QJsonObject route = value.toObject();
        TollGuruRoute entry;
        // Stays 0 when the route has no costs object or when that object holds none of the four
        // keys below.
        entry.cost = 0.0;
        const QJsonValue costsValue = route.value(QStringLiteral("costs"));
        if (costsValue.isObject()) {
            const QJsonObject c = costsValue.toObject();
            // The first kind of cost the answer knows decides; null means it does not know it.
            bool present = false;
            bool known = false;
            // The order is the preference. {"tag": null, "cash": 7.5} gives 7.5, {"tag": 6.9,
            // "cash": 7.5} gives 6.9, and {"tag": null} alone gives no cost at all.
            for (const char *key : {"tag", "cash", "minimum", "prepaidCard"}) {
                const auto it = c.constFind(QLatin1String(key));
                if (it == c.constEnd())
                    continue;
                present = true;
                if (it->isNull())
                    continue;
                entry.cost = it->isDouble() ? it->toDouble() : 0.0;
                known = true;
                break;
            }
            // Keeps "unknown" apart from "free": an empty cost leaves the route's estimate in
            // place, while 0 would be written as an exact toll.
            if (present && !known)
                entry.cost.reset();
        }
        // toObject() on a missing value gives an empty object, so the chain needs no checks in
        // between; the distance then keeps its default of -1.
        const QJsonValue distance = route.value(QStringLiteral("summary")).toObject().value(QStringLiteral("distance"));
        if (distance.toObject().value(QStringLiteral("value")).isDouble())
            entry.distance = distance.toObject().value(QStringLiteral("value")).toDouble();
        const QString polyline = route.value(QStringLiteral("polyline")).toString();
        if (!polyline.isEmpty())
            entry.line = geo::decodePolyline(polyline.toLatin1(), 1e5);
        result.push_back(std::move(entry));
    }
    return result;
}

// Samples both lines of each pair, drops pairs that differ too much in length or position, and
// hands out the rest greedily, best fit first. It touches no member, so it can run on a pool
// thread.
std::vector<int> TollGuruService::matchRoutes(const RouteList &routes, const std::vector<TollGuruRoute> &answer)
{
    constexpr int kSamples = 200;
    // Near-identical alternatives are common in a town: each pair is judged both ways, and the
    // best fits are taken first.
    struct Line {
        // Not owned: points into theirPoints or into the route's polyline, both of which must
        // outlive this Line and stay unmoved.
        const std::vector<MapPoint> *points = nullptr;
        std::vector<Coordinate> samples;
        std::optional<LineIndex> index;
        // Built on first use and then kept. Pairs refused by length never need an index, and the
        // others share one per line.
        const LineIndex &indexed()
        {
            if (!index)
                index.emplace(*points, kMatchLineMeters);
            return *index;
        }
    };
    // The share of the samples that lie within kMatchLineMeters of the other line. The samples
    // must not be empty, as 0/0 would give NaN and upset the sort.
    auto shareNear = [](const std::vector<Coordinate> &samples, Line &other) {
        const LineIndex &index = other.indexed();
        const auto near = std::count_if(samples.begin(), samples.end(),
                                        [&](const Coordinate &c) { return index.isNear(c, kMatchLineMeters); });
        return double(near) / double(samples.size());
    };
    // Given its full size at once, because theirs keeps pointers to its elements and a later
    // growth would leave them dangling.
    std::vector<std::vector<MapPoint>> theirPoints(answer.size());
    std::vector<Line> theirs(answer.size());
    for (size_t j = 0; j < answer.size(); ++j) {
        theirPoints[j].reserve(answer[j].line.size());
        for (const Coordinate &c : answer[j].line)
            theirPoints[j].push_back(geo::mapPointForCoordinate(c));
        theirs[j].points = &theirPoints[j];
        if (!answer[j].line.empty())
            theirs[j].samples = geo::samplesAlong(answer[j].line, kSamples);
    }

    struct Pair {
        double fit;
        double lengthDifference;
        size_t ours;
        size_t theirs;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < routes.size(); ++i) {
        const RouteInfo *route = routes[i].get();
        if (!route || !route->polyline || route->polyline->pointCount() == 0 || route->totalDistance <= 0)
            continue;
        Line ours{&route->polyline->points(), geo::samplesAlong(route->polyline->coordinates(), kSamples), std::nullopt};
        for (size_t j = 0; j < answer.size(); ++j) {
            // For a route of 100 km the limit is 5 km: an answer of 96 km goes on to the line
            // check, one of 106 km does not.
            const double difference = std::abs(answer[j].distance - route->totalDistance);
            if (answer[j].distance < 0 || theirs[j].samples.empty()
                || difference > kMatchDistanceShare * route->totalDistance)
                continue;
            // Only this direction can refuse a pair. If 90 % of their line lies near ours but 60 %
            // of ours near theirs, the pair stays, with a fit of 0.60.
            const double share = shareNear(theirs[j].samples, ours);
            if (share < kMatchLineShare)
                continue;
            pairs.push_back({std::min(share, shareNear(ours.samples, theirs[j])), difference, i, j});
        }
    }
    // Equal fits are settled by the smaller length difference, and full ties keep the order of
    // routes and answers, so the result is repeatable.
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair &a, const Pair &b) {
        return a.fit != b.fit ? a.fit > b.fit : a.lengthDifference < b.lengthDifference;
    });
    std::vector<int> match(routes.size(), -1);
    std::vector<bool> taken(answer.size(), false);
    for (const Pair &pair : pairs) {
        // With the pairs (0,1) at 0.98, (1,1) at 0.95 and (1,0) at 0.90, route 0 takes answer 1,
        // the second pair is skipped as taken, and route 1 gets answer 0.
        if (match[pair.ours] >= 0 || taken[pair.theirs])
            continue;
        match[pair.ours] = int(pair.theirs);
        taken[pair.theirs] = true;
    }
    return match;
}

// The two refusals below call the completion before this method returns and are not counted;
// otherwise it is called once the response has been handled.
void TollGuruService::fetchTollsFrom(const Coordinate &from, const Coordinate &to, TollsCompletion completion)
{
    // Lets the callers pass an empty completion.
    auto complete = [completion = std::move(completion)](std::optional<std::vector<TollGuruRoute>> costs,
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

    struct Answer {
        std::optional<std::vector<TollGuruRoute>> routes;
        std::optional<Error> error;
        bool quotaExceeded = false;
    };
    // The first callback captures nothing and only turns the response into an Answer; the
    // service's state is touched in the second one alone. Keep it so when adding to the parsing.
    m_session->fetch(
        request, m_lifetime,
        [](const HttpResponse &response, const std::optional<Error> &error) {
            // Same domain and code as the local refusal above, so a caller can treat both as
            // "quota used up".
            if (!error && response.statusCode == 429) {
                Log::line("TollGuruService", QStringLiteral("Ricevuto HTTP 429 (Too Many Requests / Quota Exceeded)"));
                return Answer{std::nullopt, Error(kDomain, 429, QStringLiteral("HTTP 429: Quota giornaliera TollGuru esaurita")),
                              true};
            }
            if (error || response.body.isEmpty())
                return Answer{std::nullopt, error ? *error : Error(kDomain, -2, QStringLiteral("Nessuna risposta")), false};
            Answer answer;
            Error parseError;
            // Without a 429 the body can still report the quota through its message, which sets
            // the same flag.
            answer.routes = parseRoutes(response.body, &answer.quotaExceeded, &parseError);
            if (!answer.routes && !parseError.domain.isEmpty())
                answer.error = parseError;
            return answer;
        },
        [this, complete](Answer answer) {
            // Marked before the completion runs, so that a completion asking isQuotaExceeded()
            // already gets the new state.
            if (answer.quotaExceeded)
                markQuotaExceeded();
            complete(std::move(answer.routes), std::move(answer.error));
        });
}

void TollGuruService::requestTollForRoutes(const RouteList &routes, const Coordinate &from, const Coordinate &to)
{
    // Repeats the checks of fetchTollsFrom() so that a user without a key, or with the quota used
    // up, gets no error line in the log for each route computed.
    if (routes.empty() || !hasValidApiKey() || isQuotaExceeded())
        return;
    fetchTollsFrom(from, to, [this, routes](std::optional<std::vector<TollGuruRoute>> answer, std::optional<Error> error) {
        if (error || !answer || answer->empty()) {
            const QString why = error ? error->localizedDescription : QStringLiteral("nessun costo ricevuto");
            Log::line("TollGuruService", QStringLiteral("Errore calcolo pedaggi TollGuru: %1").arg(why));
            return;
        }
        // The answer's alternatives are TollGuru's own, in its own order. Matching long lines
        // takes a while, so it runs off the main thread on what it needs of each route (the
        // records themselves stay on the main thread).
        RouteList shapes;
        // One shape per route in the same order, so an index in the match holds for the real
        // routes too.
        for (const auto &route : routes) {
            auto shape = std::make_shared<RouteInfo>();
            shape->polyline = route->polyline;
            shape->totalDistance = route->totalDistance;
            shapes.push_back(std::move(shape));
        }
        // On the pool thread `this` is only passed along: matchRoutes() is static, and members are
        // used again in the main-queue job. The lambda is mutable so that the answer can be moved
        // on instead of copied.
        QThreadPool::globalInstance()->start([this, service = Receiver(m_lifetime), routes, shapes,
                                              answer = std::move(*answer)]() mutable {
            std::vector<int> match = matchRoutes(shapes, answer);
            MainQueue::async(service, [this, routes, answer = std::move(answer), match = std::move(match)] {
                writeMatchedTolls(routes, answer, match);
            });
        });
    });
}

// Expects one match entry per route, each -1 or a valid index into the answer, as matchRoutes()
// returns them.
void TollGuruService::writeMatchedTolls(const RouteList &routes, const std::vector<TollGuruRoute> &answer,
                                        const std::vector<int> &match)
{
    // A route without a match, or whose match has no known cost, keeps its estimate.
    size_t updated = 0;
    for (size_t i = 0; i < routes.size(); ++i) {
        if (match[i] < 0 || !answer[size_t(match[i])].cost)
            continue;
        RouteInfo &route = *routes[i];
        route.tollCost = *answer[size_t(match[i])].cost;
        route.isTollCostExact = true;
        // Amounts up to 5 cents count as no toll: 0.04 is stored as an exact cost, but hasToll
        // becomes false.
        route.hasToll = route.tollCost > 0.05;
        // Comes after the toll fields, so that the trip costs are worked out with the new values
        // in place.
        route.updateTripCosts(m_fuelPrices);
        ++updated;
    }
    // Without any change no notification is posted, so listeners do not refresh for nothing.
    if (updated == 0) {
        Log::line("TollGuruService",
                  QStringLiteral("Nessun pedaggio TollGuru abbinato ai %1 itinerari: restano le stime").arg(routes.size()));
        return;
    }
    Log::line("TollGuruService", QStringLiteral("Aggiornati costi reali di pedaggio per %1 percorsi").arg(updated));
    m_env.notifications->post(QString::fromLatin1(kTollPricesUpdatedNotification));
}
