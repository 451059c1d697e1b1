/*
 * Draws and runs the controls the settings pages are built from: segmented buttons, a switch, text
 * and secret fields, table rows, a sectioned scrolling table and a modal alert or action sheet.
 * The controls paint themselves with QPainter, and a setter changes state and repaints without a
 * signal, so signals report only what the user did. The table asks its data source for counts,
 * titles and cells, creates rows as they scroll into view, and sends a cell's tap back to the
 * source as an IndexPath. The alert covers its parent, lays itself out again whenever its content
 * or the parent's size changes, and ends through dismiss(), which runs the chosen action after the
 * view has hidden.
 */
#include "settings/settingscontrols.h"

#include "ui/uiscale.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QScroller>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace SettingsStyle {
// Builds a fresh TextLine for each call, so nothing is kept between paints. TableCell holds its
// own lines instead, because shownDetail() has to ask the line what it shows.
void drawText(QPainter &painter, const QRectF &rect, Qt::Alignment align, const QString &text, const QFont &font,
              const QColor &color, qreal minimumScale)
{
    TextLine line;
    line.setFont(font);
    line.setMinimumScale(minimumScale);
    line.setText(text);
    line.draw(painter, rect, align, color);
}
} // namespace SettingsStyle

using UiStyle::white;

// ---------------------------------------------------------------- SegmentedControl

SegmentedControl::SegmentedControl(const QStringList &titles, QWidget *parent)
    : QWidget(parent), m_titles(titles), m_tint(SettingsStyle::rgb(0.2, 0.6, 1.0))
{
    setFont(UiText::font(13));
    setCursor(Qt::PointingHandCursor);
    resize(sizeHint());
}

// An index outside the titles is ignored. The control resizes itself because the widest title sets
// the width of every segment.
void SegmentedControl::setTitleForSegmentAtIndex(const QString &title, int index)
{
    if (index < 0 || index >= m_titles.size())
        return;
    m_titles[index] = title;
    resize(sizeHint());
    update();
}

// An index out of range clears the selection to -1, so no segment is filled. valueChanged is not
// emitted here; it reports only the user's own choice.
void SegmentedControl::setSelectedSegmentIndex(int index)
{
    m_selected = (index >= 0 && index < m_titles.size()) ? index : -1;
    update();
}

void SegmentedControl::setTintColor(const QColor &tint)
{
    m_tint = tint;
    update();
}

// Every segment gets the width of the widest title plus 20 px, and the whole control 2 px more.
// Three titles whose widest is 40 px give 3 * 60 + 2 = 182 px.
QSize SegmentedControl::sizeHint() const
{
    int widest = 0;
    for (const QString &t : m_titles)
        widest = std::max(widest, int(std::ceil(UiText::width(t, font()))));
    return {int(m_titles.size()) * (widest + 20) + 2, kHeight};
}

// Both edges are cut to whole pixels from the same formula, so neighbours meet without a gap or an
// overlap. At 182 px and four segments w is 45.5, the edges fall at 0, 45, 91, 136 and 182, and
// the widths are 45, 46, 45 and 46. Without titles n is taken as 1, which avoids dividing by zero.
QRect SegmentedControl::segmentRect(int index) const
{
    const int n = std::max<int>(1, int(m_titles.size()));
    const qreal w = qreal(width()) / n;
    return QRect(int(index * w), 0, int((index + 1) * w) - int(index * w), height());
}

// Returns -1 for a point outside the control; the mouse handlers rely on that to tell a miss from
// segment 0.
int SegmentedControl::segmentAt(QPoint pos) const
{
    if (!rect().contains(pos))
        return -1;
    for (int i = 0; i < m_titles.size(); ++i)
        if (segmentRect(i).contains(pos))
            return i;
    return -1;
}

