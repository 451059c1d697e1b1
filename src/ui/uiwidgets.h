#pragma once

#include "ui/cardpainter.h"
#include "ui/uitext.h"
#include "ui/visiblecontent.h"

#include <QAbstractButton>
#include <QMargins>
#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <functional>

// The picture of a widget kept between repaints, redrawn only when it was invalidated or the
// size or pixel ratio changed: a label or a button that did not change costs one blit.
class WidgetPaintCache {
public:
    void invalidate() { m_valid = false; }
    // Keeps and blits only `area` of the widget (its painted part).
    template<typename Paint>
    void draw(QPainter &painter, const QWidget *widget, Paint paint, QRect area = QRect());

private:
    QPixmap m_pixmap;
    QRect m_area;
    bool m_valid = false;
};

// A widget drawn as a card; its parent paints the shadow (CardPainter::paintChildShadows).
class CardSurface {
public:
    virtual ~CardSurface() = default;
    virtual const CardStyle &cardStyle() const = 0;
    // The card may stand inside the widget, whose whole rect still takes the taps (a small
    // chip with a finger-sized touch target).
    virtual QMargins cardInsets() const { return {}; }
};

// A plain card that holds other views.
class CardView : public QWidget, public CardSurface {
    Q_OBJECT
public:
    explicit CardView(QWidget *parent = nullptr);
    const CardStyle &cardStyle() const override { return m_style; }
    void setCardStyle(const CardStyle &style);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CardStyle m_style;
};

// One line of text (letters and colour emoji) that shrinks to fit down to a minimum scale and
// is then cut with an ellipsis; optionally on a card of its own (a badge). Takes no touches.
class TextLabel : public QWidget, public CardSurface {
    Q_OBJECT
public:
    explicit TextLabel(QWidget *parent = nullptr);

    QString text() const { return m_line.text(); }
    void setText(const QString &text);
    QFont font() const { return m_line.font(); }
    void setFont(const QFont &font);
    QColor textColor() const { return m_color; }
    void setTextColor(const QColor &color);
    Qt::Alignment alignment() const { return m_alignment; }
    void setAlignment(Qt::Alignment alignment);
    qreal minimumScaleFactor() const { return m_minimumScale; }
    void setMinimumScaleFactor(qreal scale);
    const CardStyle &cardStyle() const override { return m_background; }
    void setCardStyle(const CardStyle &style);
    // The text as last drawn (after shrinking and cutting); lays out when not drawn yet.
    QString shownText();
    qreal shownScale();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void invalidate();
    // Pictures of the last few texts: a speed that goes 128, 129, 128 draws each once.
    struct Picture {
        QString text;
        QRgb color;
        QRect area;
        QPixmap pixmap;
    };
    static constexpr int kPictures = 8;
    QList<Picture> m_pictures;
    TextLine m_line;
    QColor m_color = Qt::white;
    Qt::Alignment m_alignment = Qt::AlignLeft | Qt::AlignVCenter;
    qreal m_minimumScale = 1.0;
    CardStyle m_background;
};

// A button drawn as a card with a one-line title; acts on release inside (clicked).
class CardButton : public QAbstractButton, public CardSurface {
    Q_OBJECT
public:
    explicit CardButton(QWidget *parent = nullptr);

    void setTitle(const QString &title);
    QString title() const { return m_line.text(); }
    void setTitleFont(const QFont &font);
    QFont titleFont() const { return m_line.font(); }
    void setTitleColor(const QColor &color);
    QColor titleColor() const { return m_titleColor; }
    void setMinimumScaleFactor(qreal scale);
    const CardStyle &cardStyle() const override { return m_style; }
    void setCardStyle(const CardStyle &style);
    QMargins cardInsets() const override { return m_insets; }
    void setCardInsets(const QMargins &insets);
    // An icon (UiIcons) of `size` points, in the title's colour: alone in the middle, or before
    // the title. Its name is also the "iconName" property.
    void setIconName(const QString &name, int size);
    QString iconName() const { return m_iconName; }
    QString shownTitle();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void invalidate();
    QRectF iconRect() const;
    QRectF titleRect() const;
    WidgetPaintCache m_cache;
    bool m_paintedDown = false;
    TextLine m_line;
    QColor m_titleColor = Qt::white;
    CardStyle m_style;
    QMargins m_insets;
    QString m_iconName;
    int m_iconSize = 0;
};

// An icon (UiIcons) filling the widget as a centred square, in a tint; takes no touches.
class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(const QString &name, const QColor &tint, QWidget *parent = nullptr);
    QString iconName() const { return m_name; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_name;
    QColor m_tint;
};

// Reports a tap on a widget: a press and a release inside it without a drag between them
// (mouse, or touch turned into mouse events by Qt).
class TapRecognizer : public QObject {
    Q_OBJECT
public:
    TapRecognizer(QWidget *target, std::function<void()> onTap);
    static constexpr int kSlop = 12; // px a finger may wander during a tap

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_target;
    std::function<void()> m_onTap;
    QPoint m_pressPos;
    bool m_pressed = false;
};

template<typename Paint>
void WidgetPaintCache::draw(QPainter &painter, const QWidget *widget, Paint paint, QRect area)
{
    const qreal dpr = painter.device()->devicePixelRatioF();
    area = area.isNull() ? widget->rect() : (area & widget->rect());
    if (area.isEmpty())
        return;
    if (VisibleContentRecorder::isRecording()) {
        // Drawn on the widget itself, so that the recorder sees its texts.
        painter.save();
        painter.setClipRect(area);
        paint(painter);
        painter.restore();
        m_valid = false;
        return;
    }
    const QSize pixels = area.size() * dpr;
    if (!m_valid || m_area != area || m_pixmap.size() != pixels || m_pixmap.devicePixelRatio() != dpr) {
        m_pixmap = QPixmap(pixels);
        m_pixmap.setDevicePixelRatio(dpr);
        m_pixmap.fill(Qt::transparent);
        QPainter p(&m_pixmap);
        p.translate(-area.topLeft());
        paint(p);
        m_area = area;
        m_valid = true;
    }
    painter.drawPixmap(area.topLeft(), m_pixmap);
}
