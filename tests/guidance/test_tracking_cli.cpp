/*
 * Runs the drive and track commands end to end and checks their exit status, output and error
 * text. The drive command writes a simulated trip along a route as CSV rows, one per fix; track
 * reads such a CSV together with the route and prints JSON lines holding states and events. The
 * tests pass data between the two through a file in the test environment's directory, so drive has
 * to succeed before track can run. Step indices, arrival times and error messages are tied to the
 * route fixtures, so a change to a fixture can break expectations here without any change in the
 * commands.
 */
#include "common/clirunner.h"
#include "common/jsonlines.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/geo.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {


QString routeFile()
{
    return fixturePath(QStringLiteral("routes/city-four-turns.json"));
}

// drive with `options`, then track; the JSON lines of track.
QList<QJsonObject> driveAndTrack(const TestEnv &env, const QStringList &options, QByteArray *csv = nullptr)
{
    // The options go after the route path and reach only drive; track sees their effect solely
    // through the CSV. A failure of either command gives an empty list, because QVERIFY cannot be
    // used in a function that returns a value. Callers therefore check isEmpty() before they look
    // at any line.
    const CliRun drive = runCli(env, QStringList{QStringLiteral("drive"), routeFile()} + options);
    if (drive.status != 0) {
        qWarning() << drive.err;
        return {};
    }
    if (csv)
        *csv = drive.out;
    const QString trackPath = env.dir() + QStringLiteral("/track.csv");
    QFile f(trackPath);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write(drive.out);
    // Closing flushes the buffered rows to disk; without it track could open a file that is empty
    // or cut short.
    f.close();
    const CliRun track = runCli(env, {QStringLiteral("track"), routeFile(), trackPath});
    if (track.status != 0) {
        qWarning() << track.err;
        return {};
    }
    return jsonLines(track.out);
}

} // namespace

