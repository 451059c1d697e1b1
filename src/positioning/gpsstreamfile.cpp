/*
 * Turns a recorded position stream into timed epochs and plays them back on a fake clock. load
 * reads a file and passes its bytes to parse, which tries them as one JSON document, then as a
 * drive track with a known header, and last tells NMEA, JSON lines and CSV apart by how the lines
 * begin. A coordinate outside its range stops the parse; one that isn't a number does so only in a
 * drive track. Failure is an empty optional, with a message in error when that pointer isn't null.
 * replay needs nothing but the finished stream.
 */
#include "positioning/gpsstreamfile.h"

#include "platform/clock.h"
#include "positioning/gpspayloadpipeline.h"
#include "positioning/gpstext.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace GPSStreamFile {

namespace {

// The two lists run in parallel: numbers[i] belongs to lines[i], so messages can name the real
// line although blank and comment lines were left out.
struct FileLines {
    QList<QByteArray> lines;
    QList<int> numbers; // of each line in the file, from 1
};

FileLines fileLines(const QByteArray &data)
{
    FileLines result;
    int number = 0;
    for (QByteArray line : data.split('\n')) {
        // Counted before the skip below: with a comment and a blank line on top, the first kept
        // line is number 3.
        ++number;
        while (line.endsWith('\r'))
            line.chop(1);
        // The trimmed view only decides the skip. The stored line loses its carriage returns but
        // keeps other white space around it.
        const QByteArrayView t = gpstext::trimmed(line);
        if (t.isEmpty() || t.front() == '#')
            continue;
        result.lines.append(line);
        result.numbers.append(number);
    }
    return result;
}

// The complaint about a latitude or longitude outside its range, or empty when both are in
// range or not numbers at all (those the receiver refuses on its own).
QString rangeProblem(double lat, double lon)
{
    // Exactly 90 and 180 degrees are accepted, with either sign. If both values are out of range,
    // only the latitude is reported.
    if (std::isfinite(lat) && std::abs(lat) > 90.0)
        return QStringLiteral("latitudine %1 fuori dall'intervallo -90…90").arg(lat, 0, 'g', 12);
    if (std::isfinite(lon) && std::abs(lon) > 180.0)
        return QStringLiteral("longitudine %1 fuori dall'intervallo -180…180").arg(lon, 0, 'g', 12);
    return QString();
}

// Takes a JSON number or a string holding one, so 45.1 and " 45.1 " give the same value. A missing
// key, another type or unreadable text gives NAN, which rangeProblem lets pass.
double jsonCoordinate(const QJsonObject &o, QLatin1String key)
{
    const QJsonValue v = o.value(key);
    if (v.isDouble())
        return v.toDouble();
    bool ok = false;
    const double d = v.isString() ? v.toString().trimmed().toDouble(&ok) : 0.0;
    return ok ? d : NAN;
}

QString jsonRangeProblem(const QJsonObject &o)
{
    return rangeProblem(jsonCoordinate(o, QLatin1String("lat")), jsonCoordinate(o, QLatin1String("lon")));
}

// The position fields of an RMC or GGA sentence, of a JSON line or of the first two CSV fields.
QString lineRangeProblem(QByteArrayView text, GPSStream::Kind kind)
{
    const QByteArray line = gpstext::trimmed(text).toByteArray();
    if (line.startsWith('$')) {
        const QList<QByteArray> f = line.split(',');
        // Index of the latitude field. RMC has time and status before it, GGA only the time.
        // Latitude, its letter, longitude and its letter must follow, hence the test for at + 4
        // fields. Other sentences carry no position to check here.
        const qsizetype at = f.first().endsWith("RMC") ? 3 : f.first().endsWith("GGA") ? 2 : -1;
        if (at < 0 || f.size() < at + 4)
            return QString();
        return rangeProblem(GPSPayloadPipeline::nmeaCoordinate(f[at], f[at + 1]),
                            GPSPayloadPipeline::nmeaCoordinate(f[at + 2], f[at + 3]));
    }
    if (line.startsWith('{')) {
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        return doc.isObject() ? jsonRangeProblem(doc.object()) : QString();
    }
    // The tests above go by the line's own first character, so stray lines of another format are
    // still checked. Bare fields are read as a position only when the whole file was taken for
    // CSV.
    if (kind != GPSStream::Kind::CSV)
        return QString();
    const QList<QByteArray> f = line.split(',');
    if (f.size() < 2)
        return QString();
    bool latOk = false, lonOk = false;
    const double lat = f[0].trimmed().toDouble(&latOk);
    const double lon = f[1].trimmed().toDouble(&lonOk);
    // A heading such as "lat,lon" doesn't convert, becomes NAN twice and so raises no complaint.
    return rangeProblem(latOk ? lat : NAN, lonOk ? lon : NAN);
}

// Stops at the first bad line and names it by its number in the file. It covers the whole file,
// not just the sample parse uses to choose the kind.
bool checkRanges(const FileLines &file, GPSStream::Kind kind, QString *error)
{
    for (qsizetype i = 0; i < file.lines.size(); ++i) {
        const QString problem = lineRangeProblem(file.lines[i], kind);
        if (!problem.isEmpty()) {
            if (error)
                *error = QStringLiteral("riga %1: %2").arg(file.numbers[i]).arg(problem);
            return false;
        }
    }
    return true;
}

QByteArray number(double v, int decimals)
{
    return QByteArray::number(v, 'f', decimals);
}

// ddmm.mmmmm / dddmm.mmmmm with the hemisphere letter.
QByteArray nmeaAngle(double degrees, int degreeDigits, char positive, char negative)
{
    // The sign lives only in the letter. For example, -9.25 with three degree digits gives whole 9
    // and minutes 15, printed as "00915.00000,W".
    const double a = std::abs(degrees);
    int whole = int(a);
    double minutes = (a - whole) * 60.0;
    // The limit is 60 less half a unit of the fifth decimal. 44.99999999 degrees has 59.9999994
    // minutes, so it becomes 45 degrees and 0 minutes.
    if (minutes >= 59.999995) { // would print as 60.00000
        ++whole;
        minutes = 0.0;
    }
    return QString::asprintf("%0*d%08.5f,%c", degreeDigits, whole, minutes, degrees < 0 ? negative : positive).toLatin1();
}

QByteArray nmeaClock(double seconds)
{
    seconds = std::fmod(seconds, 86400.0);
    // Rounding can reach a full day: 86399.999 s gives 8640000 hundredths, and the remainder
    // brings that back to 0. 43201.5 s gives 4320150 and prints as "120001.50".
    const int centis = int(std::llround(seconds * 100.0)) % 8640000;
    const int s = centis / 100;
    return QString::asprintf("%02d%02d%02d.%02d", s / 3600, (s / 60) % 60, s % 60, centis % 100).toLatin1();
}

// Needs at least one line, the header, which parse makes sure of. One bad row fails the whole
// track.
std::optional<GPSStream> convertDriveTrack(const FileLines &file, GPSLineFormat format, QString *error)
{
    const QList<QByteArray> &lines = file.lines;
    const QList<QByteArray> header = lines.first().trimmed().split(',');
    // Columns are found by name; an absent one gives -1, which value() below turns into its
    // fallback.
    auto column = [&](const char *name) { return int(header.indexOf(QByteArray(name))); };
    const int cTime = column("time"), cLat = column("lat"), cLon = column("lon");
    const int cSpeed = column("speed"), cCourse = column("course"), cAccuracy = column("accuracy");
    GPSStream stream;
    stream.kind = GPSStream::Kind::DriveTrack;
    // The track starts at noon UTC so that NMEA time stamps stay within one day for 12 hours.
    constexpr double kStartOfDay = 12 * 3600.0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].trimmed().split(',');
        // The fallback covers a missing column, a row that is too short, unreadable text and
        // infinities. When the index is out of bounds no conversion runs, so ok stays false.
        auto value = [&](int c, double fallback) {
            bool ok = false;
            const double v = (c >= 0 && c < f.size()) ? f[c].toDouble(&ok) : 0.0;
            return ok && std::isfinite(v) ? v : fallback;
        };
        const double time = value(cTime, NAN);
        const double lat = value(cLat, NAN);
        const double lon = value(cLon, NAN);
        if (!std::isfinite(time) || !std::isfinite(lat) || !std::isfinite(lon)) {
            if (error)
                *error = QStringLiteral("riga %1 del tracciato non valida").arg(file.numbers[i]);
            return std::nullopt;
        }
        // Out of range would also overflow the NMEA degrees below.
        if (const QString problem = rangeProblem(lat, lon); !problem.isEmpty()) {
            if (error)
                *error = QStringLiteral("riga %1: %2").arg(file.numbers[i]).arg(problem);
            return std::nullopt;
        }
        // -1 means not given: the tests for >= 0 below then leave the field out or empty. Accuracy
        // is written only in the JSON form.
        const double speed = value(cSpeed, -1.0);
        const double course = value(cCourse, -1.0);
        const double accuracy = value(cAccuracy, 5.0);
        GPSEpoch epoch;
        // Kept as the track gives it, not shifted to start at 0 as nmeaEpochs does.
        epoch.time = time;
        switch (format) {
        case GPSLineFormat::NMEA: {
            const QByteArray clock = nmeaClock(kStartOfDay + time);
            // One knot is 0.514444 m/s, so a speed of 10 becomes "19.44".
            const QByteArray knots = speed >= 0 ? number(speed / 0.514444, 2) : QByteArray();
            const QByteArray cog = course >= 0 ? number(course, 1) : QByteArray();
            const QByteArray latText = nmeaAngle(lat, 2, 'N', 'S');
            const QByteArray lonText = nmeaAngle(lon, 3, 'E', 'W');
            // Both sentences carry the same clock text, so reading them back with nmeaEpochs puts
            // them into one epoch.
            epoch.lines << nmeaSentence("GPRMC," + clock + ",A," + latText + ',' + lonText + ',' + knots + ',' + cog + ",181226,,,A")
                        << nmeaSentence("GPGGA," + clock + ',' + latText + ',' + lonText + ",1,08,0.9,0.0,M,0.0,M,,");
            break;
        }
        case GPSLineFormat::JSON: {
            QJsonObject o{{"lat", lat}, {"lon", lon}, {"acc", accuracy}};
            if (speed >= 0)
                o.insert(QStringLiteral("speed"), speed);
            if (course >= 0)
                o.insert(QStringLiteral("bearing"), course);
            epoch.lines << QJsonDocument(o).toJson(QJsonDocument::Compact);
            break;
        }
        case GPSLineFormat::CSV: {
            QByteArray line = number(lat, 7) + ',' + number(lon, 7);
            // With a course but no speed, an empty third field is written so that the course stays
            // fourth. The factor 3.6 turns m/s into km/h: 10 becomes "36.00".
            if (speed >= 0 || course >= 0)
                line += ',' + (speed >= 0 ? number(speed * 3.6, 2) : QByteArray());
            if (course >= 0)
                line += ',' + number(course, 1);
            epoch.lines << line;
            break;
        }
        }
        stream.epochs.push_back(std::move(epoch));
    }
    return stream;
}

