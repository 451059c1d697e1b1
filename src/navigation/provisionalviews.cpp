/*
 * Draws four driving widgets: a turn panel, a trip bar, a speed dial with a limit sign, and a
 * route chooser. The constructors build the child widgets with starting texts, and each
 * resizeEvent places them by fixed pixel offsets, with no Qt layout involved. Update methods turn
 * metres, seconds and metres per second into short texts and write them straight into the labels.
 * The panel, the bar and the chooser pass clicks on through a stored callback or delegate, if one
 * is set, while a tap on the dial changes its own limit. Dial and chooser store new state first,
 * then recompute their styles from it.
 */
#include "navigation/provisionalviews.h"

#include "speech/localizationmanager.h"

#include <QDateTime>
#include <QMouseEvent>
#include <cmath>

namespace provisional {
namespace {

// The keys are plain ASCII, but some Italian texts carry emoji, so the second string has to be
// decoded as UTF-8.
QString localized(LocalizationManager &l, const char *key, const char *italian)
{
    return l.localizedStringForKey(QString::fromLatin1(key), QString::fromUtf8(italian));
}

// Exactly 1000 still counts as metres because the test is strict: 349.6 gives "350 m", 1000 gives
// "1000 m" and 1540 gives "1.5 km".
QString distanceText(double meters)
{
    if (meters > 1000.0)
        return QString::asprintf("%.1f km", meters / 1000.0);
    return QStringLiteral("%1 m").arg(qint64(std::llround(meters)));
}

// The size and weight go in through setFont and only the colour through the style sheet. A caller
// can therefore replace the sheet later to recolour the text, as the speed dial does, without
// losing the font. The parent owns the returned label.
QLabel *label(QWidget *parent, int px, bool bold, const QString &color, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    auto *l = new QLabel(parent);
    QFont f = l->font();
    f.setPixelSize(px);
    f.setBold(bold);
    l->setFont(f);
    l->setAlignment(align);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
    return l;
}

} // namespace

// --- maneuver panel --------------------------------------------------------------------------

ManeuverHUDView::ManeuverHUDView(LocalizationManager &localization, QWidget *parent)
    : QWidget(parent), m_localization(localization)
{
    m_card = new QWidget(this);
    m_card->setObjectName(QStringLiteral("card"));
    m_card->setAttribute(Qt::WA_StyledBackground);
    // The #card selector limits the fill and border to this widget. Without it the rule would
    // cascade to the labels inside, and each would get its own frame.
    m_card->setStyleSheet(QStringLiteral("#card { background: rgba(0,135,89,245); border-radius: 18px; border: 1px solid rgba(255,255,255,64); }"));
    m_icon = label(m_card, 42, false, QStringLiteral("white"), Qt::AlignCenter);
    m_distance = label(m_card, 26, true, QStringLiteral("white"));
    m_street = label(m_card, 17, true, QStringLiteral("rgba(255,255,255,242)"));
    // A sibling of the card, created after it, so it is stacked on top where the two overlap.
    m_subCard = new QWidget(this);
    m_subCard->setObjectName(QStringLiteral("sub"));
    m_subCard->setAttribute(Qt::WA_StyledBackground);
    m_subCard->setStyleSheet(QStringLiteral("#sub { background: rgba(0,107,71,242); border-radius: 10px; border: 1px solid rgba(255,255,255,46); }"));
    m_sub = label(m_subCard, 12, true, QStringLiteral("rgba(255,255,255,235)"));
    m_subCard->hide();
    m_icon->setText(QStringLiteral("↑"));
    m_distance->setText(QStringLiteral("Trevalo"));
    m_street->setText(localized(m_localization, "READY_TO_DRIVE", "Pronto per la guida"));
}

// The lower strip starts 4 pixels above the card's bottom edge so that the two look joined. With a
// height of 120 the card covers 0 to 92 and the strip 88 to 116.
void ManeuverHUDView::resizeEvent(QResizeEvent *)
{
    const int w = width(), h = height();
    m_card->setGeometry(0, 0, w, h - 28);
    m_icon->setGeometry(12, 6, 60, h - 40);
    m_distance->setGeometry(78, 6, w - 90, 32);
    m_street->setGeometry(78, 38, w - 90, 26);
    m_subCard->setGeometry(12, h - 32, w - 24, 28);
    m_sub->setGeometry(10, 2, w - 44, 24);
}

void ManeuverHUDView::mouseReleaseEvent(QMouseEvent *)
{
    handleTap();
}

// The type is tested before the modifier, so a roundabout step with modifier "right" still gets
// the roundabout symbol. Modifiers are compared exactly, case included, and one that is not in the
// table falls through to the straight arrow.
QString ManeuverHUDView::arrowFor(const ManeuverStep &step)
{
    if (step.type == QLatin1String("arrive"))
        return QStringLiteral("🏁");
    if (step.type == QLatin1String("roundabout"))
        return QStringLiteral("🔄");
    static const std::pair<const char *, const char *> arrows[] = {
        {"left", "↰"}, {"right", "↱"}, {"sharp left", "⮡"}, {"sharp right", "⮠"},
        {"slight left", "↖"}, {"slight right", "↗"}, {"uturn", "↺"},
    };
    for (const auto &[modifier, arrow] : arrows) {
        if (step.modifier == QLatin1String(modifier))
            return QString::fromUtf8(arrow);
    }
    return QStringLiteral("↑");
}

// A null step means there is no guidance and puts the idle texts back. A null next step is fine
// and just hides the lower strip.
void ManeuverHUDView::updateWithManeuver(const std::shared_ptr<const ManeuverStep> &step, double distanceToStep,
                                         const std::shared_ptr<const ManeuverStep> &nextStep)
{
    if (!step) {
        reset();
        return;
    }
    m_icon->setText(arrowFor(*step));
    m_distance->setText(distanceText(distanceToStep));
    // A step on an unnamed road shows its instruction instead of an empty line.
    const QString street = step->streetName.isEmpty() ? step->instruction : step->streetName;
    // The text is cut to the label's present width, so resizeEvent should have run before. The
    // tooltip keeps the full name, and the floor of 10 keeps the width passed on positive.
    m_street->setText(m_street->fontMetrics().elidedText(street, Qt::ElideRight, std::max(10, m_street->width())));
    m_street->setToolTip(street);
    if (nextStep && !nextStep->streetName.isEmpty()) {
        // The arguments follow the order of the placeholders, arrow first and street second, so a
        // translation must keep that order.
        m_sub->setText(LocalizationManager::formatText(localized(m_localization, "THEN_STREET", "Poi %@ su %@"),
                                                       {arrowFor(*nextStep), nextStep->streetName}));
        m_subCard->show();
    } else {
        m_subCard->hide();
    }
}

void ManeuverHUDView::reset()
{
    m_icon->setText(QStringLiteral("🧭"));
    m_distance->setText(QStringLiteral("Trevalo"));
    m_street->setText(localized(m_localization, "TAP_TO_START", "Tocca 'Cerca' o 'POI' per iniziare"));
    m_subCard->hide();
}

// Calling an empty std::function would throw, so a panel without a callback ignores the tap.
void ManeuverHUDView::handleTap()
{
    if (m_onTap)
        m_onTap();
}

// --- trip bar --------------------------------------------------------------------------------

ModernTripBarView::ModernTripBarView(LocalizationManager &localization, QWidget *parent)
    : QWidget(parent), m_localization(localization)
{
    setObjectName(QStringLiteral("tripbar"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // it do so.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#tripbar { background: rgba(31,31,31,245); border-radius: 20px; border: 1px solid rgba(77,77,77,179); }"));
    m_eta = label(this, 26, true, QStringLiteral("rgb(51,217,115)"));
    m_stats = label(this, 18, true, QStringLiteral("white"));
    m_traffic = label(this, 13, false, QStringLiteral("rgba(204,204,204,255)"));
    m_exit = new QPushButton(QStringLiteral("✕"), this);
    m_exit->setStyleSheet(QStringLiteral("QPushButton { background: rgb(230,56,56); border-radius: 22px; color: white; font-weight: bold; font-size: 20px; }"));
    connect(m_exit, &QPushButton::clicked, this, [this] { handleExit(); });
    m_eta->setText(QStringLiteral("--:--"));
    m_stats->setText(localized(m_localization, "WAITING_GPS", "In attesa di rotta..."));
}

// The stats and traffic lines both end at w - 73, which leaves 17 pixels before the exit button.
// That button is 44 pixels square, so its radius of 22 makes it round.
void ModernTripBarView::resizeEvent(QResizeEvent *)
{
    const int w = width();
    m_eta->setGeometry(22, 10, 120, 32);
    m_stats->setGeometry(142, 12, w - 215, 28);
    m_traffic->setGeometry(22, 40, w - 95, 20);
    m_exit->setGeometry(w - 56, 12, 44, 44);
}

// The remaining time is rounded up to whole minutes and never falls below zero, while the arrival
// time adds the duration in whole seconds to the local clock. For 3725 seconds, 62.08 minutes
// become 63 and the text reads "1h 03min".
void ModernTripBarView::updateRemainingDistance(double distance, double duration, const std::optional<QString> &trafficStatus)
{
    const long long minutes = std::max(0LL, (long long)std::ceil(duration / 60.0));
    const QString time = minutes < 60 ? QStringLiteral("%1 min").arg(minutes)
                                      : QString::asprintf("%lldh %02lldmin", minutes / 60, minutes % 60);
    m_eta->setText(QDateTime::currentDateTime().addSecs(qint64(duration)).toString(QStringLiteral("HH:mm")));
    m_stats->setText(QStringLiteral("%1 • %2").arg(time, distanceText(distance)));
    // Only a missing status brings up the default text; a status that is passed in is shown as it
    // is.
    m_traffic->setText(trafficStatus ? *trafficStatus : localized(m_localization, "TRAFFIC_SMOOTH", "🟢 Traffico regolare"));
}

void ModernTripBarView::handleExit()
{
    if (m_onExit)
        m_onExit();
}

// --- speedometer -----------------------------------------------------------------------------

SpeedometerView::SpeedometerView(LocalizationManager &localization, QWidget *parent)
    : QWidget(parent), m_localization(localization)
{
    m_dial = new QWidget(this);
    m_dial->setObjectName(QStringLiteral("dial"));
    m_dial->setAttribute(Qt::WA_StyledBackground);
    m_speed = label(m_dial, 38, true, QStringLiteral("white"), Qt::AlignCenter);
    m_unit = label(m_dial, 11, true, QStringLiteral("rgb(51,217,128)"), Qt::AlignCenter);
    m_sign = new QWidget(this);
    m_sign->setObjectName(QStringLiteral("sign"));
    m_sign->setAttribute(Qt::WA_StyledBackground);
    m_sign->setStyleSheet(QStringLiteral("#sign { background: white; border-radius: 16px; border: 3.5px solid rgb(230,38,38); }"));
    m_signLabel = label(m_sign, 13, true, QStringLiteral("black"), Qt::AlignCenter);
    m_signLabel->setText(QStringLiteral("50"));
    m_sign->hide();
    m_speed->setText(QStringLiteral("0"));
    // Runs last because it writes to the dial and both of its labels, which must exist by then.
    refreshVisualAlert();
}

// The dial is the largest centred square. Its corner radius depends on its size, so the style has
// to be rebuilt after the geometry is set, or it would no longer be a circle.
void SpeedometerView::resizeEvent(QResizeEvent *)
{
    const int d = std::min(width(), height());
    m_dial->setGeometry((width() - d) / 2, (height() - d) / 2, d, d);
    m_speed->setGeometry(0, int(0.14 * d), d, int(0.5 * d));
    m_unit->setGeometry(0, int(0.62 * d), d, 16);
    m_sign->setGeometry(width() - 32, 0, 32, 32);
    m_signLabel->setGeometry(0, 0, 32, 32);
    refreshVisualAlert();
}

void SpeedometerView::mouseReleaseEvent(QMouseEvent *)
{
    cycleSpeedLimit();
}

// Negative speeds are shown as 0. The value is rounded before it is stored, so the alert compares
// the same whole number the driver sees: 25 m/s is 90 km/h.
void SpeedometerView::updateSpeed(double metersPerSecond)
{
    m_currentKmh = metersPerSecond < 0 ? 0 : int(std::lround(metersPerSecond * 3.6));
    m_speed->setText(QString::number(m_currentKmh));
    refreshVisualAlert();
}

// Skips the style rebuild when the limit has not changed. Zero or less removes the sign and
// switches the alert off.
void SpeedometerView::setDynamicSpeedLimit(int kmh)
{
    if (kmh == m_speedLimit)
        return;
    m_speedLimit = kmh;
    showLimit();
}

void SpeedometerView::cycleSpeedLimit()
{
    static const int cycle[] = {0, 50, 70, 90, 110, 130};
    // Used when the current limit is not in the cycle, as a limit set from outside may be: 60 goes
    // to 50. From 130 the modulo wraps round to 0, which hides the sign.
    int next = 50;
    for (size_t i = 0; i < std::size(cycle); ++i) {
        if (cycle[i] == m_speedLimit)
            next = cycle[(i + 1) % std::size(cycle)];
    }
    m_speedLimit = next;
    showLimit();
}

void SpeedometerView::showLimit()
{
    if (m_speedLimit > 0) {
        m_signLabel->setText(QString::number(m_speedLimit));
        m_sign->show();
    } else {
        m_sign->hide();
    }
    refreshVisualAlert();
}

void SpeedometerView::refreshVisualAlert()
{
    // A margin of 2 km/h is allowed: with a limit of 50, a speed of 52 is still normal and 53
    // raises the alert.
    const bool over = m_speedLimit > 0 && m_currentKmh > m_speedLimit + 2;
    const int d = m_dial->width();
    // Half the dial's width as radius gives a circle. The whole sheet is replaced each time, so
    // both states must spell out every property.
    m_dial->setStyleSheet(
        QStringLiteral("#dial { background: %1; border-radius: %2px; border: %3px solid %4; }")
            .arg(over ? QStringLiteral("rgba(217,31,31,245)") : QStringLiteral("rgba(31,31,31,235)"))
            .arg(d / 2)
            .arg(over ? 3.5 : 2.5)
            .arg(over ? QStringLiteral("yellow") : QStringLiteral("rgba(51,204,128,204)")));
    m_speed->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(over ? "yellow" : "white"));
    m_unit->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(over ? "white" : "rgb(51,217,128)"));
    m_unit->setText(over ? localized(m_localization, "OVERSPEED", "ECCESSO!") : localized(m_localization, "SPEED_KMH", "KM/H"));
}

// --- route selector --------------------------------------------------------------------------

namespace {
QString chipStyle(bool on)
{
    return on ? QStringLiteral("QPushButton { background: rgba(46,204,113,230); color: white; border-radius: 14px; font-weight: bold; font-size: 12px; padding: 0 10px; }")
              : QStringLiteral("QPushButton { background: rgba(255,255,255,30); color: white; border-radius: 14px; border: 1px solid rgba(255,255,255,90); font-size: 12px; padding: 0 10px; }");
}
// Started minutes count in full: 61 seconds give "2 min" and 5400 seconds give "1h 30min".
QString durationText(double seconds)
{
    const long long minutes = std::max(0LL, (long long)std::ceil(seconds / 60.0));
    return minutes < 60 ? QStringLiteral("%1 min").arg(minutes) : QString::asprintf("%lldh %02lldmin", minutes / 60, minutes % 60);
}
} // namespace

RouteSelectorView::RouteSelectorView(LocalizationManager &localization, QWidget *parent)
    : QWidget(parent), m_localization(localization)
{
    setObjectName(QStringLiteral("selector"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#selector { background: rgba(20,20,24,240); border-radius: 20px; border: 1px solid rgba(255,255,255,60); }"));
    auto *options = label(this, 13, true, QStringLiteral("rgba(255,255,255,200)"));
    options->setObjectName(QStringLiteral("options"));
    options->setText(localized(m_localization, "ROUTE_OPTIONS", "Opzioni:"));
    options->setGeometry(16, 12, 80, 28);
    m_tolls = new QPushButton(this);
    m_highways = new QPushButton(this);
    m_cost = label(this, 13, true, QStringLiteral("rgb(255,214,10)"), Qt::AlignRight | Qt::AlignVCenter);
    m_start = new QPushButton(localized(m_localization, "START_NAVIGATION", "▶ Avvia Navigazione"), this);
    m_recalc = new QPushButton(localized(m_localization, "MORE_ROUTES", "🔄 Altri"), this);
    m_cancel = new QPushButton(localized(m_localization, "CANCEL", "Annulla"), this);
    m_start->setStyleSheet(QStringLiteral("QPushButton { background: rgb(0,122,255); color: white; border-radius: 12px; font-weight: bold; font-size: 15px; }"));
    m_recalc->setStyleSheet(QStringLiteral("QPushButton { background: rgba(255,255,255,40); color: white; border-radius: 12px; font-weight: bold; font-size: 14px; }"));
    m_cancel->setStyleSheet(QStringLiteral("QPushButton { background: rgba(230,56,56,220); color: white; border-radius: 12px; font-weight: bold; font-size: 14px; }"));
    connect(m_start, &QPushButton::clicked, this, [this] { handleStart(); });
    connect(m_recalc, &QPushButton::clicked, this, [this] { handleRecalculate(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { handleCancel(); });
    // The flag is flipped and the chips are restyled before the delegate is told, so it finds the
    // view already up to date. Both chips report through the same delegate method and pass both
    // flags.
    connect(m_tolls, &QPushButton::clicked, this, [this] {
        m_avoidTolls = !m_avoidTolls;
        updateChips();
        if (m_delegate)
            m_delegate->routeSelectorViewDidToggleAvoidTolls(this, m_avoidTolls, m_avoidHighways);
    });
    connect(m_highways, &QPushButton::clicked, this, [this] {
        m_avoidHighways = !m_avoidHighways;
        updateChips();
        if (m_delegate)
            m_delegate->routeSelectorViewDidToggleAvoidTolls(this, m_avoidTolls, m_avoidHighways);
    });
    updateChips();
}

void RouteSelectorView::updateChips()
{
    m_tolls->setText(localized(m_localization, "AVOID_TOLLS", "🚫 No Pedaggio"));
    m_highways->setText(localized(m_localization, "AVOID_HIGHWAYS", "🛣️ No Autostrade"));
    m_tolls->setStyleSheet(chipStyle(m_avoidTolls));
    m_highways->setStyleSheet(chipStyle(m_avoidHighways));
}

void RouteSelectorView::resizeEvent(QResizeEvent *)
{
    const int w = width(), h = height();
    m_tolls->setGeometry(100, 12, 150, 28);
    m_highways->setGeometry(258, 12, 170, 28);
    m_cost->setGeometry(w - 236, 12, 220, 28);
    // The start button gets two fifths of the free width and the other two share the rest. At a
    // width of 600, 544 are free: 217 for start and 163 for each of the others. Cancel is placed
    // from the right edge, so the rounding remainder ends up in the gap before it.
    const int free = w - 32 - 24; // margins and two gaps
    const int startWidth = free * 2 / 5, otherWidth = (free - startWidth) / 2;
    m_start->setGeometry(16, h - 56, startWidth, 44);
    m_recalc->setGeometry(16 + startWidth + 12, h - 56, otherWidth, 44);
    m_cancel->setGeometry(w - 16 - otherWidth, h - 56, otherWidth, 44);
    layoutCards();
}

// Replaces the cards and selects the first route without telling the delegate. The entries must
// not be null, since each is read directly. An empty list leaves no cards, and start then does
// nothing.
void RouteSelectorView::setRoutes(const RouteList &routes)
{
    for (QPushButton *b : m_cards)
        delete b;
    m_cards.clear();
    m_routes = routes;
    m_selected = 0;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto &r = routes[i];
        auto *card = new QPushButton(this);
        // The multi-argument form of arg fills all places in one pass, so a percent sign in a
        // badge title is not taken for a placeholder.
        QString text = QStringLiteral("%1\n%2 • %3").arg(r->badgeTitle.isEmpty() ? QStringLiteral("#%1").arg(i + 1) : r->badgeTitle,
                                                          durationText(r->totalDuration),
                                                          QString::asprintf("%.1f km", r->totalDistance / 1000.0));
        if (!r->routeSummary.isEmpty())
            text += QLatin1Char('\n') + r->routeSummary;
        card->setText(text);
        // The tooltip holds the uncut text, from which layoutCards derives the visible lines again
        // at each resize.
        card->setToolTip(text);
        // The index is captured by value and stays valid because cards and routes are replaced
        // together.
        connect(card, &QPushButton::clicked, this, [this, i] { handleRouteTapped(int(i)); });
        // A child added to a parent that is already visible stays hidden until it is shown.
        card->show();
        m_cards.push_back(card);
    }
    layoutCards();
    updateButtonHighlights();
}

// Divides the width evenly among the cards, with 16 pixels at each side and 10 between cards.
// Three cards in a width of 632 get (632 - 32 - 20) / 3 = 193 each. The early return also avoids a
// division by zero.
void RouteSelectorView::layoutCards()
{
    if (m_cards.empty())
        return;
    const int n = int(m_cards.size());
    const int gap = 10;
    const int w = (width() - 32 - gap * (n - 1)) / n;
    for (int i = 0; i < n; ++i) {
        QPushButton *card = m_cards[std::size_t(i)];
        card->setGeometry(16 + i * (w + gap), 50, w, height() - 120);
        // Each line shortened to the card, never across its border.
        QStringList lines = card->toolTip().split(QLatin1Char('\n'));
        // Matches the 14 pixel bold font of the card's style sheet, so that the measured width is
        // the drawn one.
        QFont f = card->font();
        f.setPixelSize(14);
        f.setBold(true);
        const QFontMetrics metrics(f);
        // The 20 pixels are the 8 of padding and up to 2 of border on both sides.
        for (QString &line : lines)
            line = metrics.elidedText(line, Qt::ElideRight, w - 20);
        card->setText(lines.join(QLatin1Char('\n')));
    }
}

void RouteSelectorView::updateButtonHighlights()
{
    for (std::size_t i = 0; i < m_cards.size(); ++i) {
        const bool on = i == m_selected;
        m_cards[i]->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: 14px; border: %2; font-size: 14px; font-weight: bold; text-align: left; padding: 8px; }")
                                      .arg(on ? QStringLiteral("rgba(0,122,255,90)") : QStringLiteral("rgba(255,255,255,24)"),
                                           on ? QStringLiteral("2px solid rgb(0,122,255)") : QStringLiteral("1px solid rgba(255,255,255,60)")));
    }
    // The check keeps an empty route list from being indexed.
    if (m_selected < m_routes.size())
        m_cost->setText(m_routes[m_selected]->formattedCostSummary());
}

// Also callable from outside, so the index is checked, the negative case first because the cast
// would turn it into a huge number. Tapping the selected route again still notifies the delegate.
void RouteSelectorView::handleRouteTapped(int index)
{
    if (index < 0 || std::size_t(index) >= m_routes.size())
        return;
    m_selected = quint32(index);
    updateButtonHighlights();
    if (m_delegate)
        m_delegate->routeSelectorViewDidSelectRouteIndex(this, m_selected);
}

void RouteSelectorView::handleStart()
{
    if (m_delegate && m_selected < m_routes.size())
        m_delegate->routeSelectorViewDidConfirmStartRoute(this, m_routes[m_selected]);
}

void RouteSelectorView::handleRecalculate()
{
    if (m_delegate)
        m_delegate->routeSelectorViewDidRequestRecalculate(this);
}

void RouteSelectorView::handleCancel()
{
    if (m_delegate)
        m_delegate->routeSelectorViewDidCancel(this);
}

} // namespace provisional
