/*
 * Turns the bytes of a GPX file into a GpxDocument in one forward pass over the XML. readFile()
 * loads a bounded number of bytes and hands them to readData(), which runs a new Parser on them.
 * The parser's read methods descend one element level at a time, each starting on an element's
 * start tag and, unless something fails, stopping on its end tag. The first failure is kept in
 * m_failure and makes the nested loops unwind. The result is the whole document or none: one bad
 * coordinate discards the points read before it.
 */
#include "gpx/gpxreader.h"

#include <QFile>
#include <cmath>
#include <QXmlStreamReader>

// Routes and tracks count through their points alone, so a file with a named but empty track still
// gives 0, which run() reports as NoPoints.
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

// Good for one run: the stream is consumed by it and m_failure is not reset.
class Parser {
public:
    Parser(const QByteArray &data, const QString &fileName) : m_xml(data), m_file(fileName) {}

    std::optional<GpxDocument> run(Error *error)
    {
        GpxDocument doc;
        if (!m_xml.readNextStartElement()) {
            fail(notXml());
        } else if (m_xml.name() != QLatin1String("gpx")
                   || (!m_xml.namespaceUri().isEmpty() && m_xml.namespaceUri() != QLatin1String(kNamespace10)
                       && m_xml.namespaceUri() != QLatin1String(kNamespace11))) {
            // A foreign namespace is added to the message, since a root called gpx in another
            // namespace would otherwise be reported as "gpx" instead of "gpx". A root with no
            // namespace is accepted.
            const QString root = m_xml.namespaceUri().isEmpty()
                ? m_xml.name().toString()
                : QStringLiteral("%1 (%2)").arg(m_xml.name().toString(), m_xml.namespaceUri().toString());
            fail(makeError(NotGpx, QStringLiteral("Il file «%1» non è un file GPX: l'elemento principale è «%2» invece di «gpx»")
                                       .arg(m_file, root)));
        } else {
            // The root's namespace becomes the one isGpx() asks of the elements below it, so a
            // file that declares none is matched by elements without one.
            m_ns = m_xml.namespaceUri().toString();
            doc.version = m_xml.attributes().value(QLatin1String("version")).toString();
            // Without a version attribute the namespace decides: the 1.0 one gives "1.0", the 1.1
            // one or none at all gives "1.1".
            if (doc.version.isEmpty())
                doc.version = m_ns == QLatin1String(kNamespace10) ? QStringLiteral("1.0") : QStringLiteral("1.1");
            readRoot(doc);
            // The rest of the file must be well-formed too (a cut file ends inside an element).
            while (!m_failure && !m_xml.atEnd())
                m_xml.readNext();
            // atEnd() is also true after an XML error, so the loop above ends on broken input and
            // the error is picked up here.
            if (!m_failure && m_xml.hasError())
                fail(notXml());
        }
        // Checked last, so a file cut off before its first point is reported as broken XML and not
        // as one without points.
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

    // Keeps the first failure; a later one would hide the cause.
    void fail(Error error)
    {
        if (!m_failure)
            m_failure = std::move(error);
    }

    // The next child element of the current one; false at its end or on a failure.
    bool nextChild()
    {
        // This check is what unwinds the nested loops: after a bad track point, those of the
        // segment, the track and the root each get false on their next call.
        if (m_failure)
            return false;
        // Needs the previous child to have been read up to its end tag, hence skipCurrentElement()
        // in the else branches. If one were left open, the next call would step into it and its
        // end tag would pass for the parent's.
        if (m_xml.readNextStartElement())
            return true;
        if (m_xml.hasError())
            fail(notXml());
        return false;
    }

    // Compares the namespace and the local name, so a prefixed GPX element matches while an
    // element of the same name from another vocabulary does not.
    bool isGpx(const char *name) const
    {
        return m_xml.namespaceUri() == m_ns && m_xml.name() == QLatin1String(name);
    }

    QString text()
    {
        // Text inside child elements is left out instead of raising an error. The stream ends on
        // the element's end tag, as nextChild() needs; an XML error met here is reported by the
        // next read.
        return m_xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
    }

    std::optional<double> number()
    {
        bool ok = false;
        const double value = text().toDouble(&ok);
        return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    }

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
                // readPoint() returns none only after recording a failure, so no point is dropped
                // silently.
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
                // Added even when it has no points; choosing a usable route is left to the caller.
                doc.routes.push_back(std::move(route));
            } else if (isGpx("trk")) {
                readTrack(doc);
            } else {
                m_xml.skipCurrentElement();
            }
        }
    }

    // Segments stay separate, empty ones included, so the breaks in a recording are still visible
    // in the document.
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
        const QString latText = m_xml.attributes().value(QLatin1String("lat")).toString();
        const QString lonText = m_xml.attributes().value(QLatin1String("lon")).toString();
        bool latOk = false, lonOk = false;
        GpxPoint point;
        point.coordinate = Coordinate(latText.trimmed().toDouble(&latOk), lonText.trimmed().toDouble(&lonOk));
        if (!latOk || !lonOk || !point.coordinate.isValid()) {
            fail(makeError(BadCoordinate,
                           QStringLiteral("Il file GPX «%1» ha un punto con coordinate non valide alla riga %2 "
                                          "(lat \"%3\", lon \"%4\"; ammesse latitudini fra -90 e 90 e longitudini fra -180 e 180)")
                               .arg(m_file)
                               .arg(line)
                               .arg(latText, lonText)));
            return std::nullopt;
        }
        while (nextChild()) {
            if (isGpx("ele")) {
                point.elevation = number();
            } else if (isGpx("time")) {
                // An offset in the text is converted: 10:00:00+02:00 becomes 08:00:00 UTC. A time
                // with no zone is taken as local time, and unreadable text leaves the time invalid
                // without failing the file.
                point.time = QDateTime::fromString(text(), Qt::ISODateWithMs).toUTC();
            } else if (isGpx("name")) {
                point.name = text();
            } else if (isGpx("speed")) {
                point.speed = number();
            } else if (isGpx("course")) {
                point.course = number();
            } else if (isGpx("extensions")) {
                readExtensions(point);
            } else {
                m_xml.skipCurrentElement();
            }
        }
        // The loop also ends on a failure, and a half-read point must not be handed on.
        if (m_failure)
            return std::nullopt;
        return point;
    }

    // Speed and course of the track point extension, at any depth; everything else is skipped.
    void readExtensions(GpxPoint &point)
    {
        // Counts the open elements, starting with the extensions element itself. Reading speed or
        // course leaves it alone, because number() consumes the end tag as well. For a speed
        // inside one wrapper element, depth goes 1, 2, stays 2 over the speed, then 1 and 0.
        int depth = 1;
        while (depth > 0 && !m_failure) {
            const auto token = m_xml.readNext();
            // After an error readNext() keeps returning Invalid, so without recording the failure
            // this loop would not end.
            if (token == QXmlStreamReader::Invalid) {
                fail(notXml());
            } else if (token == QXmlStreamReader::EndElement) {
                --depth;
            } else if (token == QXmlStreamReader::StartElement) {
                const bool extension = m_xml.namespaceUri() == QLatin1String(kTrackPointExtensionV2)
                    || m_xml.namespaceUri() == QLatin1String(kTrackPointExtensionV1);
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
    std::optional<Error> m_failure;
};

} // namespace

std::optional<GpxDocument> readData(const QByteArray &data, const QString &fileName, Error *error)
{
    // Repeated here for callers that bring their own bytes, and for readFile(), whose read may go
    // one byte past the limit.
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
    // The extra byte tells a file that has grown past the limit from one of exactly 50 MB:
    // readData() refuses the first and accepts the second.
    return readData(file.read(kMaxFileBytes + 1), path, error);
}

} // namespace GpxReader
