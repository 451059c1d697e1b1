#include "guidance/navigationsession.h"

#include "guidance/tripjournal.h"
#include "guidance/voiceguidanceservice.h"
#include "platform/clock.h"
#include "platform/displaylink.h"
#include "platform/log.h"
#include "routing/corridor.h"
#include "routing/routingservice.h"
#include "speech/localizationmanager.h"

#include <QJsonArray>
#include <QPointer>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace {
constexpr auto kClass = "NavigationViewController";
} // namespace

QString NavigationSession::stateName(State state)
{
    switch (state) {
    case State::Idle:
        return QStringLiteral("idle");
    case State::Choosing:
        return QStringLiteral("choosing");
    case State::Navigating:
        return QStringLiteral("navigating");
    case State::Rerouting:
        return QStringLiteral("rerouting");
    case State::Arrived:
        return QStringLiteral("arrived");
    }
    return {};
}

NavigationSession::NavigationSession(Services services, QObject *parent)
    : QObject(parent), m_services(services), m_clock(*services.env.clock), m_engine(m_clock)
{
    m_engine.setDelegate(this);
    if (m_services.cameras)
        m_cameraAlerts = std::make_unique<CameraAlertMonitor>(m_services.env, *m_services.cameras,
                                                              *m_services.localization, m_services.voice);
}

NavigationSession::~NavigationSession()
{
    m_engine.setDelegate(nullptr);
    if (m_services.voice && m_journal)
        m_services.voice->setSentenceStartedHandler({});
}

void NavigationSession::setJournal(TripJournal *journal)
{
    m_journal = journal;
    if (!m_services.voice)
        return;
    if (!journal) {
        m_services.voice->setSentenceStartedHandler({});
        return;
    }
    m_services.voice->setSentenceStartedHandler([this](const SpokenSentence &sentence) {
        this->journal(QStringLiteral("spoken"), {{"text", sentence.text}, {"kind", SpokenSentence::kindName(sentence.kind)}});
    });
}

void NavigationSession::journal(const QString &event, const QJsonObject &fields)
{
    if (m_journal)
        m_journal->record(event, fields);
}

QString NavigationSession::text(const char *key, const char *italian) const
{
    return m_services.localization->localizedStringForKey(QString::fromLatin1(key), QString::fromUtf8(italian));
}

void NavigationSession::speak(const QString &text)
{
    if (m_services.voice)
        m_services.voice->speak(text);
}

bool NavigationSession::speakAlert(const QString &text)
{
    return m_services.voice && m_services.voice->speakAlert(text);
}

void NavigationSession::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged(state);
}

RouteList NavigationSession::routeLines() const
{
    if (isNavigating())
        return m_current ? RouteList{m_current} : RouteList{};
    if (m_state == State::Choosing && m_offered)
        return *m_offered;
    return {};
}

const std::optional<CameraAlert> &NavigationSession::cameraAlert() const
{
    static const std::optional<CameraAlert> none;
    return m_cameraAlerts ? m_cameraAlerts->current() : none;
}

Coordinate NavigationSession::origin(bool newDestination) const
{
    if (m_origin)
        return m_origin(newDestination);
    if (m_location && m_location->coordinate.isKnown())
        return m_location->coordinate;
    return kDefaultPosition;
}

// --- requests --------------------------------------------------------------------------------

double NavigationSession::corridorOffsetForCall(int call)
{
    static constexpr double kOffsets[] = {0.35, -0.3, 0.22, 0.45};
    return kOffsets[((call % 4) + 4) % 4];
}

void NavigationSession::chooseDestination(const Coordinate &coordinate, const QString &title)
{
    const TripPlace place{coordinate, title};
    if (isNavigating()) {
        // The trip goes on: the place waits for the driver's "navigate here".
        m_placeOffer = place;
        emit placeOfferChanged();
        return;
    }
    if (m_placeOffer) {
        m_placeOffer.reset();
        emit placeOfferChanged();
    }
    speak(text("SEARCHING_ROUTES", "Ricerca itinerari alternativi..."));
    send(RequestKind::NewDestination, place, m_avoidTolls, m_avoidHighways, kNoCorridor);
}

