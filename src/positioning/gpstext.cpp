/*
 * Checks, splits and trims UTF-8 text as raw bytes, without allocating. newlineLengthAt and
 * spaceLengthAt recognise one character at a given position; findNewline and trimmed walk the text
 * with them. There is no shared state, and a trimmed view is valid only as long as the caller's
 * bytes.
 */
#include "positioning/gpstext.h"

#include <cstdint>
#include <cstring>

namespace gpstext {

bool isValidUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *end = p + bytes.size();
    while (p < end) {
        // ASCII runs are the common case: check eight bytes at a time.
        if (end - p >= 8) {
            uint64_t word;
            // The copy avoids reading a word from an unaligned address. The mask tests the top bit
            // of all eight bytes, so byte order doesn't matter.
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        uint32_t cp;
        // Lead bytes C0 and C1 could only start overlong forms and F5 upwards would exceed the
        // range, so both end in the refusal below, as does a stray continuation byte.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // extra + 1 bytes must be left: E2 82 at the very end has 2 and needs 3.
        if (end - p <= extra)
            return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Two-byte forms need no overlong test, since C2 is the lowest lead accepted. E0 80 80
        // decodes to 0 and is refused here.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

// At least one byte must be readable at p. CR LF counts as two breaks of length 1, so callers see
// an empty piece between them.
int newlineLengthAt(const char *p, qsizetype remaining)
{
    const auto c = static_cast<unsigned char>(p[0]);
    if (c >= 0x0A && c <= 0x0D)
        return 1;
    if (c == 0xC2 && remaining >= 2 && static_cast<unsigned char>(p[1]) == 0x85)
        return 2;
    if (c == 0xE2 && remaining >= 3 && static_cast<unsigned char>(p[1]) == 0x80
        && (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9))
        return 3;
    return 0;
}

qsizetype findNewline(QByteArrayView text, qsizetype from, int *length)
{
    const char *data = text.data();
    const qsizetype size = text.size();
    for (qsizetype i = from; i < size; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        // Only these bytes can begin a line break.
        if (c > 0x0D && c != 0xC2 && c != 0xE2)
            continue;
        const int n = newlineLengthAt(data + i, size - i);
        if (n > 0) {
            *length = n;
            return i;
        }
    }
    *length = 0;
    return -1;
}

namespace {
// Byte length of a white-space character starting at p, or 0.
int spaceLengthAt(const unsigned char *p, qsizetype remaining)
{
    const unsigned char c = p[0];
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    if (c == 0xC2 && remaining >= 2 && (p[1] == 0xA0 || p[1] == 0x85))
        return 2;
    if (remaining >= 3) {
        if (c == 0xE1 && p[1] == 0x9A && p[2] == 0x80)
            return 3;
        // The third byte covers U+2000 to U+200A, the two separators and U+202F; the last test
        // rules out bytes below 80.
        if (c == 0xE2 && p[1] == 0x80 && (p[2] <= 0x8A || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF) && p[2] >= 0x80)
            return 3;
        if (c == 0xE2 && p[1] == 0x81 && p[2] == 0x9F)
            return 3;
        if (c == 0xE3 && p[1] == 0x80 && p[2] == 0x80)
            return 3;
    }
    return 0;
}
} // namespace

QByteArrayView trimmed(QByteArrayView text)
{
    const auto *begin = reinterpret_cast<const unsigned char *>(text.data());
    const auto *end = begin + text.size();
    while (begin < end) {
        const int n = spaceLengthAt(begin, end - begin);
        if (n == 0)
            break;
        begin += n;
    }
    while (begin < end) {
        // Going backwards, the last byte alone isn't enough: "à" is C3 A0 and ends like the
        // no-break space C2 A0, but is kept because both bytes are compared.
        const unsigned char last = end[-1];
        if (last < 0x80) {
            if (last == ' ' || (last >= 0x09 && last <= 0x0D)) {
                --end;
                continue;
            }
            break;
        }
        // A multi-byte space ends here if the sequence of 2 or 3 bytes before `end` is one.
        if (end - begin >= 2 && spaceLengthAt(end - 2, 2) == 2) {
            end -= 2;
            continue;
        }
        if (end - begin >= 3 && spaceLengthAt(end - 3, 3) == 3) {
            end -= 3;
            continue;
        }
        break;
    }
    return QByteArrayView(reinterpret_cast<const char *>(begin), end - begin);
}

} // namespace gpstext
