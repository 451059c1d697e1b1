/*
 * Turns single lines of NMEA, JSON or CSV text into location fixes, filters them and passes the
 * accepted ones to a sink. processReceivedPayload picks a parser from the look of the line,
 * applies the accuracy, duplicate and teleport tests in that order, corrects speed and heading
 * from the movement since a reference fix, and keeps the result as the reference for the next
 * line. Within the parsers a negative speed or heading means unknown. One lock is held from
 * parsing to the sink call, so the remembered state and the counters change together.
 */
#include "positioning/gpspayloadpipeline.h"

#include "platform/clock.h"
#include "platform/geo.h"
#include "platform/log.h"
#include "positioning/gpstext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace {

constexpr double kKnotsToMetersPerSecond = 0.514444;
constexpr double kRMCAccuracy = 3.5;
constexpr double kGGAAccuracy = 4.0;
constexpr double kDefaultJSONAccuracy = 3.5;
constexpr double kCSVAccuracy = 4.0;
// Seconds during which a GGA sentence, which has no speed or course of its own, may use those of
// the last RMC.
constexpr double kRMCBorrowWindow = 2.5;
// Metres. Only a JSON line can exceed this, through its acc member; the other formats get the
// fixed accuracies above.
constexpr double kMaxDeliveredAccuracy = 65.0;
constexpr double kDuplicateInterval = 0.08;
constexpr double kDuplicateDistance = 1.0;
constexpr double kTeleportShortInterval = 1.0;
constexpr double kTeleportShortDistance = 75.0;
constexpr double kTeleportSpeed = 65.0;
constexpr int kTeleportRunToRecover = 3;
constexpr double kMaxSpeed = 64.0;
constexpr int kMaxFields = 12;

