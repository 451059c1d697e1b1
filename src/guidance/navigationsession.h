#pragma once

#include "guidance/cameraalertmonitor.h"
#include "guidance/routetrackingengine.h"
#include "platform/coordinate.h"
#include "platform/error.h"
#include "platform/serviceenv.h"
#include "routing/avoidancereport.h"
#include "routing/routeinfo.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class DisplayLink;
class LocalizationManager;
class SpeedCameraService;
class TripJournal;
class VoiceGuidanceService;

// A place the driver may be guided to.
struct TripPlace {
    Coordinate coordinate;
    QString title;
};

// The one truth about the trip: the destination, the routes offered, the route being driven,
// the request numbers, the reroute policy and its detour button, arrival and the end. The screen,
// the route lines, the voice, the recorder and the journal follow its signals; none keeps a copy.
// Guidance (the engine's tick, step advance, the voice, camera checks, arrival) runs on its own
// tick, whether the window is painted or not. Every interval is measured on the media time.
// Main thread only; no widgets.
//
// States and the transitions allowed between them:
//   Idle, Arrived -> Choosing    routes answered for a new destination
//   Choosing      -> Choosing    other routes or avoid options answered
//                 -> Navigating  a route started
//                 -> Idle        cancelled
//   Navigating    -> Rerouting   a reroute request sent (off route, detour button)
//                 -> Navigating  "navigate here" answered: the new trip replaces the old one
//                 -> Choosing    other routes answered (until then the trip goes on)
//                 -> Arrived     the end of the route reached
//                 -> Idle        cancelled
//   Rerouting     -> Navigating  its answer applied, or failed (the old route stays)
//                 -> Arrived, Idle, Choosing as from Navigating
class NavigationSession : public QObject, public RouteTrackingEngineDelegate {
    Q_OBJECT
public:
    enum class State { Idle, Choosing, Navigating, Rerouting, Arrived };
    Q_ENUM(State)
    static QString stateName(State state);

    using RoutesCompletion = std::function<void(std::optional<RouteList> routes, std::optional<Error> error,
                                                AvoidanceReport avoidance)>;
    using RouteRequester = std::function<void(const Coordinate &from, const Coordinate &to, const QString &title,
                                              bool avoidTolls, bool avoidHighways, double corridorOffset,
                                              RoutesCompletion completion)>;
    // Where a request starts: `newDestination` asks for a usable point at any cost (the default
    // position last), reroutes and re-requests take the best position known.
    using OriginProvider = std::function<Coordinate(bool newDestination)>;

    struct Services {
        ServiceEnv env;
        LocalizationManager *localization = nullptr;
        VoiceGuidanceService *voice = nullptr;     // optional
        SpeedCameraService *cameras = nullptr;     // optional: no camera alerts without it
    };

    static constexpr double kRerouteInterval = 12.0;
    static constexpr double kRerouteSpokenInterval = 35.0;
    static constexpr double kCameraCheckInterval = 0.5;
    static constexpr double kNominalFrame = 0.033;
    static constexpr double kMaxFrame = 0.25;
    static constexpr double kGpsLostAfter = 15.0;
    static constexpr double kNoCorridor = 0.0;
    static constexpr Coordinate kDefaultPosition{45.4642, 9.19};

    explicit NavigationSession(Services services, QObject *parent = nullptr);
    ~NavigationSession() override;

    void setRouteRequester(RouteRequester requester) { m_requestRoutes = std::move(requester); }
    const RouteRequester &routeRequester() const { return m_requestRoutes; }
    void setOriginProvider(OriginProvider provider) { m_origin = std::move(provider); }
    void setJournal(TripJournal *journal);
    TripJournal *journal() const { return m_journal; }

    // --- what the trip is ---
    State state() const { return m_state; }
    bool isNavigating() const { return m_state == State::Navigating || m_state == State::Rerouting; }
    bool isChoosing() const { return m_state == State::Choosing; }
    const std::optional<TripPlace> &destination() const { return m_destination; }
    const std::optional<RouteList> &offeredRoutes() const { return m_offered; }
    // The route highlighted while choosing, the one driven while navigating.
    const std::shared_ptr<RouteInfo> &currentRoute() const { return m_current; }
    // The lines the map shows: every offered route while choosing, only the driven one during a trip.
    RouteList routeLines() const;
    quint32 currentStepIndex() const { return m_currentStepIndex; }
    quint32 requestId() const { return m_requestId; }
    bool avoidTolls() const { return m_avoidTolls; }
    bool avoidHighways() const { return m_avoidHighways; }
    const std::optional<TripPlace> &placeOffer() const { return m_placeOffer; }
    bool hasPendingRequest() const { return m_pending.has_value(); }

    // --- reroute policy ---
    quint32 consecutiveRerouteAttempts() const { return m_consecutiveRerouteAttempts; }
    std::optional<double> lastRerouteTime() const { return m_lastRerouteTime; }
    bool isDetourButtonShown() const { return m_detourButton; }
    bool isOffRoute() const { return m_offRoute; }

    // --- guidance ---
    RouteTrackingEngine &engine() { return m_engine; }
    const RouteTrackingEngine &engine() const { return m_engine; }
    DisplayLink *ticker() const { return m_ticker; }
    double lastTickDelta() const { return m_lastTickDelta; }
    const std::optional<LocationFix> &currentLocation() const { return m_location; }
    double currentHeading() const { return m_heading; }
    // The speed to show: the engine's while it follows the car on the line, the fix's off it.
    double displaySpeed() const;
    // The limit in force: a camera's when one with a limit is near, else the road's (0: none known).
    int currentSpeedLimit() const;
    CameraAlertMonitor *cameraAlerts() const { return m_cameraAlerts.get(); }
    const std::optional<CameraAlert> &cameraAlert() const;
    bool isGpsLost() const { return m_gpsLost; }

