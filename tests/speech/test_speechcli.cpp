/*
 * Runs the command-line program's transcribe and say commands against a local HTTP server with
 * canned replies, then checks the exit status, the JSON on standard output, the error text and the
 * requests the server received. The server is created before the TestEnv, which needs its address.
 * Status 0 means success, 1 a failed operation and 2 wrong arguments.
 */
#include "common/fixturehttpserver.h"
#include "common/clirunner.h"
#include "common/testenv.h"
#include "common/testregistry.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>


class SpeechCliTest : public QObject {
    Q_OBJECT
private slots:
    void transcribe()
    {
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        // Once the JSON is decoded, the text has a leading space, quotation marks and a trailing
        // newline. The command must strip all of these and print just Piazza Duomo 1.
        server.on("POST", "/v1/audio/transcriptions", FixtureHttpServer::json("{\"text\":\" \\\"Piazza Duomo 1\\\"\\n\"}"));
        const QString audio = env.dir() + QStringLiteral("/clip.m4a");
        QFile f(audio);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The content need not be real audio: the command uploads the bytes unchanged, and they
        // are looked for in the request body below.
        f.write("not-really-aac");
        f.close();

        const CliRun ok = runCli(env, {QStringLiteral("transcribe"), audio, QStringLiteral("--lang"), QStringLiteral("en")});
        QCOMPARE(ok.status, 0);
        QCOMPARE(QJsonDocument::fromJson(ok.out).object().value("text").toString(), QStringLiteral("Piazza Duomo 1"));
        QCOMPARE(server.requestCount(), 1);
        // In a multipart body a blank line separates a part's headers from its value, so this
        // matches the language field with exactly "en" as its value.
        QVERIFY(server.requests().first().body.contains("name=\"language\"\r\n\r\nen\r\n"));
        QVERIFY(server.requests().first().body.contains("not-really-aac"));

        // Drops the successful reply first, so that the 429 is the only answer left for this path.
        server.clearRoutes();
        server.on("POST", "/v1/audio/transcriptions", FixtureHttpServer::text("quota esaurita", 429));
        const CliRun refused = runCli(env, {QStringLiteral("transcribe"), audio});
        QCOMPARE(refused.status, 1);
        QVERIFY2(refused.err.contains(QLatin1String("429")) && refused.err.contains(QLatin1String("quota esaurita")),
                 qPrintable(refused.err));

        // The arguments are well formed and only the file is absent, so this is status 1 and not
        // the usage status 2.
        const CliRun missing = runCli(env, {QStringLiteral("transcribe"), env.dir() + QStringLiteral("/nope.m4a")});
        QCOMPARE(missing.status, 1);
        QVERIFY(missing.err.contains(QLatin1String("File audio non trovato")));
    }

    // say --out: the audio goes to a file, so no sound device is needed.
    void sayToFile_data()
    {
        QTest::addColumn<bool>("neural");
        QTest::addColumn<int>("serverStatus");
        QTest::addColumn<QString>("voice"); // what wrote the file
        QTest::newRow("local") << false << 200 << "local";
        QTest::newRow("neural") << true << 200 << "neural";
        // A failing server does not fail the command: the local voice writes the file instead.
        QTest::newRow("neural, server fails") << true << 503 << "local";
    }
    void sayToFile()
    {
        QFETCH(bool, neural);
        QFETCH(int, serverStatus);
        QFETCH(QString, voice);
        // Decided by the voice expected to write the file, so the plain neural row still runs
        // without espeak-ng.
        if (voice == QLatin1String("local") && QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty())
            QSKIP("espeak-ng is not installed");
        FixtureHttpServer server;
        TestEnv env(server.baseUrl());
        // The hex escape ends at "n", which is not a hex digit; a following letter from a to f
        // would become part of the escape.
        const QByteArray serverAudio("ID3\x04neural-bytes-as-sent");
        server.on("POST", "/v1/audio/speech", FixtureHttpServer::text(serverAudio, serverStatus, "audio/mpeg"));
        const QString out = env.dir() + QStringLiteral("/frase.out");
        QStringList args{QStringLiteral("--lang"), QStringLiteral("it"), QStringLiteral("say"),
                         QStringLiteral("Tra 200 metri, gira a destra"), QStringLiteral("--out"), out};
        if (neural)
            args << QStringLiteral("--neural");
        const CliRun run = runCli(env, args);
        QVERIFY2(run.status == 0, run.err.constData());
        const QJsonObject result = run.json();
        QCOMPARE(result.value("voice").toString(), voice);
        QCOMPARE(result.value("out").toString(), out);
        QFile file(out);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(result.value("bytes").toInteger(), qint64(bytes.size()));
        if (voice == QLatin1String("neural")) {
            QCOMPARE(bytes, serverAudio);
        } else {
            // A WAVE file starts with "RIFF", then a four-byte size, then "WAVE" at offset 8. This
            // also shows that the body of the 503 reply was not saved as audio.
            QVERIFY(bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WAVE");
            QCOMPARE(result.value("language").toString(), QStringLiteral("it-IT"));
        }
        // The run succeeds through the local voice, yet the result still reports the server's
        // status, here 503.
        if (neural && serverStatus != 200)
            QCOMPARE(result.value("errorCode").toInt(), serverStatus);
        // The local voice contacts no server, and a failed neural request is not repeated.
        QCOMPARE(server.requestCount(), neural ? 1 : 0);
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("transcribe-no-file") << QStringList{"transcribe"};
        // x.m4a is never created, yet the status is 2 and not 1: the language is rejected before
        // the absent file matters.
        QTest::newRow("transcribe-bad-lang") << QStringList{"transcribe", "x.m4a", "--lang", "fr"};
        QTest::newRow("say-no-text") << QStringList{"say"};
        QTest::newRow("say-two-texts") << QStringList{"say", "uno", "due"};
        // Text made only of spaces counts as no text.
        QTest::newRow("say-blank") << QStringList{"say", "   "};
        QTest::newRow("say-out-without-file") << QStringList{"say", "ciao", "--out"};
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