// The leading number of a field after blanks and an optional sign, trailing text ignored
// (0 when there is none);
// none for NaN and infinities, which no report can carry.
std::optional<double> finiteLeadingNumber(QByteArrayView field)
{
    const char *p = field.data();
    const char *end = p + field.size();
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    // std::from_chars accepts a minus sign but not a plus, so the plus is skipped by hand.
    if (p < end && *p == '+')
        ++p;
    double value = 0.0;
    const auto result = std::from_chars(p, end, value);
    // A number too large for a double, such as 1e999, gives no value, while text without a number
    // counts as 0 below.
    if (result.ec == std::errc::result_out_of_range)
        return std::nullopt;
    if (result.ec != std::errc())
        return 0.0;
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

// A speed, course or altitude: garbage counts as 0.
double leadingNumber(QByteArrayView field)
{
    return finiteLeadingNumber(field).value_or(0.0);
}

int leadingInteger(QByteArrayView field)
{
    const char *p = field.data();
    const char *end = p + field.size();
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    if (p < end && *p == '+')
        ++p;
    int value = 0;
    const auto result = std::from_chars(p, end, value);
    return result.ec == std::errc() ? value : 0;
}

// A whole string that is a finite number.
std::optional<double> fullNumber(QByteArrayView text)
{
    text = gpstext::trimmed(text);
    const char *p = text.data();
    const char *end = p + text.size();
    if (p < end && *p == '+')
        ++p;
    if (p == end)
        return std::nullopt;
    double value = 0.0;
    const auto result = std::from_chars(p, end, value);
    // The parse must reach the end of the text, so "3.5m" is refused here although
    // finiteLeadingNumber would read it as 3.5.
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Splits at "," into at most kMaxFields views; returns the total number of fields.
int splitFields(QByteArrayView line, QByteArrayView *fields)
{
    int count = 0;
    qsizetype start = 0;
    const char *data = line.data();
    const qsizetype size = line.size();
    // Running one step past the last character closes the final field: "1,,2" gives three fields,
    // the middle one empty. The count may exceed kMaxFields, but nothing is stored beyond it. The
    // views point into the line and are valid only as long as its data.
    for (qsizetype i = 0; i <= size; ++i) {
        if (i == size || data[i] == ',') {
            if (count < kMaxFields)
                fields[count] = QByteArrayView(data + start, i - start);
            ++count;
            start = i + 1;
        }
    }
    return count;
}

// A negative heading becomes course 0, the same as north, so a caller that must tell them apart
// needs the separate heading value. Speed keeps its negative unknown.
LocationFix makeFix(const Coordinate &c, double altitude, double accuracy, double heading, double speed, double now)
{
    LocationFix fix;
    fix.coordinate = c;
    fix.altitude = altitude;
    fix.horizontalAccuracy = accuracy;
    fix.verticalAccuracy = accuracy;
    fix.course = heading >= 0.0 ? heading : 0.0;
    fix.speed = speed;
    fix.timestamp = now;
    return fix;
}

// Both 0 is the "no position" a phone sends before its first fix; out of range is garbage.
bool acceptableCoordinate(const Coordinate &c)
{
    return !(c.latitude == 0.0 && c.longitude == 0.0) && c.isValid();
}

bool isTeleport(double dt, double d)
{
    // The 75-m rule needs no division, so it also holds for fixes arriving within a millisecond.
    if (dt < kTeleportShortInterval && d > kTeleportShortDistance)
        return true;
    // Judges by mean speed: 60 m in 0.9 s escapes the rule above but makes 66.7 m/s, over the
    // limit of 65. The lower bound on dt avoids dividing by almost nothing.
    return dt > 0.001 && d / dt > kTeleportSpeed;
}

std::optional<double> jsonNumber(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue v = object.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (v.isString())
        return fullNumber(v.toString().toUtf8());
    return std::nullopt;
}

} // namespace

GPSPayloadPipeline::GPSPayloadPipeline(Clock &clock) : m_clock(clock) {}

void GPSPayloadPipeline::setSink(Sink sink)
{
    QMutexLocker lock(&m_mutex);
    m_sink = std::move(sink);
}

double GPSPayloadPipeline::calculateHeadingFrom(const Coordinate &from, const Coordinate &to)
{
    return geo::initialBearing(from, to);
}

double GPSPayloadPipeline::nmeaCoordinate(QByteArrayView value, QByteArrayView hemisphere)
{
    if (value.size() < 4)
        return 0.0;
    const std::optional<double> parsed = finiteLeadingNumber(value);
    if (!parsed)
        return std::numeric_limits<double>::quiet_NaN();
    const double v = *parsed;
    // Degrees and minutes share one number: 4530.0 splits into 45 and 30.0, giving 45 + 30/60 =
    // 45.5, or -45.5 for S. Three-digit degrees need no special case, as the split is at the
    // hundreds.
    const double degrees = std::trunc(v / 100.0);
    double result = degrees + (v - 100.0 * degrees) / 60.0;
    if (hemisphere == "S" || hemisphere == "W")
        result = -result;
    return result;
}

std::optional<LocationFix> GPSPayloadPipeline::parseNMEASentence(QByteArrayView line, double *outHeading)
{
    // The NMEA parser changes the remembered speed and course, so it needs the lock; the JSON and
    // CSV parsers touch no such state. processReceivedPayload already holds the lock and therefore
    // calls parseNMEALocked directly.
    QMutexLocker lock(&m_mutex);
    return parseNMEALocked(line, outHeading, m_clock.now());
}

std::optional<LocationFix> GPSPayloadPipeline::parseJSONPayload(QByteArrayView line, double *outHeading) const
{
    return parseJSONAt(line, outHeading, m_clock.now());
}

std::optional<LocationFix> GPSPayloadPipeline::parseCSVPayload(QByteArrayView line, double *outHeading) const
{
    return parseCSVAt(line, outHeading, m_clock.now());
}

std::optional<LocationFix> GPSPayloadPipeline::parseNMEALocked(QByteArrayView line, double *outHeading, double now)
{
    QByteArrayView f[kMaxFields];
    const int n = splitFields(line, f);
    if (n < 7)
        return std::nullopt;
    const QByteArrayView id = f[0];
    // Matching only the end of the name accepts different talker prefixes, such as $GPRMC and
    // $GNRMC.
    if (id.endsWith("RMC")) {
        if (f[2] != "A")
            return std::nullopt;
        const Coordinate c(nmeaCoordinate(f[3], f[4]), nmeaCoordinate(f[5], f[6]));
        // An infinite or NaN speed or course is unknown, not a value.
        double speed = 0.0;
        if (n > 7 && !f[7].isEmpty()) {
            const std::optional<double> knots = finiteLeadingNumber(f[7]);
            speed = knots ? *knots * kKnotsToMetersPerSecond : -1.0;
        }
        const double course = (n > 8 && !f[8].isEmpty()) ? finiteLeadingNumber(f[8]).value_or(-1.0) : -1.0;
        if (!acceptableCoordinate(c))
            return std::nullopt;
        // Remembered only after the position is accepted, so a refused sentence lends nothing to a
        // later GGA. A sentence without a course leaves the older one in place, and the new time
        // then covers it too.
        m_lastValidSpeed = speed;
        m_lastValidSpeedTime = m_clock.mediaTime();
        if (course >= 0.0)
            m_lastValidCourse = course;
        if (outHeading)
            *outHeading = course;
        return makeFix(c, 0.0, kRMCAccuracy, course, speed, now);
    }
    if (id.endsWith("GGA")) {
        if (leadingInteger(f[6]) < 1)
            return std::nullopt;
        const Coordinate c(nmeaCoordinate(f[2], f[3]), nmeaCoordinate(f[4], f[5]));
        const double altitude = n >= 10 ? leadingNumber(f[9]) : 0.0;
        if (!acceptableCoordinate(c))
            return std::nullopt;
        // After an RMC at 100.0 s, a GGA at 102.0 s borrows its values and one at 103.0 s gets -1
        // for both. The initial time of -1.0e300 makes a GGA stale when no RMC has come yet.
        const bool fresh = m_clock.mediaTime() - m_lastValidSpeedTime < kRMCBorrowWindow;
        const double speed = (m_lastValidSpeed >= 0.0 && fresh) ? m_lastValidSpeed : -1.0;
        const double heading = (m_lastValidCourse >= 0.0 && fresh) ? m_lastValidCourse : -1.0;
        if (outHeading)
            *outHeading = heading;
        return makeFix(c, altitude, kGGAAccuracy, heading, speed, now);
    }
    return std::nullopt;
}

std::optional<LocationFix> GPSPayloadPipeline::parseJSONAt(QByteArrayView line, double *outHeading, double now) const
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromRawData(line.data(), line.size()), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const Coordinate c(jsonNumber(o, QLatin1String("lat")).value_or(0.0),
                       jsonNumber(o, QLatin1String("lon")).value_or(0.0));
    if (!acceptableCoordinate(c))
        return std::nullopt;
    const double speed = jsonNumber(o, QLatin1String("speed")).value_or(-1.0);
    const std::optional<double> bearing = jsonNumber(o, QLatin1String("bearing"));
    double heading = bearing.value_or(-1.0);
    // azimuth is only a substitute, used when bearing is missing or negative.
    if (!bearing || *bearing < 0.0) {
        const std::optional<double> azimuth = jsonNumber(o, QLatin1String("azimuth"));
        if (azimuth && *azimuth >= 0.0)
            heading = *azimuth;
    }
    const double altitude = jsonNumber(o, QLatin1String("alt")).value_or(0.0);
    const double accuracy = jsonNumber(o, QLatin1String("acc")).value_or(kDefaultJSONAccuracy);
    if (outHeading)
        *outHeading = heading;
    return makeFix(c, altitude, accuracy, heading, speed, now);
}

