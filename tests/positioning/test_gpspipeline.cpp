/*
 * Drives a GPS payload pipeline with NMEA, JSON and CSV lines and checks what comes out. One test
 * class calls the parsers and helpers directly, or feeds lines that must yield no fix. The other
 * sends lines through processReceivedPayload and checks the filters, counters, log text and
 * smoothed speed and heading. Most of these tests share the Rig, where time moves only when a test
 * advances the fake clock, so the interval between two fixes is exact. The usual order is feed,
 * advance, feed, then look at the delivered fixes and the counters.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/clock.h"
#include "platform/geo.h"
#include "positioning/gpspayloadpipeline.h"
#include "positioning/gpstext.h"

#include <QTest>
#include <thread>

namespace {
// Expected values below come from these fields: 4807.038 is 48 + 7.038/60 = 48.1173 degrees,
// 01131.000 is 11.516667, and 22.4 knots * 0.514444 = 11.52 m/s. The course is 84.4.
const QByteArray kRMC = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
// A GGA sentence has altitude (545.4) but no speed or course, which is why the pairing with kRMC
// matters.
const QByteArray kGGA = "$GPGGA,123520,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";

// A pipeline on a fake clock that collects what it delivers.
struct Rig {
    // Must stay declared before the pipeline, which is constructed from it; members are
    // initialised in declaration order.
    FakeClock clock;
    GPSPayloadPipeline pipeline{clock};
    std::vector<NetworkGPSFix> delivered;
    Rig()
    {
        // The sink captures this, so a Rig must not be copied or moved: the copy's pipeline would
        // still append to the first Rig's vector.
        pipeline.setSink([this](const NetworkGPSFix &fix) { delivered.push_back(fix); });
    }
    void feed(const QByteArray &line, const QString &stream = QStringLiteral("UDP"))
    {
        pipeline.processReceivedPayload(line, QStringLiteral("10.1.1.5"), stream);
    }
    // A CSV line for the point `meters` east of a fixed origin.
    static QByteArray csvAt(double meters, const QByteArray &rest = QByteArray())
    {
        // Negative meters give a point to the west. Eight decimals keep the rounding near 1 mm, so
        // distances and speeds computed from the text stay within the tolerances. `rest` has to
        // bring its own leading comma.
        const Coordinate c = geo::destinationPoint({45.0, 7.6}, 90.0, meters);
        return QByteArray::number(c.latitude, 'f', 8) + ',' + QByteArray::number(c.longitude, 'f', 8) + rest;
    }
};

bool near(double a, double b, double tolerance)
{
    // A NaN on either side compares false, so it fails the test instead of slipping through.
    return std::abs(a - b) <= tolerance;
}
} // namespace

class GPSParserTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this with nmeaCoordinate by the _data suffix and runs that slot once per row.
    // Each QFETCH must repeat a column's name and type.
    void nmeaCoordinate_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("hemisphere");
        QTest::addColumn<double>("expected");
        // The last two digits before the point begin the minutes: 45 + 30.1234/60 = 45.502057.
        QTest::newRow("north") << QByteArray("4530.1234") << QByteArray("N") << 45.502057;
        // Longitude has three degree digits: 9 + 12.5/60 = 9.208333, and W makes it negative.
        QTest::newRow("west") << QByteArray("00912.5000") << QByteArray("W") << -9.208333;
        QTest::newRow("south") << QByteArray("4807.038") << QByteArray("S") << -48.1173;
        // Unusable text gives 0.0, the same number as a real zero coordinate, so the result alone
        // can't tell the two apart.
        QTest::newRow("too short") << QByteArray("123") << QByteArray("N") << 0.0;
        QTest::newRow("empty") << QByteArray() << QByteArray("E") << 0.0;
    }
    void nmeaCoordinate()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, hemisphere);
        QFETCH(double, expected);
        QVERIFY(near(GPSPayloadPipeline::nmeaCoordinate(value, hemisphere), expected, 1e-6));
    }

    void rmcThenGgaBorrowsSpeedAndCourse()
    {
        Rig rig;
        // Starts at a value no check expects, so a parser that leaves the output untouched is
        // noticed.
        double heading = -5;
        auto rmc = rig.pipeline.parseNMEASentence(kRMC, &heading);
        // A failing QVERIFY returns from the slot, so the dereferences below run only when there
        // is a fix.
        QVERIFY(rmc);
        QVERIFY(near(rmc->coordinate.latitude, 48.1173, 1e-6));
        QVERIFY(near(rmc->coordinate.longitude, 11.516667, 1e-6));
        QVERIFY(near(rmc->speed, 11.52, 0.01));
        QCOMPARE(heading, 84.4);
        QCOMPARE(rmc->course, 84.4);
        QCOMPARE(rmc->horizontalAccuracy, 3.5);
        QCOMPARE(rmc->verticalAccuracy, 3.5);
        QCOMPARE(rmc->timestamp, rig.clock.now());

        // The GGA takes its speed and course from the earlier RMC, so the pipeline keeps state
        // between calls. At 2.4 s the RMC is still fresh enough.
        rig.clock.advance(2.4);
        auto gga = rig.pipeline.parseNMEASentence(kGGA, &heading);
        QVERIFY(gga);
        QCOMPARE(gga->altitude, 545.4);
        QVERIFY(near(gga->speed, 11.52, 0.01));
        QCOMPARE(heading, 84.4);
        QCOMPARE(gga->horizontalAccuracy, 4.0);

        // 2.5 s after the RMC its speed and course are too old to borrow.
        rig.clock.advance(0.1);
        gga = rig.pipeline.parseNMEASentence(kGGA, &heading);
        QVERIFY(gga);
        QCOMPARE(gga->speed, -1.0);
        // An unknown heading is -1 in the output argument, but the fix itself then carries course
        // 0. Code that reads only the course can't tell unknown from north.
        QCOMPARE(heading, -1.0);
        QCOMPARE(gga->course, 0.0);
    }

    void talkersAndShortForms_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("heading");
        // An empty course field leaves the heading unknown even though the speed is valid: 0.029
        // knots is about 0.015 m/s.
        QTest::newRow("GN talker, no course") << QByteArray("$GNRMC,000941.00,A,4404.13387,N,12118.85628,W,0.029,,100117,,,A*7D")
                                              << 44.068898 << 0.029 * 0.514444 << -1.0;
        QTest::newRow("BD talker, ends after course") << QByteArray("$BDRMC,1,A,3100.0,N,12130.0,E,1.0,270.0") << 31.0
                                                      << 0.514444 << 270.0;
        // Unparsable or non-finite speed becomes -1 (unknown), whereas the next row, with no speed
        // field at all, expects 0.
        QTest::newRow("NaN speed and course") << QByteArray("$GPRMC,1,A,3100.0,N,12130.0,E,nan,inf") << 31.0 << -1.0 << -1.0;
        QTest::newRow("seven fields only") << QByteArray("$GPRMC,1,A,3100.0,S,12130.0,E") << -31.0 << 0.0 << -1.0;
    }
    void talkersAndShortForms()
    {
        QFETCH(QByteArray, line);
        QFETCH(double, lat);
        QFETCH(double, speed);
        QFETCH(double, heading);
        Rig rig;
        double h = 0;
        auto fix = rig.pipeline.parseNMEASentence(line, &h);
        QVERIFY(fix);
        QVERIFY(near(fix->coordinate.latitude, lat, 1e-6));
        QVERIFY(near(fix->speed, speed, 1e-6));
        QCOMPARE(h, heading);
    }

    void jsonMembers_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("heading");
        QTest::addColumn<double>("accuracy");
        QTest::addColumn<double>("altitude");
        // JSON speed is used as it is, in contrast to the CSV lines, whose speed is divided by
        // 3.6. The negative bearing counts as absent, so azimuth takes over, and acc sets both
        // accuracies.
        QTest::newRow("azimuth replaces negative bearing")
            << QByteArray(R"({"lat":45.07,"lon":7.68,"speed":13.9,"bearing":-1,"azimuth":271,"acc":80})") << 13.9 << 271.0 << 80.0
            << 0.0;
        QTest::newRow("bearing wins") << QByteArray(R"({"lat":45.07,"lon":7.68,"bearing":10,"azimuth":271})") << -1.0 << 10.0
                                      << 3.5 << 0.0;
        // Quoted numbers are accepted, with spaces around them too. No acc gives the default
        // accuracy of 3.5.
        QTest::newRow("numeric strings") << QByteArray(R"({"lat":"45.07","lon":" 7.68 ","speed":"2.5","alt":"230"})") << 2.5
                                         << -1.0 << 3.5 << 230.0;
        // The boolean must not be read as 1, nor the text "NaN" as a heading. Only the bad members
        // fall back to their defaults; the position still makes a fix.
        QTest::newRow("non-numeric members count as missing")
            << QByteArray(R"({"lat":45.07,"lon":7.68,"speed":"fast","bearing":true,"azimuth":"NaN","acc":null})") << -1.0
            << -1.0 << 3.5 << 0.0;
    }
    void jsonMembers()
    {
        QFETCH(QByteArray, line);
        QFETCH(double, speed);
        QFETCH(double, heading);
        QFETCH(double, accuracy);
        QFETCH(double, altitude);
        Rig rig;
        double h = 0;
        auto fix = rig.pipeline.parseJSONPayload(line, &h);
        QVERIFY(fix);
        QCOMPARE(fix->coordinate.latitude, 45.07);
        QCOMPARE(fix->speed, speed);
        QCOMPARE(h, heading);
        QCOMPARE(fix->horizontalAccuracy, accuracy);
        QCOMPARE(fix->verticalAccuracy, accuracy);
        QCOMPARE(fix->altitude, altitude);
    }

    void csvLine()
    {
        Rig rig;
        double h = 0;
        // Fields are latitude, longitude, speed in km/h and heading: 50 / 3.6 = 13.89 m/s.
        auto fix = rig.pipeline.parseCSVPayload("45.0703,7.6869,50,90", &h);
        QVERIFY(fix);
        QVERIFY(near(fix->speed, 13.89, 0.01));
        QCOMPARE(h, 90.0);
        QCOMPARE(fix->horizontalAccuracy, 4.0);
        // Infinite or NaN speed and heading are unknown.
        fix = rig.pipeline.parseCSVPayload("45.0703,7.6869,inf,nan", &h);
        QVERIFY(fix);
        QCOMPARE(fix->speed, -1.0);
        QCOMPARE(h, -1.0);
        // An explicit plus sign is allowed, and a line of two fields is enough; speed and heading
        // are then unknown.
        fix = rig.pipeline.parseCSVPayload("+45.0703,-7.6869", &h);
        QVERIFY(fix);
        QCOMPARE(fix->coordinate.longitude, -7.6869);
        QCOMPARE(fix->speed, -1.0);
        QCOMPARE(h, -1.0);
    }

    // Lines that give no fix: nothing is counted and nothing delivered.
    void linesWithoutFix_data()
    {
        QTest::addColumn<QByteArray>("line");
        // The constant is copied first because replace edits its object in place.
        QTest::newRow("RMC status V") << QByteArray(kRMC).replace(",A,", ",V,");
        QTest::newRow("RMC status empty") << QByteArray("$GPRMC,123519,,4807.038,N,01131.000,E,022.4,084.4");
        QTest::newRow("GGA quality 0") << QByteArray(kGGA).replace(",E,1,", ",E,0,");
        QTest::newRow("GGA quality empty") << QByteArray(kGGA).replace(",E,1,", ",E,,");
        QTest::newRow("RMC at 0,0") << QByteArray("$GPRMC,1,A,0000.000,N,00000.000,E,1,1");
        // 9530.000 reads as 95 degrees 30 minutes, so it is well formed and fails only on the
        // range.
        QTest::newRow("NMEA latitude out of range") << QByteArray("$GPRMC,1,A,9530.000,N,00700.000,E,1,1");
        QTest::newRow("NMEA NaN coordinate") << QByteArray("$GPRMC,1,A,nan0,N,00700.000,E,1,1");
        QTest::newRow("NMEA infinite coordinate") << QByteArray("$GPGGA,1,4500.00,N,inf00,E,1,08,0.9,5,M");
        // One field short of the shortest RMC accepted above, which ends with the E or W
        // hemisphere.
        QTest::newRow("six fields") << QByteArray("$GPRMC,1,A,4807.038,N,01131.000");
        QTest::newRow("other sentence") << QByteArray("$GPGSA,A,3,14,30,29,31,,,,,,,,,7.6,3.4,6.8*35");
        QTest::newRow("fields in the wrong places") << QByteArray("$GPRMC,A,4807.038,N,01131.000,E,022.4,084.4");
        // Not exactly zero: the area close to 0,0 is refused as well as the point itself.
        QTest::newRow("CSV near 0,0") << QByteArray("0.0001,0.0002");
        QTest::newRow("CSV latitude 95") << QByteArray("95,7");
        QTest::newRow("CSV longitude -181") << QByteArray("45,-181");
        QTest::newRow("CSV NaN latitude") << QByteArray("-nan,7");
        QTest::newRow("CSV infinite longitude") << QByteArray("45,-inf");
        QTest::newRow("CSV huge latitude") << QByteArray("1e999,7");
        QTest::newRow("CSV starting with a letter") << QByteArray("lat,lon");
        QTest::newRow("letters without comma") << QByteArray("ciao");
        QTest::newRow("JSON array") << QByteArray("{\"lat\":1}[1,2]");
        QTest::newRow("JSON lat missing") << QByteArray(R"({"lon":8.688245,"acc":35})").replace("8.688245", "0");
        QTest::newRow("JSON broken") << QByteArray(R"({"lat":45.07,"lon":7.68)") + "}}";
        QTest::newRow("JSON latitude 200") << QByteArray(R"({"lat":200,"lon":7.68})");
        QTest::newRow("JSON huge number") << QByteArray(R"({"lat":1e999,"lon":7.68})");
        QTest::newRow("JSON NaN string") << QByteArray(R"({"lat":"nan","lon":"0"})");
        QTest::newRow("invalid UTF-8") << QByteArray("45.07,7.68,\xff\xfe");
        // The zero byte is appended as a char, because a C string would end at it. The explicit
        // length 10 covers the whole of "45.07,7.68".
        QTest::newRow("NUL inside") << QByteArray("45.07,7.68", 10).append('\0').append("12");
        QTest::newRow("only spaces") << QByteArray(" \t \xc2\xa0 ");
        QTest::newRow("dollar only") << QByteArray("$");
    }
    void linesWithoutFix()
    {
        QFETCH(QByteArray, line);
        Rig rig;
        rig.feed(line);
        QCOMPARE(rig.pipeline.packetsReceivedCount(), 0u);
        QVERIFY(rig.delivered.empty());
        // "N/D" is what the sender reads before a packet has been counted, so a refused line
        // leaves no trace of its sender either.
        QCOMPARE(rig.pipeline.counters().lastSenderIP, QStringLiteral("N/D"));
    }

    void heading()
    {
        QCOMPARE(GPSPayloadPipeline::calculateHeadingFrom({45, 7}, {46, 7}), 0.0);
        // The tolerance is needed: the great circle between two points on one parallel leaves
        // slightly north of west, here at about 270.035 degrees.
        QVERIFY(near(GPSPayloadPipeline::calculateHeadingFrom({45, 7}, {45, 6.9}), 270.0, 0.1));
        QVERIFY(near(GPSPayloadPipeline::calculateHeadingFrom({45, 7}, {44, 7}), 180.0, 1e-9));
        // A tiny step to the north-west lies about -35 degrees from north, so the result has to be
        // wrapped to about 325. The range is half open: 360 itself must not appear.
        const double h = GPSPayloadPipeline::calculateHeadingFrom({45, 7}, {45.0000001, 6.9999999});
        QVERIFY(h >= 0.0 && h < 360.0);
    }

    void textHelpers()
    {
        // Besides ASCII blanks, the Unicode line separator, no-break space and ideographic space
        // are trimmed, in their UTF-8 form.
        QCOMPARE(gpstext::trimmed(" \t$GP\xe2\x80\xa8\xc2\xa0 \xe3\x80\x80"), QByteArrayView("$GP"));
        // Valid sequences of two, three and four bytes.
        QVERIFY(gpstext::isValidUtf8("Citt\xc3\xa0 \xe2\x82\xac \xf0\x9f\x9a\x97"));
        QVERIFY(!gpstext::isValidUtf8("\xc0\xaf"));         // overlong "/"
        QVERIFY(!gpstext::isValidUtf8("\xed\xa0\x80"));     // surrogate
        QVERIFY(!gpstext::isValidUtf8("abc\xe2\x82"));      // cut short
        QVERIFY(!gpstext::isValidUtf8("\xf4\x90\x80\x80")); // above U+10FFFF
        QStringList pieces;
        // CR LF counts as one break, blank lines are dropped and each piece is trimmed. The
        // literal is split after the hex escapes because a following d, e or f would be taken as
        // another hex digit.
        gpstext::forEachLine("a\r\nb\n\n c \xe2\x80\xa9" "d\xc2\x85" "e\x0b" "f",
                             [&](QByteArrayView line) { pieces << QString::fromUtf8(line); });
        QCOMPARE(pieces, QStringList({"a", "b", "c", "d", "e", "f"}));
    }
};

// Tests of what happens after parsing: which fixes are dropped as inaccurate, duplicate or
// teleporting, and how speed and heading are corrected in those that pass.
class GPSFilterTest : public QObject {
    Q_OBJECT
private slots:
    void countsBeforeFilters()
    {
        // Accuracy 80 m: counted for the diagnostics, never delivered.
        Rig rig;
        rig.pipeline.processReceivedPayload(R"({"lat":45.07,"lon":7.68,"speed":13.9,"bearing":-1,"azimuth":271,"acc":80})");
        const NetworkGPSCounters c = rig.pipeline.counters();
        QCOMPARE(c.packetsReceivedCount, 1u);
        QCOMPARE(c.lastSenderIP, QStringLiteral("127.0.0.1"));
        QCOMPARE(c.lastStreamType, QStringLiteral("NET"));
        QCOMPARE(c.lastPacketTimestamp, std::optional<double>(rig.clock.now()));
        QCOMPARE(c.inaccurateCount, 1u);
        QVERIFY(rig.delivered.empty());
        // The packet data above is updated for a dropped fix, but the last location is not.
        QVERIFY(!c.lastLocation);
    }

    void deliveredFix()
    {
        Rig rig;
        rig.feed(kRMC, QStringLiteral("TCP"));
        QCOMPARE(rig.delivered.size(), size_t(1));
        const NetworkGPSFix &f = rig.delivered[0];
        QCOMPARE(f.senderIP, QStringLiteral("10.1.1.5"));
        QCOMPARE(f.streamType, QStringLiteral("TCP"));
        QCOMPARE(f.heading, 84.4);
        QCOMPARE(f.location.course, 84.4);
        QVERIFY(near(f.location.speed, 11.52, 0.01));
        QCOMPARE(f.location.timestamp, rig.clock.now());
        QCOMPARE(rig.pipeline.lastLocation()->coordinate, f.location.coordinate);
    }

    // Second fix `dt` seconds and `meters` metres after a first one.
    void secondFix_data()
    {
        QTest::addColumn<double>("dt");
        QTest::addColumn<double>("meters");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<bool>("logged");
        // With dt and meters the rows bracket the teleport limit: 130 m in 2 s (65 m/s) passes,
        // 150 m in 2 s (75 m/s) doesn't. Distance alone decides nothing, since 70 m in 0.5 s is
        // refused.
        QTest::newRow("teleport 100 m in 0.5 s") << 0.5 << 100.0 << false << true;
        QTest::newRow("teleport 150 m in 2 s") << 2.0 << 150.0 << false << true;
        // With no time elapsed there is no finite speed, yet the jump still has to be refused and
        // logged.
        QTest::newRow("teleport 200 m at once") << 0.0 << 200.0 << false << true;
        QTest::newRow("130 m in 2 s") << 2.0 << 130.0 << true << false;
        QTest::newRow("teleport 70 m in 0.5 s (140 m/s)") << 0.5 << 70.0 << false << true;
        QTest::newRow("30 m in 0.5 s") << 0.5 << 30.0 << true << false;
        QTest::newRow("60 m in 1 s") << 1.0 << 60.0 << true << false;
        // A duplicate must be both very close in time and at the same place: the two rows after
        // next to this one change one condition each and are delivered. Duplicates are dropped
        // without a teleport log line.
        QTest::newRow("duplicate after 50 ms") << 0.05 << 0.0 << false << false;
        QTest::newRow("same place after 100 ms") << 0.1 << 0.0 << true << false;
        QTest::newRow("2 m after 50 ms") << 0.05 << 2.0 << true << false;
    }
    void secondFix()
    {
        QFETCH(double, dt);
        QFETCH(double, meters);
        QFETCH(bool, delivered);
        QFETCH(bool, logged);
        LogCapture log;
        Rig rig;
        rig.feed(Rig::csvAt(0));
        rig.clock.advance(dt);
        rig.feed(Rig::csvAt(meters));
        // Both lines count as received even when the filter drops the second.
        QCOMPARE(rig.pipeline.packetsReceivedCount(), 2u);
        QCOMPARE(rig.delivered.size(), size_t(delivered ? 2 : 1));
        QCOMPARE(log.contains("[NetworkGPSReceiver] Scartato fix teletrasporto: "), logged);
        if (logged && dt > 0) {
            // For 100 m in 0.5 s the text is "100.0m in 0.50s (200.0 m/s)". The row with dt 0 is
            // left out because this division would have no finite result.
            const QString expected = QString::asprintf("Scartato fix teletrasporto: %.1fm in %.2fs (%.1f m/s)", meters, dt,
                                                       meters / dt);
            QVERIFY2(log.contains(expected), qPrintable(log.lines().join('\n')));
        }
    }

    // The wall clock set back or forward an hour between fixes (a car PC setting its clock from
    // the network): the fixes a second apart are still neither duplicates nor teleports.
    void wallClockStepKeepsIntervals_data()
    {
        QTest::addColumn<double>("step");
        QTest::newRow("back 1 h") << -3600.0;
        QTest::newRow("forward 1 h") << 3600.0;
    }
    void wallClockStepKeepsIntervals()
    {
        QFETCH(double, step);
        Rig rig;
        for (int i = 0; i < 6; ++i) {
            // The step falls between the third and fourth fix, so intervals taken from the wall
            // clock would be an hour off, negative in one row.
            if (i == 3)
                rig.clock.stepWallClock(step);
            rig.feed(Rig::csvAt(i * 20.0));
            rig.clock.advance(1.0);
        }
        QCOMPARE(rig.delivered.size(), size_t(6));
        QCOMPARE(rig.pipeline.counters().duplicateCount, 0u);
        QCOMPARE(rig.pipeline.counters().teleportCount, 0u);
        // Time stamps stay on the wall clock.
        QCOMPARE(rig.delivered.back().location.timestamp, rig.clock.now() - 1.0);
        // A real copy right after the step is still a duplicate.
        rig.feed(Rig::csvAt(100.0));
        // Same place as the last fix of the loop (5 * 20 = 100 m) but a full second later, so it
        // is not a duplicate.
        QCOMPARE(rig.pipeline.counters().duplicateCount, 0u);
        // Undoing the step puts the wall clock an hour away from the previous fix again, while
        // only 50 ms really pass.
        rig.clock.stepWallClock(-step);
        rig.clock.advance(0.05);
        rig.feed(Rig::csvAt(100.0));
        QCOMPARE(rig.pipeline.counters().duplicateCount, 1u);
    }

    // A wrong fix that got through (a stale position at start) must not block the right ones.
    void recoversFromDeliveredOutlier()
    {
        LogCapture log;
        Rig rig;
        // The first fix has nothing to be compared with, so even a position 50 km off is delivered
        // and becomes the reference.
        rig.feed(Rig::csvAt(-50000));
        for (int i = 0; i < 4; ++i) {
            rig.clock.advance(1.0);
            rig.feed(Rig::csvAt(i * 15.0));
        }
        // The first two are rejected, the third of the consistent run is delivered, the fourth follows.
        QCOMPARE(rig.delivered.size(), size_t(3));
        // The log speaks of 3 coherent teleports but the counter stays at 2, because the third is
        // delivered instead of rejected.
        QCOMPARE(rig.pipeline.counters().teleportCount, 2u);
        QVERIFY(log.contains("[NetworkGPSReceiver] Accettato fix dopo 3 teletrasporti coerenti"));
        // The fix delivered is the third of the run, at 2 * 15 = 30 m; the two rejected ones are
        // not delivered afterwards.
        QVERIFY(geo::distance(rig.delivered[1].location.coordinate, geo::destinationPoint({45.0, 7.6}, 90.0, 30)) < 0.1);
        // Speed and heading of the recovered fix come from the run, not from the 50-km jump.
        QVERIFY(near(rig.delivered[1].location.speed, 15.0, 0.1));
        QVERIFY(near(rig.delivered[1].heading, 90.0, 0.1));
        QVERIFY(near(rig.delivered[2].location.speed, 15.0, 0.1));
    }

    void inconsistentTeleportsStayRejected()
    {
        Rig rig;
        rig.feed(Rig::csvAt(0));
        // Three far fixes that jump among themselves too: none is believed.
        for (double m : {5000.0, 9000.0, 13000.0, 17000.0}) {
            // The points are 4000 m and one second apart, so no two in a row agree and a run of
            // three can't build up.
            rig.clock.advance(1.0);
            rig.feed(Rig::csvAt(m));
        }
        QCOMPARE(rig.delivered.size(), size_t(1));
        QCOMPARE(rig.pipeline.counters().teleportCount, 4u);
        // A normal fix still passes and breaks the run.
        rig.clock.advance(1.0);
        // Five seconds after the first fix and 10 m from it, so 2 m/s. It passes because rejected
        // fixes don't replace the last delivered one as reference.
        rig.feed(Rig::csvAt(10));
        QCOMPARE(rig.delivered.size(), size_t(2));
    }

    void teleportRunIgnoresRepeatedCopies()
    {
        // In dual mode every fix arrives twice; two epochs must not count as a run of three.
        Rig rig;
        rig.feed(Rig::csvAt(-50000));
        for (int i = 0; i < 2; ++i) {
            rig.clock.advance(1.0);
            rig.feed(Rig::csvAt(i * 15.0), QStringLiteral("UDP"));
            // Four lines arrive for two distinct positions. If copies counted, the third line
            // would already complete a run and be delivered.
            rig.clock.advance(0.01);
            rig.feed(Rig::csvAt(i * 15.0), QStringLiteral("TCP"));
        }
        QCOMPARE(rig.delivered.size(), size_t(1));
    }

    void smoothing_data()
    {
        QTest::addColumn<QByteArray>("firstRest");
        QTest::addColumn<QByteArray>("secondRest");
        QTest::addColumn<double>("dt");
        QTest::addColumn<double>("meters");
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("heading");
        // CSV speeds are km/h: 72 = 20 m/s, 144 = 40 m/s.
        QTest::newRow("speed from movement") << QByteArray(",0") << QByteArray(",0,45") << 1.0 << 10.0 << 10.0 << 45.0;
        QTest::newRow("no speed, movement") << QByteArray() << QByteArray() << 1.0 << 10.0 << 10.0 << 90.0;
        QTest::newRow("heading from 8 m") << QByteArray(",36") << QByteArray(",36") << 1.0 << 8.0 << 10.0 << 90.0;
        // A move of 2 m is too short to give a direction, while 8 m in the row above is enough.
        QTest::newRow("2 m keeps heading unknown") << QByteArray(",36") << QByteArray(",36") << 1.0 << 2.0 << 10.0 << -1.0;
        QTest::newRow("walking pace is no movement") << QByteArray(",0") << QByteArray(",0") << 1.0 << 2.0 << 0.0 << -1.0;
        // 70 m in 1.5 s is 46.7 m/s: below the teleport limit but too fast to replace the reported
        // 0. The heading is still taken from the movement.
        QTest::newRow("too fast for movement") << QByteArray(",0") << QByteArray(",0") << 1.5 << 70.0 << 0.0 << 90.0;
        QTest::newRow("3 s apart: no movement rules") << QByteArray(",0") << QByteArray(",0") << 3.0 << 30.0 << 0.0 << -1.0;
        // The report jumps from 20 to 40 m/s within a second and is held at 32.
        QTest::newRow("speed limit 40 -> 32") << QByteArray(",72,90") << QByteArray(",144,90") << 1.0 << 20.0 << 32.0 << 90.0;
        // From 0 to 10 m/s in 0.2 s is a steep rise, yet it is left alone because the new speed is
        // not above 10.
        QTest::newRow("limit only above 10 m/s") << QByteArray(",0") << QByteArray(",36,90") << 0.2 << 2.0 << 10.0 << 90.0;
        // 300 km/h is 83.3 m/s, over the upper bound of 64 for a delivered speed.
        QTest::newRow("clamped at 64") << QByteArray(",0") << QByteArray(",300,90") << 5.0 << 100.0 << 64.0 << 90.0;
    }
    void smoothing()
    {
        QFETCH(QByteArray, firstRest);
        QFETCH(QByteArray, secondRest);
        QFETCH(double, dt);
        QFETCH(double, meters);
        QFETCH(double, speed);
        QFETCH(double, heading);
        Rig rig;
        rig.feed(Rig::csvAt(0, firstRest));
        rig.clock.advance(dt);
        rig.feed(Rig::csvAt(meters, secondRest));
        // Rows must stay below the teleport limit and outside the duplicate window, or there would
        // be no second fix to inspect.
        QCOMPARE(rig.delivered.size(), size_t(2));
        const NetworkGPSFix &f = rig.delivered[1];
        QVERIFY2(near(f.location.speed, speed, 0.01), qPrintable(QString::number(f.location.speed)));
        QVERIFY2(near(f.heading, heading, 0.01), qPrintable(QString::number(f.heading)));
        QCOMPARE(f.location.course, heading < 0 ? 0.0 : f.heading);
    }

    void concurrentTransportsKeepOrderAndCounts()
    {
        // Two threads at once, as UDP and TCP in dual mode: every line counted, deliveries in order.
        GPSPayloadPipeline pipeline(Clock::system());
        // The sink appends without a lock, so the test depends on the pipeline making its sink
        // calls one at a time. The vector is read only after both joins.
        std::vector<double> times;
        pipeline.setSink([&](const NetworkGPSFix &f) { times.push_back(f.location.timestamp); });
        // Each thread walks 20 points 2 m apart and jumps back 38 m at the end. The 1 m offset
        // keeps the two threads on different points.
        auto run = [&](double offset, const QString &stream) {
            for (int i = 0; i < 2000; ++i)
                pipeline.processReceivedPayload(Rig::csvAt(offset + (i % 20) * 2.0), QStringLiteral("127.0.0.1"), stream);
        };
        std::thread a(run, 0.0, QStringLiteral("UDP"));
        std::thread b(run, 1.0, QStringLiteral("TCP"));
        a.join();
        b.join();
        QCOMPARE(pipeline.packetsReceivedCount(), 4000u);
        const NetworkGPSCounters c = pipeline.counters();
        QCOMPARE(quint32(times.size()), c.deliveredCount);
        // How many lines fall into each group depends on thread timing, so only the sum is fixed:
        // 2 * 2000.
        QCOMPARE(c.deliveredCount + c.duplicateCount + c.teleportCount, 4000u);
        // Equal neighbours count as sorted, so two fixes with the same time stamp are fine.
        QVERIFY(std::is_sorted(times.begin(), times.end()));
    }
};

// The .moc include after these lines is needed because the Q_OBJECT classes live in a .cpp file:
// it brings in their generated meta-object code.
TREVALO_TEST(GPSParserTest)
TREVALO_TEST(GPSFilterTest)
#include "test_gpspipeline.moc"