GPSStream nmeaEpochs(const QList<QByteArray> &lines)
{
    GPSStream stream;
    stream.kind = GPSStream::Kind::NMEA;
    // Stamp of the open epoch with the day offset added; previousRaw holds the last stamp as it
    // was sent.
    std::optional<double> current;
    std::optional<double> previousRaw;
    double dayOffset = 0.0;
    for (const QByteArray &line : lines) {
        std::optional<double> t = nmeaTime(gpstext::trimmed(line));
        // Only a drop of more than half a day counts as midnight; a smaller step back doesn't.
        // After 86399, a stamp of 1 raises the offset to 86400 and becomes 86401.
        if (t) {
            // Past midnight the clock starts again from 0.
            if (previousRaw && *t < *previousRaw - 43200.0)
                dayOffset += 86400.0;
            // Stored before the offset is added, because the next comparison is between two raw
            // clock values.
            previousRaw = t;
            *t += dayOffset;
        }
        // The first line opens an epoch even without a stamp, at a provisional time of 0. After
        // that only a changed stamp opens one.
        if (stream.epochs.empty() || (t && current && *t != *current)) {
            stream.epochs.push_back(GPSEpoch{t.value_or(0.0), {}});
            current = t;
        } else if (t && !current) {
            // The first stamp after untimed lines replaces the provisional 0; otherwise the next
            // epoch would seem to lie hours later.
            stream.epochs.back().time = *t;
            current = t;
        }
        stream.epochs.back().lines.append(line);
    }
    // Times relative to the first epoch.
    if (!stream.epochs.empty()) {
        // Copied first, since the loop sets the front epoch's own time to 0.
        const double start = stream.epochs.front().time;
        for (GPSEpoch &e : stream.epochs)
            e.time -= start;
    }
    return stream;
}

} // namespace

