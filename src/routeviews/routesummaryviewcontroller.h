#pragma once

#include "routing/routeinfo.h"
#include "ui/uicontext.h"
#include "ui/uiwidgets.h"
#include "ui/weakdelegate.h"

#include <QColor>
#include <QSize>
#include <QWidget>
#include <cstdint>
#include <optional>

class QListView;
// Named ahead of its definition because the delegate's methods take a pointer to it, while the
// class in turn holds the delegate.
class RouteSummaryViewController;
class RouteStepListModel;

// All optional. The two requests return true when handled; unhandled, the screen falls back
// (recalculate: it dismisses itself; repeat: it speaks the current instruction).
class RouteSummaryViewControllerDelegate {
public:
    // Virtual, so that deleting an implementer through a pointer to this interface runs the
    // implementer's own destructor.
    virtual ~RouteSummaryViewControllerDelegate() = default;
    virtual bool routeSummaryViewControllerDidRequestRecalculate(RouteSummaryViewController *) { return false; }
    virtual bool routeSummaryViewControllerDidRequestRepeatVoice(RouteSummaryViewController *) { return false; }
    virtual void routeSummaryViewControllerDidClose(RouteSummaryViewController *) {}
    virtual void routeSummaryViewControllerDidSelectStepIndex(RouteSummaryViewController *, uint32_t /*row*/) {}
};

// What one row of the maneuver table shows.
struct RouteStepCell {
    static constexpr auto kReuseIdentifier = "RouteStepCell";
    QString text;
    QString detailText;
    QColor background;
    QColor detailColor;
    bool isCurrent = false;
};

// The summary of the route being driven, shown as a modal sheet over the map: destination,
// what is left of the trip (time, distance, arrival) with the whole trip's figures beside it,
// traffic, costs, badge, and the maneuvers from the current one on, the current one first.
class RouteSummaryViewController : public QWidget, public CardSurface {
    Q_OBJECT
public:
    static constexpr QSize kPreferredContentSize{540, 620};
    static constexpr int kRowHeight = 62;
    static constexpr int kMetricsHeight = 96;

    explicit RouteSummaryViewController(QWidget *parent = nullptr, UiContext ctx = UiContext::production());
    ~RouteSummaryViewController() override;

    QSize preferredContentSize() const { return kPreferredContentSize; }

    const std::shared_ptr<RouteInfo> &route() const { return m_route; }
    void setRoute(std::shared_ptr<RouteInfo> route) { m_route = std::move(route); }
    uint32_t currentStepIndex() const { return m_currentStepIndex; }
    void setCurrentStepIndex(uint32_t index) { m_currentStepIndex = index; }
    // What is left of the trip (metres, seconds), as the tracking engine counts it; without it
    // the header shows the whole route. Set before the screen loads.
    void setRemaining(double distance, double duration) { m_remaining = Remaining{distance, duration}; }
    RouteSummaryViewControllerDelegate *delegate() const { return m_delegate.get(); }
    void setDelegate(RouteSummaryViewControllerDelegate *delegate, QObject *lifetime = nullptr) { m_delegate.set(delegate, lifetime); }

    // Builds the screen once (also done on presenting it).
    void loadViewIfNeeded();
    bool isViewLoaded() const { return m_loaded; }
    // Centred over `window` with a dimmed backdrop, as a child of it.
    void presentOver(QWidget *window, bool animated = true);
    // Hides the screen; a presented one goes with its backdrop (both deleted).
    void dismissAnimated(bool animated = true);

    QWidget *headerView() const { return m_headerView; }
    TextLabel *titleLabel() const { return m_titleLabel; }
    TextLabel *destinationLabel() const { return m_destinationLabel; }
    CardButton *topCloseButton() const { return m_topCloseButton; }
    QWidget *headerSeparator() const { return m_headerSeparator; }
    QWidget *metricsView() const { return m_metricsView; }
    TextLabel *timeLabel() const { return m_timeLabel; }
    TextLabel *distanceLabel() const { return m_distanceLabel; }
    TextLabel *trafficLabel() const { return m_trafficLabel; }
    TextLabel *arrivalLabel() const { return m_arrivalLabel; }
    TextLabel *totalTimeLabel() const { return m_totalTimeLabel; }
    TextLabel *totalDistanceLabel() const { return m_totalDistanceLabel; }
    // The step a row of the table shows (the rows start at the current step).
    int stepIndexForRow(int row) const { return row + firstRow(); }
    TextLabel *costLabel() const { return m_costLabel; }
    TextLabel *stepsCountLabel() const { return m_stepsCountLabel; }
    QWidget *metricsSeparator() const { return m_metricsSeparator; }
    QListView *tableView() const { return m_tableView; }
    QWidget *bottomBar() const { return m_bottomBar; }
    CardButton *recalculateButton() const { return m_recalculateButton; }
    CardButton *repeatVoiceButton() const { return m_repeatVoiceButton; }
    CardButton *closeButton() const { return m_closeButton; }
    QWidget *bottomSeparator() const { return m_bottomSeparator; }

    void scrollToCurrentStep();
    void handleLanguageChanged();
    void handleRecalculate();
    void handleRepeatVoice();
    void handleClose();

    // Rows are int, as in Qt's models, while the current step index is uint32_t; a comparison
    // between them needs a cast and a thought for negative rows.
    int tableViewNumberOfRowsInSection(int section = 0) const;
    RouteStepCell tableViewCellForRowAtIndexPath(int row) const;
    void tableViewDidSelectRowAtIndexPath(int row);

    // Returns a reference to a member, which is valid no longer than this widget lives.
    const CardStyle &cardStyle() const override { return m_sheetStyle; }

signals:
    void dismissed();

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void viewDidLoad();
    void viewDidLayoutSubviews();
    void composeCostAndSteps();
    void composeTotals();
    int firstRow() const;
    void retitle();
    std::shared_ptr<const ManeuverStep> stepAt(int row) const;

    UiContext m_ctx;
    std::shared_ptr<RouteInfo> m_route;
    uint32_t m_currentStepIndex = 0;
    struct Remaining {
        double distance;
        double duration;
    };
    std::optional<Remaining> m_remaining;
    WeakDelegate<RouteSummaryViewControllerDelegate> m_delegate;
    bool m_loaded = false;
    bool m_scrolledOnce = false;
    CardStyle m_sheetStyle;

    QWidget *m_headerView = nullptr;
    TextLabel *m_titleLabel = nullptr;
    TextLabel *m_destinationLabel = nullptr;
    CardButton *m_topCloseButton = nullptr;
    QWidget *m_headerSeparator = nullptr;
    QWidget *m_metricsView = nullptr;
    TextLabel *m_timeLabel = nullptr;
    TextLabel *m_distanceLabel = nullptr;
    TextLabel *m_trafficLabel = nullptr;
    TextLabel *m_arrivalLabel = nullptr;
    TextLabel *m_totalTimeLabel = nullptr;
    TextLabel *m_totalDistanceLabel = nullptr;
    TextLabel *m_costLabel = nullptr;
    TextLabel *m_stepsCountLabel = nullptr;
    QWidget *m_metricsSeparator = nullptr;
    QListView *m_tableView = nullptr;
    RouteStepListModel *m_model = nullptr;
    QWidget *m_bottomBar = nullptr;
    CardButton *m_recalculateButton = nullptr;
    CardButton *m_repeatVoiceButton = nullptr;
    CardButton *m_closeButton = nullptr;
    QWidget *m_bottomSeparator = nullptr;
};
