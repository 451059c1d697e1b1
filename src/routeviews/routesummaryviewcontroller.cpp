/*
 * Shows one route as a sheet: the figures for the trip, the list of steps from the current one on,
 * and buttons to recalculate, hear the instruction again or close. Widgets are built only by
 * loadViewIfNeeded, which presentOver calls first; viewDidLoad then reads the route, what remains
 * of it and the current step. Rows are not stored: the list model and the cell painter both ask
 * the screen for a row, and the screen maps it to a step of the route. Closing runs through
 * dismissAnimated, whether or not the sheet is hosted.
 */
#include "routeviews/routesummaryviewcontroller.h"

#include "platform/clock.h"
#include "platform/notificationcenter.h"
#include "roaddata/fuelpriceservice.h"
#include "routing/routewords.h"
#include "speech/localizationmanager.h"
#include "ui/modalsheet.h"
#include "ui/uiformat.h"
#include "ui/uiscale.h"

#include <QAbstractListModel>
#include <QKeyEvent>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QScroller>
#include <QStyledItemDelegate>
#include <cmath>

namespace {
QColor white(qreal level, qreal alpha = 1.0)
{
    return QColor::fromRgbF(level, level, level, alpha);
}

const QColor kHeaderFill = white(0.14);
const QColor kMetricsFill = white(0.16);
const QColor kBarFill = white(0.14);
const QColor kSeparator = white(0.25);

// A plain card without rounding; viewDidLayoutSubviews makes it a line by giving it a height of 1.
CardView *makeSeparator(QWidget *parent)
{
    auto *line = new CardView(parent);
    line->setCardStyle(CardStyle::card(kSeparator, 0));
    return line;
}

TextLabel *makeLabel(QWidget *parent, const QFont &font, const QColor &color, qreal minimumScale = 1.0)
{
    auto *label = new TextLabel(parent);
    label->setFont(font);
    label->setTextColor(color);
    label->setMinimumScaleFactor(minimumScale);
    return label;
}

// The title stays empty until retitle sets it, so first display and language change share one
// path.
CardButton *makeButton(QWidget *parent, const QColor &fill, const QFont &font, qreal minimumScale)
{
    auto *button = new CardButton(parent);
    button->setCardStyle(CardStyle::card(fill, 10));
    button->setTitleFont(font);
    button->setTitleColor(Qt::white);
    button->setMinimumScaleFactor(minimumScale);
    return button;
}

constexpr int kCellRole = Qt::UserRole + 1;
} // namespace

// One row per step; the rows' content comes from the screen.
class RouteStepListModel : public QAbstractListModel {
public:
    // The screen is also the QObject parent, so the model is destroyed with it and the bare
    // pointer does not outlast its target.
    explicit RouteStepListModel(RouteSummaryViewController *screen) : QAbstractListModel(screen), m_screen(screen) {}
    int rowCount(const QModelIndex &parent = {}) const override
    {
        // A valid parent is itself a row, and rows of a flat list have no children.
        return parent.isValid() ? 0 : m_screen->tableViewNumberOfRowsInSection(0);
    }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid())
            return {};
        // Composed afresh on each request, so the answer follows the screen's current route, step
        // and language.
        const RouteStepCell cell = m_screen->tableViewCellForRowAtIndexPath(index.row());
        switch (role) {
        case Qt::DisplayRole:
            return cell.text;
        case Qt::ToolTipRole:
            return cell.detailText;
        case kCellRole:
            return QVariant::fromValue(index.row());
        default:
            return {};
        }
    }
    // Nothing is changed between the two calls because the model holds no rows. The reset alone
    // makes the view ask again for the row count and the contents.
    void reload()
    {
        beginResetModel();
        endResetModel();
    }

private:
    RouteSummaryViewController *m_screen;
};

