/*
 * Checks how gpsd's JSON reports become fixes, at three levels: single lines given to
 * gpsdjson::parseLine, a GPSDLocationSource connected to a FakeGPSD, and the same source on a real
 * gpsd fed by gpsfake. SourceRig joins the source to a fake clock and to Collected, which stores
 * what the callbacks deliver. Sockets work in real time through the event loop, while timeouts and
 * reconnects move only when a test advances the clock. The replay tests use gpspipe's output as
 * the reference: both clients must be watching before the log is fed, and the connection must have
 * ended before the fixes are compared.
 */
#include "common/fakegpsd.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "gpsfakerun.h"
#include "gpstesthelpers.h"

#include "platform/clock.h"
#include "positioning/gpsdjson.h"
#include "positioning/gpsdlocationsource.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What one source delivered, through its callbacks.
struct Collected {
    // In order of delivery over the whole life of the source; reconnecting does not clear them.
    std::vector<LocationFix> fixes;
    std::vector<double> headings;
    int failures = 0;

    // The callbacks hold a pointer to this object, so it must stay at its address and outlive the
    // source that calls them.
    LocationSource::Callbacks callbacks()
    {
        LocationSource::Callbacks c;
        // The source hands over batches; they are joined so that tests can count single fixes.
        c.locationsUpdated = [this](const std::vector<LocationFix> &f) { fixes.insert(fixes.end(), f.begin(), f.end()); };
        c.headingUpdated = [this](double trueHeading, double) { headings.push_back(trueHeading); };
        c.failed = [this](bool) { ++failures; };
        return c;
    }
};

// A source on a fake clock, reconnecting only when the test moves the clock.
struct SourceRig {
    // The order of the members matters: the source uses the clock and the callbacks into `got`, so
    // it is declared last and destroyed first.
    FakeClock clock;
    Collected got;
    std::unique_ptr<GPSDLocationSource> source;

    explicit SourceRig(const GPSDEndpoint &endpoint)
    {
        source = std::make_unique<GPSDLocationSource>(clock, endpoint, got.callbacks());
        // Only begins the connection; it completes while the event loop runs, for example inside a
        // QTRY macro.
        source->startUpdatingLocation();
    }
    bool watching() const
    {
        // Connected alone is not enough: the list of receivers comes in a report of its own, and
        // tests read deviceCount and the driver right after this turns true.
        return source->status().state == GPSDStatus::State::Connected && source->status().devicesKnown;
    }
    // Moves the clock past the reconnect pause.
    void waitOutRetry() { clock.advance(2.0); }
};

double seconds(const char *iso)
{
    // Seconds since 1970 with the milliseconds as fraction, the unit of LocationFix::timestamp:
    // "2026-01-02T10:00:00.000Z" gives 1767348000.0.
    return double(QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch()) / 1000.0;
}

// A fix gpspipe saw: a TPV report with a 2-D or 3-D position.
struct ReferenceFix {
    // Speed and course are -1 when the report has none, as in LocationFix, so a missing value
    // compares equal on both sides.
    double lat, lon, speed, course;
};

QList<ReferenceFix> referenceFixes(const QList<QJsonObject> &reports)
{
    QList<ReferenceFix> fixes;
    for (const QJsonObject &o : reports) {
        // A report without a mode reads as mode 0 and is left out. The position must be there too,
        // because a missing latitude would otherwise read as 0.
        if (o.value(QStringLiteral("class")).toString() != QLatin1String("TPV") || o.value(QStringLiteral("mode")).toInt() < 2
            || !o.contains(QStringLiteral("lat")) || !o.contains(QStringLiteral("lon")))
            continue;
        fixes << ReferenceFix{o.value(QStringLiteral("lat")).toDouble(), o.value(QStringLiteral("lon")).toDouble(),
                              o.value(QStringLiteral("speed")).toDouble(-1.0), o.value(QStringLiteral("track")).toDouble(-1.0)};
    }
    return fixes;
}

