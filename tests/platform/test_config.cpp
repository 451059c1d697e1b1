/*
 * Checks the deployment settings, the log's handling of secrets, the network interface list and
 * the display link. Settings go in as a file written to a temporary folder or as a JSON object,
 * and come out as a config whose members, byte budgets and JSON form are compared, or as an error
 * text that must name the culprit. The interface test replaces a provider shared by the whole
 * process and has to put the real one back, while the display link test mixes real waiting with a
 * fake clock.
 */
#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/deploymentconfig.h"
#include "platform/displaylink.h"
#include "platform/log.h"
#include "platform/networkinterfaces.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

namespace {
// The name is fixed, so a second call with the same folder replaces the first file: WriteOnly
// truncates. The content is flushed when the QFile is destroyed on return, before the caller opens
// the path.
QString writeFile(const QTemporaryDir &dir, const QByteArray &content)
{
    const QString path = dir.filePath(QStringLiteral("deployment.json"));
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}
} // namespace

class DeploymentConfigTest : public QObject {
    Q_OBJECT
private slots:
    // A file names just some members: those replace the defaults, the rest keep theirs, and a
    // member the config does not know is no error.
    void membersOverrideDefaults()
    {
        QTemporaryDir dir;
        const QString path = writeFile(dir, "{\"osrmPrimaryURL\": \"http://127.0.0.1:5000/\", \"wifiInterface\": \"lo\", \"speechDefaultKey\": \"sk-abc\", \"unknownMember\": 5}");
        QString error;
        auto config = DeploymentConfig::loadFile(path, &error);
        QVERIFY2(config.has_value(), qPrintable(error));
        QCOMPARE(config->osrmPrimaryURL, QStringLiteral("http://127.0.0.1:5000")); // trailing slash dropped
        QCOMPARE(config->wifiInterface, QStringLiteral("lo"));
        QCOMPARE(config->valhallaURL, DeploymentConfig().valhallaURL);
        QCOMPARE(config->tileCacheMegabytes, 500.0);
        QCOMPARE(config->trafficCacheMegabytes, 50.0);
        QCOMPARE(config->tilePrefetchMaxZoom, 16);
        QCOMPARE(config->osmTileURL, QStringLiteral("https://tile.openstreetmap.org"));
        QString budgetError;
        // Read straight from an object, without a file. A whole number such as 5 serves for a
        // fractional member, and a budget below one megabyte is valid.
        auto budgets = DeploymentConfig::fromJson(QJsonObject{{QStringLiteral("tileCacheMegabytes"), 5},
                                                              {QStringLiteral("trafficCacheMegabytes"), 0.5},
                                                              {QStringLiteral("tilePrefetchMaxZoom"), 18}},
                                                  &budgetError);
        QVERIFY2(budgets, qPrintable(budgetError));
        QCOMPARE(budgets->tileCacheMegabytes, 5.0);
        QCOMPARE(budgets->tilePrefetchMaxZoom, 18);
        QCOMPARE(budgets->toJson(false).value(QStringLiteral("trafficCacheMegabytes")).toDouble(), 0.5);
        // The whole masked document is searched as text, so the key may not turn up under another
        // member either. The member count shows that masking replaces the value and does not drop
        // the member.
        const QJsonObject masked = config->toJson(true);
        QVERIFY(!QJsonDocument(masked).toJson().contains("sk-abc"));
        QCOMPARE(config->toJson(false).value(QStringLiteral("speechDefaultKey")).toString(), QStringLiteral("sk-abc"));
        QCOMPARE(masked.keys().size(), DeploymentConfig::memberNames().size());
    }