void NavigationSession::confirmPlaceOffer()
{
    if (!m_placeOffer)
        return;
    const TripPlace place = *m_placeOffer;
    m_placeOffer.reset();
    emit placeOfferChanged();
    if (!isNavigating()) {
        chooseDestination(place.coordinate, place.title);
        return;
    }
    speak(text("SEARCHING_ROUTES", "Ricerca itinerari alternativi..."));
    send(RequestKind::Replacement, place, m_avoidTolls, m_avoidHighways, kNoCorridor);
}

void NavigationSession::dismissPlaceOffer()
{
    if (!m_placeOffer)
        return;
    m_placeOffer.reset();
    emit placeOfferChanged();
}

void NavigationSession::recalculateAlternativeRoutes()
{
    ++m_alternativeCalls;
    requestAgain(RequestKind::OtherRoutes, m_avoidTolls, m_avoidHighways, corridorOffsetForCall(m_alternativeCalls));
}

void NavigationSession::recalculateRoutes(bool avoidTolls, bool avoidHighways, double corridorOffset)
{
    requestAgain(RequestKind::Alternatives, avoidTolls, avoidHighways, corridorOffset);
}

void NavigationSession::requestAgain(RequestKind kind, bool avoidTolls, bool avoidHighways, double corridorOffset)
{
    std::optional<TripPlace> to;
    if (m_current)
        to = TripPlace{m_current->destinationCoordinate, m_current->destinationTitle};
    else if (m_destination)
        to = m_destination;
    if (!to || !to->coordinate.isKnown())
        return;
    m_avoidTolls = avoidTolls;
    m_avoidHighways = avoidHighways;
    speak(avoidTolls && avoidHighways
              ? text("SEARCHING_NO_TOLLS_NO_HWY", "Ricerca itinerari senza pedaggi e senza autostrade...")
          : avoidTolls    ? text("SEARCHING_NO_TOLLS", "Ricerca itinerari senza pedaggio...")
          : avoidHighways ? text("SEARCHING_NO_HWY", "Ricerca itinerari senza autostrade...")
                          : text("SEARCHING_ROUTES", "Ricerca itinerari alternativi..."));
    send(kind, *to, avoidTolls, avoidHighways, corridorOffset);
}

bool NavigationSession::bringsNewRoute(const RouteList &routes) const
{
    // During a trip an answer starts where the car is, on a part of the driven route at best.
    RouteList known;
    if (isNavigating() && m_current)
        known.push_back(m_current);
    else if (m_offered)
        known = *m_offered;
    // The router's own rule: a route mostly on one already there adds nothing.
    return std::any_of(routes.begin(), routes.end(), [&](const std::shared_ptr<RouteInfo> &candidate) {
        return std::none_of(known.begin(), known.end(), [&](const std::shared_ptr<RouteInfo> &k) {
            return k && Corridor::overlapShare(*candidate, *k) > Corridor::kDuplicateOverlap;
        });
    });
}

void NavigationSession::send(RequestKind kind, const TripPlace &to, bool avoidTolls, bool avoidHighways, double offset)
{
    const quint32 id = ++m_requestId;
    m_pending = Pending{id, kind};
    const Coordinate from = origin(kind == RequestKind::NewDestination || kind == RequestKind::Replacement);
    if (!m_requestRoutes)
        return;
    QPointer<NavigationSession> self(this);
    m_requestRoutes(from, to.coordinate, to.title, avoidTolls, avoidHighways, offset,
                    [self, id, kind, to](std::optional<RouteList> routes, std::optional<Error> error, AvoidanceReport avoidance) {
        if (!self) {
            Log::line(kClass, kind == RequestKind::Reroute
                                  ? QStringLiteral("Ricalcolo percorso scartato: richiesta annullata o obsoleta.")
                                  : QStringLiteral("Itinerario scartato: richiesta annullata o superata."));
            return;
        }
        self->answered(id, kind, to, std::move(routes), std::move(error), avoidance);
    });
}

