#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>


class CliBasicTest : public QObject {
    Q_OBJECT
private slots:
    void version()
    {
        TestEnv env;
        const CliRun r = runCli(env, {QStringLiteral("version")});
        QCOMPARE(r.status, 0);
        QVERIFY(r.out.startsWith("trevalo "));
    }

    void configPrintsEffectiveSettingsWithKeysMasked()
    {
        TestEnv env(QStringLiteral("http://127.0.0.1:9"));
        env.deployment().speechDefaultKey = QStringLiteral("bearer-token-value");
        const QString file = env.writeDeploymentFile();
        const CliRun r = runCli(env, {QStringLiteral("--deployment"), file, QStringLiteral("config")});
        QCOMPARE(r.status, 0);
        QJsonParseError pe;
        const QJsonObject o = QJsonDocument::fromJson(r.out, &pe).object();
        QCOMPARE(pe.error, QJsonParseError::NoError);
        QCOMPARE(o.value(QStringLiteral("photonURL")).toString(), QStringLiteral("http://127.0.0.1:9"));
        QVERIFY(!r.out.contains("bearer-token-value"));
        QVERIFY(!r.err.contains("bearer-token-value"));
    }

    // Credentials written into an address are masked as the log masks them; the rest of the
    // address, and addresses without any, are shown as they are.
    void configMasksCredentialsInAddresses()
    {
        TestEnv env(QStringLiteral("http://127.0.0.1:9"));
        env.deployment().overpassURL = QStringLiteral("http://mapper:hunter2-pass@127.0.0.1:9/api");
        env.deployment().tomTomTrafficURL = QStringLiteral("http://127.0.0.1:9/traffic?key=tt-in-url-77&style=relative");
        env.deployment().tollGuruURL = QStringLiteral("http://127.0.0.1:9/toll?access_token=tg-in-url-55");
        env.deployment().osmTileURL = QStringLiteral("http://{s}.127.0.0.1:9/tiles?lang=it");
        env.deployment().esriTileURL = QStringLiteral("http://{s}.127.0.0.1:9/tiles?apikey=esri-in-url-33");
        const CliRun r = runCli(env, {QStringLiteral("--deployment"), env.writeDeploymentFile(), QStringLiteral("config")});
        QCOMPARE(r.status, 0);
        for (const QByteArray secret : {QByteArray("hunter2-pass"), QByteArray("tt-in-url-77"), QByteArray("tg-in-url-55"), QByteArray("esri-in-url-33")}) {
            QVERIFY2(!r.out.contains(secret), r.out.constData());
            QVERIFY(!r.err.contains(secret));
        }
        const QJsonObject o = QJsonDocument::fromJson(r.out).object();
        QCOMPARE(o.value(QStringLiteral("overpassURL")).toString(), QStringLiteral("http://mapper:***@127.0.0.1:9/api"));
        QCOMPARE(o.value(QStringLiteral("tomTomTrafficURL")).toString(), QStringLiteral("http://127.0.0.1:9/traffic?key=***&style=relative"));
        QCOMPARE(o.value(QStringLiteral("osmTileURL")).toString(), QStringLiteral("http://{s}.127.0.0.1:9/tiles?lang=it"));
        QCOMPARE(o.value(QStringLiteral("esriTileURL")).toString(), QStringLiteral("http://{s}.127.0.0.1:9/tiles?apikey=***"));
        QCOMPARE(o.value(QStringLiteral("photonURL")).toString(), QStringLiteral("http://127.0.0.1:9"));
    }

    void errorsGoToStderrWithStatus_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::newRow("unknown-command") << QStringList{QStringLiteral("frobnicate")} << 2;
        QTest::newRow("bad-lang") << QStringList{QStringLiteral("--lang"), QStringLiteral("fr"), QStringLiteral("version")} << 2;
        QTest::newRow("missing-deployment")
            << QStringList{QStringLiteral("--deployment"), QStringLiteral("/nonexistent.json"), QStringLiteral("config")} << 1;
    }
    void errorsGoToStderrWithStatus()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        TestEnv env;
        const CliRun r = runCli(env, args);
        QCOMPARE(r.status, status);
        QVERIFY(r.out.isEmpty());
        QVERIFY(!r.err.isEmpty());
    }

    void applicationStartsAndQuitsCleanly()
    {
        TestEnv env;
        QProcess p;
        p.setProcessEnvironment(cliEnvironment(env));
        p.start(QStringLiteral(TREVALO_APP_PATH), {QStringLiteral("--quit-after"), QStringLiteral("1500")});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }
};

TREVALO_TEST(CliBasicTest)
#include "test_cli_basic.moc"