    // Each row pairs a file's content with a text its error must contain. The rows cover wrong
    // types, unusable addresses, broken JSON and numbers out of range.
    void badFilesNameTheProblem_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("mustMention");
        QTest::newRow("wrong-type") << QByteArray("{\"photonURL\": 42}") << QStringLiteral("photonURL");
        QTest::newRow("not-an-address") << QByteArray("{\"overpassURL\": \"ftp://x\"}") << QStringLiteral("overpassURL");
        // Accepted once, it used to be refused after being written back without the slash.
        QTest::newRow("no-host") << QByteArray("{\"osrmPrimaryURL\":\"http:// /\"}") << QStringLiteral("\"osrmPrimaryURL\"");
        // Three slashes leave the host empty: what follows them is already the path.
        QTest::newRow("empty-host") << QByteArray("{\"valhallaURL\": \"https:///route\"}") << QStringLiteral("\"valhallaURL\"");
        QTest::newRow("only-slashes") << QByteArray("{\"photonURL\": \"http:////\"}") << QStringLiteral("\"photonURL\"");
        QTest::newRow("no-scheme") << QByteArray("{\"nominatimURL\": \"127.0.0.1:8080\"}") << QStringLiteral("\"nominatimURL\"");
        QTest::newRow("malformed") << QByteArray("{\"photonURL\": ") << QStringLiteral("JSON");
        QTest::newRow("array") << QByteArray("[]") << QStringLiteral("oggetto");
        QTest::newRow("budget as text") << QByteArray("{\"tileCacheMegabytes\": \"500\"}") << QStringLiteral("tileCacheMegabytes");
        QTest::newRow("budget of 0") << QByteArray("{\"trafficCacheMegabytes\": 0}") << QStringLiteral("trafficCacheMegabytes");
        // More bytes than a 64-bit count holds.
        QTest::newRow("budget of 1e13 MB") << QByteArray("{\"tileCacheMegabytes\": 1e13}") << QStringLiteral("\"tileCacheMegabytes\" è troppo grande");
        // The limit in the message is 2^63 bytes in whole megabytes: 9223372036854775808 / 1e6
        // gives 9223372036854 and a fraction. The row above asks for 1e19 bytes, also past it.
        QTest::newRow("budget of 1e300 MB") << QByteArray("{\"trafficCacheMegabytes\": 1e300}") << QStringLiteral("al massimo 9223372036854");
        QTest::newRow("zoom as text") << QByteArray("{\"tilePrefetchMaxZoom\": \"16\"}") << QStringLiteral("tilePrefetchMaxZoom");
        QTest::newRow("zoom not whole") << QByteArray("{\"tilePrefetchMaxZoom\": 16.5}") << QStringLiteral("tilePrefetchMaxZoom");
        // Zoom 20 is refused, whereas 18 loads in membersOverrideDefaults.
        QTest::newRow("zoom too high") << QByteArray("{\"tilePrefetchMaxZoom\": 20}") << QStringLiteral("tilePrefetchMaxZoom");
        QTest::newRow("zoom negative") << QByteArray("{\"tilePrefetchMaxZoom\": -1}") << QStringLiteral("tilePrefetchMaxZoom");
    }
    // The error has to mention both the offending member or fault and the file's path, so that
    // whoever edits the settings knows where to look.
    void badFilesNameTheProblem()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, mustMention);
        QTemporaryDir dir;
        const QString path = writeFile(dir, content);
        QString error;
        QVERIFY(!DeploymentConfig::loadFile(path, &error));
        QVERIFY2(error.contains(mustMention), qPrintable(error));
        QVERIFY2(error.contains(path), qPrintable(error));
    }

    // What loads is kept normalised, so the same settings written back load again unchanged.
    void writtenBackLoadsTheSame_data()
    {
        QTest::addColumn<QByteArray>("content");
        QFile shipped(QStringLiteral(TREVALO_SOURCE_DEPLOYMENT));
        QVERIFY(shipped.open(QIODevice::ReadOnly));
        QTest::newRow("shipped") << shipped.readAll();
        QTest::newRow("slashes and spaces") << QByteArray("{\"osrmPrimaryURL\": \" http://127.0.0.1:5000// \"}");
        QTest::newRow("path") << QByteArray("{\"valhallaURL\": \"https://example.org/valhalla//\"}");
    }
    // Loads the content, writes the config out, loads that and compares the two JSON forms. If an
    // address were trimmed a little more on each pass, the second form would differ from the
    // first.
    void writtenBackLoadsTheSame()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        QString error;
        const auto config = DeploymentConfig::loadFile(writeFile(dir, content), &error);
        QVERIFY2(config, qPrintable(error));
        // The unmasked form is needed here: a masked key written to the file would be read back as
        // if it were the key itself.
        const QJsonObject written = config->toJson(false);
        // This overwrites the first file in the same folder, which is harmless because the first
        // config has already been read.
        const auto again = DeploymentConfig::loadFile(writeFile(dir, QJsonDocument(written).toJson()), &error);
        QVERIFY2(again, qPrintable(error));
        QCOMPARE(again->toJson(false), written);
    }

    // Megabytes to bytes, once for every cache: within a 64-bit count whatever the member holds.
    void budgetBytes_data()
    {
        QTest::addColumn<double>("megabytes");
        QTest::addColumn<qint64>("bytes");
        QTest::newRow("default") << 500.0 << qint64(500000000);
        QTest::newRow("half") << 0.5 << qint64(500000);
        // The product has to stay below 2^63, since casting a larger double to qint64 is undefined
        // behaviour. The row with 1e300 expects the same result, so the conversion must limit the
        // value before it casts.
        const qint64 most = qint64(DeploymentConfig::kMaxCacheMegabytes * 1e6); // just under 2^63
        QTest::newRow("largest") << DeploymentConfig::kMaxCacheMegabytes << most;
        QTest::newRow("beyond, set in code") << 1e300 << most;
        QTest::newRow("not a number") << std::nan("") << qint64(0);
        QTest::newRow("negative") << -5.0 << qint64(0);
    }
    // Sets the members directly and so bypasses the checks made on loading, which lets the
    // conversion meet values no file could bring in. For example 0.5 megabytes must give 500000
    // bytes, and a negative or NaN budget gives 0.
    void budgetBytes()
    {
        QFETCH(double, megabytes);
        QFETCH(qint64, bytes);
        DeploymentConfig config;
        config.tileCacheMegabytes = megabytes;
        config.trafficCacheMegabytes = megabytes;
        QCOMPARE(config.tileCacheBytes(), bytes);
        QCOMPARE(config.trafficCacheBytes(), bytes);
        // What a file may hold converts too.
        QString error;
        const bool accepted = DeploymentConfig::fromJson(QJsonObject{{QStringLiteral("tileCacheMegabytes"), megabytes}}, &error).has_value();
        // The expected answer follows from the number: 500, 0.5 and the exact maximum are
        // accepted, while 1e300 and -5 are refused. NaN fails both comparisons, so it is expected
        // to be refused as well.
        QCOMPARE(accepted, megabytes > 0 && megabytes <= DeploymentConfig::kMaxCacheMegabytes);
    }

    void missingFileIsAnError()
    {
        QString error;
        QVERIFY(!DeploymentConfig::loadFile(QStringLiteral("/nonexistent/deployment.json"), &error));
        QVERIFY(error.contains(QStringLiteral("/nonexistent/deployment.json")));
    }

    void testDeploymentIsLoopbackOnly()
    {
        // The file every test run uses must never point anywhere but this host.
        QString error;
        auto config = DeploymentConfig::loadFile(fixturePath(QStringLiteral("deployment-loopback.json")), &error);
        QVERIFY2(config.has_value(), qPrintable(error));
        const QJsonObject o = config->toJson(false);
        // Walking the config's own member names means that a new member ending in URL is covered
        // without touching this test. The colon at the end of the prefix demands an explicit port
        // and rules out a longer host name that merely begins the same way.
        for (const QString &name : DeploymentConfig::memberNames()) {
            if (name.endsWith(QLatin1String("URL")))
                QVERIFY2(o.value(name).toString().startsWith(QLatin1String("http://127.0.0.1:")), qPrintable(name));
        }
        QCOMPARE(config->wifiInterface, QStringLiteral("lo"));
    }
};