    // --- what happens ---
    // A place chosen (search, long press, nearby place). During a trip it is only offered:
    // placeOfferChanged, then confirmPlaceOffer or dismissPlaceOffer.
    void chooseDestination(const Coordinate &coordinate, const QString &title);
    void confirmPlaceOffer();
    void dismissPlaceOffer();
    void selectRoute(quint32 index);
    void startRoute(const std::shared_ptr<RouteInfo> &route);
    // "Other routes": the next detour offset of the cycle; the trip goes on until they arrive.
    // An answer with no route that is not already offered (or driven) changes nothing: it is
    // said, and the choice or the trip stays as it was.
    void recalculateAlternativeRoutes();
    void recalculateRoutes(bool avoidTolls, bool avoidHighways, double corridorOffset);
    void triggerAutoReroute();
    void detourTapped();
    void cancel();
    void repeatCurrentInstruction();
    static double corridorOffsetForCall(int call);

    void updateLocation(const LocationFix &location, double heading);
    // One speed-camera check from the last fix (a trip's tick runs it every 0.5 s).
    void checkSpeedCameraAlerts();
    void updateHeading(double heading);
    // One guidance tick (the ticker calls it about thirty times a second during a trip).
    void tick();

    // RouteTrackingEngineDelegate
    void routeTrackingEngineDidAdvanceToStepIndex(RouteTrackingEngine *engine, uint32_t stepIndex,
                                                  double remainingDistanceToStep) override;
    void routeTrackingEngineDidArriveAtDestination(RouteTrackingEngine *engine) override;
    void routeTrackingEngineDidDetectOffRoute(RouteTrackingEngine *engine, const LocationFix &location) override;

signals:
    void stateChanged(NavigationSession::State state);
    // The offered routes, the highlighted or the driven route changed: the lines follow.
    void routesChanged();
    // An answer put routes on offer; `reRequest` for other routes and avoid options.
    void routesOffered(bool reRequest, const AvoidanceReport &avoidance);
    void destinationChanged();
    void tripStarted();
    // A new driven route in the middle of a trip (a reroute or "navigate here").
    void drivenRouteReplaced();
    void tripEnded(bool arrived);
    // The trip's state is gone: routes, destination, markers (also leaving a route choice).
    void cleared();
    void stepAdvanced(quint32 index, double remainingDistance);
    void offRouteChanged(bool offRoute);
    void offRouteDetected();
    void detourButtonChanged(bool shown);
    void placeOfferChanged();
    void routeRequestFailed(const std::optional<Error> &error);
    // Something the driver should read, and whether it needs the longer hold.
    void notice(const QString &text, bool important);
    void cameraAlertChanged();
    void gpsLostChanged(bool lost);
    void ticked();

private:
    // Alternatives: the avoid options changed; OtherRoutes: the driver asked for other routes.
    enum class RequestKind { NewDestination, Alternatives, OtherRoutes, Reroute, Replacement };
    struct Pending {
        quint32 id;
        RequestKind kind;
    };

    QString text(const char *key, const char *italian) const;
    void speak(const QString &text);
    bool speakAlert(const QString &text);
    void setState(State state);
    void send(RequestKind kind, const TripPlace &to, bool avoidTolls, bool avoidHighways, double offset);
    void answered(quint32 id, RequestKind kind, const TripPlace &to, std::optional<RouteList> routes,
                  std::optional<Error> error, const AvoidanceReport &avoidance);
    void requestAgain(RequestKind kind, bool avoidTolls, bool avoidHighways, double corridorOffset);
    // Whether one of `routes` runs on roads none of the routes on offer (or the one driven) takes.
    bool bringsNewRoute(const RouteList &routes) const;
    void offer(const TripPlace &to, const RouteList &routes, bool reRequest, const AvoidanceReport &avoidance);
    void announceRoutes(const RouteList &routes, const AvoidanceReport &avoidance);
    void speakRoutingFailure(const std::optional<Error> &error);
    void drive(const std::shared_ptr<RouteInfo> &route);
    void stopGuidance();
    void end(bool arrived);
    void setDetourButton(bool shown);
    void setOffRoute(bool offRoute);
    void checkGpsSignal(double now);
    Coordinate origin(bool newDestination) const;
    void journal(const QString &event, const QJsonObject &fields = {});

    Services m_services;
    Clock &m_clock;
    RouteRequester m_requestRoutes;
    OriginProvider m_origin;
    TripJournal *m_journal = nullptr;
    RouteTrackingEngine m_engine;
    std::unique_ptr<CameraAlertMonitor> m_cameraAlerts;
    DisplayLink *m_ticker = nullptr;

    State m_state = State::Idle;
    std::optional<TripPlace> m_destination;
    std::optional<RouteList> m_offered;
    std::shared_ptr<RouteInfo> m_current;
    quint32 m_currentStepIndex = 0;
    quint32 m_requestId = 0;
    std::optional<Pending> m_pending;
    std::optional<TripPlace> m_placeOffer;
    bool m_avoidTolls = false;
    bool m_avoidHighways = false;
    int m_alternativeCalls = 0;

    std::optional<double> m_lastRerouteTime;       // media time
    std::optional<double> m_lastRerouteSpokenTime; // media time
    quint32 m_consecutiveRerouteAttempts = 0;
    bool m_detourButton = false;
    bool m_offRoute = false;

    std::optional<LocationFix> m_location;
    double m_heading = 0.0;
    double m_lastFixTime = -1.0; // media time of the last fix
    double m_lastFrameTime = 0.0;
    double m_lastTickDelta = 0.0;
    double m_lastCameraCheckTime = 0.0;
    bool m_gpsLost = false;
};
