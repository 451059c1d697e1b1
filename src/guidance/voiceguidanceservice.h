#pragma once

#include "platform/mainqueue.h"
#include "platform/serviceenv.h"

#include <QHash>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AISpeechService;
class LocalizationManager;
class SpeechSynthesizer;

inline constexpr const char *kVoiceGuidanceModeChangedNotification = "VoiceGuidanceModeChangedNotification";
inline constexpr const char *kPrefVoiceGuidanceMode = "VoiceGuidanceMode";

// One sentence of the voice, as it starts.
struct SpokenSentence {
    enum class Kind { Plain, Alert, Maneuver };
    Kind kind = Kind::Plain;
    QString text;
    quint32 stepIndex = 0; // maneuvers only
    int window = -1;       // maneuvers only: 0 "1000", 1 "500", 2 "200", 3 "now"

    static QString kindName(Kind kind);   // "plain", "alert", "maneuver"
    static QString windowName(int window); // "1000", "500", "200", "now"
};

// The one voice of the system: maneuver announcements at fixed distances, alerts and messages,
// under the voice mode (0 full, 1 alerts only, 2 muted) and the repetition rules. Speaks through
// the neural voice of the speech client when enabled, else (and on its failure, or when its audio
// comes too late for a maneuver) the local one. Every interval is measured on the media time, so
// a wall clock set by the network changes nothing. Main thread only.
class VoiceGuidanceService {
public:
    static constexpr quint32 kNoStep = 2147483647u;
    // How long a maneuver sentence may wait for neural audio before the local voice says it,
    // per window (1000, 500, 200, now): it must still be heard inside its window.
    static constexpr double kNeuralAudioBudget[4] = {4.0, 4.0, 3.0, 1.5};
    // While the local voice is dead, a restart is tried this often during guidance.
    static constexpr double kLocalVoiceRestartInterval = 60.0;

    VoiceGuidanceService(ServiceEnv env, LocalizationManager &localization, AISpeechService &speech,
                         std::unique_ptr<SpeechSynthesizer> synthesizer);
    ~VoiceGuidanceService();
    VoiceGuidanceService(const VoiceGuidanceService &) = delete;
    VoiceGuidanceService &operator=(const VoiceGuidanceService &) = delete;

    static VoiceGuidanceService &sharedService();

    int voiceMode() const;
    void setVoiceMode(int mode);
    bool isMuted() const;
    void setIsMuted(bool muted);
    void cycleVoiceMode();
    QString currentModeTitle() const;
    QString currentModeIcon() const;

    // True when the sentence started or is queued to start (behind a maneuver being said, or
    // waiting for its audio); false when a rule dropped it.
    bool speak(const QString &text);
    bool speakAlert(const QString &text);
    void speakManeuver(const QString &instruction, double distanceInMeters, quint32 stepIndex = 0);
    void resetManeuverTracking();
    void stopSpeaking();
    bool isSpeakingOrPlaying() const;
    void speakWithLocalSynthesizer(const QString &text);

    // Called as each sentence's audio is handed to a voice (local utterance or neural playback).
    void setSentenceStartedHandler(std::function<void(const SpokenSentence &)> handler)
    {
        m_sentenceStarted = std::move(handler);
    }

    SpeechSynthesizer &synthesizer() { return *m_synthesizer; }
    QString lastSpokenPhrase() const { return m_lastSpokenPhrase; }
    // Wall-clock time of the last start, for display; the rules use the media time.
    std::optional<double> lastSpokenTime() const { return m_lastSpokenTime; }
    quint32 trackedStepIndex() const { return m_trackedStepIndex; }

private:
    bool say(const SpokenSentence &sentence);
    void start(const SpokenSentence &sentence);
    void speakLocally(const SpokenSentence &sentence);
    void interrupt();
    // Sound is coming out, or a local utterance is on its way to the synthesiser.
    bool soundPlaying() const;
    // soundPlaying, or the current sentence still waits for its neural audio.
    bool sentenceUnderway() const;
    void startWaiting();
    void giveUpLateAudio(double now);
    void restartDeadLocalVoice(double now);
    bool maneuverSaidRecently(const SpokenSentence &sentence, double now) const;

    ServiceEnv m_env;
    LocalizationManager &m_localization;
    AISpeechService &m_speech;
    std::unique_ptr<SpeechSynthesizer> m_synthesizer;
    Lifetime m_lifetime;
    std::function<void(const SpokenSentence &)> m_sentenceStarted;

    QString m_lastSpokenPhrase;
    std::optional<double> m_lastSpokenTime;
    quint32 m_trackedStepIndex = kNoStep;
    bool m_didSpeak[4] = {false, false, false, false}; // 1000 m, 500 m, 200 m, now

    // The sentence last started (or waiting for its audio).
    struct Current {
        SpokenSentence sentence;
        quint64 id = 0;
        double startedAt = 0.0; // media time
        bool awaitingAudio = false;
        double audioDeadline = 0.0; // media time; maneuvers only
    };
    std::optional<Current> m_current;
    quint64 m_nextId = 0;
    // Alerts and messages that came while a maneuver was being said, spoken after it.
    std::deque<SpokenSentence> m_waiting;
    // Plain messages and alerts: text → media time it was started.
    QHash<QString, double> m_recentTexts;
    // Maneuvers: (step, window, text) and when they were started.
    struct ManeuverRecord {
        quint32 step;
        int window;
        QString text;
        double at;
    };
    std::vector<ManeuverRecord> m_recentManeuvers;
    bool m_localQueued = false;
    std::optional<double> m_localVoiceDownSince;
    // Bumped by every stop: queued local utterances and neural answers from before it are stale.
    quint64 m_stopSerial = 0;
};
