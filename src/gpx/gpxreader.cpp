/*
 * Reads GPX in one forward pass into a document of waypoints, routes and tracks, or into one
 * error. readFile() bounds the size and hands the bytes to readData(), which runs a Parser over
 * them. The parser's reading methods start on an element's start tag and, unless they fail, leave
 * the reader on its end tag; nextChild() relies on that to step from sibling to sibling. The first
 * failure is stored, ends the nested loops and discards what was read until then.
 */
#include "gpx/gpxreader.h"

#include <QFile>
#include <QXmlStreamReader>
#include <charconv>
#include <cmath>

// Counts points of every kind, so a document with routes or tracks that are all empty gives zero,
// which run() reports as NoPoints.
std::size_t GpxDocument::pointCount() const
{
    std::size_t count = waypoints.size();
    for (const GpxRoute &route : routes)
        count += route.points.size();
    for (const GpxTrack &track : tracks)
        for (const GpxSegment &segment : track.segments)
            count += segment.size();
    return count;
}

namespace GpxReader {

namespace {

Error makeError(ErrorCode code, const QString &text)
{
    return Error(QString::fromLatin1(kErrorDomain), code, text);
}

Error tooLarge(const QString &fileName, qint64 bytes)
{
    return makeError(TooLarge, QStringLiteral("Il file «%1» è troppo grande per un file GPX (%2 MB; al massimo %3 MB)")
                                   .arg(fileName)
                                   .arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1)
                                   .arg(kMaxFileBytes / (1024 * 1024)));
}

// A decimal number as XML Schema writes it ("-7.25", "1e3"); none for anything else, infinities
// and NaN included. Qt's own conversion costs more than all the rest of the reading.
std::optional<double> decimal(QStringView text)
{
    text = text.trimmed();
    // std::from_chars takes a leading minus but no plus, while XML Schema allows both.
    if (text.startsWith(u'+'))
        text = text.mid(1);
    // A fixed buffer avoids an allocation for each number; a text longer than 64 characters is
    // taken as no number.
    char buffer[64];
    if (text.isEmpty() || text.size() > qsizetype(sizeof buffer))
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Checked before the cast, which keeps only the low byte: U+0131, a dotless i, would
        // otherwise turn into the digit 1.
        if (c > 0x7f)
            return std::nullopt;
        buffer[i] = char(c);
    }
    double value = 0;
    const char *end = buffer + text.size();
    const auto [at, error] = std::from_chars(buffer, end, value);
    // Stopping short of the end rejects "45.1N", whose first part is a number; the last test is
    // for "inf" and "nan", which from_chars reads without an error.
    if (error != std::errc() || at != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The value of `count` digits from `at`, or -1 when one of them is no digit: "07" gives 7, "0x"
// gives -1. The caller must know that the text is long enough, as nothing here checks it.
int digits(QStringView text, qsizetype at, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t c = text[at + i].unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

class Parser {
public:
    Parser(const QByteArray &data, const QString &fileName) : m_xml(data), m_file(fileName) {}

    // Usable once per Parser, since the reader is consumed and a failure stays set.
    std::optional<GpxDocument> run(Error *error)
    {
        GpxDocument doc;
        if (!m_xml.readNextStartElement()) {
            fail(notXml());
        } else if (m_xml.name() != QLatin1String("gpx")
                   || (!m_xml.namespaceUri().isEmpty() && m_xml.namespaceUri() != QLatin1String(kNamespace10)
                       && m_xml.namespaceUri() != QLatin1String(kNamespace11))) {
            const QString root = m_xml.namespaceUri().isEmpty()
                ? m_xml.name().toString()
                : QStringLiteral("%1 (%2)").arg(m_xml.name().toString(), m_xml.namespaceUri().toString());
            fail(makeError(NotGpx, QStringLiteral("Il file «%1» non è un file GPX: l'elemento principale è «%2» invece di «gpx»")
                                       .arg(m_file, root)));
        } else {
            // Set before any child is read: isGpx() compares with the root's namespace, so foreign
            // elements are skipped even if they are called "name" or "wpt". A root without a
            // namespace is accepted, and its children must then have none either.
            m_ns = m_xml.namespaceUri().toString();
            doc.version = m_xml.attributes().value(QLatin1String("version")).toString();
            // A missing version attribute is filled in from the namespace; a file with neither
            // counts as 1.1.
            if (doc.version.isEmpty())
                doc.version = m_ns == QLatin1String(kNamespace10) ? QStringLiteral("1.0") : QStringLiteral("1.1");
            readRoot(doc);
            // The rest of the file must be well-formed too (a cut file ends inside an element).
            while (!m_failure && !m_xml.atEnd())
                m_xml.readNext();
            if (!m_failure && m_xml.hasError())
                fail(notXml());
        }
        // Tested after the rest has been read, so a damaged file without points is reported as bad
        // XML and not as empty.
        if (!m_failure && doc.pointCount() == 0)
            fail(makeError(NoPoints, QStringLiteral("Il file GPX «%1» non contiene punti").arg(m_file)));
        if (m_failure) {
            if (error)
                *error = *m_failure;
            return std::nullopt;
        }
        return doc;
    }

private:
    // Without a reader error this can only come from run(), when no root element was found; the
    // other callers have an error in the reader, whose position and text go into the message.
    Error notXml() const
    {
        if (!m_xml.hasError())
            return makeError(NotXml, QStringLiteral("Il file «%1» non è un file XML: non contiene elementi").arg(m_file));
        return makeError(NotXml, QStringLiteral("Il file «%1» non è un file XML valido (riga %2, colonna %3: %4)")
                                     .arg(m_file)
                                     .arg(m_xml.lineNumber())
                                     .arg(m_xml.columnNumber())
                                     .arg(m_xml.errorString()));
    }

    // The first failure wins: it is the cause, and anything reported while the nested loops unwind
    // is a consequence.
    void fail(Error error)
    {
        if (!m_failure)
            m_failure = std::move(error);
    }

    // The next child element of the current one; false at its end or on a failure.
    bool nextChild()
    {
        // This test ends the loops at every depth once something has failed. The body of a loop
        // must consume the child it was given, by reading or skipping it; otherwise the next call
        // would descend into that child instead of moving to its sibling.
        if (m_failure)
            return false;
        if (m_xml.readNextStartElement())
            return true;
        if (m_xml.hasError())
            fail(notXml());
        return false;
    }

    // The name first: it usually differs, and costs less to compare than the namespace.
    template <std::size_t N>
    bool isGpx(const char (&name)[N]) const
    {
        // N counts the literal's terminating zero, hence N - 1.
        return m_xml.name() == QLatin1StringView(name, qsizetype(N - 1)) && m_xml.namespaceUri() == m_ns;
    }

    // The current element's own text, trimmed (child elements skipped); valid until the next
    // call. One buffer serves every element: a text of its own each would cost more than the parse.
    QStringView textView()
    {
        m_text.resize(0);
        // The depth counts the open elements, the current one included, so the loop stops on its
        // own end tag: "<name>A<b>x</b>B</name>" gives "AB".
        for (int depth = 1; depth > 0 && !m_xml.atEnd();) {
            switch (m_xml.readNext()) {
            case QXmlStreamReader::Characters:
            case QXmlStreamReader::EntityReference:
                if (depth == 1)
                    m_text.append(m_xml.text());
                break;
            case QXmlStreamReader::StartElement:
                ++depth;
                break;
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            case QXmlStreamReader::Invalid:
                return {}; // the error stays with the reader and ends the parse
            default:
                break;
            }
        }
        return QStringView(m_text).trimmed();
    }

    QString text() { return textView().toString(); }

    // Text that is no number gives an empty optional and no failure: a bad elevation or speed does
    // not cost the file, unlike a bad coordinate.
    std::optional<double> number()
    {
        return decimal(textView());
    }

    // The children may come in any order. When both the metadata and the root hold a name, the
    // later one in the file stays.
    void readRoot(GpxDocument &doc)
    {
        while (nextChild()) {
            if (isGpx("metadata")) {
                while (nextChild()) {
                    if (isGpx("name"))
                        doc.name = text();
                    else
                        m_xml.skipCurrentElement();
                }
            } else if (isGpx("name")) { // GPX 1.0 keeps it on the root
                doc.name = text();
            } else if (isGpx("wpt")) {
                // No point here means that a failure is already recorded, so nothing is reported
                // and the next nextChild() ends the loop.
                if (auto point = readPoint())
                    doc.waypoints.push_back(std::move(*point));
            } else if (isGpx("rte")) {
                GpxRoute route;
                while (nextChild()) {
                    if (isGpx("name")) {
                        route.name = text();
                    } else if (isGpx("rtept")) {
                        if (auto point = readPoint())
                            route.points.push_back(std::move(*point));
                    } else {
                        m_xml.skipCurrentElement();
                    }
                }
                // Kept even without points; whoever uses the routes has to check their size.
                doc.routes.push_back(std::move(route));
            } else if (isGpx("trk")) {
                readTrack(doc);
            } else {
                m_xml.skipCurrentElement();
            }
        }
    }

    // Segments stay separate, as a new one marks a break in the recording.
    void readTrack(GpxDocument &doc)
    {
        GpxTrack track;
        while (nextChild()) {
            if (isGpx("name")) {
                track.name = text();
            } else if (isGpx("type")) {
                track.type = text();
            } else if (isGpx("trkseg")) {
                GpxSegment segment;
                while (nextChild()) {
                    if (isGpx("trkpt")) {
                        if (auto point = readPoint())
                            segment.push_back(std::move(*point));
                    } else {
                        m_xml.skipCurrentElement();
                    }
                }
                track.segments.push_back(std::move(segment));
            } else {
                m_xml.skipCurrentElement();
            }
        }
        doc.tracks.push_back(std::move(track));
    }

    std::optional<GpxPoint> readPoint()
    {
        const qint64 line = m_xml.lineNumber();
        std::optional<double> lat, lon;
        // Read in place (a const list is not copied): the attributes' texts are only looked at.
        const QXmlStreamAttributes attributes = m_xml.attributes();
        for (const QXmlStreamAttribute &attribute : attributes) {
            // An unprefixed attribute has no namespace, even below a default xmlns. One with a
            // prefix, such as x:lat, belongs to another vocabulary and must not replace the
            // point's own.
            if (!attribute.namespaceUri().isEmpty())
                continue;
            if (attribute.name() == QLatin1StringView("lat"))
                lat = decimal(attribute.value());
            else if (attribute.name() == QLatin1StringView("lon"))
                lon = decimal(attribute.value());
        }
        GpxPoint point;
        // NAN stands in for a missing or unreadable value just so that the coordinate can be
        // built; the next test turns the point down.
        point.coordinate = Coordinate(lat.value_or(NAN), lon.value_or(NAN));
        // One bad point fails the whole file. The message quotes the attributes as written, since
        // there may be no number to show.
        if (!lat || !lon || !point.coordinate.isValid()) {
            fail(makeError(BadCoordinate,
                           QStringLiteral("Il file GPX «%1» ha un punto con coordinate non valide alla riga %2 "
                                          "(lat \"%3\", lon \"%4\"; ammesse latitudini fra -90 e 90 e longitudini fra -180 e 180)")
                               .arg(m_file)
                               .arg(line)
                               .arg(attributes.value(QLatin1String("lat")).toString(),
                                    attributes.value(QLatin1String("lon")).toString())));
            return std::nullopt;
        }
        while (nextChild()) {
            if (isGpx("ele")) {
                point.elevation = number();
            } else if (isGpx("time")) {
                // Parsed straight from the shared buffer, without a copy. A time that cannot be
                // read leaves the field invalid and the point is kept.
                point.time = timeFromText(textView());
            } else if (isGpx("name")) {
                point.name = text();
            } else if (isGpx("speed")) {
                point.speed = number();
            } else if (isGpx("course")) {
                point.course = number();
            } else if (isGpx("extensions")) {
                // Writes the same speed and course fields as the two elements above, so the later
                // one in the file wins.
                readExtensions(point);
            } else {
                m_xml.skipCurrentElement();
            }
        }
        // The loop ends in the same way at the point's end tag and after a failure inside it; this
        // tells the two apart.
        if (m_failure)
            return std::nullopt;
        return point;
    }

    // Speed and course of the track point extension, at any depth; everything else is skipped.
    void readExtensions(GpxPoint &point)
    {
        // Starts at 1 for the extensions element itself, whose end tag brings it to 0.
        int depth = 1;
        while (depth > 0 && !m_failure) {
            const auto token = m_xml.readNext();
            if (token == QXmlStreamReader::Invalid) {
                fail(notXml());
            } else if (token == QXmlStreamReader::EndElement) {
                --depth;
            } else if (token == QXmlStreamReader::StartElement) {
                const bool extension = m_xml.namespaceUri() == QLatin1String(kTrackPointExtensionV2)
                    || m_xml.namespaceUri() == QLatin1String(kTrackPointExtensionV1);
                // number() reads up to and including the end tag, so the depth is not raised for
                // these two. Raising it would carry the loop past the end of the extensions and
                // into the points that follow.
                if (extension && m_xml.name() == QLatin1String("speed"))
                    point.speed = number();
                else if (extension && m_xml.name() == QLatin1String("course"))
                    point.course = number();
                else
                    ++depth;
            }
        }
    }

    QXmlStreamReader m_xml;
    QString m_file;
    QString m_ns;
    QString m_text;
    std::optional<Error> m_failure;
};

} // namespace

// "YYYY-MM-DDThh:mm:ss" with none or three digits of fraction and "Z", an offset or no zone (the
// forms receivers and this program write) is read here; anything else by the general reader.
QDateTime timeFromText(QStringView text)
{
    text = text.trimmed();
    // Only the length and the separators are tested here, which makes the fixed positions below
    // readable; the digits are checked as they are read.
    if (text.size() >= 19 && text[4] == u'-' && text[7] == u'-' && text[10] == u'T' && text[13] == u':' && text[16] == u':') {
        const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
        const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
        qsizetype at = 19;
        int ms = 0;
        if (at < text.size() && text[at] == u'.') {
            // Takes exactly three digits: ".5Z" gives -1, and ".123456Z" leaves digits where the
            // zone should be. Both then go to the general reader.
            ms = text.size() >= at + 4 ? digits(text, at + 1, 3) : -1;
            at += 4;
        }
        int offset = 0;
        bool zoneOk = at == text.size() || (at == text.size() - 1 && text[at] == u'Z');
        // The exact length test keeps the zone's six characters, as in "+02:00", within the text.
        if (at == text.size() - 6 && (text[at] == u'+' || text[at] == u'-') && text[at + 3] == u':') {
            const int h = digits(text, at + 1, 2), m = digits(text, at + 4, 2);
            zoneOk = h >= 0 && m >= 0 && h <= 14 && m < 60;
            // Seconds ahead of UTC, subtracted below: 12:00:00+02:00 has an offset of 7200 and
            // becomes 10:00:00 UTC.
            offset = (h * 60 + m) * 60 * (text[at] == u'-' ? -1 : 1);
        }
        const QDate date(year, month, day);
        const QTime time(hour, minute, second, ms);
        // A -1 from digits() in the month, day or clock makes the date or time invalid by itself.
        // The year needs its own test because QDate has a year -1.
        if (zoneOk && year >= 0 && ms >= 0 && date.isValid() && time.isValid())
            return QDateTime(date, time, Qt::UTC).addSecs(-offset);
    }
    QDateTime time = QDateTime::fromString(text.toString(), Qt::ISODateWithMs);
    // A text without a zone is read as local time. Setting the spec relabels it and keeps the
    // clock reading, so 14:00 stays 14:00; converting would shift it by the computer's own offset.
    if (time.isValid() && time.timeSpec() == Qt::LocalTime)
        time.setTimeSpec(Qt::UTC);
    return time.toUTC();
}

std::optional<GpxDocument> readData(const QByteArray &data, const QString &fileName, Error *error)
{
    // Tested here as well as in readFile(), for bytes that come from elsewhere and for a pipe,
    // whose size is not known beforehand.
    if (data.size() > kMaxFileBytes) {
        if (error)
            *error = tooLarge(fileName, data.size());
        return std::nullopt;
    }
    return Parser(data, fileName).run(error);
}

std::optional<GpxDocument> readFile(const QString &path, Error *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = makeError(CannotOpen, QStringLiteral("Impossibile aprire il file GPX «%1»: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    // Checked before reading, so a huge file costs nothing; the read is bounded for a file that grows.
    if (file.size() > kMaxFileBytes) {
        if (error)
            *error = tooLarge(path, file.size());
        return std::nullopt;
    }
    // A pipe (a file given as <(zcat …)) gives its bytes in pieces.
    QByteArray data;
    while (data.size() <= kMaxFileBytes) {
        // Asks for up to one byte more than allowed: with that byte readData() sees that the limit
        // is passed, instead of parsing a file cut at the limit. A file of exactly the limit gets
        // an empty last piece and is accepted.
        const QByteArray piece = file.read(kMaxFileBytes + 1 - data.size());
        if (piece.isEmpty())
            break;
        data += piece;
    }
    return readData(data, path, error);
}

} // namespace GpxReader
