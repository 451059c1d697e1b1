#pragma once

#include "platform/error.h"
#include "platform/mainqueue.h"
#include "platform/serviceenv.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AudioPlayer;
class AudioPlayerProvider;
class AudioRecorder;
class AudioRecorderProvider;
class HttpSession;
class LocalizationManager;

inline constexpr const char *kAISpeechSettingsChangedNotification = "AISpeechSettingsChangedNotification";
inline constexpr const char *kPrefAISpeechBaseURL = "AISpeechBaseURL";
inline constexpr const char *kPrefAISpeechAPIKey = "AISpeechAPIKey";
inline constexpr const char *kPrefAISTTEnabled = "AISTTEnabled";
inline constexpr const char *kPrefAITTSEnabled = "AITTSEnabled";
inline constexpr const char *kPrefAITTSVoice = "AITTSVoice";
inline constexpr const char *kAISpeechErrorDomain = "AISpeechError";

// Client of the neural speech server (own server or any OpenAI-compatible one): dictation
// recording, transcription, synthesis, playback and the settings the settings screen edits.
// Main thread only; network completions are delivered on the main thread.
// The own server is recognised only by the deployment's speechOwnDomain: when that is empty no
// address counts as own (the built-in default address is an OpenAI-compatible server).
class AISpeechService {
public:
    using SuccessCompletion = std::function<void(bool success, const std::optional<Error> &error)>;
    using FileCompletion = std::function<void(const QUrl &file, const std::optional<Error> &error)>; // empty = none
    using TextCompletion = std::function<void(const std::optional<QString> &text, const std::optional<Error> &error)>;
    using AudioCompletion = std::function<void(const std::optional<QByteArray> &audio, const std::optional<Error> &error)>;
    using PlaybackCompletion = std::function<void(bool finished)>;

    AISpeechService(ServiceEnv env, LocalizationManager &localization, AudioRecorderProvider &recorders,
                    AudioPlayerProvider &players);
    ~AISpeechService();
    AISpeechService(const AISpeechService &) = delete;
    AISpeechService &operator=(const AISpeechService &) = delete;

    static AISpeechService &sharedService();

    // Settings (read afresh on every access).
    QString baseURL() const;
    void setBaseURL(const QString &url);
    QString apiKey() const;
    void setApiKey(const QString &key);
    // The key sent to `address`: the user's own key anywhere, the deployment's only to its own server.
    QString keyFor(const QUrl &address) const;
    bool isSTTEnabled() const;
    void setIsSTTEnabled(bool enabled);
    bool isExternalTTSEnabled() const;
    void setIsExternalTTSEnabled(bool enabled);
    QString selectedVoice() const;
    void setSelectedVoice(const QString &voice);

    static QStringList availableVoices(bool italianInterface);
    QStringList availableVoices() const;
    // The voice's name for the picker, in the interface's language. A null or empty id is "none".
    static QString displayNameForVoice(const QString &voice, bool italian);

    QUrl recordingFileURL() const;

    void startRecordingWithCompletion(SuccessCompletion completion);
    // The completion comes once the recorder has finished writing the file.
    void stopRecordingWithCompletion(FileCompletion completion);
    void cancelRecording();
    bool isRecording() const { return m_isRecording; }

    void transcribeAudioAtURL(const QUrl &file, const QString &language, TextCompletion completion);
    // voice empty = selectedVoice().
    void synthesizeSpeech(const QString &text, const QString &voice, AudioCompletion completion);

    void playAudioData(const QByteArray &data, PlaybackCompletion completion);
    void stopPlayback();
    bool isPlaying() const;

    void playSampleForVoice(const QString &voice, SuccessCompletion completion);

    // Pure helpers of the request building, exposed for tests.
    struct Server {
        QString origin; // scheme://host[:port]
        bool own = false;
    };
    // The configured address reduced to scheme, host and an explicit port (the path is dropped).
    static Server serverFor(const QString &baseURL, const QString &defaultURL, const QString &ownDomain);
    QUrl transcriptionURL(const QString &language) const;
    QUrl synthesisURL() const;
    static QByteArray multipartBody(const QString &boundary, const QString &partName, const QByteArray &audio,
                                    const QString &openAILanguage);
    // The transcript from a 2xx answer body; none when it is neither JSON nor UTF-8 text.
    static std::optional<QString> transcriptFromBody(const QByteArray &body);

private:
    Server server() const;
    void settingsChanged();
    static Error error(int code, const QString &message);

    ServiceEnv m_env;
    LocalizationManager &m_localization;
    AudioRecorderProvider &m_recorders;
    AudioPlayerProvider &m_players;
    Lifetime m_lifetime; // answers and the recorder's and player's late callbacks are for it
    std::unique_ptr<HttpSession> m_session;

    bool m_isRecording = false;
    std::shared_ptr<AudioRecorder> m_audioRecorder;
    std::vector<std::shared_ptr<AudioRecorder>> m_stoppingRecorders;
    std::shared_ptr<AudioPlayer> m_audioPlayer;
    PlaybackCompletion m_playbackCompletion;
    quint64 m_playbackSerial = 0;
};
