/*
 * Turns a list of routes into a row of cards, keeps one of them selected and passes the driver's
 * taps to the delegate. setRoutes rebuilds the cards, and a card's tag is its index in m_routes:
 * that number ties taps, highlights, arrival refreshes and the cost line together. Text and
 * geometry are separate steps; the labels are filled first, because the card layout measures their
 * texts. The RouteInfo objects are shared with whoever supplied them, so trip costs worked out
 * here are written into the caller's routes too.
 */
#include "routeviews/routeselectorview.h"

#include "platform/clock.h"
#include "platform/notificationcenter.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/routewords.h"
#include "speech/localizationmanager.h"
#include "ui/shadowcaster.h"
#include "ui/uiformat.h"
#include "ui/uiscale.h"

#include <QPainter>
#include <QTimer>
#include <cmath>

namespace {
CardStyle panelStyle()
{
    return CardStyle::card(QColor::fromRgbF(0.12, 0.12, 0.12, 0.96), 18, QColor::fromRgbF(0.3, 0.3, 0.3, 0.8), 1)
        .withShadow(0.6, 12, QPointF(0, -3));
}

QColor white(qreal level, qreal alpha = 1.0)
{
    return QColor::fromRgbF(level, level, level, alpha);
}

// Titles are left empty here and set by retitle, so that a language change goes through the same
// code. The chips pass a transparent fill, which updateToggleAppearances replaces before the
// constructor ends.
CardButton *makeButton(QWidget *parent, const QColor &fill, qreal radius, const QFont &font, qreal minimumScale)
{
    auto *button = new CardButton(parent);
    button->setCardStyle(CardStyle::card(fill, radius));
    button->setTitleFont(font);
    button->setTitleColor(Qt::white);
    button->setMinimumScaleFactor(minimumScale);
    return button;
}
} // namespace

// Tags 101 to 105 map to slots 0 to 4, so CostTag (103) reads slot 2. Other tags are turned away
// before the subtraction can leave the array.
TextLabel *RouteCardButton::labelWithTag(int tag) const
{
    return tag >= BadgeTag && tag <= ArrivalTag ? m_labels[tag - BadgeTag] : nullptr;
}

// Creates the label on the first call and returns the same one afterwards, which lets a card be
// filled again after a price or language change without stacking labels. Unlike labelWithTag it
// does not check the range: the tag must be one of LabelTag.
TextLabel *RouteCardButton::makeLabel(int tag)
{
    TextLabel *&slot = m_labels[tag - BadgeTag];
    if (!slot)
        slot = new TextLabel(this);
    return slot;
}