std::optional<LocationFix> GPSPayloadPipeline::parseCSVAt(QByteArrayView line, double *outHeading, double now) const
{
    if (line.isEmpty())
        return std::nullopt;
    const char first = line.front();
    // Refuses a header row such as "lat,lon", whose words would read as 0, and a line that opens
    // with a brace but lacks the closing one, which reaches this parser if it contains a comma.
    if (!((first >= '0' && first <= '9') || first == '-' || first == '+'))
        return std::nullopt;
    QByteArrayView f[kMaxFields];
    const int n = splitFields(line, f);
    if (n < 2)
        return std::nullopt;
    const std::optional<double> latValue = finiteLeadingNumber(f[0]);
    const std::optional<double> lonValue = finiteLeadingNumber(f[1]);
    if (!latValue || !lonValue)
        return std::nullopt;
    const double lat = *latValue;
    const double lon = *lonValue;
    if ((std::abs(lat) < 0.001 && std::abs(lon) < 0.001) || lat < -90.0 || lat > 90.0 || lon < -180.0 || lon > 180.0)
        return std::nullopt;
    double speed = -1.0;
    // Fields are latitude, longitude, km/h and heading: "45.5,9.2,36,90" gives 36 / 3.6 = 10 m/s
    // toward 90 degrees.
    if (n >= 3) {
        const std::optional<double> kmh = finiteLeadingNumber(f[2]);
        speed = kmh ? *kmh / 3.6 : -1.0;
    }
    const double heading = n >= 4 ? finiteLeadingNumber(f[3]).value_or(-1.0) : -1.0;
    if (outHeading)
        *outHeading = heading;
    return makeFix(Coordinate(lat, lon), 0.0, kCSVAccuracy, heading, speed, now);
}