void SegmentedControl::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The widget may be taller than what is drawn: the extra height still takes taps but stays
    // blank, split evenly above and below the frame.
    const qreal top = std::max(0, (height() - kDrawnHeight) / 2);
    const QRectF frame = QRectF(rect()).adjusted(0.5, top + 0.5, -0.5, -top - 0.5);
    QPainterPath outline;
    outline.addRoundedRect(frame, 4, 4);
    // The clip rounds the outer corners of the first and last segment, whose fills are plain
    // rectangles.
    p.setClipPath(outline);
    for (int i = 0; i < m_titles.size(); ++i) {
        const QRect r = segmentRect(i).adjusted(0, int(top), 0, -int(top));
        QColor fill = Qt::transparent;
        if (i == m_selected)
            fill = m_tint;
        else if (i == m_pressed)
            fill = QColor(m_tint.red(), m_tint.green(), m_tint.blue(), 50);
        p.fillRect(r, fill);
        SettingsStyle::drawText(p, QRectF(r).adjusted(3, 0, -3, 0), Qt::AlignHCenter, m_titles[i], font(),
                                i == m_selected ? QColor(Qt::white) : m_tint, 0.8);
        if (i > 0) {
            p.setPen(QPen(m_tint, 1));
            p.drawLine(QPointF(r.left() + 0.5, frame.top()), QPointF(r.left() + 0.5, frame.bottom()));
        }
    }
    // The clip has to go before the outline is drawn, or it would cut away the outer half of the
    // line.
    p.setClipping(false);
    p.setPen(QPen(m_tint, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(outline);
}

void SegmentedControl::mousePressEvent(QMouseEvent *event)
{
    m_pressed = segmentAt(event->position().toPoint());
    update();
}

// A choice needs press and release on the same segment, and tapping the selected one changes
// nothing. m_pressed is reset first, so the pressed tint goes away however the gesture ends.
void SegmentedControl::mouseReleaseEvent(QMouseEvent *event)
{
    const int pressed = std::exchange(m_pressed, -1);
    update();
    if (pressed < 0 || segmentAt(event->position().toPoint()) != pressed || pressed == m_selected)
        return;
    // Stored before the signal, so a slot that reads the selection already sees the new value.
    m_selected = pressed;
    emit valueChanged(pressed);
}

// ---------------------------------------------------------------- ToggleSwitch

ToggleSwitch::ToggleSwitch(QWidget *parent) : QWidget(parent), m_onTint(SettingsStyle::rgb(0.15, 0.75, 0.35))
{
    setCursor(Qt::PointingHandCursor);
    resize(kSize);
}

// Sets the state from code and does not emit toggled, so a page can load its stored value without
// triggering its own handler.
void ToggleSwitch::setOn(bool on)
{
    m_on = on;
    update();
}

void ToggleSwitch::setOnTintColor(const QColor &tint)
{
    m_onTint = tint;
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal top = std::max(0, (height() - kDrawnHeight) / 2);
    const QRectF track = QRectF(rect()).adjusted(1, top + 1, -1, -top - 1);
    const qreal r = track.height() / 2;
    p.setPen(m_on ? Qt::NoPen : QPen(white(0.45), 1.5));
    p.setBrush(m_on ? m_onTint : white(0.28));
    p.drawRoundedRect(track, r, r);
    // The knob is 3 px less than the track's height, which leaves 1.5 px above and below it and at
    // the end where it rests.
    const qreal knob = track.height() - 3;
    const qreal x = m_on ? track.right() - knob - 1.5 : track.left() + 1.5;
    p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    p.setBrush(m_pressed ? white(0.9) : Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 1.5, knob, knob));
}

void ToggleSwitch::mousePressEvent(QMouseEvent *)
{
    m_pressed = true;
    update();
}

// Flips the switch when the finger lifts within 10 px of the widget, so a slightly sloppy tap
// still counts. m_on changes before toggled is emitted, and the signal carries the new state.
void ToggleSwitch::mouseReleaseEvent(QMouseEvent *event)
{
    const bool wasPressed = std::exchange(m_pressed, false);
    update();
    if (!wasPressed || !rect().adjusted(-10, -10, 10, 10).contains(event->position().toPoint()))
        return;
    m_on = !m_on;
    emit toggled(m_on);
}

// ---------------------------------------------------------------- text fields

namespace SettingsControls {
// The field is as tall as the minimum touch target, but the style sheet's 8 px margin above and
// below makes the grey box look lower. The caller's width is fixed too, and makeSecretField()
// relies on it to place its button.
QLineEdit *makeTextField(int width, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setFixedSize(width, UiScale::kMinimumTouchTarget);
    field->setAlignment(Qt::AlignCenter);
    field->setFont(UiText::font(15));
    field->setFrame(false);
    field->setAttribute(Qt::WA_MacShowFocusRect, false);
    field->setStyleSheet(QStringLiteral("QLineEdit { color: white; background: rgb(64,64,64); border: none;"
                                        " border-radius: 6px; padding: 0 6px; margin: 8px 0;"
                                        " selection-background-color: rgb(51,153,255); }"));
    // The style sheet has no rule for the placeholder, so its dimmer white goes in through the
    // palette.
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, white(0.55));
    field->setPalette(palette);
    return field;
}

namespace {
// An eye, drawn rather than taken from an icon theme that a car PC may not have.
QIcon eyeIcon(bool open)
{
    QPixmap pm(QSize(36, 36));
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = open ? SettingsStyle::rgb(0.3, 0.7, 1.0) : white(0.7);
    p.setPen(QPen(c, 2.6));
    QPainterPath lid;
    lid.moveTo(4, 18);
    // The control points at y 4 and 32 only pull the curve: the lids peak halfway, at y 11 and 25,
    // around the pupil centred on y 18.
    lid.quadTo(18, 4, 32, 18);
    lid.quadTo(18, 32, 4, 18);
    p.drawPath(lid);
    p.setBrush(c);
    p.drawEllipse(QPointF(18, 18), 4.5, 4.5);
    if (!open)
        p.drawLine(QPointF(7, 29), QPointF(29, 7));
    return QIcon(pm);
}
} // namespace

