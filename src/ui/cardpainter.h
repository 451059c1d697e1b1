#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>

class QPainter;
class QWidget;

// The look of a card: a translucent rounded fill, a border drawn inside the edge, and a soft
// black shadow. Every rounded, bordered or shadowed surface of the interface is drawn from one.
struct CardStyle {
    QColor fill = Qt::transparent;
    qreal cornerRadius = 0;
    QColor border = Qt::transparent;
    qreal borderWidth = 0;
    qreal shadowOpacity = 0; // black; 0 = no shadow
    qreal shadowRadius = 0;  // blur radius
    QPointF shadowOffset;

    bool operator==(const CardStyle &) const = default;
    bool hasShadow() const { return shadowOpacity > 0; }

    // A rounded fill with an optional border.
    static CardStyle card(const QColor &fill, qreal cornerRadius, const QColor &border = Qt::transparent, qreal borderWidth = 0)
    {
        CardStyle s;
        s.fill = fill;
        s.cornerRadius = cornerRadius;
        s.border = border;
        s.borderWidth = borderWidth;
        return s;
    }
    // The same look with a black shadow.
    CardStyle withShadow(qreal opacity, qreal radius, QPointF offset) const
    {
        CardStyle s = *this;
        s.shadowOpacity = opacity;
        s.shadowRadius = radius;
        s.shadowOffset = offset;
        return s;
    }
};

namespace CardPainter {
// Shadow, fill and border of a card occupying `rect`.
void paint(QPainter &painter, const QRectF &rect, const CardStyle &style);
// The shadow alone: a blurred shape drawn once per size, radius and pixel ratio into a cached
// pixmap, so a repaint only copies it. (Bodies are cached the same way.)
void paintShadow(QPainter &painter, const QRectF &rect, const CardStyle &style);
// Fill and border alone.
void paintBody(QPainter &painter, const QRectF &rect, const CardStyle &style);
// How far a shadow reaches beyond its card on each side.
qreal shadowReach(const CardStyle &style);
// A card's shadow falls outside the card, so its parent paints it: the shadows of every visible
// direct child card of `parent` (CardView, CardButton, TextLabel with a background), in
// `parent`'s coordinates.
void paintChildShadows(QPainter &painter, const QWidget *parent);
// Shadow pixmaps made so far (each made once per size).
int shadowsRendered();
} // namespace CardPainter
