/*
 * Runs trevalo-cli as a child process and checks its gps subcommands replay, send and listen from
 * outside, by exit code, printed lines and network traffic. Cli gives a test its own environment
 * and turns standard output into one JSON object per line. Commands that end by themselves are run
 * to the end and then judged. Where a test has to act while the program runs, it starts it, waits
 * for a sign that it is ready, such as a line on standard error or a watcher on the fake gpsd, and
 * only then sends data or connects. Replay and listen print the fixes first and close with one
 * counters object.
 */
#include "common/clirunner.h"
#include "common/fakegpsd.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "gpstesthelpers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QNetworkDatagram>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace gpstest;

namespace {
// trevalo-cli with a loopback deployment and its own config and cache dirs.
struct Cli {
    // Declared before the process, so it is destroyed after it and the directories outlast the
    // program that uses them.
    TestEnv env;
    QProcess process;
    Cli()
    {
        process.setProcessEnvironment(cliEnvironment(env));
    }
    void start(const QStringList &args) { process.start(QStringLiteral(TREVALO_CLI_PATH), args); }
    // Runs to the end; the JSON lines of standard output.
    QList<QJsonObject> run(const QStringList &args, int *exitCode = nullptr)
    {
        start(args);
        // A program still running after 20 s is left to the destructor.
        process.waitForFinished(20000);
        if (exitCode)
            *exitCode = process.exitCode();
        return jsonLines(process.readAllStandardOutput());
    }
    static QList<QJsonObject> jsonLines(const QByteArray &out)
    {
        QList<QJsonObject> objects;
        for (const QByteArray &line : out.split('\n')) {
            // Blank lines are dropped, but a line that is not JSON becomes an empty object and
            // still counts, so stray output shows up in the size checks.
            if (!line.trimmed().isEmpty())
                objects << QJsonDocument::fromJson(line).object();
        }
        return objects;
    }
    ~Cli()
    {
        // A failed check returns from the test early and can leave a listening program behind,
        // which would not end by itself.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
};

// Waits (bounded) until standard error contains `text`, keeping what was read.
bool waitForStderr(QProcess &p, QByteArray &seen, const QByteArray &text, int ms = 5000)
{
    // The text may arrive split over two reads, and reading empties the process's buffer, so
    // everything read is kept in `seen` and searched as a whole. QProcess waits on its current
    // read channel, standard output by default; the 100 ms slices bound how late error text is
    // noticed.
    QElapsedTimer t;
    t.start();
    while (!seen.contains(text) && t.elapsed() < ms) {
        p.waitForReadyRead(100);
        seen += p.readAllStandardError();
    }
    return seen.contains(text);
}
} // namespace

class GPSCliTest : public QObject {
    Q_OBJECT
private slots:
    // The interface provider is shared by the whole process. Resetting it after each test keeps
    // the list from injectLoopback() out of the next one.
    void cleanup() { NetworkInterfaces::setProvider(nullptr); }

    void replayNmea()
    {
        Cli cli;
        int code = -1;
        const QList<QJsonObject> out = cli.run({"gps", "replay", fixturePath("gps/short-drive.nmea")}, &code);
        QCOMPARE(code, 0);
        // Six epochs: each RMC is delivered, its GGA (same place, same time) is a duplicate.
        QCOMPARE(out.size(), 7);
        // out holds six fixes and then the counters. The drive runs east at 15 m/s with one fix a
        // second, so fix 5 belongs 75 m from the origin.
        for (int i = 0; i < 6; ++i) {
            const QJsonObject &f = out[i];
            // QJsonObject returns its keys sorted, so this list has to stay in alphabetical order.
            QCOMPARE(QStringList(f.keys()), QStringList({"accuracy", "alt", "course", "heading", "lat", "lon", "sender", "speed", "stream"}));
            const LocationFix fix{{f["lat"].toDouble(), f["lon"].toDouble()}};
            QVERIFY2(std::abs(metersOf(fix) - 15.0 * i) < 0.5, qPrintable(QString::number(metersOf(fix))));
            QVERIFY(std::abs(f["speed"].toDouble() - 15.0) < 0.01);
            QCOMPARE(f["heading"].toDouble(), 90.0);
            QCOMPARE(f["stream"].toString(), QStringLiteral("NET"));
        }
        const QJsonObject counters = out.last()["counters"].toObject();
        // The 12 packets are the 6 delivered fixes plus their 6 duplicates.
        QCOMPARE(counters["packetsReceivedCount"].toInt(), 12);
        QCOMPARE(counters["delivered"].toInt(), 6);
        QCOMPARE(counters["duplicates"].toInt(), 6);
    }

