#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"
#include "platform/mainqueue.h"
#include "platform/serviceenv.h"
#include "routing/avoidancereport.h"
#include "routing/routeinfo.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class FuelPriceService;
class HttpSession;
class LocalizationManager;
class TollGuruService;

// The routing client: OSRM (primary, then secondary) for plain requests and as the fallback,
// Valhalla when tolls or motorways are to be avoided. The fallback asks OSRM to exclude the
// avoided road classes and, where a server refuses that, takes its plain routes; the report
// then says which wishes the routes do not keep. Answers are parsed on the session's worker
// thread; completions run exactly once, on the main thread. Requests share no state, so several
// may be in flight at once.
class RoutingService {
public:
    // (routes, none) with a non-empty ranked list, or (none, error).
    using RoutesCompletion = std::function<void(std::optional<RouteList> routes, std::optional<Error> error)>;
    // The same with the report on the avoid wishes (empty for a plain request or an error).
    using RoutesReportCompletion = std::function<void(std::optional<RouteList> routes, std::optional<Error> error,
                                                      AvoidanceReport avoidance)>;
    // (the first route, none) or (null, error).
    using RouteCompletion = std::function<void(std::shared_ptr<RouteInfo> route, std::optional<Error> error)>;

    static constexpr int kTimeoutMs = 15000;
    // The corridor offset of a request for the server's own routes only. Any other offset ratio
    // also asks for the route through a via point beside the line (see Corridor).
    static constexpr double kNoCorridor = 0.0;

    RoutingService(ServiceEnv env, LocalizationManager &localization, FuelPriceService &fuelPrices, TollGuruService &tolls);
    ~RoutingService();
    RoutingService(const RoutingService &) = delete;
    RoutingService &operator=(const RoutingService &) = delete;

    static RoutingService &sharedService();

    // A null title means none ("Destinazione"); an empty one stays empty. With a corridor offset
    // the routes are the plain ones plus, when it leads somewhere useful, the route through the
    // via point of that offset (its `via` set).
    void calculateRoutesFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle, bool avoidTolls,
                             bool avoidHighways, double corridorOffset, RoutesReportCompletion completion);
    void calculateRoutesFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle, bool avoidTolls,
                             bool avoidHighways, double corridorOffset, RoutesCompletion completion);
    // Both avoid flags false, no corridor.
    void calculateRoutesFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle,
                             RoutesCompletion completion);
    // The OSRM chain (primary → secondary); also the fallback of a failed Valhalla request.
    void calculateRoutesFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle,
                             double corridorOffset, RoutesCompletion completion);
    void calculateRouteFrom(const Coordinate &from, const Coordinate &to, const QString &destinationTitle,
                            RouteCompletion completion);

    // Parsing, in the language in force. None and *error when the answer is unusable.
    std::optional<RouteList> parseValhallaResponseData(const QByteArray &data, const Coordinate &destination,
                                                       const QString &title, bool avoidTolls, bool avoidHighways,
                                                       Error *error) const;
    // One `trip` object as JSON text.
    std::shared_ptr<RouteInfo> routeFromValhallaTrip(const QByteArray &tripJson, const Coordinate &destination,
                                                     const QString &title) const;
    // Classified; may be empty when every route was skipped.
    std::optional<RouteList> parseRoutesData(const QByteArray &data, const Coordinate &destination, const QString &title,
                                             Error *error) const;

    // Shortens the 15 s time-out (tests of the time-out path).
    void setRequestTimeoutForTesting(int ms) { m_timeoutMs.store(ms); }

    // 50 for none; the step's own limit when 1 or more; else the deduction from its texts and speed.
    static int deduceSpeedLimitForStep(const ManeuverStep *step);
    static int deduceSpeedLimitForStep(const std::shared_ptr<ManeuverStep> &step) { return deduceSpeedLimitForStep(step.get()); }

private:
    struct Request;
    void startOsrm(std::shared_ptr<Request> request);
    void sendOsrm(std::shared_ptr<Request> request, bool secondary);
    void finishWithRoutes(std::shared_ptr<Request> request, RouteList routes, bool wishesKept);
    // The plain routes (non-empty, classified) and the route through the request's corridor,
    // asked of the OSRM server that gave them, or of Valhalla; `done` gets the final list.
    enum class CorridorServer { OsrmPrimary, OsrmSecondary, Valhalla };
    void enrichWithAlternativeCorridors(std::shared_ptr<Request> request, RouteList routes, CorridorServer server,
                                        std::function<void(RouteList)> done);
    void requestCorridorRoute(std::shared_ptr<Request> request, RouteList routes, CorridorServer server,
                              Coordinate via, std::function<void(RouteList)> done);
    void finishWithError(std::shared_ptr<Request> request, Error error);

    ServiceEnv m_env;
    LocalizationManager &m_localization;
    FuelPriceService &m_fuelPrices;
    TollGuruService &m_tolls;
    std::atomic<int> m_timeoutMs{kTimeoutMs};
    Lifetime m_lifetime;
    std::unique_ptr<HttpSession> m_session;
};