std::optional<double> nmeaTime(QByteArrayView sentence)
{
    if (!sentence.startsWith('$'))
        return std::nullopt;
    const qsizetype comma = sentence.indexOf(',');
    if (comma < 0)
        return std::nullopt;
    const QByteArrayView id = sentence.first(comma);
    // Only the ending is compared, so any talker prefix before it is accepted. The sentence must
    // already be trimmed.
    if (!id.endsWith("RMC") && !id.endsWith("GGA"))
        return std::nullopt;
    QByteArrayView field = sentence.sliced(comma + 1);
    const qsizetype end = field.indexOf(',');
    if (end >= 0)
        field = field.first(end);
    if (field.size() < 6)
        return std::nullopt;
    for (int i = 0; i < 6; ++i) {
        if (field[i] < '0' || field[i] > '9')
            return std::nullopt;
    }
    const int hh = (field[0] - '0') * 10 + (field[1] - '0');
    const int mm = (field[2] - '0') * 10 + (field[3] - '0');
    double ss = (field[4] - '0') * 10 + (field[5] - '0');
    // A second of 60 is let through, as in a leap second.
    if (hh > 23 || mm > 59 || ss > 60)
        return std::nullopt;
    if (field.size() > 7 && field[6] == '.') {
        bool ok = false;
        // The field from the point on gets a leading 0: "120001.50" gives 1 + 0.50 seconds, in all
        // 43201.5.
        const double fraction = QByteArray("0").append(field.sliced(6)).toDouble(&ok);
        if (ok)
            ss += fraction;
    }
    return hh * 3600.0 + mm * 60.0 + ss;
}