    void replayDriveTrack_data()
    {
        // One CSV track is replayed in each format against the same expected values; the
        // tolerances leave room for the rounding of the formats.
        QTest::addColumn<QString>("format");
        QTest::newRow("nmea") << "nmea";
        QTest::newRow("json") << "json";
        QTest::newRow("csv") << "csv";
    }
    void replayDriveTrack()
    {
        QFETCH(QString, format);
        Cli cli;
        const QList<QJsonObject> out = cli.run({"gps", "replay", fixturePath("gps/drive-track.csv"), "--format", format});
        QCOMPARE(out.size(), 10);
        // Nine rows and the counters make ten objects. The first eight rows go north-east, each
        // 0.0000318 degrees (about 3.5 m) further north: row 7 is at 45.0002226. The 2e-7
        // tolerance is about 2 cm.
        for (int i = 0; i < 8; ++i) {
            QVERIFY2(std::abs(out[i]["speed"].toDouble() - 10.0) < 0.05, qPrintable(QString::number(out[i]["speed"].toDouble())));
            QVERIFY(std::abs(out[i]["heading"].toDouble() - 45.0) < 0.05);
            QVERIFY(std::abs(out[i]["lat"].toDouble() - (45.0 + i * 0.0000318)) < 2e-7);
        }
        // The last row has neither speed nor course: both come from the movement.
        QVERIFY(std::abs(out[8]["speed"].toDouble() - 15.7) < 0.2);
        QVERIFY(std::abs(out[8]["heading"].toDouble() - 90.0) < 0.5);
    }

    void badArguments_data()
    {
        // The files named in these rows exist, so it is the arguments that are refused. Targets
        // must be numeric addresses with a port other than 0, and --gpsd cannot be combined with a
        // phone port.
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no subcommand") << QStringList{"gps"};
        QTest::newRow("send without target") << QStringList{"gps", "send", fixturePath("gps/short-drive.nmea")};
        QTest::newRow("send to a name") << QStringList{"gps", "send", fixturePath("gps/short-drive.nmea"), "--to", "phone:8888"};
        QTest::newRow("send to port 0") << QStringList{"gps", "send", fixturePath("gps/short-drive.nmea"), "--to", "127.0.0.1:0"};
        QTest::newRow("bad rate") << QStringList{"gps", "send", fixturePath("gps/short-drive.nmea"), "--to", "127.0.0.1:9", "--rate", "0"};
        QTest::newRow("listen bad mode") << QStringList{"gps", "listen", "--mode", "both"};
        QTest::newRow("listen host name") << QStringList{"gps", "listen", "--tcp", "phone.local"};
        QTest::newRow("gpsd by name") << QStringList{"gps", "listen", "--gpsd", "gpsd.lan:2947"};
        QTest::newRow("gpsd on port 0") << QStringList{"gps", "listen", "--gpsd", "127.0.0.1:0"};
        QTest::newRow("gpsd and a phone port") << QStringList{"gps", "listen", "--gpsd", "--port", "8888"};
    }
    void badArguments()
    {
        QFETCH(QStringList, args);
        Cli cli;
        int code = -1;
        // Wrong usage prints nothing on standard output and exits with 2, while a file with bad
        // contents exits with 1, as outOfRangeFileIsRefused() checks.
        QVERIFY(cli.run(args, &code).isEmpty());
        QCOMPARE(code, 2);
    }

    void outOfRangeFileIsRefused()
    {
        TestEnv env;
        const QString path = env.writeFile(QStringLiteral("track.csv"),
                                           "time,lat,lon,speed,course,accuracy\n0,43.7,7.4,10,90,5\n1,43.7,75159071159,10,90,5\n");
        for (const QStringList &args : {QStringList{"gps", "send", path, "--to", "127.0.0.1:9", "--udp"},
                                        QStringList{"gps", "replay", path}}) {
            const CliRun run = runCli(env, args);
            QCOMPARE(run.status, 1);
            QVERIFY2(run.err.contains("riga 3: longitudine 75159071159"), run.err.constData());
            QVERIFY(run.out.isEmpty());
        }
    }

