#include "gpx/triprecorder.h"

#include "platform/clock.h"
#include "platform/geo.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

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

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Whether a file ends as a whole GPX document does.
bool endsWhole(QFile &file)
{
    file.seek(std::max<qint64>(0, file.size() - 64));
    return file.read(64).trimmed().endsWith("</gpx>");
}

// Where the last `needle` in the file ends, read backwards in pieces (a trip may be hundreds of
// megabytes); -1 when there is none.
qint64 endOfLast(QFile &file, QByteArrayView needle)
{
    constexpr qint64 kPiece = 64 * 1024;
    qint64 end = file.size();
    while (end > 0) {
        const qint64 begin = std::max<qint64>(0, end - kPiece);
        if (!file.seek(begin))
            return -1;
        const QByteArray piece = file.read(end - begin);
        const qsizetype at = piece.lastIndexOf(needle);
        if (at >= 0)
            return begin + at + needle.size();
        if (begin == 0)
            break;
        end = begin + needle.size() - 1; // a needle across the boundary is found in the next piece
    }
    return -1;
}

// The file's data on the disk, so a power cut keeps it.
bool syncFile(const QFile &file)
{
    return ::fdatasync(file.handle()) == 0;
}

// The folder's entries on the disk (a new file survives a power cut only with its entry).
void syncDirectory(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The trip files of a folder by name, in no particular order.
QStringList tripNames(const QString &directory)
{
    QStringList names = QDir(directory).entryList({QStringLiteral("*.gpx")}, QDir::Files);
    names.erase(std::remove_if(names.begin(), names.end(), [](const QString &n) { return !tripName().match(n).hasMatch(); }),
                names.end());
    return names;
}

qint64 startKey(const QDateTime &start)
{
    return start.isValid() ? start.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min();
}

// Names newest first by start key, ties by name (descending).
QStringList newestFirst(std::vector<std::pair<qint64, QString>> trips)
{
    std::sort(trips.begin(), trips.end(), std::greater<>());
    QStringList names;
    names.reserve(qsizetype(trips.size()));
    for (auto &trip : trips)
        names << std::move(trip.second);
    return names;
}

} // namespace

TripRecorder::TripRecorder(QString directory, UserDefaults &defaults, Clock &clock)
    : m_directory(std::move(directory)), m_defaults(defaults), m_clock(clock)
{
    makeDirectory();
    for (const QString &name : tripNames(m_directory))
        repairFile(m_directory + QLatin1Char('/') + name);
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
    close();
    m_stopped = false; // a new navigation tries again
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
    if (!recordFree)
        m_stopped = false; // turned on again, it tries again
    if (!m_file) {
        if (!recordFree || m_stopped)
            return;
        open(QStringLiteral("Guida libera"), false);
        if (!m_file)
            return;
    } else if (!m_navigation && !recordFree) {
        close();
        return;
    }
    const QByteArray text = trackPoint(fix) + kTail;
    const qint64 at = m_file->size() - kTailSize;
    if (!m_file->seek(at) || m_file->write(text) != text.size()) {
        fail(QStringLiteral("Scrittura del viaggio %1 non riuscita").arg(m_file->fileName()), errno, at + kTailSize);
        return;
    }
    if (++m_points == 1) {
        // From now on recordedStart would read the first point's time.
        const QDateTime start = GpxReader::timeFromText(QString::fromLatin1(isoTime(fix.timestamp)));
        if (start.isValid())
            m_starts.insert(QFileInfo(m_file->fileName()).fileName(), startKey(start));
    }
    if (m_clock.mediaTime() - m_lastSync >= kSyncSeconds)
        sync();
}

