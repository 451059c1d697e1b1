/*
 * Shows the current speed on a round dial that turns red above the limit, with a limit sign in the
 * corner. Speed and limit arrive separately, and each change ends in refreshVisualAlert, which
 * derives all colours and the unit text from the two stored numbers. A tap steps through preset
 * limits, using the same applyLimit path as a limit set from outside.
 */
#include "navigation/speedometerview.h"

#include "ui/shadowcaster.h"
#include "ui/uiwidgets.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

SpeedometerView::SpeedometerView(QWidget *parent, UiContext ctx) : QWidget(parent), m_ctx(std::move(ctx))
{
    m_circle = new CardView(this);
    m_speedLabel = new TextLabel(m_circle);
    m_speedLabel->setFont(UiText::bold(38));
    m_speedLabel->setAlignment(Qt::AlignCenter);
    m_speedLabel->setText(QStringLiteral("0"));
    m_unitLabel = new TextLabel(m_circle);
    m_unitLabel->setFont(UiText::bold(11));
    m_unitLabel->setAlignment(Qt::AlignCenter);
    // A wide unit text ("OVERSPEED!") must stay inside the round dial.
    m_unitLabel->setMinimumScaleFactor(0.7);

    m_limitSign = new CardView(this);
    m_limitSign->setCardStyle(
        CardStyle::card(Qt::white, 16, QColor::fromRgbF(0.9, 0.15, 0.15), 3.5).withShadow(0.5, 4, QPointF(0, 2)));
    m_limitSign->hide();
    m_limitSignLabel = new TextLabel(m_limitSign);
    m_limitSignLabel->setFont(UiText::bold(13));
    m_limitSignLabel->setAlignment(Qt::AlignCenter);
    m_limitSignLabel->setTextColor(Qt::black);
    m_limitSignLabel->setText(QStringLiteral("50"));

    // Needs the dial and both labels, so it comes after they are created.
    refreshVisualAlert();
    new TapRecognizer(this, [this] { cycleSpeedLimit(); });
    new ShadowCaster(this);
}

// Centres the largest square that fits and scales the text rows with it. At 120 by 100 the dial is
// 100 wide and starts at x = 10, the number takes 14 to 64, and the unit starts at 62.
void SpeedometerView::resizeEvent(QResizeEvent *)
{
    const int W = width(), H = height();
    const int D = std::min(W, H);
    m_circle->setGeometry((W - D) / 2, (H - D) / 2, D, D);
    m_speedLabel->setGeometry(0, int(std::lround(0.14 * D)), D, int(std::lround(0.5 * D)));
    const int unitY = int(std::lround(0.62 * D));
    m_unitLabel->setGeometry(0, unitY, D, 16);
    m_limitSign->setGeometry(W - 32, 0, 32, 32);
    m_limitSignLabel->setGeometry(0, 0, 32, 32);
    refreshVisualAlert(); // the dial's radius
}

// Allows 2 km/h above the limit. With a limit of 50, 14.5 m/s rounds to 52 and stays normal, while
// 14.7 m/s rounds to 53 and raises the alert.
bool SpeedometerView::isOverspeed() const
{
    return m_speedLimit > 0 && m_currentKmh > m_speedLimit + 2;
}

void SpeedometerView::updateSpeed(double metresPerSecond)
{
    m_currentKmh = metresPerSecond < 0 ? 0 : int32_t(std::lround(metresPerSecond * 3.6));
    m_speedLabel->setText(QString::number(m_currentKmh));
    refreshVisualAlert();
}

// Stores the limit before anything is redrawn, because the alert reads it. Zero or less hides the
// sign.
void SpeedometerView::applyLimit(int32_t limit)
{
    m_speedLimit = limit;
    if (limit > 0) {
        m_limitSignLabel->setText(QString::number(limit));
        m_limitSign->show();
    } else {
        m_limitSign->hide();
    }
    if (auto *caster = ShadowCaster::of(this))
        caster->refresh(); // the sign's shadow
    refreshVisualAlert();
}

void SpeedometerView::setDynamicSpeedLimit(int32_t limit)
{
    if (limit == m_speedLimit)
        return;
    applyLimit(limit);
}

// Moves to the next entry of the table and from the last back to the first. A limit that is not in
// the table goes to 50.
void SpeedometerView::cycleSpeedLimit()
{
    const auto *begin = std::begin(kSpeedLimitCycle), *end = std::end(kSpeedLimitCycle);
    const auto *it = std::find(begin, end, m_speedLimit);
    const int32_t next = it == end ? 50 : (it + 1 == end ? *begin : *(it + 1));
    applyLimit(next);
}

void SpeedometerView::refreshVisualAlert()
{
    const bool over = isOverspeed();
    // The radius uses the same shorter side as resizeEvent, so the dial stays a circle: a side of
    // 100 gives 50.
    m_circle->setCardStyle(CardStyle::card(over ? QColor::fromRgbF(0.85, 0.12, 0.12, 0.96) : QColor::fromRgbF(0.12, 0.12, 0.12, 0.92),
                                           std::min(width(), height()) / 2.0,
                                           over ? QColor::fromRgbF(1, 1, 0) : QColor::fromRgbF(0.2, 0.8, 0.5, 0.8), over ? 3.5 : 2.5)
                               .withShadow(0.6, 8, QPointF(0, 3)));
    m_speedLabel->setTextColor(over ? QColor(Qt::yellow) : QColor(Qt::white));
    m_unitLabel->setTextColor(over ? QColor(Qt::white) : QColor::fromRgbF(0.2, 0.85, 0.5));
    m_unitLabel->setText(over ? m_ctx.text("OVERSPEED", "ECCESSO!") : m_ctx.text("SPEED_KMH", "KM/H"));
}
