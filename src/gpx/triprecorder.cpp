/*
 * Records driven trips fix by fix and tends the folder that holds them. Construction mends cut
 * files and then prunes; after that addFix() appends to the one open file, which open() sets up
 * and close() finishes. The open file, whether it belongs to a navigation, and its point count are
 * one state that open() sets together. The folder is the only index, so a trip's age is read from
 * its file name. summarizeTrip() stands apart and works on an already parsed document.
 */
#include "gpx/triprecorder.h"

#include "platform/clock.h"
#include "platform/geo.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <algorithm>
#include <cmath>

namespace {

// Every trip file ends with these; a fix is written over them, followed by them again.
constexpr char kTail[] = "    </trkseg>\n  </trk>\n</gpx>\n";
// Without the literal's terminating zero, 30 bytes. addFix() steps back by this much, so a file
// being recorded must end with exactly these bytes.
constexpr qsizetype kTailSize = sizeof(kTail) - 1;

void log(const QString &text)
{
    Log::line("TripRecorder", text);
}

// Only names in the form open() gives them count as trips; another GPX file put in the folder is
// not listed, and prune() leaves it alone.
const QRegularExpression &tripName()
{
    static const QRegularExpression pattern(QStringLiteral("^\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}(_\\d+)?\\.gpx$"));
    return pattern;
}

// The shortest digits that read back as the same double, with a decimal point that does not depend
// on the user's locale.
QByteArray number(double v)
{
    return QByteArray::number(v, 'g', QLocale::FloatingPointShortest);
}

// Text content for the file: escaped, without the control characters XML 1.0 cannot hold.
QByteArray xmlText(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (QChar c : text) {
        if (c.unicode() >= 0x20 || c == QLatin1Char('\t'))
            clean.append(c);
    }
    return clean.toHtmlEscaped().toUtf8();
}

QByteArray isoTime(double secondsSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(std::llround(secondsSinceEpoch * 1000.0), Qt::UTC)
        .toString(Qt::ISODateWithMs)
        .toLatin1();
}

// Stops inside the open track segment: it becomes a whole document only with kTail behind it, and
// the points go between the two.
QByteArray header(const QString &trackName, double now)
{
    QByteArray text;
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += "<gpx version=\"1.1\" creator=\"Trevalo " TREVALO_VERSION "\" xmlns=\"";
    text += GpxReader::kNamespace11;
    text += "\" xmlns:gpxtpx=\"";
    text += GpxReader::kTrackPointExtensionV2;
    text += "\">\n";
    text += "  <metadata>\n    <time>" + isoTime(now) + "</time>\n  </metadata>\n";
    text += "  <trk>\n    <name>" + xmlText(trackName) + "</name>\n    <trkseg>\n";
    return text;
}

QByteArray trackPoint(const LocationFix &fix)
{
    QByteArray text = "      <trkpt lat=\"" + number(fix.coordinate.latitude) + "\" lon=\"" + number(fix.coordinate.longitude)
        + "\">";
    if (fix.verticalAccuracy >= 0 && std::isfinite(fix.altitude))
        text += "<ele>" + number(fix.altitude) + "</ele>";
    text += "<time>" + isoTime(fix.timestamp) + "</time>";
    // A negative value counts as unknown; NaN fails the comparison and isfinite() keeps out
    // infinity. With neither value known, no extensions element is written.
    const bool speed = fix.speed >= 0 && std::isfinite(fix.speed);
    const bool course = fix.course >= 0 && std::isfinite(fix.course);
    if (speed || course) {
        text += "<extensions><gpxtpx:TrackPointExtension>";
        if (speed)
            text += "<gpxtpx:speed>" + number(fix.speed) + "</gpxtpx:speed>";
        if (course)
            text += "<gpxtpx:course>" + number(fix.course) + "</gpxtpx:course>";
        text += "</gpxtpx:TrackPointExtension></extensions>";
    }
    text += "</trkpt>\n";
    return text;
}

// Whether a file ends as a whole GPX document does.
bool endsWhole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return true; // unreadable: left alone
    // The end is enough to find the closing tag, which keeps the check cheap on long trips.
    file.seek(std::max<qint64>(0, file.size() - 64));
    return file.readAll().trimmed().endsWith("</gpx>");
}

} // namespace