// Starts from makeTextField() and adds a checkable action that switches between hidden and
// readable text. The action and its button are children of the field and go away with it.
QLineEdit *makeSecretField(int width, const QString &showText, QWidget *parent)
{
    QLineEdit *field = makeTextField(width, parent);
    field->setEchoMode(QLineEdit::Password);
    // No predictive text, no capitals, nothing remembered by an input method.
    field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData |
                               Qt::ImhHiddenText);
    auto *show = new QAction(eyeIcon(false), showText, field);
    show->setCheckable(true);
    // secretToggle() finds the button by this name, so the two strings must stay the same.
    show->setObjectName(QStringLiteral("showSecret"));
    // A button of a finger's size over the end of the field, not the field's small icon.
    const int T = UiScale::kMinimumTouchTarget;
    auto *toggle = new QToolButton(field);
    toggle->setDefaultAction(show);
    toggle->setIconSize(QSize(20, 20));
    // Without focus of its own, the button leaves the keyboard in the field while the user shows
    // or hides the text.
    toggle->setFocusPolicy(Qt::NoFocus);
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; }"));
    toggle->setGeometry(width - T, 0, T, T);
    // Keeps the text from running under the button that lies over the right end.
    field->setTextMargins(0, 0, T - 12, 0);
    QObject::connect(show, &QAction::toggled, field, [field, show](bool on) {
        field->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
        // Set after setEchoMode(), which adjusts the input method hints itself. Readable text
        // drops only ImhHiddenText; it stays marked as sensitive, without prediction or automatic
        // capitals.
        field->setInputMethodHints(on ? (Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData)
                                      : (Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData |
                                         Qt::ImhHiddenText));
        show->setIcon(eyeIcon(on));
    });
    return field;
}

// Finds the button through the name of its default action. The result is null for a null field and
// for a plain one from makeTextField(), so callers must check it.
QAbstractButton *secretToggle(QLineEdit *field)
{
    if (!field)
        return nullptr;
    for (QToolButton *b : field->findChildren<QToolButton *>())
        if (b->defaultAction() && b->defaultAction()->objectName() == QLatin1String("showSecret"))
            return b;
    return nullptr;
}
} // namespace SettingsControls

// ---------------------------------------------------------------- TableCell

TableCell::TableCell(const QString &reuseIdentifier, QWidget *parent)
    : QWidget(parent), m_identifier(reuseIdentifier), m_titleColor(Qt::white), m_detailColor(white(0.75)),
      m_background(white(0.18)), m_titleFont(UiText::font(15)), m_detailFont(UiText::font(14))
{
    setObjectName(reuseIdentifier);
}

void TableCell::setTitle(const QString &title)
{
    if (m_title != title) {
        m_title = title;
        update();
    }
}

void TableCell::setDetail(const QString &detail)
{
    if (m_detail != detail) {
        m_detail = detail;
        update();
    }
}

void TableCell::setTitleColor(const QColor &color) { m_titleColor = color; update(); }
void TableCell::setTitleFont(const QFont &font) { m_titleFont = font; update(); }
void TableCell::setTitleAlignment(Qt::Alignment alignment) { m_titleAlignment = alignment; update(); }
void TableCell::setDetailColor(const QColor &color) { m_detailColor = color; update(); }
void TableCell::setDetailFont(const QFont &font) { m_detailFont = font; update(); }
void TableCell::setBackgroundColor(const QColor &color) { m_background = color; update(); }
void TableCell::setSeparatorVisible(bool on) { m_separator = on; update(); }

void TableCell::setHighlighted(bool on)
{
    if (m_highlighted != on) {
        m_highlighted = on;
        update();
    }
}

void TableCell::setAccessoryType(Accessory type)
{
    m_accessoryType = type;
    update();
}

// Puts a widget at the right end of the row and makes it a child of the cell. The widget it
// replaces is hidden, not deleted, and stays a child of its old parent. Null takes the accessory
// away.
void TableCell::setAccessoryView(QWidget *view)
{
    if (m_accessoryView == view)
        return;
    if (m_accessoryView)
        m_accessoryView->hide();
    m_accessoryView = view;
    if (view) {
        view->setParent(this);
        view->show();
    }
    layoutAccessory();
    update();
}

void TableCell::layoutAccessory()
{
    if (!m_accessoryView)
        return;
    // A widget that has not been given a size yet is laid out at its size hint instead of
    // collapsing to nothing.
    QSize size = m_accessoryView->size();
    if (size.isEmpty())
        size = m_accessoryView->sizeHint();
    m_accessoryView->setGeometry(width() - kMargin - size.width(), (height() - size.height()) / 2, size.width(),
                                 size.height());
}

// The right limit for title and detail. An accessory view wins over the disclosure arrow, as in
// paintEvent(). Its x() is read here, so layoutAccessory() must have run for the current width
// first.
int TableCell::contentRight() const
{
    int right = width() - kMargin;
    if (m_accessoryView)
        right = m_accessoryView->x() - 10;
    else if (m_accessoryType == Accessory::Disclosure)
        right -= 20;
    return right;
}

QRect TableCell::titleRect() const
{
    if (m_title.isEmpty())
        return {};
    // A centred title takes the whole row between the margins and makes no allowance for a detail
    // or an accessory.
    if (m_titleAlignment & Qt::AlignHCenter)
        return QRect(kMargin, 0, width() - 2 * kMargin, height());
    const int available = contentRight() - kMargin;
    int w = std::min(int(std::ceil(UiText::width(m_title, m_titleFont))) + 2, available);
    // The title keeps at least 60 % of the row when a detail shares it.
    if (!m_detail.isEmpty())
        w = std::min(w, std::max(available * 6 / 10,
                                 available - int(std::ceil(UiText::width(m_detail, m_detailFont))) - 12));
    return QRect(kMargin, 0, std::max(0, w), height());
}