RouteSelectorView::RouteSelectorView(QWidget *parent, UiContext ctx)
    : QWidget(parent), m_ctx(std::move(ctx)), m_style(panelStyle())
{
    new ShadowCaster(this);
    m_optionsBar = new QWidget(this);
    m_optionsLabel = new TextLabel(m_optionsBar);
    m_optionsLabel->setFont(UiText::bold(12));
    m_optionsLabel->setTextColor(white(0.65));
    m_optionsLabel->setMinimumScaleFactor(0.8);

    m_tollsChip = makeButton(m_optionsBar, Qt::transparent, 8, UiText::bold(12), 0.8);
    m_highwaysChip = makeButton(m_optionsBar, Qt::transparent, 8, UiText::bold(12), 0.8);
    // The insets draw the chip's card 10 points in from the top and bottom of the button, while
    // the button keeps its full height for touches.
    for (CardButton *chip : {m_tollsChip, m_highwaysChip})
        chip->setCardInsets(QMargins(0, 10, 0, 10));
    connect(m_tollsChip, &QAbstractButton::clicked, this, &RouteSelectorView::handleTollsToggled);
    connect(m_highwaysChip, &QAbstractButton::clicked, this, &RouteSelectorView::handleHighwaysToggled);

    m_costSummaryLabel = new TextLabel(m_optionsBar);
    m_costSummaryLabel->setFont(UiText::bold(12));
    m_costSummaryLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_costSummaryLabel->setTextColor(QColor::fromRgbF(1.0, 0.82, 0.3, 1.0));

    m_buttonsContainer = new QWidget(this);
    // A new child widget starts with a default size of its own, which setRoutes would take for a
    // finished layout. Zero makes it fall back to the view's width and kDefaultCardHeight.
    m_buttonsContainer->setGeometry(0, 0, 0, 0); // no size until the first layout pass
    // An arrival time read a while after the routes came must still be right to the minute.
    m_arrivalTimer = new QTimer(this);
    // With a 15-second period a card trails the clock by about a quarter of a minute at worst.
    // setRoutes starts the timer, and stops it when the list is empty.
    m_arrivalTimer->setInterval(15000);
    connect(m_arrivalTimer, &QTimer::timeout, this, &RouteSelectorView::updateArrivalTimes);

    m_startButton = makeButton(this, QColor::fromRgbF(0.15, 0.75, 0.35, 1.0), 12, UiText::bold(15.5), 0.7);
    m_recalcButton = makeButton(this, QColor::fromRgbF(0.0, 0.48, 0.95, 0.95), 12, UiText::bold(13.5), 0.7);
    m_cancelButton = makeButton(this, white(0.25, 0.9), 12, UiText::font(13.5), 0.7);
    connect(m_startButton, &QAbstractButton::clicked, this, &RouteSelectorView::handleStart);
    connect(m_recalcButton, &QAbstractButton::clicked, this, &RouteSelectorView::handleRecalculate);
    connect(m_cancelButton, &QAbstractButton::clicked, this, &RouteSelectorView::handleCancel);

    // Both calls use the labels and buttons made above, so they must stay after the last of them.
    retitle();
    updateToggleAppearances();
    // The notification centre is optional. Each callback captures this, and this is also the key
    // under which the destructor removes them.
    if (m_ctx.notifications) {
        m_ctx.notifications->addObserver(this, QString::fromLatin1(kAppLanguagePreferenceChangedNotification),
                                         [this](const Notification &) { handleLanguageChanged(); });
        m_ctx.notifications->addObserver(this, QString::fromLatin1(kTollPricesUpdatedNotification),
                                         [this](const Notification &) { handlePricesUpdated(); });
        m_ctx.notifications->addObserver(this, QString::fromLatin1(kFuelPricesUpdatedNotification),
                                         [this](const Notification &) { handlePricesUpdated(); });
    }
}

// The registered callbacks hold a bare pointer to this view, so they must be gone before it is.
RouteSelectorView::~RouteSelectorView()
{
    if (m_ctx.notifications)
        m_ctx.notifications->removeObserver(this);
}

void RouteSelectorView::retitle()
{
    m_optionsLabel->setText(m_ctx.text("ROUTE_OPTIONS", "Opzioni:"));
    m_tollsChip->setTitle(m_ctx.text("AVOID_TOLLS", "🚫 No Pedaggio"));
    m_highwaysChip->setTitle(m_ctx.text("AVOID_HIGHWAYS", "🛣️ No Autostrade"));
    m_startButton->setTitle(m_ctx.text("START_NAVIGATION", "▶ Avvia Navigazione"));
    m_recalcButton->setTitle(m_ctx.text("MORE_ROUTES", "🔄 Altri"));
    m_cancelButton->setTitle(m_ctx.text("CANCEL", "Annulla"));
}

// A total above 0.01 counts as already worked out and is kept; anything lower is computed again on
// each call. Because of that, new prices do not get through here, and handlePricesUpdated calls
// updateTripCosts directly instead. The method is const for the view only: it changes the shared
// route.
void RouteSelectorView::ensureCosts(RouteInfo &route) const
{
    if (route.totalTripCost > 0.01)
        return;
    if (m_ctx.fuelPrices)
        route.updateTripCosts(*m_ctx.fuelPrices);
    else
        route.updateTripCosts();
}

double RouteSelectorView::now() const
{
    return (m_ctx.clock ? *m_ctx.clock : Clock::system()).now();
}

QString RouteSelectorView::cardArrivalText(double now, double seconds)
{
    return QStringLiteral("🏁 ") + UiFormat::arrivalTime(now, seconds);
}

// The arrival assumes leaving at this moment, so it moves on while the panel stays open: a
// 30-minute route reads 10:30 at 10:00 and 10:35 at 10:05.
void RouteSelectorView::updateArrivalTimes()
{
    // Read once, so that all cards are compared from the same instant.
    const double t = now();
    for (RouteCardButton *card : std::as_const(m_routeButtons)) {
        TextLabel *arrival = card->labelWithTag(RouteCardButton::ArrivalTag);
        const std::size_t i = std::size_t(card->tag());
        // A card whose route is null was never given labels, so its arrival is null here too.
        if (arrival && i < m_routes.size() && m_routes[i])
            arrival->setText(cardArrivalText(t, m_routes[i]->totalDuration));
    }
}