// Our fixes against gpspipe's, one by one: the same positions, speeds and courses.
bool sameFixes(const std::vector<LocationFix> &ours, const QList<ReferenceFix> &reference, QString *why)
{
    // The sizes are compared first, so the loop can index both lists without running past an end.
    if (ours.size() != size_t(reference.size())) {
        *why = QStringLiteral("%1 fix contro %2 di gpspipe").arg(ours.size()).arg(reference.size());
        return false;
    }
    for (qsizetype i = 0; i < reference.size(); ++i) {
        const LocationFix &a = ours[size_t(i)];
        const ReferenceFix &b = reference[i];
        // Exact comparison of doubles is intended: both sides parse the same decimal text from the
        // same gpsd, and a tolerance could hide a fix matched with its neighbour.
        if (a.coordinate.latitude != b.lat || a.coordinate.longitude != b.lon || a.speed != b.speed || a.course != b.course) {
            *why = QStringLiteral("fix %1: %2,%3 %4 m/s %5° contro %6,%7 %8 m/s %9°")
                       .arg(i)
                       .arg(a.coordinate.latitude, 0, 'f', 9)
                       .arg(a.coordinate.longitude, 0, 'f', 9)
                       .arg(a.speed)
                       .arg(a.course)
                       .arg(b.lat, 0, 'f', 9)
                       .arg(b.lon, 0, 'f', 9)
                       .arg(b.speed)
                       .arg(b.course);
            return false;
        }
    }
    return true;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives empty bytes; replay() checks for that before it starts
    // gpsfake.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class GPSDJsonTest : public QObject {
    Q_OBJECT
private slots:
    void tpv_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<bool>("hasFix");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QList<double>>("values"); // lat, lon, alt, hAcc, vAcc, speed, course, time
        // The receive time for reports that carry none. It has to equal the 1000.0 that tpv()
        // passes to parseLine().
        const double now = 1000.0;
        // Shows which field wins when several are present: height 766.4 above sea level rather
        // than 813.8 above the ellipsoid, eph 13.3 rather than about 10.4 computed from epx and
        // epy, epv rather than sep, and the true track rather than the magnetic one.
        QTest::newRow("3-D from gpsd 3.22")
            << QByteArray("{\"class\":\"TPV\",\"device\":\"/dev/pts/1\",\"mode\":3,\"time\":\"2035-05-26T09:15:07.000Z\",\"ept\":0.005,"
                          "\"lat\":48.217345000,\"lon\":8.414475000,\"altHAE\":813.8000,\"altMSL\":766.4000,\"alt\":766.4000,"
                          "\"epx\":6.838,\"epy\":7.897,\"epv\":25.300,\"track\":187.7400,\"magtrack\":190.2872,\"magvar\":2.5,"
                          "\"speed\":5.191,\"geoidSep\":47.400,\"eph\":13.300,\"sep\":24.700}")
            << true << 3
            << QList<double>{48.217345, 8.414475, 766.4, 13.3, 25.3, 5.191, 187.74, seconds("2035-05-26T09:15:07.000Z")};
        // What a report leaves out: altitude becomes 0, accuracies, speed and course become -1,
        // and the time is the receive time.
        QTest::newRow("2-D, no time yet")
            << QByteArray("{\"class\":\"TPV\",\"device\":\"/dev/pts/1\",\"mode\":2,\"lat\":48.217390000,\"lon\":8.414485000,\"magvar\":2.5}")
            << true << 2 << QList<double>{48.21739, 8.414485, 0.0, -1.0, -1.0, -1.0, -1.0, now};
        // Speed 0 and course 0 are real values and must stay 0, not turn into the -1 of an unknown
        // one.
        QTest::newRow("2-D ignores a height")
            << QByteArray("{\"class\":\"TPV\",\"mode\":2,\"lat\":1.5,\"lon\":2.5,\"alt\":99.0,\"epv\":3.0,\"speed\":0.0,\"track\":0.0}")
            << true << 2 << QList<double>{1.5, 2.5, 0.0, -1.0, -1.0, 0.0, 0.0, now};
        // Without eph the horizontal accuracy is the length of the two errors together: the root
        // of 3² + 4² is 5.
        QTest::newRow("accuracy from epx and epy")
            << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.0,\"lon\":9.0,\"epx\":3.0,\"epy\":4.0}")
            << true << 3 << QList<double>{45.0, 9.0, 0.0, 5.0, -1.0, -1.0, -1.0, now};
        // The ellipsoid height is used only because no other height is given.
        QTest::newRow("ellipsoid height only")
            << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.0,\"lon\":9.0,\"altHAE\":140.25}")
            << true << 3 << QList<double>{45.0, 9.0, 140.25, -1.0, -1.0, -1.0, -1.0, now};
        // A position does not make a fix by itself: the mode has to be at least 2, and a missing
        // mode counts as 0.
        QTest::newRow("no fix") << QByteArray("{\"class\":\"TPV\",\"device\":\"/dev/pts/1\",\"mode\":1,\"lat\":45.0,\"lon\":9.0}")
                                << false << 1 << QList<double>{};
        QTest::newRow("mode unknown") << QByteArray("{\"class\":\"TPV\",\"lat\":45.0,\"lon\":9.0}") << false << 0 << QList<double>{};
        QTest::newRow("3-D without longitude") << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.0}") << false << 3
                                               << QList<double>{};
        // An unusable position costs the report its fix, not its kind or mode: it is still a TPV
        // of mode 3.
        QTest::newRow("latitude out of range") << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":145.0,\"lon\":9.0}") << false << 3
                                               << QList<double>{};
        QTest::newRow("position as text") << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":\"45.0\",\"lon\":\"9.0\"}") << false << 3
                                          << QList<double>{};
    }
    void tpv()
    {
        QFETCH(QByteArray, line);
        QFETCH(bool, hasFix);
        QFETCH(int, mode);
        QFETCH(QList<double>, values);
        // The second argument is the receive time.
        const auto report = gpsdjson::parseLine(line, 1000.0);
        QVERIFY(report);
        QCOMPARE(report->kind, gpsdjson::Report::Kind::TPV);
        QCOMPARE(report->mode, mode);
        QCOMPARE(report->fix.has_value(), hasFix);
        // These rows have no values, and `fix` must not be dereferenced when it is empty.
        if (!hasFix)
            return;
        const LocationFix &f = *report->fix;
        // Same order as the `values` column, so one comparison covers all eight fields.
        const QList<double> got{f.coordinate.latitude, f.coordinate.longitude, f.altitude, f.horizontalAccuracy,
                                f.verticalAccuracy,    f.speed,                f.course,   f.timestamp};
        QCOMPARE(got, values);
    }

    void otherReports_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("kind");
        // What the report holds, written as one string by otherReports(), so that one column
        // serves each kind of report.
        QTest::addColumn<QString>("summary");
        using K = gpsdjson::Report::Kind;
        QTest::newRow("greeting") << QByteArray("{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"3.22\",\"proto_major\":3,\"proto_minor\":14}")
                                  << int(K::Version) << "3.22";
        // An activation time means the receiver is on, 0 means off. The second receiver has no
        // driver and no subtype, which leaves three spaces before "off".
        QTest::newRow("receivers")
            << QByteArray("{\"class\":\"DEVICES\",\"devices\":[{\"class\":\"DEVICE\",\"path\":\"/dev/ttyACM0\",\"driver\":\"u-blox\",\"subtype\":\"SW 2.01\",\"activated\":\"2026-01-02T10:00:00.000Z\"},{\"class\":\"DEVICE\",\"path\":\"/dev/ttyUSB0\",\"activated\":0}]}")
            << int(K::Devices) << "/dev/ttyACM0 u-blox SW 2.01 on; /dev/ttyUSB0   off";
        QTest::newRow("receiver let go") << QByteArray("{\"class\":\"DEVICE\",\"path\":\"/dev/pts/1\",\"activated\":0}") << int(K::Device)
                                         << "/dev/pts/1   off";
        // A receiver without any activation field counts as on.
        QTest::newRow("receiver without a time")
            << QByteArray("{\"class\":\"DEVICE\",\"path\":\"/dev/pts/1\",\"driver\":\"NMEA0183\"}") << int(K::Device)
            << "/dev/pts/1 NMEA0183  on";
        // The counts win over the list: 16/23, although the list names a single satellite.
        QTest::newRow("sky with counts")
            << QByteArray("{\"class\":\"SKY\",\"device\":\"/dev/pts/1\",\"hdop\":0.70,\"nSat\":23,\"uSat\":16,\"satellites\":[{\"PRN\":7,\"used\":false}]}")
            << int(K::SKY) << "16/23";
        // Without counts the list is counted: three satellites, two of them used.
        QTest::newRow("sky, satellites only")
            << QByteArray("{\"class\":\"SKY\",\"satellites\":[{\"PRN\":7,\"used\":true},{\"PRN\":8,\"used\":false},{\"PRN\":9,\"used\":true}]}")
            << int(K::SKY) << "2/3";
        // -1 stands for unknown, which is not the same as 0 satellites.
        QTest::newRow("sky without satellites") << QByteArray("{\"class\":\"SKY\",\"hdop\":1.2}") << int(K::SKY) << "-1/-1";
        QTest::newRow("error") << QByteArray("{\"class\":\"ERROR\",\"message\":\"Unrecognized request '?FOO'\"}") << int(K::Error)
                               << "Unrecognized request '?FOO'";
        // A class without a kind of its own is still a valid report and keeps its name.
        QTest::newRow("watch echo") << QByteArray("{\"class\":\"WATCH\",\"enable\":true,\"json\":true}") << int(K::Other) << "WATCH";
    }
    void otherReports()
    {
        QFETCH(QByteArray, line);
        QFETCH(int, kind);
        QFETCH(QString, summary);
        const auto r = gpsdjson::parseLine(line, 0.0);
        QVERIFY(r);
        QCOMPARE(int(r->kind), kind);
        QString got;
        switch (r->kind) {
        case gpsdjson::Report::Kind::Version: got = r->release; break;
        case gpsdjson::Report::Kind::Devices:
        case gpsdjson::Report::Kind::Device: {
            QStringList parts;
            // A single DEVICE report fills the same list as DEVICES, with one entry, so both kinds
            // share this branch.
            for (const auto &d : r->devices)
                parts << QStringLiteral("%1 %2 %3 %4").arg(d.path, d.driver, d.subtype, d.active ? "on" : "off");
            got = parts.join(QStringLiteral("; "));
            break;
        }
        case gpsdjson::Report::Kind::SKY: got = QStringLiteral("%1/%2").arg(r->satellitesUsed).arg(r->satellitesVisible); break;
        case gpsdjson::Report::Kind::Error: got = r->message; break;
        default: got = r->className;
        }
        QCOMPARE(got, summary);
    }

    void notReports_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("text") << QByteArray("gpsd: some words");
        QTest::newRow("NMEA") << QByteArray("$GPRMC,120000,A,4500.00000,N,00736.00000,E,29.158,90.0,181226,,*5E");
        // Cut-off JSON is refused as a whole; the fields before the cut are not used.
        QTest::newRow("cut off") << QByteArray("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.0,\"lo");
        QTest::newRow("array") << QByteArray("[{\"class\":\"TPV\"}]");
        QTest::newRow("no class") << QByteArray("{\"mode\":3,\"lat\":45.0,\"lon\":9.0}");
        // The length is given because the last byte is zero, where a plain C string would end.
        QTest::newRow("binary") << QByteArray("\xb5\x62\x01\x07\x5c\x00", 6);
    }
    void notReports()
    {
        QFETCH(QByteArray, line);
        QVERIFY(!gpsdjson::parseLine(line, 0.0));
    }

    void endpoints_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected"); // empty: refused
        // Port 2947 is filled in when the text names none.
        QTest::newRow("address only") << "127.0.0.1" << "127.0.0.1:2947";
        QTest::newRow("address and port") << " 127.0.0.1:2948 " << "127.0.0.1:2948";
        QTest::newRow("localhost") << "localhost:3000" << "127.0.0.1:3000";
        QTest::newRow("IPv6") << "[::1]:2947" << "[::1]:2947";
        // The colons of a bare IPv6 address must not be taken for the start of a port; with a port
        // the address needs brackets.
        QTest::newRow("IPv6 without port") << "::1" << "[::1]:2947";
        QTest::newRow("host name") << "gpsd.lan:2947" << "";
        // Some address parsers accept three parts and fill in the fourth; here the form is
        // refused.
        QTest::newRow("three parts") << "10.0.1:2947" << "";
        QTest::newRow("port 0") << "127.0.0.1:0" << "";
        QTest::newRow("port too large") << "127.0.0.1:70000" << "";
        QTest::newRow("port missing") << "127.0.0.1:" << "";
        QTest::newRow("empty") << "" << "";
    }
    void endpoints()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const auto endpoint = GPSDEndpoint::parse(text);
        // A refused text becomes a null string, which Qt compares as equal to the empty one in the
        // table.
        QCOMPARE(endpoint ? endpoint->text() : QString(), expected);
    }

    void storedChoiceAndAddress()
    {
        TestEnv env;
        // Nothing is stored yet, so these are the defaults.
        QCOMPARE(GPSSourceSetting::choice(env.defaults()), GPSSourceChoice::Automatic);
        QCOMPARE(GPSSourceSetting::endpoint(env.defaults()).text(), QStringLiteral("127.0.0.1:2947"));
        GPSSourceSetting::setChoice(env.defaults(), GPSSourceChoice::PhoneOnly);
        GPSSourceSetting::setEndpoint(env.defaults(), *GPSDEndpoint::parse(QStringLiteral("127.0.0.1:4000")));
        // Reads the settings back from storage, so the checks below do not merely see values kept
        // in memory.
        env.reloadDefaults();
        QCOMPARE(env.defaults().stringForKey(kPrefGPSSource), QStringLiteral("phone"));
        QCOMPARE(GPSSourceSetting::choice(env.defaults()), GPSSourceChoice::PhoneOnly);
        QCOMPARE(GPSSourceSetting::endpoint(env.defaults()).text(), QStringLiteral("127.0.0.1:4000"));
        // What a hand-edited file may hold is not trusted.
        env.defaults().setString(kPrefGPSSource, QStringLiteral("satellite"));
        // An unusable host and port give the default endpoint. 99999 does not fit a port: cut to
        // 16 bits it would become 34463 instead of being refused.
        env.defaults().setString(kPrefGPSDHost, QStringLiteral("gpsd.example"));
        env.defaults().setInteger(kPrefGPSDPort, 99999);
        QCOMPARE(GPSSourceSetting::choice(env.defaults()), GPSSourceChoice::Automatic);
        QCOMPARE(GPSSourceSetting::endpoint(env.defaults()).text(), QStringLiteral("127.0.0.1:2947"));
    }
};

