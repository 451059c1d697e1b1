#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace {
struct CliRun {
    int exitCode = -1;
    QByteArray out;
    QString err;
};

CliRun runCli(TestEnv &env, const QStringList &args)
{
    QProcess p;
    QProcessEnvironment penv = QProcessEnvironment::systemEnvironment();
    penv.insert(QStringLiteral("XDG_CONFIG_HOME"), env.dir() + QStringLiteral("/config"));
    penv.insert(QStringLiteral("XDG_CACHE_HOME"), env.dir() + QStringLiteral("/cache"));
    penv.insert(QStringLiteral("TREVALO_DEPLOYMENT"), env.writeDeploymentFile());
    p.setProcessEnvironment(penv);
    p.start(QStringLiteral(TREVALO_CLI_PATH), args);
    CliRun r;
    if (!p.waitForStarted(5000) || !p.waitForFinished(20000)) {
        p.kill();
        return r;
    }
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}
} // namespace

class SpeechCliTest : public QObject {
    Q_OBJECT
private slots:
    void transcribe()
    {
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        server.on("POST", "/v1/audio/transcriptions", FixtureHttpServer::json("{\"text\":\" \\\"Piazza Duomo 1\\\"\\n\"}"));
        const QString audio = env.dir() + QStringLiteral("/clip.m4a");
        QFile f(audio);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not-really-aac");
        f.close();

        const CliRun ok = runCli(env, {QStringLiteral("transcribe"), audio, QStringLiteral("--lang"), QStringLiteral("en")});
        QCOMPARE(ok.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(ok.out).object().value("text").toString(), QStringLiteral("Piazza Duomo 1"));
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(server.requests().first().body.contains("name=\"language\"\r\n\r\nen\r\n"));
        QVERIFY(server.requests().first().body.contains("not-really-aac"));

        server.clearRoutes();
        server.on("POST", "/v1/audio/transcriptions", FixtureHttpServer::text("quota esaurita", 429));
        const CliRun refused = runCli(env, {QStringLiteral("transcribe"), audio});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QLatin1String("429")) && refused.err.contains(QLatin1String("quota esaurita")),
                 qPrintable(refused.err));

        const CliRun missing = runCli(env, {QStringLiteral("transcribe"), env.dir() + QStringLiteral("/nope.m4a")});
        QCOMPARE(missing.exitCode, 1);
        QVERIFY(missing.err.contains(QLatin1String("File audio non trovato")));
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("transcribe-no-file") << QStringList{"transcribe"};
        QTest::newRow("transcribe-bad-lang") << QStringList{"transcribe", "x.m4a", "--lang", "fr"};
        QTest::newRow("say-no-text") << QStringList{"say"};
        QTest::newRow("say-two-texts") << QStringList{"say", "uno", "due"};
        QTest::newRow("say-blank") << QStringList{"say", "   "};
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        TestEnv env;
        QCOMPARE(runCli(env, args).exitCode, 2);
    }
};

TREVALO_TEST(SpeechCliTest)
#include "test_speechcli.moc"
