#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/speechsynthesizer.h"
#include "speech/speechfakes.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {
// Ends the speech-dispatcher that our child spawned in its private runtime dir, by the PID it
// wrote there, and only when that process really serves our socket.
void endSpawnedDispatcher(const QString &runtimeDir)
{
    QFile pidFile(runtimeDir + QStringLiteral("/speech-dispatcher/pid/speech-dispatcher.pid"));
    if (!pidFile.open(QIODevice::ReadOnly))
        return;
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toLongLong());
    if (pid <= 1)
        return;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains(runtimeDir.toUtf8()))
        return;
    ::kill(pid, SIGTERM);
    // Without an audio device it may hang while terminating.
    QDeadlineTimer deadline(1000);
    while (QFile::exists(QStringLiteral("/proc/%1/cmdline").arg(pid)) && !deadline.hasExpired()) {
        QFile again(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!again.open(QIODevice::ReadOnly) || again.readAll().isEmpty())
            return; // gone or a zombie
        QThread::msleep(50);
    }
    ::kill(pid, SIGKILL);
}
} // namespace

class LocalVoiceTest : public QObject {
    Q_OBJECT
private slots:
    void rateMapping()
    {
        // 0.95 x normal is a little slower than normal, never outside the engine's range.
        const double r = SystemSpeechSynthesizer::engineRate(0.95);
        QVERIFY(r < 0 && r > -0.1);
        QCOMPARE(SystemSpeechSynthesizer::engineRate(1.0), 0.0);
        QCOMPARE(SystemSpeechSynthesizer::engineRate(8.0), 1.0);
        QCOMPARE(SystemSpeechSynthesizer::engineRate(0.0), 0.0);
    }

    // An engine that cannot be loaded: the voice stays silent, says so once, and never blocks.
    void missingEngineStaysSilent()
    {
        LogCapture logs;
        {
            SystemSpeechSynthesizer synth(QStringLiteral("motore-inesistente"));
            QVERIFY(!synth.waitUntilReady(5000));
            QVERIFY(!synth.isAvailable());
            SpeechUtterance u;
            u.text = QStringLiteral("Ora, gira a destra");
            u.language = QStringLiteral("it-IT");
            synth.speak(u);
            synth.speak(u);
            synth.stopSpeaking();
            QVERIFY(!synth.isSpeaking());
        }
        QStringList voiceLines;
        for (const QString &line : logs.lines()) {
            if (line.startsWith(QLatin1String("[SpeechSynthesizer] ")))
                voiceLines << line;
        }
        QCOMPARE(voiceLines.size(), 1);
        QVERIFY2(voiceLines.first().contains(QLatin1String("voce locale muta")), qPrintable(voiceLines.first()));
    }

    // The deadline of a command runs from when the engine takes it up: sentences queued behind
    // a slow start (speech-dispatcher spawning at boot) are all said, once each, in order.
    void slowStartKeepsQueuedSentences()
    {
        FakeClock clock;
        auto script = std::make_shared<EngineScript>(1);
        LogCapture logs;
        SystemSpeechSynthesizer synth(scriptedEngines(script), clock);
        const QStringList sentences{"Tra circa un chilometro, gira a destra", "Autovelox tra 300 metri", "Tra 500 metri, gira a destra"};
        for (const QString &text : sentences) {
            synth.speak({text, QStringLiteral("it-IT")});
            clock.advance(2.5);
            synth.checkDeadlines();
        }
        clock.advance(0.5); // 8 s into the start
        synth.checkDeadlines();
        QVERIFY(synth.isAvailable());
        QVERIFY(synth.isSpeaking()); // sentences are waiting
        script->release.release();
        QTRY_COMPARE_WITH_TIMEOUT(script->said(), sentences, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!synth.isSpeaking(), 5000);

        // Each sentence gets its own 5 s once taken up; one stuck for longer turns the voice off.
        script->speaksToHold = 1;
        synth.speak({QStringLiteral("Ora, gira a destra"), QStringLiteral("it-IT")});
        QTRY_VERIFY_WITH_TIMEOUT(script->release.available() == 0 && script->speaksToHold.load() <= 0, 5000);
        clock.advance(4.9);
        synth.checkDeadlines();
        QVERIFY(synth.isAvailable());
        clock.advance(0.2);
        synth.checkDeadlines();
        QVERIFY(!synth.isAvailable());
        QVERIFY(logs.contains(QStringLiteral("[SpeechSynthesizer] Il motore di sintesi vocale non risponde da 5 s: voce locale muta")));
        script->release.release();
        QTRY_COMPARE_WITH_TIMEOUT(script->said().size(), 4, 5000);
    }