void NavigationSession::answered(quint32 id, RequestKind kind, const TripPlace &to, std::optional<RouteList> routes,
                                 std::optional<Error> error, const AvoidanceReport &avoidance)
{
    const bool current = m_requestId == id;
    if (current)
        m_pending.reset();
    const bool ok = !error && routes && !routes->empty();
    switch (kind) {
    case RequestKind::NewDestination:
        if (!current) {
            Log::line(kClass, QStringLiteral("Itinerario scartato: richiesta annullata o superata."));
            return;
        }
        if (!ok) {
            speakRoutingFailure(error);
            emit routeRequestFailed(error);
            return;
        }
        offer(to, *routes, false, avoidance);
        return;
    case RequestKind::Alternatives:
    case RequestKind::OtherRoutes:
        if (!current)
            return;
        if (!ok) {
            speakRoutingFailure(error);
            emit routeRequestFailed(error);
            if (isNavigating()) {
                // The trip never stopped: it simply goes on.
                emit notice(text("KEEP_CURRENT_ROUTE", "Nessun altro percorso ora: si continua sul percorso attuale."), true);
            }
            return;
        }
        if (kind == RequestKind::OtherRoutes && !bringsNewRoute(*routes)) {
            // The same roads again: the choice (or the trip) stays as it is, and the driver hears why.
            const QString none = isNavigating()
                                     ? text("KEEP_CURRENT_ROUTE", "Nessun altro percorso ora: si continua sul percorso attuale.")
                                     : text("NO_OTHER_ROUTES", "Nessun altro percorso");
            journal(QStringLiteral("noOtherRoutes"), {{"requestId", qint64(id)}});
            speak(none);
            emit notice(none, isNavigating());
            return;
        }
        if (isNavigating()) {
            stopGuidance();
            emit tripEnded(false);
        }
        offer(to, *routes, true, avoidance);
        return;
    case RequestKind::Replacement:
        if (!current || !isNavigating())
            return;
        if (!ok) {
            speakRoutingFailure(error);
            emit routeRequestFailed(error);
            emit notice(text("KEEP_CURRENT_ROUTE", "Nessun altro percorso ora: si continua sul percorso attuale."), true);
            return;
        }
        m_destination = to;
        m_offered = *routes;
        emit destinationChanged();
        journal(QStringLiteral("routesOffered"), {{"count", qint64(routes->size())}});
        drive(routes->front());
        if (m_services.voice)
            m_services.voice->resetManeuverTracking();
        speak(LocalizationManager::formatText(text("START_DRIVING_TOWARDS", "Inizia a guidare verso %@."),
                                             {m_current->destinationTitle}));
        emit drivenRouteReplaced();
        return;
    case RequestKind::Reroute:
        if (!current || !isNavigating()) {
            Log::line(kClass, QStringLiteral("Ricalcolo percorso scartato: richiesta annullata o obsoleta."));
            journal(QStringLiteral("rerouteDropped"), {{"requestId", qint64(id)}});
            return;
        }
        if (!ok) {
            // The old route stays; the driver hears it and gets the button to try again.
            setState(State::Navigating);
            journal(QStringLiteral("rerouteFailed"), {{"requestId", qint64(id)}});
            const QString failed = text("REROUTE_FAILED", "Ricalcolo non riuscito. Tocca Ricalcola per riprovare.");
            speakAlert(failed);
            emit notice(failed, true);
            setDetourButton(true);
            emit routeRequestFailed(error);
            return;
        }
        const std::shared_ptr<RouteInfo> r = routes->front();
        m_consecutiveRerouteAttempts = 0;
        setDetourButton(false);
        drive(r);
        setState(State::Navigating);
        journal(QStringLiteral("rerouteApplied"), {{"requestId", qint64(id)}, {"distance", r->totalDistance}});
        if (m_services.voice)
            m_services.voice->resetManeuverTracking();
        const QString ready = text("NEW_ROUTE_READY", "Nuovo percorso pronto. Continua a guidare.");
        speakAlert(ready);
        emit notice(ready, false);
        emit drivenRouteReplaced();
        return;
    }
}

void NavigationSession::offer(const TripPlace &to, const RouteList &routes, bool reRequest, const AvoidanceReport &avoidance)
{
    m_destination = to;
    m_offered = routes;
    m_current = routes.front();
    m_currentStepIndex = 0;
    setState(State::Choosing);
    emit destinationChanged();
    emit routesChanged();
    QJsonArray list;
    for (const auto &r : routes) {
        list.append(QJsonObject{{"title", r->routeSummary}, {"distance", r->totalDistance},
                                {"duration", r->totalDuration}, {"badge", r->badgeTitle}});
    }
    journal(QStringLiteral("routesOffered"), {{"count", qint64(routes.size())}, {"routes", list}});
    emit routesOffered(reRequest, avoidance);
    announceRoutes(routes, avoidance);
}