TripRecorder::TripRecorder(QString directory, UserDefaults &defaults, Clock &clock)
    : m_directory(std::move(directory)), m_defaults(defaults), m_clock(clock)
{
    QDir().mkpath(m_directory);
    // Repair comes before prune() so that the limits are applied to the files that remain and to
    // their repaired sizes.
    for (const QString &name : tripFiles(m_directory)) {
        const QString path = m_directory + QLatin1Char('/') + name;
        if (!endsWhole(path))
            repairFile(path);
    }
    prune();
}

TripRecorder::~TripRecorder()
{
    close();
}

QString TripRecorder::defaultDirectory(const Paths &paths)
{
    return paths.dataSubdir(QStringLiteral("trips"));
}

QString TripRecorder::currentFile() const
{
    return m_file ? m_file->fileName() : QString();
}

void TripRecorder::startTrip(const QString &destinationTitle)
{
    // Has to come first: open() replaces m_file and resets the count, and a trip without points is
    // deleted here before the new name is chosen.
    close();
    open(destinationTitle.isEmpty() ? QStringLiteral("Navigazione") : QStringLiteral("Navigazione verso %1").arg(destinationTitle),
         true);
}

void TripRecorder::stopTrip()
{
    close();
}

void TripRecorder::addFix(const LocationFix &fix)
{
    if (!fix.coordinate.isValid())
        return;
    const bool recordFree = m_defaults.boolForKey(QString::fromLatin1(kPrefRecordTrips), false);
    if (!m_file) {
        if (!recordFree)
            return;
        open(QStringLiteral("Guida libera"), false);
        if (!m_file)
            return;
    } else if (!m_navigation && !recordFree) {
        close();
        return;
    }
    // The new text starts where the old tail started and is longer, so it covers the tail
    // completely. With a 500-byte file and a 120-byte point, writing starts at 470 and the file
    // ends at 620.
    const QByteArray text = trackPoint(fix) + kTail;
    if (!m_file->seek(m_file->size() - kTailSize) || m_file->write(text) != text.size() || !m_file->flush()) {
        log(QStringLiteral("Scrittura del viaggio %1 non riuscita: %2; registrazione interrotta")
                .arg(m_file->fileName(), m_file->errorString()));
        m_file.reset(); // the cut file is repaired at the next start
        m_navigation = false;
        return;
    }
    ++m_points;
}

void TripRecorder::open(const QString &trackName, bool navigation)
{
    const QString stem = m_clock.currentDateTime().toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    QString path = m_directory + QLatin1Char('/') + stem + QStringLiteral(".gpx");
    // A second trip started in the same second gets the suffix _2, the next one _3.
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = m_directory + QLatin1Char('/') + stem + QStringLiteral("_%1.gpx").arg(n);

    QDir().mkpath(m_directory);
    auto file = std::make_unique<QFile>(path);
    // Where the user has been is nobody else's business.
    if (!file->open(QIODevice::ReadWrite | QIODevice::NewOnly)
        || !file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        log(QStringLiteral("Impossibile creare il file del viaggio %1: %2").arg(path, file->errorString()));
        return;
    }
    const QByteArray text = header(trackName, m_clock.now()) + kTail;
    if (file->write(text) != text.size() || !file->flush()) {
        log(QStringLiteral("Impossibile scrivere il file del viaggio %1: %2").arg(path, file->errorString()));
        file->close();
        QFile::remove(path);
        return;
    }
    // The members change only once header and tail are written, so a failure above leaves no trip
    // open. prune() must follow, since it spares the file m_file names.
    m_file = std::move(file);
    m_navigation = navigation;
    m_points = 0;
    log(QStringLiteral("Registrazione del viaggio in %1").arg(path));
    prune();
}

void TripRecorder::close()
{
    if (!m_file)
        return;
    const QString path = m_file->fileName();
    m_file->close();
    m_file.reset();
    m_navigation = false;
    if (m_points == 0) {
        // Nothing driven: a file without points would only be refused when read.
        QFile::remove(path);
        return;
    }
    log(QStringLiteral("Viaggio registrato: %1 (%2 punti)").arg(path).arg(m_points));
}