// Takes what titleRect() leaves, up to contentRight(). QRect::right() is the last pixel inside, so
// after a 238 px title out of 300 the detail starts 249 px in and gets 51 px. The width never goes
// below zero.
QRect TableCell::detailRect() const
{
    if (m_detail.isEmpty())
        return {};
    const QRect title = titleRect();
    const int left = title.isEmpty() ? kMargin : title.right() + 12;
    return QRect(left, 0, std::max(0, contentRight() - left), height());
}

// Tells what text the detail line really shows at the cell's present size. Font, scale, rectangle
// and alignment must match those in paintEvent(), or the answer would differ from what is on
// screen.
QString TableCell::shownDetail() const
{
    m_detailLine.setFont(m_detailFont);
    m_detailLine.setMinimumScale(kDetailMinimumScale);
    m_detailLine.setText(m_detail);
    // The returned rectangle is not needed; the call gives the line the space it has to fit before
    // shownText() is asked.
    m_detailLine.inkRect(detailRect(), Qt::AlignRight);
    return m_detailLine.shownText();
}

void TableCell::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), m_highlighted ? white(0.30) : m_background);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect title = titleRect();
    if (!title.isEmpty()) {
        m_titleLine.setFont(m_titleFont);
        m_titleLine.setText(m_title);
        m_titleLine.draw(p, title, m_titleAlignment & Qt::AlignHorizontal_Mask, m_titleColor);
    }
    const QRect detail = detailRect();
    if (!detail.isEmpty()) {
        m_detailLine.setFont(m_detailFont);
        m_detailLine.setMinimumScale(kDetailMinimumScale);
        m_detailLine.setText(m_detail);
        m_detailLine.draw(p, detail, Qt::AlignRight, m_detailColor);
    }
    if (m_accessoryType == Accessory::Disclosure && !m_accessoryView) {
        const qreal x = width() - kMargin - 6, y = height() / 2.0;
        p.setPen(QPen(white(0.5), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF{QPointF(x - 5, y - 7), QPointF(x + 1, y), QPointF(x - 5, y + 7)});
    }
    if (m_separator) {
        // Without antialiasing the one-pixel line stays sharp. It starts at the margin and runs to
        // the right edge.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.fillRect(QRect(kMargin, height() - 1, width() - kMargin, 1), white(0.22));
    }
}

void TableCell::resizeEvent(QResizeEvent *)
{
    layoutAccessory();
}

// Remembers where the press began, so that a move can be told from a tap. Only cells with Gray
// selection light up.
void TableCell::mousePressEvent(QMouseEvent *event)
{
    m_pressPos = event->position().toPoint();
    m_pressed = true;
    if (m_selection == Selection::Gray)
        setHighlighted(true);
}

void TableCell::mouseMoveEvent(QMouseEvent *event)
{
    // The distance is the sum of both axes: 8 px across and 5 px down make 13 and cancel the tap,
    // while 12 still counts.
    if (m_pressed && (event->position().toPoint() - m_pressPos).manhattanLength() > 12) {
        m_pressed = false; // a drag, not a tap
        setHighlighted(false);
    }
}

// A tap leaves the highlight on; the receiver clears it, for example with
// deselectRowAtIndexPath(). A cancelled press, or a release outside the cell, clears it here.
void TableCell::mouseReleaseEvent(QMouseEvent *event)
{
    const bool tap = std::exchange(m_pressed, false) && rect().contains(event->position().toPoint());
    if (tap)
        emit tapped();
    else
        setHighlighted(false);
}

// ---------------------------------------------------------------- GroupedTableView

class GroupedTableView::Content : public QWidget {
public:
    explicit Content(GroupedTableView *table) : QWidget(table), m_table(table) {}

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter p(this);
        p.fillRect(event->rect(), m_table->m_background);
        if (!m_table->m_source)
            return;
        p.setFont(UiText::font(13));
        p.setPen(white(0.6));
        const int sections = m_table->m_source->numberOfSectionsInTableView(m_table);
        for (int s = 0; s < sections; ++s) {
            const QRect header = m_table->rectForHeaderInSection(s);
            // Headers outside the area to repaint are skipped before the source is asked for their
            // title again.
            if (!header.intersects(event->rect()))
                continue;
            const QString title = m_table->m_source->tableViewTitleForHeaderInSection(m_table, s);
            if (title.isEmpty())
                continue;
            const QRect textRect = header.adjusted(TableCell::kMargin, 0, -TableCell::kMargin, -7);
            // On the last line of the header, just above its rows.
            const QRectF line(textRect.left(), textRect.bottom() - 18, textRect.width(), 18);
            SettingsStyle::drawText(p, line, Qt::AlignLeft, title, UiText::font(13), white(0.6), 0.85);
        }
    }

private:
    GroupedTableView *m_table;
};

// A thin position mark over the table, standing in for the hidden scroll bar. It lets the mouse
// through, so the rows beneath it still get their taps.
class GroupedTableView::ScrollIndicator : public QWidget {
public:
    explicit ScrollIndicator(GroupedTableView *table) : QWidget(table), m_table(table)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const QScrollBar *bar = m_table->verticalScrollBar();
        // Content that fits needs no mark, and the return also keeps the division by maximum()
        // below from being one by zero.
        if (bar->maximum() <= 0)
            return;
        // maximum() plus one page is the full scrolled height. With a page of 400, a maximum of
        // 600 and a height of 400, the mark is 400 * 400 / 1000 = 160 px long, and at value 300 it
        // starts at 240 * 300 / 600 = 120.
        const qreal page = bar->pageStep(), total = bar->maximum() + page;
        const qreal length = std::max(30.0, height() * page / total);
        const qreal top = (height() - length) * bar->value() / bar->maximum();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(white(1.0, 0.35));
        p.drawRoundedRect(QRectF(width() - 5, top + 2, 3, length - 4), 1.5, 1.5);
    }