QString RouteSelectorView::cardDurationText(double seconds)
{
    const int m = UiFormat::minutesUp(seconds);
    // The rounding comes before the comparison: 3540 s gives "59 min", while 3541 s rounds up to
    // 60 and gives "1 h 0 m".
    if (m < 60)
        return QString::asprintf("%d min", m);
    return QString::asprintf("%d h %d m", m / 60, m % 60);
}

// Starts over with the new list: the selection returns to the first route and the old cards are
// replaced. The delegate is not told about this selection; it hears only of taps.
void RouteSelectorView::setRoutes(const RouteList &routes)
{
    m_routes = routes;
    m_selectedIndex = 0;
    // A card may be the sender of the call that brought us here: delete it later.
    for (RouteCardButton *card : std::as_const(m_routeButtons)) {
        // Deletion waits for the event loop, so the old cards are hidden and taken out of the
        // container now; otherwise they would still lie among the new ones.
        card->hide();
        card->setParent(nullptr);
        card->deleteLater();
    }
    m_routeButtons.clear();
    if (!m_routes.empty()) {
        // Before the first layout the container has no size. The fallback takes off the same
        // 16-point margins as layoutSubviews, so the cards get the width they will have later.
        const int w0 = m_buttonsContainer->width() > 0 ? m_buttonsContainer->width() : width() - 32;
        const int h = m_buttonsContainer->height() > 0 ? m_buttonsContainer->height() : kDefaultCardHeight;
        for (std::size_t i = 0; i < m_routes.size(); ++i) {
            auto *card = new RouteCardButton(m_buttonsContainer);
            card->setTag(int(i));
            // The lambda can hold the card's pointer because the connection ends when the card,
            // its sender, is destroyed.
            connect(card, &QAbstractButton::clicked, this, [this, card] { handleRouteTapped(card); });
            // A null route leaves its card without labels, but the card is still added, so that
            // card i goes on matching route i.
            populateCardLabelsForButton(card, m_routes[i], uint32_t(i));
            m_routeButtons.append(card);
            // A child added to a parent that is already visible stays hidden until it is shown
            // explicitly.
            card->show();
        }
        // Placing waits until all cards exist, because the width of one depends on how many there
        // are. Highlighting comes after filling, since it colours a label made there.
        placeCards(w0, h);
        updateButtonHighlights();
        m_arrivalTimer->start();
    } else {
        m_arrivalTimer->stop();
    }
    updateCostSummary();
}

// Shares the width equally after taking off the gaps: 328 points and 3 cards give (328 - 16) / 3 =
// 104 each, at x 0, 112 and 224. A remainder from rounding down stays free at the right.
void RouteSelectorView::placeCards(int containerWidth, int height)
{
    const int n = int(m_routeButtons.size());
    // Also keeps the division below from dividing by zero.
    if (n == 0)
        return;
    const int w = int(std::floor(double(containerWidth - (n - 1) * kCardSpacing) / n));
    for (int i = 0; i < n; ++i) {
        RouteCardButton *card = m_routeButtons[i];
        card->setGeometry((w + kCardSpacing) * i, 0, w, height);
        layoutCardSubviewsForButton(card, w, height);
    }
}