class GPSDSourceTest : public QObject {
    Q_OBJECT
private slots:
    void fixesFromReports()
    {
        FakeGPSD gpsd;
        SourceRig rig(gpsd.endpoint());
        // QTRY keeps the event loop turning, without which no socket would make progress.
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 5000);
        // The watch request has to be the first thing the source sends.
        QVERIFY(gpsd.received().startsWith("?WATCH={\"enable\":true,\"json\":true}"));
        QCOMPARE(rig.source->status().release, QStringLiteral("3.22"));
        QCOMPARE(rig.source->status().deviceCount, 1);
        QCOMPARE(rig.source->gpsLabelText(), QStringLiteral("GPS: gpsd (u-blox)"));

        // Sent before the fix on the same connection, so once the fix has arrived the satellite
        // counts are in as well and need no wait of their own.
        gpsd.send("{\"class\":\"SKY\",\"device\":\"/dev/ttyACM0\",\"nSat\":12,\"uSat\":8}");
        gpsd.send(FakeGPSD::tpv(43.7384, 7.4246, 12.5, 90.0));
        QTRY_COMPARE_WITH_TIMEOUT(rig.got.fixes.size(), size_t(1), 5000);
        const LocationFix &f = rig.got.fixes[0];
        QCOMPARE(f.coordinate.latitude, 43.7384);
        QCOMPARE(f.coordinate.longitude, 7.4246);
        QCOMPARE(f.altitude, 120.5);
        QCOMPARE(f.horizontalAccuracy, 4.2);
        QCOMPARE(f.speed, 12.5);
        QCOMPARE(f.course, 90.0);
        // The time comes from the report, not from the fake clock.
        QCOMPARE(f.timestamp, seconds("2026-01-02T10:00:00.000Z"));
        // Moving: the course is the heading, given before the fix.
        QCOMPARE(rig.got.headings, std::vector<double>{90.0});
        QCOMPARE(rig.source->status().mode, 3);
        QCOMPARE(rig.source->status().satellitesUsed, 8);
        QCOMPARE(rig.source->status().satellitesVisible, 12);