void NavigationSession::announceRoutes(const RouteList &routes, const AvoidanceReport &avoidance)
{
    // A wish the routes could not keep is said instead of the count: it is what the driver must know.
    const QString wish = avoidance.allHonoured() ? QString() : avoidanceNotice(avoidance, *m_services.localization);
    if (!wish.isEmpty()) {
        emit notice(wish, false);
        speak(wish);
        return;
    }
    speak(LocalizationManager::formatText(
        text("FOUND_ROUTES_VOICE", "Trovati %lu itinerari. Tocca quello desiderato per iniziare."),
        {QString::number(routes.size())}));
}

void NavigationSession::speakRoutingFailure(const std::optional<Error> &error)
{
    if (error && error->code == -2)
        speak(text("NO_ROUTE_FOUND", "Nessun percorso stradale trovato per questa destinazione."));
    else
        speak(text("CALC_ERROR", "Errore nel calcolo del percorso."));
}

// --- choice and start ------------------------------------------------------------------------

void NavigationSession::selectRoute(quint32 index)
{
    if (m_state != State::Choosing || !m_offered || index >= m_offered->size())
        return;
    m_current = (*m_offered)[index];
    m_currentStepIndex = 0;
    emit routesChanged();
}

void NavigationSession::startRoute(const std::shared_ptr<RouteInfo> &route)
{
    if (!route || isNavigating())
        return;
    if (m_placeOffer) {
        m_placeOffer.reset();
        emit placeOfferChanged();
    }
    m_consecutiveRerouteAttempts = 0;
    m_lastRerouteTime.reset();
    setDetourButton(false);
    setOffRoute(false);
    if (m_cameraAlerts)
        m_cameraAlerts->reset();
    // Navigating first: the lines drawn for the new route are then the driven one alone.
    setState(State::Navigating);
    drive(route);
    if (!m_ticker) {
        m_ticker = new DisplayLink([this](double) { tick(); }, &m_clock, this);
        m_ticker->start();
    }
    m_lastFrameTime = m_clock.mediaTime();
    m_lastCameraCheckTime = m_lastFrameTime;
    qint64 index = -1;
    if (m_offered) {
        auto it = std::find(m_offered->begin(), m_offered->end(), route);
        index = it == m_offered->end() ? -1 : qint64(it - m_offered->begin());
    }
    journal(QStringLiteral("navigationStarted"),
            {{"route", index}, {"distance", route->totalDistance}, {"duration", route->totalDuration}});
    emit tripStarted();
    speak(LocalizationManager::formatText(text("START_DRIVING_TOWARDS", "Inizia a guidare verso %@."),
                                         {route->destinationTitle}));
}

void NavigationSession::drive(const std::shared_ptr<RouteInfo> &route)
{
    m_current = route;
    m_currentStepIndex = 0;
    setOffRoute(false);
    m_engine.setActiveRoute(route, m_location ? &*m_location : nullptr);
    emit routesChanged();
}

// --- rerouting -------------------------------------------------------------------------------

void NavigationSession::routeTrackingEngineDidAdvanceToStepIndex(RouteTrackingEngine *, uint32_t stepIndex,
                                                                 double remainingDistanceToStep)
{
    if (m_detourButton) {
        setDetourButton(false);
        m_consecutiveRerouteAttempts = 0;
    }
    if (m_current && stepIndex < m_current->stepCount()) {
        m_currentStepIndex = stepIndex;
        emit stepAdvanced(stepIndex, remainingDistanceToStep);
    }
}

void NavigationSession::routeTrackingEngineDidArriveAtDestination(RouteTrackingEngine *)
{
    journal(QStringLiteral("arrived"));
    // The maneuver memory is forgotten before the arrival is said, not after: forgetting it
    // silences the voice, and the driver would never hear that the destination is reached.
    if (m_services.voice) {
        m_services.voice->resetManeuverTracking();
        m_services.voice->speakAlert(text("ARRIVED", "Sei arrivato a destinazione."));
    }
    end(true);
}

