/*
 * Copies the state of the navigation session into the maneuver panel, the trip bar and the
 * speedometer, and journals what those views ended up showing. showRoute fills the panel and the
 * bar when a trip starts or its route changes; refresh then updates all three from the tracking
 * engine, going through showStep for the panel. Journal lines are read back from the views, so a
 * view has to be updated before its line is recorded. The remembered step, time and limit keep the
 * journal from growing with each frame.
 */
#include "navigation/tripheadsup.h"

#include "guidance/navigationsession.h"
#include "guidance/tripjournal.h"
#include "navigation/maneuverhudview.h"
#include "navigation/moderntripbarview.h"
#include "navigation/speedometerview.h"
#include "platform/clock.h"
#include "ui/uiwidgets.h"

#include <QJsonObject>
#include <QLabel>

TripHeadsUp::TripHeadsUp(NavigationSession &session, Clock &clock, ManeuverHUDView &panel, ModernTripBarView &tripBar,
                         SpeedometerView &speedometer)
    : m_session(session), m_clock(clock), m_panel(panel), m_tripBar(tripBar), m_speedometer(speedometer)
{
}

std::optional<QString> TripHeadsUp::trafficStatusOf(const RouteInfo &route) const
{
    return m_trafficStatus ? m_trafficStatus(route) : std::nullopt;
}

void TripHeadsUp::setVisible(bool visible)
{
    m_panel.setVisible(visible);
    m_tripBar.setVisible(visible);
    if (visible)
        m_panel.raise();
}

// The steps come from the session's route, so the session must already hold the route that `index`
// counts in. With no route or an index past the end the panel stays as it was.
void TripHeadsUp::showStep(quint32 index, double distance)
{
    const auto &route = m_session.currentRoute();
    if (!route || index >= route->stepCount())
        return;
    const ManeuverStepList &steps = *route->steps;
    const std::shared_ptr<ManeuverStep> next = index + 1 < steps.size() ? steps[index + 1] : nullptr;
    m_panel.updateWithManeuver(steps[index], distance, next);
    journalPanelIfChanged(steps[index].get());
}

void TripHeadsUp::showRoute(const std::shared_ptr<RouteInfo> &route, bool started)
{
    // A negative time means no trip bar line yet; a replaced route keeps the running minute
    // instead.
    if (started)
        m_journalTripBarTime = -1.0;
    // Forgetting the step makes showStep journal the panel again for the new route.
    m_journalStep = nullptr;
    m_tripBar.updateRemainingDistance(route->totalDistance, route->totalDuration, trafficStatusOf(*route));
    if (route->stepCount())
        showStep(0, (*route->steps)[0]->distance);
}

void TripHeadsUp::setSpeedLimit(int kmh)
{
    m_speedometer.setDynamicSpeedLimit(kmh);
    // What counts is the limit the speedometer reports after the call, not `kmh`, so the journal
    // follows the view.
    if (m_journal && m_speedometer.speedLimit() != m_journalSpeedLimit) {
        m_journalSpeedLimit = m_speedometer.speedLimit();
        m_journal->record(QStringLiteral("speedLimit"), {{"kmh", m_journalSpeedLimit}});
    }
}

void TripHeadsUp::refresh()
{
    const auto &route = m_session.currentRoute();
    if (!m_session.isNavigating() || !route)
        return;
    const RouteTrackingEngine &engine = m_session.engine();
    m_speedometer.updateSpeed(m_session.displaySpeed());
    const std::size_t count = route->stepCount();
    // The road step has its own index, checked apart from the maneuver step's; out of range, the
    // limit shown stays.
    if (engine.currentRoadStepIndex() < count)
        setSpeedLimit(m_session.currentSpeedLimit());
    const quint32 i = engine.currentStepIndex();
    if (i >= count)
        return;
    m_tripBar.updateRemainingDistance(engine.remainingDistanceToDestination(), engine.remainingDuration(),
                                      trafficStatusOf(*route));
    showStep(i, engine.remainingDistanceToStep());
    if (m_journal && (m_journalTripBarTime < 0 || m_clock.mediaTime() - m_journalTripBarTime >= 60.0))
        journalTripBar();
}

void TripHeadsUp::clear()
{
    setVisible(false);
    // Going through setSpeedLimit lets the journal record the limit's end as well.
    setSpeedLimit(0);
    m_panel.reset();
    m_journalStep = nullptr;
}

void TripHeadsUp::journalPanelIfChanged(const ManeuverStep *step)
{
    // Steps are compared by address, so a changing distance to the same step adds no line.
    if (!m_journal || step == m_journalStep)
        return;
    m_journalStep = step;
    m_journal->record(QStringLiteral("maneuverPanel"),
                      {{"arrow", m_panel.iconLabel()->text()},
                       {"distance", m_panel.distanceLabel()->text()},
                       {"street", m_panel.streetLabel()->toolTip().isEmpty() ? m_panel.streetLabel()->text()
                                                                             : m_panel.streetLabel()->toolTip()},
                       {"hint", m_panel.subCard()->isHidden() ? QString() : m_panel.subLabel()->text()}});
    journalTripBar();
}

void TripHeadsUp::journalTripBar()
{
    if (!m_journal)
        return;
    // Lines caused by a new step restart the minute too: one at 50 s puts the next periodic line
    // at 110 s at the earliest.
    m_journalTripBarTime = m_clock.mediaTime();
    m_journal->record(QStringLiteral("tripBar"), {{"eta", m_tripBar.etaLabel()->text()},
                                                  {"stats", m_tripBar.statsLabel()->text()},
                                                  {"traffic", m_tripBar.trafficLabel()->text()}});
}