private:
    GroupedTableView *m_table;
};

GroupedTableView::GroupedTableView(QWidget *parent)
    : QScrollArea(parent), m_separatorColor(white(0.22)), m_background(white(0.12))
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows take the whole width; a thin indicator is drawn over them instead of a bar.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // relayout() sizes the content itself, from the source's rows and the viewport's width.
    setWidgetResizable(false);
    m_content = new Content(this);
    setWidget(m_content);
    viewport()->setAutoFillBackground(false);
    // Kinetic scrolling with a finger; the wheel and the scroll bar for a mouse.
    QScroller::grabGesture(viewport(), QScroller::TouchGesture);
    verticalScrollBar()->setSingleStep(TableCell::kHeight / 2);
    // A child of the table, not of the content, so it stays in place while the rows move.
    m_indicator = new ScrollIndicator(this);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        updateVisibleRows(false);
        m_indicator->update();
    });
}

GroupedTableView::~GroupedTableView()
{
    QScroller::ungrabGesture(viewport());
}

// Reloads at once, so the source must be ready to answer before it is passed in. Null empties the
// list of shown rows and leaves just the background.
void GroupedTableView::setDataSource(GroupedTableViewDataSource *source)
{
    m_source = source;
    reloadData();
}

void GroupedTableView::setSeparatorColor(const QColor &color)
{
    m_separatorColor = color;
    m_content->update();
}

void GroupedTableView::setBackgroundColor(const QColor &color)
{
    m_background = color;
    m_content->update();
}

// Each identifier stands for one cell, which stays registered after this call. Null means that the
// source has to create it.
TableCell *GroupedTableView::dequeueReusableCellWithIdentifier(const QString &identifier) const
{
    return m_cells.value(identifier, nullptr);
}

// Keeps the cell under its identifier and moves it into the scrolled content. Null, or a cell
// already registered, changes nothing.
void GroupedTableView::registerCell(TableCell *cell)
{
    if (!cell || m_cells.value(cell->reuseIdentifier()) == cell)
        return;
    m_cells.insert(cell->reuseIdentifier(), cell);
    cell->setParent(m_content);
}

// Adds up the sections above to find where this one starts, asking the source each time, so no
// stored positions can go stale. A section without a title gets a small gap in place of a header.
// An unknown section gives a null rectangle, which callers test for.
QRect GroupedTableView::rectForHeaderInSection(int section) const
{
    if (!m_source)
        return {};
    int y = 0;
    const int sections = m_source->numberOfSectionsInTableView(const_cast<GroupedTableView *>(this));
    for (int s = 0; s < sections; ++s) {
        auto *self = const_cast<GroupedTableView *>(this);
        const int headerHeight = m_source->tableViewTitleForHeaderInSection(self, s).isEmpty() ? kGapWithoutHeader
                                                                                             : kHeaderHeight;
        if (s == section)
            return QRect(0, y, m_content->width(), headerHeight);
        y += headerHeight + m_source->tableViewNumberOfRowsInSection(self, s) * TableCell::kHeight;
    }
    return {};
}

QRect GroupedTableView::rectForRowAtIndexPath(IndexPath path) const
{
    const QRect header = rectForHeaderInSection(path.section);
    // Without a source the header is null, so the test stops before m_source is used.
    if (header.isNull() || path.row < 0 ||
        path.row >= m_source->tableViewNumberOfRowsInSection(const_cast<GroupedTableView *>(this), path.section))
        return {};
    // bottom() is the last pixel row of the header, hence the + 1 to start just below it.
    return QRect(0, header.bottom() + 1 + path.row * TableCell::kHeight, m_content->width(), TableCell::kHeight);
}

int GroupedTableView::contentHeight() const
{
    if (!m_source)
        return 0;
    const int sections = m_source->numberOfSectionsInTableView(const_cast<GroupedTableView *>(this));
    if (sections == 0)
        return 0;
    const QRect last = rectForHeaderInSection(sections - 1);
    return last.bottom() + 1 +
           m_source->tableViewNumberOfRowsInSection(const_cast<GroupedTableView *>(this), sections - 1) * TableCell::kHeight +
           kFooterGap;
}

QRect GroupedTableView::viewportInContent() const
{
    // Only the vertical offset counts, since the content is always made as wide as the viewport.
    return QRect(QPoint(0, verticalScrollBar()->value()), viewport()->size());
}

// Returns a cell only for a row now marked as shown, otherwise null. The paths are stored by
// identifier, so this searches them for a matching value.
TableCell *GroupedTableView::cellForRowAtIndexPath(IndexPath path) const
{
    if (!isRowVisible(path))
        return nullptr;
    for (auto it = m_cellPaths.begin(); it != m_cellPaths.end(); ++it)
        if (it.value() == path)
            return m_cells.value(it.key());
    return nullptr;
}