void NavigationSession::routeTrackingEngineDidDetectOffRoute(RouteTrackingEngine *, const LocationFix &)
{
    m_consecutiveRerouteAttempts += 1;
    journal(QStringLiteral("offRoute"), {{"count", qint64(m_consecutiveRerouteAttempts)}});
    setOffRoute(true);
    emit offRouteDetected();
    if (m_consecutiveRerouteAttempts <= 2)
        triggerAutoReroute();
    else
        setDetourButton(true);
}

void NavigationSession::triggerAutoReroute()
{
    if (!isNavigating() || !m_current)
        return;
    const double now = m_clock.mediaTime();
    if (m_lastRerouteTime && now - *m_lastRerouteTime < kRerouteInterval)
        return;
    m_lastRerouteTime = now;
    if (!m_lastRerouteSpokenTime || now - *m_lastRerouteSpokenTime > kRerouteSpokenInterval) {
        m_lastRerouteSpokenTime = now;
        speakAlert(text("RECALCULATING", "Ricalcolo del percorso in corso..."));
    }
    setState(State::Rerouting);
    journal(QStringLiteral("rerouteRequested"), {{"requestId", qint64(m_requestId + 1)}});
    send(RequestKind::Reroute, TripPlace{m_current->destinationCoordinate, m_current->destinationTitle}, m_avoidTolls,
         m_avoidHighways, kNoCorridor);
}

void NavigationSession::detourTapped()
{
    m_consecutiveRerouteAttempts = 0;
    setDetourButton(false);
    emit notice(text("RECALCULATING_DETOUR", "🔄 Ricalcolo percorso..."), false);
    triggerAutoReroute();
}

void NavigationSession::setDetourButton(bool shown)
{
    if (m_detourButton == shown)
        return;
    m_detourButton = shown;
    journal(QStringLiteral("detourButton"), {{"visible", shown}});
    emit detourButtonChanged(shown);
}

void NavigationSession::setOffRoute(bool offRoute)
{
    if (m_offRoute == offRoute)
        return;
    m_offRoute = offRoute;
    emit offRouteChanged(offRoute);
}

// --- the end ---------------------------------------------------------------------------------

void NavigationSession::stopGuidance()
{
    if (m_ticker) {
        m_ticker->invalidate();
        m_ticker->deleteLater();
        m_ticker = nullptr;
    }
    m_engine.clearActiveRoute();
    m_consecutiveRerouteAttempts = 0;
    m_lastRerouteTime.reset();
    setDetourButton(false);
    setOffRoute(false);
    if (m_cameraAlerts && m_cameraAlerts->current()) {
        m_cameraAlerts->reset();
        emit cameraAlertChanged();
    } else if (m_cameraAlerts) {
        m_cameraAlerts->reset();
    }
    if (m_gpsLost) {
        m_gpsLost = false;
        emit gpsLostChanged(false);
    }
}

void NavigationSession::cancel()
{
    end(false);
}

void NavigationSession::end(bool arrived)
{
    ++m_requestId;
    m_pending.reset();
    const bool wasNavigating = isNavigating();
    stopGuidance();
    if (m_placeOffer) {
        m_placeOffer.reset();
        emit placeOfferChanged();
    }
    m_offered.reset();
    m_current.reset();
    m_destination.reset();
    m_currentStepIndex = 0;
    if (m_services.voice) {
        if (!arrived)
            m_services.voice->resetManeuverTracking();
        m_services.voice->speak(text("NAV_ENDED", "Navigazione terminata."));
    }
    if (wasNavigating)
        journal(QStringLiteral("navigationEnded"));
    setState(arrived ? State::Arrived : State::Idle);
    emit routesChanged();
    emit destinationChanged();
    emit cleared();
    if (wasNavigating)
        emit tripEnded(arrived);
}

void NavigationSession::repeatCurrentInstruction()
{
    if (isNavigating() && m_current && m_currentStepIndex < m_current->stepCount())
        speak((*m_current->steps)[m_currentStepIndex]->instruction);
}

// --- fixes and ticks -------------------------------------------------------------------------