// One jump is dropped, but after a real move the next fixes agree with each other, so three in a
// row are believed. If fixes B1, B2 and B3 lie close together far from the last delivered one, B1
// and B2 are counted as teleports and B3 is delivered with B2 as its reference. When this returns
// false, the matching counter has already been raised.
bool GPSPayloadPipeline::teleportRecovers(const LocationFix &fix, double mono, double dt, double d, Candidate *reference)
{
    if (!m_teleportRun.empty()) {
        const Candidate &previous = m_teleportRun.back();
        const double rdt = mono - previous.time;
        const double rd = geo::distance(previous.coordinate, fix.coordinate);
        // The same fix again (dual mode sends it twice): neither a new member nor a break.
        if (rdt < kDuplicateInterval && rd < kDuplicateDistance) {
            ++m_counters.duplicateCount;
            return false;
        }
        // A jump away from the run's last member starts a new run with this fix as its first.
        if (isTeleport(rdt, rd))
            m_teleportRun.clear();
    }
    m_teleportRun.push_back({fix.coordinate, mono, fix.speed});
    if (int(m_teleportRun.size()) >= kTeleportRunToRecover) {
        *reference = m_teleportRun[m_teleportRun.size() - 2];
        m_teleportRun.clear();
        Log::line("NetworkGPSReceiver",
                  QString::asprintf("Accettato fix dopo %d teletrasporti coerenti: %.1fm dall'ultimo fix consegnato in %.2fs",
                                    kTeleportRunToRecover, d, dt));
        return true;
    }
    ++m_counters.teleportCount;
    const double v = d / std::max(dt, 0.001);
    Log::line("NetworkGPSReceiver", QString::asprintf("Scartato fix teletrasporto: %.1fm in %.2fs (%.1f m/s)", d, dt, v));
    return false;
}