// Sets texts, fonts and colours and may be run again on the same card. It leaves geometry to
// layoutCardSubviewsForButton and the colour of the travel time to updateButtonHighlights, so a
// refill does not disturb the highlight.
void RouteSelectorView::populateCardLabelsForButton(RouteCardButton *button, const std::shared_ptr<RouteInfo> &route, uint32_t index)
{
    if (!button || !route)
        return;
    TextLabel *badge = button->makeLabel(RouteCardButton::BadgeTag);
    TextLabel *time = button->makeLabel(RouteCardButton::TimeTag);
    TextLabel *cost = button->makeLabel(RouteCardButton::CostTag);
    TextLabel *roads = button->makeLabel(RouteCardButton::RoadsTag);

    QString badgeText = RouteWords::shownBadge(*route, m_ctx.isItalian());
    // Remembered apart from the text, because the fallback is translated and need not contain the
    // word that the colour test below looks for.
    const bool fallbackFastest = badgeText.isEmpty() && index == 0;
    // Without a badge of its own the first route is called the fastest and the others are numbered
    // from one: index 1 reads "ITINERARIO 2" in Italian.
    if (badgeText.isEmpty())
        badgeText = index == 0 ? m_ctx.text("ROUTE_FASTEST_CAPS", "⚡ PIÙ VELOCE")
                               : LocalizationManager::formatText(m_ctx.text("ROUTE_NUMBER_CAPS", "🛣️ ITINERARIO %lu"),
                                                                 {QString::number(index + 1)});
    badge->setText(badgeText);
    badge->setFont(UiText::bold(12.5));
    badge->setAlignment(Qt::AlignCenter);
    badge->setMinimumScaleFactor(0.8); // a long badge stays inside its 130-px pill
    // The order decides for a badge that contains both words: it turns green, not orange.
    if (fallbackFastest || badgeText.contains(QLatin1String("VELOCE"))) {
        badge->setCardStyle(CardStyle::card(QColor::fromRgbF(0.12, 0.65, 0.3, 0.95), 9));
        badge->setTextColor(Qt::white);
    } else if (badgeText.contains(QLatin1String("ECONOMICO"))) {
        badge->setCardStyle(CardStyle::card(QColor::fromRgbF(0.85, 0.55, 0.1, 0.95), 9));
        badge->setTextColor(Qt::white);
    } else {
        badge->setCardStyle(CardStyle::card(white(0.35, 0.9), 9));
        badge->setTextColor(white(0.95));
    }

    time->setText(cardDurationText(route->totalDuration));
    time->setFont(UiText::bold(24));
    time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    time->setMinimumScaleFactor(0.75);

    TextLabel *arrival = button->makeLabel(RouteCardButton::ArrivalTag);
    arrival->setText(cardArrivalText(now(), route->totalDuration));
    arrival->setFont(UiText::bold(15));
    arrival->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    arrival->setTextColor(white(0.85));
    arrival->setMinimumScaleFactor(0.75);

    // Must come before the text below, which reads the fuel and toll costs that this call may
    // still have to fill in.
    ensureCosts(*route);
    // A toll of 0.05 or less is left out. Fuel 7.5 with toll 3.2 reads "⛽ 7.50€ • 🛣️ 3.20€"; with
    // toll 0.04 only the fuel part appears.
    const QString costText = route->tollCost > 0.05
                                 ? QString::asprintf("⛽ %.2f€ • 🛣️ %.2f€", route->fuelCost, route->tollCost)
                                 : QString::asprintf("⛽ %.2f€", route->fuelCost);
    cost->setText(UiFormat::distance(route->totalDistance) + QStringLiteral(" • ") + costText);
    cost->setFont(UiText::bold(14));
    cost->setAlignment(Qt::AlignCenter);
    cost->setTextColor(QColor::fromRgbF(1.0, 0.85, 0.35, 1.0));
    cost->setMinimumScaleFactor(0.75);

    roads->setText(route->routeSummary);
    roads->setFont(UiText::font(13));
    roads->setAlignment(Qt::AlignCenter);
    roads->setTextColor(white(0.85));
}

