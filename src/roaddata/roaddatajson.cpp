/*
 * Reads numbers, truth values and texts out of loosely typed JSON, and prints doubles for query
 * texts. The JSON readers branch on the value's type and, for a text, scan a leading run of ASCII
 * characters and convert just that run, so units or other trailing words do no harm. Unusable
 * input comes back as 0, false or no text instead of an error, so a caller cannot tell a real 0
 * from a failed read. No state is kept between calls.
 */
#include "roaddata/roaddatajson.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace RoadDataJson {

namespace {
qsizetype skipSpace(const QString &t)
{
    qsizetype i = 0;
    while (i < t.size() && t.at(i).isSpace())
        ++i;
    return i;
}
bool isAsciiDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}
} // namespace

double leadingDouble(const QString &t)
{
    qsizetype i = skipSpace(t);
    const qsizetype start = i;
    if (i < t.size() && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-')))
        ++i;
    qsizetype digits = 0;
    while (i < t.size() && isAsciiDigit(t.at(i)))
        ++i, ++digits;
    if (i < t.size() && t.at(i) == QLatin1Char('.')) {
        ++i;
        while (i < t.size() && isAsciiDigit(t.at(i)))
            ++i, ++digits;
    }
    // A lone sign or point has no digits and is no number.
    if (digits == 0)
        return 0.0;
    // An exponent counts only when digits follow it.
    if (i < t.size() && (t.at(i) == QLatin1Char('e') || t.at(i) == QLatin1Char('E'))) {
        qsizetype j = i + 1;
        if (j < t.size() && (t.at(j) == QLatin1Char('+') || t.at(j) == QLatin1Char('-')))
            ++j;
        // In "5e" or "5e+" the exponent is dropped and 5 remains; i moves past it only here.
        if (j < t.size() && isAsciiDigit(t.at(j))) {
            while (j < t.size() && isAsciiDigit(t.at(j)))
                ++j;
            i = j;
        }
    }
    bool ok = false;
    const double d = t.mid(start, i - start).toLatin1().toDouble(&ok);
    return ok && std::isfinite(d) ? d : 0.0;
}

// Builds the value in 64 bits and clamps it after each digit, so a long digit run cannot overflow.
int32_t leadingInt(const QString &t)
{
    qsizetype i = skipSpace(t);
    bool negative = false;
    if (i < t.size() && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-')))
        negative = t.at(i++) == QLatin1Char('-');
    int64_t value = 0;
    while (i < t.size() && isAsciiDigit(t.at(i))) {
        value = value * 10 + (t.at(i).unicode() - '0');
        // The cap is 2147483648, one above the positive limit, so that after negation -2147483648
        // can still be reached. A positive value is brought down to 2147483647 after the loop.
        if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1)
            value = int64_t(std::numeric_limits<int32_t>::max()) + 1;
        ++i;
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<int32_t>::max())
        value = std::numeric_limits<int32_t>::max();
    return int32_t(value);
}

QString fixed(double value, int decimals)
{
    // Room for a sign, the 309 integer digits of the largest double, the point and 89 decimals; a
    // longer result makes to_chars fail and reads "0".
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return QStringLiteral("0");
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

double number(const QJsonValue &v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        return std::isfinite(d) ? d : 0.0;
    }
    if (v.isString())
        return leadingDouble(v.toString());
    if (v.isBool())
        return v.toBool() ? 1.0 : 0.0;
    return 0.0;
}

int64_t integer64(const QJsonValue &v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return 0;
        if (d == std::trunc(d))
            return v.toInteger(); // exact for ids stored as integers
        if (d >= 9.2e18 || d <= -9.2e18)
            return 0;
        return int64_t(d);
    }
    if (v.isString()) {
        const QString t = v.toString();
        qsizetype i = skipSpace(t);
        const qsizetype start = i;
        if (i < t.size() && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-')))
            ++i;
        while (i < t.size() && isAsciiDigit(t.at(i)))
            ++i;
        bool ok = false;
        // Digits beyond 64 bits make the conversion fail and give 0, where leadingInt() would
        // saturate. "12.9" gives 12.
        const qlonglong n = t.mid(start, i - start).toLongLong(&ok);
        return ok ? n : 0;
    }
    return 0;
}

bool truth(const QJsonValue &v)
{
    if (v.isBool())
        return v.toBool();
    if (v.isDouble())
        return v.toDouble() != 0.0;
    if (v.isString()) {
        const QString t = v.toString();
        qsizetype i = skipSpace(t);
        if (i < t.size() && (t.at(i) == QLatin1Char('+') || t.at(i) == QLatin1Char('-')))
            ++i;
        // Leading zeros are skipped so that the first significant character decides: "007" is
        // true, "0" and "000" run off the end and are false.
        while (i < t.size() && t.at(i) == QLatin1Char('0'))
            ++i;
        if (i >= t.size())
            return false;
        const QChar c = t.at(i);
        return c == QLatin1Char('y') || c == QLatin1Char('Y') || c == QLatin1Char('t') || c == QLatin1Char('T')
            || (c >= QLatin1Char('1') && c <= QLatin1Char('9'));
    }
    return false;
}

std::optional<QString> text(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    return std::nullopt;
}

} // namespace RoadDataJson