void GPSPayloadPipeline::processReceivedPayload(QByteArrayView rawLine, const QString &senderIP, const QString &streamType)
{
    const QByteArrayView line = gpstext::trimmed(rawLine);
    if (line.isEmpty() || line.contains('\0') || !gpstext::isValidUtf8(line))
        return;

    QMutexLocker lock(&m_mutex);
    const double now = m_clock.now(); // time stamps only
    // Intervals on the monotonic clock: a wall clock set by the network must not make a fix a
    // duplicate or a teleport.
    const double mono = m_clock.mediaTime();
    double heading = -1.0;
    std::optional<LocationFix> parsed;
    if (line.front() == '$')
        parsed = parseNMEALocked(line, &heading, now);
    else if (line.front() == '{' && line.back() == '}')
        parsed = parseJSONAt(line, &heading, now);
    else if (line.contains(','))
        parsed = parseCSVAt(line, &heading, now);
    if (!parsed)
        return;
    if (!std::isfinite(heading))
        heading = -1.0;

    // Lines that do not parse are not counted. From here on each line raises exactly one of the
    // inaccurate, duplicate, teleport and delivered counters, so those four add up to
    // packetsReceivedCount.
    ++m_counters.packetsReceivedCount;
    m_counters.lastPacketTimestamp = now;
    m_counters.lastSenderIP = senderIP.isEmpty() ? QStringLiteral("127.0.0.1") : senderIP;
    m_counters.lastStreamType = streamType.isEmpty() ? QStringLiteral("NET") : streamType;

    // The negated comparison refuses a NaN accuracy as well.
    if (!(parsed->horizontalAccuracy <= kMaxDeliveredAccuracy)) {
        ++m_counters.inaccurateCount;
        return;
    }

    // Movement is measured against the last delivered fix, or, when a consistent run of
    // teleports overrules it, against the run's previous member.
    Candidate reference;
    double dt = 0.0;
    double d = 0.0;
    const bool hasReference = m_lastDispatched.has_value();
    if (hasReference) {
        reference = {m_lastDispatched->coordinate, m_lastDispatchTime, m_lastDispatched->speed};
        dt = mono - m_lastDispatchTime;
        d = geo::distance(m_lastDispatched->coordinate, parsed->coordinate);
        if (dt < kDuplicateInterval && d < kDuplicateDistance) {
            ++m_counters.duplicateCount;
            // A repeat of the delivered position contradicts the jumps seen since, so their run
            // ends. m_lastDispatchTime stays as it is: the duplicate window counts from the
            // delivered fix.
            m_teleportRun.clear();
            return;
        }
        if (isTeleport(dt, d)) {
            if (!teleportRecovers(*parsed, mono, dt, d, &reference))
                return;
            // Measured again from the run's member, since the jump from the old reference would
            // distort the speed and heading below.
            dt = mono - reference.time;
            d = geo::distance(reference.coordinate, parsed->coordinate);
        }
    }
    // An accepted fix ends the run, so only consecutive teleports add up to three.
    m_teleportRun.clear();

    double speed = parsed->speed;
    double h = heading;
    if (hasReference) {
        // Movement replaces a reported speed under 0.5 only when it is plausible: 10 m in 1 s
        // gives 10 m/s, while a mean of 2.2 or less, or over 45, is ignored. An unknown heading is
        // worked out only beyond 3 m, as position noise dominates the bearing between closer
        // points.
        if (dt > 0.25 && dt < 2.5) {
            const double c = d / dt;
            if (speed < 0.5 && c > 2.2 && c <= 45.0)
                speed = c;
            if (h < 0.0 && d > 3.0)
                h = calculateHeadingFrom(reference.coordinate, parsed->coordinate);
        }
        // Allows a gain of 12 m/s per second: from 5 m/s, a reported 30 one second later becomes 5
        // + 12 = 17. Speeds up to 10 are not limited. It follows the estimate above so that
        // estimated speeds are limited too. A run member used as reference may have a negative,
        // unknown speed, which skips the limit.
        if (reference.speed >= 0.0 && dt > 0.1 && dt < 3.0) {
            const double limit = reference.speed + 12.0 * dt;
            if (speed > 10.0 && speed > limit)
                speed = limit;
        }
    }
    // Unknown speeds leave as 0. Non-finite values are replaced first because std::clamp would let
    // NaN through.
    speed = std::clamp(std::isfinite(speed) ? speed : 0.0, 0.0, kMaxSpeed);

    LocationFix delivered = *parsed;
    delivered.course = h >= 0.0 ? h : 0.0;
    delivered.speed = speed;
    delivered.timestamp = now;
    // The corrected fix is the next reference, so the speed limit climbs in steps: with a fix each
    // second and 40 reported, 5 is followed by 17, 29 and 40.
    m_lastDispatched = delivered;
    m_lastDispatchTime = mono;
    m_counters.lastLocation = delivered;
    ++m_counters.deliveredCount;

    // h is still negative for an unknown heading, where delivered.course is 0. Calling an empty
    // std::function would throw, hence the test.
    if (m_sink)
        m_sink(NetworkGPSFix{delivered, h, m_counters.lastSenderIP, m_counters.lastStreamType});
}

NetworkGPSCounters GPSPayloadPipeline::counters() const
{
    // The copy is made under the lock, so its values belong to one moment; separate getter calls
    // could straddle a new fix.
    QMutexLocker lock(&m_mutex);
    return m_counters;
}

quint32 GPSPayloadPipeline::packetsReceivedCount() const
{
    QMutexLocker lock(&m_mutex);
    return m_counters.packetsReceivedCount;
}

std::optional<LocationFix> GPSPayloadPipeline::lastLocation() const
{
    QMutexLocker lock(&m_mutex);
    return m_counters.lastLocation;
}
