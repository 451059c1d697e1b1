/*
 * Small widgets that paint cards, single lines of text and icons, plus an event filter that
 * detects taps. Setters store a value and schedule a repaint, and paintEvent() does the drawing
 * through CardPainter, TextLine and UiIcons. TextLabel keeps several finished pictures and
 * CardButton one, so a setter must also discard whatever its change makes stale. While a
 * VisibleContentRecorder is active both draw straight onto the widget, since text drawn into a
 * pixmap would not be recorded.
 */
#include "ui/uiwidgets.h"

#include "ui/shadowcaster.h"
#include "ui/uiicons.h"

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
    // The parent paints this card's shadow, so repainting the card alone would leave the old
    // shadow standing.
    if (auto *caster = ShadowCaster::of(parentWidget()))
        caster->refresh();
}

void CardView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CardPainter::paintBody(painter, rect(), m_style);
    // Shadows go over the card's body but under the children, which Qt paints after their parent.
    CardPainter::paintChildShadows(painter, this);
}

TextLabel::TextLabel(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

// For changes that the picture key (text, colour, pixel ratio) does not cover, such as font,
// alignment or background. Without the clear, paintEvent() would find and show an outdated
// picture.
void TextLabel::invalidate()
{
    m_pictures.clear();
    update();
}

void TextLabel::setText(const QString &text)
{
    if (m_line.setText(text))
        update(); // pictures are kept by text
}

void TextLabel::resizeEvent(QResizeEvent *)
{
    // Pictures are laid out for the old size, and size is not part of their key.
    m_pictures.clear();
}

void TextLabel::setFont(const QFont &font)
{
    if (font == m_line.font())
        return;
    m_line.setFont(font);
    invalidate();
}

void TextLabel::setTextColor(const QColor &color)
{
    if (color == m_color)
        return;
    m_color = color;
    update(); // pictures are kept by colour
}

void TextLabel::setAlignment(Qt::Alignment alignment)
{
    if (alignment == m_alignment)
        return;
    m_alignment = alignment;
    invalidate();
}

void TextLabel::setMinimumScaleFactor(qreal scale)
{
    // Keeps the value as given, while the line clamps its own copy: after 0.05 the getter returns
    // 0.05 and the text shrinks to 0.1 at the least.
    m_minimumScale = scale;
    m_line.setMinimumScale(scale);
    invalidate();
}

void TextLabel::setCardStyle(const CardStyle &style)
{
    if (style == m_background)
        return;
    m_background = style;
    invalidate();
}

namespace {
// Lays a line out for a width without a screen: drawn into a one-pixel image.
template<typename Line>
void layOut(Line &line, const QRectF &rect)
{
    // TextLine lays out only on the way to drawing, and a QPainter needs a device. As the device
    // is no widget, an active recorder ignores this text.
    QImage scratch(1, 1, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&scratch);
    painter.setOpacity(0);
    line.draw(painter, rect, Qt::AlignLeft, Qt::transparent);
}
} // namespace

// A paint that finds a kept picture does not touch the line's layout, so it may still belong to an
// earlier text. Laying out here brings it up to date first.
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
    const qreal dpr = painter.device()->devicePixelRatioF();
    const QString &text = m_line.text();
    const QRgb color = m_color.rgba();
    if (VisibleContentRecorder::isRecording()) {
        // Drawn on the widget itself, so that the recorder sees the text.
        CardPainter::paintBody(painter, rect(), m_background);
        if (!text.isEmpty())
            m_line.draw(painter, QRectF(rect()), m_alignment, m_color);
        return;
    }
    // The list runs from most to least recently used. A hit moves to the front, and `picture` must
    // not be used after that move, since it refers to an element of the list.
    for (qsizetype i = 0; i < m_pictures.size(); ++i) {
        const Picture &picture = m_pictures[i];
        if (picture.text == text && picture.color == color && picture.pixmap.devicePixelRatio() == dpr) {
            painter.drawPixmap(picture.area.topLeft(), picture.pixmap);
            if (i > 0)
                m_pictures.move(i, 0);
            return;
        }
    }
    // Without a background only the text's box is kept (a little larger for overhangs).
    QRect area = rect();
    if (m_background.fill.alpha() == 0 && m_background.borderWidth <= 0) {
        // A 16 px font gets 4 px on each side. toAlignedRect() then grows the box to whole pixels,
        // and the intersection keeps it inside the widget.
        const qreal pad = m_line.font().pixelSize() * 0.25;
        area = m_line.inkRect(QRectF(rect()), m_alignment).adjusted(-pad, -pad, pad, pad).toAlignedRect() & rect();
    }
    Picture picture{text, color, area, QPixmap()};
    if (!area.isEmpty()) {
        picture.pixmap = QPixmap(area.size() * dpr);
        picture.pixmap.setDevicePixelRatio(dpr);
        picture.pixmap.fill(Qt::transparent);
        QPainter p(&picture.pixmap);
        // Shifts the origin so that the code below can draw in widget coordinates although the
        // pixmap covers just `area`.
        p.translate(-area.topLeft());
        CardPainter::paintBody(p, rect(), m_background);
        if (!text.isEmpty())
            m_line.draw(p, QRectF(rect()), m_alignment, m_color);
        p.end();
        painter.drawPixmap(area.topLeft(), picture.pixmap);
    }
    m_pictures.prepend(std::move(picture));
    // With eight pictures kept, a ninth pushes out the one unused for longest.
    if (m_pictures.size() > kPictures)
        m_pictures.removeLast();
}

