/*
 * Runs a network GPS receiver against real loopback sockets and checks what it stores, logs, dials
 * and delivers. The first class covers stored settings, address arithmetic and the mode kept
 * between launches; the second sends reports over UDP and TCP and watches them come out through a
 * delegate or a notification. Test positions are distances in metres, so a report written for 10 m
 * is recognised on arrival by converting its location back. The interface provider is shared state
 * that tests replace, so each class resets it after every test. Deliveries need the main event
 * loop, hence the QTRY waits around them.
 */
#include "common/testenv.h"
#include "common/testregistry.h"
#include "gpstesthelpers.h"

#include "platform/userdefaults.h"

#include <QElapsedTimer>
#include <atomic>
#include <memory>
#include <QTcpSocket>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace gpstest;

// Checks that need little or no traffic: values read at construction, pure address calculations,
// and one save and restore round trip.
class GPSReceiverSettingsTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this after each data row as well, so an interface list injected by one row
    // cannot leak into the next.
    void cleanup() { NetworkInterfaces::setProvider(nullptr); }

    // An invalid QVariant means the key is not written at all. Ports outside 1 to 65535 (0, -4,
    // 70000) fall back to 8888, while a usable port such as 9000 is kept even if the host beside
    // it falls back to 127.0.0.1.
    void storedSettings_data()
    {
        QTest::addColumn<QVariant>("port");
        QTest::addColumn<QVariant>("host");
        QTest::addColumn<int>("expectedPort");
        QTest::addColumn<QString>("expectedHost");
        QTest::newRow("nothing stored") << QVariant() << QVariant() << 8888 << "127.0.0.1";
        QTest::newRow("port 0") << QVariant(0) << QVariant() << 8888 << "127.0.0.1";
        QTest::newRow("negative port") << QVariant(-4) << QVariant() << 8888 << "127.0.0.1";
        QTest::newRow("port too large") << QVariant(70000) << QVariant() << 8888 << "127.0.0.1";
        // QVariant(QString()) is valid although its string is null, so this row does write the
        // host key, unlike the rows with QVariant().
        QTest::newRow("empty host") << QVariant(9000) << QVariant(QString()) << 9000 << "127.0.0.1";
        QTest::newRow("stored host") << QVariant(9000) << QVariant("192.168.1.20") << 9000 << "192.168.1.20";
    }
    void storedSettings()
    {
        QFETCH(QVariant, port);
        QFETCH(QVariant, host);
        QFETCH(int, expectedPort);
        QFETCH(QString, expectedHost);
        injectLoopback();
        TestEnv env;
        if (port.isValid())
            env.defaults().setInteger(kPrefGPSPort, port.toInt());
        if (host.isValid())
            env.defaults().setString(kPrefGPSTCPHost, host.toString());
        // The defaults are filled before this line because the expected port and host must already
        // be in place when the receiver is created.
        NetworkGPSReceiver receiver(env.env());
        QCOMPARE(receiver.port(), expectedPort);
        QCOMPARE(receiver.tcpHost(), expectedHost);
        // With no mode stored, a new receiver is in dual mode but idle, and its text getters give
        // "N/D" until a report has come in.
        QVERIFY(receiver.isDualMode());
        QVERIFY(!receiver.isTCPClientMode());
        QVERIFY(!receiver.isRunning());
        QCOMPARE(receiver.lastSenderIP(), QStringLiteral("N/D"));
        QCOMPARE(receiver.lastStreamType(), QStringLiteral("N/D"));
        QCOMPARE(receiver.packetsReceivedCount(), 0u);
    }

    void gateway_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("mask");
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QString>("localIP");
        QTest::newRow("/24") << "lo" << "192.168.43.57" << "255.255.255.0" << "192.168.43.1" << "192.168.43.57";
        QTest::newRow("/16") << "lo" << "10.0.5.9" << "255.255.0.0" << "10.0.0.1" << "10.0.5.9";
        QTest::newRow("loopback") << "lo" << "127.0.0.1" << "255.0.0.0" << "127.0.0.1" << "127.0.0.1";
        // A missing mask affects the gateway alone; the local address is still reported.
        QTest::newRow("no mask") << "lo" << "10.0.5.9" << "" << "192.168.43.1" << "10.0.5.9";
        QTest::newRow("other interface") << "eth0" << "10.0.5.9" << "255.255.0.0" << "192.168.43.1" << "Disconnesso";
        QTest::newRow("IPv6 only") << "lo" << "fe80::1" << "ffff:ffff:ffff:ffff::" << "192.168.43.1" << "Disconnesso";
    }
    void gateway()
    {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, mask);
        QFETCH(QString, gateway);
        QFETCH(QString, localIP);
        // Captured by value because the provider stays installed until cleanup(), which runs after
        // this function's locals are gone.
        NetworkInterfaces::setProvider([=] {
            InterfaceAddress entry;
            entry.name = name;
            entry.address = QHostAddress(address);
            // With an empty mask the netmask keeps its default null address, which is how the "no
            // mask" row reaches the fallback gateway.
            if (!mask.isEmpty())
                entry.netmask = QHostAddress(mask);
            entry.isUp = true;
            return QList<InterfaceAddress>{entry};
        });
        QCOMPARE(NetworkGPSReceiver::defaultGatewayIP(QStringLiteral("lo")), gateway);
        TestEnv env;
        env.defaults().setString(kPrefGPSTCPHost, QStringLiteral("127.0.0.1")); // nothing computed at creation
        NetworkGPSReceiver receiver(env.env());
        QCOMPARE(receiver.localIPAddress(), localIP);
    }

    void hostCorrection_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("gateway");
        QTest::addColumn<QString>("expected");
        QTest::newRow("same /24 kept") << "192.168.1.20" << "192.168.1.1" << "192.168.1.20";
        QTest::newRow("other network replaced") << "192.168.1.20" << "10.0.0.1" << "10.0.0.1";
        QTest::newRow("Android hotspot wins") << "192.168.1.20" << "192.168.43.1" << "192.168.43.1";
        QTest::newRow("host name kept") << "phone.local" << "10.0.0.1" << "phone.local";
        QTest::newRow("loopback host replaced") << "127.0.0.1" << "10.0.0.1" << "10.0.0.1";
        QTest::newRow("any address replaced") << "0.0.0.0" << "10.0.0.1" << "10.0.0.1";
        QTest::newRow("missing host") << "" << "10.0.0.1" << "10.0.0.1";
        // In this row and the next the gateway is empty or loopback, so it is no better than the
        // host, and even a loopback host is left alone.
        QTest::newRow("no gateway") << "127.0.0.1" << "" << "127.0.0.1";
        QTest::newRow("loopback gateway") << "127.0.0.1" << "127.0.0.1" << "127.0.0.1";
    }
    void hostCorrection()
    {
        QFETCH(QString, host);
        QFETCH(QString, gateway);
        QFETCH(QString, expected);
        QCOMPARE(NetworkGPSReceiver::correctedTCPHost(host, gateway), expected);
    }

    // Starts in UDP-only mode, stops, reloads the defaults and lets a second receiver start from
    // them alone. Stopping must not erase the saved mode.
    void startsSaveTheMode()
    {
        injectLoopback();
        TestEnv env;
        const quint16 port = freeUdpPort();
        {
            // The inner scope destroys this receiver before the reload, so the second one can
            // learn the port and mode from the defaults only.
            NetworkGPSReceiver receiver(env.env());
            receiver.startListeningOnPort(port);
            QVERIFY(receiver.isRunning());
            QVERIFY(receiver.udpSocket() >= 0);
            receiver.stopListening();
            QVERIFY(!receiver.isRunning());
            QCOMPARE(receiver.udpSocket(), -1);
        }
        env.reloadDefaults();
        QCOMPARE(env.defaults().integerForKey(kPrefGPSPort), qlonglong(port));
        // The fallback passed here is true, so a result of false proves the key was really
        // written; a missing key would fail the check.
        QCOMPARE(env.defaults().boolForKey(kPrefGPSIsDualMode, true), false);
        QCOMPARE(env.defaults().boolForKey(kPrefGPSIsTCPClientMode, true), false);
        QCOMPARE(env.defaults().stringForKey(kPrefGPSTCPHost), QStringLiteral("127.0.0.1"));

        // The next launch restores UDP-only mode.
        NetworkGPSReceiver again(env.env());
        Recorder recorder;
        again.setDelegate(&recorder);
        again.startWithSavedSettings();
        QVERIFY(!again.isDualMode());
        QVERIFY(!again.isTCPWorkerActive());
        // The port was not given to the second receiver by this test, so a datagram arriving there
        // shows that the saved port was used.
        sendDatagram(port, csvAt(0));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(1), 3000);
    }
};