namespace {
// Draws a "RouteStepCell": main text, detail line, a separator under it.
class RouteStepCellDelegate : public QStyledItemDelegate {
public:
    // The fonts are the same for all rows and are set once here; only the texts change while
    // painting.
    explicit RouteStepCellDelegate(RouteSummaryViewController *screen) : QStyledItemDelegate(screen), m_screen(screen)
    {
        m_text.setFont(UiText::bold(14));
        m_detail.setFont(UiText::bold(12));
    }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        // Only the width follows the view. The height is the same for each row, as
        // setUniformItemSizes on the list requires.
        return QSize(option.rect.width(), RouteSummaryViewController::kRowHeight);
    }
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const RouteStepCell cell = m_screen->tableViewCellForRowAtIndexPath(index.row());
        const QRect r = option.rect;
        // Background first, then the faint white veil for a pressed row, then the texts, so that
        // neither fill covers the writing.
        painter->fillRect(r, cell.background);
        if (option.state & QStyle::State_Sunken)
            painter->fillRect(r, QColor(255, 255, 255, 20));
        m_text.setText(cell.text);
        m_text.draw(*painter, QRectF(r.left() + 16, r.top() + 9, r.width() - 32, 24), Qt::AlignLeft, Qt::white);
        m_detail.setText(cell.detailText);
        m_detail.draw(*painter, QRectF(r.left() + 16, r.top() + 34, r.width() - 32, 18), Qt::AlignLeft, cell.detailColor);
        // QRect's bottom is the last pixel line inside the row, so the separator is not painted
        // over by the next row. It starts at the text's left edge and runs to the right border.
        painter->fillRect(QRect(r.left() + 16, r.bottom(), r.width() - 16, 1), white(0.22));
    }

private:
    RouteSummaryViewController *m_screen;
    // Reused from row to row. They are mutable because paint is const yet has to set the text
    // before each draw.
    mutable TextLine m_text;
    mutable TextLine m_detail;
};
} // namespace

// Builds no child widgets, so a screen can be created and given its data before anything is laid
// out.
RouteSummaryViewController::RouteSummaryViewController(QWidget *parent, UiContext ctx) : QWidget(parent), m_ctx(std::move(ctx))
{
    m_sheetStyle = CardStyle::card(white(0.1), 14).withShadow(0.5, 18, QPointF(0, 6));
    // Key presses go to the widget with focus, so the sheet must be able to take it for Escape to
    // arrive in keyPressEvent.
    setFocusPolicy(Qt::StrongFocus);
    resize(kPreferredContentSize);
}

// The language callback captures this, so it has to be removed before the screen goes.
RouteSummaryViewController::~RouteSummaryViewController()
{
    if (m_ctx.notifications)
        m_ctx.notifications->removeObserver(this);
}

void RouteSummaryViewController::loadViewIfNeeded()
{
    if (m_loaded)
        return;
    // Set before the call, because viewDidLoad ends with scrollToCurrentStep, which does nothing
    // while the flag is false.
    m_loaded = true;
    viewDidLoad();
}

