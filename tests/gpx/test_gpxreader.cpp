/*
 * Checks how GpxReader turns GPX 1.0 and 1.1 text into a GpxDocument and how it reports what it
 * refuses. Tabled cases are rows of a _data slot, which QTest feeds one by one to the slot of the
 * same name. Input comes from the shared folder, the fixtures, a temp dir, or small documents
 * built in memory on a common header. A successful read is judged by its counts, names,
 * coordinates and times, a refused one by the code and text in its Error.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "gpx/gpxreader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <ctime>

namespace {

// A missing file ends the whole run through qFatal, because this is called while rows are being
// built, where an empty array would pass for real test data.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing file %s", qPrintable(path));
    return f.readAll();
}

// Segments summed over the tracks, so 2 tracks holding 4 segments between them give 4.
std::size_t segmentCount(const GpxDocument &doc)
{
    std::size_t n = 0;
    for (const GpxTrack &t : doc.tracks)
        n += t.segments.size();
    return n;
}

// The namespaces filled in: written out in a literal, their "//" would end moc's reading of this file.
QByteArray gpxText(QByteArray text)
{
    // The parameter is a copy, so the chained replacements edit it in place without touching the
    // caller's text. A placeholder that does not occur is simply left out of account.
    return text.replace("{gpx11}", GpxReader::kNamespace11)
        .replace("{gpx10}", GpxReader::kNamespace10)
        .replace("{tpx2}", GpxReader::kTrackPointExtensionV2);
}

const QByteArray kHeader11 = gpxText(R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="test" xmlns="{gpx11}">
)");

} // namespace

class GpxReaderTest : public QObject {
    Q_OBJECT
private slots:
    // Third-party files as an online editor writes them, read where they lie.
    void realFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("tracks");
        QTest::addColumn<int>("segments");
        QTest::addColumn<int>("trackPoints");
        QTest::addColumn<int>("waypoints");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("timed");
        QTest::newRow("simple") << "gpxstudio-simple.gpx" << 1 << 1 << 80 << 0 << "simple" << false;
        QTest::newRow("heart rate extensions") << "gpxstudio-with_hr.gpx" << 1 << 1 << 80 << 0 << "with_hr" << false;
        QTest::newRow("segments") << "gpxstudio-with_segments.gpx" << 1 << 2 << 77 << 0 << "with_segments" << false;
        QTest::newRow("times") << "gpxstudio-with_time.gpx" << 1 << 1 << 80 << 0 << "with_time" << true;
        // The segment and point columns are totals over the tracks: 4 segments and 79 points in
        // the 2 tracks together.
        QTest::newRow("tracks and segments")
            << "gpxstudio-with_tracks_and_segments.gpx" << 2 << 4 << 79 << 0 << "with_tracks_and_segments" << true;
        QTest::newRow("waypoint") << "gpxstudio-with_waypoint.gpx" << 1 << 1 << 80 << 1 << "with_waypoint" << false;
    }
    void realFiles()
    {
        QFETCH(QString, file);
        QFETCH(int, tracks);
        QFETCH(int, segments);
        QFETCH(int, trackPoints);
        QFETCH(int, waypoints);
        QFETCH(QString, name);
        QFETCH(bool, timed);
        // The path is empty when the shared folder is absent; the row is then skipped, not failed,
        // so the suite also runs without those files.
        const QString dir = sharedPath(QStringLiteral("realdata/gpx"));
        if (dir.isEmpty() || !QFile::exists(dir + QLatin1Char('/') + file))
            QSKIP("../shared/realdata/gpx is absent: the third-party GPX files are not read");
        Error error;
        const auto doc = GpxReader::readFile(dir + QLatin1Char('/') + file, &error);
        QVERIFY2(doc, qPrintable(error.localizedDescription));
        QCOMPARE(doc->version, QStringLiteral("1.1"));
        QCOMPARE(doc->name, name);
        QCOMPARE(int(doc->tracks.size()), tracks);
        QCOMPARE(int(segmentCount(*doc)), segments);
        // pointCount() takes in the waypoints, so they are subtracted to leave the track points:
        // the waypoint row has 81 - 1 = 80. The casts to int keep the subtraction signed.
        QCOMPARE(int(doc->pointCount()) - int(doc->waypoints.size()), trackPoints);
        QCOMPARE(int(doc->waypoints.size()), waypoints);
        QVERIFY(doc->routes.empty());
        // The files of all six rows start at the same point, so one set of numbers serves them
        // all.
        const GpxPoint &first = doc->tracks.front().segments.front().front();
        QCOMPARE(first.coordinate, Coordinate(50.790867, 4.404968));
        // The -1 stands for a missing elevation, so its absence shows up as a failed comparison
        // with 109.
        QCOMPARE(first.elevation.value_or(-1), 109.0);
        QCOMPARE(first.time.isValid(), timed);
        // True for one row only; front() on the empty list of the others would be undefined
        // behaviour.
        if (waypoints) {
            QCOMPARE(doc->waypoints.front().name, QStringLiteral("Waypoint"));
            QCOMPARE(doc->waypoints.front().coordinate.latitude, 50.7836710064975);
        }
        if (tracks == 2) {
            QCOMPARE(doc->tracks[0].name, QStringLiteral("track 1"));
            QCOMPARE(doc->tracks[1].name, QStringLiteral("track 2"));
        }
        // The heart-rate extension is skipped without leaving anything behind.
        QVERIFY(!first.speed && !first.course);
    }

    void fixtureFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("version");
        QTest::newRow("route 1.1") << "monaco-hills-to-eze-route.gpx" << "1.1";
        QTest::newRow("route 1.0") << "monaco-hills-to-eze-route-gpx10.gpx" << "1.0";
    }
    void fixtureFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, version);
        Error error;
        const auto doc = GpxReader::readFile(fixturePath(QStringLiteral("gpx/") + file), &error);
        QVERIFY2(doc, qPrintable(error.localizedDescription));
        // Both files hold the same route, so everything but the version must come out equal
        // whichever GPX namespace was read.
        QCOMPARE(doc->version, version);
        QCOMPARE(doc->routes.size(), std::size_t(1));
        const GpxRoute &route = doc->routes.front();
        QCOMPARE(route.name, QStringLiteral("Monaco hills to Eze coast"));
        QCOMPARE(route.points.size(), std::size_t(10));
        QCOMPARE(route.points.front().coordinate, Coordinate(43.762342, 7.441741));
        QCOMPARE(route.points.back().coordinate, Coordinate(43.716224, 7.351074));
        QCOMPARE(route.points[3].name, QStringLiteral("P3"));
        QVERIFY(doc->tracks.empty());
    }

    void fixtureTrack()
    {
        Error error;
        const auto doc = GpxReader::readFile(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-track.gpx")), &error);
        QVERIFY2(doc, qPrintable(error.localizedDescription));
        QCOMPARE(doc->name, QStringLiteral("Monaco hills to Eze coast"));
        QCOMPARE(doc->tracks.size(), std::size_t(1));
        const GpxSegment &points = doc->tracks.front().segments.front();
        // Equal counts mean that the first segment holds every point that was read, with no
        // waypoint, route point or second segment beside it.
        QCOMPARE(points.size(), doc->pointCount());
        QCOMPARE(points.size(), std::size_t(758));
        QCOMPARE(points.front().time, QDateTime(QDate(2026, 6, 1), QTime(9, 0), Qt::UTC));
        // The second point lies 3.7 s after the first, which shows that fractions of a second
        // survive as milliseconds.
        QCOMPARE(points[1].time, QDateTime(QDate(2026, 6, 1), QTime(9, 0, 3, 700), Qt::UTC));
        QCOMPARE(points.back().coordinate, Coordinate(43.716224, 7.351074));
    }

    // Speed and course of GPX 1.0 points and of the track point extension; any other extension,
    // even one with GPX-like element names, changes nothing.
    void extensions()
    {
        // Holds decoys beside the real values. The track's "not mine" name and the trkpt at 9,9
        // are in the default GPX namespace, so only their place inside an extensions element tells
        // them from genuine ones. The second point carries an unknown element in place of
        // extensions.
        const QByteArray gpx11 = kHeader11 + R"(<metadata><name>Doc</name><extensions><x:name xmlns:x="urn:x">Wrong</x:name></extensions></metadata>
<trk><name>T</name><extensions><name>not mine</name></extensions><trkseg>
<trkpt lat="1.5" lon="2.5"><time>2026-01-02T03:04:05Z</time><extensions>
  <gpxtpx:TrackPointExtension xmlns:gpxtpx="{tpx2}">
    <gpxtpx:hr>120</gpxtpx:hr><gpxtpx:speed>13.5</gpxtpx:speed><gpxtpx:course>271.25</gpxtpx:course>
  </gpxtpx:TrackPointExtension>
  <y:deep xmlns:y="urn:y"><y:deeper><trkpt lat="9" lon="9"/></y:deeper></y:deep>
</extensions></trkpt>
<trkpt lat="1.6" lon="2.6"><unknown>skipped</unknown></trkpt>
</trkseg></trk></gpx>)";
        Error error;
        // The header already has its namespace; gpxText() is still needed here for the {tpx2}
        // placeholder.
        auto doc = GpxReader::readData(gpxText(gpx11), QStringLiteral("ext.gpx"), &error);
        QVERIFY2(doc, qPrintable(error.localizedDescription));
        QCOMPARE(doc->name, QStringLiteral("Doc"));
        QCOMPARE(doc->tracks.front().name, QStringLiteral("T"));
        const GpxSegment &seg = doc->tracks.front().segments.front();
        // A third point here would be the one nested in the foreign extension.
        QCOMPARE(seg.size(), std::size_t(2));
        QCOMPARE(seg[0].speed.value_or(-1), 13.5);
        QCOMPARE(seg[0].course.value_or(-1), 271.25);
        QCOMPARE(seg[0].time, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
        // Values belong to their own point: the 13.5 of the first must not carry over to the next.
        QVERIFY(!seg[1].speed);

        // In GPX 1.0 the document name sits directly under gpx, with no metadata element, and
        // speed and course are direct children of the point, with no extension around them.
        const QByteArray gpx10 = R"(<?xml version="1.0"?>
<gpx version="1.0" xmlns="{gpx10}"><name>Old</name>
<trk><trkseg><trkpt lat="-33.9" lon="151.2"><ele>12</ele><speed>8.25</speed><course>90</course></trkpt></trkseg></trk></gpx>)";
        doc = GpxReader::readData(gpxText(gpx10), QStringLiteral("old.gpx"), &error);
        QVERIFY2(doc, qPrintable(error.localizedDescription));
        QCOMPARE(doc->version, QStringLiteral("1.0"));
        QCOMPARE(doc->name, QStringLiteral("Old"));
        const GpxPoint &p = doc->tracks.front().segments.front().front();
        QCOMPARE(p.speed.value_or(-1), 8.25);
        QCOMPARE(p.course.value_or(-1), 90.0);
        QCOMPARE(p.elevation.value_or(-1), 12.0);
    }

    // GPX times are UTC unless they give a zone; read in a zone far from UTC to tell them apart.
    void times_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected");
        const QDate day(2026, 1, 2);
        QTest::newRow("no zone") << "2026-01-02T03:04:05" << QDateTime(day, QTime(3, 4, 5), Qt::UTC);
        // A July date, when Los Angeles is on summer time: read as local time it would be 7 hours
        // off instead of the 8 of the January rows.
        QTest::newRow("no zone, milliseconds") << "2026-07-02T03:04:05.250" << QDateTime(QDate(2026, 7, 2), QTime(3, 4, 5, 250), Qt::UTC);
        // One decimal means tenths: .5 is 500 ms, not 5 ms.
        QTest::newRow("no zone, one decimal") << "2026-01-02T03:04:05.5" << QDateTime(day, QTime(3, 4, 5, 500), Qt::UTC);
        QTest::newRow("Z") << "2026-01-02T03:04:05Z" << QDateTime(day, QTime(3, 4, 5), Qt::UTC);
        // The offset is taken off to reach UTC: 03:04:05.750 less 2 hours is 01:04:05.750.
        QTest::newRow("offset") << "2026-01-02T03:04:05.750+02:00" << QDateTime(day, QTime(1, 4, 5, 750), Qt::UTC);
        // A negative offset is added and may cross midnight: 23:04:05 plus 5:30 is 04:34:05 on 3
        // January.
        QTest::newRow("negative offset") << "2026-01-02T23:04:05-05:30" << QDateTime(QDate(2026, 1, 3), QTime(4, 34, 5), Qt::UTC);
        QTest::newRow("spaces around") << "  2026-01-02T03:04:05Z\n" << QDateTime(day, QTime(3, 4, 5), Qt::UTC);
        // An unusable time is expected as an invalid QDateTime; the file as a whole must still be
        // read.
        QTest::newRow("no such month") << "2026-13-02T03:04:05Z" << QDateTime();
        QTest::newRow("not a time") << "yesterday" << QDateTime();
    }
    void times()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        // Kept to put the zone back afterwards; null means that TZ was not set, and it is then
        // removed again.
        const QByteArray zone = qgetenv("TZ");
        qputenv("TZ", "America/Los_Angeles");
        // Makes the C library take over the changed TZ; it is called again once the old value is
        // back.
        tzset();
        const QByteArray gpx = kHeader11 + "<wpt lat=\"1\" lon=\"2\"><time>" + text.toUtf8() + "</time></wpt></gpx>";
        Error error;
        const auto doc = GpxReader::readData(gpx, QStringLiteral("times.gpx"), &error);
        // Restored before the first check, because a failing QVERIFY2 returns from the slot at
        // once and would leave the later tests in the Los Angeles zone.
        if (zone.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", zone);
        tzset();
        QVERIFY2(doc, qPrintable(error.localizedDescription));
        const QDateTime time = doc->waypoints.front().time;
        QCOMPARE(time.isValid(), expected.isValid());
        if (expected.isValid()) {
            // Compares the instants; the spec is checked on its own because the same instant could
            // also be held as local time.
            QCOMPARE(time.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
            QCOMPARE(time.timeSpec(), Qt::UTC);
        }
    }

    // Each refusal names the file and the problem.
    void brokenFiles_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("problem");
        const QByteArray route = readBytes(fixturePath(QStringLiteral("gpx/monaco-hills-to-eze-route.gpx")));
        // Half of a well-formed file: the elements still open at the cut are never closed.
        QTest::newRow("truncated") << route.left(route.size() / 2) << int(GpxReader::NotXml) << "non è un file XML valido";
        QTest::newRow("not xml") << QByteArray("lat,lon\n43.7,7.4\n") << int(GpxReader::NotXml) << "non è un file XML";
        QTest::newRow("empty") << QByteArray() << int(GpxReader::NotXml) << "non è un file XML";
        // XML allows a single root element, so a complete route followed by a second one is
        // refused as a whole.
        QTest::newRow("junk after the root") << route + "<gpx/>" << int(GpxReader::NotXml) << "non è un file XML valido";
        QTest::newRow("wrong root")
            << QByteArray(R"(<?xml version="1.0"?><kml xmlns="urn:kml"><Document/></kml>)")
            << int(GpxReader::NotGpx) << "l'elemento principale è «kml";
        // The root has the right name but a foreign namespace, so the name alone does not make a
        // file GPX.
        QTest::newRow("gpx of another namespace") << QByteArray(R"(<gpx xmlns="urn:other"><wpt lat="1" lon="2"/></gpx>)")
                                                  << int(GpxReader::NotGpx) << "non è un file GPX";
        // Well-formed GPX whose track segment and route are both empty; it has a code of its own,
        // apart from the format errors.
        QTest::newRow("no points") << kHeader11 + "<trk><name>x</name><trkseg/></trk><rte/></gpx>"
                                   << int(GpxReader::NoPoints) << "non contiene punti";
        // Latitude ends at 90. The message must give the line, 3 here since the header fills two,
        // and quote the value as written.
        QTest::newRow("latitude out of range") << kHeader11 + R"(<wpt lat="91.0" lon="7"/></gpx>)"
                                               << int(GpxReader::BadCoordinate) << "riga 3 (lat \"91.0\"";
        // Just below the lower bound of -180, so the check must cover the negative side too.
        QTest::newRow("longitude out of range") << kHeader11 + R"(<trk><trkseg><trkpt lat="43" lon="-180.5"/></trkseg></trk></gpx>)"
                                                << int(GpxReader::BadCoordinate) << "lon \"-180.5\"";
        QTest::newRow("coordinate not a number") << kHeader11 + R"(<rte><rtept lat="north" lon="7"/></rte></gpx>)"
                                                 << int(GpxReader::BadCoordinate) << "coordinate non valide";
        // A missing latitude is expected to be refused like an unreadable one, not taken as 0.
        QTest::newRow("coordinate missing") << kHeader11 + R"(<rte><rtept lon="7"/></rte></gpx>)"
                                            << int(GpxReader::BadCoordinate) << "coordinate non valide";
    }
    void brokenFiles()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        QFETCH(QString, problem);
        // The data goes through a real file because the message must contain its path. The
        // directory is removed with its content when the slot ends.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("broken.gpx"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
        // Flushes the buffered bytes to disk; without it the reader could find the file still
        // empty.
        f.close();
        Error error;
        QVERIFY(!GpxReader::readFile(path, &error));
        QCOMPARE(error.domain, QStringLiteral("GpxReader"));
        QCOMPARE(error.code, code);
        // The path and the problem are checked separately, so the wording around them is free to
        // change.
        QVERIFY2(error.localizedDescription.contains(path), qPrintable(error.localizedDescription));
        QVERIFY2(error.localizedDescription.contains(problem), qPrintable(error.localizedDescription));
    }

    void missingFile()
    {
        Error error;
        QVERIFY(!GpxReader::readFile(QStringLiteral("/nonexistent/trip.gpx"), &error));
        // Failing to open has its own code, so callers can tell an absent file from one with bad
        // content.
        QCOMPARE(error.code, int(GpxReader::CannotOpen));
        QVERIFY(error.localizedDescription.contains(QStringLiteral("/nonexistent/trip.gpx")));
    }

    // Refused by its size before a byte is read: a sparse file costs no disk.
    void hugeFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("huge.gpx"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(kHeader11);
        // One byte over the limit. Growing the file past its header leaves a gap that reads as
        // zero bytes.
        QVERIFY(f.resize(GpxReader::kMaxFileBytes + 1));
        f.close();
        Error error;
        QVERIFY(!GpxReader::readFile(path, &error));
        QCOMPARE(error.code, int(GpxReader::TooLarge));
        QVERIFY2(error.localizedDescription.contains(path) && error.localizedDescription.contains(QStringLiteral("50 MB")),
                 qPrintable(error.localizedDescription));
        // Exactly 50 MB is still read (and found to be no GPX).
        QVERIFY(QFile::resize(path, GpxReader::kMaxFileBytes));
        QVERIFY(!GpxReader::readFile(path, &error));
        // Zero bytes are not allowed in XML, so the parser gives up at the gap. Getting NotXml
        // instead of TooLarge shows that the limit itself is still accepted.
        QCOMPARE(error.code, int(GpxReader::NotXml));
    }
};

// The class is declared in a source file, so the moc output for its Q_OBJECT has to be included
// here, after the definition.
TREVALO_TEST(GpxReaderTest)
#include "test_gpxreader.moc"