// Each test plays the phone: it sends datagrams or accepts the receiver's TCP connection on
// loopback, then checks the fixes, counters and log lines that result.
class GPSReceiverTransportTest : public QObject {
    Q_OBJECT
private slots:
    // The TCP side dials only when a local interface is on the host's network, so loopback is
    // injected to make the tests independent of the machine's own interfaces.
    void init() { injectLoopback(); }
    void cleanup() { NetworkInterfaces::setProvider(nullptr); }

    // Four datagrams give five fixes: two from the first, none from the invalid one, two from the
    // oversized one and one from the last.
    void udpDatagrams()
    {
        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        Recorder recorder;
        receiver.setDelegate(&recorder);
        const quint16 port = freeUdpPort();
        // Capturing begins before the start call because the listening line is checked right after
        // it, with no wait.
        LogCapture log;
        receiver.startListeningOnPort(port);
        QVERIFY(log.contains(QStringLiteral("[NetworkGPSReceiver] In ascolto su UDP %1 (Broadcast & Unicast)").arg(port)));

        // One datagram may carry several reports in different formats; the blank line at its end
        // yields no fix.
        sendDatagram(port, csvAt(0) + "\r\n" + jsonAt(10) + "\r\n\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(2), 3000);
        QVERIFY(std::abs(metersOf(recorder.fixes[0].location) - 0) < 0.5);
        QVERIFY(std::abs(metersOf(recorder.fixes[1].location) - 10) < 0.5);
        QCOMPARE(recorder.fixes[1].streamType, QStringLiteral("UDP"));
        QCOMPARE(recorder.fixes[1].senderIP, QStringLiteral("127.0.0.1"));
        QVERIFY(recorder.allOnMainThread);

        // Not UTF-8: the whole datagram goes, its good line too.
        sendDatagram(port, csvAt(20) + "\n" + jsonAt(25, ",\"x\":\"\xff\"") + "\n");
        // Longer than 2047 bytes: the whole lines before the cut arrive, the cut one does not.
        QByteArray big = csvAt(30) + "\n" + csvAt(40) + "\n";
        // The 2100 digits push this third line past the 2047-byte limit, so its line end is lost
        // while the lines for 30 m and 40 m lie wholly before the cut.
        big += csvAt(50) + ",0," + QByteArray(2100, '1');
        sendDatagram(port, big);
        // This report marks the end of the sequence: finding 60 m at index 4 shows that 20, 25 and
        // 50 m were dropped and not merely late.
        sendDatagram(port, rmcAt(60) + "\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(5), 3000);
        QVERIFY(std::abs(metersOf(recorder.fixes[2].location) - 30) < 0.5);
        QVERIFY(std::abs(metersOf(recorder.fixes[3].location) - 40) < 0.5);
        QVERIFY(std::abs(metersOf(recorder.fixes[4].location) - 60) < 0.5);
        // The counter follows accepted reports, not datagrams.
        QCOMPARE(receiver.packetsReceivedCount(), 5u);
        QCOMPARE(receiver.lastStreamType(), QStringLiteral("UDP"));
    }

    // A failed UDP bind leaves the receiver running without a socket, and in dual mode it must not
    // stop the TCP side.
    void bindFailure()
    {
        // A socket without address reuse holds the port.
        const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed port makes bind() choose a free one, which getsockname() then reads back in
        // network byte order.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(blocker, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        socklen_t length = sizeof addr;
        ::getsockname(blocker, reinterpret_cast<sockaddr *>(&addr), &length);
        const quint16 port = ntohs(addr.sin_port);

        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        Recorder recorder;
        receiver.setDelegate(&recorder);
        LogCapture log;
        receiver.startListeningOnPort(port);
        QVERIFY(log.contains(QStringLiteral("[NetworkGPSReceiver] Impossibile effettuare bind UDP sulla porta %1").arg(port)));
        QVERIFY(receiver.isRunning());
        QCOMPARE(receiver.udpSocket(), -1);

        sendDatagram(port, csvAt(0) + "\n");
        // The buffer may be shorter than the report: recv() cuts a datagram to fit, and only the
        // fact that one arrived matters.
        char buffer[64];
        QVERIFY(::recv(blocker, buffer, sizeof buffer, 0) > 0); // it went to the blocker
        // Gives a delivery queued for the main thread its chance to run, so that the empty list
        // below means something.
        QCoreApplication::processEvents();
        QVERIFY(recorder.fixes.empty());
        QCOMPARE(receiver.packetsReceivedCount(), 0u);

        // In dual mode the TCP side still runs when UDP cannot bind.
        QTcpServer server;
        // UDP and TCP port numbers are separate, so the server can listen on the number the
        // blocker holds. It has to be the same number because dual mode uses one port for both.
        QVERIFY(server.listen(QHostAddress::LocalHost, port));
        receiver.startDualReceiverOnHost(QStringLiteral("127.0.0.1"), port);
        // Two lines, one from each start: the second start tries the bind again.
        QCOMPARE(log.lines().count(QStringLiteral("[NetworkGPSReceiver] Impossibile effettuare bind UDP sulla porta %1").arg(port)), 2);
        QVERIFY(server.waitForNewConnection(3000));
        server.nextPendingConnection()->write(csvAt(0) + "\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(1), 3000);
        QCOMPARE(recorder.fixes[0].streamType, QStringLiteral("TCP"));
        ::close(blocker);
    }

    // Checks that lines are reassembled from a byte stream whose pieces end at awkward places, and
    // that an overlong line does not spoil the one after it.
    void tcpChunks()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        Recorder recorder;
        receiver.setDelegate(&recorder);
        LogCapture log;
        receiver.connectToTCPServer(QStringLiteral("127.0.0.1"), server.serverPort());
        // The running flag and the mode change inside the call itself, before any connection is
        // accepted.
        QVERIFY(receiver.isRunning());
        QVERIFY(!receiver.isDualMode());
        QVERIFY(receiver.isTCPClientMode());
        QVERIFY(server.waitForNewConnection(3000));
        QTcpSocket *phone = server.nextPendingConnection();
        // The server can accept before the client side has noticed its success, so the log line is
        // awaited before the socket is inspected.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("[NetworkGPSReceiver] Connesso con successo al server TCP 127.0.0.1:%1")
                                                  .arg(server.serverPort())),
                                 3000);
        QVERIFY(receiver.tcpSocket() >= 0);

        // A carriage return ends the line: it is handed on before the line feed arrives.
        phone->write(rmcAt(0) + "\r");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(1), 3000);
        // The line feed, then a line cut inside a two-byte character.
        const QByteArray json = jsonAt(10, ",\"note\":\"citt\xc3\xa0\"");
        // The cut falls just after byte 0xC3, so the first piece ends with half of the character
        // and the second begins with 0xA0. Decoding piece by piece would break the text; it has to
        // wait for the whole line.
        const qsizetype cut = json.indexOf('\xc3') + 1;
        phone->write("\n" + json.left(cut));
        // Pushes the first piece out before the second is written, so the two are not simply
        // joined in the server's send buffer.
        phone->waitForBytesWritten(1000);
        QTRY_VERIFY_WITH_TIMEOUT(phone->bytesToWrite() == 0, 1000);
        // Still one fix: the line feed after the earlier carriage return made no extra report, and
        // the half line is being held.
        QCOMPARE(recorder.fixes.size(), size_t(1));
        phone->write(json.mid(cut) + "\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(2), 3000);
        QVERIFY(std::abs(metersOf(recorder.fixes[1].location) - 10) < 0.5);
        QCOMPARE(recorder.fixes[1].streamType, QStringLiteral("TCP"));
        QCOMPARE(recorder.fixes[1].senderIP, QStringLiteral("127.0.0.1"));

        // A line far longer than any report is dropped whole; the next one arrives.
        phone->write(csvAt(15) + ",0," + QByteArray(9000, '7') + "\r\n" + csvAt(20) + "\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(3), 3000);
        // The discarded line began with a good report for 15 m, so 20 m at index 2 shows that its
        // beginning was not delivered either.
        QVERIFY(std::abs(metersOf(recorder.fixes[2].location) - 20) < 0.5);
        QCOMPARE(receiver.packetsReceivedCount(), 3u);
        QVERIFY(recorder.allOnMainThread);
    }

    void reconnectsAfterServerCloses()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        Recorder recorder;
        receiver.setDelegate(&recorder);
        LogCapture log;
        receiver.connectToTCPServer(QStringLiteral("127.0.0.1"), server.serverPort());
        QVERIFY(server.waitForNewConnection(3000));
        QTcpSocket *first = server.nextPendingConnection();
        first->write(csvAt(0) + "\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(1), 3000);

        // Started before the close so that it covers the whole pause; the check for 2900 ms leaves
        // 100 ms of tolerance below the announced 3 s.
        QElapsedTimer sinceClose;
        sinceClose.start();
        first->close();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("[NetworkGPSReceiver] Disconnesso da TCP. Riconnessione tra 3s..."), 3000);
        // Blocks without running the main event loop, so the reconnection has to come from the
        // worker by itself.
        QVERIFY(server.waitForNewConnection(6000));
        QVERIFY2(sinceClose.elapsed() >= 2900, qPrintable(QString::number(sinceClose.elapsed())));
        QTcpSocket *second = server.nextPendingConnection();
        second->write(csvAt(10) + "\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(2), 3000);
    }

    void stopWhileWaitingForServer()
    {
        // Nothing listens on this port, so the attempt fails and the worker goes into its pause
        // before the next one.
        const quint16 closedPort = freeTcpPort();
        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        LogCapture log;
        receiver.connectToTCPServer(QStringLiteral("127.0.0.1"), closedPort);
        const QString attempt = QStringLiteral("[NetworkGPSReceiver] Connessione TCP a 127.0.0.1:%1...").arg(closedPort);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(attempt), 3000);
        QVERIFY(receiver.isTCPWorkerActive());
        receiver.stopListening();
        // The limit of 1 s is shorter than the 3 s pause, so stopping has to interrupt the wait
        // and not just let it run out.
        QTRY_VERIFY_WITH_TIMEOUT(!receiver.isTCPWorkerActive(), 1000);
        QCOMPARE(log.lines().count(attempt), 1);
    }