    void sendUdpEpochs()
    {
        // Bound before the program starts, so the system queues the datagrams here until the test
        // reads them after the program has ended.
        QUdpSocket phoneSink;
        QVERIFY(phoneSink.bind(QHostAddress::LocalHost, 0));
        Cli cli;
        cli.start({"gps", "send", fixturePath("gps/short-drive.nmea"), "--to",
                   QStringLiteral("127.0.0.1:%1").arg(phoneSink.localPort()), "--udp", "--rate", "50"});
        QVERIFY(cli.process.waitForFinished(10000));
        QCOMPARE(cli.process.exitCode(), 0);
        QList<QByteArray> datagrams;
        while (phoneSink.hasPendingDatagrams())
            datagrams << phoneSink.receiveDatagram().data();
        // One datagram per epoch: the leading invalid pair, then RMC + GGA + GSA of each second.
        QCOMPARE(datagrams.size(), 7);
        QVERIFY(datagrams[1].startsWith("$GPRMC,120000.00,A,"));
        // Three line ends for RMC, GGA and GSA: the sentences of one second travel together.
        QCOMPARE(datagrams[1].count("\r\n"), 3);
        QVERIFY(datagrams[1].contains("$GPGGA,120000.00,"));
        QVERIFY(datagrams[6].startsWith("$GPRMC,120005.00,A,"));

        // An epoch longer than the receiver reads at once goes in several datagrams of whole lines.
        QByteArray epoch = "$GPRMC,120000.00,A,4500.00000,N,00736.00000,E,29.158,90.0,181226,,,A*5E\n";
        // Each of these sentences is 68 bytes with its CR LF, so 40 of them make 2720 bytes, more
        // than the 2047 one datagram may carry.
        for (int i = 0; i < 40; ++i)
            epoch += QByteArray("$GPGSV,4,1,14,01,00,032,,10,27,310,,12,19,205,19,13,38,134,21,1*68\n");
        const QString path = cli.env.dir() + QStringLiteral("/long-epoch.nmea");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(epoch);
        file.close();
        // No --udp here: the datagrams reaching the sink show that UDP is the default. The process
        // object can be started again because its first run has finished.
        cli.start({"gps", "send", path, "--to", QStringLiteral("127.0.0.1:%1").arg(phoneSink.localPort())});
        QVERIFY(cli.process.waitForFinished(10000));
        // Forgets the seven datagrams of the first run, which would spoil the line count.
        datagrams.clear();
        while (phoneSink.hasPendingDatagrams())
            datagrams << phoneSink.receiveDatagram().data();
        QVERIFY(datagrams.size() >= 2);
        int lines = 0;
        for (const QByteArray &d : datagrams) {
            QVERIFY(d.size() <= 2047);
            QVERIFY(d.endsWith("\r\n"));
            // The file has bare LF line ends, the datagrams CR LF. The sum has to be 41, one RMC
            // and 40 GSV, so no line is lost or cut in two.
            lines += int(d.count("\r\n"));
        }
        QCOMPARE(lines, 41);
    }

    void sendAsTcpServer()
    {
        // The injected list exists in this process only: it reaches the receiver below, not the
        // child program.
        injectLoopback();
        const quint16 port = freeTcpPort();
        Cli cli;
        cli.start({"gps", "send", fixturePath("gps/drive-track.csv"), "--to", QStringLiteral("127.0.0.1:%1").arg(port),
                   "--tcp-server", "--rate", "20", "--format", "json"});
        QByteArray err;
        // The receiver may connect only once the program listens, or its first attempt would be
        // refused.
        QVERIFY(waitForStderr(cli.process, err, "waiting for connections"));

        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        Recorder recorder;
        receiver.setDelegate(&recorder);
        receiver.connectToTCPServer(QStringLiteral("127.0.0.1"), port);
        // One fix for each of the nine rows. The size_t cast is there because the compared types
        // must match.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(9), 10000);
        // The track turns east for its last step, so equal latitudes are allowed while going
        // backwards is not.
        for (size_t i = 1; i < recorder.fixes.size(); ++i)
            QVERIFY(recorder.fixes[i].location.coordinate.latitude >= recorder.fixes[i - 1].location.coordinate.latitude);
        QCOMPARE(recorder.fixes[0].streamType, QStringLiteral("TCP"));
        QCOMPARE(recorder.fixes[0].location.horizontalAccuracy, 5.0);
        QVERIFY(cli.process.waitForFinished(5000));
        QCOMPARE(cli.process.exitCode(), 0);
    }

