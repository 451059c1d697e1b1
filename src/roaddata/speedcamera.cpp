/*
 * Turns one camera record into display texts and into its stored JSON form and back. The title and
 * subtitle are built from the type label, the limit and the optional texts, falling back to a
 * generic line when little is known. Reading goes through three strict helpers that tell a missing
 * key, which gets a default, from a value of the wrong type, which refuses the whole record. The
 * time a camera was last seen may be absent, and then stays invalid for the caller to fill in.
 */
#include "roaddata/speedcamera.h"

#include <QJsonValue>
#include <cmath>
#include <limits>

// A number outside the enum, which a stored file may hold, falls to the generic label instead of
// failing.
QString SpeedCamera::typeDescription(int32_t type, bool isItalian)
{
    switch (type) {
    case SpeedCameraTypeFixed:
        return isItalian ? QStringLiteral("Autovelox Fisso") : QStringLiteral("Fixed Speed Camera");
    case SpeedCameraTypeAverageSpeed:
        return isItalian ? QStringLiteral("Tutor (Velocità Media)") : QStringLiteral("Average Speed Check");
    case SpeedCameraTypeRedLight:
        return isItalian ? QStringLiteral("Telecamera Semaforica") : QStringLiteral("Red Light Camera");
    case SpeedCameraTypeMobile:
        return isItalian ? QStringLiteral("Postazione Mobile") : QStringLiteral("Mobile Camera");
    default:
        return isItalian ? QStringLiteral("Autovelox") : QStringLiteral("Speed Camera");
    }
}

// The limit shows only from 1 up, so 0 (unknown) and negative values give the label alone: limit
// 50 ends in "(50 km/h)", limit 0 has no brackets.
QString SpeedCamera::formattedTitle(bool isItalian) const
{
    if (speedLimit >= 1)
        return QStringLiteral("📸 %1 (%2 km/h)").arg(typeDescription(isItalian)).arg(speedLimit);
    return QStringLiteral("📸 %1").arg(typeDescription(isItalian));
}

// The first non-empty source wins: road, operator, limit, generic line. An empty text counts as
// absent here, though toJson() still stores it.
QString SpeedCamera::formattedSubtitle(bool isItalian) const
{
    if (roadDescription && !roadDescription->isEmpty())
        return *roadDescription;
    if (operatorName && !operatorName->isEmpty())
        return *operatorName;
    if (speedLimit >= 1)
        return (isItalian ? QStringLiteral("Limite di velocità: %1 km/h") : QStringLiteral("Speed limit: %1 km/h")).arg(speedLimit);
    return isItalian ? QStringLiteral("Controllo elettronico della velocità") : QStringLiteral("Automatic speed check");
}

// Absent texts and an invalid time leave their key out, so fromJson() gives them back as absent
// rather than empty.
QJsonObject SpeedCamera::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("lat"), coordinate.latitude);
    o.insert(QStringLiteral("lon"), coordinate.longitude);
    o.insert(QStringLiteral("limit"), speedLimit);
    o.insert(QStringLiteral("dir"), direction);
    o.insert(QStringLiteral("type"), type);
    if (roadDescription)
        o.insert(QStringLiteral("desc"), *roadDescription);
    if (operatorName)
        o.insert(QStringLiteral("op"), *operatorName);
    o.insert(QStringLiteral("osmid"), qint64(osmId));
    if (lastSeen.isValid())
        o.insert(QStringLiteral("seen"), QJsonObject{{QStringLiteral("$date"), lastSeen.toUTC().toString(Qt::ISODateWithMs)}});
    return o;
}

namespace {
// A missing key succeeds with 0.0; only a value that is present but no finite number fails, and
// then *out stays untouched.
bool readDouble(const QJsonObject &o, const char *key, double *out, QString *error)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) {
        *out = 0.0;
        return true;
    }
    if (!v.isDouble() || !std::isfinite(v.toDouble())) {
        if (error)
            *error = QStringLiteral("valore non numerico per \"%1\"").arg(QLatin1String(key));
        return false;
    }
    *out = v.toDouble();
    return true;
}

bool readInteger(const QJsonObject &o, const char *key, qint64 min, qint64 max, qint64 *out, QString *error)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) {
        *out = 0;
        return true;
    }
    const double d = v.toDouble();
    // toInteger() keeps 64-bit ids exact; the double check refuses fractions and non-numbers.
    if (!v.isDouble() || !std::isfinite(d) || d != std::trunc(d) || v.toInteger() < min || v.toInteger() > max) {
        if (error)
            *error = QStringLiteral("valore intero non valido per \"%1\"").arg(QLatin1String(key));
        return false;
    }
    *out = v.toInteger();
    return true;
}

// JSON null is present but not a string, so it is refused; only a missing key clears *out.
bool readText(const QJsonObject &o, const char *key, std::optional<QString> *out, QString *error)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined()) {
        out->reset();
        return true;
    }
    if (!v.isString()) {
        if (error)
            *error = QStringLiteral("valore non testuale per \"%1\"").arg(QLatin1String(key));
        return false;
    }
    *out = v.toString();
    return true;
}
} // namespace

std::optional<SpeedCamera> SpeedCamera::fromJson(const QJsonObject &o, QString *error)
{
    SpeedCamera c;
    qint64 limit = 0, type = 0, osmId = 0;
    constexpr qint64 i32min = std::numeric_limits<int32_t>::min();
    constexpr qint64 i32max = std::numeric_limits<int32_t>::max();
    // The chain stops at the first bad field, so *error names that one and the half-filled record
    // is dropped.
    if (!readDouble(o, "lat", &c.coordinate.latitude, error) || !readDouble(o, "lon", &c.coordinate.longitude, error)
        || !readInteger(o, "limit", i32min, i32max, &limit, error) || !readDouble(o, "dir", &c.direction, error)
        || !readInteger(o, "type", i32min, i32max, &type, error)
        || !readText(o, "desc", &c.roadDescription, error) || !readText(o, "op", &c.operatorName, error)
        || !readInteger(o, "osmid", std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max(), &osmId, error))
        return std::nullopt;
    const QJsonValue seen = o.value(QLatin1String("seen"));
    if (!seen.isUndefined()) {
        // toObject() on anything but an object gives an empty one, so a malformed "seen" leaves
        // lastSeen invalid and ends in the same refusal as an unreadable date.
        const QJsonValue inner = seen.toObject().value(QLatin1String("$date"));
        if (seen.isObject() && inner.isString())
            c.lastSeen = QDateTime::fromString(inner.toString(), Qt::ISODateWithMs);
        if (!c.lastSeen.isValid()) {
            if (error)
                *error = QStringLiteral("data non valida per \"seen\"");
            return std::nullopt;
        }
    }
    // Both values fit, since readInteger() has already held them to the 32-bit range.
    c.speedLimit = int32_t(limit);
    c.type = int32_t(type);
    c.osmId = osmId;
    return c;
}