// Checks the path against m_shown, which has one flag per row from the last reload, so a path that
// no longer exists is simply not visible.
bool GroupedTableView::isRowVisible(IndexPath path) const
{
    return path.section >= 0 && path.section < int(m_shown.size()) && path.row >= 0 &&
           path.row < int(m_shown[path.section].size()) && m_shown[path.section][path.row];
}

// The content is at least as tall as the viewport, so its background also fills the space below a
// short list.
void GroupedTableView::relayout()
{
    m_content->resize(viewport()->width(), std::max(contentHeight(), viewport()->height()));
    m_content->update();
}

// Starts again with each row marked as not shown, then sizes the content, then configures the rows
// in view. The order matters: row rectangles take their width from the content. A negative row
// count is read as zero.
void GroupedTableView::reloadData()
{
    m_shown.clear();
    if (m_source) {
        const int sections = m_source->numberOfSectionsInTableView(this);
        for (int s = 0; s < sections; ++s)
            m_shown.emplace_back(std::max(0, m_source->tableViewNumberOfRowsInSection(this, s)), false);
    }
    relayout();
    updateVisibleRows(true);
}

// Rows out of view are skipped; they are configured anyway when they scroll in.
void GroupedTableView::reloadRowsAtIndexPaths(const std::vector<IndexPath> &paths)
{
    for (const IndexPath &path : paths)
        if (isRowVisible(path))
            configureRow(path);
}

// Clears the highlight that a tap leaves on. The second argument is ignored, and a row out of view
// is left alone.
void GroupedTableView::deselectRowAtIndexPath(IndexPath path, bool)
{
    if (TableCell *cell = cellForRowAtIndexPath(path))
        cell->setHighlighted(false);
}

// The scroll bar limits the value to its range, so a section near the end may stop short of the
// top.
void GroupedTableView::scrollToSection(int section)
{
    const QRect header = rectForHeaderInSection(section);
    if (!header.isNull())
        verticalScrollBar()->setValue(header.top());
}

void GroupedTableView::scrollToRowAtIndexPath(IndexPath path)
{
    const QRect row = rectForRowAtIndexPath(path);
    // Half a row plus a pixel around the centre brings the whole row into view, and a row already
    // visible does not move.
    if (!row.isNull())
        ensureVisible(0, row.center().y(), 0, row.height() / 2 + 1);
}

// Gets the cell from the source, then registers, places and shows it. The path is noted on each
// pass, as the tap handler depends on it. The source must be set, and a null cell leaves the row
// blank.
void GroupedTableView::configureRow(IndexPath path)
{
    TableCell *cell = m_source->tableViewCellForRowAtIndexPath(this, path);
    if (!cell)
        return;
    registerCell(cell);
    m_cellPaths.insert(cell->reuseIdentifier(), path);
    cell->setGeometry(rectForRowAtIndexPath(path));
    // The last row of a section has no line beneath it.
    cell->setSeparatorVisible(path.row + 1 < m_source->tableViewNumberOfRowsInSection(this, path.section));
    cell->show();
    // A cell comes through here each time it scrolls in. The property makes sure it is connected
    // only once; otherwise one tap would select the row several times.
    if (!cell->property("trevaloTapConnected").toBool()) {
        cell->setProperty("trevaloTapConnected", true);
        connect(cell, &TableCell::tapped, this, [this, cell] {
            // Looks the path up at the time of the tap, so a cell that has since been given
            // another row reports the current one.
            const auto it = m_cellPaths.constFind(cell->reuseIdentifier());
            if (it != m_cellPaths.constEnd())
                rowTapped(it.value());
        });
    }
}

// Compares each row with the viewport, configures those that came in and hides those that left.
// With reconfigureVisible the rows still in view are filled again as well. The source's counts and
// titles are asked for again for every row at every scroll step, so those methods must be cheap.
void GroupedTableView::updateVisibleRows(bool reconfigureVisible)
{
    // Filling a cell calls the source, which may scroll or reload the table; the flag stops such a
    // nested call from running the loop inside itself.
    if (!m_source || m_inUpdate)
        return;
    m_inUpdate = true;
    const QRect view = viewportInContent();
    for (int s = 0; s < int(m_shown.size()); ++s) {
        for (int r = 0; r < int(m_shown[s].size()); ++r) {
            const bool inView = rectForRowAtIndexPath({s, r}).intersects(view);
            if (inView && (!m_shown[s][r] || reconfigureVisible)) {
                m_shown[s][r] = true;
                configureRow({s, r});
            } else if (!inView && m_shown[s][r]) {
                m_shown[s][r] = false;
                // Finds the cell by name, so the source has to name its cells this way: section 1,
                // row 3 is Cell_1_3. A cell with another identifier would not be hidden here.
                if (TableCell *cell = m_cells.value(QStringLiteral("Cell_%1_%2").arg(s).arg(r)))
                    cell->hide();
            }
        }
    }
    m_inUpdate = false;
}

void GroupedTableView::rowTapped(IndexPath path)
{
    if (m_source)
        m_source->tableViewDidSelectRowAtIndexPath(this, path);
}

// The content is resized first, because the cell rectangles depend on its width. Cells already
// placed, hidden ones included, then get their new geometry, and finally the rows that a taller
// viewport uncovers are filled.
void GroupedTableView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    m_indicator->setGeometry(viewport()->geometry());
    m_indicator->raise();
    relayout();
    for (auto it = m_cellPaths.begin(); it != m_cellPaths.end(); ++it)
        if (TableCell *cell = m_cells.value(it.key()))
            cell->setGeometry(rectForRowAtIndexPath(it.value()));
    updateVisibleRows(false);
}

