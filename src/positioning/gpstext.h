#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Byte-level text helpers for the GPS stream: lines arrive as UTF-8 bytes and are split and
// trimmed without building QStrings, so the receiver keeps up with a fast sender.
namespace gpstext {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(QByteArrayView bytes);

// Length of the line break starting at p (LF, VT, FF, CR, U+0085, U+2028, U+2029), or 0.
int newlineLengthAt(const char *p, qsizetype remaining);

// Offset of the first line break at or after `from`, or -1; *length gets its byte count.
qsizetype findNewline(QByteArrayView text, qsizetype from, int *length);

// Without leading and trailing white space and line breaks (ASCII and the Unicode spaces).
QByteArrayView trimmed(QByteArrayView text);

// Calls fn(line) for every non-empty trimmed piece between line breaks, in order.
template<typename Fn>
void forEachLine(QByteArrayView text, Fn &&fn)
{
    qsizetype start = 0;
    while (start <= text.size()) {
        int length = 0;
        const qsizetype at = findNewline(text, start, &length);
        const qsizetype end = at < 0 ? text.size() : at;
        const QByteArrayView piece = trimmed(text.sliced(start, end - start));
        if (!piece.isEmpty())
            fn(piece);
        if (at < 0)
            break;
        start = at + length;
    }
}

// The complete lines at the front of a TCP byte stream, each to fn(line) untrimmed; the
// unfinished rest stays in `buffer`. A rest longer than maxLine is dropped, and so is the rest of
// that line when it arrives (`discarding`, kept by the caller between reads).
template<typename Fn>
void takeLines(QByteArray &buffer, bool &discarding, qsizetype maxLine, Fn &&fn)
{
    qsizetype start = 0;
    for (;;) {
        int length = 0;
        const qsizetype at = findNewline(buffer, start, &length);
        if (at < 0)
            break;
        // Each line is checked on its own, so a character split between two reads survives.
        if (!discarding)
            fn(QByteArrayView(buffer).sliced(start, at - start));
        discarding = false;
        start = at + length;
    }
    buffer.remove(0, start);
    // A multi-byte line break may still be arriving; anything longer than a line can be is dropped.
    if (buffer.size() > maxLine) {
        buffer.clear();
        discarding = true;
    }
}

} // namespace gpstext