// Runs once, through loadViewIfNeeded. All widgets are created first, then titled and filled, then
// laid out; the later steps use the pointers without checking them.
void RouteSummaryViewController::viewDidLoad()
{
    // Header.
    m_headerView = new QWidget(this);
    m_titleLabel = makeLabel(m_headerView, UiText::bold(18), Qt::white, 0.8);
    m_destinationLabel = makeLabel(m_headerView, UiText::font(13), white(0.75));
    m_destinationLabel->setText(m_route && !m_route->destinationTitle.isEmpty() ? m_route->destinationTitle
                                                                                : QStringLiteral("Destinazione"));
    m_topCloseButton = new CardButton(m_headerView);
    m_topCloseButton->setIconName(QStringLiteral("close"), 22);
    m_topCloseButton->setTitleColor(Qt::white);
    connect(m_topCloseButton, &QAbstractButton::clicked, this, &RouteSummaryViewController::handleClose);
    m_headerSeparator = makeSeparator(m_headerView);

    // Metrics: what is left of the trip, the whole trip's figures under it.
    m_metricsView = new QWidget(this);
    m_timeLabel = makeLabel(m_metricsView, UiText::bold(17), QColor::fromRgbF(0.2, 0.8, 0.4, 1.0), 0.75);
    m_distanceLabel = makeLabel(m_metricsView, UiText::bold(17), QColor::fromRgbF(0.3, 0.75, 1.0, 1.0), 0.75);
    m_arrivalLabel = makeLabel(m_metricsView, UiText::bold(17), white(0.92), 0.75);
    m_totalTimeLabel = makeLabel(m_metricsView, UiText::font(12), white(0.6), 0.8);
    m_totalDistanceLabel = makeLabel(m_metricsView, UiText::font(12), white(0.6), 0.8);
    m_trafficLabel = makeLabel(m_metricsView, UiText::bold(12), white(0.92), 0.7);
    m_costLabel = makeLabel(m_metricsView, UiText::font(12.5), QColor::fromRgbF(1.0, 0.82, 0.3, 1.0), 0.75);
    m_stepsCountLabel = makeLabel(m_metricsView, UiText::font(12), white(0.65), 0.8);
    m_metricsSeparator = makeSeparator(m_metricsView);
    // What remains of the trip takes precedence; without it the whole route's figures are used,
    // and without a route zero.
    const double totalDuration = m_route ? m_route->totalDuration : 0.0;
    const double leftDuration = m_remaining ? m_remaining->duration : totalDuration;
    const double leftDistance = m_remaining ? m_remaining->distance : m_route ? m_route->totalDistance : 0.0;
    m_timeLabel->setText(QStringLiteral("⏱️ %1 min").arg(UiFormat::minutesUp(leftDuration)));
    m_distanceLabel->setText(QStringLiteral("📍 ") + UiFormat::distance(leftDistance));
    // Counted from the time left, not the whole trip: with 10 minutes left of an hour's drive,
    // 10:00 gives an arrival at 10:10.
    m_arrivalLabel->setText(QStringLiteral("🏁 ")
                            + UiFormat::arrivalTime((m_ctx.clock ? *m_ctx.clock : Clock::system()).now(), leftDuration));

    // Action bar.
    m_bottomBar = new QWidget(this);
    m_bottomSeparator = makeSeparator(m_bottomBar);
    m_recalculateButton = makeButton(m_bottomBar, QColor::fromRgbF(0.0, 0.48, 0.95, 1.0), UiText::bold(13.5), 0.65);
    m_repeatVoiceButton = makeButton(m_bottomBar, white(0.25), UiText::bold(13), 0.7);
    m_closeButton = makeButton(m_bottomBar, white(0.2), UiText::font(13), 0.7);
    connect(m_recalculateButton, &QAbstractButton::clicked, this, &RouteSummaryViewController::handleRecalculate);
    connect(m_repeatVoiceButton, &QAbstractButton::clicked, this, &RouteSummaryViewController::handleRepeatVoice);
    connect(m_closeButton, &QAbstractButton::clicked, this, &RouteSummaryViewController::handleClose);

    // Maneuver table.
    m_tableView = new QListView(this);
    m_model = new RouteStepListModel(this);
    m_tableView->setModel(m_model);
    m_tableView->setItemDelegate(new RouteStepCellDelegate(this));
    // Lets the view take the size of one row for all of them instead of asking for each.
    m_tableView->setUniformItemSizes(true);
    m_tableView->setFrameShape(QFrame::NoFrame);
    // Rows are tapped, not selected: the clicked signal below does the work, and the current step
    // has its own colours.
    m_tableView->setSelectionMode(QAbstractItemView::NoSelection);
    m_tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tableView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tableView->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Keeps the keyboard focus from moving into the list.
    m_tableView->setFocusPolicy(Qt::NoFocus);
    m_tableView->setStyleSheet(QStringLiteral(
        "QListView { background: rgb(28,28,28); border: none; }"
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 2px; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,90); border-radius: 2px; min-height: 30px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
    // Touches reach the viewport rather than the list around it, so the drag gesture is attached
    // there.
    QScroller::grabGesture(m_tableView->viewport(), QScroller::TouchGesture);
    // Passes on the row in the list, which is not the step's number in the route once steps have
    // been passed.
    connect(m_tableView, &QListView::clicked, this, [this](const QModelIndex &index) { tableViewDidSelectRowAtIndexPath(index.row()); });

    retitle();
    composeTotals();
    composeCostAndSteps();
    if (m_ctx.notifications)
        m_ctx.notifications->addObserver(this, QString::fromLatin1(kAppLanguagePreferenceChangedNotification),
                                         [this](const Notification &) { handleLanguageChanged(); });
    // Resizes that came before loading were ignored, so the new widgets need one layout pass now.
    viewDidLayoutSubviews();
    scrollToCurrentStep();
}

void RouteSummaryViewController::retitle()
{
    m_titleLabel->setText(m_ctx.text("ROUTE_SUMMARY", "📋 Riepilogo Itinerario"));
    m_recalculateButton->setTitle(m_ctx.text("FIND_MORE_ROUTES", "🔄 Ricalcola / Altri"));
    m_repeatVoiceButton->setTitle(m_ctx.text("REPEAT_VOICE", "🔊 Ripeti voce"));
    m_closeButton->setTitle(m_ctx.text("CLOSE", "✕ Chiudi"));
}

// The small line under the remaining figures: a route of 3600 s reads "di 60 min" in Italian. Both
// labels are emptied when there is no route or nothing is known of what is left.
void RouteSummaryViewController::composeTotals()
{
    // Only beside what is left: without it the figures above are the totals.
    const bool shown = m_route && m_remaining;
    const QString of = m_ctx.text("SUMMARY_OF_TOTAL", "di %@");
    m_totalTimeLabel->setText(shown ? LocalizationManager::formatText(
                                          of, {QStringLiteral("%1 min").arg(UiFormat::minutesUp(m_route->totalDuration))})
                                    : QString());
    m_totalDistanceLabel->setText(shown ? LocalizationManager::formatText(of, {UiFormat::distance(m_route->totalDistance)})
                                        : QString());
}

// Fills the traffic, cost and step-count lines. It is run again after a language change, since all
// three texts are composed from translated parts.
void RouteSummaryViewController::composeCostAndSteps()
{
    // Traffic only as a traffic service tells it; nothing otherwise.
    m_trafficLabel->setText(m_route ? m_ctx.routeTraffic(*m_route).value_or(QString()) : QString());
    if (!m_route) {
        // Without a route the cost is blank and the count reads zero, with an empty badge after
        // it.
        m_costLabel->setText(QString());
        m_stepsCountLabel->setText(LocalizationManager::formatText(QStringLiteral("%lu %@ • %@"),
                                                                   {QStringLiteral("0"), m_ctx.text("STEPS", "Passaggi"), QString()}));
        return;
    }
    // A total of 0.01 or less counts as not yet worked out. This must precede the texts below,
    // which read the fuel and toll costs, and it writes the result into the route object itself.
    if (m_route->totalTripCost <= 0.01) {
        if (m_ctx.fuelPrices)
            m_route->updateTripCosts(*m_ctx.fuelPrices);
        else
            m_route->updateTripCosts();
    }
    // A toll up to 0.05 is shown as no toll at all, the same limit the route cards use.
    const QString toll = m_route->tollCost > 0.05 ? QString::asprintf("🛣️ %.2f €", m_route->tollCost)
                                                  : m_ctx.text("NO_TOLLS", "🛣️ Senza pedaggio");
    // Fuel 7.5, toll 3.2 and total 10.7 read "⛽ 7.50 € • 🛣️ 3.20 € • Tot. 10.70 €" in Italian.
    m_costLabel->setText(QString::asprintf("⛽ %.2f € • ", m_route->fuelCost) + toll + QStringLiteral(" • ")
                         + LocalizationManager::formatText(m_ctx.text("COST_TOTAL_SHORT", "Tot. %@ €"),
                                                           {QString::asprintf("%.2f", m_route->totalTripCost)}));
    // Counts the steps of the whole route, so it can exceed the rows listed: with 12 steps and
    // current index 3 it says 12 above a list of 9.
    m_stepsCountLabel->setText(LocalizationManager::formatText(
        QStringLiteral("%lu %@ • %@"),
        {QString::number(m_route->stepCount()), m_ctx.text("STEPS", "Passaggi"), RouteWords::shownBadge(*m_route, m_ctx.isItalian())}));
}

void RouteSummaryViewController::resizeEvent(QResizeEvent *)
{
    // Before loading there are no widgets to place, and viewDidLoad does its own pass.
    if (m_loaded)
        viewDidLayoutSubviews();
}

// Stacks the header, the metrics and a bottom bar of 70 points, and gives the table the height
// between them. It needs all widgets to exist, so it is called only once the screen is loaded.
void RouteSummaryViewController::viewDidLayoutSubviews()
{
    const int W = width(), H = height();
    if (W <= 0 || H <= 0)
        return;
    const int T = (W - 32) / 3;
    // Takes off two margins of 16 and two gaps of 8. At width 420 this leaves 372, split into 171
    // and 112 with the remaining 89 for the close button, which ends at 404.
    const int A = W - 48;
    const int R = int(std::lround(A * 0.46));
    const int V = int(std::lround(A * 0.3));
    m_headerView->setGeometry(0, 0, W, 64);
    m_titleLabel->setGeometry(20, 10, W - 75, 24);
    m_destinationLabel->setGeometry(20, 36, W - 75, 20);
    m_topCloseButton->setGeometry(W - 56, 8, UiScale::kMinimumTouchTarget, UiScale::kMinimumTouchTarget);
    m_headerSeparator->setGeometry(0, 63, W, 1);
    m_metricsView->setGeometry(0, 64, W, kMetricsHeight);
    m_timeLabel->setGeometry(16, 8, T, 22);
    m_distanceLabel->setGeometry(T + 16, 8, T, 22);
    // The last column takes what the division by three left over: at width 420 the columns are
    // 129, 129 and 130.
    m_arrivalLabel->setGeometry(2 * T + 16, 8, W - 32 - 2 * T, 22);
    m_totalTimeLabel->setGeometry(16, 30, T, 16);
    m_totalDistanceLabel->setGeometry(T + 16, 30, T, 16);
    m_trafficLabel->setGeometry(2 * T + 16, 30, W - 32 - 2 * T, 16);
    m_costLabel->setGeometry(16, 50, W - 32, 20);
    m_stepsCountLabel->setGeometry(16, 72, W - 32, 18);
    m_metricsSeparator->setGeometry(0, kMetricsHeight - 1, W, 1);
    const int tableTop = 64 + kMetricsHeight;
    m_tableView->setGeometry(0, tableTop, W, H - tableTop - 70);
    m_bottomBar->setGeometry(0, H - 70, W, 70);
    m_bottomSeparator->setGeometry(0, 0, W, 1);
    m_recalculateButton->setGeometry(16, 11, R, UiScale::kMinimumTouchTarget);
    m_repeatVoiceButton->setGeometry(R + 24, 11, V, UiScale::kMinimumTouchTarget);
    m_closeButton->setGeometry(R + V + 32, 11, A - R - V, UiScale::kMinimumTouchTarget);
    // Scrolls only until it has worked once with a visible table, so later resizes leave the
    // driver's place in the list alone.
    if (!m_scrolledOnce && m_tableView->height() > 0)
        scrollToCurrentStep();
}

void RouteSummaryViewController::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath sheet;
    sheet.addRoundedRect(QRectF(rect()), m_sheetStyle.cornerRadius, m_sheetStyle.cornerRadius);
    painter.fillPath(sheet, m_sheetStyle.fill);
    // The bands take their geometry from widgets that do not exist before loading.
    if (!m_loaded)
        return;
    // The bands take the sheet's rounded corners.
    const auto band = [&](QWidget *w, const QColor &fill) {
        QPainterPath rectPath;
        rectPath.addRect(QRectF(w->geometry()));
        painter.fillPath(sheet.intersected(rectPath), fill);
    };
    band(m_headerView, kHeaderFill);
    band(m_metricsView, kMetricsFill);
    band(m_bottomBar, kBarFill);
}

