#include "common/testenv.h"
#include "common/testregistry.h"

#include "gpx/triprecorder.h"
#include "platform/geo.h"
#include "platform/userdefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Fixes along a road, a second apart, with millisecond times as a receiver gives them.
std::vector<LocationFix> drive(int count, double startTime = 1780304400.25)
{
    // The values differ from fix to fix so that a mix-up shows. For i = 2 the speed is 10.74, the
    // course 260.1 and the height 122. Speed only rises, so the last fix is the fastest.
    std::vector<LocationFix> fixes;
    Coordinate at(43.7623421, 7.4417413);
    for (int i = 0; i < count; ++i) {
        LocationFix fix;
        fix.coordinate = at;
        fix.timestamp = startTime + i * 1.001;
        fix.speed = 10.0 + i * 0.37;
        // Without the remainder the course would pass 360: at i = 16 the sum is 362.3, which
        // becomes 2.3.
        fix.course = std::fmod(245.5 + i * 7.3, 360.0);
        // Set even where the accuracy is negative, so that only the accuracy can tell the recorder
        // to leave the height out.
        fix.altitude = 120.0 + i;
        fix.verticalAccuracy = i % 2 ? 5.0 : -1.0; // every other fix without a height
        fix.horizontalAccuracy = 4.0;
        fixes.push_back(fix);
        // Moves on by one second's travel at the current speed and course.
        at = geo::destinationPoint(at, fix.course, fix.speed);
    }
    return fixes;
}

GpxDocument readBack(const QString &path)
{
    Error error;
    auto doc = GpxReader::readFile(path, &error);
    if (!doc)
        qWarning() << error.localizedDescription;
    // An unreadable file gives an empty document after the warning, so a comparison of its points
    // fails in the test that called.
    return doc.value_or(GpxDocument());
}

// The result refers into the document, which must outlive it. A temporary document is fine within
// one expression, but a reference that is kept needs a named one.
const GpxSegment &points(const GpxDocument &doc)
{
    static const GpxSegment none;
    return doc.tracks.empty() || doc.tracks.front().segments.empty() ? none : doc.tracks.front().segments.front();
}

void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    // Without its input file a test would prove nothing, so the whole run is aborted.
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(data);
}

// Files of this process may grow to `bytes` at most while it lives: a write beyond fails as on
// a full disk (EFBIG instead of ENOSPC), a write across the limit is cut short.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &m_saved); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_saved{};
};

// The old umask again when it goes.
class Umask {
public:
    explicit Umask(mode_t mask) : m_saved(::umask(mask)) {}
    ~Umask() { ::umask(m_saved); }
    Umask(const Umask &) = delete;
    Umask &operator=(const Umask &) = delete;

private:
    mode_t m_saved;
};

QFileDevice::Permissions modeOf(const QString &path)
{
    return QFile::permissions(path)
        & (QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup
           | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
           | QFileDevice::ExeOther);
}

ino_t inodeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

class TripRecorderTest : public QObject {
    Q_OBJECT
    std::unique_ptr<TestEnv> m_env;
    QString m_dir;

    // Each call makes a separate recorder on the same directory, settings and clock, as a restart
    // of the program would.
    std::unique_ptr<TripRecorder> recorder()
    {
        return std::make_unique<TripRecorder>(m_dir, m_env->defaults(), m_env->clock());
    }

private slots:
    // Qt Test calls this before each test function, so no files or settings carry over. The
    // directory is derived from the new environment and must therefore be set second.
    void init()
    {
        m_env = std::make_unique<TestEnv>();
        m_dir = TripRecorder::defaultDirectory(m_env->paths());
    }

    void directoryIsInTheDataDir()
    {
        QCOMPARE(m_dir, m_env->dir() + QStringLiteral("/data/trips"));
        // No recorder has been made yet, so the directory must exist without one.
        QVERIFY(QFileInfo(m_dir).isDir());
    }