void NavigationSession::updateHeading(double heading)
{
    if (heading >= 0)
        m_heading = heading;
}

void NavigationSession::updateLocation(const LocationFix &location, double heading)
{
    m_location = location;
    updateHeading(heading);
    m_lastFixTime = m_clock.mediaTime();
    if (m_gpsLost) {
        m_gpsLost = false;
        const QString back = text("GPS_SIGNAL_BACK", "Segnale GPS di nuovo disponibile");
        speakAlert(back);
        emit notice(back, false);
        emit gpsLostChanged(false);
    }
    if (!isNavigating() || !m_engine.hasActiveRoute())
        return;
    m_engine.processGPSLocation(location, heading);
    // Back on the line after leaving it: the banner goes, whatever the reroute does.
    if (m_offRoute && isNavigating() && m_engine.isConfirmedOnRoute())
        setOffRoute(false);
}

double NavigationSession::displaySpeed() const
{
    if (m_engine.hasActiveRoute() && m_engine.isConfirmedOnRoute())
        return m_engine.smoothedSpeed();
    if (m_location && m_location->speed >= 0 && m_lastFixTime >= 0 && m_clock.mediaTime() - m_lastFixTime < 5.0)
        return m_location->speed;
    return m_engine.hasActiveRoute() ? m_engine.smoothedSpeed() : 0.0;
}

int NavigationSession::currentSpeedLimit() const
{
    if (!m_current)
        return 0;
    if (m_cameraAlerts) {
        if (const int camera = m_cameraAlerts->limitNearby(); camera > 0)
            return camera;
    }
    const quint32 road = m_engine.currentRoadStepIndex();
    if (road >= m_current->stepCount())
        return 0;
    return RoutingService::deduceSpeedLimitForStep((*m_current->steps)[road]);
}

void NavigationSession::checkSpeedCameraAlerts()
{
    if (!m_cameraAlerts || !m_location)
        return;
    const bool had = m_cameraAlerts->current().has_value();
    // The puck's heading during a trip, the last known one otherwise.
    m_cameraAlerts->check(*m_location, m_engine.hasActiveRoute() ? m_engine.currentHeading() : m_heading);
    if (had || m_cameraAlerts->current() || !m_cameraAlerts->alertsEnabled())
        emit cameraAlertChanged();
}

void NavigationSession::checkGpsSignal(double now)
{
    if (m_gpsLost || m_lastFixTime < 0 || now - m_lastFixTime < kGpsLostAfter || m_engine.isCoastingThroughTunnel())
        return;
    m_gpsLost = true;
    journal(QStringLiteral("gpsLost"));
    const QString lost = text("GPS_SIGNAL_LOST", "Segnale GPS perso");
    speakAlert(lost);
    emit notice(lost, true);
    emit gpsLostChanged(true);
}

void NavigationSession::tick()
{
    const double now = m_clock.mediaTime();
    const double dt = now - m_lastFrameTime;
    m_lastFrameTime = now;
    if (!isNavigating() || !m_engine.hasActiveRoute())
        return;
    // A missed or zero-length frame counts as one nominal frame: a stall never makes the engine
    // jump. Frames of a clock run faster (a simulation) are as much longer.
    const double rate = m_clock.rate();
    m_lastTickDelta = dt > 0.001 && dt <= kMaxFrame * rate ? dt : kNominalFrame * rate;
    m_engine.updateTickWithDeltaTime(m_lastTickDelta);
    // An arrival inside the tick ends the trip: nothing more to do.
    if (!isNavigating())
        return;
    const quint32 i = m_engine.currentStepIndex();
    if (m_current && i < m_current->stepCount()) {
        m_currentStepIndex = i;
        const ManeuverStepList &steps = *m_current->steps;
        if (m_services.voice) {
            m_services.voice->speakManeuver(*steps[i], m_engine.remainingDistanceToStep(), i, m_engine.smoothedSpeed(),
                                            i + 1 < steps.size() ? steps[i + 1].get() : nullptr);
        }
    }
    if (now - m_lastCameraCheckTime > kCameraCheckInterval) {
        m_lastCameraCheckTime = now;
        checkSpeedCameraAlerts();
    }
    checkGpsSignal(now);
    emit ticked();
}