// Escape takes the same way out as the close buttons, so the delegate is told. Other keys keep
// their usual handling.
void RouteSummaryViewController::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        handleClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Takes the index of a step in the route, not a row of the table. A missing route, a missing step
// list or an index outside it gives nullptr, which callers treat as nothing to show or say.
std::shared_ptr<const ManeuverStep> RouteSummaryViewController::stepAt(int row) const
{
    if (!m_route || !m_route->steps || row < 0 || std::size_t(row) >= m_route->steps->size())
        return nullptr;
    return (*m_route->steps)[std::size_t(row)];
}

// With 12 steps and current index 3, row 0 is step 3; with current index 12 the list starts at
// step 0.
int RouteSummaryViewController::firstRow() const
{
    // The steps already passed are behind the car: the list starts at the current one. A current
    // step beyond the route shows the whole list.
    return m_route && m_currentStepIndex < m_route->stepCount() ? int(m_currentStepIndex) : 0;
}

int RouteSummaryViewController::tableViewNumberOfRowsInSection(int) const
{
    // The steps from the first listed one to the end: 12 steps starting at 3 make 9 rows. Without
    // a route the table is empty.
    return m_route ? int(m_route->stepCount()) - firstRow() : 0;
}

RouteStepCell RouteSummaryViewController::tableViewCellForRowAtIndexPath(int row) const
{
    RouteStepCell cell;
    const int index = stepIndexForRow(row);
    // The sign is checked on the row itself, because stepAt sees only the index it was mapped to.
    // An unknown row gives back a default cell.
    const auto step = row >= 0 ? stepAt(index) : nullptr;
    if (!step)
        return cell;
    // Numbered by place in the route, so a list starting at index 3 begins with "4.". Passing the
    // three strings in one call fills them in a single pass, so a percent sign in a street name is
    // not taken for a placeholder.
    cell.text = QStringLiteral("%1. %2  %3")
                    .arg(QString::number(index + 1), UiFormat::maneuverArrow(step->type, step->modifier),
                         step->streetName.isEmpty() ? step->instruction : step->streetName);
    const QString distance = UiFormat::distance(step->distance);
    // If the current step lies beyond the route, no row matches and none is marked.
    cell.isCurrent = uint32_t(index) == m_currentStepIndex;
    if (cell.isCurrent) {
        cell.background = QColor::fromRgbF(0.0, 0.35, 0.22, 0.85);
        cell.detailText = QStringLiteral("▶ %1 • %2").arg(distance, step->instruction);
        cell.detailColor = QColor::fromRgbF(0.4, 1.0, 0.6, 1.0);
    } else {
        cell.background = white(0.12);
        cell.detailText = QStringLiteral("%1 • %2").arg(distance, step->instruction);
        cell.detailColor = white(0.65);
    }
    return cell;
}

