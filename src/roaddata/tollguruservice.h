#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"
#include "platform/mainqueue.h"
#include "platform/serviceenv.h"
#include "routing/routeinfo.h"

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <QTimeZone>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class FuelPriceService;
class HttpSession;
class LocalizationManager;

inline constexpr const char kTollPricesUpdatedNotification[] = "kTollPricesUpdatedNotification";
inline constexpr const char kPrefTollGuruAPIKey[] = "TollGuru_API_Key";
inline constexpr const char kPrefTollGuruQuotaExceededDate[] = "TollGuru_QuotaExceededDate";
inline constexpr const char kPrefTollGuruDailyCount[] = "TollGuru_DailyCount";
inline constexpr const char kPrefTollGuruCountDate[] = "TollGuru_CountDate";

// One route of a TollGuru answer: the service's own alternative, in its own order.
struct TollGuruRoute {
    std::optional<double> cost;   // euros; none when the answer gives it as null
    double distance = -1.0;       // metres; negative when the answer has none
    std::vector<Coordinate> line; // decoded from its polyline; may be empty
};

// Exact toll costs from the TollGuru API (with the user's key), written into the computed routes
// they match. Counts its calls per day and stops for the rest of the day once the key's quota is
// used up. The key travels only in its request header and is never logged.
class TollGuruService {
public:
    // (the answer's routes, none) or (none, error); the list may be empty.
    using TollsCompletion = std::function<void(std::optional<std::vector<TollGuruRoute>> routes, std::optional<Error> error)>;
    // Speaks a text (the voice guidance service); called on the main thread.
    using SpeakFunction = std::function<void(const QString &text)>;

    static constexpr int kTimeoutMs = 8000;
    static constexpr const char kPath[] = "/toll/v2/origin-destination-waypoints";

    TollGuruService(ServiceEnv env, LocalizationManager &localization, FuelPriceService &fuelPrices,
                    SpeakFunction speak = {});
    ~TollGuruService();
    TollGuruService(const TollGuruService &) = delete;
    TollGuruService &operator=(const TollGuruService &) = delete;

    static TollGuruService &sharedService();

    void setSpeakFunction(SpeakFunction speak); // main thread
    // The device's time zone by default; tests pin one.
    void setTimeZone(const QTimeZone &zone);

    QString apiKey() const;
    void setApiKey(const QString &key);
    bool hasValidApiKey() const;

    QString todayDateString() const;
    void checkAndResetDailyCounterIfNeeded();
    unsigned dailyRequestsCount();
    void incrementDailyRequestsCount();
    std::optional<QDateTime> lastQuotaExceededDate() const;
    bool isQuotaExceeded() const;
    void markQuotaExceeded(); // main thread: the warning is spoken at once, once a day
    void resetQuotaStatus();
    QString quotaStatusDescription();
    bool hasSpokenQuotaWarningToday() const { return m_hasSpokenQuotaWarningToday.load(); }

    void fetchTollsFrom(const Coordinate &from, const Coordinate &to, TollsCompletion completion);
    // Starts a lookup that later writes exact tolls (main thread) into the routes that an answer's
    // route matches; the others keep their estimate.
    void requestTollForRoutes(const RouteList &routes, const Coordinate &from, const Coordinate &to);

    // The routes of an answer body; none when it is not a JSON object. `quotaMessage` tells whether
    // its "message" speaks of a quota or a limit.
    static std::optional<std::vector<TollGuruRoute>> parseRoutes(const QByteArray &body, bool *quotaMessage, Error *error);

    static constexpr double kMatchDistanceShare = 0.05; // the lengths differ by 5 % at most
    static constexpr double kMatchLineMeters = 200.0;   // and most of the answer's line lies this close:
    static constexpr double kMatchLineShare = 0.75;     // three quarters of its length
    // For each of `routes`, the index of the answer route that matches it, or -1. Each answer
    // route goes to one route at most: the pairs whose lines fit best both ways are taken first.
    static std::vector<int> matchRoutes(const RouteList &routes, const std::vector<TollGuruRoute> &answer);

private:
    QDateTime now() const;
    void writeMatchedTolls(const RouteList &routes, const std::vector<TollGuruRoute> &answer, const std::vector<int> &match);

    ServiceEnv m_env;
    LocalizationManager &m_localization;
    FuelPriceService &m_fuelPrices;
    SpeakFunction m_speak;
    std::atomic<bool> m_hasSpokenQuotaWarningToday{false};
    mutable QMutex m_counterMutex;
    QTimeZone m_zone;
    Lifetime m_lifetime;
    std::unique_ptr<HttpSession> m_session;
};
