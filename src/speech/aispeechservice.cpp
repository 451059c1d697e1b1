/*
 * Turns speech into text and text into speech through a configurable HTTP server, and holds the
 * settings both directions use. A dictation runs from startRecordingWithCompletion to
 * stopRecordingWithCompletion, whose file URL goes to transcribeAudioAtURL; a spoken sentence runs
 * from synthesizeSpeech to playAudioData, and playSampleForVoice chains those two. The address,
 * key and voice are read from the user defaults anew for each request, with the deployment's
 * values as fallback, so a changed setting applies to the next call. Recorder and player callbacks
 * may come late, so they check m_lifetime before touching the service, and playback also compares
 * a serial number.
 */
#include "speech/aispeechservice.h"

#include "platform/audioplayer.h"
#include "platform/audiorecorder.h"
#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"
#include "speech/localizationmanager.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUuid>

namespace {
constexpr const char *kLog = "AISpeechService";
// Used for an Italian interface with no voice of its own stored, and written by setSelectedVoice
// when it is given an empty voice.
constexpr const char *kDefaultVoice = "it-IT-ElsaNeural";
// Sent only to the own server, as the initial_prompt of its query; the OpenAI-style request
// carries no prompt.
constexpr const char *kPrompt = "Indirizzo stradale italiano via piazza corso numero civico";
constexpr int kTranscriptionTimeoutMs = 12000;
constexpr int kSynthesisTimeoutMs = 4000;

// Gives nullopt for bytes that are not valid UTF-8, which keeps undecodable bodies apart from
// empty ones. The decoder converts when its result is assigned to the QString, so hasError() means
// something only after that line.
std::optional<QString> decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool isQuote(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('\'');
}

// Strips every quote from both ends, single or double, without matching them as pairs. A text of
// quotes alone becomes empty: the second loop stops at begin, so the length passed to mid() cannot
// go negative.
QString trimQuotes(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isQuote(text.at(begin)))
        ++begin;
    while (end > begin && isQuote(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

// The id is what the synthesis request sends as "voice"; the two names are only for display.
struct VoiceEntry {
    const char *id;
    const char *italian;
    const char *english;
};
// Covers every voice that availableVoices offers in either language. The lists there are written
// out separately, so a new voice needs an entry in both places; without one here its raw id is
// shown.
constexpr VoiceEntry kVoiceNames[] = {
    {"it-IT-ElsaNeural", "Elsa (Italiano - Femminile)", "Elsa (Italian - Female)"},
    {"it-IT-IsabellaNeural", "Isabella (Italiano - Femminile)", "Isabella (Italian - Female)"},
    {"it-IT-DiegoNeural", "Diego (Italiano - Maschile)", "Diego (Italian - Male)"},
    {"it-IT-GiuseppeNeural", "Giuseppe (Italiano - Maschile)", "Giuseppe (Italian - Male)"},
    {"alloy", "Alloy (Inglese - Neutro)", "Alloy (English - Neutral)"},
    {"echo", "Echo (Inglese - Maschile)", "Echo (English - Male)"},
    {"fable", "Fable (Inglese - Espressivo)", "Fable (English - Expressive)"},
    {"onyx", "Onyx (Inglese - Profondo)", "Onyx (English - Deep)"},
    {"nova", "Nova (Inglese - Femminile)", "Nova (English - Female)"},
    {"shimmer", "Shimmer (Inglese - Morbido)", "Shimmer (English - Soft)"},
};
} // namespace

AISpeechService::AISpeechService(ServiceEnv env, LocalizationManager &localization, AudioRecorderProvider &recorders,
                                 AudioPlayerProvider &players)
    : m_env(env), m_localization(localization), m_recorders(recorders), m_players(players)
{
    // These are the limits of the session as a whole; each transcription and synthesis request
    // also sets a timeoutMs of its own.
    HttpSessionConfig config;
    config.name = QStringLiteral("AISpeech");
    config.timeoutMs = 10000;
    config.resourceTimeoutMs = 20000;
    config.headers = {{"User-Agent", HttpSession::userAgent("AISpeech")}};
    m_session = std::make_unique<HttpSession>(config);
}

AISpeechService::~AISpeechService()
{
    // Cleared before stop(), so that a player reporting its end from inside stop() finds no
    // completion to call while the service is being destroyed.
    m_playbackCompletion = nullptr;
    if (m_audioPlayer)
        m_audioPlayer->stop();
}

AISpeechService &AISpeechService::sharedService()
{
    // Never released: the process ends with it, and no destructor runs after the application.
    static auto *service = new AISpeechService(ServiceEnv::production(), LocalizationManager::sharedManager(),
                                               AudioRecorderProvider::system(), AudioPlayerProvider::system());
    return *service;
}

// Builds every error this service originates, in one domain. Codes -1 to -6 are local refusals,
// such as -1 for no audio input or -4 for a missing file, while a server's refusal carries its
// HTTP status. Transport errors are passed on as they came.
Error AISpeechService::error(int code, const QString &message)
{
    return Error(QString::fromLatin1(kAISpeechErrorDomain), code, message);
}

// ---- settings

QString AISpeechService::baseURL() const
{
    // An empty stored address counts as unset, so clearing the setting brings the deployment's
    // default back.
    const QString stored = m_env.defaults->stringForKey(QString::fromLatin1(kPrefAISpeechBaseURL));
    return stored.isEmpty() ? m_env.deployment->speechDefaultURL : stored;
}

void AISpeechService::setBaseURL(const QString &url)
{
    // Trimming also turns an entry of spaces alone into an empty string, which baseURL() then
    // reads as unset.
    m_env.defaults->setString(QString::fromLatin1(kPrefAISpeechBaseURL), url.trimmed());
    settingsChanged();
}

// The key in effect, whatever the configured address. Requests must use keyFor() instead, because
// this one falls back to the deployment's key without looking at where it would be sent.
QString AISpeechService::apiKey() const
{
    const QString stored = m_env.defaults->stringForKey(QString::fromLatin1(kPrefAISpeechAPIKey));
    return stored.isEmpty() ? m_env.deployment->speechDefaultKey : stored;
}

QString AISpeechService::keyFor(const QUrl &address) const
{
    // A key the user stored goes to whichever address is configured; only the deployment's key
    // depends on the origin.
    const QString stored = m_env.defaults->stringForKey(QString::fromLatin1(kPrefAISpeechAPIKey));
    if (!stored.isEmpty())
        return stored;
    // The deployment's key belongs to the deployment's server: an address the user typed in
    // gets none (the header then reads "Bearer ").
    return HttpSession::isSameOrigin(address, QUrl(m_env.deployment->speechDefaultURL)) ? m_env.deployment->speechDefaultKey
                                                                                        : QString();
}

void AISpeechService::setApiKey(const QString &key)
{
    m_env.defaults->setString(QString::fromLatin1(kPrefAISpeechAPIKey), key.trimmed());
    settingsChanged();
}

// On until the user turns it off, whereas external synthesis starts off. Both switches are only
// stored and announced here: transcribeAudioAtURL and synthesizeSpeech do not consult them.
bool AISpeechService::isSTTEnabled() const
{
    return m_env.defaults->boolForKey(QString::fromLatin1(kPrefAISTTEnabled), true);
}

void AISpeechService::setIsSTTEnabled(bool enabled)
{
    m_env.defaults->setBool(QString::fromLatin1(kPrefAISTTEnabled), enabled);
    settingsChanged();
}

bool AISpeechService::isExternalTTSEnabled() const
{
    return m_env.defaults->boolForKey(QString::fromLatin1(kPrefAITTSEnabled), false);
}

void AISpeechService::setIsExternalTTSEnabled(bool enabled)
{
    m_env.defaults->setBool(QString::fromLatin1(kPrefAITTSEnabled), enabled);
    settingsChanged();
}

// A stored "alloy" is treated like no choice and follows the interface language: Elsa in Italian,
// "alloy" otherwise. Any other stored voice is returned unchanged, even after the language
// changes.
QString AISpeechService::selectedVoice() const
{
    const QString stored = m_env.defaults->stringForKey(QString::fromLatin1(kPrefAITTSVoice));
    if (stored.isEmpty() || stored == QLatin1String("alloy"))
        return m_localization.isItalian() ? QString::fromLatin1(kDefaultVoice) : QStringLiteral("alloy");
    return stored;
}

// An empty voice is stored as the Elsa id, not as an empty string, so it does not return
// selectedVoice() to its language-dependent default.
void AISpeechService::setSelectedVoice(const QString &voice)
{
    m_env.defaults->setString(QString::fromLatin1(kPrefAITTSVoice),
                              voice.isEmpty() ? QString::fromLatin1(kDefaultVoice) : voice);
    settingsChanged();
}

// Each setter ends here. The defaults are synchronized before the notification goes out, so
// observers that react by reading settings come after the write. It is posted once per setter
// call, even when the value did not change.
void AISpeechService::settingsChanged()
{
    m_env.defaults->synchronize();
    m_env.notifications->post(QString::fromLatin1(kAISpeechSettingsChangedNotification), this);
}

// Both lists mix Italian and English voices, with those of the interface language first. They are
// not the same set: "fable" and "shimmer" appear only in the English list, Isabella and Giuseppe
// only in the Italian one.
QStringList AISpeechService::availableVoices(bool italianInterface)
{
    if (italianInterface)
        return {QStringLiteral("it-IT-ElsaNeural"), QStringLiteral("it-IT-IsabellaNeural"), QStringLiteral("it-IT-DiegoNeural"),
                QStringLiteral("it-IT-GiuseppeNeural"), QStringLiteral("alloy"), QStringLiteral("echo"),
                QStringLiteral("nova"), QStringLiteral("onyx")};
    return {QStringLiteral("alloy"), QStringLiteral("echo"), QStringLiteral("fable"), QStringLiteral("onyx"),
            QStringLiteral("nova"), QStringLiteral("shimmer"), QStringLiteral("it-IT-ElsaNeural"),
            QStringLiteral("it-IT-DiegoNeural")};
}

QStringList AISpeechService::availableVoices() const
{
    return availableVoices(m_localization.isItalian());
}

// An empty voice gets a short Elsa label, and an id absent from the table is returned as it
// stands, so the result is empty only if the table itself held an empty name.
QString AISpeechService::displayNameForVoice(const QString &voice, bool italian)
{
    if (voice.isEmpty())
        return italian ? QStringLiteral("Elsa (Italiano)") : QStringLiteral("Elsa (Italian)");
    for (const VoiceEntry &entry : kVoiceNames) {
        if (voice == QLatin1String(entry.id))
            return QString::fromUtf8(italian ? entry.italian : entry.english);
    }
    return voice;
}

// ---- recording

QUrl AISpeechService::recordingFileURL() const
{
    // Not the shared temp dir: another user could read the recording there, or plant a link.
    const QString dir = m_env.paths->privateDir();
    // An empty URL means there is no private folder, and startRecordingWithCompletion then
    // refuses. The name is fixed because transcribeAudioAtURL recognises the service's own
    // recording by comparing paths with this one.
    return dir.isEmpty() ? QUrl() : QUrl::fromLocalFile(dir + QStringLiteral("/voice_search.m4a"));
}

// Calls the completion before returning, on every path. A call during a recording reports success
// and leaves the running recorder as it is.
void AISpeechService::startRecordingWithCompletion(SuccessCompletion completion)
{
    if (m_isRecording) {
        completion(true, std::nullopt);
        return;
    }
    // Linux has no audio session to switch and no permission prompt: no audio input is the refusal.
    if (!m_recorders.hasAudioInput()) {
        completion(false, error(-1, QStringLiteral("Permesso microfono non concesso")));
        return;
    }
    const QString path = recordingFileURL().toLocalFile();
    // Preset for the case of an empty path, where the || skips createPrivateFile and nothing else
    // would fill in the reason for the log.
    QString why = QStringLiteral("nessuna cartella privata disponibile");
    if (path.isEmpty() || !Paths::createPrivateFile(path, &why)) {
        Log::line(kLog, QStringLiteral("Errore inizializzazione recorder: %1").arg(why));
        completion(false, error(-2, QStringLiteral("Impossibile avviare registrazione")));
        return;
    }
    // Whisper, the model named in the OpenAI-style body, works on 16 kHz mono audio, so a higher
    // rate or a second channel would only enlarge the upload.
    AudioRecorderSettings settings;
    settings.sampleRate = 16000;
    settings.channelCount = 1;
    settings.quality = AudioRecorderSettings::Quality::Medium;
    std::optional<Error> failure;
    std::unique_ptr<AudioRecorder> recorder = m_recorders.makeRecorder(path, settings, &failure);
    // A recorder that comes back together with a failure is discarded too. The general -2 error
    // stands in when the provider returned nothing and gave no reason.
    if (!recorder || failure) {
        const Error e = failure.value_or(error(-2, QStringLiteral("Impossibile avviare registrazione")));
        Log::line(kLog, QStringLiteral("Errore inizializzazione recorder: %1").arg(e.localizedDescription));
        completion(false, e);
        return;
    }
    m_audioRecorder = std::move(recorder);
    // The flag takes the recorder's own answer. If it refuses, the recorder is released below, so
    // the service is idle again and the next start makes a new one.
    m_isRecording = m_audioRecorder->record();
    if (m_isRecording) {
        completion(true, std::nullopt);
    } else {
        m_audioRecorder.reset();
        completion(false, error(-2, QStringLiteral("Impossibile avviare registrazione")));
    }
}

// Ends the recording and delivers the file's URL once the recorder reports that it has stopped.
// With nothing to stop, it answers at once with an empty URL and code -3.
void AISpeechService::stopRecordingWithCompletion(FileCompletion completion)
{
    if (!m_isRecording || !m_audioRecorder) {
        completion(QUrl(), error(-3, QStringLiteral("Nessuna registrazione attiva")));
        return;
    }
    // The flag and m_audioRecorder are cleared before stop() is called, so a second stop arriving
    // while the recorder is still finishing gets -3 and does not stop it twice.
    m_isRecording = false;
    std::shared_ptr<AudioRecorder> recorder = std::move(m_audioRecorder);
    const QUrl file = QUrl::fromLocalFile(recorder->filePath());
    // With m_audioRecorder now empty, this list keeps the recorder alive until its callback has
    // run; the local pointer ends with this function.
    m_stoppingRecorders.push_back(recorder);
    AudioRecorder *raw = recorder.get();
    // Copied into the callback so that it can ask whether the service still exists before touching
    // any member through this.
    const Receiver service = m_lifetime;
    raw->stop([this, service, raw, file, completion = std::move(completion)] {
        if (service.isAlive()) {
            // Released later: we are inside the recorder's own callback.
            auto it = std::find_if(m_stoppingRecorders.begin(), m_stoppingRecorders.end(),
                                   [raw](const auto &r) { return r.get() == raw; });
            if (it != m_stoppingRecorders.end()) {
                // The queued empty task holds a reference of its own, so erasing the list entry
                // does not destroy the recorder while its callback is still on the stack.
                MainQueue::async([r = *it] {});
                m_stoppingRecorders.erase(it);
            }
        }
        // Outside the check on purpose of the caller's answer: the file URL was captured by value,
        // so the completion runs even when the service is gone.
        completion(file, std::nullopt);
    });
}

// Drops the recording without telling anyone: there is no completion. It may be called when
// nothing is being recorded.
void AISpeechService::cancelRecording()
{
    m_isRecording = false;
    if (!m_audioRecorder)
        return;
    std::shared_ptr<AudioRecorder> recorder = std::move(m_audioRecorder);
    const QString path = recorder->filePath();
    m_stoppingRecorders.push_back(recorder);
    AudioRecorder *raw = recorder.get();
    const Receiver service = m_lifetime;
    // Removed at once, so the dictation does not stay on disk while the recorder is still
    // stopping.
    QFile::remove(path);
    // The path is captured by value and the removal comes before the lifetime check, so the file
    // is deleted even if the service has gone by then.
    raw->stop([this, service, raw, path] {
        QFile::remove(path); // the backend may have finished writing it after the first removal
        if (!service.isAlive())
            return;
        auto it = std::find_if(m_stoppingRecorders.begin(), m_stoppingRecorders.end(),
                               [raw](const auto &r) { return r.get() == raw; });
        if (it != m_stoppingRecorders.end()) {
            MainQueue::async([r = *it] {});
            m_stoppingRecorders.erase(it);
        }
    });
}

// ---- addresses and bodies

AISpeechService::Server AISpeechService::serverFor(const QString &baseURL, const QString &defaultURL, const QString &ownDomain)
{
    // Reduces an address to its origin: http, a host and port 8000 followed by the path /v1 keeps
    // scheme, host and port and loses the path. The callers then append the path that suits the
    // kind of server.
    const QUrl configured(baseURL);
    const QUrl fallback(defaultURL);
    QString scheme = configured.scheme();
    if (scheme.isEmpty())
        scheme = QStringLiteral("https");
    QString host = configured.host();
    int port = configured.port();
    // Host and port are taken from the default together, so the default's port is not joined to a
    // configured host, nor a configured port to the default host.
    if (host.isEmpty()) {
        host = fallback.host();
        port = fallback.port();
    }
    Server server;
    // An explicit port is kept: a self-hosted server on :8000 must not be asked on :80.
    server.origin = scheme + QStringLiteral("://") + host;
    // QUrl::port() returns -1 when the address names no port; the scheme's usual one then applies.
    if (port >= 0)
        server.origin += QLatin1Char(':') + QString::number(port);
    // The test for an empty domain is needed because every string contains the empty string:
    // without it, each host would count as the own server.
    server.own = !ownDomain.isEmpty() && host.contains(ownDomain, Qt::CaseInsensitive);
    return server;
}

AISpeechService::Server AISpeechService::server() const
{
    // No own server unless the deployment names its domain: the built-in default address is an
    // OpenAI-compatible one, whose domain must not select the own server's paths.
    return serverFor(baseURL(), m_env.deployment->speechDefaultURL, m_env.deployment->speechOwnDomain);
}

QUrl AISpeechService::transcriptionURL(const QString &language) const
{
    const Server s = server();
    if (s.own) {
        // Of the prompt's characters only the spaces need encoding, as %20. The three-argument
        // arg() below replaces all placeholders in one pass, so a %20 inside an inserted value is
        // not mistaken for another placeholder.
        const QByteArray prompt = QUrl::toPercentEncoding(QString::fromUtf8(kPrompt), "!$&'()*+,-./:;=?@_~");
        return QUrl(QStringLiteral("%1/stt/asr?task=transcribe&language=%2&output=txt&initial_prompt=%3")
                        .arg(s.origin, language, QString::fromLatin1(prompt)));
    }
    return QUrl(s.origin + QStringLiteral("/v1/audio/transcriptions"));
}

// An address containing /tts/v1 is used with its whole path, so one ending in /tts/v1/ gives
// /tts/v1/audio/speech. For any other address only the origin counts, and the path depends on the
// kind of server.
QUrl AISpeechService::synthesisURL() const
{
    const QString base = baseURL();
    if (base.contains(QLatin1String("/tts/v1"))) {
        qsizetype begin = 0;
        qsizetype end = base.size();
        while (begin < end && base.at(begin) == QLatin1Char('/'))
            ++begin;
        // Trailing slashes go before the suffix is added, which would otherwise produce a double
        // slash in the path.
        while (end > begin && base.at(end - 1) == QLatin1Char('/'))
            --end;
        return QUrl(base.mid(begin, end - begin) + QStringLiteral("/audio/speech"));
    }
    const Server s = server();
    return QUrl(s.origin + (s.own ? QStringLiteral("/tts/v1/audio/speech") : QStringLiteral("/v1/audio/speech")));
}

QByteArray AISpeechService::multipartBody(const QString &boundary, const QString &partName, const QByteArray &audio,
                                          const QString &openAILanguage)
{
    // The boundary must be the same one the request's Content-Type header announces. Multipart
    // needs CRLF line ends, an empty line between a part's headers and its content, and two extra
    // dashes after the last boundary.
    const QByteArray b = boundary.toUtf8();
    QByteArray body;
    body += "--" + b + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + partName.toUtf8() + "\"; filename=\"voice.m4a\"\r\n";
    body += "Content-Type: audio/m4a\r\n\r\n";
    body += audio;
    body += "\r\n";
    // Null, not merely empty, marks the own server, which gets task and language in its URL. An
    // empty but non-null language would still add both fields.
    if (!openAILanguage.isNull()) {
        body += "--" + b + "\r\n";
        body += "Content-Disposition: form-data; name=\"model\"\r\n\r\n";
        body += "whisper-1\r\n";
        body += "--" + b + "\r\n";
        body += "Content-Disposition: form-data; name=\"language\"\r\n\r\n";
        body += openAILanguage.toUtf8() + "\r\n";
    }
    body += "--" + b + "--\r\n";
    return body;
}

std::optional<QString> AISpeechService::transcriptFromBody(const QByteArray &body)
{
    // Reads either kind of answer: a JSON object with a "text" member, or anything else as plain
    // text. Only a plain body that is not UTF-8 yields nullopt; an empty transcript is a valid
    // result.
    std::optional<QString> text;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError && doc.isObject() && doc.object().contains(QLatin1String("text"))) {
        // Values that are not strings still give text: null becomes an empty transcript, an object
        // or array its compact JSON, and a number its digits.
        const QJsonValue value = doc.object().value(QLatin1String("text"));
        if (value.isString())
            text = value.toString();
        else if (value.isObject())
            text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        else if (value.isArray())
            text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        else if (value.isNull())
            text = QString();
        else
            text = value.toVariant().toString();
    } else {
        // Reached by the plain text the own server is asked for with output=txt, and also by JSON
        // without a "text" member, which is then returned as raw JSON.
        text = decodeUtf8(body);
    }
    if (!text)
        return std::nullopt;
    // Whitespace goes first, because a trailing newline would hide the closing quote: "Via Roma
    // 10" in quotes and followed by a newline becomes Via Roma 10. Spaces inside the quotes stay.
    return trimQuotes(text->trimmed());
}

// ---- transcription

void AISpeechService::transcribeAudioAtURL(const QUrl &file, const QString &language, TextCompletion completion)
{
    const QString path = file.toLocalFile();
    if (file.isEmpty() || path.isEmpty() || !QFile::exists(path)) {
        completion(std::nullopt, error(-4, QStringLiteral("File audio non trovato")));
        return;
    }
    // A file that cannot be opened leaves the audio empty and so ends in the same -5 error as an
    // empty one. The bytes are all in memory before the file is removed, so the upload does not
    // depend on it.
    QFile f(path);
    QByteArray audio;
    if (f.open(QIODevice::ReadOnly))
        audio = f.readAll();
    f.close();
    // The dictation goes no further than this upload: its file is gone whatever the answer.
    if (path == recordingFileURL().toLocalFile())
        QFile::remove(path);
    if (audio.isEmpty()) {
        completion(std::nullopt, error(-5, QStringLiteral("File audio vuoto")));
        return;
    }
    const QString lang = language.isEmpty() ? QStringLiteral("it") : language;
    // The kind of server decides the URL, the name of the audio part and whether model and
    // language go into the body. These must agree, so all three derive from the same settings
    // within this call.
    const Server s = server();
    const QString boundary = QStringLiteral("Boundary-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

    HttpRequest request;
    request.url = transcriptionURL(lang);
    request.method = "POST";
    request.timeoutMs = kTranscriptionTimeoutMs;
    // request.url has to be set by now, since keyFor() chooses the key by the address the request
    // goes to.
    request.headers = {{"Authorization", "Bearer " + keyFor(request.url).toUtf8()},
                       {"Content-Type", "multipart/form-data; boundary=" + boundary.toUtf8()}};
    request.body = multipartBody(boundary, s.own ? QStringLiteral("audio_file") : QStringLiteral("file"), audio,
                                 s.own ? QString() : lang);

    // Carries the result from the step that reads the response to the one that calls the
    // completion. Both members stay empty when a 2xx body cannot be decoded, so a completion must
    // not take a missing error to mean that there is text.
    struct Answer {
        std::optional<QString> text;
        std::optional<Error> failure;
    };
    m_session->fetch(
        request, m_lifetime,
        [](const HttpResponse &response, const std::optional<Error> &transport) {
            Answer answer;
            if (transport) {
                Log::line(kLog, QStringLiteral("Errore rete STT: %1").arg(transport->localizedDescription));
                answer.failure = transport;
            } else if (!isSuccess(response.statusCode)) {
                const std::optional<QString> body = decodeUtf8(response.body);
                Log::line(kLog,
                          QStringLiteral("Risposta HTTP %1 STT: %2").arg(response.statusCode).arg(body.value_or(QString())));
                // The server's own words become the error message; the fixed text replaces them
                // only when the body is not UTF-8.
                answer.failure = error(response.statusCode, body.value_or(QStringLiteral("Errore server STT")));
            } else {
                answer.text = transcriptFromBody(response.body);
            }
            return answer;
        },
        [completion = std::move(completion)](Answer answer) { completion(answer.text, answer.failure); });
}

// ---- synthesis

void AISpeechService::synthesizeSpeech(const QString &text, const QString &voice, AudioCompletion completion)
{
    if (text.isEmpty()) {
        completion(std::nullopt, error(-6, QStringLiteral("Testo vuoto")));
        return;
    }
    HttpRequest request;
    request.url = synthesisURL();
    request.method = "POST";
    request.timeoutMs = kSynthesisTimeoutMs;
    request.headers = {{"Authorization", "Bearer " + keyFor(request.url).toUtf8()}, {"Content-Type", "application/json"}};
    QJsonObject body;
    body.insert(QStringLiteral("model"), QStringLiteral("tts-1"));
    body.insert(QStringLiteral("input"), text);
    // An explicit voice is sent as given, so a sample of "alloy" is spoken by "alloy" even where
    // selectedVoice() would answer Elsa.
    body.insert(QStringLiteral("voice"), voice.isEmpty() ? selectedVoice() : voice);
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);

    // Exactly one member is set here: a 2xx answer with an empty body counts as a failure too, and
    // its error then carries the success status, such as 200.
    struct Answer {
        std::optional<QByteArray> audio;
        std::optional<Error> failure;
    };
    m_session->fetch(
        request, m_lifetime,
        [](const HttpResponse &response, const std::optional<Error> &transport) {
            Answer answer;
            if (transport)
                answer.failure = transport;
            else if (isSuccess(response.statusCode) && !response.body.isEmpty())
                answer.audio = response.body;
            else
                answer.failure = error(response.statusCode, QStringLiteral("Errore sintesi audio TTS"));
            return answer;
        },
        [completion = std::move(completion)](Answer answer) { completion(answer.audio, answer.failure); });
}

// ---- playback

void AISpeechService::playAudioData(const QByteArray &data, PlaybackCompletion completion)
{
    // The completion may be empty in this method, so each use of it is guarded.
    if (data.isEmpty()) {
        if (completion)
            completion(false);
        return;
    }
    // The previous sound stops before the new player is made, so it ends even if that fails, and
    // its completion is dropped without being called.
    stopPlayback();
    std::optional<Error> failure;
    std::unique_ptr<AudioPlayer> player = m_players.makePlayer(data, &failure);
    if (!player || failure) {
        Log::line(kLog, QStringLiteral("Impossibile riprodurre l'audio della voce: %1")
                            .arg(failure ? failure->localizedDescription : QStringLiteral("lettore non disponibile")));
        if (completion)
            completion(false);
        return;
    }
    m_audioPlayer = std::move(player);
    m_playbackCompletion = std::move(completion);
    // Tells this sound's callback from those of earlier ones. If the current sound holds 2, the
    // next call raises the number to 3 in stopPlayback and 4 here, and a late callback still
    // holding 2 is ignored. Serial and completion are set before play(), in case it reports back
    // immediately.
    const quint64 serial = ++m_playbackSerial;
    const Receiver service = m_lifetime;
    m_audioPlayer->play([this, service, serial](bool finished) {
        if (!service.isAlive() || serial != m_playbackSerial)
            return;
        // Released later: this runs inside the player's own callback.
        MainQueue::async([p = std::move(m_audioPlayer)] {});
        // The member is emptied before the call because the completion may start another sound;
        // clearing it afterwards would wipe out the new sound's completion.
        if (auto done = std::exchange(m_playbackCompletion, nullptr))
            done(finished);
    });
}

void AISpeechService::stopPlayback()
{
    // Raised before stop(), so a callback fired from inside it already counts as outdated. The
    // waiting completion is discarded, not called with false: whoever stops the sound must not
    // rely on it.
    ++m_playbackSerial;
    m_playbackCompletion = nullptr;
    if (m_audioPlayer) {
        m_audioPlayer->stop();
        m_audioPlayer.reset();
    }
}

bool AISpeechService::isPlaying() const
{
    return m_audioPlayer && m_audioPlayer->isPlaying();
}

void AISpeechService::playSampleForVoice(const QString &voice, SuccessCompletion completion)
{
    QString sentence;
    // Voices with the it-IT prefix introduce themselves in Italian by their display name. Others
    // speak English with the id capitalised, so "nova" is announced as "Nova"; the check for an
    // empty name protects at(0).
    if (voice.startsWith(QLatin1String("it-IT"))) {
        sentence = QStringLiteral("Questa è la voce neurale %1 per la navigazione con Trevalo.").arg(displayNameForVoice(voice, true));
    } else {
        QString name = voice;
        if (!name.isEmpty())
            name[0] = name.at(0).toUpper();
        sentence = QStringLiteral("This is the %1 neural voice for Trevalo.").arg(name);
    }
    synthesizeSpeech(sentence, voice, [this, completion](const std::optional<QByteArray> &audio,
                                                         const std::optional<Error> &failure) {
        // The voice picker plays its sample without a completion.
        if (failure || !audio) {
            if (completion)
                completion(false, failure);
            return;
        }
        // A failed synthesis passes its error on, but trouble in playback arrives as false with no
        // error. If another sound replaces the sample or stopPlayback is called, the completion
        // does not run at all.
        playAudioData(*audio, [completion](bool finished) {
            if (completion)
                completion(finished, std::nullopt);
        });
    });
}