    // What is read back is what was sent, and the file is whole after every fix.
    void recordedTripReadsBack()
    {
        auto trips = recorder();
        // The title has characters that XML reserves; they must come back unchanged below.
        trips->startTrip(QStringLiteral("Eze <bord de mer> & \"port\""));
        QVERIFY(trips->isRecording());
        const QString path = trips->currentFile();
        QVERIFY2(QRegularExpression(QStringLiteral("/\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}\\.gpx$")).match(path).hasMatch(),
                 qPrintable(path));
        QCOMPARE(QFileInfo(path).fileName(),
                 m_env->clock().currentDateTime().toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + ".gpx");
        // A trip shows where someone has been, so neither the group nor others may read it.
        QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadOther | QFileDevice::ReadGroup), QFileDevice::Permissions());

        const auto fixes = drive(30);
        for (std::size_t i = 0; i < fixes.size(); ++i) {
            trips->addFix(fixes[i]);
            // Reads the file while it is still being recorded: 1 point after the first fix, 18
            // after the one with index 17.
            if (i == 0 || i == 17)
                QCOMPARE(points(readBack(path)).size(), i + 1);
        }
        trips->stopTrip();
        QVERIFY(!trips->isRecording());

        const GpxDocument doc = readBack(path);
        QCOMPARE(doc.version, QStringLiteral("1.1"));
        QCOMPARE(doc.tracks.front().name, QStringLiteral("Navigazione verso Eze <bord de mer> & \"port\""));
        const GpxSegment &read = points(doc);
        QCOMPARE(read.size(), fixes.size());
        for (std::size_t i = 0; i < fixes.size(); ++i) {
            QCOMPARE(read[i].coordinate, fixes[i].coordinate);
            // Times are kept to the millisecond: the second fix, at 1780304401.251 s, must read
            // back as 1780304401251 ms.
            QCOMPARE(read[i].time.toMSecsSinceEpoch(), std::llround(fixes[i].timestamp * 1000));
            // The made-up speeds and courses are never negative, so the -1 put in for a missing
            // value cannot pass by chance.
            QCOMPARE(read[i].speed.value_or(-1), fixes[i].speed);
            QCOMPARE(read[i].course.value_or(-1), fixes[i].course);
            // Fixes with an even index have an accuracy of -1 and must come back without a height.
            QCOMPARE(read[i].elevation.has_value(), fixes[i].verticalAccuracy >= 0);
            if (read[i].elevation)
                QCOMPARE(*read[i].elevation, fixes[i].altitude);
        }
        // Unknown speed and course are left out rather than written as -1.
        auto more = recorder();
        LocationFix bare = fixes.front();
        bare.speed = -1;
        bare.course = -1;
        more->startTrip(QString());
        more->addFix(bare);
        const QString second = more->currentFile();
        // The first file is still in the directory, so the second trip needs another name.
        QVERIFY(second != path);
        more->stopTrip();
        const GpxDocument bareDoc = readBack(second);
        const GpxPoint &p = points(bareDoc).front();
        QVERIFY(!p.speed && !p.course);
    }

    // Free driving only with the setting; a navigation closes a free trip and starts its own.
    void freeDrivingFollowsTheSetting()
    {
        auto trips = recorder();
        const auto fixes = drive(6);
        trips->addFix(fixes[0]);
        QVERIFY(!trips->isRecording());
        QVERIFY(TripRecorder::tripFiles(m_dir).isEmpty());

        // Set while the recorder is alive: the next fix must follow the new value without a
        // restart.
        m_env->defaults().setBool(QString::fromLatin1(kPrefRecordTrips), true);
        // This fix both starts the free trip and is its first point, so the trip ends up with
        // fixes 1 and 2.
        trips->addFix(fixes[1]);
        QVERIFY(trips->isRecording());
        const QString free = trips->currentFile();
        trips->addFix(fixes[2]);

        trips->startTrip(QStringLiteral("Eze"));
        const QString navigation = trips->currentFile();
        QVERIFY(navigation != free);
        QVERIFY2(navigation.endsWith(QStringLiteral("_2.gpx")), qPrintable(navigation)); // same second
        trips->addFix(fixes[3]);
        // A navigation is recorded whatever the setting.
        m_env->defaults().setBool(QString::fromLatin1(kPrefRecordTrips), false);
        // Fixes 3 and 4 go to the navigation. Fix 5 comes after its end with the setting off, so
        // it starts nothing.
        trips->addFix(fixes[4]);
        trips->stopTrip();
        trips->addFix(fixes[5]);
        QVERIFY(!trips->isRecording());

        QCOMPARE(points(readBack(free)).size(), std::size_t(2));
        QCOMPARE(readBack(free).tracks.front().name, QStringLiteral("Guida libera"));
        QCOMPARE(points(readBack(navigation)).size(), std::size_t(2));
        // The list is newest first; of two trips in the same second, the one with the suffix
        // counts as newer.
        QCOMPARE(TripRecorder::tripFiles(m_dir), QStringList({QFileInfo(navigation).fileName(), QFileInfo(free).fileName()}));

        // Turned off during free driving: that trip ends.
        m_env->defaults().setBool(QString::fromLatin1(kPrefRecordTrips), true);
        // Moves the clock on so that the next trip gets a name from another minute.
        m_env->clock().advance(60);
        trips->addFix(fixes[0]);
        QVERIFY(trips->isRecording());
        m_env->defaults().setBool(QString::fromLatin1(kPrefRecordTrips), false);
        trips->addFix(fixes[1]);
        QVERIFY(!trips->isRecording());
    }

    void tripWithoutFixesLeavesNoFile()
    {
        auto trips = recorder();
        trips->startTrip(QStringLiteral("Eze"));
        // The file is there from the start of the trip, before any fix, so it has to be removed
        // when none arrives.
        const QString path = trips->currentFile();
        QVERIFY(QFile::exists(path));
        trips->stopTrip();
        QVERIFY(!QFile::exists(path));
    }

    // A trip cut in the middle of a point (the program killed while writing, and the power cut
    // leaving a run of zeros after it) is closed after its last whole point by the next recorder,
    // in place: the same file, no copy of it beside.
    void cutFileRepaired()
    {
        QString path;
        {
            auto trips = recorder();
            trips->startTrip(QStringLiteral("Eze"));
            for (const LocationFix &fix : drive(10))
                trips->addFix(fix);
            path = trips->currentFile();
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray whole = f.readAll();
        f.close();
        const qsizetype lastPoint = whole.lastIndexOf("<trkpt");
        writeFile(path, whole.left(lastPoint + 40) + QByteArray(200 * 1024, '\0')); // inside the tenth point
        const ino_t inode = inodeOf(path);
        Error error;
        QVERIFY(!GpxReader::readFile(path, &error));

        // Another cut file: only the header survived, so nothing worth keeping.
        const QString empty = m_dir + QStringLiteral("/2020-01-01_10-00-00.gpx");
        writeFile(empty, whole.left(whole.indexOf("<trkseg>") + 3));
        // A file that is no trip of ours is never touched.
        const QString foreign = m_dir + QStringLiteral("/planned.gpx");
        writeFile(foreign, "<gpx");

        LogCapture log;
        auto next = recorder();
        const GpxDocument doc = readBack(path);
        QCOMPARE(points(doc).size(), std::size_t(9));
        QCOMPARE(points(doc).back().coordinate, drive(10)[8].coordinate);
        QCOMPARE(inodeOf(path), inode);
        QVERIFY(log.contains(QStringLiteral("[TripRecorder] Viaggio interrotto riparato: ") + path));
        QVERIFY(!QFile::exists(empty));
        QVERIFY(QFile::exists(foreign));
        // The repaired trip goes on being listed and summarized.
        QCOMPARE(TripRecorder::tripFiles(m_dir), QStringList{QFileInfo(path).fileName()});
    }

    // Beyond 100 trips, or beyond 500 MB, the oldest go; never the one being written.
    void oldestRemoved()
    {
        // Closed properly and with one point, so that the repair has no reason to change or delete
        // it.
        const QByteArray trip = "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"></trkpt>\n    </trkseg>\n  </trk>\n</gpx>\n";
        QDateTime day(QDate(2025, 3, 1), QTime(8, 0));
        QStringList names;
        for (int i = 0; i < 102; ++i) {
            names << day.addSecs(i * 3600).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + ".gpx";
            writeFile(m_dir + '/' + names.last(), trip);
        }
        auto trips = recorder();
        QStringList kept = TripRecorder::tripFiles(m_dir);
        QCOMPARE(kept.size(), TripRecorder::kMaxTrips);
        // Of the 102 files the two oldest, names[0] and names[1], are gone. As the list is newest
        // first, its last entry is names[2].
        QCOMPARE(kept.last(), names[2]);

        // Two sparse trips of 300 MB each: the older one goes when they pass 500 MB together.
        for (const QString &name : kept)
            QFile::remove(m_dir + '/' + name);
        // Writes the header and the point, jumps ahead and writes the closing tags, so the file
        // counts as just over 300 MB but still ends like a finished trip. Where the file system
        // supports sparse files, the gap takes up hardly any disk space.
        auto writeLarge = [&](const QString &name) {
            QFile f(m_dir + '/' + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(trip.left(trip.indexOf('\n') + 1));
            QVERIFY(f.seek(300LL * 1024 * 1024));
            f.write(trip.mid(trip.indexOf('\n') + 1));
        };
        writeLarge(QStringLiteral("2025-01-01_08-00-00.gpx"));
        writeLarge(QStringLiteral("2025-01-02_08-00-00.gpx"));
        // Puts the new trip after both large ones by name. Together they exceed 500 MB; with the
        // older one gone, the other and the new trip fit.
        m_env->clock().set(QDateTime(QDate(2026, 1, 1), QTime(9, 0)).toSecsSinceEpoch());
        trips->startTrip(QStringLiteral("Eze"));
        trips->addFix(drive(1).front());
        QCOMPARE(TripRecorder::tripFiles(m_dir),
                 QStringList({QFileInfo(trips->currentFile()).fileName(), QStringLiteral("2025-01-02_08-00-00.gpx")}));
    }

    // A write that fails (the disk full) leaves the trip ending at its last whole point and
    // closed; the recording stops, said once, and no other trip is tried meanwhile.
    void fullDiskDuringATrip()
    {
        m_env->defaults().setBool(QString::fromLatin1(kPrefRecordTrips), true);
        auto trips = recorder();
        QStringList stops;
        trips->setStopObserver([&](const QString &reason) { stops << reason; });
        const auto fixes = drive(12);
        for (int i = 0; i < 5; ++i)
            trips->addFix(fixes[i]);
        const QString path = trips->currentFile();
        LogCapture log;
        {
            FileSizeLimit full(QFileInfo(path).size() + 40); // the sixth point is cut in the middle
            trips->addFix(fixes[5]);
        }
        QVERIFY(!trips->isRecording());
        QCOMPARE(stops.size(), 1);
        QVERIFY2(stops.front().contains(path), qPrintable(stops.front()));
        const GpxDocument doc = readBack(path);
        QCOMPARE(points(doc).size(), std::size_t(5));
        QCOMPARE(points(doc).back().coordinate, fixes[4].coordinate);
        // The next fixes open nothing while "record trips" stays on.
        for (int i = 6; i < 10; ++i) {
            m_env->clock().advance(1);
            trips->addFix(fixes[i]);
        }
        QVERIFY(!trips->isRecording());
        QCOMPARE(TripRecorder::tripFiles(m_dir).size(), 1);
        QCOMPARE(log.lines().filter(QStringLiteral("registrazione interrotta")).size(), 1);
        QCOMPARE(stops.size(), 1);
        // Turned off and on again, or a navigation, records again.
        m_env->defaults().setBool(QString::fromLatin1(kPrefRecordTrips), false);
        trips->addFix(fixes[10]);
        m_env->defaults().setBool(QString::fromLatin1(kPrefRecordTrips), true);
        trips->addFix(fixes[11]);
        QVERIFY(trips->isRecording());
    }

    // A disk full from the start: one try and one notice, not a file made and removed for every fix.
    void fullDiskFromTheStart()
    {
        m_env->defaults().setBool(QString::fromLatin1(kPrefRecordTrips), true);
        auto trips = recorder();
        int stops = 0;
        trips->setStopObserver([&](const QString &) { ++stops; });
        LogCapture log;
        {
            FileSizeLimit full(0);
            for (const LocationFix &fix : drive(10)) {
                m_env->clock().advance(1);
                trips->addFix(fix);
            }
        }
        QVERIFY(!trips->isRecording());
        QCOMPARE(stops, 1);
        QVERIFY(TripRecorder::tripFiles(m_dir).isEmpty());
        QCOMPARE(log.lines().filter(QStringLiteral("[TripRecorder] ")).size(), 1);
        // A navigation tries again.
        trips->startTrip(QStringLiteral("Eze"));
        QVERIFY(trips->isRecording());
    }

    // What was written reaches the disk at least every 10 s of driving, and at the end.
    void syncedEveryTenSeconds()
    {
        auto trips = recorder();
        trips->startTrip(QStringLiteral("Eze"));
        const auto fixes = drive(25);
        QList<qint64> onDisk;
        for (const LocationFix &fix : fixes) {
            m_env->clock().advance(1);
            trips->addFix(fix);
            onDisk << trips->pointsOnDisk();
        }
        for (qsizetype i = 0; i < onDisk.size(); ++i)
            QVERIFY2(i + 1 - onDisk[i] <= 10, qPrintable(QStringLiteral("point %1: %2 on the disk").arg(i + 1).arg(onDisk[i])));
        QCOMPARE(onDisk[9], 10);
        QCOMPARE(onDisk[10], 10);
    }

    // Trip files are the user's only from their first moment, in a folder of the user's only.
    void privateFiles()
    {
        const Umask open(0);
        QFile::setPermissions(m_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                         | QFileDevice::ReadOther | QFileDevice::ExeOther);
        const QString fresh = m_env->dir() + QStringLiteral("/fresh/trips");
        for (const QString &dir : {m_dir, fresh}) {
            TripRecorder trips(dir, m_env->defaults(), m_env->clock());
            QCOMPARE(modeOf(dir), QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
            trips.startTrip(QStringLiteral("Eze"));
            QCOMPARE(modeOf(trips.currentFile()), QFileDevice::ReadUser | QFileDevice::WriteUser);
        }
    }

    // The oldest trips go by when they were recorded: a trip whose name comes from a clock not
    // yet set (1970) but whose points carry the receiver's times is recent, and stays.
    void oldestByRecordedStart()
    {
        auto trip = [](const QDateTime &start) {
            return QByteArray("<gpx><metadata><time>") + start.toString(Qt::ISODate).toLatin1()
                + "</time></metadata><trk><trkseg><trkpt lat=\"1\" lon=\"2\"><time>"
                + start.addSecs(5).toString(Qt::ISODate).toLatin1() + "</time></trkpt>\n    </trkseg>\n  </trk>\n</gpx>\n";
        };
        const QDateTime day(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC);
        QStringList names;
        for (int i = 0; i < 100; ++i) {
            names << day.addSecs(i * 3600).toLocalTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + ".gpx";
            writeFile(m_dir + '/' + names.last(), trip(day.addSecs(i * 3600)));
        }
        const QString unset = QStringLiteral("1970-01-01_01-00-00.gpx");
        QByteArray recent = trip(QDateTime(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC));
        recent.replace("2026-05-01T09:00:00Z</time></metadata>", "1970-01-01T00:00:00Z</time></metadata>");
        writeFile(m_dir + '/' + unset, recent);
        auto trips = recorder();
        const QStringList kept = TripRecorder::tripFiles(m_dir);
        QCOMPARE(kept.size(), TripRecorder::kMaxTrips);
        QCOMPARE(kept.front(), unset);
        QVERIFY(!kept.contains(names.front()));
        QCOMPARE(kept.last(), names[1]);
    }

    // A trip this recorder wrote while the clock was not yet set counts by its first point's time
    // when the next trip starts, as it would after a restart.
    void ownTripByItsFirstPoint()
    {
        const QByteArray trip = "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"></trkpt>\n    </trkseg>\n  </trk>\n</gpx>\n";
        const QDateTime day(QDate(2025, 3, 1), QTime(8, 0));
        QStringList names;
        for (int i = 0; i < TripRecorder::kMaxTrips - 1; ++i) {
            names << day.addSecs(i * 3600).toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + ".gpx";
            writeFile(m_dir + '/' + names.last(), trip);
        }
        m_env->clock().set(2 * 86400); // January 1970 in any zone
        auto trips = recorder();
        trips->startTrip(QStringLiteral("Eze"));
        const QString unset = QFileInfo(trips->currentFile()).fileName();
        QVERIFY2(unset.startsWith(QStringLiteral("1970-")), qPrintable(unset));
        trips->addFix(drive(1, QDateTime(QDate(2026, 5, 1), QTime(9, 0), Qt::UTC).toSecsSinceEpoch()).front());
        trips->stopTrip();
        m_env->clock().set(QDateTime(QDate(2026, 5, 1), QTime(10, 0), Qt::UTC).toSecsSinceEpoch());
        trips->startTrip(QStringLiteral("Nizza"));
        const QStringList kept = TripRecorder::tripFiles(m_dir);
        QCOMPARE(kept.size(), TripRecorder::kMaxTrips);
        QCOMPARE(kept.mid(0, 2), QStringList({QFileInfo(trips->currentFile()).fileName(), unset}));
        QVERIFY(!kept.contains(names.front()));
    }

    void summary()
    {
        auto trips = recorder();
        trips->startTrip(QStringLiteral("Eze"));
        const auto fixes = drive(20);
        for (const LocationFix &fix : fixes)
            trips->addFix(fix);
        const QString path = trips->currentFile();
        trips->stopTrip();
        // Summarizes what was read from the file, so the expected values below also depend on
        // writing and reading.
        const TripSummary s = summarizeTrip(readBack(path));
        QCOMPARE(s.name, QStringLiteral("Navigazione verso Eze"));
        QCOMPARE(s.points, std::size_t(20));
        QCOMPARE(s.start.toMSecsSinceEpoch(), std::llround(fixes.front().timestamp * 1000));
        QCOMPARE(s.end.toMSecsSinceEpoch(), std::llround(fixes.back().timestamp * 1000));
        // Twenty points have 19 intervals of 1.001 s, so 19.019 s. The tolerance covers the
        // rounding of both times to milliseconds.
        QVERIFY(qAbs(s.duration - 19 * 1.001) < 0.002);
        QCOMPARE(s.topSpeed, fixes.back().speed);
        double distance = 0;
        // The length is the sum over consecutive fixes; on this curving drive the straight line
        // from first to last would be shorter.
        for (std::size_t i = 1; i < fixes.size(); ++i)
            distance += geo::distance(fixes[i - 1].coordinate, fixes[i].coordinate);
        QVERIFY(qAbs(s.distance - distance) < 0.01);
    }
};

TREVALO_TEST(TripRecorderTest)
#include "test_triprecorder.moc"
