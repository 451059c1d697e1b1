/*
 * Declares four widgets for guidance on the screen and the interface through which the route
 * chooser reports. Callers push data in through update methods or setRoutes, and what the user
 * does comes back through a callback or the delegate. The views hold the localization manager by
 * reference, so it must outlive them. The label and button getters return children owned by the
 * view, which callers may read or adjust but must not delete.
 */
#pragma once

#include "routing/routeinfo.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <optional>

class LocalizationManager;

// Small working versions of the heads-up views and the route selector with the members the main
// screen drives, so that the screen runs end to end before the full views join it. The screen
// reaches them only through navigation/headsupviews.h.
namespace provisional {

// Shows the next turn with its distance and street, and a strip below for the turn after it. It
// keeps no step of its own: what it shows lives only in the labels, so each update has to pass
// both steps again.
class ManeuverHUDView : public QWidget {
    Q_OBJECT
public:
    ManeuverHUDView(LocalizationManager &localization, QWidget *parent = nullptr);
    void setOnTapBlock(std::function<void()> block) { m_onTap = std::move(block); }
    QLabel *iconLabel() const { return m_icon; }
    QLabel *distanceLabel() const { return m_distance; }
    QLabel *streetLabel() const { return m_street; }
    QWidget *subCard() const { return m_subCard; }
    QLabel *subLabel() const { return m_sub; }
    void updateWithManeuver(const std::shared_ptr<const ManeuverStep> &step, double distanceToStep,
                            const std::shared_ptr<const ManeuverStep> &nextStep);
    void reset();
    void handleTap();
    static QString arrowFor(const ManeuverStep &step);

protected:
    void resizeEvent(QResizeEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

private:
    LocalizationManager &m_localization;
    std::function<void()> m_onTap;
    QWidget *m_card;
    QLabel *m_icon, *m_distance, *m_street, *m_sub;
    QWidget *m_subCard;
};

// Shows arrival time, remaining time and distance, and a traffic line. The exit button only runs
// the callback; ending the trip is left to whoever set it.
class ModernTripBarView : public QWidget {
    Q_OBJECT
public:
    ModernTripBarView(LocalizationManager &localization, QWidget *parent = nullptr);
    void setOnExitBlock(std::function<void()> block) { m_onExit = std::move(block); }
    QLabel *etaLabel() const { return m_eta; }
    QLabel *statsLabel() const { return m_stats; }
    QLabel *trafficLabel() const { return m_traffic; }
    QPushButton *exitButton() const { return m_exit; }
    void updateRemainingDistance(double distance, double duration, const std::optional<QString> &trafficStatus = std::nullopt);
    void handleExit();

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    LocalizationManager &m_localization;
    std::function<void()> m_onExit;
    QLabel *m_eta, *m_stats, *m_traffic;
    QPushButton *m_exit;
};

// Keeps the speed and the limit as whole km/h, and the alert is derived from these two alone. A
// limit of 0 means none, which is also the starting state.
class SpeedometerView : public QWidget {
    Q_OBJECT
public:
    SpeedometerView(LocalizationManager &localization, QWidget *parent = nullptr);
    int speedLimit() const { return m_speedLimit; }
    int currentKmh() const { return m_currentKmh; }
    QWidget *limitSignView() const { return m_sign; }
    QLabel *speedLabel() const { return m_speed; }
    QLabel *unitLabel() const { return m_unit; }
    void updateSpeed(double metersPerSecond);
    void setDynamicSpeedLimit(int kmh);
    void cycleSpeedLimit();
    void refreshVisualAlert();

protected:
    void resizeEvent(QResizeEvent *) override;
    void mouseReleaseEvent(QMouseEvent *) override;

private:
    void showLimit();
    LocalizationManager &m_localization;
    int m_speedLimit = 0;
    int m_currentKmh = 0;
    QWidget *m_dial;
    QLabel *m_speed, *m_unit, *m_signLabel;
    QWidget *m_sign;
};

class RouteSelectorView;

// Selecting, starting and cancelling must be implemented, while recalculating and the avoid
// switches have empty defaults and may be left out.
class RouteSelectorViewDelegate {
public:
    virtual ~RouteSelectorViewDelegate() = default;
    virtual void routeSelectorViewDidSelectRouteIndex(RouteSelectorView *view, quint32 index) = 0;
    virtual void routeSelectorViewDidConfirmStartRoute(RouteSelectorView *view, const std::shared_ptr<RouteInfo> &route) = 0;
    virtual void routeSelectorViewDidCancel(RouteSelectorView *view) = 0;
    virtual void routeSelectorViewDidRequestRecalculate(RouteSelectorView *) {}
    // Called for either switch, with the toll flag first and the highway flag second.
    virtual void routeSelectorViewDidToggleAvoidTolls(RouteSelectorView *, bool, bool) {}
};

// Keeps the routes, the selected index and one button per route in step with each other. Selecting
// only moves the highlight and the cost text; starting is a separate action.
class RouteSelectorView : public QWidget {
    Q_OBJECT
public:
    RouteSelectorView(LocalizationManager &localization, QWidget *parent = nullptr);
    void setDelegate(RouteSelectorViewDelegate *delegate) { m_delegate = delegate; }
    void setRoutes(const RouteList &routes);
    const RouteList &routes() const { return m_routes; }
    quint32 selectedIndex() const { return m_selected; }
    bool avoidTolls() const { return m_avoidTolls; }
    bool avoidHighways() const { return m_avoidHighways; }
    void setAvoidTolls(bool v) { m_avoidTolls = v; }
    void setAvoidHighways(bool v) { m_avoidHighways = v; }
    void handleRouteTapped(int index);
    void handleStart();
    void handleRecalculate();
    void handleCancel();
    QPushButton *startButton() const { return m_start; }
    // These pointers are valid only until the next setRoutes, which deletes the buttons.
    const std::vector<QPushButton *> &routeButtons() const { return m_cards; }

protected:
    void resizeEvent(QResizeEvent *) override;

private:
    void layoutCards();
    void updateButtonHighlights();
    void updateChips();
    LocalizationManager &m_localization;
    // Not owned. It must outlive the view or be reset with setDelegate(nullptr), because every
    // event goes straight through it.
    RouteSelectorViewDelegate *m_delegate = nullptr;
    RouteList m_routes;
    quint32 m_selected = 0;
    bool m_avoidTolls = false, m_avoidHighways = false;
    std::vector<QPushButton *> m_cards;
    QPushButton *m_tolls, *m_highways, *m_start, *m_recalc, *m_cancel;
    QLabel *m_cost;
};

} // namespace provisional
