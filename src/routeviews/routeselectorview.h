#pragma once

#include "routing/routeinfo.h"
#include "ui/uicontext.h"
#include "ui/uiwidgets.h"
#include "ui/weakdelegate.h"

#include <QWidget>
#include <cstdint>

class QTimer;

class RouteSelectorView;

// Called synchronously from the panel's handlers. The last two methods have empty bodies, so a
// delegate without use for them can leave them out.
class RouteSelectorViewDelegate {
public:
    virtual ~RouteSelectorViewDelegate() = default;
    // Sent on a tap, also when the tapped card was already selected, but not when setRoutes
    // selects index 0.
    virtual void routeSelectorViewDidSelectRouteIndex(RouteSelectorView *view, uint32_t index) = 0;
    // The reference points into the view's own list: copy the pointer to keep the route after the
    // call or across a setRoutes.
    virtual void routeSelectorViewDidConfirmStartRoute(RouteSelectorView *view, const std::shared_ptr<RouteInfo> &route) = 0;
    virtual void routeSelectorViewDidCancel(RouteSelectorView *view) = 0;
    virtual void routeSelectorViewDidRequestRecalculate(RouteSelectorView *) {}
    // Sent after either toggle with the new state of both flags.
    virtual void routeSelectorViewDidToggleAvoidTolls(RouteSelectorView *, bool /*avoidTolls*/, bool /*avoidHighways*/) {}
};

// One route card: a button holding the badge (tag 101), travel time (102), distance and cost
// (103), main roads (104) and, beside the travel time, the arrival time (105).
class RouteCardButton : public CardButton {
    Q_OBJECT
public:
    enum LabelTag { BadgeTag = 101, TimeTag = 102, CostTag = 103, RoadsTag = 104, ArrivalTag = 105 };
    explicit RouteCardButton(QWidget *parent = nullptr) : CardButton(parent) {}
    int tag() const { return m_tag; }
    void setTag(int tag) { m_tag = tag; }
    // The label with `tag`, or nullptr before it was made.
    TextLabel *labelWithTag(int tag) const;
    TextLabel *makeLabel(int tag);

private:
    int m_tag = 0;
    TextLabel *m_labels[5] = {};
};

// The panel on which the driver compares the routes found and starts one: a card per route,
// the avoid toggles with the selected route's total cost, and start / other routes / cancel.
class RouteSelectorView : public QWidget, public CardSurface {
    Q_OBJECT
public:
    static constexpr int kCardSpacing = 8;
    // Used by setRoutes while the cards' container has no height yet.
    static constexpr int kDefaultCardHeight = 114;

    explicit RouteSelectorView(QWidget *parent = nullptr, UiContext ctx = UiContext::production());
    ~RouteSelectorView() override;

    RouteSelectorViewDelegate *delegate() const { return m_delegate.get(); }
    // Held weakly: with `lifetime` given, dropped when that object goes.
    void setDelegate(RouteSelectorViewDelegate *delegate, QObject *lifetime = nullptr) { m_delegate.set(delegate, lifetime); }

    // 0 also when there are no routes, so check it against routes() before indexing.
    uint32_t selectedIndex() const { return m_selectedIndex; }
    const RouteList &routes() const { return m_routes; }
    bool avoidTolls() const { return m_avoidTolls; }
    bool avoidHighways() const { return m_avoidHighways; }
    // These two setters store the flag only. Call updateToggleAppearances() afterwards to redraw
    // the chips; the delegate is not told.
    void setAvoidTolls(bool v) { m_avoidTolls = v; }
    void setAvoidHighways(bool v) { m_avoidHighways = v; }

    const QList<RouteCardButton *> &routeButtons() const { return m_routeButtons; }
    QWidget *optionsBar() const { return m_optionsBar; }
    TextLabel *optionsLabel() const { return m_optionsLabel; }
    CardButton *tollsChipButton() const { return m_tollsChip; }
    CardButton *highwaysChipButton() const { return m_highwaysChip; }
    TextLabel *costSummaryLabel() const { return m_costSummaryLabel; }
    QWidget *buttonsContainer() const { return m_buttonsContainer; }
    CardButton *startButton() const { return m_startButton; }
    CardButton *recalcButton() const { return m_recalcButton; }
    CardButton *cancelButton() const { return m_cancelButton; }

    // Copies the list but shares the RouteInfo objects in it, into which the panel writes computed
    // costs.
    void setRoutes(const RouteList &routes);
    void resetToggles();
    void updateToggleAppearances();
    void updateCostSummary();
    void updateButtonHighlights();
    void populateCardLabelsForButton(RouteCardButton *button, const std::shared_ptr<RouteInfo> &route, uint32_t index);
    void layoutCardSubviewsForButton(RouteCardButton *button, int width, int height);

    void handlePricesUpdated();
    void handleLanguageChanged();
    // The cards' arrival times from the clock's time now (kept fresh while routes are shown).
    void updateArrivalTimes();
    void handleRouteTapped(RouteCardButton *button);
    void handleStart();
    void handleRecalculate();
    void handleCancel();
    void handleTollsToggled();
    void handleHighwaysToggled();

    // "%d min" below an hour, else "%d h %d m", of the minutes rounded up.
    static QString cardDurationText(double seconds);
    // "🏁 HH:mm": the arrival when leaving `now` (seconds since the epoch).
    static QString cardArrivalText(double now, double seconds);

    const CardStyle &cardStyle() const override { return m_style; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void layoutSubviews();
    void placeCards(int containerWidth, int height);
    void ensureCosts(RouteInfo &route) const;
    double now() const;
    void retitle();

    UiContext m_ctx;
    CardStyle m_style;
    WeakDelegate<RouteSelectorViewDelegate> m_delegate;
    uint32_t m_selectedIndex = 0;
    RouteList m_routes;
    bool m_avoidTolls = false;
    bool m_avoidHighways = false;
    QList<RouteCardButton *> m_routeButtons;
    QWidget *m_optionsBar;
    TextLabel *m_optionsLabel;
    CardButton *m_tollsChip;
    CardButton *m_highwaysChip;
    TextLabel *m_costSummaryLabel;
    QWidget *m_buttonsContainer;
    QTimer *m_arrivalTimer;
    CardButton *m_startButton;
    CardButton *m_recalcButton;
    CardButton *m_cancelButton;
};
