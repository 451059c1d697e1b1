/*
 * Turns a string into glyph runs that fit one line of a given width, with emoji taken from a
 * colour font and the rest from the interface font. displayable() first swaps or drops characters
 * the fonts lack, split() cuts what is left into emoji and text pieces, and TextLine::makeRuns()
 * shapes each piece. TextLine keeps the result: its setters mark it dirty, and inkRect(), which
 * draw() calls first, runs layout() when it is dirty or the width differs. Font lookups are kept
 * in static variables until the process ends, so fonts installed later go unnoticed.
 */
#include "ui/uitext.h"

#include "ui/visiblecontent.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

namespace {
const QString kEmojiFamily = QStringLiteral("Noto Color Emoji");

// Symbol fonts tried for arrows and signs the text font lacks, before Qt's own fallback.
QStringList symbolFamilies()
{
    return {QStringLiteral("Noto Sans Symbols 2"), QStringLiteral("Noto Sans Symbols"), QStringLiteral("DejaVu Sans")};
}

// Code points that count as emoji on their own. Other symbols, such as U+2764, become emoji in
// split() only when U+FE0F follows them.
bool isEmojiPresentation(char32_t c)
{
    if (c >= 0x1F000 && c <= 0x1FAFF)
        return true;
    static const char32_t singles[] = {0x231A, 0x231B, 0x23E9, 0x23EA, 0x23EB, 0x23EC, 0x23F0, 0x23F3, 0x25FD,
                                       0x25FE, 0x2614, 0x2615, 0x267F, 0x2693, 0x26A1, 0x26AA, 0x26AB, 0x26BD,
                                       0x26BE, 0x26C4, 0x26C5, 0x26CE, 0x26D4, 0x26EA, 0x26F2, 0x26F3, 0x26F5,
                                       0x26FA, 0x26FD, 0x2705, 0x270A, 0x270B, 0x2728, 0x274C, 0x274E, 0x2753,
                                       0x2754, 0x2755, 0x2757, 0x2795, 0x2796, 0x2797, 0x27B0, 0x27BF, 0x2B1B,
                                       0x2B1C, 0x2B50, 0x2B55};
    if (c >= 0x2648 && c <= 0x2653)
        return true;
    for (char32_t s : singles)
        if (s == c)
            return true;
    return false;
}

// Joiners and modifiers that stay with the emoji before them.
bool continuesEmoji(char32_t c)
{
    return c == 0xFE0F || c == 0x200D || c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

bool fontHas(const QString &family, char32_t c)
{
    // Two guards keep Qt from answering for another font: NoFontMerging stops the glyph lookup
    // from falling back, and the QFontInfo check rejects a family that was substituted because it
    // is not installed.
    QFont f(family);
    f.setStyleStrategy(QFont::NoFontMerging);
    return QFontInfo(f).family() == family && QFontMetricsF(f).inFontUcs4(c);
}

// Remembers the answer per character, since a miss can try five families. Everything below U+2000
// counts as present without a lookup, so displayable() never drops it.
bool anyFontHas(char32_t c)
{
    static QHash<char32_t, bool> known; // GUI thread only
    if (auto it = known.constFind(c); it != known.constEnd())
        return *it;
    bool found = c < 0x2000 || fontHas(UiText::textFamily(), c) || (UiText::hasColorEmoji() && fontHas(kEmojiFamily, c));
    if (!found) {
        for (const QString &family : symbolFamilies())
            if (QFontDatabase::hasFamily(family) && fontHas(family, c)) {
                found = true;
                break;
            }
    }
    known.insert(c, found);
    return found;
}

struct Piece {
    QString text;
    bool emoji = false;
};

// Walks code points rather than UTF-16 units, so a surrogate pair stays whole. A new piece starts
// where the emoji flag flips: "A1" followed by U+FE0F and U+20E3 gives "A" as text, then "1" with
// its selector and keycap as one emoji piece. Without the colour font the whole string is one text
// piece.
QList<Piece> split(const QString &text)
{
    QList<Piece> pieces;
    const QList<uint> cps = text.toUcs4();
    for (qsizetype i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        const bool nextIsVs16 = i + 1 < cps.size() && cps[i + 1] == 0xFE0F;
        const bool emoji = UiText::hasColorEmoji()
                           && (isEmojiPresentation(c) || nextIsVs16
                               || (continuesEmoji(c) && !pieces.isEmpty() && pieces.last().emoji));
        if (pieces.isEmpty() || pieces.last().emoji != emoji)
            pieces.append({QString(), emoji});
        pieces.last().text.append(QString::fromUcs4(&c, 1));
    }
    return pieces;
}
} // namespace

namespace UiText {
QString textFamily()
{
    static const QString family = [] {
        for (const char *name : {"Noto Sans", "DejaVu Sans"})
            if (QFontDatabase::hasFamily(QString::fromLatin1(name)))
                return QString::fromLatin1(name);
        return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    }();
    return family;
}

bool hasColorEmoji()
{
    static const bool has = QFontDatabase::hasFamily(kEmojiFamily);
    return has;
}

QFont font(qreal px, QFont::Weight weight)
{
    QFont f;
    QStringList families{textFamily()};
    families += symbolFamilies();
    f.setFamilies(families);
    // QFont needs a whole pixel size above zero: 13.5 becomes 14, and 0.3, which rounds to 0,
    // becomes 1.
    f.setPixelSize(std::max(1, int(std::lround(px))));
    f.setWeight(weight);
    f.setHintingPreference(QFont::PreferNoHinting); // the same shapes at 1× and 2×
    return f;
}

QString displayable(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (char32_t c : text.toUcs4()) {
        if (!anyFontHas(c)) {
            if (c == 0x2BA1) // sharp left
                c = 0x2199;
            else if (c == 0x2BA0) // sharp right
                c = 0x2198;
            else
                continue;
        }
        out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

// Measures with a temporary TextLine and its natural width, so neither shrinking nor cutting
// enters the result.
qreal width(const QString &text, const QFont &font)
{
    TextLine line;
    line.setFont(font);
    line.setText(text);
    return line.naturalWidth();
}

void drawText(QPainter &painter, const QRectF &rect, int flags, const QString &text)
{
    QRectF drawn;
    // QPainter fills `drawn` with the text's bounding box while drawing, so the recorder can be
    // told only afterwards.
    painter.drawText(rect, flags, text, &drawn);
    VisibleContentRecorder::noteText(painter, drawn, text);
}
} // namespace UiText

bool TextLine::setText(const QString &text)
{
    if (text == m_text)
        return false;
    m_text = text;
    m_dirty = true;
    return true;
}

void TextLine::setFont(const QFont &font)
{
    if (font == m_font)
        return;
    m_font = font;
    m_dirty = true;
}

// The clamp keeps the scale above zero and stops text from being enlarged.
void TextLine::setMinimumScale(qreal scale)
{
    m_minimumScale = std::clamp(scale, 0.1, 1.0);
    m_dirty = true;
}

// Gives each piece a layout of its own and sums the unscaled advances into `*advance`. It changes
// no member, so the measuring methods can call it without disturbing the runs kept for drawing.
QList<TextLine::Run> TextLine::makeRuns(const QString &text, qreal *advance) const
{
    QList<Run> runs;
    *advance = 0;
    for (const Piece &piece : split(text)) {
        QFont f = m_font;
        if (piece.emoji) {
            f = QFont(kEmojiFamily);
            // The font has to be set in pixels: QFont::pixelSize() is -1 for one sized in points.
            f.setPixelSize(m_font.pixelSize());
        }
        QTextLayout layout(piece.text, f);
        layout.setCacheEnabled(true);
        layout.beginLayout();
        // No line width is set, so this single line takes the whole piece unwrapped.
        QTextLine line = layout.createLine();
        layout.endLayout();
        Run run;
        run.emoji = piece.emoji;
        run.advance = line.isValid() ? line.horizontalAdvance() : 0;
        run.ascent = line.isValid() ? line.ascent() : 0;
        run.glyphs = layout.glyphRuns();
        runs.append(run);
        *advance += run.advance;
    }
    return runs;
}

// Leaves m_dirty set, because m_runs may still belong to the old text and inkRect() must see that.
// Until the next layout() each call therefore measures again.
qreal TextLine::naturalWidth()
{
    if (m_dirty || m_naturalWidth < 0) {
        qreal advance = 0;
        makeRuns(UiText::displayable(m_text), &advance);
        m_naturalWidth = advance;
    }
    return m_naturalWidth;
}

bool TextLine::hasMissingGlyphs()
{
    qreal advance = 0;
    for (const Run &run : makeRuns(UiText::displayable(m_text), &advance))
        for (const QGlyphRun &glyphs : run.glyphs)
            for (quint32 index : glyphs.glyphIndexes())
                if (index == 0)
                    return true;
    return false;
}

bool TextLine::hasEmojiRun()
{
    qreal advance = 0;
    for (const Run &run : makeRuns(UiText::displayable(m_text), &advance))
        if (run.emoji)
            return true;
    return false;
}

// Shrinks first, then cuts. With a width of 100, an advance of 160 and a minimum scale of 0.5, the
// scale becomes 0.625 and the text fits whole. With a minimum of 0.8 it would still take 128, so
// characters go until the advance is at most 125. m_naturalWidth keeps the uncut 160 in both
// cases.
void TextLine::layout(qreal width)
{
    m_dirty = false;
    m_laidOutWidth = width;
    m_shown = UiText::displayable(m_text);
    m_runs = makeRuns(m_shown, &m_advance);
    m_naturalWidth = m_advance;
    const QFontMetricsF fm(m_font);
    m_ascent = fm.ascent();
    m_descent = fm.descent();
    m_scale = 1.0;
    if (m_advance <= width || m_advance <= 0)
        return;
    m_scale = std::max(m_minimumScale, width / m_advance);
    // The 0.01 absorbs rounding: width / m_advance * m_advance can land just above width, which
    // would cut a text that fits.
    if (m_advance * m_scale <= width + 0.01)
        return;
    // Still too wide at the smallest size: cut at the end.
    QList<uint> cps = m_shown.toUcs4();
    // The last candidate is the ellipsis alone; if even that is too wide, the loop ends and
    // nothing is shown. Trimming avoids a space before the ellipsis.
    while (!cps.isEmpty()) {
        cps.removeLast();
        const QString candidate = QString::fromUcs4(reinterpret_cast<const char32_t *>(cps.constData()), cps.size()).trimmed()
                                  + QChar(0x2026);
        m_runs = makeRuns(candidate, &m_advance);
        if (m_advance * m_scale <= width) {
            m_shown = candidate;
            return;
        }
    }
    m_shown.clear();
    m_runs.clear();
    m_advance = 0;
}

QRectF TextLine::inkRect(const QRectF &rect, Qt::Alignment align)
{
    // qFuzzyCompare() is unreliable near zero, so both widths are raised by 1.
    if (m_dirty || !qFuzzyCompare(m_laidOutWidth + 1, rect.width() + 1))
        layout(rect.width());
    const qreal w = m_advance * m_scale;
    qreal x = rect.left();
    if (align & Qt::AlignHCenter)
        x += (rect.width() - w) / 2;
    else if (align & Qt::AlignRight)
        x += rect.width() - w;
    const qreal lineHeight = (m_ascent + m_descent) * m_scale;
    return QRectF(x, rect.top() + (rect.height() - lineHeight) / 2, w, lineHeight);
}

void TextLine::draw(QPainter &painter, const QRectF &rect, Qt::Alignment align, const QColor &color)
{
    const QRectF box = inkRect(rect, align);
    if (m_runs.isEmpty())
        return;
    // Noted before the translate and scale below, because `box` is in the caller's coordinates and
    // noteText() applies the painter's current transform.
    VisibleContentRecorder::noteText(painter, box, m_shown);
    const qreal x = box.left();
    const qreal baseline = box.top() + m_ascent * m_scale;
    painter.save();
    // With the baseline as origin, scaling leaves it in place, and runs of different ascent share
    // it. runX can then add up unscaled advances.
    painter.translate(x, baseline);
    if (m_scale != 1.0)
        painter.scale(m_scale, m_scale);
    painter.setPen(color);
    qreal runX = 0;
    for (const Run &run : m_runs) {
        for (const QGlyphRun &glyphs : run.glyphs) {
            // Glyph positions are relative to the layout's top; move them onto our baseline.
            painter.drawGlyphRun(QPointF(runX, -run.ascent), glyphs);
        }
        runX += run.advance;
    }
    painter.restore();
}
