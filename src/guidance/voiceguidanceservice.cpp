#include "guidance/voiceguidanceservice.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "platform/speechsynthesizer.h"
#include "platform/userdefaults.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

namespace {
constexpr double kSameTextInterval = 15.0;
constexpr double kBusyInterval = 3.5;
constexpr double kLocalRateMultiplier = 0.95;

struct Window {
    double lower; // open
    double upper; // closed
    const char *key;
    const char *italian;
};
constexpr Window kWindows[] = {
    {750, 1200, "VOICE_1000M", "Tra circa un chilometro, %@"},
    {350, 600, "VOICE_500M", "Tra 500 metri, %@"},
    {100, 250, "VOICE_200M", "Tra 200 metri, %@"},
    {10, 45, "VOICE_NOW", "Ora, %@"},
};
} // namespace

VoiceGuidanceService::VoiceGuidanceService(ServiceEnv env, LocalizationManager &localization, AISpeechService &speech,
                                           std::unique_ptr<SpeechSynthesizer> synthesizer)
    : m_env(env), m_localization(localization), m_speech(speech), m_synthesizer(std::move(synthesizer))
{
}

VoiceGuidanceService::~VoiceGuidanceService() = default;

VoiceGuidanceService &VoiceGuidanceService::sharedService()
{
    // Never released: the process ends with it, and no destructor runs after the application.
    static auto *service = new VoiceGuidanceService(ServiceEnv::production(), LocalizationManager::sharedManager(),
                                                    AISpeechService::sharedService(), SpeechSynthesizer::makeSystem());
    return *service;
}

int VoiceGuidanceService::voiceMode() const
{
    return int(m_env.defaults->integerForKey(QString::fromLatin1(kPrefVoiceGuidanceMode), 0));
}

void VoiceGuidanceService::setVoiceMode(int mode)
{
    m_env.defaults->setInteger(QString::fromLatin1(kPrefVoiceGuidanceMode), mode);
    m_env.defaults->synchronize();
    if (mode == 2)
        stopSpeaking();
    m_env.notifications->post(QString::fromLatin1(kVoiceGuidanceModeChangedNotification), this);
}

bool VoiceGuidanceService::isMuted() const
{
    return voiceMode() == 2;
}

void VoiceGuidanceService::setIsMuted(bool muted)
{
    setVoiceMode(muted ? 2 : 0);
}

void VoiceGuidanceService::cycleVoiceMode()
{
    const int mode = voiceMode();
    setVoiceMode(mode == 0 ? 1 : mode == 1 ? 2 : 0);
}

// A stored value other than 0..2 speaks like mode 1, so it is shown as mode 1.
QString VoiceGuidanceService::currentModeTitle() const
{
    const bool it = m_localization.isItalian();
    switch (voiceMode()) {
    case 0:
        return it ? QStringLiteral("Voce Completa") : QStringLiteral("All Voice");
    case 2:
        return it ? QStringLiteral("Disattivata") : QStringLiteral("Muted");
    default:
        return it ? QStringLiteral("Solo Allerte") : QStringLiteral("Alerts Only");
    }
}

QString VoiceGuidanceService::currentModeIcon() const
{
    switch (voiceMode()) {
    case 0:
        return QStringLiteral("🔊");
    case 2:
        return QStringLiteral("🔇");
    default:
        return QStringLiteral("⚠️");
    }
}

