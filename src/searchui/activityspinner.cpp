/*
 * Draws a ring of spokes and lets a timer move the brightest one round. Each tick only advances
 * the step and asks for a repaint; the paint works out every spoke's alpha from that step.
 */
#include "searchui/activityspinner.h"

#include <QPainter>

namespace {
constexpr int kSpokes = 12;
}

ActivitySpinner::ActivitySpinner(int diameter, QWidget *parent) : QWidget(parent)
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
    // Whole-number division gives 83 ms, so a full turn takes 996 ms.
    m_timer.setInterval(1000 / kSpokes);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kSpokes;
        update();
    });
}

void ActivitySpinner::startAnimating()
{
    show();
    raise();
    m_timer.start();
}

void ActivitySpinner::stopAnimating()
{
    m_timer.stop();
    hide();
}

void ActivitySpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal r = width() / 2.0;
    p.translate(r, r);
    const qreal thickness = std::max<qreal>(2, r * 0.2);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the current step is brightest; the ones behind it fade.
        const int age = (m_step - i + kSpokes) % kSpokes;
        // Age 0 gives alpha 255 and age 11 gives 255 - 183 = 72, so the oldest spoke stays
        // visible.
        QColor c(255, 255, 255, 255 - age * 200 / kSpokes);
        p.setPen(QPen(c, thickness, Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.rotate(i * 360.0 / kSpokes);
        p.drawLine(QPointF(0, -r * 0.5), QPointF(0, -r + thickness / 2));
        p.restore();
    }
}
