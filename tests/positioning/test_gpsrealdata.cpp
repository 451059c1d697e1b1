/*
 * Checks how recorded GPS streams are read, split into timed epochs and replayed through the
 * pipeline. The first class parses short texts held in the code and looks at epochs, detected
 * kinds and error messages. The second loads real receiver logs, replays them on a fake clock and
 * checks the fixes the pipeline delivers. Those logs live outside the test, so its slots skip
 * themselves when the files are absent.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/clock.h"
#include "platform/geo.h"
#include "positioning/gpspayloadpipeline.h"
#include "positioning/gpsstreamfile.h"

#include <QDir>
#include <QTest>

namespace {
struct Replayed {
    std::vector<NetworkGPSFix> fixes;
    NetworkGPSCounters counters;
};

// Loads one log and gathers what the pipeline delivers for it. A file that can't be loaded gives
// an empty result, which the minimum fix count in movingLogs turns into a failure.
Replayed replayFile(const QString &path)
{
    Replayed r;
    QString error;
    const auto stream = GPSStreamFile::load(path, GPSLineFormat::NMEA, &error);
    if (!stream)
        return r;
    // The pipeline and replay must share this one clock: the pipeline measures the gaps between
    // fixes on it, so the log's timing has to reach it there.
    FakeClock clock;
    GPSPayloadPipeline pipeline(clock);
    pipeline.setSink([&](const NetworkGPSFix &f) { r.fixes.push_back(f); });
    GPSStreamFile::replay(*stream, pipeline, clock);
    r.counters = pipeline.counters();
    return r;
}
} // namespace

class GPSStreamFileTest : public QObject {
    Q_OBJECT
private slots:
    void nmeaTime_data()
    {
        QTest::addColumn<QByteArray>("sentence");
        QTest::addColumn<double>("seconds");
        // Seconds since midnight: 12 * 3600 + 35 * 60 + 19 = 45319.
        QTest::newRow("RMC") << QByteArray("$GPRMC,123519,A,4807.038,N") << 45319.0;
        QTest::newRow("GGA with fraction") << QByteArray("$GNGGA,000941.50,4404.1,N") << 581.5;
        // ZDA does carry a time, but this function doesn't take it from there.
        QTest::newRow("other sentence") << QByteArray("$GPZDA,005947.00,08,07,2010") << -1.0;
        QTest::newRow("empty time") << QByteArray("$GPRMC,,V,,,,") << -1.0;
        QTest::newRow("garbage time") << QByteArray("$GPRMC,99aa99,A") << -1.0;
        // Six proper digits are not enough; the hour must exist too.
        QTest::newRow("hour 25") << QByteArray("$GPRMC,250000,A") << -1.0;
    }
    void nmeaTime()
    {
        QFETCH(QByteArray, sentence);
        QFETCH(double, seconds);
        // No time becomes -1, which can't be mistaken for a real time of day.
        QCOMPARE(GPSStreamFile::nmeaTime(sentence).value_or(-1.0), seconds);
    }

    void epochs()
    {
        // The times run across midnight, and sentences without a time stand both before the first
        // RMC and between the epochs.
        const QByteArray data = "# comment\n"
                                "$GPGSV,1,1,00*79\n"
                                "$GPRMC,235959,A,4500.0,N,00736.0,E,1,1\r\n"
                                "$GPGGA,235959,4500.0,N,00736.0,E,1,08,0.9,1,M\n"
                                "$GPGSA,A,3\n"
                                "$GPRMC,000000.5,A,4500.0,N,00736.0,E,1,1\n"
                                "\n"
                                "$GPGGA,000000.5,4500.0,N,00736.0,E,1,08,0.9,1,M\n";
        const auto stream = GPSStreamFile::parse(data, GPSLineFormat::NMEA, nullptr);
        QVERIFY(stream);
        QCOMPARE(stream->kind, GPSStream::Kind::NMEA);
        QCOMPARE(stream->epochs.size(), size_t(2));
        // GSV, RMC, GGA and GSA: a sentence without a time joins the current epoch, and the one
        // before any time joins the first. The comment line is dropped.
        QCOMPARE(stream->epochs[0].lines.size(), 4);
        // The CR of the line ending is gone, so lines can be compared and fed as they are.
        QCOMPARE(stream->epochs[0].lines[1], QByteArray("$GPRMC,235959,A,4500.0,N,00736.0,E,1,1"));
        // Midnight passes: 1.5 s later, not 86398.5 s earlier.
        QCOMPARE(stream->epochs[1].time, 1.5);
        // The RMC and GGA share a time and so one epoch; the blank line between them neither
        // splits it nor is stored.
        QCOMPARE(stream->epochs[1].lines.size(), 2);
    }

    void otherKinds()
    {
        // The format argument says NMEA, yet the content decides the kind. Without time stamps
        // each line becomes an epoch, one second after the previous one.
        auto csv = GPSStreamFile::parse("45.1,7.6\n45.2,7.6\n", GPSLineFormat::NMEA, nullptr);
        QVERIFY(csv);
        QCOMPARE(csv->kind, GPSStream::Kind::CSV);
        QCOMPARE(csv->epochs.size(), size_t(2));
        QCOMPARE(csv->epochs[1].time, 1.0);
        // A pretty-printed JSON object is one report.
        auto json = GPSStreamFile::parse("{\n  \"lat\": 45.1,\n  \"lon\": 7.6\n}\n", GPSLineFormat::NMEA, nullptr);
        QVERIFY(json);
        QCOMPARE(json->kind, GPSStream::Kind::JSONLines);
        QCOMPARE(json->epochs.size(), size_t(1));
        // The object spread over four lines is stored in compact form, so it can be fed to the
        // pipeline as a single line.
        QCOMPARE(json->epochs[0].lines[0], QByteArray(R"({"lat":45.1,"lon":7.6})"));
        QString error;
        QVERIFY(!GPSStreamFile::parse("time,lat,lon,speed,course,accuracy\n0,abc,7,1,1,1\n", GPSLineFormat::CSV, &error));
        QVERIFY(error.contains("riga 2"));
        // Text with nothing but comments and blank lines is an error, not an empty stream.
        QVERIFY(!GPSStreamFile::parse("# nothing\n\n", GPSLineFormat::CSV, &error));
    }

    // A position outside its range is the file's error, naming the line, in every format.
    void outOfRangeCoordinates_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("what");
        const QByteArray track = "time,lat,lon,speed,course,accuracy\n0,45.1,7.6,1,1,5\n";
        // Comment lines count in the numbering: the bad row is the fourth line of the text.
        QTest::newRow("track longitude") << track + "# a comment\n1,45.1,75159071159,1,1,5\n" << "riga 4" << "longitudine";
        QTest::newRow("track latitude") << track + "1,-90.5,7.6\n" << "riga 3" << "latitudine";
        QTest::newRow("nmea rmc") << QByteArray("$GPRMC,120000,A,4500.0,N,00736.0,E,1,1\n"
                                                "$GPRMC,120001,A,9130.0,N,00736.0,E,1,1\n")
                                  << "riga 2" << "latitudine";
        // The leading blank line counts as well. 18100.0 W is -181 degrees.
        QTest::newRow("nmea gga") << QByteArray("\n$GPGGA,120000,4500.0,N,18100.0,W,1,08,0.9,1,M\n") << "riga 2"
                                  << "longitudine";
        // A latitude given as a string is range-checked like a number.
        QTest::newRow("json lines") << QByteArray("{\"lat\":45.1,\"lon\":7.6}\n{\"lat\":\"95\",\"lon\":7.6}\n")
                                    << "riga 2" << "latitudine";
        // In a JSON document the error names the element instead of the line, counted from 0, so
        // the second one is 1.
        QTest::newRow("json document") << QByteArray("[{\"lat\":45.1,\"lon\":7.6},\n {\"lat\":45.1,\"lon\":-200}]")
                                       << "elemento 1" << "longitudine";
        QTest::newRow("csv") << QByteArray("45.1,7.6\n45.1,7.6\n45.1,1e12,50\n") << "riga 3" << "longitudine";
    }
    void outOfRangeCoordinates()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, where);
        QFETCH(QString, what);
        // The outcome must not depend on the format passed in, so each row runs with all three.
        for (GPSLineFormat format : {GPSLineFormat::NMEA, GPSLineFormat::JSON, GPSLineFormat::CSV}) {
            QString error;
            QVERIFY(!GPSStreamFile::parse(data, format, &error));
            QVERIFY2(error.startsWith(where + QLatin1Char(':')) && error.contains(what), qPrintable(error));
        }
        // The edges of the ranges are positions.
        QVERIFY(GPSStreamFile::parse("time,lat,lon\n0,-90,180\n1,90,-180\n", GPSLineFormat::NMEA, nullptr));
    }

    void checksum()
    {
        // The function adds the dollar sign, the asterisk and the checksum, which is the XOR of
        // the characters between them as two hex digits.
        QCOMPARE(GPSStreamFile::nmeaSentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"),
                 QByteArray("$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39"));
    }
};

// Logs of real receivers: every file goes through without a crash, and the moving ones give a
// continuous track where the log's header says it was recorded.
class GPSRealLogTest : public QObject {
    Q_OBJECT
private slots:
    void everyLogParses()
    {
        const QString dir = sharedPath(QStringLiteral("realdata/nmea"));
        if (dir.isEmpty())
            QSKIP("../shared/realdata/nmea is absent: no real NMEA logs to read");
        const QStringList files = QDir(dir).entryList(QDir::Files);
        // An existing but empty folder fails here; otherwise the loop would pass without reading
        // anything.
        QVERIFY(!files.isEmpty());
        for (const QString &name : files) {
            const Replayed r = replayFile(dir + QLatin1Char('/') + name);
            for (const NetworkGPSFix &f : r.fixes) {
                QVERIFY2(f.location.coordinate.isValid(), qPrintable(name));
                // The lower bound also catches the -1 used for an unknown speed, and 64 is the
                // pipeline's upper clamp.
                QVERIFY2(f.location.speed >= 0 && f.location.speed <= 64, qPrintable(name));
            }
        }
    }

    void movingLogs_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::addColumn<int>("minFixes");
        QTest::addColumn<double>("maxSpeed");
        // The columns are a reference point, the fewest fixes expected and the highest speed in
        // m/s: 17.5 is 63 km/h.
        QTest::newRow("BT-451, Lithuania") << "gpsd-bt451.log" << 55.8 << 23.6 << 10 << 17.5;
        QTest::newRow("NL-8002U, Black Forest") << "gpsd-nl2008u.log" << 48.2 << 8.4 << 8 << 6.0;
    }
    void movingLogs()
    {
        QFETCH(QString, file);
        QFETCH(double, lat);
        QFETCH(double, lon);
        QFETCH(int, minFixes);
        QFETCH(double, maxSpeed);
        const QString path = sharedPath(QStringLiteral("realdata/nmea/") + file);
        if (path.isEmpty())
            QSKIP("the real NMEA log is absent from ../shared/realdata/nmea");
        const Replayed r = replayFile(path);
        QVERIFY2(int(r.fixes.size()) >= minFixes, qPrintable(QString::number(r.fixes.size())));
        bool moved = false;
        for (size_t i = 0; i < r.fixes.size(); ++i) {
            const LocationFix &f = r.fixes[i].location;
            // A wide circle of 20 km: it catches wrong signs or misread degrees, not small errors.
            QVERIFY(geo::distance(f.coordinate, {lat, lon}) < 20000);
            QVERIFY2(f.speed <= maxSpeed, qPrintable(QString::number(f.speed)));
            // One fix above 3 m/s is enough, so stops in the recording are allowed, but a track
            // that never moves fails at the end.
            moved = moved || f.speed > 3.0;
            if (i == 0)
                continue;
            const LocationFix &p = r.fixes[i - 1].location;
            // Taken from the delivered time stamps. The test below needs dt above 0 for the
            // division and leaves out gaps of 5 s or more; 40 m/s is 144 km/h.
            const double dt = f.timestamp - p.timestamp;
            const double d = geo::distance(p.coordinate, f.coordinate);
            // Continuous: every step is one a car can make, except the one recovery of a log
            // that joins two recordings.
            if (dt > 0 && dt < 5)
                QVERIFY2(d / dt < 40.0, qPrintable(QStringLiteral("%1 m in %2 s").arg(d).arg(dt)));
        }
        QVERIFY(moved);
    }
};

TREVALO_TEST(GPSStreamFileTest)
TREVALO_TEST(GPSRealLogTest)
#include "test_gpsrealdata.moc"
