#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"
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

// Exact toll costs from the TollGuru API (with the user's key), written into computed routes.
// Counts its calls per day and stops for the rest of the day once the key's quota is used up.
// The key travels only in its request header and is never logged.
class TollGuruService {
public:
    // (costs in euros, none) or (none, error); costs may be empty.
    using TollsCompletion = std::function<void(std::optional<std::vector<double>> costs, std::optional<Error> error)>;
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
    void markQuotaExceeded();
    void resetQuotaStatus();
    QString quotaStatusDescription();
    bool hasSpokenQuotaWarningToday() const { return m_hasSpokenQuotaWarningToday.load(); }

    void fetchTollsFrom(const Coordinate &from, const Coordinate &to, TollsCompletion completion);
    // Starts a lookup that later writes exact tolls into `routes` (main thread) by position.
    void requestTollForRoutes(const RouteList &routes, const Coordinate &from, const Coordinate &to);

    // The costs of an answer body; none when it is not a JSON object. `quotaMessage` tells whether
    // its "message" speaks of a quota or a limit.
    static std::optional<std::vector<double>> parseCosts(const QByteArray &body, bool *quotaMessage, Error *error);

private:
    struct Alive;
    QDateTime now() const;

    ServiceEnv m_env;
    LocalizationManager &m_localization;
    FuelPriceService &m_fuelPrices;
    SpeakFunction m_speak;
    std::atomic<bool> m_hasSpokenQuotaWarningToday{false};
    mutable QMutex m_counterMutex;
    QTimeZone m_zone;
    std::shared_ptr<Alive> m_alive;
    std::unique_ptr<HttpSession> m_session; // last: destroyed first
};