// Needs the labels filled first, since it measures the time and arrival texts. The rows sit at
// fixed offsets and the last ends at 108, inside the default height of 114; the height passed in
// has no effect.
void RouteSelectorView::layoutCardSubviewsForButton(RouteCardButton *button, int width, int height)
{
    Q_UNUSED(height);
    if (!button)
        return;
    // A card 104 wide gets an 88-point badge; from 146 upwards the badge stays at 130.
    const int b = std::min(width - 16, 130);
    if (auto *l = button->labelWithTag(RouteCardButton::BadgeTag))
        l->setGeometry((width - b) / 2, 7, b, 20);
    TextLabel *time = button->labelWithTag(RouteCardButton::TimeTag);
    TextLabel *arrival = button->labelWithTag(RouteCardButton::ArrivalTag);
    if (time && arrival) {
        // The travel time and its arrival side by side, centred together; when the card is too
        // narrow for both, each gets its share of the width and shrinks.
        constexpr int kGap = 8;
        const int room = width - 12 - kGap;
        const qreal tw = UiText::width(time->text(), time->font());
        const qreal aw = UiText::width(arrival->text(), arrival->font());
        int timeWidth = int(std::ceil(tw)), arrivalWidth = int(std::ceil(aw));
        if (timeWidth + arrivalWidth > room) {
            // Split in proportion to the natural widths: on a card 104 wide the room is 84, so
            // texts of 80 and 60 get 48 and 36. The lower bound of 1 keeps the division defined
            // when both texts measure zero on a very narrow card.
            timeWidth = int(std::floor(room * tw / std::max(tw + aw, 1.0)));
            arrivalWidth = room - timeWidth;
        }
        // Centres the pair in what is left over: with a width of 200 and texts of 80 and 60, x is
        // 6 + 40 / 2 = 26, and 26 points remain at the right as well.
        const int x = 6 + (room - timeWidth - arrivalWidth) / 2;
        time->setGeometry(x, 30, timeWidth, 32);
        // On the time's baseline, nearly: the smaller text sits a little low.
        arrival->setGeometry(x + timeWidth + kGap, 33, arrivalWidth, 28);
    } else if (time) {
        time->setGeometry(6, 30, width - 12, 32);
    }
    if (auto *l = button->labelWithTag(RouteCardButton::CostTag))
        l->setGeometry(6, 64, width - 12, 22);
    if (auto *l = button->labelWithTag(RouteCardButton::RoadsTag))
        l->setGeometry(6, 88, width - 12, 20);
}

void RouteSelectorView::updateButtonHighlights()
{
    for (RouteCardButton *card : std::as_const(m_routeButtons)) {
        const bool selected = uint32_t(card->tag()) == m_selectedIndex;
        card->setCardStyle(selected ? CardStyle::card(QColor::fromRgbF(0.0, 0.38, 0.88, 0.95), 14, Qt::white, 2.5)
                                    : CardStyle::card(white(0.18, 0.85), 14, white(0.4, 0.5), 1));
        if (auto *time = card->labelWithTag(RouteCardButton::TimeTag))
            time->setTextColor(selected ? QColor(Qt::white) : white(0.92));
    }
}

// With no routes the index 0 is already out of range, so the line is cleared rather than left
// showing an old total.
void RouteSelectorView::updateCostSummary()
{
    if (m_selectedIndex < m_routes.size() && m_routes[m_selectedIndex]) {
        RouteInfo &route = *m_routes[m_selectedIndex];
        ensureCosts(route);
        m_costSummaryLabel->setText(LocalizationManager::formatText(m_ctx.text("COST_TOTAL", "€ %@ (Tot)"),
                                                                    {QString::asprintf("%.2f", route.totalTripCost)}));
    } else {
        m_costSummaryLabel->setText(QString());
    }
}

// Changes the flags and their look without telling the delegate, unlike a tap on a chip.
void RouteSelectorView::resetToggles()
{
    m_avoidTolls = false;
    m_avoidHighways = false;
    updateToggleAppearances();
}

// Draws the chips from the two flags. setAvoidTolls and setAvoidHighways only store a value, so a
// caller using them must call this afterwards to make it visible.
void RouteSelectorView::updateToggleAppearances()
{
    const CardStyle off = CardStyle::card(white(0.25, 0.8), 8, white(0.4, 0.5), 1);
    m_tollsChip->setCardStyle(m_avoidTolls ? CardStyle::card(QColor::fromRgbF(0.85, 0.45, 0.1, 1.0), 8, Qt::white, 1.5) : off);
    m_tollsChip->setTitleColor(m_avoidTolls ? QColor(Qt::white) : white(0.85));
    m_highwaysChip->setCardStyle(m_avoidHighways ? CardStyle::card(QColor::fromRgbF(0.0, 0.55, 0.85, 1.0), 8, Qt::white, 1.5) : off);
    m_highwaysChip->setTitleColor(m_avoidHighways ? QColor(Qt::white) : white(0.85));
}

// Recomputes each route without asking whether it already has a total, which ensureCosts would
// keep. A refilled card is laid out again at its present size.
void RouteSelectorView::handlePricesUpdated()
{
    for (std::size_t i = 0; i < m_routes.size(); ++i) {
        if (!m_routes[i])
            continue;
        if (m_ctx.fuelPrices)
            m_routes[i]->updateTripCosts(*m_ctx.fuelPrices);
        else
            m_routes[i]->updateTripCosts();
        if (i < std::size_t(m_routeButtons.size())) {
            RouteCardButton *card = m_routeButtons[int(i)];
            populateCardLabelsForButton(card, m_routes[i], uint32_t(i));
            layoutCardSubviewsForButton(card, card->width(), card->height());
        }
    }
    updateCostSummary();
}