        // Standing still: a fix, but its course is no heading. Then the fix is lost.
        gpsd.send(FakeGPSD::tpv(43.7385, 7.4246, 0.2, 45.0));
        gpsd.send("{\"class\":\"TPV\",\"device\":\"/dev/ttyACM0\",\"mode\":1}");
        gpsd.send(FakeGPSD::tpv(43.7386, 7.4246, 10.0, 10.0, 2));
        QTRY_COMPARE_WITH_TIMEOUT(rig.got.fixes.size(), size_t(3), 5000);
        // The 45 of the standing fix is missing from the headings, though that fix is delivered
        // and counted below.
        QCOMPARE(rig.got.headings, (std::vector<double>{90.0, 10.0}));
        QCOMPARE(rig.source->status().mode, 2);
        QCOMPARE(rig.source->status().fixCount, 3u);
        // Losing the fix is no failure of the source: gpsd still answers.
        QCOMPARE(rig.got.failures, 0);
    }

    void receiversComeAndGo()
    {
        FakeGPSD gpsd;
        // Has to be set before the source connects, because it is part of the answer to its watch.
        gpsd.devicesLine = "{\"class\":\"DEVICES\",\"devices\":[]}";
        SourceRig rig(gpsd.endpoint());
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 5000);
        QVERIFY(!rig.source->servesReceiver());
        QVERIFY(rig.source->servesNothing());
        QCOMPARE(rig.source->gpsLabelText(), QStringLiteral("GPS: gpsd"));
        // Created after the first device list, so it sees only the changes made by plugging in.
        QSignalSpy changed(rig.source.get(), &LocationSource::statusChanged);
        // Plugged in: gpsd names the path first and the driver once it knows it.
        gpsd.send("{\"class\":\"DEVICE\",\"path\":\"/dev/ttyUSB0\",\"activated\":\"2026-01-02T10:00:00.000Z\"}");
        gpsd.send(FakeGPSD::deviceLine("/dev/ttyUSB0", "SiRF"));
        // Waits for the driver, not the count: the first of the two reports already brings the
        // path.
        QTRY_COMPARE_WITH_TIMEOUT(rig.source->status().driver, QStringLiteral("SiRF"), 5000);
        QVERIFY(rig.source->servesReceiver());
        QVERIFY(changed.count() >= 1);
        QCOMPARE(rig.source->status().devicePath, QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(rig.source->gpsLabelText(), QStringLiteral("GPS: gpsd (SiRF)"));
        gpsd.send("{\"class\":\"DEVICE\",\"path\":\"/dev/ttyUSB0\",\"activated\":0}");
        QTRY_COMPARE_WITH_TIMEOUT(rig.source->status().deviceCount, 0, 5000);
        QVERIFY(rig.source->servesNothing());
    }

    void linesThatAreNoReportsAreSkipped()
    {
        LogCapture log;
        FakeGPSD gpsd;
        SourceRig rig(gpsd.endpoint());
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 5000);
        gpsd.send("this is no report");
        // The length is explicit because of the zero byte inside; sendRaw() needs the line break
        // in the data itself.
        gpsd.sendRaw(QByteArray("\xb5\x62\x01\x07\x5c\x00\r\n", 8));
        gpsd.send("{\"class\":\"TPV\",\"mode\":3,\"lat\":45.0,\"lo");
        // A line longer than any report: dropped whole, up to its line break.
        gpsd.sendRaw(QByteArray(GPSDLocationSource::kMaxLine + 10, 'x'));
        // Ends the overlong line. If the source only emptied its buffer at the limit, this tail
        // would be read as a line of its own and raise the skipped count to four.
        gpsd.send(",\"lat\":1.0,\"lon\":1.0}");
        gpsd.send(FakeGPSD::tpv(45.0, 9.0));
        QTRY_COMPARE_WITH_TIMEOUT(rig.got.fixes.size(), size_t(1), 5000);
        QCOMPARE(rig.got.fixes[0].coordinate.latitude, 45.0);
        // The text, the bytes and the cut-off report; the overlong line is not counted here.
        QCOMPARE(rig.source->status().skippedLines, 3u);
        const QString skipped = QStringLiteral("[GPSDLocationSource] Riga non valida da gpsd ignorata");
        // Three skipped lines, one log message: a noisy peer cannot fill the log.
        QCOMPARE(log.lines().filter(skipped).size(), 1);
        QCOMPARE(rig.source->status().state, GPSDStatus::State::Connected);
    }

    void reconnectsWhenGpsdGoesAway()
    {
        LogCapture log;
        FakeGPSD gpsd;
        SourceRig rig(gpsd.endpoint());
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 5000);
        gpsd.send(FakeGPSD::tpv(45.0, 9.0));
        QTRY_COMPARE_WITH_TIMEOUT(rig.got.fixes.size(), size_t(1), 5000);

        // gpsd ends: the source says so once and tries again after its pause.
        gpsd.stop();
        QTRY_COMPARE_WITH_TIMEOUT(rig.source->status().state, GPSDStatus::State::Unreachable, 5000);
        QVERIFY(log.contains(QStringLiteral("[GPSDLocationSource] Connessione a gpsd persa")));
        // What was known about the receivers and the fix belongs to the lost connection and is
        // cleared with it.
        QCOMPARE(rig.source->status().deviceCount, 0);
        QCOMPARE(rig.source->status().mode, 0);
        QCOMPARE(rig.got.failures, 1);
        // Created after the loss, so each retry can be counted from its own starting value.
        QSignalSpy changed(rig.source.get(), &LocationSource::statusChanged);
        const int logged = int(log.lines().size());
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int before = int(changed.count());
            // Only the fake clock brings the next attempt; real time passing does not.
            rig.waitOutRetry();
            // Connecting, then refused again.
            QTRY_VERIFY_WITH_TIMEOUT(changed.count() >= before + 2, 5000);
            QCOMPARE(rig.source->status().state, GPSDStatus::State::Unreachable);
        }
        // Said once: the attempts themselves are not logged.
        QCOMPARE(int(log.lines().size()), logged);
        // One failure for the whole outage, however many attempts are refused.
        QCOMPARE(rig.got.failures, 1);

        // gpsd is back: the next attempt connects and fixes flow again.
        QVERIFY(gpsd.restart());
        rig.waitOutRetry();
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 5000);
        gpsd.send(FakeGPSD::tpv(45.001, 9.0));
        QTRY_COMPARE_WITH_TIMEOUT(rig.got.fixes.size(), size_t(2), 5000);
        // The first connection and the one after the restart; the refused attempts in between
        // never reached the server.
        QCOMPARE(gpsd.connectionCount(), 2);
    }

    void silentPeerIsNoGpsd()
    {
        FakeGPSD stranger;
        // Accepts the connection but says nothing, like some other service on gpsd's port.
        stranger.greets = false;
        SourceRig rig(stranger.endpoint());
        QTRY_COMPARE_WITH_TIMEOUT(stranger.connectionCount(), 1, 5000);
        // An open TCP connection does not yet count as Connected; that takes gpsd's greeting.
        QCOMPARE(rig.source->status().state, GPSDStatus::State::Connecting);
        // Moves past the time the source allows for a greeting, without really waiting.
        rig.clock.advance(3.0);
        QTRY_COMPARE_WITH_TIMEOUT(rig.source->status().state, GPSDStatus::State::Unreachable, 5000);
        QCOMPARE(rig.got.failures, 1);
        QVERIFY(rig.source->servesNothing());
    }

    void stopEndsTheConnection()
    {
        FakeGPSD gpsd;
        SourceRig rig(gpsd.endpoint());
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 5000);
        rig.source->stopUpdatingLocation();
        QCOMPARE(rig.source->status().state, GPSDStatus::State::Stopped);
        QTRY_COMPARE_WITH_TIMEOUT(gpsd.watcherCount(), 0, 5000);
        gpsd.send(FakeGPSD::tpv(45.0, 9.0));
        // A retry left pending by the stop would fire now; processEvents() gives it the chance to
        // connect before the count is checked.
        rig.waitOutRetry();
        QCoreApplication::processEvents();
        QCOMPARE(gpsd.connectionCount(), 1);
        QVERIFY(rig.got.fixes.empty());
    }
};