// Speaks the step and then reports it to the delegate, as an index in the route and not as a row.
void RouteSummaryViewController::tableViewDidSelectRowAtIndexPath(int row)
{
    const int index = stepIndexForRow(row);
    const auto step = row >= 0 ? stepAt(index) : nullptr;
    if (!step)
        return;
    // The full instruction is preferred for speech, while the row's main text prefers the street
    // name; each falls back on the other.
    const QString text = step->instruction.isEmpty() ? step->streetName : step->instruction;
    if (!text.isEmpty() && m_ctx.speak)
        m_ctx.speak(text);
    if (auto *d = delegate())
        d->routeSummaryViewControllerDidSelectStepIndex(this, uint32_t(index));
}

void RouteSummaryViewController::scrollToCurrentStep()
{
    // The current step is the first row.
    if (!m_loaded || tableViewNumberOfRowsInSection(0) == 0)
        return;
    // Scrolling a table without height does not count: the flag stays false and the next layout
    // pass tries again.
    m_scrolledOnce = m_tableView->height() > 0;
    m_tableView->scrollToTop();
}

void RouteSummaryViewController::handleLanguageChanged()
{
    // The labels are created by viewDidLoad, so there is nothing to rename before it.
    if (!m_loaded)
        return;
    retitle();
    composeTotals();
    composeCostAndSteps();
    // The list has no texts of its own to change; the reset makes it fetch the rows again.
    m_model->reload();
}

