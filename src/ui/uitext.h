#pragma once

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QList>
#include <QRectF>
#include <QString>

class QPainter;

// Text of the interface: the sans font of the desktop for letters and arrows, Noto Color Emoji
// for emoji, chosen per run so that an emoji is never drawn as a monochrome text glyph or as a
// box. Sizes are device-independent pixels, so the same text is sharp at any device pixel ratio.
namespace UiText {
// The interface font at `px` pixels (fractional sizes round to the nearest pixel).
QFont font(qreal px, QFont::Weight weight = QFont::Normal);
inline QFont bold(qreal px) { return font(px, QFont::Bold); }
// The family used for letters ("Noto Sans", else "DejaVu Sans", else the desktop's default).
QString textFamily();
// True when "Noto Color Emoji" is installed.
bool hasColorEmoji();
// `text` with every character that no installed font can draw replaced by a look-alike that
// one can (⮡ ⮠ become ↙ ↘), or dropped.
QString displayable(const QString &text);
// Width of `text` drawn with `font`, emoji included.
qreal width(const QString &text, const QFont &font);
// QPainter::drawText with Qt's own layout (word wrap, one font), seen by a VisibleContentRecorder.
void drawText(QPainter &painter, const QRectF &rect, int flags, const QString &text);
} // namespace UiText

// One line of text laid out once and drawn many times: runs of letters and of emoji, shrunk
// down to `minimumScale` when wider than the space, then cut with an ellipsis.
class TextLine {
public:
    // Returns false when nothing changed.
    bool setText(const QString &text);
    void setFont(const QFont &font);
    void setMinimumScale(qreal scale);
    const QString &text() const { return m_text; }
    const QFont &font() const { return m_font; }

    // Draws into `rect` (vertically centred; horizontally as `align` says).
    void draw(QPainter &painter, const QRectF &rect, Qt::Alignment align, const QColor &color);
    // Where the text's line box lies when drawn into `rect` (lays out for its width).
    QRectF inkRect(const QRectF &rect, Qt::Alignment align);
    // The scale and the shown text of the last layout (for tests and measurements).
    qreal scale() const { return m_scale; }
    QString shownText() const { return m_shown; }
    qreal naturalWidth();
    // True when some character of the text would be drawn as a box (no font has it).
    bool hasMissingGlyphs();
    // True when the text has a run drawn with the colour emoji font.
    bool hasEmojiRun();

private:
    struct Run {
        QList<QGlyphRun> glyphs;
        qreal advance = 0;
        qreal ascent = 0; // the glyphs' baseline below the run's top
        bool emoji = false;
    };
    void layout(qreal width);
    QList<Run> makeRuns(const QString &text, qreal *advance) const;

    QString m_text;
    QFont m_font = UiText::font(14);
    qreal m_minimumScale = 1.0;
    bool m_dirty = true;
    qreal m_laidOutWidth = -1;
    qreal m_naturalWidth = -1;
    QList<Run> m_runs;
    qreal m_advance = 0;
    qreal m_scale = 1.0;
    QString m_shown;
    qreal m_ascent = 0, m_descent = 0;
};
