/*
 * Runs a speech service against fake audio devices and a local HTTP server, and checks where
 * recordings are stored, which permissions they get, when they are deleted and which server is
 * sent which key. The tests build a PrivacyRig; those about files call record() and then inspect
 * the returned path on disk. The rig's members build on one another in declaration order, with the
 * service last, so it is destroyed before the objects it refers to.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "speech/speechfakes.h"

#include "platform/paths.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sys/stat.h>

namespace {

// A speech service whose private files go under `runtimeDir` (empty: none, as without
// $XDG_RUNTIME_DIR).
struct PrivacyRig {
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    Paths paths;
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FakeRecorderProvider recorders;
    FakePlayerProvider players;
    std::unique_ptr<AISpeechService> speech;

    explicit PrivacyRig(const QString &runtimeDir = QString())
        : paths(env.dir() + QStringLiteral("/config"), env.dir() + QStringLiteral("/caches"), env.dir() + QStringLiteral("/tmp"),
                runtimeDir)
    {
        // The service gets its own copy of the environment with the paths swapped, which is how
        // runtimeDir reaches it. It holds a pointer to the rig's member, so the Paths object has
        // to outlive the service.
        ServiceEnv e = env.env();
        e.paths = &paths;
        speech = std::make_unique<AISpeechService>(e, localization, recorders, players);
    }

    // Records and stops; the recording's path.
    QString record()
    {
        // The flag is read straight after the call without running the event loop, so the start
        // completion has to arrive before the call returns. A refused or later start gives an
        // empty path, which the callers check for or compare against.
        bool started = false;
        speech->startRecordingWithCompletion([&](bool ok, const std::optional<Error> &) { started = ok; });
        if (!started)
            return QString();
        // Stopping may complete later, so the event loop runs for up to two seconds. The optional
        // tells "not called yet" apart from a completion that delivered an empty URL.
        std::optional<QUrl> file;
        speech->stopRecordingWithCompletion([&](const QUrl &url, const std::optional<Error> &) { file = url; });
        if (!QTest::qWaitFor([&] { return file.has_value(); }, 2000))
            return QString();
        return file->toLocalFile();
    }
};

int modeOf(const QString &path)
{
    // lstat does not follow a symbolic link, so a link left at the path would be reported with its
    // own mode and not with that of its target.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type bits and keeps the nine permission bits, so results compare
    // directly with octal values such as 0600. The -1 above can never equal one of those.
    return int(st.st_mode & 0777);
}

} // namespace

class SpeechPrivacyTest : public QObject {
    Q_OBJECT
private slots:
    void recordingLivesInAPrivateDirectory_data()
    {
        QTest::addColumn<bool>("withRuntimeDir");
        QTest::newRow("$XDG_RUNTIME_DIR/trevalo") << true;
        QTest::newRow("private temporary directory") << false;
    }
    void recordingLivesInAPrivateDirectory()
    {
        QFETCH(bool, withRuntimeDir);
        QTemporaryDir runtime;
        // An empty runtime path selects the fallback to the temporary directory.
        PrivacyRig rig(withRuntimeDir ? runtime.path() : QString());
        const QString path = rig.record();
        QVERIFY(!path.isEmpty());
        QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("voice_search.m4a"));
        const QString dir = QFileInfo(path).absolutePath();
        // With a runtime directory the folder name is fixed and is compared whole. The fallback
        // folder has an unpredictable ending, so only its prefix can be checked.
        if (withRuntimeDir)
            QCOMPARE(dir, runtime.path() + QStringLiteral("/trevalo"));
        else
            QVERIFY2(dir.startsWith(rig.env.dir() + QStringLiteral("/tmp/trevalo-")), qPrintable(dir));
        // Owner-only on both levels: 0700 lets nobody else list or enter the folder, and 0600
        // keeps the file closed to others even if the folder were opened up.
        QCOMPARE(modeOf(dir), 0700);
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(rig.speech->recordingFileURL().toLocalFile(), path);
    }

    // A link planted where the recording goes is replaced, never written through; a link in
    // place of our directory is not used at all.
    void plantedLinksAreNotFollowed()
    {
        QTemporaryDir runtime;
        QTemporaryDir elsewhere;
        const QString victim = elsewhere.filePath(QStringLiteral("victim"));
        {
            QFile f(victim);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep");
        }
        // The folder exists before the service starts and is a real directory, so the service is
        // expected to use it; only the file inside it is a link.
        QVERIFY(QDir().mkdir(runtime.filePath(QStringLiteral("trevalo"))));
        const QString planted = runtime.filePath(QStringLiteral("trevalo/voice_search.m4a"));
        QVERIFY(QFile::link(victim, planted));
        {
            // The inner scope destroys the rig, and the service with it, before the victim is read
            // back, so anything written during shutdown is covered too.
            PrivacyRig rig(runtime.path());
            QCOMPARE(rig.record(), planted);
            QVERIFY(!QFileInfo(planted).isSymLink());
            QCOMPARE(modeOf(planted), 0600);
        }
        QFile f(victim);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep"));

        QTemporaryDir linkedRuntime;
        // Here the folder itself is the link, so even a freshly created file would land in
        // `elsewhere`. The expected result is the temporary directory, with nothing new at the
        // link's target.
        QVERIFY(QFile::link(elsewhere.path(), linkedRuntime.filePath(QStringLiteral("trevalo"))));
        PrivacyRig rig(linkedRuntime.path());
        const QString path = rig.record();
        QVERIFY2(path.startsWith(rig.env.dir() + QStringLiteral("/tmp/trevalo-")), qPrintable(path));
        QVERIFY(!QFile::exists(elsewhere.filePath(QStringLiteral("voice_search.m4a"))));
    }

    void recordingIsRemovedWhateverTheTranscription_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("serverUp");
        QTest::newRow("transcribed") << 200 << true;
        QTest::newRow("server error") << 500 << true;
        // Status 0 is never served. It only makes `status != 200` true below, so this row expects
        // a failure just as 500 does.
        QTest::newRow("server unreachable") << 0 << false;
    }
    void recordingIsRemovedWhateverTheTranscription()
    {
        QFETCH(int, status);
        QFETCH(bool, serverUp);
        QTemporaryDir runtime;
        PrivacyRig rig(runtime.path());
        if (!serverUp)
            rig.speech->setBaseURL(QStringLiteral("http://127.0.0.1:9"));
        rig.server.on("POST", QStringLiteral("/v1/audio/transcriptions"), FixtureHttpServer::json("{\"text\":\"Via Roma\"}", status));
        const QString path = rig.record();
        QVERIFY(QFile::exists(path));
        bool done = false;
        std::optional<Error> failure;
        // The recording must be gone once the completion has run: the file is checked right after
        // `done` turns true, with no further waiting.
        rig.speech->transcribeAudioAtURL(QUrl::fromLocalFile(path), QStringLiteral("it"),
                                         [&](const std::optional<QString> &, const std::optional<Error> &e) {
                                             done = true;
                                             failure = e;
                                         });
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QCOMPARE(failure.has_value(), status != 200);
        QVERIFY(!QFile::exists(path));

        // A file of the user's own (the command line transcribes those) is left alone.
        const QString own = rig.env.dir() + QStringLiteral("/own.m4a");
        {
            QFile f(own);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("audio");
        }
        // The flag still holds true from the first transcription; without the reset the next wait
        // would end at once.
        done = false;
        rig.speech->transcribeAudioAtURL(QUrl::fromLocalFile(own), QStringLiteral("it"),
                                         [&](const std::optional<QString> &, const std::optional<Error> &) { done = true; });
        QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
        QVERIFY(QFile::exists(own));
    }

    // The deployment's key goes to the deployment's server only; the user's own key anywhere.
    void defaultKeyStaysWithTheDefaultServer()
    {
        // Declared before the rig, so this second server outlives the service that sends requests
        // to it.
        FixtureHttpServer typed;
        PrivacyRig rig;
        // The key is set after the rig has built the service, so the service has to look it up
        // later than its construction.
        rig.env.deployment().speechDefaultKey = QStringLiteral("deployment-key");
        for (FixtureHttpServer *s : {&rig.server, &typed})
            s->on("POST", QStringLiteral("/v1/audio/speech"), FixtureHttpServer::text("audio", 200, "audio/mpeg"));
        // Reports only that the completion ran within five seconds. What was sent is judged from
        // the servers' request logs.
        auto synthesize = [&] {
            bool done = false;
            rig.speech->synthesizeSpeech(QStringLiteral("Ciao"), QString(),
                                         [&](const std::optional<QByteArray> &, const std::optional<Error> &) { done = true; });
            return QTest::qWaitFor([&] { return done; }, 5000);
        };
        QVERIFY(synthesize());
        QCOMPARE(rig.server.requests().last().header("Authorization"), QByteArray("Bearer deployment-key"));

        rig.speech->setBaseURL(typed.baseUrl());
        QVERIFY(synthesize());
        // With no key to send, the header is reduced to the scheme name; trimming removes the
        // space that may follow it.
        QCOMPARE(typed.requests().last().header("Authorization").trimmed(), QByteArray("Bearer"));
        QCOMPARE(rig.speech->keyFor(typed.url(QStringLiteral("/v1/audio/speech"))), QString());

        // A key set by the user is sent to the same typed server that was just denied the
        // deployment's key.
        rig.speech->setApiKey(QStringLiteral("sk-own"));
        QVERIFY(synthesize());
        QCOMPARE(typed.requests().last().header("Authorization"), QByteArray("Bearer sk-own"));
    }
};

TREVALO_TEST(SpeechPrivacyTest)
#include "test_speechprivacy.moc"
