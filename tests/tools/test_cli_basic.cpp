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

    // Both programs speak the locale's language until --lang says otherwise, with no display
    // and no runtime directory, and without the toolkit's warnings.
    void helpAndErrorsFollowTheLanguage_data()
    {
        QTest::addColumn<bool>("app");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("expected"); // on standard output for status 0, else on standard error
        const QString it = QStringLiteral("it_IT.UTF-8"), en = QStringLiteral("en_US.UTF-8");
        QTest::newRow("cli help it") << false << it << QStringList{"--help"} << 0 << "uso: trevalo-cli";
        QTest::newRow("cli help en") << false << en << QStringList{"--help"} << 0 << "usage: trevalo-cli";
        QTest::newRow("cli help, --lang en") << false << it << QStringList{"--lang", "en", "--help"} << 0 << "usage: trevalo-cli";
        QTest::newRow("cli summaries it") << false << it << QStringList{"--help"} << 0 << "stampa la versione";
        QTest::newRow("cli summaries en") << false << en << QStringList{"--help"} << 0 << "prints the version";
        QTest::newRow("cli unknown command it") << false << it << QStringList{"frob"} << 2 << "comando sconosciuto";
        QTest::newRow("cli unknown command, --lang it") << false << en << QStringList{"--lang", "it", "frob"} << 2
                                                       << "comando sconosciuto";
        QTest::newRow("cli usage en") << false << en << QStringList{"route", "45,9"} << 2 << "route wants FROM and TO";
        QTest::newRow("cli bad --lang") << false << it << QStringList{"--lang", "fr", "version"} << 2 << "--lang vuole it oppure en";
        QTest::newRow("cli command, no runtime dir") << false << en << QStringList{"version"} << 0 << "trevalo ";
        QTest::newRow("app help it") << true << it << QStringList{"--help"} << 0 << "uso: trevalo [opzioni]";
        QTest::newRow("app help en") << true << en << QStringList{"--help"} << 0 << "usage: trevalo [options]";
        QTest::newRow("app help, --lang it") << true << en << QStringList{"--lang", "it", "--help"} << 0 << "Mostra le opzioni";
        QTest::newRow("app help-all") << true << en << QStringList{"--help-all"} << 0 << "-platform NAME";
        QTest::newRow("app version") << true << it << QStringList{"--version"} << 0 << "trevalo " TREVALO_VERSION;
        QTest::newRow("app bad --lang") << true << en << QStringList{"--lang", "fr"} << 2 << "--lang wants it or en";
        QTest::newRow("app without a display") << true << it << QStringList{} << 1 << "nessuno schermo";
    }
    void helpAndErrorsFollowTheLanguage()
    {
        QFETCH(bool, app);
        QFETCH(QString, locale);
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(QString, expected);
        TestEnv env;
        QProcessEnvironment e = cliEnvironment(env);
        for (const char *variable : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"})
            e.remove(QString::fromLatin1(variable));
        if (!app && args.value(0) == QLatin1String("version"))
            e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")); // a command makes the toolkit
        e.insert(QStringLiteral("LANG"), locale);
        QProcess p;
        p.setProcessEnvironment(e);
        p.start(app ? QStringLiteral(TREVALO_APP_PATH) : QStringLiteral(TREVALO_CLI_PATH), args);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QCOMPARE(p.exitCode(), status);
        QVERIFY2((status == 0 ? out : err).contains(expected), qPrintable(out + err));
        QVERIFY2(!err.contains(QLatin1String("XDG_RUNTIME_DIR")) && !err.contains(QLatin1String("QStandardPaths")), qPrintable(err));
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