    void dialsOnlyFromThePhonesNetwork_data()
    {
        QTest::addColumn<QStringList>("interfaces"); // address/prefix of each interface; empty: the host's own
        QTest::addColumn<bool>("dials");
        // An empty list installs no provider in the test, so the one from init() stays. The last
        // row differs: its single empty string installs a provider that reports no interfaces.
        QTest::newRow("the host's loopback") << QStringList() << true;
        QTest::newRow("loopback beside another network") << QStringList{"10.9.8.7/24", "127.0.0.1/8"} << true;
        QTest::newRow("only another network") << QStringList{"10.9.8.7/24"} << false;
        QTest::newRow("an interface that is down") << QStringList{"127.0.0.1/8 down"} << false;
        QTest::newRow("no interface at all") << QStringList{""} << false;
    }
    void dialsOnlyFromThePhonesNetwork()
    {
        QFETCH(QStringList, interfaces);
        QFETCH(bool, dials);
        // The worker calls the provider while the test reads the count, hence the atomic; shared
        // ownership keeps it alive for as long as the provider holds its copy.
        auto looks = std::make_shared<std::atomic<int>>(0);
        if (!interfaces.isEmpty()) {
            NetworkInterfaces::setProvider([interfaces, looks] {
                ++*looks;
                QList<InterfaceAddress> list;
                for (const QString &entry : interfaces) {
                    if (entry.isEmpty())
                        continue;
                    const auto [address, prefix] = QHostAddress::parseSubnet(entry.section(QLatin1Char(' '), 0, 0));
                    InterfaceAddress a;
                    a.name = QStringLiteral("wlan0");
                    a.address = address;
                    a.netmask = QHostAddress(quint32(~0u << (32 - prefix)));
                    a.isUp = !entry.endsWith(QLatin1String(" down"));
                    list << a;
                }
                return list;
            });
        }
        QTcpServer phone;
        // The server listens in the refusing rows too, so a wrong attempt would succeed and be
        // seen.
        QVERIFY(phone.listen(QHostAddress::LocalHost, 0));
        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        // Replaced before connecting so that the worker uses them from its first look; the test
        // needs several looks within its timeout.
        receiver.setTCPTimings({50, 20, 2, 50, 200});
        LogCapture log;
        receiver.connectToTCPServer(QStringLiteral("127.0.0.1"), phone.serverPort());
        const QString waiting = QStringLiteral("[NetworkGPSReceiver] Nessuna interfaccia locale sulla rete di 127.0.0.1: la connessione TCP attende");
        if (dials) {
            QVERIFY(phone.waitForNewConnection(3000));
            QVERIFY(!receiver.isTCPWaitingForNetwork());
            QVERIFY(!log.contains(waiting));
        } else {
            // Several looks at the interfaces, one line in the log, and not a single attempt.
            QTRY_VERIFY_WITH_TIMEOUT(*looks >= 4, 5000);
            QVERIFY(receiver.isTCPWaitingForNetwork());
            QCOMPARE(log.lines().count(waiting), 1);
            QVERIFY(!log.contains(QStringLiteral("Connessione TCP a 127.0.0.1")));
            QVERIFY(!phone.hasPendingConnections());
        }
        receiver.stopListening();
        QTRY_VERIFY_WITH_TIMEOUT(!receiver.isTCPWorkerActive(), 1000);
        QVERIFY(!receiver.isTCPWaitingForNetwork());
    }

