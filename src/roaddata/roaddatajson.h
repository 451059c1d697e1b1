#pragma once

#include <QJsonValue>
#include <QString>
#include <cstdint>
#include <optional>

// Lenient readers for outside answers, where numbers may come as texts and texts as null.
namespace RoadDataJson {

// Leading decimal number of a text (after white space), 0 when there is none.
double leadingDouble(const QString &text);
// Leading integer of a text (after white space, optional sign), saturated to 32 bits; 0 when none.
int32_t leadingInt(const QString &text);

// printf's "%.Nf" in the C locale, whatever the process locale (query texts must not get commas).
QString fixed(double value, int decimals);

// A JSON number, or the leading number of a text; anything else reads as 0.
double number(const QJsonValue &v);
// A 64-bit integer from a JSON number (exact) or the leading integer of a text; else 0.
int64_t integer64(const QJsonValue &v);
// true, a non-zero number, or a text starting with y/Y/t/T or a digit 1-9 (after white space).
bool truth(const QJsonValue &v);
// The text, or none when the value is not a text (null, missing, number...).
std::optional<QString> text(const QJsonValue &v);

} // namespace RoadDataJson
