/*
 * Turns one line of gpsd output into a Report. parseLine() checks that the line is an object with
 * a class, then lets the helper for that class fill in its own fields. A field that is missing or
 * unusable leaves the Report's default instead of failing the line, so callers must test for those
 * defaults.
 */
#include "positioning/gpsdjson.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace gpsdjson {

namespace {

// A missing field, one of another type and a number that is not finite all look the same to the
// callers: no value.
std::optional<double> number(const QJsonObject &o, const char *name)
{
    const QJsonValue v = o.value(QLatin1String(name));
    if (!v.isDouble() || !std::isfinite(v.toDouble()))
        return std::nullopt;
    return v.toDouble();
}

Device deviceOf(const QJsonObject &o)
{
    Device d;
    d.path = o.value(QLatin1String("path")).toString();
    d.driver = o.value(QLatin1String("driver")).toString();
    d.subtype = o.value(QLatin1String("subtype")).toString();
    const QJsonValue activated = o.value(QLatin1String("activated"));
    // Only the number 0 marks a receiver as released; a time string, or no field at all, counts as
    // active.
    d.active = !(activated.isDouble() && activated.toDouble() == 0.0);
    return d;
}

void readTPV(const QJsonObject &o, double now, Report &r)
{
    r.device = o.value(QLatin1String("device")).toString();
    r.mode = int(number(o, "mode").value_or(0));
    // Device and mode are already set, so the caller still learns that the fix was lost.
    if (r.mode < 2)
        return;
    const auto lat = number(o, "lat");
    const auto lon = number(o, "lon");
    if (!lat || !lon)
        return;
    LocationFix fix;
    fix.coordinate = Coordinate(*lat, *lon);
    if (!fix.coordinate.isValid())
        return;
    // A 2-D fix has no measured height, so altitude and its accuracy keep their defaults. In 3-D,
    // an accuracy of -1 means that none was told.
    if (r.mode >= 3) {
        // Above mean sea level, as the map shows heights; the ellipsoid's only when that is all.
        std::optional<double> alt = number(o, "altMSL");
        if (!alt)
            alt = number(o, "alt");
        if (!alt)
            alt = number(o, "altHAE");
        if (alt)
            fix.altitude = *alt;
        fix.verticalAccuracy = number(o, "epv").value_or(-1.0);
    }
    const auto eph = number(o, "eph");
    const auto epx = number(o, "epx");
    const auto epy = number(o, "epy");
    // gpsd's own horizontal estimate wins. Otherwise the two axis errors are combined, so 3 m and
    // 4 m give 5 m, and a single one is taken as it is.
    if (eph)
        fix.horizontalAccuracy = *eph;
    else if (epx && epy)
        fix.horizontalAccuracy = std::hypot(*epx, *epy);
    else if (epx || epy)
        fix.horizontalAccuracy = epx ? *epx : *epy;
    if (const auto speed = number(o, "speed"); speed && *speed >= 0.0)
        fix.speed = *speed;
    // The range is half open: 359.9 is taken, while 360 leaves the course unset.
    if (const auto track = number(o, "track"); track && *track >= 0.0 && *track < 360.0)
        fix.course = *track;
    if (const auto magtrack = number(o, "magtrack"); magtrack && *magtrack >= 0.0 && *magtrack < 360.0)
        r.magneticTrack = *magtrack;
    // The fallback stands unless the report carries a time that parses; milliseconds then become
    // seconds, 1500 giving 1.5.
    fix.timestamp = now;
    const QString time = o.value(QLatin1String("time")).toString();
    if (!time.isEmpty()) {
        const QDateTime stamp = QDateTime::fromString(time, Qt::ISODateWithMs);
        if (stamp.isValid())
            fix.timestamp = double(stamp.toMSecsSinceEpoch()) / 1000.0;
    }
    r.fix = fix;
}

void readSKY(const QJsonObject &o, Report &r)
{
    r.satellitesUsed = int(number(o, "uSat").value_or(-1));
    r.satellitesVisible = int(number(o, "nSat").value_or(-1));
    const QJsonValue list = o.value(QLatin1String("satellites"));
    if (!list.isArray() || (r.satellitesUsed >= 0 && r.satellitesVisible >= 0))
        return;
    // Older gpsd only lists the satellites, each marked used or not.
    int used = 0;
    int seen = 0;
    for (const QJsonValue &s : list.toArray()) {
        ++seen;
        if (s.toObject().value(QLatin1String("used")).toBool())
            ++used;
    }
    // Only the count that was not told is filled in: with nSat 12, no uSat and 7 entries marked
    // used, the result is 7 used and 12 visible.
    if (r.satellitesUsed < 0)
        r.satellitesUsed = used;
    if (r.satellitesVisible < 0)
        r.satellitesVisible = seen;
}

} // namespace

std::optional<Report> parseLine(QByteArrayView line, double now)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    Report r;
    r.className = o.value(QLatin1String("class")).toString();
    // Without a class the line is rejected, whereas an unknown class is returned as Other, so the
    // caller can tell junk from reports it has no use for.
    if (r.className.isEmpty())
        return std::nullopt;
    if (r.className == QLatin1String("TPV")) {
        r.kind = Report::Kind::TPV;
        readTPV(o, now, r);
    } else if (r.className == QLatin1String("SKY")) {
        r.kind = Report::Kind::SKY;
        readSKY(o, r);
    } else if (r.className == QLatin1String("DEVICE")) {
        r.kind = Report::Kind::Device;
        r.devices.push_back(deviceOf(o));
    } else if (r.className == QLatin1String("DEVICES")) {
        r.kind = Report::Kind::Devices;
        // A missing or empty array still gives a Devices report, which tells the caller that there
        // are no receivers.
        for (const QJsonValue &d : o.value(QLatin1String("devices")).toArray())
            r.devices.push_back(deviceOf(d.toObject()));
    } else if (r.className == QLatin1String("VERSION")) {
        r.kind = Report::Kind::Version;
        r.release = o.value(QLatin1String("release")).toString();
    } else if (r.className == QLatin1String("ERROR")) {
        r.kind = Report::Kind::Error;
        r.message = o.value(QLatin1String("message")).toString();
    }
    return r;
}

QByteArray watchCommand()
{
    // The newline matters, as it ends the command for gpsd.
    return QByteArrayLiteral("?WATCH={\"enable\":true,\"json\":true};\n");
}

} // namespace gpsdjson
