/*
 * Keeps a mouse-transparent sibling under its target and paints the target's shadows into it. An
 * event filter on the target calls follow, which takes over parent, geometry, stacking and
 * visibility. forEachCast picks the casting cards, in the target's coordinates, for both reach and
 * paintEvent, so the margin and the drawing rest on the same choice. A change of style is not
 * among the events handled, so it needs a call to refresh.
 */
#include "ui/shadowcaster.h"

#include "ui/uiwidgets.h"

#include <QEvent>
#include <QPainter>

namespace {
constexpr const char *kProperty = "trevaloShadowCaster";

template<typename Fn>
void forEachCast(const QWidget *target, const std::optional<CardStyle> &style, Fn fn)
{
    if (style) {
        if (style->hasShadow())
            fn(QRectF(target->rect()), *style);
        // Returns even when the style has no shadow: a style given explicitly shuts out the
        // target's own card and its children.
        return;
    }
    if (auto *surface = dynamic_cast<const CardSurface *>(target)) {
        if (surface->cardStyle().hasShadow())
            fn(QRectF(target->rect().marginsRemoved(surface->cardInsets())), surface->cardStyle());
        return;
    }
    for (QObject *child : target->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        if (!widget || widget->isHidden())
            continue;
        if (auto *surface = dynamic_cast<const CardSurface *>(widget); surface && surface->cardStyle().hasShadow())
            fn(QRectF(widget->geometry().marginsRemoved(surface->cardInsets())), surface->cardStyle());
    }
}
} // namespace

ShadowCaster::ShadowCaster(QWidget *target, const CardStyle &style) : ShadowCaster(target)
{
    m_style = style;
    // The delegated constructor has already followed the target with no style set, so the margin
    // must be worked out again.
    follow();
}

ShadowCaster::ShadowCaster(QWidget *target) : QWidget(nullptr), m_target(target)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    target->setProperty(kProperty, QVariant::fromValue<QObject *>(this));
    target->installEventFilter(this);
    // The caster belongs to the target's parent or to nobody, so deleting the target alone would
    // not delete it.
    connect(target, &QObject::destroyed, this, &QObject::deleteLater);
    follow();
}

ShadowCaster *ShadowCaster::of(const QWidget *target)
{
    return target ? qobject_cast<ShadowCaster *>(target->property(kProperty).value<QObject *>()) : nullptr;
}

int ShadowCaster::reach() const
{
    qreal r = 0;
    if (m_target)
        forEachCast(m_target, m_style, [&](const QRectF &, const CardStyle &s) {
            r = std::max(r, CardPainter::shadowReach(s) + std::max(std::abs(s.shadowOffset.x()), std::abs(s.shadowOffset.y())));
        });
    return int(std::ceil(r));
}

void ShadowCaster::follow()
{
    if (!m_target || m_following)
        return;
    m_following = true;
    QWidget *parent = m_target->parentWidget();
    if (parentWidget() != parent) {
        hide();
        setParent(parent); // no parent: stays hidden, never a window of its own
    }
    if (parent) {
        const int r = reach();
        // Blur radius 8 with offset (0, 4) reaches 13 + 4 = 17 on each side, so a 200 × 80 target
        // gets a 234 × 114 caster.
        setGeometry(m_target->geometry().adjusted(-r, -r, r, r));
        stackUnder(m_target);
        setVisible(!m_target->isHidden());
        update();
    }
    m_following = false;
}

void ShadowCaster::setFade(qreal fade)
{
    fade = std::clamp(fade, 0.0, 1.0);
    // Adding 1 makes the comparison work near 0, where a purely relative one fails.
    if (qFuzzyCompare(fade + 1, m_fade + 1))
        return;
    m_fade = fade;
    update();
}

void ShadowCaster::refresh()
{
    follow();
    update();
}

bool ShadowCaster::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_target) {
        switch (event->type()) {
        case QEvent::ParentChange:
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ZOrderChange:
            follow();
            break;
        default:
            break;
        }
    }
    return false;
}

void ShadowCaster::paintEvent(QPaintEvent *)
{
    if (!m_target)
        return;
    if (m_fade <= 0)
        return;
    QPainter painter(this);
    // Fading through the painter leaves the style's opacity, and so the key of the cached picture,
    // unchanged.
    painter.setOpacity(m_fade);
    const QPointF origin = QPointF(m_target->pos() - pos());
    forEachCast(m_target, m_style, [&](const QRectF &rect, const CardStyle &style) {
        CardPainter::paintShadow(painter, rect.translated(origin), style);
    });
}