void VoiceGuidanceService::speak(const QString &text)
{
    if (voiceMode() == 2 || text.isEmpty())
        return;
    const double now = m_env.clock->now();
    if (m_lastSpokenTime) {
        const double elapsed = now - *m_lastSpokenTime;
        if (elapsed < kSameTextInterval && text == m_lastSpokenPhrase)
            return;
        if (elapsed < kBusyInterval && isSpeakingOrPlaying())
            return;
    }
    stopSpeaking();
    m_lastSpokenPhrase = text;
    m_lastSpokenTime = now;
    if (m_observer)
        m_observer(text, m_kind);

    if (!m_speech.isExternalTTSEnabled()) {
        speakWithLocalSynthesizer(text);
        return;
    }
    std::weak_ptr<int> alive = m_alive;
    const quint64 serial = m_stopSerial;
    m_speech.synthesizeSpeech(text, QString(), [this, alive, serial, text](const std::optional<QByteArray> &audio,
                                                                           const std::optional<Error> &failure) {
        if (!alive.lock())
            return;
        // Stale: muted, or a newer sentence (or a stop) came meanwhile.
        if (voiceMode() == 2 || serial != m_stopSerial || m_lastSpokenPhrase != text)
            return;
        if (failure || !audio || audio->isEmpty()) {
            Log::line("VoiceGuidanceService",
                      QStringLiteral("Fallback su sintetizzatore locale per errore TTS esterno: %1")
                          .arg(failure ? failure->localizedDescription : QStringLiteral("nessun audio")));
            speakWithLocalSynthesizer(text);
            return;
        }
        m_speech.playAudioData(*audio, nullptr);
    });
}

void VoiceGuidanceService::speakAlert(const QString &text)
{
    if (voiceMode() == 2 || text.isEmpty())
        return;
    m_kind = SpeechKind::Alert;
    speak(text);
    m_kind = SpeechKind::Plain;
}

void VoiceGuidanceService::speakManeuver(const QString &instruction, double distanceInMeters, quint32 stepIndex)
{
    if (voiceMode() != 0 || instruction.isEmpty())
        return;
    if (stepIndex != m_trackedStepIndex) {
        m_trackedStepIndex = stepIndex;
        m_didSpeak1000m = m_didSpeak500m = m_didSpeak200m = m_didSpeakNow = false;
    }
    bool *flags[] = {&m_didSpeak1000m, &m_didSpeak500m, &m_didSpeak200m, &m_didSpeakNow};
    for (size_t i = 0; i < std::size(kWindows); ++i) {
        const Window &w = kWindows[i];
        if (!(distanceInMeters > w.lower && distanceInMeters <= w.upper))
            continue;
        if (*flags[i])
            return;
        *flags[i] = true;
        const QString format =
            m_localization.localizedStringForKey(QString::fromLatin1(w.key), QString::fromUtf8(w.italian));
        m_kind = SpeechKind::Maneuver;
        speak(LocalizationManager::formatText(format, {instruction.toLower()}));
        m_kind = SpeechKind::Plain;
        return;
    }
}

void VoiceGuidanceService::resetManeuverTracking()
{
    m_trackedStepIndex = kNoStep;
    m_didSpeak1000m = m_didSpeak500m = m_didSpeak200m = m_didSpeakNow = false;
    stopSpeaking();
}

void VoiceGuidanceService::stopSpeaking()
{
    ++m_stopSerial;
    if (m_synthesizer->isSpeaking())
        m_synthesizer->stopSpeaking();
    m_speech.stopPlayback();
}

bool VoiceGuidanceService::isSpeakingOrPlaying() const
{
    return m_synthesizer->isSpeaking() || m_speech.isPlaying();
}

void VoiceGuidanceService::speakWithLocalSynthesizer(const QString &text)
{
    std::weak_ptr<int> alive = m_alive;
    const quint64 serial = m_stopSerial;
    MainQueue::async([this, alive, serial, text] {
        // A stop after this was queued (a newer sentence, muting) cancels it.
        if (!alive.lock() || serial != m_stopSerial)
            return;
        SpeechUtterance utterance;
        utterance.text = text;
        utterance.language = m_localization.speechVoiceLanguage();
        utterance.rateMultiplier = kLocalRateMultiplier;
        utterance.pitchMultiplier = 1.0;
        utterance.volume = 1.0;
        m_synthesizer->speak(utterance);
    });
}
