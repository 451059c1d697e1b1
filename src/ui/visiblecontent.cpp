/*
 * Records which widgets under a root get painted, where they are visible and what text they show.
 * An application-wide event filter sees each paint event before the widget does, notes the visible
 * part and guesses the text of Qt's standard widgets. Code that draws its own text reports it
 * through the static noteText(), which finds the active recorder in g_recorder. texts() finally
 * drops guesses for widgets that were also seen drawing text.
 */
#include "ui/visiblecontent.h"

#include "ui/uiwidgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QTextDocumentFragment>

#include <algorithm>

namespace {
VisibleContentRecorder *g_recorder = nullptr; // GUI thread only

// The widget's rectangle in root coordinates, cut to what its ancestors and the root leave of it.
QRect visiblePart(const QWidget *widget, const QWidget *root)
{
    QRect r = widget->rect();
    // pos() is relative to the parent, so each step moves the rectangle into the parent's
    // coordinates before clipping: a 20 px wide child at x = 90 in a root 100 px wide leaves 10
    // px.
    for (const QWidget *w = widget; w != root && w->parentWidget(); w = w->parentWidget()) {
        r.translate(w->pos());
        r &= w->parentWidget()->rect();
    }
    return r;
}
} // namespace

VisibleContentRecorder::VisibleContentRecorder(QWidget *root) : m_root(root)
{
    // One recorder at a time: g_recorder has room for one, and a second would take over the first
    // one's texts.
    Q_ASSERT(!g_recorder);
    g_recorder = this;
    qApp->installEventFilter(this);
}

VisibleContentRecorder::~VisibleContentRecorder()
{
    if (g_recorder == this)
        g_recorder = nullptr;
}

bool VisibleContentRecorder::isRecording()
{
    return g_recorder != nullptr;
}

bool VisibleContentRecorder::belongs(const QWidget *widget) const
{
    // isAncestorOf() stays within one window, so a dialog whose parent is under the root does not
    // belong.
    return widget && m_root && (widget == m_root || m_root->isAncestorOf(widget));
}

void VisibleContentRecorder::add(const QString &text, const QRectF &rect, const QWidget *widget, bool byStyle)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    // Text and rectangle must both match, so a text painted again after moving becomes a second
    // entry.
    for (const Noted &n : m_texts)
        if (n.text.text == trimmed && n.text.rect == rect)
            return; // the same text painted again (a widget drawn twice)
    m_texts.append({{trimmed, rect}, widget, byStyle});
}

QList<VisibleContentRecorder::Text> VisibleContentRecorder::texts() const
{
    // A standard widget that draws its own text (a button subclass) is seen drawing it: the
    // guess from its text() goes.
    QList<Text> out;
    // Settled here rather than in add(), because the filter stores its guess before the widget has
    // painted anything.
    for (const Noted &n : m_texts) {
        const bool drawnToo = n.byStyle && std::any_of(m_texts.begin(), m_texts.end(), [&](const Noted &other) {
            return !other.byStyle && other.widget == n.widget;
        });
        if (!drawnToo)
            out.append(n.text);
    }
    return out;
}

void VisibleContentRecorder::noteText(QPainter &painter, const QRectF &rect, const QString &text)
{
    if (!g_recorder)
        return;
    // Null when painting into a pixmap or image; belongs() turns that away, which also guarantees
    // that mapTo() below has the root as an ancestor.
    auto *widget = dynamic_cast<QWidget *>(painter.device());
    if (!g_recorder->belongs(widget))
        return;
    const QRectF local = painter.transform().mapRect(rect);
    g_recorder->add(text, local.translated(widget->mapTo(g_recorder->m_root, QPoint())), widget, false);
}

void VisibleContentRecorder::noteStandardWidget(QWidget *widget)
{
    const QPointF origin = widget->mapTo(m_root, QPoint());
    if (auto *label = qobject_cast<QLabel *>(widget)) {
        QString text = label->text();
        if (text.isEmpty())
            return;
        // Markup is reduced to its plain text, since the tags are not what the user sees.
        if (label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text)))
            text = QTextDocumentFragment::fromHtml(text).toPlainText();
        const int flags = int(label->alignment()) | (label->wordWrap() ? Qt::TextWordWrap : 0);
        // The box is computed from font metrics, as the label's real drawing is not observed.
        const QRect box = label->fontMetrics().boundingRect(label->contentsRect(), flags, text);
        add(text, QRectF(box).translated(origin), widget, true);
        return;
    }
    if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        // displayText() is what the field shows, so a password appears masked. An empty field
        // shows its placeholder.
        const QString text = edit->displayText().isEmpty() ? edit->placeholderText() : edit->displayText();
        add(text, QRectF(edit->contentsRect()).translated(origin), widget, true);
        return;
    }
    // Our card buttons draw their titles themselves (noteText); Qt's buttons through the style.
    if (auto *button = qobject_cast<QAbstractButton *>(widget); button && !qobject_cast<CardButton *>(widget)) {
        const QString text = button->text();
        if (text.isEmpty())
            return;
        const QRect box = button->fontMetrics().boundingRect(button->rect(), Qt::AlignCenter, text);
        add(text, QRectF(box).translated(origin), widget, true);
    }
}

bool VisibleContentRecorder::eventFilter(QObject *watched, QEvent *event)
{
    // The widget check makes the static_cast below valid.
    if (event->type() != QEvent::Paint || !watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    if (!belongs(widget))
        return false;
    const QRect part = visiblePart(widget, m_root);
    if (part.isEmpty())
        return false;
    bool seen = false;
    // One entry per widget, holding the visible part from its latest paint.
    for (Painted &p : m_painted)
        if (p.widget == widget) {
            p.rect = part;
            seen = true;
        }
    if (!seen)
        m_painted.append({widget, part});
    noteStandardWidget(widget);
    // The event is passed on, so the widget still paints.
    return false;
}
