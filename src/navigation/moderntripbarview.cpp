/*
 * Paints the trip's card and keeps the remaining figures and the two-tap exit up to date. Route
 * updates enter through updateRemainingDistance, which moves the rows when the traffic line comes
 * or goes. Taps enter through handleExit, which arms the button or ends the trip; m_armedAt tells
 * it and layoutExitButton which state holds. The second tap, the timer and hiding the bar return
 * to the plain button through disarmExit.
 */
#include "navigation/moderntripbarview.h"

#include "platform/clock.h"
#include "platform/clocktimer.h"
#include "ui/shadowcaster.h"
#include "ui/uiformat.h"
#include "ui/uiscale.h"
#include "ui/uiwidgets.h"

#include <QDateTime>
#include <QPainter>
#include <cmath>

namespace {
CardStyle barStyle()
{
    return CardStyle::card(QColor::fromRgbF(0.12, 0.12, 0.12, 0.96), 20, QColor::fromRgbF(0.3, 0.3, 0.3, 0.7), 1)
        .withShadow(0.55, 10, QPointF(0, -3));
}
} // namespace

ModernTripBarView::ModernTripBarView(QWidget *parent, UiContext ctx) : QWidget(parent), m_ctx(std::move(ctx)), m_style(barStyle())
{
    m_etaLabel = new TextLabel(this);
    m_etaLabel->setFont(UiText::bold(26));
    m_etaLabel->setTextColor(QColor::fromRgbF(0.2, 0.85, 0.45));
    m_etaLabel->setText(QStringLiteral("--:--"));

    m_statsLabel = new TextLabel(this);
    m_statsLabel->setFont(UiText::bold(18));
    m_statsLabel->setTextColor(Qt::white);
    m_statsLabel->setText(m_ctx.text("WAITING_GPS", "In attesa di rotta..."));

    m_trafficLabel = new TextLabel(this);
    m_trafficLabel->setFont(UiText::font(13));
    m_trafficLabel->setTextColor(QColor::fromRgbF(0.8, 0.8, 0.8));

    m_exitButton = new CardButton(this);
    m_exitButton->setCardStyle(CardStyle::card(QColor::fromRgbF(0.9, 0.22, 0.22), 24).withShadow(0.4, 4, QPointF(0, 2)));
    m_exitButton->setIconName(QStringLiteral("close"), 22);
    m_exitButton->setTitleColor(Qt::white);
    m_exitButton->setMinimumScaleFactor(0.7);
    connect(m_exitButton, &QAbstractButton::clicked, this, &ModernTripBarView::handleExit);
    // Falls back to the system clock just as handleExit does, so the timer and the time measured
    // between taps run on the same clock.
    m_confirmTimer = new ClockTimer(m_ctx.clock ? *m_ctx.clock : Clock::system(), this);
    new ShadowCaster(this);
}

void ModernTripBarView::resizeEvent(QResizeEvent *)
{
    const int W = width();
    // Without the traffic line the one row of figures stands in the middle of the bar.
    const int down = m_trafficLabel->isHidden() ? 8 : 0;
    // The figures end at W - 73, 15 pixels short of the resting exit button: 327 against 342 on a
    // 400-pixel bar.
    m_etaLabel->setGeometry(22, 10 + down, 120, 32);
    m_statsLabel->setGeometry(142, 12 + down, W - 215, 28);
    m_trafficLabel->setGeometry(22, 40, W - 95, 20);
    layoutExitButton();
}

void ModernTripBarView::layoutExitButton()
{
    const int W = width();
    // Asking again, the button covers the time and distance beside the arrival time: a wide
    // target for the second tap, and the question where the eye is.
    const int T = UiScale::kMinimumTouchTarget;
    if (m_armedAt)
        m_exitButton->setGeometry(142, 10, std::max(T, W - 152), T);
    else
        m_exitButton->setGeometry(W - 58, 10, T, T);
}

void ModernTripBarView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CardPainter::paintBody(painter, rect(), m_style);
    // Qt paints the children after this returns, so their shadows end up under them and over the
    // card.
    CardPainter::paintChildShadows(painter, this);
}

QString ModernTripBarView::durationText(double seconds)
{
    // 3900 seconds are 65 minutes, shown as "1h 05min".
    const int m = UiFormat::minutesUp(seconds);
    if (m < 60)
        return QString::asprintf("%d min", m);
    return QString::asprintf("%dh %02dmin", m / 60, m % 60);
}

void ModernTripBarView::updateRemainingDistance(double distance, double duration, const std::optional<QString> &trafficStatus)
{
    const double now = m_ctx.clock ? m_ctx.clock->now() : QDateTime::currentMSecsSinceEpoch() / 1000.0;
    m_etaLabel->setText(UiFormat::arrivalTime(now, duration));
    m_statsLabel->setText(durationText(duration) + QStringLiteral(" • ") + UiFormat::distance(distance));
    // Nothing is said of the traffic unless a traffic service answered for this route.
    m_trafficLabel->setText(trafficStatus ? *trafficStatus : QString());
    // True when the label is hidden with a text to show, or shown without one. The rows then move
    // through resizeEvent, which ignores its argument and so can take null.
    if (m_trafficLabel->isHidden() == trafficStatus.has_value()) {
        m_trafficLabel->setVisible(trafficStatus.has_value());
        resizeEvent(nullptr);
    }
}

void ModernTripBarView::handleExit()
{
    const double now = (m_ctx.clock ? *m_ctx.clock : Clock::system()).mediaTime();
    // A tap exactly three seconds after the first still counts; a later one that beats the timer
    // asks the question afresh.
    if (m_armedAt && now - *m_armedAt <= kConfirmSeconds) {
        // Disarmed first, so the callback finds the button at rest and nothing here touches the
        // bar after it.
        disarmExit();
        if (m_onExit)
            m_onExit();
        return;
    }
    m_armedAt = now;
    m_exitButton->setTitle(m_ctx.text("TAP_AGAIN_TO_END", "Tocca di nuovo per terminare")); // after the cross
    m_exitButton->setTitleFont(UiText::bold(15));
    layoutExitButton();
    // The widened button overlaps the time and distance, so it has to lie above them.
    m_exitButton->raise();
    m_confirmTimer->start(kConfirmSeconds, [this] { disarmExit(); });
}

void ModernTripBarView::disarmExit()
{
    m_confirmTimer->stop();
    if (!m_armedAt)
        return;
    // Must come before layoutExitButton, which picks the button's width from it.
    m_armedAt.reset();
    m_exitButton->setTitle(QString());
    layoutExitButton();
}

void ModernTripBarView::hideEvent(QHideEvent *)
{
    // A trip that ends otherwise (arrival, other routes) leaves no question behind.
    disarmExit();
}