CardButton::CardButton(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

// The button keeps a single picture without a key, so any change to its look, the title included,
// has to come through here.
void CardButton::invalidate()
{
    m_cache.invalidate();
    update();
}

void CardButton::setTitle(const QString &title)
{
    if (m_line.setText(title))
        invalidate();
}

void CardButton::setTitleFont(const QFont &font)
{
    m_line.setFont(font);
    invalidate();
}

void CardButton::setTitleColor(const QColor &color)
{
    if (color == m_titleColor)
        return;
    m_titleColor = color;
    invalidate();
}

void CardButton::setMinimumScaleFactor(qreal scale)
{
    m_line.setMinimumScale(scale);
    invalidate();
}

void CardButton::setCardStyle(const CardStyle &style)
{
    if (style == m_style)
        return;
    m_style = style;
    invalidate();
}

void CardButton::setCardInsets(const QMargins &insets)
{
    if (insets == m_insets)
        return;
    m_insets = insets;
    invalidate();
}

void CardButton::setIconName(const QString &name, int size)
{
    m_iconName = name;
    m_iconSize = size;
    setProperty("iconName", name);
    invalidate();
}

// The 0.5 turns QRect's whole-number centre into the middle of that pixel: in a card 41 px wide
// starting at 0, the centre is 20, so a 21 px icon starts at 10 and leaves 10 on both sides. With
// a title the icon moves to 6 px from the card's left edge.
QRectF CardButton::iconRect() const
{
    const QRect card = rect().marginsRemoved(m_insets);
    const qreal left = m_line.text().isEmpty() ? card.center().x() + 0.5 - m_iconSize / 2.0 : card.left() + 6;
    return QRectF(left, card.center().y() + 0.5 - m_iconSize / 2.0, m_iconSize, m_iconSize);
}

// Used for both painting and shownTitle(), so both lay out for the same width. With a 20 px icon
// in a card starting at 0, the icon covers 6 to 26 and the title starts at 30.
QRectF CardButton::titleRect() const
{
    QRectF text = QRectF(rect().marginsRemoved(m_insets)).adjusted(6, 0, -6, 0);
    if (!m_iconName.isEmpty())
        text.setLeft(iconRect().right() + 4);
    return text;
}

QString CardButton::shownTitle()
{
    layOut(m_line, titleRect());
    return m_line.shownText();
}

void CardButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // QAbstractButton changes the down state itself without calling invalidate(), so the state of
    // the kept picture is compared here.
    if (isDown() != m_paintedDown) {
        m_paintedDown = isDown();
        m_cache.invalidate();
    }
    m_cache.draw(painter, this, [this](QPainter &p) {
        const QRect card = rect().marginsRemoved(m_insets);
        CardPainter::paintBody(p, card, m_style);
        if (m_paintedDown) { // pressed: darken, so a tap shows
            // Laid over the card before the icon and title are drawn, so those keep their full
            // colour.
            CardPainter::paintBody(p, card, CardStyle::card(QColor(0, 0, 0, 60), m_style.cornerRadius));
        }
        if (!m_iconName.isEmpty())
            UiIcons::paint(p, m_iconName, iconRect(), m_titleColor);
        if (!m_line.text().isEmpty())
            m_line.draw(p, titleRect(), m_iconName.isEmpty() ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter, m_titleColor);
    });
}

IconView::IconView(const QString &name, const QColor &tint, QWidget *parent) : QWidget(parent), m_name(name), m_tint(tint)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setProperty("iconName", name);
}

void IconView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    UiIcons::paint(painter, m_name, QRectF(rect()), m_tint);
}

// The target becomes the QObject parent, so the recognizer is deleted along with it and needs no
// other owner.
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
        // Returning true keeps the press from the target's own mouse handlers.
        return true;
    }
    case QEvent::MouseMove: {
        auto *e = static_cast<QMouseEvent *>(event);
        // Leaving the slop ends the tap for good, even if the pointer comes back. The distance is
        // |dx| + |dy|: a move by (7, 5) gives 12 and still counts, (8, 5) gives 13 and does not.
        if (m_pressed && (e->position().toPoint() - m_pressPos).manhattanLength() > kSlop)
            m_pressed = false;
        return m_pressed;
    }
    case QEvent::MouseButtonRelease: {
        auto *e = static_cast<QMouseEvent *>(event);
        if (e->button() != Qt::LeftButton || !m_pressed)
            return false;
        // Cleared before the callback runs, so a callback that handles further events starts from
        // a clean state.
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