// The same logs through a real gpsd (gpsfake), against what gpspipe -w shows on the same run.
class GPSDReplayTest : public QObject {
    Q_OBJECT
private:
    // Shared by the runs of this class, which follow one another, and deleted with the test
    // object.
    QTemporaryDir m_dir;

    static QString skipReason()
    {
        return GpsfakeRun::missingTools();
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase() skips all tests of the class, so none of them needs to check
        // for the tools.
        if (!skipReason().isEmpty())
            QSKIP(qPrintable(skipReason()));
    }

    void replay_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("minFixes"); // 0: the log must give none; every real log has a fix somewhere
        QTest::addColumn<QByteArray>("garbage"); // a line put in the middle of the log
        QTest::newRow("drive out of Monaco") << fixturePath("gps/monaco-drive.nmea") << 80 << QByteArray();
        QTest::newRow("short drive") << fixturePath("gps/short-drive.nmea") << 6 << QByteArray();
        QTest::newRow("short drive, garbage line")
            << fixturePath("gps/short-drive.nmea") << 6 << QByteArray("%%garbage\x01\x02 $GPRMC,,A,not,a,sentence");
        QTest::newRow("no fix") << fixturePath("gps/no-fix.nmea") << 0 << QByteArray();
        const QString nmea = sharedPath(QStringLiteral("realdata/nmea"));
        // Without the shared logs one row with an empty path remains, which replay() skips with a
        // message, so the missing data is visible in the results.
        const QStringList logs = nmea.isEmpty() ? QStringList{QStringLiteral("gpsd-bt451.log")}
                                                : QDir(nmea).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
        for (const QString &log : logs) {
            QTest::newRow(qPrintable(QStringLiteral("realdata %1").arg(log)))
                << (nmea.isEmpty() ? QString() : nmea + QLatin1Char('/') + log) << 1 << QByteArray();
        }
    }
    void replay()
    {
        QFETCH(QString, path);
        QFETCH(int, minFixes);
        QFETCH(QByteArray, garbage);
        // An empty path stands for real logs that are not there.
        if (path.isEmpty())
            QSKIP("../shared/realdata/nmea assente: i registri reali non sono provati");
        QByteArray log = readFile(path);
        QVERIFY(!log.isEmpty());
        if (!garbage.isEmpty()) {
            // The start of the first line after the halfway point, so the garbage becomes a line
            // of its own and cuts no sentence. For "A\nB\nC\n" the search from 3 finds the break
            // at 3 and the line goes in at 4, before C.
            const qsizetype middle = log.indexOf('\n', log.size() / 2) + 1;
            log.insert(middle, garbage + "\r\n");
        }
        GpsfakeRun run(m_dir.path());
        const quint16 port = gpstest::freeTcpPort();
        QVERIFY2(run.start(log, port), qPrintable(run.gpsfakeErrors()));
        GPSDEndpoint endpoint;
        // Only the port is set; the default host is already the loopback address gpsd listens on.
        endpoint.port = port;
        SourceRig rig(endpoint);
        // Both clients have to watch before the first sentence is fed, or one would miss the first
        // fixes and the lists would differ in length.
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 10000);
        QVERIFY(run.startPipe());
        run.feedAll();
        QVERIFY2(run.waitFinished(), "gpsfake non è finito");
        // The source notices the end of the connection after reading what came before it, so from
        // here on its list of fixes is complete.
        QTRY_VERIFY_WITH_TIMEOUT(rig.source->status().state != GPSDStatus::State::Connected, 10000);

        const QList<ReferenceFix> reference = referenceFixes(run.pipeReports());
        QString why;
        QVERIFY2(sameFixes(rig.got.fixes, reference, &why), qPrintable(why));
        qInfo("%d fix", int(rig.got.fixes.size()));
        // Two empty lists would also compare as the same, so the minimum makes sure the log really
        // produced fixes.
        if (minFixes == 0)
            QVERIFY(rig.got.fixes.empty());
        else
            QVERIFY2(int(rig.got.fixes.size()) >= minFixes, qPrintable(QString::number(rig.got.fixes.size())));
        // The only lines that are no reports: none, gpsd only sends JSON.
        QCOMPARE(rig.source->status().skippedLines, 0u);
    }

    void gpsdStaysOnLoopback()
    {
        GpsfakeRun run(m_dir.path());
        const quint16 port = gpstest::freeTcpPort();
        QVERIFY(run.start(readFile(fixturePath("gps/short-drive.nmea")), port));
        GPSDEndpoint endpoint;
        endpoint.port = port;
        SourceRig rig(endpoint);
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 10000);
        // What gpsd listens on: its port on loopback addresses only.
        const QStringList listening = GpsfakeRun::listeningAddresses(port);
        // An empty list would let the loop below pass without checking anything.
        QVERIFY(!listening.isEmpty());
        for (const QString &address : listening)
            QVERIFY2(address == QLatin1String("127.0.0.1") || address == QLatin1String("::1"), qPrintable(address));
        // What gpsd has open: gpsfake's pseudo-terminal, no serial or USB device.
        const QStringList devices = run.gpsdDevices();
        QVERIFY(!devices.isEmpty());
        for (const QString &device : devices)
            QVERIFY2(device.startsWith(QLatin1String("/dev/pts/")) || device == QLatin1String("/dev/null")
                         || device == QLatin1String("/dev/ptmx"),
                     qPrintable(device));
        // Only now, because gpsd ends soon after the last sentence and its sockets and devices can
        // be inspected only while it runs.
        run.feedAll();
        QVERIFY(run.waitFinished());
    }

    void gpsdKilledAndRestartedMidLog()
    {
        LogCapture log;
        const QByteArray drive = readFile(fixturePath("gps/monaco-drive.nmea"));
        // The second half begins at the start of a sentence. A missing file or time gives -1 and
        // fails the next check.
        const qsizetype middle = drive.indexOf("$GPRMC,090045");
        QVERIFY(middle > 0);
        const quint16 port = gpstest::freeTcpPort();
        GPSDEndpoint endpoint;
        endpoint.port = port;

        // Held by a pointer so that it can be ended before the second run starts.
        auto first = std::make_unique<GpsfakeRun>(m_dir.path());
        QVERIFY(first->start(drive, port));
        SourceRig rig(endpoint);
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 10000);
        // About a third of the drive, then gpsd dies with the rest unread.
        first->feed(100);
        // 100 sentences make fewer fixes, as several sentences share one second; 25 are enough to
        // know that the data flows.
        QTRY_VERIFY_WITH_TIMEOUT(rig.got.fixes.size() >= 25, 10000);
        QVERIFY(first->killGpsd());
        QTRY_COMPARE_WITH_TIMEOUT(rig.source->status().state, GPSDStatus::State::Unreachable, 10000);
        QVERIFY(log.contains(QStringLiteral("[GPSDLocationSource] Connessione a gpsd persa")));
        // Marks where the second run's fixes begin, since `got` keeps those of both runs.
        const size_t beforeRestart = rig.got.fixes.size();
        // Ends what is left of the first run before the second takes over its port and working
        // directory.
        first.reset();

        // gpsd comes back on the same port with the second half of the drive.
        GpsfakeRun second(m_dir.path());
        QVERIFY2(second.start(drive.mid(middle), port), qPrintable(second.gpsfakeErrors()));
        // After the second gpsd listens: an attempt made earlier would be refused and the source
        // would wait for another pause.
        rig.waitOutRetry();
        QTRY_VERIFY_WITH_TIMEOUT(rig.watching(), 10000);
        // gpspipe joins only this run, so its reference covers the second half alone.
        QVERIFY(second.startPipe());
        second.feedAll();
        QVERIFY(second.waitFinished());
        QTRY_VERIFY_WITH_TIMEOUT(rig.source->status().state != GPSDStatus::State::Connected, 10000);

        // Leaves out the fixes from before the crash, for which there is no reference.
        const std::vector<LocationFix> after(rig.got.fixes.begin() + qsizetype(beforeRestart), rig.got.fixes.end());
        QString why;
        QVERIFY2(sameFixes(after, referenceFixes(second.pipeReports()), &why), qPrintable(why));
        QVERIFY(after.size() >= 40);
        // The second half goes on where the drive was: 45 s in.
        QVERIFY(after.front().timestamp > rig.got.fixes[beforeRestart - 1].timestamp);
    }
};

// Registers the three classes. The replay class skips itself where the gpsd tools are not
// installed; the other two need only FakeGPSD or plain text.
TREVALO_TEST(GPSDJsonTest)
TREVALO_TEST(GPSDSourceTest)
TREVALO_TEST(GPSDReplayTest)

#include "test_gpsd.moc"
