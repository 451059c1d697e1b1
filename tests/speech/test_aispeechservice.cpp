/*
 * Checks AISpeechService end to end: settings, voices, transcription, speech synthesis, recording
 * and playback. A test typically builds a SpeechRig, scripts the fixture server or the fake audio
 * providers, calls the service and then inspects both the completion's result and what the server
 * or the fakes recorded. Network answers arrive through the event loop, so those tests poll a
 * result flag with a timeout, while argument errors and recorder or player failures are expected
 * before the call returns. Routes, keys and fake failures must be in place before the call they
 * affect, and the variables a completion writes to must outlive it.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "speech/speechfakes.h"

#include "platform/deploymentconfig.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

using Response = FixtureHttpServer::Response;
// QTest keeps table values by meta-type, so the data columns of type Response need this
// declaration. It has to stand at global scope, before the unnamed namespace and the tests that
// use it.
Q_DECLARE_METATYPE(FixtureHttpServer::Response)

namespace {

// One service against a fixture server, with fake audio and a fixed interface language.
struct SpeechRig {
    // The member order matters: members are built from top to bottom, and env takes the server's
    // address while it is being built. Destruction runs the other way, so the service goes before
    // the providers, the settings and the server it works with.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    // The lambda answers with a fixed it-IT, so no result depends on the language list of the
    // machine running the tests.
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FakeRecorderProvider recorders;
    FakePlayerProvider players;
    // The tests look at recorders and players after the service has used them, for example at
    // made, last and settings, so the rig keeps them as members beside the service instead of
    // handing over temporaries.
    AISpeechService speech{env.env(), localization, recorders, players};

    // The override comes after all members are built, so the service exists before its language is
    // chosen. The "en" rows of selectedVoice hold only if the service looks the language up when
    // asked, not once in its constructor.
    explicit SpeechRig(const QString &language = QStringLiteral("it")) { localization.setLanguageOverride(language); }

    // Puts the bytes into clip.m4a in the rig's own directory and returns its file address. The
    // name is fixed, so a second call replaces the first clip. If the file cannot be opened the
    // address is empty, which transcription reports as -4.
    QUrl writeAudio(const QByteArray &bytes)
    {
        const QString path = env.dir() + QStringLiteral("/clip.m4a");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return {};
        // The bytes may still sit in QFile's buffer here. They reach the disk when f is destroyed
        // on return, before the caller can pass the address on.
        f.write(bytes);
        return QUrl::fromLocalFile(path);
    }
};

// What a transcription completion delivered. The separate done flag tells "not called yet" from
// "called without a text", which the two optionals alone could not.
struct TextResult {
    bool done = false;
    bool onMainThread = false;
    std::optional<QString> text;
    std::optional<Error> error;
};

// The synthesis counterpart of TextResult, with raw bytes in place of the text.
struct AudioResult {
    bool done = false;
    bool onMainThread = false;
    std::optional<QByteArray> audio;
    std::optional<Error> error;
};

// Builds a completion that copies its arguments into r. It holds r by reference, so r must stay in
// scope until the call has come; the tests wait for done before they read the other members.
AISpeechService::TextCompletion into(TextResult &r)
{
    return [&r](const std::optional<QString> &text, const std::optional<Error> &error) {
        r.done = true;
        // Compares the thread the completion runs on with the one that owns the application
        // object, which tests then check as the main thread.
        r.onMainThread = QThread::currentThread() == qApp->thread();
        r.text = text;
        r.error = error;
    };
}

// Overload for synthesis: the type of the result passed in picks the matching completion type, so
// calls read the same for both directions.
AISpeechService::AudioCompletion into(AudioResult &r)
{
    return [&r](const std::optional<QByteArray> &audio, const std::optional<Error> &error) {
        r.done = true;
        r.onMainThread = QThread::currentThread() == qApp->thread();
        r.audio = audio;
        r.error = error;
    };
}

// Audio bytes that would break a body built as text: NUL, CR LF, a fake boundary, invalid UTF-8.
const QByteArray kAudio("\x00\x01\r\n--Boundary-X\r\n\xff\xfe m4a", 22);

// Returns the boundary from the request's Content-Type, without the two dashes that precede it in
// the body. A header of another shape gives a null string, so callers check for empty before they
// build an expected body from it.
QString boundaryOf(const FixtureHttpServer::Request &request)
{
    // The pattern is anchored at both ends and accepts upper-case hex in groups of 8-4-4-4-12. A
    // quoted boundary, lower-case digits or a further parameter after it would therefore not
    // match.
    static const QRegularExpression re(QStringLiteral(
        "^multipart/form-data; boundary=(Boundary-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})$"));
    const auto m = re.match(QString::fromUtf8(request.header("Content-Type")));
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace

// QTest runs each private slot as a test, except that a slot named with the suffix _data fills the
// table for its namesake, which then runs once per row. Slots that need a service build their own
// SpeechRig, so requests, settings and counters do not carry over between tests or rows.
class AISpeechServiceTest : public QObject {
    Q_OBJECT
private slots:
    void settingsDefaultsAndSetters()
    {
        SpeechRig rig;
        // Set after the service was built, so the check of apiKey() below passes only if the
        // deployment's key is read at the time of the call.
        rig.env.deployment().speechDefaultKey = QStringLiteral("deployment-key");
        QObject observer;
        int posted = 0;
        rig.env.notifications().addObserver(&observer, QString::fromLatin1(kAISpeechSettingsChangedNotification),
                                            [&](const Notification &n) {
                                                // Compares addresses: the notification must name
                                                // this very service as its sender. A failed QCOMPARE
                                                // returns from the lambda before the count goes up,
                                                // so the total of 5 below would be missed too.
                                                QCOMPARE(n.object, static_cast<const void *>(&rig.speech));
                                                ++posted;
                                            });

        QCOMPARE(rig.speech.baseURL(), rig.server.baseUrl());
        QCOMPARE(rig.speech.apiKey(), QStringLiteral("deployment-key"));
        QVERIFY(rig.speech.isSTTEnabled());
        QVERIFY(!rig.speech.isExternalTTSEnabled());

        rig.speech.setBaseURL(QStringLiteral(" \thttp://127.0.0.1:8000/tts/v1 \n"));
        rig.speech.setApiKey(QStringLiteral("\n sk-local \r\n"));
        rig.speech.setIsSTTEnabled(false);
        rig.speech.setIsExternalTTSEnabled(true);
        // A null voice is not stored as an empty one: the file is expected to hold
        // it-IT-ElsaNeural, the default for this rig's Italian interface.
        rig.speech.setSelectedVoice(QString());
        // Five setters, five notifications. No event loop has run in between, so each must have
        // been posted during its setter.
        QCOMPARE(posted, 5);

        // Flushed at once: the file on disk already holds the trimmed values.
        UserDefaults onDisk(rig.env.paths().defaultsFile());
        QCOMPARE(onDisk.stringForKey(QString::fromLatin1(kPrefAISpeechBaseURL)), QStringLiteral("http://127.0.0.1:8000/tts/v1"));
        QCOMPARE(onDisk.stringForKey(QString::fromLatin1(kPrefAISpeechAPIKey)), QStringLiteral("sk-local"));
        // The fallback passed here is the opposite of the expected value, and likewise in the next
        // check. If the key had not been written, the fallback would come back and the comparison
        // would fail.
        QCOMPARE(onDisk.boolForKey(QString::fromLatin1(kPrefAISTTEnabled), true), false);
        QCOMPARE(onDisk.boolForKey(QString::fromLatin1(kPrefAITTSEnabled), false), true);
        QCOMPARE(onDisk.stringForKey(QString::fromLatin1(kPrefAITTSVoice)), QStringLiteral("it-IT-ElsaNeural"));
        QCOMPARE(rig.speech.baseURL(), QStringLiteral("http://127.0.0.1:8000/tts/v1"));
        QVERIFY(!rig.speech.isSTTEnabled());
        QVERIFY(rig.speech.isExternalTTSEnabled());

        // An empty stored address or key means the deployment's.
        rig.speech.setBaseURL(QStringLiteral("  "));
        // Both values were set to something else above, so this also shows that clearing a setting
        // brings the deployment's value back instead of keeping the old one.
        rig.speech.setApiKey(QString());
        QCOMPARE(rig.speech.baseURL(), rig.server.baseUrl());
        QCOMPARE(rig.speech.apiKey(), QStringLiteral("deployment-key"));
    }

    // The result depends on the stored voice and the interface language together. An invalid
    // QVariant stands for a key that was never written, as opposed to one stored without content.
    void selectedVoice_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing-it") << QVariant() << "it" << "it-IT-ElsaNeural";
        QTest::newRow("missing-en") << QVariant() << "en" << "alloy";
        QTest::newRow("empty-en") << QVariant(QString()) << "en" << "alloy";
        // A stored alloy counts as the general default and gives way to the Italian voice in an
        // Italian interface. Other stored voices stay as they are in either language, as the nova
        // and diego rows show.
        QTest::newRow("alloy-it") << QVariant(QStringLiteral("alloy")) << "it" << "it-IT-ElsaNeural";
        QTest::newRow("alloy-en") << QVariant(QStringLiteral("alloy")) << "en" << "alloy";
        QTest::newRow("nova-it") << QVariant(QStringLiteral("nova")) << "it" << "nova";
        QTest::newRow("diego-en") << QVariant(QStringLiteral("it-IT-DiegoNeural")) << "en" << "it-IT-DiegoNeural";
    }
    void selectedVoice()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        SpeechRig rig(language);
        // Writes straight to the defaults because setSelectedVoice replaces an empty voice before
        // storing it, which would hide the empty case. An invalid value skips the write, leaving
        // the key missing.
        if (stored.isValid())
            rig.env.defaults().setString(QString::fromLatin1(kPrefAITTSVoice), stored.toString());
        QCOMPARE(rig.speech.selectedVoice(), expected);
    }

    void voiceListsAndNames()
    {
        SpeechRig it(QStringLiteral("it"));
        SpeechRig en(QStringLiteral("en"));
        // List comparison includes the order, so this fixes the sequence as well as the content:
        // the Italian voices lead here, the general ones in the English list below.
        QCOMPARE(it.speech.availableVoices(),
                 QStringList({"it-IT-ElsaNeural", "it-IT-IsabellaNeural", "it-IT-DiegoNeural", "it-IT-GiuseppeNeural",
                              "alloy", "echo", "nova", "onyx"}));
        QCOMPARE(en.speech.availableVoices(),
                 QStringList({"alloy", "echo", "fable", "onyx", "nova", "shimmer", "it-IT-ElsaNeural", "it-IT-DiegoNeural"}));
        // Every listed voice has a label of its own.
        for (const QString &id : it.speech.availableVoices() + en.speech.availableVoices())
            for (bool italian : {true, false})
                QVERIFY2(AISpeechService::displayNameForVoice(id, italian) != id, qPrintable(id));
        QCOMPARE(AISpeechService::displayNameForVoice(QStringLiteral("shimmer"), true), QStringLiteral("Shimmer (Inglese - Morbido)"));
        QCOMPARE(AISpeechService::displayNameForVoice(QStringLiteral("shimmer"), false), QStringLiteral("Shimmer (English - Soft)"));
        // An id without a label comes back unchanged, which is why the loop above can take "label
        // differs from id" as proof that a listed voice has one. A null id gets the label of the
        // Italian default.
        QCOMPARE(AISpeechService::displayNameForVoice(QStringLiteral("ash"), false), QStringLiteral("ash"));
        QCOMPARE(AISpeechService::displayNameForVoice(QString(), true), QStringLiteral("Elsa (Italiano)"));
    }

    // Address building without a request: sub-domains, default hosts, ports.
    void serverFor_data()
    {
        // The origin is scheme, host and explicit port; own says whether the host belongs to the
        // given domain.
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("ownDomain");
        QTest::addColumn<QString>("origin");
        QTest::addColumn<bool>("own");
        QTest::newRow("openai") << "https://api.openai.com" << "" << "https://api.openai.com" << false;
        // The host has two labels in front of the domain, stt and eu, and still counts as own. Its
        // path /x/y does not survive into the origin.
        QTest::newRow("own-subdomain") << "https://stt.eu.voice.trevalo.example/x/y" << "voice.trevalo.example"
                                       << "https://stt.eu.voice.trevalo.example" << true;
        QTest::newRow("other-domain") << "https://speech.example.org" << "voice.trevalo.example"
                                      << "https://speech.example.org" << false;
        QTest::newRow("port-kept-path-dropped") << "http://127.0.0.1:8000/some/path?x=1" << "" << "http://127.0.0.1:8000" << false;
        // Without a scheme the text yields no host, so the default address passed to serverFor is
        // used whole, including its port 8443.
        QTest::newRow("no-host-uses-default") << "no-scheme-here" << "" << "https://speech.default.example:8443" << false;
    }
    void serverFor()
    {
        QFETCH(QString, base);
        QFETCH(QString, ownDomain);
        QFETCH(QString, origin);
        QFETCH(bool, own);
        const auto s = AISpeechService::serverFor(base, QStringLiteral("https://speech.default.example:8443"), ownDomain);
        QCOMPARE(s.origin, origin);
        QCOMPARE(s.own, own);
    }

    // Which paths each configuration posts to, on the real server (its explicit port must be kept).
    void requestPaths_data()
    {
        // Transcription and synthesis choose their paths separately, so a row can change one and
        // leave the other alone.
        QTest::addColumn<QString>("basePath");
        QTest::addColumn<QString>("ownDomain");
        QTest::addColumn<QString>("sttPath");
        QTest::addColumn<QString>("ttsPath");
        QTest::newRow("openai") << "" << "" << "/v1/audio/transcriptions" << "/v1/audio/speech";
        // A base path that does not end in /tts/v1 is dropped for both requests: /proxy/v9 leaves
        // no trace in either address.
        QTest::newRow("openai-with-path") << "/proxy/v9" << "" << "/v1/audio/transcriptions" << "/v1/audio/speech";
        QTest::newRow("own") << "" << "127.0.0" << "/stt/asr" << "/tts/v1/audio/speech";
        // The trailing slash must not double: /tts/v1/ becomes /tts/v1/audio/speech. Transcription
        // ignores this base path and goes to the root of the server.
        QTest::newRow("tts-v1-base") << "/tts/v1/" << "" << "/v1/audio/transcriptions" << "/tts/v1/audio/speech";
        // Both rules at once: synthesis keeps the deeper base /gw/tts/v1, while transcription uses
        // the own server's path without /gw in front.
        QTest::newRow("tts-v1-deeper") << "/gw/tts/v1" << "127.0.0" << "/stt/asr" << "/gw/tts/v1/audio/speech";
    }
    void requestPaths()
    {
        QFETCH(QString, basePath);
        QFETCH(QString, ownDomain);
        QFETCH(QString, sttPath);
        QFETCH(QString, ttsPath);
        SpeechRig rig;
        rig.env.deployment().speechOwnDomain = ownDomain;
        rig.speech.setBaseURL(rig.server.baseUrl() + basePath);
        // Just the two expected paths have a scripted answer. A request sent elsewhere cannot
        // bring back these bodies, so the checks at the end prove the paths without looking at the
        // recorded requests.
        rig.server.on("POST", sttPath, FixtureHttpServer::text("ok"));
        rig.server.on("POST", ttsPath, FixtureHttpServer::text("audio", 200, "audio/mpeg"));

        TextResult stt;
        rig.speech.transcribeAudioAtURL(rig.writeAudio(kAudio), QStringLiteral("it"), into(stt));
        AudioResult tts;
        rig.speech.synthesizeSpeech(QStringLiteral("Ciao"), QString(), into(tts));
        // Both requests are under way together, and one wait covers them. Neither completion may
        // depend on the other having finished.
        QTRY_VERIFY_WITH_TIMEOUT(stt.done && tts.done, 5000);
        // The error is checked before the text so that a failure prints the service's own message,
        // not just a mismatch of two optionals.
        QVERIFY2(!stt.error, qPrintable(stt.error ? stt.error->localizedDescription : QString()));
        QVERIFY2(!tts.error, qPrintable(tts.error ? tts.error->localizedDescription : QString()));
        QCOMPARE(stt.text, std::optional<QString>(QStringLiteral("ok")));
        QCOMPARE(tts.audio, std::optional<QByteArray>("audio"));
    }

    void openAITranscriptionRequest()
    {
        SpeechRig rig;
        rig.speech.setApiKey(QStringLiteral("sk-test-123"));
        rig.server.on("POST", "/v1/audio/transcriptions", FixtureHttpServer::json("{\"text\":\"Via Roma 10\"}"));
        TextResult r;
        rig.speech.transcribeAudioAtURL(rig.writeAudio(kAudio), QString(), into(r)); // no language: "it"
        QTRY_VERIFY_WITH_TIMEOUT(r.done, 5000);
        QVERIFY(r.onMainThread);
        QCOMPARE(r.text, std::optional<QString>(QStringLiteral("Via Roma 10")));

        QCOMPARE(rig.server.requestCount(), 1);
        // Copied out of the list, so it stays valid while the second request below is made.
        const auto req = rig.server.requests().first();
        QCOMPARE(req.method, QByteArray("POST"));
        QVERIFY(req.query.isEmpty());
        QCOMPARE(req.header("Authorization"), QByteArray("Bearer sk-test-123"));
        const QByteArray b = boundaryOf(req).toLatin1();
        QVERIFY2(!b.isEmpty(), req.header("Content-Type").constData());
        // The body is compared byte for byte, using the boundary announced in the header, so
        // header and body must agree. The parts come in the order file, model, language, each line
        // ends in CR LF, and two more dashes close the last boundary. The audio must pass through
        // untouched although it holds a NUL and a boundary look-alike.
        const QByteArray expected = "--" + b + "\r\n"
                                    "Content-Disposition: form-data; name=\"file\"; filename=\"voice.m4a\"\r\n"
                                    "Content-Type: audio/m4a\r\n"
                                    "\r\n"
                                    + kAudio + "\r\n"
                                    "--" + b + "\r\n"
                                    "Content-Disposition: form-data; name=\"model\"\r\n"
                                    "\r\n"
                                    "whisper-1\r\n"
                                    "--" + b + "\r\n"
                                    "Content-Disposition: form-data; name=\"language\"\r\n"
                                    "\r\n"
                                    "it\r\n"
                                    "--" + b + "--\r\n";
        QCOMPARE(req.body, expected);

        // A fresh boundary per request.
        TextResult again;
        rig.speech.transcribeAudioAtURL(rig.writeAudio(kAudio), QStringLiteral("en"), into(again));
        QTRY_VERIFY_WITH_TIMEOUT(again.done, 5000);
        const auto second = rig.server.requests().last();
        QVERIFY(boundaryOf(second) != QString::fromLatin1(b));
        // The explicit language replaces the "it" that the first request fell back to. The blank
        // line and line ends are part of the search, so "en" has to be the whole value of that
        // part.
        QVERIFY(second.body.contains("name=\"language\"\r\n\r\nen\r\n"));
    }

    void ownServerTranscriptionRequest()
    {
        SpeechRig rig;
        rig.env.deployment().speechOwnDomain = QStringLiteral("127.0.0");
        // The own server answers in plain text, here with quotes and a line end around the
        // transcript. Both must be gone from the result.
        rig.server.on("POST", "/stt/asr", FixtureHttpServer::text("\"Via Roma 10\"\n"));
        TextResult r;
        rig.speech.transcribeAudioAtURL(rig.writeAudio(kAudio), QString(), into(r));
        QTRY_VERIFY_WITH_TIMEOUT(r.done, 5000);
        QCOMPARE(r.text, std::optional<QString>(QStringLiteral("Via Roma 10")));

        const auto req = rig.server.requests().first();
        // On the own server the options travel in the query instead of in form parts. The
        // comparison is on the encoded form, so spaces must appear as %20.
        QCOMPARE(req.query, QStringLiteral("task=transcribe&language=it&output=txt&initial_prompt="
                                           "Indirizzo%20stradale%20italiano%20via%20piazza%20corso%20numero%20civico"));
        // Trimming accepts the header with or without the blank that would stand in front of a
        // key.
        QCOMPARE(req.header("Authorization").trimmed(), QByteArray("Bearer")); // no key configured
        const QByteArray b = boundaryOf(req).toLatin1();
        QVERIFY(!b.isEmpty());
        // A single part named audio_file, with neither a model nor a language part, unlike the
        // body of openAITranscriptionRequest.
        QCOMPARE(req.body, "--" + b + "\r\n"
                           "Content-Disposition: form-data; name=\"audio_file\"; filename=\"voice.m4a\"\r\n"
                           "Content-Type: audio/m4a\r\n"
                           "\r\n"
                           + kAudio + "\r\n"
                           "--" + b + "--\r\n");
    }

    // The rows pin the order of steps: take the text member if the body is a JSON object that has
    // one, trim the outer white space, then remove the enclosing quotes.
    void transcriptFromBody_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QVariant>("expected"); // invalid: no transcript
        QTest::newRow("plain-quoted-newline") << QByteArray("\"Via Roma 10\"\n") << QVariant("Via Roma 10");
        QTest::newRow("plain-single-quotes") << QByteArray("  'Corso Italia 3'  \r\n") << QVariant("Corso Italia 3");
        // Trimming happens before the quotes go and is not repeated afterwards, so the blank
        // inside them remains.
        QTest::newRow("quotes-then-inner-space-kept") << QByteArray("\" Piazza Duomo\"") << QVariant(" Piazza Duomo");
        // After JSON decoding the value is two blanks, a quoted street and a line end. It then
        // gets the same trimming and unquoting as a plain body, leaving Via Verdi 1.
        QTest::newRow("json-text") << QByteArray("{\"text\":\"  \\\"Via Verdi 1\\\"\\n\"}") << QVariant("Via Verdi 1");
        QTest::newRow("json-number") << QByteArray("{\"text\":42}") << QVariant("42");
        // JSON without a text member is handed back as the transcript, trimmed but otherwise as
        // received. The same goes for an array in the next row.
        QTest::newRow("json-without-text") << QByteArray(" {\"result\":\"x\"} ") << QVariant("{\"result\":\"x\"}");
        QTest::newRow("json-array-top") << QByteArray("[\"a\"]") << QVariant("[\"a\"]");
        // Two quotes leave a transcript that is present but empty, which differs from the next
        // row, where bytes that are not UTF-8 give no transcript at all.
        QTest::newRow("only-quotes") << QByteArray("\"\"") << QVariant("");
        QTest::newRow("not-utf8") << QByteArray("\xff\xfe\xfd") << QVariant();
    }
    void transcriptFromBody()
    {
        QFETCH(QByteArray, body);
        QFETCH(QVariant, expected);
        const auto text = AISpeechService::transcriptFromBody(body);
        // Presence is compared first, so an empty transcript and a missing one cannot pass for
        // each other.
        QCOMPARE(text.has_value(), expected.isValid());
        if (text)
            QCOMPARE(*text, expected.toString());
    }

    void realTranscriptionAnswer()
    {
        const QString path = sharedPath(QStringLiteral("realdata/tts-stt/openai-spec-transcription-json-default.json"));
        // Skips before a rig is built, so a checkout without the recorded data reports a skip
        // instead of a failure.
        if (path.isEmpty() || !QFile::exists(path))
            QSKIP("realdata/tts-stt is not present: no recorded transcription answer to replay");
        SpeechRig rig;
        rig.server.onFile("POST", "/v1/audio/transcriptions", path);
        TextResult r;
        rig.speech.transcribeAudioAtURL(rig.writeAudio(kAudio), QStringLiteral("en"), into(r));
        QTRY_VERIFY_WITH_TIMEOUT(r.done, 5000);
        QVERIFY(r.text);
        QVERIFY(r.text->startsWith(QLatin1String("Imagine the wildest idea")));
        QVERIFY(r.text->endsWith(QLatin1String("get to do that.")));
    }

    void transcriptionFileErrors()
    {
        SpeechRig rig;
        const QUrl empty = rig.writeAudio(QByteArray());
        struct Case {
            QUrl url;
            int code;
            const char *message;
        };
        // No address and a missing file share code -4; a file that exists but holds nothing gets
        // -5.
        const Case cases[] = {
            {QUrl(), -4, "File audio non trovato"},
            {QUrl::fromLocalFile(rig.env.dir() + QStringLiteral("/missing.m4a")), -4, "File audio non trovato"},
            {empty, -5, "File audio vuoto"},
        };
        for (const Case &c : cases) {
            TextResult r;
            rig.speech.transcribeAudioAtURL(c.url, QStringLiteral("it"), into(r));
            QVERIFY(r.done); // argument errors come at once
            QVERIFY(!r.text);
            QCOMPARE(r.error->domain, QStringLiteral("AISpeechError"));
            QCOMPARE(r.error->code, c.code);
            QCOMPARE(r.error->localizedDescription, QString::fromUtf8(c.message));
        }
        // All three cases must be refused before anything is sent.
        QCOMPARE(rig.server.requestCount(), 0);
    }

    void transcriptionServerErrors_data()
    {
        QTest::addColumn<Response>("response");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code"); // 0: any
        QTest::addColumn<QString>("message"); // null: any
        QTest::addColumn<QString>("log");
        // A readable error body becomes the error's message and also appears in the log line.
        QTest::newRow("500-text") << FixtureHttpServer::text("modello sovraccarico", 500) << "AISpeechError" << 500
                                  << "modello sovraccarico" << "[AISpeechService] Risposta HTTP 500 STT: modello sovraccarico";
        // The length is given because the body ends in a NUL that a plain C string would lose. As
        // the bytes are not UTF-8, the service's general message is expected in their place.
        Response binary = FixtureHttpServer::text(QByteArray("\xff\xfe\x00", 3), 401);
        QTest::newRow("401-not-utf8") << binary << "AISpeechError" << 401 << "Errore server STT"
                                      << "[AISpeechService] Risposta HTTP 401 STT:";
        Response reset;
        // The connection is dropped without an HTTP answer, so the error comes from the network
        // layer and keeps its own domain. Its code and wording are left open.
        reset.failure = FixtureHttpServer::Failure::Reset;
        QTest::newRow("transport") << reset << QString::fromLatin1(HttpError::kDomain) << 0 << QString()
                                   << "[AISpeechService] Errore rete STT:";
    }
    void transcriptionServerErrors()
    {
        QFETCH(Response, response);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, log);
        SpeechRig rig;
        const QString key = QStringLiteral("sk-secret-0123456789abcdef");
        rig.speech.setApiKey(key);
        rig.server.on("POST", "/v1/audio/transcriptions", response);
        // Capturing must begin before the request, or lines logged on the way would be missed.
        LogCapture logs;
        TextResult r;
        rig.speech.transcribeAudioAtURL(rig.writeAudio(kAudio), QStringLiteral("it"), into(r));
        QTRY_VERIFY_WITH_TIMEOUT(r.done, 5000);
        QVERIFY(r.onMainThread);
        QVERIFY(!r.text);
        QVERIFY(r.error);
        QCOMPARE(r.error->domain, domain);
        if (code != 0)
            QCOMPARE(r.error->code, code);
        // Tests for null, not empty: a null message in the table means that the wording does not
        // matter.
        if (!message.isNull())
            QCOMPARE(r.error->localizedDescription, message);
        QVERIFY2(logs.contains(log), qPrintable(logs.lines().join(QLatin1Char('\n'))));
        // The key goes out with the request but must not show up in any captured line, whichever
        // error the row provokes.
        for (const QString &line : logs.lines())
            QVERIFY2(!line.contains(key), qPrintable(line));
    }

    void synthesisRequest()
    {
        SpeechRig rig;
        rig.speech.setApiKey(QStringLiteral("sk-tts"));
        rig.speech.setSelectedVoice(QStringLiteral("nova"));
        // The explicit length keeps the bytes after the embedded NUL. Audio handled as a C string
        // anywhere on the way would come back as four bytes and fail the comparison.
        const QByteArray mp3("ID3\x04\x00 not really mp3 \xff\xfb", 24);
        rig.server.on("POST", "/v1/audio/speech", FixtureHttpServer::text(mp3, 200, "audio/mpeg"));

        AudioResult r;
        rig.speech.synthesizeSpeech(QStringLiteral("Tra 200 metri, gira a destra"), QString(), into(r));
        QTRY_VERIFY_WITH_TIMEOUT(r.done, 5000);
        QVERIFY(r.onMainThread);
        QCOMPARE(r.audio, std::optional<QByteArray>(mp3));
        const auto req = rig.server.requests().first();
        QCOMPARE(req.header("Authorization"), QByteArray("Bearer sk-tts"));
        QCOMPARE(req.header("Content-Type"), QByteArray("application/json"));
        // Works because the sentence contains no colon: a ": " could come only from indented or
        // spaced JSON.
        QVERIFY(!req.body.contains('\n') && !req.body.contains(": ")); // compact
        const QJsonObject body = QJsonDocument::fromJson(req.body).object();
        // Comparing whole objects also catches surplus members, while their order in the body does
        // not matter.
        QCOMPARE(body, QJsonObject({{"model", "tts-1"}, {"input", "Tra 200 metri, gira a destra"}, {"voice", "nova"}}));

        // A given voice wins over the selected one.
        AudioResult echo;
        rig.speech.synthesizeSpeech(QStringLiteral("Hi"), QStringLiteral("echo"), into(echo));
        QTRY_VERIFY_WITH_TIMEOUT(echo.done, 5000);
        QCOMPARE(QJsonDocument::fromJson(rig.server.requests().last().body).object().value("voice").toString(),
                 QStringLiteral("echo"));

        // Real OpenAI-compatible servers take these members with these names.
        const QString real = sharedPath(QStringLiteral("realdata/tts-stt/openedai-speech-test_voices-request-bodies.jsonl"));
        QFile file(real);
        if (!real.isEmpty() && file.open(QIODevice::ReadOnly)) {
            // Uses the first recorded request and compares member names and the model. Input and
            // voice may differ, and without the file this part is passed over.
            const QJsonObject first = QJsonDocument::fromJson(file.readLine()).object();
            for (const QString &member : body.keys())
                QVERIFY2(first.contains(member), qPrintable(member));
            QCOMPARE(first.value("model"), body.value("model"));
        }
    }

    void synthesisErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<Response>("response");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty-text") << "" << Response{} << "AISpeechError" << -6 << "Testo vuoto";
        QTest::newRow("200-empty-body") << "Ciao" << FixtureHttpServer::text("", 200, "audio/mpeg") << "AISpeechError"
                                        << 200 << "Errore sintesi audio TTS";
        // The server's JSON is not passed on: unlike transcription, synthesis reports one fixed
        // message and puts the HTTP status in the code.
        QTest::newRow("503") << "Ciao" << FixtureHttpServer::json("{\"error\":\"busy\"}", 503) << "AISpeechError" << 503
                             << "Errore sintesi audio TTS";
        QTest::newRow("401") << "Ciao" << FixtureHttpServer::json("{\"error\":\"key\"}", 401) << "AISpeechError" << 401
                             << "Errore sintesi audio TTS";
        Response reset;
        reset.failure = FixtureHttpServer::Failure::Reset;
        QTest::newRow("transport") << "Ciao" << reset << QString::fromLatin1(HttpError::kDomain) << 0 << QString();
    }
    // The route is scripted for each row, even where the text is refused beforehand; the request
    // count at the end tells whether the server was reached.
    void synthesisErrors()
    {
        QFETCH(QString, text);
        QFETCH(Response, response);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, message);
        SpeechRig rig;
        rig.server.on("POST", "/v1/audio/speech", response);
        AudioResult r;
        rig.speech.synthesizeSpeech(text, QString(), into(r));
        if (text.isEmpty())
            QVERIFY(r.done); // at once
        QTRY_VERIFY_WITH_TIMEOUT(r.done, 5000);
        QVERIFY(!r.audio);
        QCOMPARE(r.error->domain, domain);
        if (code != 0)
            QCOMPARE(r.error->code, code);
        if (!message.isNull())
            QCOMPARE(r.error->localizedDescription, message);
        if (text.isEmpty())
            QCOMPARE(rig.server.requestCount(), 0);
        else
            QVERIFY(rig.server.requestCount() >= 1); // Qt may retry once on a dropped connection
    }

    void recordingLifecycle()
    {
        SpeechRig rig;
        std::optional<std::pair<bool, std::optional<Error>>> started;
        // The completion must run before the call returns, since the next line reads started
        // without waiting. The optional also shows whether it was called at all.
        rig.speech.startRecordingWithCompletion([&](bool ok, const std::optional<Error> &e) { started = {ok, e}; });
        QVERIFY(started && started->first && !started->second);
        QVERIFY(rig.speech.isRecording());
        QCOMPARE(rig.recorders.settings.sampleRate, 16000);
        QCOMPARE(rig.recorders.settings.channelCount, 1);
        QVERIFY(rig.recorders.settings.quality == AudioRecorderSettings::Quality::Medium);

        // Already recording: success at once, no second recorder.
        started.reset();
        // started was cleared just before, so the success seen next must come from this second
        // call and not from the first.
        rig.speech.startRecordingWithCompletion([&](bool ok, const std::optional<Error> &e) { started = {ok, e}; });
        QVERIFY(started && started->first);
        QCOMPARE(rig.recorders.made, 1);

        std::optional<QUrl> file;
        // The fake recorder writes its content on stop but reports through the main queue. The
        // recording therefore counts as over at once, while the file address arrives only when the
        // event loop runs, hence the wait below.
        rig.speech.stopRecordingWithCompletion([&](const QUrl &url, const std::optional<Error> &e) {
            QVERIFY(!e);
            file = url;
        });
        QVERIFY(!rig.speech.isRecording());
        QTRY_VERIFY_WITH_TIMEOUT(file.has_value(), 2000);
        QCOMPARE(*file, rig.speech.recordingFileURL());
        QCOMPARE(file->fileName(), QStringLiteral("voice_search.m4a"));
        QFile f(file->toLocalFile());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("fake-aac"));

        std::optional<Error> stopError;
        // With no recording active the completion comes at once, with an empty address and code
        // -3.
        rig.speech.stopRecordingWithCompletion([&](const QUrl &url, const std::optional<Error> &e) {
            QVERIFY(url.isEmpty());
            stopError = e;
        });
        QVERIFY(stopError);
        QCOMPARE(stopError->code, -3);
        QCOMPARE(stopError->localizedDescription, QStringLiteral("Nessuna registrazione attiva"));

        // Cancelling drops the recording's file.
        rig.speech.startRecordingWithCompletion([](bool, const std::optional<Error> &) {});
        rig.speech.cancelRecording();
        QVERIFY(!rig.speech.isRecording());
        // Polls because the fake writes the file when stopped and reports the stop later, so the
        // file may still exist for a moment after cancelRecording returns.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(file->toLocalFile()), 2000);
    }

    void recordingStartFailures_data()
    {
        QTest::addColumn<bool>("hasInput");
        QTest::addColumn<bool>("starts");
        QTest::addColumn<bool>("creationFails");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("log");
        // The recorder would start in this row, so the missing input alone has to lead to -1.
        QTest::newRow("no-input") << false << true << false << "AISpeechError" << -1 << "Permesso microfono non concesso" << "";
        // Here the recorder is created, but its record() returns false.
        QTest::newRow("refuses-start") << true << false << false << "AISpeechError" << -2
                                       << "Impossibile avviare registrazione" << "";
        // Creating the recorder fails. The provider's domain, code 7 and message must reach the
        // caller, and the message is logged as well.
        QTest::newRow("creation-error") << true << true << true << "AudioRecorder" << 7 << "formato non supportato"
                                        << "[AISpeechService] Errore inizializzazione recorder: formato non supportato";
    }
    void recordingStartFailures()
    {
        QFETCH(bool, hasInput);
        QFETCH(bool, starts);
        QFETCH(bool, creationFails);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, message);
        QFETCH(QString, log);
        SpeechRig rig;
        rig.recorders.hasInput = hasInput;
        rig.recorders.starts = starts;
        if (creationFails)
            rig.recorders.failWith = Error(QStringLiteral("AudioRecorder"), 7, QStringLiteral("formato non supportato"));
        LogCapture logs;
        std::optional<std::pair<bool, std::optional<Error>>> result;
        // All three failures are reported before the call returns, so result is read straight away
        // and no event loop is needed.
        rig.speech.startRecordingWithCompletion([&](bool ok, const std::optional<Error> &e) { result = {ok, e}; });
        QVERIFY(result);
        QVERIFY(!result->first);
        QCOMPARE(result->second->domain, domain); // platform errors pass unchanged
        QCOMPARE(result->second->code, code);
        QCOMPARE(result->second->localizedDescription, message);
        QVERIFY(!rig.speech.isRecording());
        if (!log.isEmpty())
            QVERIFY(logs.contains(log));
    }

    void playbackCompletions()
    {
        SpeechRig rig;
        int firstCalls = 0;
        QList<bool> secondCalls;

        // Starts as true so that false afterwards proves the completion was called, and at once.
        // No player is made for empty data.
        bool emptyResult = true;
        rig.speech.playAudioData(QByteArray(), [&](bool f) { emptyResult = f; });
        QVERIFY(!emptyResult);
        QCOMPARE(rig.players.made, 0);

        rig.speech.playAudioData("first", [&](bool) { ++firstCalls; });
        FakePlayer *first = rig.players.last;
        QVERIFY(rig.speech.isPlaying());
        // Starting a second sound replaces the first, whose completion is then dropped without a
        // call: firstCalls is still 0 at the end of this part.
        rig.speech.playAudioData("second", [&](bool f) { secondCalls << f; });
        FakePlayer *second = rig.players.last;
        QCOMPARE(second->data, QByteArray("second"));
        QCOMPARE(*rig.players.live, 1); // the first player was stopped and dropped
        // With one player alive, first points to a destroyed object from here on and must not be
        // dereferenced.
        Q_UNUSED(first);
        second->finish(true);
        QCOMPARE(secondCalls, QList<bool>{true});
        QVERIFY(!rig.speech.isPlaying());
        QCOMPARE(firstCalls, 0);
        // The completion runs from inside the player's own finish(), so the service may let go of
        // the player a little later. The test waits for that instead of demanding it immediately.
        QTRY_COMPARE_WITH_TIMEOUT(*rig.players.live, 0, 2000);

        // stopPlayback drops the pending completion; a decode error ends with false.
        int stoppedCalls = 0;
        rig.speech.playAudioData("third", [&](bool) { ++stoppedCalls; });
        rig.speech.stopPlayback();
        QVERIFY(!rig.speech.isPlaying());
        // When stopPlayback ends the sound, the player must be gone by the time the call returns,
        // in contrast to the wait after a normal end.
        QCOMPARE(*rig.players.live, 0);
        QList<bool> broken;
        rig.speech.playAudioData("garbled", [&](bool f) { broken << f; });
        rig.players.last->finish(false);
        QCOMPARE(broken, QList<bool>{false});
        // Checked last, after another sound has started and failed, so a late call of the dropped
        // completion would show as well.
        QCOMPARE(stoppedCalls, 0);
    }

    void playbackPlayerFails()
    {
        SpeechRig rig;
        rig.players.failWith = Error(QStringLiteral("AudioPlayer"), -1, QStringLiteral("Nessuna uscita audio disponibile"));
        LogCapture logs;
        std::optional<bool> result;
        rig.speech.playAudioData("bytes", [&](bool f) { result = f; });
        // A player that cannot be made ends the call at once with false. The reason does not reach
        // the completion, only the log.
        QCOMPARE(result, std::optional<bool>(false));
        QVERIFY(!rig.speech.isPlaying());
        QVERIFY(logs.contains(QStringLiteral("[AISpeechService] Impossibile riprodurre l'audio della voce: Nessuna uscita audio disponibile")));
    }

    // The sentence follows the language of the voice, not of the interface: the rig is Italian in
    // both rows, yet alloy introduces itself in English.
    void voiceSample_data()
    {
        QTest::addColumn<QString>("voice");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("italian") << "it-IT-DiegoNeural"
                                 << "Questa è la voce neurale Diego (Italiano - Maschile) per la navigazione con Trevalo.";
        QTest::newRow("english") << "alloy" << "This is the Alloy neural voice for Trevalo.";
    }
    void voiceSample()
    {
        QFETCH(QString, voice);
        QFETCH(QString, sentence);
        SpeechRig rig;
        rig.server.on("POST", "/v1/audio/speech", FixtureHttpServer::text("sample-audio", 200, "audio/mpeg"));
        std::optional<std::pair<bool, std::optional<Error>>> result;
        rig.speech.playSampleForVoice(voice, [&](bool ok, const std::optional<Error> &e) { result = {ok, e}; });
        // A player appears only after the synthesised audio has arrived, so this wait covers the
        // request. At that point the completion must still be pending.
        QTRY_VERIFY_WITH_TIMEOUT(rig.players.made == 1, 5000);
        const QJsonObject body = QJsonDocument::fromJson(rig.server.requests().first().body).object();
        QCOMPARE(body.value("input").toString(), sentence);
        QCOMPARE(body.value("voice").toString(), voice);
        QCOMPARE(rig.players.last->data, QByteArray("sample-audio"));
        QVERIFY(!result);
        // The end of playback, not the arrival of the audio, completes the sample with success.
        rig.players.last->finish(true);
        QVERIFY(result && result->first && !result->second);
    }

    void voiceSampleServerError()
    {
        SpeechRig rig;
        rig.server.on("POST", "/v1/audio/speech", FixtureHttpServer::text("no", 500));
        std::optional<std::pair<bool, std::optional<Error>>> result;
        rig.speech.playSampleForVoice(QStringLiteral("echo"), [&](bool ok, const std::optional<Error> &e) { result = {ok, e}; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 5000);
        QVERIFY(!result->first);
        QCOMPARE(result->second->code, 500);
        // A failed synthesis ends the sample with the server's status as its code, and nothing is
        // handed to a player.
        QCOMPARE(rig.players.made, 0);
    }
};

// The class has Q_OBJECT in a source file, not a header, so the moc output included below has to
// follow its definition.
TREVALO_TEST(AISpeechServiceTest)
#include "test_aispeechservice.moc"