// Qt Test runs each private slot as a test. A slot named like another plus _data supplies its
// rows, and the test then runs once per row with the values read by QFETCH.
class TrackingCliTest : public QObject {
    Q_OBJECT
private slots:
    // On the four-turn city route the engine must follow the whole way.
    void followsTheRoute_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("noise 8 m, seed 1") << QStringList{"--noise", "8", "--seed", "1"};
        QTest::newRow("noise 8 m, seed 2") << QStringList{"--noise", "8", "--seed", "2"};
        QTest::newRow("noise 8 m, seed 3, 2 Hz") << QStringList{"--noise", "8", "--seed", "3", "--rate", "2"};
        // The value is time:metres: the fix at 30 s is displaced by 300 m, while the fixes around
        // it stay on the route.
        QTest::newRow("a 300 m jump") << QStringList{"--noise", "8", "--seed", "4", "--jump", "30:300"};
        QTest::newRow("a 300 m jump in a turn") << QStringList{"--jump", "22:300"};
        // The value is start:end in seconds, with fixes resuming at the end time, so the one at 45
        // s is present again.
        QTest::newRow("a 5 s tunnel") << QStringList{"--noise", "4", "--dropout", "40:45"};
    }
    void followsTheRoute()
    {
        QFETCH(QStringList, options);
        TestEnv env;
        const QList<QJsonObject> lines = driveAndTrack(env, options);
        // This must come before the offRoute check, which an empty list from a failed run would
        // pass.
        QVERIFY(!lines.isEmpty());
        QVERIFY(events(lines, QStringLiteral("offRoute")).isEmpty());

        // From the first maneuver (current from the start) through the arrival step, in order.
        const QList<QJsonObject> advances = events(lines, QStringLiteral("advance"));
        QList<int> indices;
        for (const QJsonObject &o : advances)
            indices << o.value(QStringLiteral("stepIndex")).toInt();
        // An advance carries the index of the step that becomes current. Step 1 is current from
        // the start and so never announced, which leaves 2, 3, 4 and 5. Comparing whole lists
        // catches a skipped, repeated or misordered step at once.
        QCOMPARE(indices, (QList<int>{2, 3, 4, 5}));
        const QJsonObject first = lines.first().value(QStringLiteral("state")).toObject();
        QCOMPARE(first.value(QStringLiteral("currentStepIndex")).toInt(), 1);

        // The arrival is the last line, printed once.
        QCOMPARE(events(lines, QStringLiteral("arrive")).size(), 1);
        QCOMPARE(lines.last().value(QStringLiteral("event")).toString(), QStringLiteral("arrive"));
        const double arrival = lines.last().value(QStringLiteral("t")).toDouble();
        QVERIFY2(arrival > 60 && arrival < 90, qPrintable(QString::number(arrival)));
    }

    // --tunnel-dropouts: no fixes while the vehicle is in a tunnel stretch of the route file;
    // the tracking coasts through it without a false departure.
    void tunnelDropouts()
    {
        TestEnv env;
        const QString routes = fixturePath(QStringLiteral("osrm/on_ramp_laghet_to_roquebrune.en.routes.json"));
        const QStringList base{QStringLiteral("drive"), routes, QStringLiteral("--route"), QStringLiteral("1")};
        const CliRun plain = runCli(env, base);
        // The two runs differ only in this flag, so any difference in the number of rows comes
        // from dropped fixes.
        const CliRun dropped = runCli(env, base + QStringList{QStringLiteral("--tunnel-dropouts")});
        QCOMPARE(plain.status, 0);
        QCOMPARE(dropped.status, 0);
        // Route 1 spends over a minute in the A8 tunnel and passes two short ones.
        const QList<QByteArray> all = plain.out.trimmed().split('\n');
        const QList<QByteArray> kept = dropped.out.trimmed().split('\n');
        // Both outputs have one header row, so it cancels out and the difference is the number of
        // fixes left out.
        QVERIFY2(all.size() - kept.size() > 45, qPrintable(QString::number(all.size() - kept.size())));
        double previous = 0.0, longestGap = 0.0;
        for (int i = 1; i < kept.size(); ++i) {
            const double t = kept[i].split(',').first().toDouble();
            longestGap = std::max(longestGap, t - previous);
            previous = t;
        }
        // With one fix per second, 50 missing in a row leave 51 s between their neighbours, hence
        // the + 1. The gap can be shorter than that limit because the missing fixes are spread
        // over several tunnels, but one tunnel alone must account for more than 45 s.
        QVERIFY2(longestGap > 45.0 && longestGap <= all.size() - kept.size() + 1, qPrintable(QString::number(longestGap)));
        const QString trackPath = env.dir() + QStringLiteral("/tunnel.csv");
        QFile f(trackPath);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(dropped.out);
        f.close();
        // Track needs the same --route 1 as drive, so that the fixes are matched to the
        // alternative they were made from.
        const CliRun track = runCli(env, {QStringLiteral("track"), routes, trackPath, QStringLiteral("--route"), QStringLiteral("1")});
        QCOMPARE(track.status, 0);
        QVERIFY(!track.out.contains("offRoute"));
        // The quotes are part of the search, so only the complete JSON string counts, not a longer
        // word containing it.
        QCOMPARE(track.out.count("\"arrive\""), 1);
    }

    // The vehicle leaves the route at 30 s. The first report must come within 10 s of that, and
    // the trip must not end in an arrival.
    void reportsADetour()
    {
        TestEnv env;
        const QList<QJsonObject> lines = driveAndTrack(env, {"--noise", "8", "--seed", "5", "--detour", "30:200"});
        QVERIFY(!lines.isEmpty());
        const QList<QJsonObject> off = events(lines, QStringLiteral("offRoute"));
        QVERIFY(!off.isEmpty());
        const double t = off.first().value(QStringLiteral("t")).toDouble();
        QVERIFY2(t >= 30 && t <= 40, qPrintable(QString::number(t)));
        // Later reports keep their 15 s spacing.
        for (qsizetype i = 1; i < off.size(); ++i)
            QVERIFY(off[i].value(QStringLiteral("t")).toDouble() - off[i - 1].value(QStringLiteral("t")).toDouble() >= 15);
        QVERIFY(events(lines, QStringLiteral("arrive")).isEmpty());
    }

    void stateLinesOncePerSecond()
    {
        TestEnv env;
        const QList<QJsonObject> lines = driveAndTrack(env, {});
        QVERIFY(!lines.isEmpty());
        double expected = 0;
        // Starting below zero lets the first state pass with a progress of 0.
        double lastProgress = -1;
        for (const QJsonObject &o : lines) {
            // Event lines without a state fall between the state lines and must not move the
            // expected time on.
            if (!o.contains(QStringLiteral("state")))
                continue;
            QCOMPARE(o.value(QStringLiteral("t")).toDouble(), expected);
            expected += 1;
            const QJsonObject s = o.value(QStringLiteral("state")).toObject();
            for (const char *name : {"currentRouteDistance", "currentHeading", "smoothedSpeed", "currentStepIndex",
                                     "currentRoadStepIndex", "remainingDistanceToStep", "remainingDistanceToDestination",
                                     "remainingDuration", "lastGPSPerpendicularDistance"})
                QVERIFY2(s.value(QLatin1String(name)).isDouble(), name);
            QVERIFY(s.value(QStringLiteral("isConfirmedOnRoute")).toBool());
            QCOMPARE(s.value(QStringLiteral("currentCoordinate")).toArray().size(), 2);
            const double progress = s.value(QStringLiteral("currentRouteDistance")).toDouble();
            // This drive has no noise, so the progress may stand still but must not go back.
            QVERIFY(progress >= lastProgress);
            lastProgress = progress;
        }
        // Also proves that the loop met state lines at all; with none, every check inside it would
        // be skipped.
        QVERIFY(expected > 60);
    }

    void driveIsRepeatable()
    {
        TestEnv env;
        const QStringList base{QStringLiteral("drive"), routeFile(), QStringLiteral("--noise"), QStringLiteral("8")};
        // The same seed must give the same bytes, and another seed different ones. The second half
        // shows that the seed really reaches the noise.
        const CliRun a = runCli(env, base + QStringList{"--seed", "9"});
        const CliRun b = runCli(env, base + QStringList{"--seed", "9"});
        const CliRun c = runCli(env, base + QStringList{"--seed", "10"});
        QCOMPARE(a.status, 0);
        QCOMPARE(a.out, b.out);
        QVERIFY(a.out != c.out);
        const QList<QByteArray> rows = a.out.trimmed().split('\n');
        QCOMPARE(rows.first(), QByteArray("time,lat,lon,speed,course,accuracy"));
        QCOMPARE(rows[1].split(',').size(), 6);
        QVERIFY(rows[1].startsWith("0.000,"));

        // A tunnel leaves a gap in the times; the vehicle moved on meanwhile.
        const CliRun tunnel = runCli(env, {QStringLiteral("drive"), routeFile(), QStringLiteral("--dropout"), QStringLiteral("10:15")});
        // The leading newline ties the match to the start of a row, so a time such as 112.000 or a
        // value in another column cannot match.
        QVERIFY(!tunnel.out.contains("\n12.000,"));
        QVERIFY(tunnel.out.contains("\n9.000,") && tunnel.out.contains("\n15.000,"));

        // A jump moves exactly one fix.
        const CliRun plain = runCli(env, {QStringLiteral("drive"), routeFile()});
        const CliRun jump = runCli(env, {QStringLiteral("drive"), routeFile(), QStringLiteral("--jump"), QStringLiteral("30:300")});
        const QList<QByteArray> p = plain.out.trimmed().split('\n');
        const QList<QByteArray> j = jump.out.trimmed().split('\n');
        // The loop below pairs the rows by index, which works only if the jump moves a fix without
        // adding or removing one.
        QCOMPARE(p.size(), j.size());
        const auto at = [](const QByteArray &row) {
            const QList<QByteArray> c = row.split(',');
            return Coordinate(c[1].toDouble(), c[2].toDouble());
        };
        int moved = 0;
        for (qsizetype i = 1; i < p.size(); ++i) {
            const double d = geo::distance(at(p[i]), at(j[i]));
            // Rows without the jump should coincide; the 1 m threshold leaves room for rounding in
            // the printed coordinates.
            if (d > 1) {
                ++moved;
                QVERIFY(p[i].startsWith("30.000,"));
                QVERIFY(std::fabs(d - 300) < 1);
            }
        }
        QCOMPARE(moved, 1);

        // One constant speed: every moving fix at 72 km/h, 20 m apart.
        const CliRun constant = runCli(env, {QStringLiteral("drive"), routeFile(), QStringLiteral("--speed-kmh"), QStringLiteral("72")});
        const QList<QByteArray> rows72 = constant.out.trimmed().split('\n');
        int moving = 0;
        // Row 0 is the header and row 1 the first fix, so the check starts with the second fix. 72
        // km/h / 3.6 = 20 m/s, printed as 20.00.
        for (qsizetype i = 2; i < rows72.size(); ++i) {
            if (rows72[i].split(',')[3].toDouble() == 0.0)
                break; // parked at the end
            QCOMPARE(rows72[i].split(',')[3], QByteArray("20.00"));
            ++moving;
        }
        // Without this, a vehicle parked from the second fix on would leave the loop at once and
        // pass.
        QVERIFY(moving > 20);
    }

    void badInput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const QString route = routeFile();
        // Status 2 stands for a wrong command line: a missing argument or an option value that
        // cannot be used. Status 1 stands for a well-formed command whose file or route number
        // fails.
        QTest::newRow("drive: no file") << QStringList{"drive"} << 2 << "usage: drive";
        QTest::newRow("drive: bad noise") << QStringList{"drive", route, "--noise", "-1"} << 2 << "--noise";
        QTest::newRow("drive: bad dropout") << QStringList{"drive", route, "--dropout", "9:3"} << 2 << "--dropout";
        QTest::newRow("drive: bad jump") << QStringList{"drive", route, "--jump", "abc"} << 2 << "--jump";
        QTest::newRow("drive: negative speed") << QStringList{"drive", route, "--speed-kmh", "-5"} << 2 << "--speed-kmh";
        QTest::newRow("drive: speed not a number") << QStringList{"drive", route, "--speed-kmh", "fast"} << 2 << "--speed-kmh";
        QTest::newRow("drive: no such route") << QStringList{"drive", route, "--route", "3"} << 1 << "no route 3";
        QTest::newRow("drive: missing file") << QStringList{"drive", "/nonexistent.json"} << 1 << "/nonexistent.json";
        QTest::newRow("track: one file") << QStringList{"track", route} << 2 << "usage: track";
        // The JSON route file exists and can be read, so the failure comes from its content: it
        // lacks the CSV columns that track expects.
        QTest::newRow("track: route file as track") << QStringList{"track", route, route} << 1 << "column";
    }
    void badInput()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, message);
        TestEnv env;
        const CliRun r = runCli(env, args);
        QCOMPARE(r.status, status);
        QVERIFY2(QString::fromUtf8(r.err).contains(message), r.err.constData());
        // Errors belong on stderr alone, so that a caller who redirects the output to a file gets
        // no partial data.
        QVERIFY(r.out.isEmpty());
    }

    void malformedTrackNamesTheLine_data()
    {
        QTest::addColumn<QByteArray>("badLine");
        QTest::addColumn<QString>("what");
        // The expected text includes the quotation marks, so the message has to name the column
        // and not merely contain those letters.
        QTest::newRow("not a number") << QByteArray("1,45.46,x,10,0,5") << "\"lon\"";
        QTest::newRow("longitude out of range") << QByteArray("1,45.46,75159071159,10,0,5") << "longitude";
        QTest::newRow("latitude out of range") << QByteArray("1,-91,9.19,10,0,5") << "latitude";
        // Frames run through every second of the track: these would never end.
        QTest::newRow("absurd time") << QByteArray("1e300,45.46,9.19,10,0,5") << "time 1e+300";
        QTest::newRow("gap of 1e8 s") << QByteArray("100000000,45.46,9.19,10,0,5") << "100000000 s after the previous position";
    }
    void malformedTrackNamesTheLine()
    {
        QFETCH(QByteArray, badLine);
        QFETCH(QString, what);
        TestEnv env;
        const QString path = env.writeFile(QStringLiteral("bad.csv"),
                                           "time,lat,lon,speed,course,accuracy\n0,45.46,9.19,10,0,5\n" + badLine + "\n");
        const CliRun r = runCli(env, {QStringLiteral("track"), routeFile(), path});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains("line 3") && QString::fromUtf8(r.err).contains(what), r.err.constData());
    }
};

TREVALO_TEST(TrackingCliTest)
#include "test_tracking_cli.moc"
