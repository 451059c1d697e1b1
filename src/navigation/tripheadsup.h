#pragma once

#include "routing/routeinfo.h"

#include <functional>
#include <memory>
#include <optional>

class Clock;
class ManeuverHUDView;
class ModernTripBarView;
class NavigationSession;
class SpeedometerView;
class TripJournal;

// The heads-up views of a trip, filled from the session: the maneuver panel, the trip bar and
// the speedometer with its limit; and the journal lines of what they showed.
class TripHeadsUp {
public:
    TripHeadsUp(NavigationSession &session, Clock &clock, ManeuverHUDView &panel, ModernTripBarView &tripBar,
                SpeedometerView &speedometer);

    void setJournal(TripJournal *journal) { m_journal = journal; }
    // What the trip bar says of a route's traffic; none (or no function): the bar says nothing.
    using TrafficStatus = std::function<std::optional<QString>(const RouteInfo &)>;
    void setTrafficStatus(TrafficStatus status) { m_trafficStatus = std::move(status); }
    // A trip starts (or its route is replaced): the route's first step and its whole length.
    void showRoute(const std::shared_ptr<RouteInfo> &route, bool started);
    void showStep(quint32 index, double distance);
    // One painted frame: speed, limit, panel and trip bar from the engine.
    void refresh();
    void setSpeedLimit(int kmh);
    void setVisible(bool visible);
    void clear();

private:
    void journalPanelIfChanged(const ManeuverStep *step);
    void journalTripBar();
    std::optional<QString> trafficStatusOf(const RouteInfo &route) const;

    NavigationSession &m_session;
    Clock &m_clock;
    ManeuverHUDView &m_panel;
    ModernTripBarView &m_tripBar;
    SpeedometerView &m_speedometer;
    TripJournal *m_journal = nullptr;
    TrafficStatus m_trafficStatus;
    const ManeuverStep *m_journalStep = nullptr;
    double m_journalTripBarTime = -1.0;
    int m_journalSpeedLimit = 0;
};