// A delegate that returns true has taken over the request, and the sheet stays as it is. With no
// delegate, or on false, the sheet closes itself.
void RouteSummaryViewController::handleRecalculate()
{
    if (auto *d = delegate(); d && d->routeSummaryViewControllerDidRequestRecalculate(this))
        return;
    dismissAnimated(true);
}

// The delegate may do the repeating and return true; otherwise the current step is spoken here. If
// there is no such step, nothing is said.
void RouteSummaryViewController::handleRepeatVoice()
{
    if (auto *d = delegate(); d && d->routeSummaryViewControllerDidRequestRepeatVoice(this))
        return;
    // stepAt takes a signed index, so the unsigned one is capped first; a huge value then stays
    // positive and is refused as out of range.
    if (const auto step = stepAt(int(std::min<uint32_t>(m_currentStepIndex, INT32_MAX)))) {
        const QString text = step->instruction.isEmpty() ? step->streetName : step->instruction;
        if (!text.isEmpty() && m_ctx.speak)
            m_ctx.speak(text);
    }
}

// Shared by both close buttons and Escape. The delegate hears of it before the sheet begins to go.
void RouteSummaryViewController::handleClose()
{
    if (auto *d = delegate())
        d->routeSummaryViewControllerDidClose(this);
    dismissAnimated(true);
}

void RouteSummaryViewController::presentOver(QWidget *window, bool animated)
{
    // The widgets must exist before the sheet is put on show.
    loadViewIfNeeded();
    // Passes the host's signal on as this screen's own, so listeners need not know about the host.
    // If no host comes back, nothing is connected.
    if (auto *host = ModalSheetHost::present(this, window, kPreferredContentSize, animated))
        connect(host, &ModalSheetHost::dismissed, this, &RouteSummaryViewController::dismissed);
}

// A hosted sheet is closed by its host, whose signal presentOver passes on; the early return keeps
// this method from emitting a second one. Without a host the screen hides and emits the signal
// itself.
void RouteSummaryViewController::dismissAnimated(bool animated)
{
    if (auto *host = ModalSheetHost::hostOf(this)) {
        host->dismiss(animated);
        return;
    }
    hide(); // not presented: the owner keeps it
    emit dismissed();
}