    // A start past its 15 s: the voice is off, stays off when the engine comes back late, and
    // returns only through restart(), which logs it (so a later death is reported again).
    void deadEngineStaysDeadUntilRestarted()
    {
        FakeClock clock;
        auto script = std::make_shared<EngineScript>(1);
        LogCapture logs;
        SystemSpeechSynthesizer synth(scriptedEngines(script), clock);
        synth.speak({QStringLiteral("Percorso trovato"), QStringLiteral("it-IT")});
        QTRY_COMPARE_WITH_TIMEOUT(script->starts(), 1, 5000);
        clock.advance(15.1);
        synth.checkDeadlines();
        QVERIFY(!synth.isAvailable());
        QVERIFY(!synth.isSpeaking());

        script->release.release(); // the engine comes back by itself
        synth.restart();           // nothing may be posted to the old one any more: a fresh start
        QVERIFY(synth.waitUntilReady(5000));
        QCOMPARE(script->starts(), 2);
        synth.speak({QStringLiteral("Ora, gira a destra"), QStringLiteral("it-IT")});
        QTRY_COMPARE_WITH_TIMEOUT(script->said(), QStringList{"Ora, gira a destra"}, 5000);
        // The sentence given to the dead engine is not said late.
        QVERIFY(!script->said().contains(QStringLiteral("Percorso trovato")));
        QStringList voiceLines;
        for (const QString &line : logs.lines()) {
            if (line.startsWith(QLatin1String("[SpeechSynthesizer] ")))
                voiceLines << line;
        }
        QCOMPARE(voiceLines, (QStringList{"[SpeechSynthesizer] Il motore di sintesi vocale non risponde da 15 s: voce locale muta",
                                          "[SpeechSynthesizer] Motore di sintesi vocale di nuovo disponibile"}));

        // A live engine is not restarted.
        synth.restart();
        QCOMPARE(script->starts(), 2);
    }

    void espeakWritesWave_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::newRow("it") << "it-IT" << "Tra 200 metri, gira a destra su via Roma";
        // Input that a shell or an option parser would take for something else.
        QTest::newRow("en, option-like") << "en-US" << "--help; rm -rf / $(echo x) `id` -w /tmp/x";
    }
    void espeakWritesWave()
    {
        QFETCH(QString, language);
        QFETCH(QString, text);
        if (QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty())
            QSKIP("espeak-ng is not installed");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("-voce con spazi.wav"));
        QString error;
        QVERIFY2(writeSpeechToWaveFile({text, language, 0.95}, path, &error), qPrintable(error));
        QFile wave(path);
        QVERIFY(wave.open(QIODevice::ReadOnly));
        const QByteArray bytes = wave.readAll();
        QVERIFY(bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WAVE");
        QVERIFY(bytes.size() > 20000); // a second or so of audio, not an empty header
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"-voce con spazi.wav"});
    }

    // The real engine, in a process of its own with a private HOME and runtime dir: a
    // speech-dispatcher left running without audio would block the next client for good.
    void realEngineAcceptsSentence_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("sentence");
        QTest::addColumn<QString>("voice");
        QTest::newRow("it") << "it" << "Tra 200 metri, gira a destra su via Roma" << "it-IT";
        QTest::newRow("en") << "en" << "In 200 meters, turn right onto Via Roma" << "en-US";
    }
    void realEngineAcceptsSentence()
    {
        QFETCH(QString, lang);
        QFETCH(QString, sentence);
        QFETCH(QString, voice);
        if (QStandardPaths::findExecutable(QStringLiteral("speech-dispatcher")).isEmpty())
            QSKIP("speech-dispatcher is not installed: the real local voice cannot be tried here");

        TestEnv env;
        QTemporaryDir home;
        const QString runtime = home.path() + QStringLiteral("/run");
        QVERIFY(QDir().mkpath(runtime));
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        QProcess cli;
        QProcessEnvironment penv = QProcessEnvironment::systemEnvironment();
        penv.insert(QStringLiteral("HOME"), home.path());
        penv.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        penv.insert(QStringLiteral("XDG_CONFIG_HOME"), env.dir() + QStringLiteral("/config"));
        penv.insert(QStringLiteral("XDG_CACHE_HOME"), env.dir() + QStringLiteral("/cache"));
        // Under the sanitizers: libspeechd's voice-list parsing is quadratic in strstr, which the
        // checking interceptor makes take many seconds, and it leaks that list.
        QFile suppressions(env.dir() + QStringLiteral("/lsan.supp"));
        QVERIFY(suppressions.open(QIODevice::WriteOnly));
        suppressions.write("leak:libspeechd.so\n");
        suppressions.close();
        auto appendOption = [&penv](const QString &name, const QString &option) {
            const QString current = penv.value(name);
            penv.insert(name, current.isEmpty() ? option : current + QLatin1Char(':') + option);
        };
        appendOption(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("intercept_strstr=0"));
        appendOption(QStringLiteral("LSAN_OPTIONS"), QStringLiteral("suppressions=") + suppressions.fileName());
        cli.setProcessEnvironment(penv);
        cli.start(QStringLiteral(TREVALO_CLI_PATH),
                  {QStringLiteral("--deployment"), env.writeDeploymentFile(), QStringLiteral("--lang"), lang,
                   QStringLiteral("say"), sentence});
        const bool finished = cli.waitForStarted(5000) && cli.waitForFinished(45000);
        if (!finished)
            cli.kill();
        endSpawnedDispatcher(runtime);
        QVERIFY2(finished, "trevalo-cli say did not end");

        const QString errors = QString::fromUtf8(cli.readAllStandardError());
        if (errors.contains(QLatin1String("Nessun motore di sintesi vocale")))
            QSKIP("QTextToSpeech finds no engine here (qt6-speech-speechd-plugin missing?)");
        QVERIFY2(cli.exitCode() == 0, qPrintable(errors.right(2000)));
        const QJsonObject out = QJsonDocument::fromJson(cli.readAllStandardOutput()).object();
        QVERIFY2(out.value("accepted").toBool(), qPrintable(errors));
        QCOMPARE(out.value("voice").toString(), QStringLiteral("local"));
        QCOMPARE(out.value("language").toString(), voice);
    }
};

TREVALO_TEST(LocalVoiceTest)
#include "test_localvoice.moc"