class LogTest : public QObject {
    Q_OBJECT
private slots:
    // The secrets sit in differently named query parameters, first, last or between others, and in
    // one row in the user part before the host.
    void redactsSecrets_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("secret");
        QTest::newRow("key") << QStringLiteral("https://api.tomtom.com/traffic/map/4/tile/flow/relative0/1/2/3.png?key=ABC123")
                             << QStringLiteral("ABC123");
        QTest::newRow("api_key") << QStringLiteral("http://127.0.0.1/x?a=1&api_key=S3CRET&b=2") << QStringLiteral("S3CRET");
        QTest::newRow("token") << QStringLiteral("http://127.0.0.1/x?access_token=TOK") << QStringLiteral("TOK");
        QTest::newRow("password") << QStringLiteral("http://user:PW@127.0.0.1/") << QStringLiteral("PW");
    }
    void redactsSecrets()
    {
        QFETCH(QString, url);
        QFETCH(QString, secret);
        const QString shown = Log::redactedUrl(QUrl(url));
        QVERIFY2(!shown.contains(secret), qPrintable(shown));
        // The host must survive, otherwise an empty string would pass as a perfect redaction.
        QVERIFY(shown.contains(QStringLiteral("127.0.0.1")) || shown.contains(QStringLiteral("tomtom")));
    }

    void lineFormat()
    {
        // The capture has to exist before the line is logged. Comparing with a list of one element
        // also proves that nothing else was logged meanwhile.
        LogCapture log;
        Log::line("RoutingService", QStringLiteral("Valhalla network err: x, tento fallback OSRM"));
        QCOMPARE(log.lines(), QStringList{QStringLiteral("[RoutingService] Valhalla network err: x, tento fallback OSRM")});
        // The mask gives away the length and none of the characters: four letters become a note
        // about a key of 4 characters.
        QCOMPARE(Log::maskedSecret(QStringLiteral("abcd")), QStringLiteral("<chiave di 4 caratteri>"));
    }
};