void TripRecorder::prune()
{
    const QStringList names = tripFiles(m_directory); // newest first
    const QString current = m_file ? QFileInfo(m_file->fileName()).fileName() : QString();
    qint64 total = 0;
    int count = 0;
    bool full = false; // from the first trip over a limit on, every older one goes
    for (const QString &name : names) {
        const QString path = m_directory + QLatin1Char('/') + name;
        // The file that crosses a limit goes too: with 101 trips the 101st is removed, and with
        // sizes of 300, 150 and 100 MB the third.
        total += QFileInfo(path).size();
        full = full || ++count > kMaxTrips || total > kMaxTotalBytes;
        // The trip being recorded counts towards the limits but is never removed.
        if (!full || name == current)
            continue;
        if (QFile::remove(path))
            log(QStringLiteral("Rimosso il viaggio più vecchio %1 (oltre %2 viaggi o %3 MB)")
                    .arg(name)
                    .arg(kMaxTrips)
                    .arg(kMaxTotalBytes / (1024 * 1024)));
    }
}

QStringList TripRecorder::tripFiles(const QString &directory)
{
    QStringList names = QDir(directory).entryList({QStringLiteral("*.gpx")}, QDir::Files);
    names.erase(std::remove_if(names.begin(), names.end(), [](const QString &n) { return !tripName().match(n).hasMatch(); }),
                names.end());
    // Names sort like their start times. Within the same second '_' sorts above '.', which puts
    // the _2 file ahead of the plain name.
    std::sort(names.begin(), names.end(), std::greater<QString>());
    return names;
}

bool TripRecorder::repairFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray text = file.readAll();
    file.close();
    if (text.trimmed().endsWith("</gpx>"))
        return true;
    // Whatever follows the last closed point is discarded, such as a point cut in its coordinates;
    // kTail then closes the elements still open.
    const qsizetype lastPoint = text.lastIndexOf("</trkpt>");
    if (lastPoint < 0 || !text.contains("<trkseg>")) {
        log(QStringLiteral("Viaggio interrotto senza punti, rimosso: %1").arg(path));
        QFile::remove(path);
        return false;
    }
    text.truncate(lastPoint + qsizetype(sizeof("</trkpt>") - 1));
    text += "\n";
    text += kTail;
    // QSaveFile replaces the original only on commit, so a failed write leaves the cut file in
    // place for another try.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(text) != text.size() || !out.commit()) {
        log(QStringLiteral("Impossibile riparare il viaggio interrotto %1").arg(path));
        return false;
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    log(QStringLiteral("Viaggio interrotto riparato: %1").arg(path));
    return true;
}

// One pass in document order. Distance is summed within segments only, while the duration runs
// from the first valid time to the last and so includes the gaps between segments.
TripSummary summarizeTrip(const GpxDocument &doc)
{
    TripSummary summary;
    summary.name = doc.tracks.empty() || doc.tracks.front().name.isEmpty() ? doc.name : doc.tracks.front().name;
    bool speedsGiven = false;
    double derivedTop = 0;
    for (const GpxTrack &track : doc.tracks) {
        for (const GpxSegment &segment : track.segments) {
            for (std::size_t i = 0; i < segment.size(); ++i) {
                const GpxPoint &p = segment[i];
                ++summary.points;
                if (p.time.isValid()) {
                    if (!summary.start.isValid())
                        summary.start = p.time;
                    summary.end = p.time;
                }
                if (p.speed) {
                    speedsGiven = true;
                    summary.topSpeed = std::max(summary.topSpeed, *p.speed);
                }
                if (i == 0)
                    continue;
                const GpxPoint &before = segment[i - 1];
                const double step = geo::distance(before.coordinate, p.coordinate);
                summary.distance += step;
                if (before.time.isValid() && p.time.isValid()) {
                    const double seconds = before.time.msecsTo(p.time) / 1000.0;
                    // Over a shorter time a small position error would look like a high speed: 5 m
                    // in 0.1 s is 50 m/s. A pair 30 m and 2 s apart counts as 15 m/s.
                    if (seconds >= 1.0)
                        derivedTop = std::max(derivedTop, step / seconds);
                }
            }
        }
    }
    // One recorded speed anywhere is enough to set the derived ones aside; the two are not mixed.
    if (!speedsGiven)
        summary.topSpeed = derivedTop;
    if (summary.start.isValid() && summary.end.isValid())
        summary.duration = summary.start.msecsTo(summary.end) / 1000.0;
    return summary;
}