// The checksum is the XOR of the body's bytes, without "$" and "*", as two upper-case hex digits;
// a sum of 10 is written "0A".
QByteArray nmeaSentence(const QByteArray &body)
{
    unsigned char sum = 0;
    for (char c : body)
        sum ^= static_cast<unsigned char>(c);
    return '$' + body + '*' + QByteArray::number(sum, 16).toUpper().rightJustified(2, '0');
}

std::optional<GPSStream> parse(const QByteArray &data, GPSLineFormat driveFormat, QString *error)
{
    // A JSON document spread over several lines (an object, or an array of them).
    const QByteArrayView whole = gpstext::trimmed(data);
    if (!whole.isEmpty() && (whole.front() == '{' || whole.front() == '[')) {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
        // Several JSON objects on separate lines don't parse as one document. That is no error:
        // they fall through to the line-based route below.
        if (parseError.error == QJsonParseError::NoError && (doc.isObject() || doc.isArray())) {
            GPSStream stream;
            stream.kind = GPSStream::Kind::JSONLines;
            const QJsonArray items = doc.isObject() ? QJsonArray{doc.object()} : doc.array();
            for (qsizetype i = 0; i < items.size(); ++i) {
                const QJsonValue item = items.at(i);
                if (const QString problem = item.isObject() ? jsonRangeProblem(item.toObject()) : QString(); !problem.isEmpty()) {
                    if (error)
                        *error = QStringLiteral("elemento %1: %2").arg(i).arg(problem);
                    return std::nullopt;
                }
                // Items that aren't objects are skipped without leaving a gap, as the time is the
                // count of epochs so far. An empty array gives a stream without epochs, not a
                // failure.
                if (item.isObject()) {
                    stream.epochs.push_back(GPSEpoch{double(stream.epochs.size()),
                                                     {QJsonDocument(item.toObject()).toJson(QJsonDocument::Compact)}});
                }
            }
            return stream;
        }
    }

    const FileLines file = fileLines(data);
    const QList<QByteArray> &lines = file.lines;
    if (lines.isEmpty()) {
        if (error)
            *error = QStringLiteral("il file non contiene righe");
        return std::nullopt;
    }
    // Tested before the kinds are counted: a track's rows would pass for CSV, with the time read
    // as latitude.
    if (lines.first().trimmed().startsWith("time,lat,lon"))
        return convertDriveTrack(file, driveFormat, error);

    int nmea = 0;
    int json = 0;
    for (qsizetype i = 0; i < std::min<qsizetype>(lines.size(), 50); ++i) {
        const QByteArrayView t = gpstext::trimmed(lines[i]);
        nmea += t.startsWith('$');
        json += t.startsWith('{');
    }
    // A tie goes to NMEA: 3 and 3 give NMEA, 2 against 3 gives JSON lines. With neither prefix in
    // the sample, the file is CSV.
    const GPSStream::Kind kind = nmea > 0 && nmea >= json ? GPSStream::Kind::NMEA
                                 : json > 0               ? GPSStream::Kind::JSONLines
                                                          : GPSStream::Kind::CSV;
    if (!checkRanges(file, kind, error))
        return std::nullopt;
    if (kind == GPSStream::Kind::NMEA)
        return nmeaEpochs(lines);
    GPSStream stream;
    stream.kind = kind;
    for (const QByteArray &line : lines)
        stream.epochs.push_back(GPSEpoch{double(stream.epochs.size()), {line}});
    return stream;
}

std::optional<GPSStream> load(const QString &path, GPSLineFormat driveFormat, QString *error)
{
    QFile file(path);
    // Opened without text translation, so carriage returns reach fileLines, which strips them.
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("impossibile leggere %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    return parse(file.readAll(), driveFormat, error);
}

void replay(const GPSStream &stream, GPSPayloadPipeline &pipeline, FakeClock &clock, double base)
{
    for (const GPSEpoch &epoch : stream.epochs) {
        // Set before the epoch's lines go in, so that they are processed at its time. Nothing here
        // waits between epochs.
        clock.set(base + epoch.time);
        for (const QByteArray &line : epoch.lines)
            pipeline.processReceivedPayload(line);
    }
}

} // namespace GPSStreamFile
