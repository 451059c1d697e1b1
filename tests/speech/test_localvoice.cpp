#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/speechsynthesizer.h"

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