// ---------------------------------------------------------------- AlertSheetView

namespace {
constexpr int kAlertWidth = 320;
constexpr int kSheetWidth = 320;
constexpr int kButtonHeight = UiScale::kMinimumTouchTarget;

// A flat button that draws a thin line along its top edge, which separates it from the button or
// text above.
class AlertButton : public QAbstractButton {
public:
    AlertButton(const QString &title, bool bold, QWidget *parent) : QAbstractButton(parent), m_bold(bold)
    {
        setText(title);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        if (isDown())
            p.fillRect(rect(), white(1.0, 0.12));
        p.fillRect(QRect(0, 0, width(), 1), white(1.0, 0.16));
        SettingsStyle::drawText(p, rect().adjusted(8, 0, -8, 0), Qt::AlignHCenter, text(),
                                UiText::font(17, m_bold ? QFont::DemiBold : QFont::Normal), SettingsStyle::rgb(0.3, 0.7, 1.0), 0.8);
    }

private:
    bool m_bold;
};
} // namespace

// Stays hidden until present(). The parent must not be null: the view covers it and watches its
// resizes through the event filter. Once dismissed, the view deletes itself, so an owner should
// not keep a plain pointer to it.
AlertSheetView::AlertSheetView(QWidget *over, Style style, const QString &title, const QString &message)
    : QWidget(over), m_style(style), m_title(title), m_message(message)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    over->installEventFilter(this);
    hide();
}

// Only the cancel button of an alert is bold. The title also becomes the button's object name.
void AlertSheetView::addButton(const QString &title, ButtonStyle style, std::function<void()> action)
{
    auto *button = new AlertButton(title, style == ButtonStyle::Cancel && m_style == Style::Alert, this);
    button->setObjectName(title);
    m_buttons.push_back({button, style, std::move(action)});
    // The handler searches for its button by pointer, which stays valid while m_buttons grows, and
    // stops as soon as dismiss() has been called.
    connect(button, &QAbstractButton::clicked, this, [this, button] {
        for (const Button &b : m_buttons) {
            if (b.widget == button) {
                dismiss(b.action);
                return;
            }
        }
    });
    relayout();
}

void AlertSheetView::setAnchorRect(const QRect &rect)
{
    m_anchor = rect;
    relayout();
}

// Takes the keyboard focus, so that Escape and Enter reach keyPressEvent().
void AlertSheetView::present()
{
    relayout();
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
}

// The only way out for buttons, keys and taps outside. The first answer wins; later calls return
// without running their completion.
void AlertSheetView::dismiss(std::function<void()> completion)
{
    if (m_dismissed)
        return;
    m_dismissed = true;
    hide();
    if (parentWidget())
        parentWidget()->removeEventFilter(this);
    // The action runs from the event loop, after the current click or key event has been handled,
    // so it can open another alert. The timer belongs to the parent, not to this view, and if the
    // parent is destroyed first the action never runs.
    QTimer::singleShot(0, parentWidget(), [completion = std::move(completion)] {
        if (completion)
            completion();
    });
    // Not deleted directly, because this may be running inside a handler of one of the view's own
    // buttons.
    deleteLater();
}

QStringList AlertSheetView::buttonTitles() const
{
    QStringList titles;
    for (const Button &b : m_buttons)
        titles << b.widget->text();
    return titles;
}

QList<QAbstractButton *> AlertSheetView::buttons() const
{
    QList<QAbstractButton *> list;
    for (const Button &b : m_buttons)
        list << b.widget;
    return list;
}

// Clicks the first button with this title as a user would, so the action still arrives through the
// event loop. Returns false when no title matches.
bool AlertSheetView::tapButton(const QString &title)
{
    for (const Button &b : m_buttons) {
        if (b.widget->text() == title) {
            b.widget->click();
            return true;
        }
    }
    return false;
}

