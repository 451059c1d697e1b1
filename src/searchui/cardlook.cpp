/*
 * Paints rounded panels and, in a separate sibling widget, their blurred drop shadows. The shadow
 * filters its target's events and on each relevant one copies the geometry, grown by a margin,
 * along with visibility and stacking. Painting builds a blurred alpha picture when the target's
 * size has changed and otherwise reuses it, so moving or fading the target costs no new blur.
 */
#include "searchui/cardlook.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

void CardLook::paint(QPainter &painter, const QRectF &rect) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The border lies inside the rectangle, as a layer border does.
    const qreal inset = borderWidth / 2;
    const QRectF r = rect.adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    // The path runs along the middle of the stroke, so its corners need less radius: radius 12
    // with a border of 2 gives 11, and the stroke's outer edge still curves at 12.
    path.addRoundedRect(r, std::max<qreal>(0, radius - inset), std::max<qreal>(0, radius - inset));
    painter.fillPath(path, fill);
    if (borderWidth > 0 && border.alpha() > 0) {
        painter.setPen(QPen(border, borderWidth));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
    painter.restore();
}

namespace {
// One box-blur pass of half-width h over rows (or columns) of an 8-bit alpha image.
void boxBlur(QImage &image, int h, bool horizontal)
{
    const int w = image.width();
    const int ht = image.height();
    const int lines = horizontal ? ht : w;
    const int length = horizontal ? w : ht;
    // The image is overwritten in place, so the sums must read the old values from this copy.
    std::vector<int> line(length);
    const int window = 2 * h + 1;
    for (int l = 0; l < lines; ++l) {
        auto at = [&](int i) -> uchar & { return horizontal ? image.scanLine(l)[i] : image.scanLine(i)[l]; };
        for (int i = 0; i < length; ++i)
            line[i] = at(i);
        // Starts with the window centred on pixel 0. Pixels outside the image count as 0 but the
        // divisor stays the full window, so the alpha falls off towards the edges.
        int sum = 0;
        for (int i = -h; i <= h; ++i)
            sum += (i >= 0 && i < length) ? line[i] : 0;
        // Slides the sum instead of adding the window up again: with h = 2, moving on from pixel 5
        // adds pixel 8 and drops pixel 3, so a wider blur costs no more per pixel.
        for (int i = 0; i < length; ++i) {
            at(i) = uchar(sum / window);
            const int add = i + h + 1;
            const int drop = i - h;
            sum += (add < length ? line[add] : 0) - (drop >= 0 ? line[drop] : 0);
        }
    }
}
} // namespace

CardShadow::CardShadow(QWidget *target, qreal cornerRadius, qreal opacity, qreal radius, QPointF offset)
    : QWidget(target->parentWidget()), m_target(target), m_cornerRadius(cornerRadius), m_opacity(opacity),
      m_radius(radius), m_offset(offset)
{
    // The shadow reaches past its target, and clicks there belong to the widgets below.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    target->installEventFilter(this);
    // As a sibling, the shadow is not deleted along with the target by Qt's parent ownership.
    connect(target, &QObject::destroyed, this, &QObject::deleteLater);
    follow();
}

void CardShadow::setFade(qreal fade)
{
    if (qFuzzyCompare(fade, m_fade))
        return;
    m_fade = fade;
    update();
}

// Room needed on every side of the target: radius 10 with offset (0, -3) gives 33.
int CardShadow::margin() const
{
    // A layer's shadow radius is about the Gaussian's standard deviation; three standard
    // deviations hold all of it.
    return int(std::ceil(3 * m_radius + std::max(std::abs(m_offset.x()), std::abs(m_offset.y()))));
}

void CardShadow::follow()
{
    if (!m_target)
        return;
    // stackUnder works only between siblings, so the parent is matched first. setParent also hides
    // the widget, which is why visibility is set after it.
    if (parentWidget() != m_target->parentWidget())
        setParent(m_target->parentWidget());
    const int m = margin();
    setGeometry(m_target->geometry().adjusted(-m, -m, m, m));
    setVisible(m_target->isVisible() && m_target->parentWidget());
    if (parentWidget())
        stackUnder(m_target);
}

bool CardShadow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_target) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        case QEvent::ZOrderChange:
            follow();
            break;
        default:
            break;
        }
    }
    return false;
}

void CardShadow::paintEvent(QPaintEvent *)
{
    if (!m_target || m_fade <= 0)
        return;
    const QSize size = m_target->size();
    // Size is the only key needed, as the corner radius, blur radius and offset stay as
    // constructed.
    if (size != m_pictureSize || m_picture.isNull()) {
        const int m = margin();
        QImage alpha(size + QSize(2 * m, 2 * m), QImage::Format_Alpha8);
        alpha.fill(0);
        {
            QPainter p(&alpha);
            p.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(QPointF(m, m), QSizeF(size)), m_cornerRadius, m_cornerRadius);
            p.fillPath(path, Qt::black);
        }
        // Three box passes make a close Gaussian of this standard deviation.
        const int h = std::max(1, int(std::lround(m_radius * 0.9)));
        // Rows then columns make a square blur; radius 10 gives h = 9, an average over 19 pixels.
        for (int pass = 0; pass < 3; ++pass) {
            boxBlur(alpha, h, true);
            boxBlur(alpha, h, false);
        }
        m_picture = alpha;
        m_pictureSize = size;
    }
    QPainter p(this);
    p.setOpacity(m_opacity * m_fade);
    // An 8-bit alpha picture paints in the pen colour: black.
    p.setPen(Qt::black);
    // The margin in the picture cancels the widget's own outward shift, leaving just the offset.
    p.drawImage(m_offset, m_picture);
}