    void dialsOnceTheNetworkIsThere()
    {
        // Switched by the test while the worker reads it through the provider, so it must be
        // atomic.
        std::atomic<bool> onNetwork{false};
        NetworkInterfaces::setProvider([&onNetwork] {
            InterfaceAddress a;
            a.name = QStringLiteral("lo");
            a.address = QHostAddress(onNetwork ? QStringLiteral("127.0.0.1") : QStringLiteral("10.9.8.7"));
            a.netmask = QHostAddress(QStringLiteral("255.0.0.0"));
            a.isUp = true;
            return QList<InterfaceAddress>{a};
        });
        QTcpServer phone;
        QVERIFY(phone.listen(QHostAddress::LocalHost, 0));
        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        Recorder recorder;
        receiver.setDelegate(&recorder);
        receiver.setTCPTimings({50, 20, 2, 50, 200});
        LogCapture log;
        receiver.connectToTCPServer(QStringLiteral("127.0.0.1"), phone.serverPort());
        // The switch comes only after the waiting state is seen; otherwise the worker might find
        // the network at its first look and never log the resumption.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.isTCPWaitingForNetwork(), 3000);
        onNetwork = true;
        QVERIFY(phone.waitForNewConnection(3000));
        QVERIFY(log.contains(QStringLiteral("[NetworkGPSReceiver] Rete di 127.0.0.1 presente: la connessione TCP riprende")));
        QVERIFY(!receiver.isTCPWaitingForNetwork());
        phone.nextPendingConnection()->write(csvAt(0) + "\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(1), 3000);
        receiver.stopListening();
    }

    void hostNameIsNotLookedUp()
    {
        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        LogCapture log;
        receiver.connectToTCPServer(QStringLiteral("localhost"), 8888);
        // The attempt is logged even for a host name, which gives the test something to wait for
        // before it checks that no socket was opened.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains("[NetworkGPSReceiver] Connessione TCP a localhost:8888..."), 3000);
        QVERIFY(!log.contains("Connesso con successo"));
        QCOMPARE(receiver.tcpSocket(), -1);
        receiver.stopListening();
        QTRY_VERIFY_WITH_TIMEOUT(!receiver.isTCPWorkerActive(), 1000);
    }

    void restartSupersedesOldWorker()
    {
        const quint16 closedPort = freeTcpPort();
        QTcpServer first;
        QTcpServer second;
        QVERIFY(first.listen(QHostAddress::LocalHost, 0));
        QVERIFY(second.listen(QHostAddress::LocalHost, 0));
        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        Recorder recorder;
        receiver.setDelegate(&recorder);
        LogCapture log;

        // The old worker sleeps between two attempts; the new start does not wait behind it.
        receiver.connectToTCPServer(QStringLiteral("127.0.0.1"), closedPort);
        const QString attempt = QStringLiteral("Connessione TCP a 127.0.0.1:%1...").arg(closedPort);
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(attempt), 3000);
        receiver.connectToTCPServer(QStringLiteral("127.0.0.1"), first.serverPort());
        // The 2 s limit is below the 3 s retry pause, so the new worker cannot have queued behind
        // the sleeping one.
        QVERIFY(first.waitForNewConnection(2000));
        QTcpSocket *old = first.nextPendingConnection();
        QCOMPARE(log.lines().count(QStringLiteral("[NetworkGPSReceiver] ") + attempt), 1);

        // A connected worker is superseded too: its socket closes and its data is not delivered.
        receiver.connectToTCPServer(QStringLiteral("127.0.0.1"), second.serverPort());
        QVERIFY(second.waitForNewConnection(2000));
        QTcpSocket *current = second.nextPendingConnection();
        // The test's end becomes unconnected once the superseded worker has closed its own, which
        // takes event loop turns to notice.
        QTRY_VERIFY_WITH_TIMEOUT(old->state() == QAbstractSocket::UnconnectedState, 3000);
        old->write(csvAt(500) + "\n");
        current->write(csvAt(10) + "\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder.fixes.size(), size_t(1), 3000);
        // A report from the old connection would appear here as 500 m or raise the count to 2.
        QVERIFY(std::abs(metersOf(recorder.fixes[0].location) - 10) < 0.5);
        QCOMPARE(receiver.packetsReceivedCount(), 1u);
    }

    void dualMode()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const quint16 port = server.serverPort();
        TestEnv env;
        NetworkGPSReceiver receiver(env.env());
        // Held by pointer so that the delegate can be destroyed in the middle of the test while
        // the receiver lives on.
        auto recorder = std::make_unique<Recorder>();
        receiver.setDelegate(recorder.get());
        QObject context;
        // Keeps the object of each notification, to confirm that UDP and TCP fixes are both posted
        // in the name of the receiver.
        std::vector<const void *> senders;
        env.notifications().addObserver(&context, kNetworkGPSDidReceiveUpdateNotification,
                                        [&](const Notification &n) { senders.push_back(n.object); });
        LogCapture log;
        receiver.startDualReceiverOnHost(QStringLiteral("127.0.0.1"), port);
        QVERIFY(log.contains(QStringLiteral("[NetworkGPSReceiver] Avviata modalità duale: UDP %1 + TCP 127.0.0.1:%1").arg(port)));
        QVERIFY(receiver.isDualMode());
        QVERIFY(server.waitForNewConnection(3000));
        QTcpSocket *phone = server.nextPendingConnection();

        phone->write(csvAt(0) + "\n");
        // Waiting for the TCP fix before sending the datagram fixes the order of the two
        // transports in the list.
        QTRY_COMPARE_WITH_TIMEOUT(recorder->fixes.size(), size_t(1), 3000);
        sendDatagram(port, csvAt(10) + "\n");
        QTRY_COMPARE_WITH_TIMEOUT(recorder->fixes.size(), size_t(2), 3000);
        QCOMPARE(recorder->fixes[0].streamType, QStringLiteral("TCP"));
        QCOMPARE(recorder->fixes[1].streamType, QStringLiteral("UDP"));
        QCOMPARE(senders, std::vector<const void *>({&receiver, &receiver}));

        // A delegate that is gone is not called; the notification still goes out.
        phone->write(csvAt(20) + "\n");
        // Destroyed before the event loop runs again, so the report just written reaches the main
        // thread when the delegate no longer exists.
        recorder.reset();
        QTRY_COMPARE_WITH_TIMEOUT(senders.size(), size_t(3), 3000);
        // The receiver does not own its delegate, and its reference reads as null once the object
        // is gone. The last location is updated all the same.
        QVERIFY(!receiver.delegate());
        QVERIFY(std::abs(metersOf(*receiver.lastLocation()) - 20) < 0.5);
    }
};

// Both classes declare Q_OBJECT in a .cpp file, so the generated moc source has to be included
// after them.
TREVALO_TEST(GPSReceiverSettingsTest)
TREVALO_TEST(GPSReceiverTransportTest)
#include "test_gpsreceiver.moc"