// The fixed titles, the card texts and the cost line are composed in three places, so each is
// refreshed in turn.
void RouteSelectorView::handleLanguageChanged()
{
    retitle();
    // The badges follow the language: the routes keep what they mean.
    for (std::size_t i = 0; i < m_routes.size() && i < std::size_t(m_routeButtons.size()); ++i)
        populateCardLabelsForButton(m_routeButtons[int(i)], m_routes[i], uint32_t(i));
    updateCostSummary();
}

// Selection, highlight and cost line are up to date before the delegate is called, so it may read
// them or even replace the routes from inside the call. Tapping the selected card reports it
// again.
void RouteSelectorView::handleRouteTapped(RouteCardButton *button)
{
    if (!button)
        return;
    m_selectedIndex = uint32_t(button->tag());
    updateButtonHighlights();
    updateCostSummary();
    if (auto *d = delegate())
        d->routeSelectorViewDidSelectRouteIndex(this, m_selectedIndex);
}

void RouteSelectorView::handleStart()
{
    // Covers the empty list, where there is nothing to start.
    if (m_selectedIndex >= m_routes.size())
        return;
    if (auto *d = delegate())
        d->routeSelectorViewDidConfirmStartRoute(this, m_routes[m_selectedIndex]);
}

void RouteSelectorView::handleRecalculate()
{
    if (auto *d = delegate())
        d->routeSelectorViewDidRequestRecalculate(this);
}

// Only reports the wish; the view does not hide itself.
void RouteSelectorView::handleCancel()
{
    if (auto *d = delegate())
        d->routeSelectorViewDidCancel(this);
}

void RouteSelectorView::handleTollsToggled()
{
    m_avoidTolls = !m_avoidTolls;
    updateToggleAppearances();
    if (auto *d = delegate())
        d->routeSelectorViewDidToggleAvoidTolls(this, m_avoidTolls, m_avoidHighways);
}

// Reports through the same delegate method as the tolls chip. Both flags travel together, so the
// receiver gets the full state whichever chip was tapped.
void RouteSelectorView::handleHighwaysToggled()
{
    m_avoidHighways = !m_avoidHighways;
    updateToggleAppearances();
    if (auto *d = delegate())
        d->routeSelectorViewDidToggleAvoidTolls(this, m_avoidTolls, m_avoidHighways);
}

void RouteSelectorView::resizeEvent(QResizeEvent *)
{
    layoutSubviews();
}

// Works out all positions from the present size. The gaps in the options row are fixed, and what
// remains at its right goes to the cost line.
void RouteSelectorView::layoutSubviews()
{
    const int W = width(), H = height();
    if (W <= 0 || H <= 0)
        return;
    const int B = W - 32;
    const int T = UiScale::kMinimumTouchTarget;
    // The chips look 28 points tall; a finger hits the whole row.
    m_optionsBar->setGeometry(16, 2, B, T);
    m_optionsLabel->setGeometry(0, 14, 55, 20);
    m_tollsChip->setGeometry(60, 0, 120, T);
    m_highwaysChip->setGeometry(188, 0, 130, T);
    m_costSummaryLabel->setGeometry(326, 14, B - 326, 20);
    // The cost line needs more than 80 points, which means a view wider than 438. At 390 only 32
    // would be left, so it is hidden.
    m_costSummaryLabel->setVisible(B - 326 > 80);
    // The container ends at H - T - 12, which leaves 4 points above the bottom buttons.
    m_buttonsContainer->setGeometry(16, T + 4, B, H - 2 * T - 16);
    placeCards(B, m_buttonsContainer->height());
    // The 48 is two side margins of 16 and two gaps of 8. At width 390 the buttons get 164, 96
    // and, as the remainder, 82, so rounding never moves the right edge away from 374.
    const int s = int(std::lround((W - 48) * 0.48));
    const int r = int(std::lround((W - 48) * 0.28));
    m_startButton->setGeometry(16, H - T - 8, s, T);
    m_recalcButton->setGeometry(s + 24, H - T - 8, r, T);
    m_cancelButton->setGeometry(s + r + 32, H - T - 8, W - 48 - s - r, T);
}

void RouteSelectorView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CardPainter::paintBody(painter, rect(), m_style);
}
