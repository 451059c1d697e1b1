#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

class QPainter;

// The look of the floating panels and place cards: a rounded, bordered, translucent fill and
// an optional drop shadow. Kept in one place so the panels share it.
struct CardLook {
    QColor fill;
    qreal radius = 12;
    QColor border = Qt::transparent;
    qreal borderWidth = 0;

    void paint(QPainter &painter, const QRectF &rect) const;
};

// A soft shadow under a rounded widget, drawn by a sibling just below it in its parent (a
// widget cannot paint outside itself). It follows the widget's geometry and visibility; the
// blurred picture is made once per size.
class CardShadow : public QWidget {
    Q_OBJECT
public:
    CardShadow(QWidget *target, qreal cornerRadius, qreal opacity, qreal radius, QPointF offset);

    // 0…1, multiplied with the shadow's own opacity (for a card that fades).
    void setFade(qreal fade);
    qreal fade() const { return m_fade; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *) override;

private:
    int margin() const;
    void follow();

    QPointer<QWidget> m_target;
    qreal m_cornerRadius;
    qreal m_opacity;
    qreal m_radius;
    QPointF m_offset;
    qreal m_fade = 1;
    QImage m_picture; // for m_pictureSize
    QSize m_pictureSize;
};
