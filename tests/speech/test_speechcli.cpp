#include "common/fixturehttpserver.h"
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>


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
        QCOMPARE(ok.status, 0);
        QCOMPARE(QJsonDocument::fromJson(ok.out).object().value("text").toString(), QStringLiteral("Piazza Duomo 1"));
        QCOMPARE(server.requestCount(), 1);
        QVERIFY(server.requests().first().body.contains("name=\"language\"\r\n\r\nen\r\n"));
        QVERIFY(server.requests().first().body.contains("not-really-aac"));

        server.clearRoutes();
        server.on("POST", "/v1/audio/transcriptions", FixtureHttpServer::text("quota esaurita", 429));
        const CliRun refused = runCli(env, {QStringLiteral("transcribe"), audio});
        QCOMPARE(refused.status, 1);
        QVERIFY2(refused.err.contains(QLatin1String("429")) && refused.err.contains(QLatin1String("quota esaurita")),
                 qPrintable(refused.err));

        const CliRun missing = runCli(env, {QStringLiteral("transcribe"), env.dir() + QStringLiteral("/nope.m4a")});
        QCOMPARE(missing.status, 1);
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
        QCOMPARE(runCli(env, args).status, 2);
    }
};

TREVALO_TEST(SpeechCliTest)
#include "test_speechcli.moc"
