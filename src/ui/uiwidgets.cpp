#include "ui/uiwidgets.h"

#include "ui/shadowcaster.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

CardView::CardView(QWidget *parent) : QWidget(parent) {}

void CardView::setCardStyle(const CardStyle &style)
{
    if (style == m_style)
        return;
    m_style = style;
    update();
    if (auto *caster = ShadowCaster::of(parentWidget()))
        caster->refresh();
}

void CardView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CardPainter::paintBody(painter, rect(), m_style);
    CardPainter::paintChildShadows(painter, this);
}

TextLabel::TextLabel(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TextLabel::setText(const QString &text)
{
    if (m_line.setText(text))
        update();
}

void TextLabel::setFont(const QFont &font)
{
    m_line.setFont(font);
    update();
}

void TextLabel::setTextColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update();
}

void TextLabel::setAlignment(Qt::Alignment alignment)
{
    m_alignment = alignment;
    update();
}

void TextLabel::setMinimumScaleFactor(qreal scale)
{
    m_minimumScale = scale;
    m_line.setMinimumScale(scale);
    update();
}

void TextLabel::setCardStyle(const CardStyle &style)
{
    if (style == m_background)
        return;
    m_background = style;
    update();
}

namespace {
// Lays a line out for a width without a screen: drawn into a one-pixel image.
template<typename Line>
void layOut(Line &line, const QRectF &rect)
{
    QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&scratch);
    painter.setOpacity(0);
    line.draw(painter, rect, Qt::AlignLeft, Qt::transparent);
}
} // namespace

QString TextLabel::shownText()
{
    layOut(m_line, QRectF(rect()));
    return m_line.shownText();
}

qreal TextLabel::shownScale()
{
    layOut(m_line, QRectF(rect()));
    return m_line.scale();
}

void TextLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CardPainter::paintBody(painter, rect(), m_background);
    if (!m_line.text().isEmpty())
        m_line.draw(painter, QRectF(rect()), m_alignment, m_color);
}

CardButton::CardButton(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

void CardButton::setTitle(const QString &title)
{
    if (m_line.setText(title))
        update();
}

void CardButton::setTitleFont(const QFont &font)
{
    m_line.setFont(font);
    update();
}

void CardButton::setTitleColor(const QColor &color)
{
    m_titleColor = color;
    update();
}

void CardButton::setMinimumScaleFactor(qreal scale)
{
    m_line.setMinimumScale(scale);
    update();
}

void CardButton::setCardStyle(const CardStyle &style)
{
    if (style == m_style)
        return;
    m_style = style;
    update();
}

QString CardButton::shownTitle()
{
    layOut(m_line, QRectF(rect()).adjusted(6, 0, -6, 0));
    return m_line.shownText();
}

void CardButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CardPainter::paintBody(painter, rect(), m_style);
    if (isDown()) { // pressed: darken, so a tap shows
        CardStyle shade;
        shade.fill = QColor(0, 0, 0, 60);
        shade.cornerRadius = m_style.cornerRadius;
        CardPainter::paintBody(painter, rect(), shade);
    }
    CardPainter::paintChildShadows(painter, this);
    if (!m_line.text().isEmpty())
        m_line.draw(painter, QRectF(rect()).adjusted(6, 0, -6, 0), Qt::AlignCenter, m_titleColor);
}

TapRecognizer::TapRecognizer(QWidget *target, std::function<void()> onTap)
    : QObject(target), m_target(target), m_onTap(std::move(onTap))
{
    target->installEventFilter(this);
}

bool TapRecognizer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_target)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (e->button() != Qt::LeftButton)
            return false;
        m_pressed = true;
        m_pressPos = e->position().toPoint();
        return true;
    }
    case QEvent::MouseMove: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (m_pressed && (e->position().toPoint() - m_pressPos).manhattanLength() > kSlop)
            m_pressed = false;
        return m_pressed;
    }
    case QEvent::MouseButtonRelease: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (e->button() != Qt::LeftButton || !m_pressed)
            return false;
        m_pressed = false;
        const QPoint pos = e->position().toPoint();
        if (m_target->rect().contains(pos) && (pos - m_pressPos).manhattanLength() <= kSlop && m_onTap)
            m_onTap();
        return true;
    }
    default:
        return false;
    }
}
