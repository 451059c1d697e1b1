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
struct ManeuverStep;

inline constexpr const char *kVoiceGuidanceModeChangedNotification = "VoiceGuidanceModeChangedNotification";
inline constexpr const char *kPrefVoiceGuidanceMode = "VoiceGuidanceMode";

// One sentence of the voice, as it starts.
struct SpokenSentence {
    enum class Kind { Plain, Alert, Maneuver };
    Kind kind = Kind::Plain;
    QString text;
    quint32 stepIndex = 0; // maneuvers only
    int window = -1;       // maneuvers only: 0 "1000", 1 "500", 2 "200", 3 "now"
    QString instruction;   // maneuvers only: the maneuver's own words, before the distance

    static QString kindName(Kind kind);   // "plain", "alert", "maneuver"
    static QString windowName(int window); // "1000", "500", "200", "now"
};

// The one voice of the system: maneuver announcements in windows before each maneuver (by
// distance, and earlier by time at speed), alerts and messages, under the voice mode (0 full,
// 1 alerts only, 2 muted) and the repetition rules. A maneuver's "now" comes first: alerts wait
// while its window is open and one being said when it opens is cut and said again after. Speaks through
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
    // Every frame of a navigation: the maneuver ahead, the distance to it, the vehicle's speed
    // (m/s; windows open earlier the faster it goes) and the maneuver after it, which the "now"
    // names too when it follows within about 10 s.
    void speakManeuver(const ManeuverStep &step, double distanceInMeters, quint32 stepIndex, double speed,
                       const ManeuverStep *next);
    // Without a speed: the windows by distance alone.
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

    // Where each window opens and closes at `speed` m/s (metres before the maneuver), for tools
    // and tests; window 0 "1000" .. 3 "now".
    static double windowOpens(int window, double speed);
    static double windowCloses(int window, double speed);
    // The distance a sentence says: rounded as drivers expect (10 m, 50 m, 100 m, half kilometres).
    static double spokenDistance(double metres);

private:
    void announce(const QString &instruction, double distance, quint32 stepIndex, double speed,
                  const ManeuverStep *step, const ManeuverStep *next);
    QString windowSentence(int window, double distance, const QString &instruction) const;
    // A "now" window is open: alerts and messages wait until the maneuver is behind.
    bool insideNowWindow(double now) const;
    bool say(const SpokenSentence &sentence);
    // The sentence started less than a few seconds ago is still heard, or is a maneuver still
    // waiting for its audio: any sentence but a "now" is refused.
    bool refusesManeuver(double now) const;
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
    // Maneuvers: (step, window, instruction) and when they were started.
    struct ManeuverRecord {
        quint32 step;
        int window;
        QString instruction;
        double at;
    };
    std::vector<ManeuverRecord> m_recentManeuvers;
    // The last frame's maneuver: which step, how far, at what speed, when (media time).
    struct Cue {
        quint32 step = kNoStep;
        double distance = 0.0;
        double speed = 0.0;
        double at = -1.0e300;
    };
    Cue m_cue;
    // The step a "now" already named as the one that follows ("…, then turn left").
    quint32 m_announcedNext = kNoStep;
    bool m_localQueued = false;
    std::optional<double> m_localVoiceDownSince;
    // Bumped by every stop: queued local utterances and neural answers from before it are stale.
    quint64 m_stopSerial = 0;
};