// Works out the text rectangles, the card and the buttons from the parent's size. It runs again
// after each change and needs no state from the last run.
void AlertSheetView::relayout()
{
    if (!parentWidget())
        return;
    setGeometry(parentWidget()->rect());
    const int baseWidth = std::min(m_style == Style::Alert ? kAlertWidth : kSheetWidth, width() - 24);
    const QFont titleFont = UiText::font(17, QFont::DemiBold);
    const QFont messageFont = UiText::font(14);
    const int flags = Qt::TextWordWrap | Qt::AlignHCenter;
    // Two alert buttons sit side by side; more, and every action-sheet button, stack, in as
    // many columns as it takes to keep them all on a short screen.
    const bool sideBySide = m_style == Style::Alert && m_buttons.size() == 2;
    const int count = int(m_buttons.size());
    int columns = 1;
    int cardWidth = baseWidth;
    int buttonsTop = 0;
    int y = 0;
    // Each pass measures the text at the current width, then checks whether the buttons fit below
    // it. A wider card may need fewer text lines, so the measuring is repeated. The columns grow
    // with every further pass and stop at what the parent can hold, so the loop ends.
    for (;;) {
        const int inner = cardWidth - 32;
        const int titleHeight = m_title.isEmpty() ? 0 : QFontMetrics(titleFont).boundingRect(0, 0, inner, 2000, flags, m_title).height();
        const int messageHeight =
            m_message.isEmpty() ? 0 : QFontMetrics(messageFont).boundingRect(0, 0, inner, 2000, flags, m_message).height();
        y = 20;
        m_titleRect = QRect(16, y, inner, titleHeight);
        // The 6 px gap is added only when there are both a title and a message to keep apart.
        y += titleHeight + (titleHeight && messageHeight ? 6 : 0);
        m_messageRect = QRect(16, y, inner, messageHeight);
        y += messageHeight + 20;
        buttonsTop = y;
        if (sideBySide || count == 0)
            break;
        const int rowsThatFit = std::max(1, (height() - 24 - buttonsTop) / kButtonHeight);
        // Rounds up. Six buttons with room for three rows want (6 + 3 - 1) / 3 = 2 columns. A
        // parent 700 px wide holds 676 / 320 = 2, so the card grows to 640 px and has three rows.
        const int wanted = (count + rowsThatFit - 1) / rowsThatFit;
        const int widest = std::max(1, (width() - 24) / baseWidth);
        if (wanted <= columns || columns >= widest)
            break;
        columns = std::min(wanted, widest);
        cardWidth = columns * baseWidth;
    }
    const int rows = sideBySide ? 1 : (count + columns - 1) / columns;
    y += rows * kButtonHeight;
    if (m_buttons.empty())
        y -= 4;
    // The card keeps 12 px from the parent's edges when centred, even if its content would need
    // more height.
    QRect card(0, 0, cardWidth, std::min(y, height() - 24));
    if (m_style == Style::ActionSheet && !m_anchor.isNull()) {
        // Beside the anchor: below it when there is room, else above, kept inside the parent.
        int top = m_anchor.bottom() + 8;
        if (top + card.height() > height() - 12)
            top = m_anchor.top() - 8 - card.height();
        // The inner max keeps the upper bound from dropping below 12, since std::clamp needs its
        // bounds in order.
        top = std::clamp(top, 12, std::max(12, height() - 12 - card.height()));
        const int left = std::clamp(m_anchor.center().x() - cardWidth / 2, 12, std::max(12, width() - 12 - cardWidth));
        card.moveTopLeft(QPoint(left, top));
    } else {
        card.moveCenter(rect().center());
    }
    m_card = card;
    // Buttons in the card's coordinates, shifted into ours; a column is filled before the next.
    const QPoint origin = card.topLeft();
    m_titleRect.translate(origin);
    m_messageRect.translate(origin);
    int index = 0;
    for (const Button &b : m_buttons) {
        QRect r;
        if (sideBySide)
            r = QRect(index * cardWidth / 2, buttonsTop, cardWidth / 2, kButtonHeight);
        else
            r = QRect(index / rows * baseWidth, buttonsTop + index % rows * kButtonHeight, baseWidth, kButtonHeight);
        b.widget->setGeometry(r.translated(origin));
        b.widget->show();
        ++index;
    }
    update();
}

void AlertSheetView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 110));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(white(1.0, 0.10), 1));
    p.setBrush(white(0.20));
    p.drawRoundedRect(QRectF(m_card).adjusted(0.5, 0.5, -0.5, -0.5), 13, 13);
    // The same condition as sideBySide in relayout(): the line between the two buttons belongs
    // only to that arrangement.
    if (m_buttons.size() == 2 && m_style == Style::Alert) {
        p.fillRect(QRect(m_card.left() + m_card.width() / 2, m_card.bottom() + 1 - kButtonHeight, 1, kButtonHeight),
                   white(1.0, 0.16));
    }
    p.setPen(Qt::white);
    p.setFont(UiText::font(17, QFont::DemiBold));
    UiText::drawText(p, m_titleRect, Qt::TextWordWrap | Qt::AlignHCenter, m_title);
    p.setPen(white(0.85));
    p.setFont(UiText::font(14));
    UiText::drawText(p, m_messageRect, Qt::TextWordWrap | Qt::AlignHCenter, m_message);
}

// Takes every press that no button handled, so nothing under the view reacts. An alert ignores a
// tap outside its card and waits for an answer.
void AlertSheetView::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    // A tap outside an action sheet cancels it, as outside a popover.
    if (m_style == Style::ActionSheet && !m_card.contains(event->position().toPoint())) {
        for (const Button &b : m_buttons) {
            if (b.style == ButtonStyle::Cancel) {
                dismiss(b.action);
                return;
            }
        }
        // A sheet without a cancel button still closes, with no action run.
        dismiss();
    }
}

void AlertSheetView::keyPressEvent(QKeyEvent *event)
{
    // Escape answers with the cancel button, Enter with the first other one.
    const bool escape = event->key() == Qt::Key_Escape;
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!escape && !enter) {
        QWidget::keyPressEvent(event);
        return;
    }
    for (const Button &b : m_buttons) {
        // One test serves both keys: for Escape it holds on the cancel button, for Enter on the
        // first button of another style, in the order they were added.
        if ((b.style == ButtonStyle::Cancel) == escape) {
            dismiss(b.action);
            return;
        }
    }
    // With no cancel button, Escape still closes an action sheet, while an alert stays open.
    if (escape && m_style == Style::ActionSheet)
        dismiss();
}

// Follows the parent's size. Returning false lets the parent handle the event as usual.
bool AlertSheetView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    return false;
}