    void listenToGpsd()
    {
        FakeGPSD gpsd;
        Cli cli;
        cli.start({"gps", "listen", "--gpsd", gpsd.endpoint().text(), "--count", "2"});
        // Reports sent before the program watches would not reach it, so the test waits for its
        // watch first.
        QTRY_COMPARE_WITH_TIMEOUT(gpsd.watcherCount(), 1, 10000);
        gpsd.send("{\"class\":\"SKY\",\"nSat\":11,\"uSat\":7}");
        gpsd.send(FakeGPSD::tpv(43.7384, 7.4246, 12.5, 90.0));
        // Mode 1 means no fix: this report prints no line and does not count towards --count 2, so
        // the program ends after the next one.
        gpsd.send("{\"class\":\"TPV\",\"mode\":1}");
        gpsd.send(FakeGPSD::tpv(43.7385, 7.4246, 0.5, 10.0, 2));
        QTRY_COMPARE_WITH_TIMEOUT(cli.process.state(), QProcess::NotRunning, 10000);
        QCOMPARE(cli.process.exitCode(), 0);
        const QList<QJsonObject> lines = Cli::jsonLines(cli.process.readAllStandardOutput());
        QCOMPARE(lines.size(), 3);
        // The same fields as the phone's fixes.
        QCOMPARE(QStringList(lines[0].keys()),
                 (QStringList{"accuracy", "alt", "course", "heading", "lat", "lon", "sender", "speed", "stream"}));
        QCOMPARE(lines[0]["lat"].toDouble(), 43.7384);
        // Height and accuracy are not arguments of tpv(); they are values it puts in each report
        // by itself.
        QCOMPARE(lines[0]["alt"].toDouble(), 120.5);
        QCOMPARE(lines[0]["accuracy"].toDouble(), 4.2);
        QCOMPARE(lines[0]["speed"].toDouble(), 12.5);
        QCOMPARE(lines[0]["course"].toDouble(), 90.0);
        QCOMPARE(lines[0]["heading"].toDouble(), 90.0);
        QCOMPARE(lines[0]["sender"].toString(), gpsd.endpoint().text());
        QCOMPARE(lines[0]["stream"].toString(), QStringLiteral("GPSD"));
        QCOMPARE(lines[1]["heading"].toDouble(), -1.0); // 0.5 m/s: its course is no heading
        const QJsonObject counters = lines[2]["counters"].toObject();
        QCOMPARE(counters["delivered"].toInt(), 2);
        QCOMPARE(counters["lastStreamType"].toString(), QStringLiteral("GPSD"));
        const QJsonObject seen = lines[2]["gpsd"].toObject();
        QCOMPARE(seen["release"].toString(), QStringLiteral("3.22"));
        QCOMPARE(seen["device"].toString(), QStringLiteral("/dev/ttyACM0"));
        QCOMPARE(seen["driver"].toString(), QStringLiteral("u-blox"));
        QCOMPARE(seen["mode"].toInt(), 2);
        QCOMPARE(seen["satellitesUsed"].toInt(), 7);
        QVERIFY(cli.process.readAllStandardError().contains("[GPSDLocationSource] Connesso a gpsd 3.22"));
    }

    void listenPrintsFixesAndCounters()
    {
        const quint16 port = freeUdpPort();
        Cli cli;
        cli.start({"gps", "listen", "--port", QString::number(port), "--mode", "udp"});
        QByteArray err;
        // A datagram sent to a port nobody has bound yet is lost, so wait for the program to say
        // it listens.
        QVERIFY(waitForStderr(cli.process, err, QStringLiteral("In ascolto su UDP %1").arg(port).toUtf8()));
        QByteArray out;
        QElapsedTimer t;
        // `count` is the total number of lines in `out`, not the number of new ones. Each call
        // gets its own 5 s.
        const auto readLines = [&](int count) {
            t.start();
            while (out.count('\n') < count && t.elapsed() < 5000) {
                cli.process.waitForReadyRead(100);
                out += cli.process.readAllStandardOutput();
            }
        };
        sendDatagram(port, csvAt(0) + "\n");
        readLines(1);
        // 10 m in under 154 ms would be a teleport (65 m/s): let the second fix come later.
        QTest::qWait(250);
        sendDatagram(port, R"({"lat":45.07,"lon":7.68,"acc":80})"); // counted before the next line prints
        // The CSV speed is in km/h: 36 becomes the 10 m/s checked below.
        sendDatagram(port, csvAt(10) + ",36,90\n");
        readLines(2);
        cli.process.terminate(); // SIGTERM: the counters, then a clean exit
        QVERIFY(cli.process.waitForFinished(5000));
        QCOMPARE(cli.process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(cli.process.exitCode(), 0);
        // The counters are printed on the way out, so the rest of the output is read after the end
        // and added to what readLines() kept.
        out += cli.process.readAllStandardOutput();
        const QList<QJsonObject> lines = Cli::jsonLines(out);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0]["sender"].toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(lines[0]["stream"].toString(), QStringLiteral("UDP"));
        QCOMPARE(lines[1]["heading"].toDouble(), 90.0);
        QVERIFY(std::abs(lines[1]["speed"].toDouble() - 10.0) < 1e-9);
        const QJsonObject counters = lines[2]["counters"].toObject();
        // Two delivered fixes and the one refused for its accuracy of 80 make three packets.
        QCOMPARE(counters["packetsReceivedCount"].toInt(), 3);
        QCOMPARE(counters["inaccurate"].toInt(), 1);
        QCOMPARE(counters["lastStreamType"].toString(), QStringLiteral("UDP"));
    }
};

// The moc include comes after the class because Q_OBJECT is used in a source file and its
// generated code needs the full definition.
TREVALO_TEST(GPSCliTest)
#include "test_gpscli.moc"
