#pragma once

#include "platform/serviceenv.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

class AISpeechService;
class LocalizationManager;
class SpeechSynthesizer;

inline constexpr const char *kVoiceGuidanceModeChangedNotification = "VoiceGuidanceModeChangedNotification";
inline constexpr const char *kPrefVoiceGuidanceMode = "VoiceGuidanceMode";

// The one voice of the system: maneuver announcements at fixed distances, alerts and messages,
// under the voice mode (0 full, 1 alerts only, 2 muted) and the repetition rules. Speaks through
// the neural voice of the speech client when enabled, else (and on its failure) the local one.
// Main thread only.
class VoiceGuidanceService {
public:
    static constexpr quint32 kNoStep = 2147483647u;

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

    void speak(const QString &text);
    void speakAlert(const QString &text);
    void speakManeuver(const QString &instruction, double distanceInMeters, quint32 stepIndex = 0);
    void resetManeuverTracking();
    void stopSpeaking();
    bool isSpeakingOrPlaying() const;
    void speakWithLocalSynthesizer(const QString &text);

    // Who is told of every sentence the voice starts (the trip journal): its text and whether it
    // came as a plain sentence, an alert or a maneuver announcement.
    enum class SpeechKind { Plain, Alert, Maneuver };
    using SpeechObserver = std::function<void(const QString &text, SpeechKind kind)>;
    void setSpeechObserver(SpeechObserver observer) { m_observer = std::move(observer); }

    SpeechSynthesizer &synthesizer() { return *m_synthesizer; }
    QString lastSpokenPhrase() const { return m_lastSpokenPhrase; }
    std::optional<double> lastSpokenTime() const { return m_lastSpokenTime; }
    quint32 trackedStepIndex() const { return m_trackedStepIndex; }

private:
    ServiceEnv m_env;
    LocalizationManager &m_localization;
    AISpeechService &m_speech;
    std::unique_ptr<SpeechSynthesizer> m_synthesizer;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);

    QString m_lastSpokenPhrase;
    std::optional<double> m_lastSpokenTime;
    quint32 m_trackedStepIndex = kNoStep;
    bool m_didSpeak1000m = false;
    bool m_didSpeak500m = false;
    bool m_didSpeak200m = false;
    bool m_didSpeakNow = false;
    // Bumped by every stop: queued local utterances and neural answers from before it are stale.
    quint64 m_stopSerial = 0;
    SpeechObserver m_observer;
    SpeechKind m_kind = SpeechKind::Plain;
};