bool TripRecorder::makeDirectory()
{
    // Where the user has been is nobody else's business: the folder is theirs alone.
    QDir().mkpath(QFileInfo(m_directory).absolutePath());
    QDir dir;
    if (!dir.exists(m_directory) && !dir.mkdir(m_directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return false;
    return QFile::setPermissions(m_directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TripRecorder::open(const QString &trackName, bool navigation)
{
    const QString stem = m_clock.currentDateTime().toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    QString path = m_directory + QLatin1Char('/') + stem + QStringLiteral(".gpx");
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = m_directory + QLatin1Char('/') + stem + QStringLiteral("_%1.gpx").arg(n);

    makeDirectory();
    // Created readable by the user only, never for a moment by others; unbuffered, so a failed
    // write is known at once and leaves nothing behind to write later.
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered, kOwnerOnly)) {
        m_stopped = true;
        const QString reason = QStringLiteral("Impossibile creare il file del viaggio %1: %2").arg(path, file->errorString());
        log(reason + QStringLiteral("; registrazione interrotta"));
        if (m_stopObserver)
            m_stopObserver(reason);
        return;
    }
    m_file = std::move(file);
    m_navigation = navigation;
    m_points = 0;
    m_syncedPoints = 0;
    const double now = m_clock.now();
    const QByteArray text = header(trackName, now) + kTail;
    if (m_file->write(text) != text.size()) {
        fail(QStringLiteral("Impossibile scrivere il file del viaggio %1").arg(path), errno, 0);
        return;
    }
    // Without a point yet, recordedStart would read the header's time.
    m_starts.insert(QFileInfo(path).fileName(), startKey(GpxReader::timeFromText(QString::fromLatin1(isoTime(now)))));
    sync();
    syncDirectory(m_directory);
    log(QStringLiteral("Registrazione del viaggio in %1").arg(path));
    prune();
}

void TripRecorder::sync()
{
    if (syncFile(*m_file))
        m_syncedPoints = m_points;
    m_lastSync = m_clock.mediaTime();
}

// A write failed (a full disk, say): the file goes back to its last whole point and is closed
// again there. Cutting it first frees the room the closing tags take, so this needs no space.
void TripRecorder::fail(const QString &what, int error, qint64 wholeSize)
{
    // A write cut short leaves no error on the file: the system's is the one that counts.
    const QString reason = QStringLiteral("%1: %2").arg(
        what, m_file->error() != QFileDevice::NoError ? m_file->errorString() : QString::fromLocal8Bit(std::strerror(error)));
    const QString path = m_file->fileName();
    bool whole = false;
    if (m_points > 0 && wholeSize >= kTailSize && m_file->resize(wholeSize - kTailSize) && m_file->seek(wholeSize - kTailSize)
        && m_file->write(kTail, kTailSize) == kTailSize) {
        whole = syncFile(*m_file);
    }
    m_file->close();
    m_file.reset();
    m_navigation = false;
    m_stopped = true;
    if (m_points == 0 && QFile::remove(path)) // nothing driven yet
        m_starts.remove(QFileInfo(path).fileName());
    log(QStringLiteral("%1; registrazione interrotta%2")
            .arg(reason, m_points == 0 || whole ? QString() : QStringLiteral(" (il file sarà riparato al prossimo avvio)")));
    if (m_stopObserver)
        m_stopObserver(reason);
}

void TripRecorder::close()
{
    if (!m_file)
        return;
    const QString path = m_file->fileName();
    if (m_points > 0)
        syncFile(*m_file);
    m_file->close();
    m_file.reset();
    m_navigation = false;
    if (m_points == 0) {
        // Nothing driven: a file without points would only be refused when read.
        if (QFile::remove(path))
            m_starts.remove(QFileInfo(path).fileName());
        return;
    }
    log(QStringLiteral("Viaggio registrato: %1 (%2 punti)").arg(path).arg(m_points));
}

void TripRecorder::prune()
{
    // The folder is listed again, as files may have come or gone meanwhile; only files not yet
    // known are read.
    const QStringList present = tripNames(m_directory);
    QHash<QString, qint64> starts;
    starts.reserve(present.size());
    std::vector<std::pair<qint64, QString>> trips;
    trips.reserve(std::size_t(present.size()));
    for (const QString &name : present) {
        const auto known = m_starts.constFind(name);
        const qint64 start = known != m_starts.cend() ? *known : startKey(recordedStart(m_directory + QLatin1Char('/') + name));
        starts.insert(name, start);
        trips.emplace_back(start, name);
    }
    m_starts = std::move(starts);
    const QStringList names = newestFirst(std::move(trips));
    const QString current = m_file ? QFileInfo(m_file->fileName()).fileName() : QString();
    qint64 total = 0;
    int count = 0;
    bool full = false; // from the first trip over a limit on, every older one goes
    for (const QString &name : names) {
        const QString path = m_directory + QLatin1Char('/') + name;
        total += QFileInfo(path).size();
        full = full || ++count > kMaxTrips || total > kMaxTotalBytes;
        if (!full || name == current)
            continue;
        if (!QFile::remove(path))
            continue;
        m_starts.remove(name);
        log(QStringLiteral("Rimosso il viaggio più vecchio %1 (oltre %2 viaggi o %3 MB)")
                .arg(name)
                .arg(kMaxTrips)
                .arg(kMaxTotalBytes / (1024 * 1024)));
    }
}

QDateTime TripRecorder::recordedStart(const QString &path)
{
    // The first point's time is the receiver's; the header's and the name's are the clock's at
    // the start, which may not have been set yet (a board without a clock of its own).
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray head = file.read(16 * 1024);
        static const QRegularExpression point(QStringLiteral("<trkpt\\b[^>]*>(?:(?!</trkpt>).)*?<time>([^<]*)</time>"),
                                              QRegularExpression::DotMatchesEverythingOption);
        static const QRegularExpression metadata(QStringLiteral("<metadata>(?:(?!</metadata>).)*?<time>([^<]*)</time>"),
                                                 QRegularExpression::DotMatchesEverythingOption);
        const QString text = QString::fromUtf8(head);
        for (const QRegularExpression *pattern : {&point, &metadata}) {
            const QDateTime time = GpxReader::timeFromText(pattern->match(text).captured(1));
            if (time.isValid())
                return time;
        }
    }
    QDateTime named = QDateTime::fromString(QFileInfo(path).fileName().left(19), QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    return named.toUTC();
}

QStringList TripRecorder::tripFiles(const QString &directory)
{
    const QStringList names = tripNames(directory);
    std::vector<std::pair<qint64, QString>> trips;
    trips.reserve(std::size_t(names.size()));
    for (const QString &name : names)
        trips.emplace_back(startKey(recordedStart(directory + QLatin1Char('/') + name)), name);
    return newestFirst(std::move(trips));
}

bool TripRecorder::repairFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return false; // unreadable or not ours to change: left alone
    if (endsWhole(file))
        return true;
    // Cut in place after the last whole point: a copy would need as much free space as the file.
    const qint64 lastPoint = endOfLast(file, "</trkpt>");
    if (lastPoint < 0) {
        file.close();
        log(QStringLiteral("Viaggio interrotto senza punti, rimosso: %1").arg(path));
        QFile::remove(path);
        return false;
    }
    const QByteArray ending = QByteArray("\n") + kTail;
    if (!file.resize(lastPoint) || !file.seek(lastPoint) || file.write(ending) != ending.size() || !syncFile(file)) {
        log(QStringLiteral("Impossibile riparare il viaggio interrotto %1: %2").arg(path, file.errorString()));
        return false;
    }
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