class PlatformMiscTest : public QObject {
    Q_OBJECT
private slots:
    void injectedInterfaces()
    {
        InterfaceAddress lo;
        lo.name = QStringLiteral("lo");
        lo.address = QHostAddress(QStringLiteral("127.0.0.1"));
        lo.netmask = QHostAddress(QStringLiteral("255.0.0.0"));
        lo.isUp = true;
        lo.isLoopback = true;
        // The provider holds its own copy of the address, so it does not depend on this function's
        // variable. It stays in force for the whole process until it is replaced.
        NetworkInterfaces::setProvider([lo] { return QList<InterfaceAddress>{lo}; });
        QCOMPARE(NetworkInterfaces::list().size(), 1);
        QCOMPARE(NetworkInterfaces::ipv4Of(QStringLiteral("lo"))->address, lo.address);
        QVERIFY(!NetworkInterfaces::ipv4Of(QStringLiteral("wlan0")).has_value());
        // A null provider brings back the system's own list, which the last check relies on and
        // which later tests in the same process need.
        NetworkInterfaces::setProvider(nullptr);
        // The real list has loopback on any Linux host.
        QVERIFY(NetworkInterfaces::ipv4Of(QStringLiteral("lo")).has_value());
    }

    // Takes the link through start, pause, resume and invalidate. Frames arrive in real time, so
    // the test waits for them, but their stamps come from the fake clock.
    void displayLinkRunsPausesAndResumes()
    {
        FakeClock clock;
        int frames = 0;
        double lastStamp = -1;
        DisplayLink link([&](double t) {
            ++frames;
            lastStamp = t;
        }, &clock);
        QVERIFY(link.intervalMs() >= 10 && link.intervalMs() <= 50); // half of a 20-500 Hz screen
        link.start();
        QTRY_VERIFY_WITH_TIMEOUT(frames >= 2, 2000);
        // The test does not advance the fake clock, so the stamp matches however many frames have
        // come; the starting value of -1 cannot be mistaken for one.
        QCOMPARE(lastStamp, clock.mediaTime());
        link.setPaused(true);
        QVERIFY(!link.isRunning());
        // The count is read after the pause, so frames delivered earlier do not matter. The 100 ms
        // wait spans at least two intervals, as the interval was checked to be 50 ms at most.
        const int paused = frames;
        QTest::qWait(100);
        QCOMPARE(frames, paused);
        link.setPaused(false);
        QTRY_VERIFY_WITH_TIMEOUT(frames > paused, 2000);
        link.invalidate();
        QVERIFY(!link.isRunning());
    }
};

TREVALO_TEST(DeploymentConfigTest)
TREVALO_TEST(LogTest)
TREVALO_TEST(PlatformMiscTest)
#include "test_config.moc"
