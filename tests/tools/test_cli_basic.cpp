/*
 * Checks the command-line program's general behaviour, which is its exit statuses, what goes to
 * stdout and what to stderr, and that the application itself starts and ends normally. Each run
 * gets a fresh TestEnv for its settings.
 */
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
        // The key has to be set before the deployment file is written, as the program learns it
        // from that file.
        env.deployment().speechDefaultKey = QStringLiteral("bearer-token-value");
        const QString file = env.writeDeploymentFile();
        const CliRun r = runCli(env, {QStringLiteral("--deployment"), file, QStringLiteral("config")});
        QCOMPARE(r.status, 0);
        QJsonParseError pe;
        const QJsonObject o = QJsonDocument::fromJson(r.out, &pe).object();
        // Parsing fails on text after the object, so this also shows that stdout holds the JSON
        // and nothing else.
        QCOMPARE(pe.error, QJsonParseError::NoError);
        QCOMPARE(o.value(QStringLiteral("photonURL")).toString(), QStringLiteral("http://127.0.0.1:9"));
        QVERIFY(!r.out.contains("bearer-token-value"));
        QVERIFY(!r.err.contains("bearer-token-value"));
    }

    void errorsGoToStderrWithStatus_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::newRow("unknown-command") << QStringList{QStringLiteral("frobnicate")} << 2;
        // The command is a valid one, so the language alone causes the refusal.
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
        // The application should quit after 1.5 s; the wait also returns false if it could not be
        // started.
        QVERIFY(p.waitForFinished(60000));
        // Comes before the exit code, which means something only after a normal exit, not a crash.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
    }
};

TREVALO_TEST(CliBasicTest)
#include "test_cli_basic.moc"
