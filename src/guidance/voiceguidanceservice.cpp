#include "guidance/voiceguidanceservice.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/notificationcenter.h"
#include "platform/speechsynthesizer.h"
#include "platform/userdefaults.h"
#include "routing/instructiontext.h"
#include "routing/routeinfo.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <algorithm>
#include <cmath>

namespace {
// Seconds. Applies to free texts and to maneuver sentences, which are remembered in separate
// lists.
constexpr double kSameTextInterval = 15.0;
// Seconds after its start during which a sounding sentence holds off a new one; later a new one
// may cut it short.
constexpr double kBusyInterval = 3.5;
constexpr double kLocalRateMultiplier = 0.95;

// Lookup default for a text with no record: so far in the past that it fails every "said recently"
// test.
constexpr double kNeverSaid = -1.0e300;
// Index of the VOICE_NOW row in kWindows; the two must move together.
constexpr int kNowWindow = 3;

// A window opens at its distance or at its lead time at the current speed, whichever comes first,
// and closes likewise. The lead times:
// - "now" 4 s: time to hear a short sentence and begin the maneuver; below 40 km/h the 45 m
//   come first, as in town. It closes 0.5 s (10 m in town) before the point: later is no use.
// - the last warning 12 s: at motorway speed (130 km/h) 430 m, time to change lanes for an
//   exit; below 75 km/h the 250 m come first. It closes 6 s before, leaving 2 s before the "now".
// - the 500 m window 24 s (from 90 km/h on), closing at 14 s, 2 s before the last warning.
// - the 1 km window 45 s (from 96 km/h on), closing at 28 s, 4 s before the 500 m window.
struct Window {
    double lowerDistance; // open end
    double lowerSeconds;
    double upperDistance; // closed end
    double upperSeconds;
    int nominal;          // the distance its own text names; 0 for "now"
    const char *key;
    const char *italian;
};
constexpr Window kWindows[] = {
    {750, 28.0, 1200, 45.0, 1000, "VOICE_1000M", "Tra circa un chilometro, %@"},
    {350, 14.0, 600, 24.0, 500, "VOICE_500M", "Tra 500 metri, %@"},
    {100, 6.0, 250, 12.0, 200, "VOICE_200M", "Tra 200 metri, %@"},
    {10, 0.5, 45, 4.0, 0, "VOICE_NOW", "Ora, %@"},
};
// The "now" names the maneuver after it when that follows within this time.
constexpr double kNextManeuverSeconds = 10.0;
// Below this speed the time to the next maneuver comes from the route's own durations.
constexpr double kSlowSpeed = 2.0;
// A frame older than this says nothing about where the vehicle is now.
constexpr double kCueLifetime = 1.0;

double positiveSpeed(double speed)
{
    return std::isfinite(speed) && speed > 0.0 ? speed : 0.0;
}
} // namespace

double VoiceGuidanceService::windowOpens(int window, double speed)
{
    const Window &w = kWindows[window];
    return std::max(w.upperDistance, positiveSpeed(speed) * w.upperSeconds);
}

double VoiceGuidanceService::windowCloses(int window, double speed)
{
    const Window &w = kWindows[window];
    return std::max(w.lowerDistance, positiveSpeed(speed) * w.lowerSeconds);
}

double VoiceGuidanceService::spokenDistance(double metres)
{
    if (metres < 100.0)
        return std::round(metres / 10.0) * 10.0;
    if (metres < 300.0)
        return std::round(metres / 50.0) * 50.0;
    if (metres < 950.0)
        return std::round(metres / 100.0) * 100.0;
    // Half kilometres, a half-way distance rounded down: 1.25 km is "1 km".
    return std::max(1000.0, std::ceil(metres / 500.0 - 0.5) * 500.0);
}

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
    // Asked every frame. Only the key is kept: the value may be written behind our back.
    static const QString key = QString::fromLatin1(kPrefVoiceGuidanceMode);
    return int(m_env.defaults->integerForKey(key, 0));
}

void VoiceGuidanceService::setVoiceMode(int mode)
{
    // Stored before the stop and the notification, so that an observer asking for the mode gets
    // the new one.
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
    // Unmuting goes to mode 0, even if mode 1 was set before muting.
    setVoiceMode(muted ? 2 : 0);
}

void VoiceGuidanceService::cycleVoiceMode()
{
    const int mode = voiceMode();
    // Runs 0, 1, 2 and back to 0; a stored value outside that range also goes to 0.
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

QString SpokenSentence::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Maneuver:
        return QStringLiteral("maneuver");
    case Kind::Alert:
        return QStringLiteral("alert");
    case Kind::Plain:
        break;
    }
    return QStringLiteral("plain");
}

QString SpokenSentence::windowName(int window)
{
    // Same order as kWindows. An index outside it gives a null string.
    static const char *const names[] = {"1000", "500", "200", "now"};
    return window >= 0 && window < 4 ? QString::fromLatin1(names[window]) : QString();
}

bool VoiceGuidanceService::speak(const QString &text)
{
    return say({SpokenSentence::Kind::Plain, text});
}

bool VoiceGuidanceService::speakAlert(const QString &text)
{
    if (voiceMode() == 2 || text.isEmpty())
        return false;
    return say({SpokenSentence::Kind::Alert, text});
}

bool VoiceGuidanceService::say(const SpokenSentence &s)
{
    if (voiceMode() == 2 || s.text.isEmpty())
        return false;
    const double now = m_env.clock->mediaTime();
    startWaiting();
    if (s.kind != SpokenSentence::Kind::Maneuver) {
        // Already waiting (perhaps cut short by a "now"): it will be heard.
        for (const SpokenSentence &w : m_waiting) {
            if (w.text == s.text)
                return true;
        }
        if (m_recentTexts.value(s.text, kNeverSaid) > now - kSameTextInterval)
            return false;
        // Never over a maneuver: it waits for the maneuver's end (and for those already waiting),
        // and never inside a "now" window, which it could swallow.
        const bool behindManeuver = m_current && m_current->sentence.kind == SpokenSentence::Kind::Maneuver
            && sentenceUnderway();
        if (behindManeuver || !m_waiting.empty() || insideNowWindow(now)) {
            m_waiting.push_back(s);
            return true;
        }
    }
    if (s.kind == SpokenSentence::Kind::Maneuver && s.window == kNowWindow) {
        // The "now" comes first: whatever is being said gives way, and an alert or a message is
        // said again after it.
        if (m_current && sentenceUnderway() && m_current->sentence.kind != SpokenSentence::Kind::Maneuver)
            m_waiting.push_front(m_current->sentence);
        start(s);
        return true;
    }
    if (refusesManeuver(now))
        return false;
    start(s);
    return true;
}

bool VoiceGuidanceService::refusesManeuver(double now) const
{
    if (!m_current || now - m_current->startedAt >= kBusyInterval)
        return false;
    const bool maneuverAwaitingAudio =
        m_current->awaitingAudio && m_current->sentence.kind == SpokenSentence::Kind::Maneuver;
    return soundPlaying() || maneuverAwaitingAudio;
}

void VoiceGuidanceService::start(const SpokenSentence &s)
{
    // A new message interrupts whatever is being said.
    interrupt();
    const double now = m_env.clock->mediaTime();
    m_lastSpokenPhrase = s.text;
    m_lastSpokenTime = m_env.clock->now();
    if (s.kind == SpokenSentence::Kind::Maneuver) {
        std::erase_if(m_recentManeuvers, [now](const ManeuverRecord &r) { return now - r.at >= kSameTextInterval; });
        m_recentManeuvers.push_back({s.stepIndex, s.window, s.instruction, now});
    } else {
        m_recentTexts.removeIf([now](const auto &entry) { return now - entry.value() >= kSameTextInterval; });
        m_recentTexts.insert(s.text, now);
    }
    m_current = Current{s, ++m_nextId, now, false, 0.0};

    if (!m_speech.isExternalTTSEnabled()) {
        speakLocally(s);
        return;
    }
    m_current->awaitingAudio = true;
    if (s.kind == SpokenSentence::Kind::Maneuver && s.window >= 0 && s.window < 4)
        m_current->audioDeadline = now + kNeuralAudioBudget[s.window];
    const Receiver service = m_lifetime;
    const quint64 id = m_current->id;
    m_speech.synthesizeSpeech(s.text, QString(), [this, service, id](const std::optional<QByteArray> &audio,
                                                                   const std::optional<Error> &failure) {
        if (!service.isAlive())
            return;
        // Stale: muted, a newer sentence or a stop came meanwhile, or the local voice said it already.
        if (voiceMode() == 2 || !m_current || m_current->id != id || !m_current->awaitingAudio)
            return;
        m_current->awaitingAudio = false;
        const SpokenSentence sentence = m_current->sentence;
        if (failure || !audio || audio->isEmpty()) {
            Log::line("VoiceGuidanceService",
                      QStringLiteral("Fallback su sintetizzatore locale per errore TTS esterno: %1")
                          .arg(failure ? failure->localizedDescription : QStringLiteral("nessun audio")));
            speakLocally(sentence);
            return;
        }
        m_speech.playAudioData(*audio, [this, service](bool) {
            // Not from inside the player's own callback: the next sentence may stop the player.
            MainQueue::async(service, [this] { startWaiting(); });
        });
        if (m_sentenceStarted)
            m_sentenceStarted(sentence);
    });
}

void VoiceGuidanceService::speakManeuver(const QString &instruction, double distanceInMeters, quint32 stepIndex)
{
    announce(instruction, distanceInMeters, stepIndex, 0.0, nullptr, nullptr);
}

void VoiceGuidanceService::speakManeuver(const ManeuverStep &step, double distanceInMeters, quint32 stepIndex,
                                         double speed, const ManeuverStep *next)
{
    announce(step.instruction, distanceInMeters, stepIndex, speed, &step, next);
}

QString VoiceGuidanceService::windowSentence(int window, double distance, const QString &instruction) const
{
    const QStringList said{instruction.toLower()};
    const auto own = [&](const Window &w) {
        const QString format = m_localization.localizedStringForKey(QString::fromLatin1(w.key), QString::fromUtf8(w.italian));
        return LocalizationManager::formatText(format, said);
    };
    if (window == kNowWindow)
        return own(kWindows[kNowWindow]);
    // A window's own words where they name the distance that remains ("about one kilometer").
    const double spoken = spokenDistance(distance);
    for (const Window &w : kWindows) {
        if (w.nominal > 0 && spoken == w.nominal)
            return own(w);
    }
    if (spoken < 1000.0) {
        const QString format =
            m_localization.localizedStringForKey(QStringLiteral("VOICE_IN_METERS"), QStringLiteral("Tra %@ metri, %@"));
        return LocalizationManager::formatText(format, {QString::number(int(spoken)), said.front()});
    }
    const bool italian = m_localization.isItalian();
    QString kilometres = QString::number(spoken / 1000.0, 'f', std::fmod(spoken, 1000.0) == 0.0 ? 0 : 1);
    if (italian)
        kilometres.replace(QLatin1Char('.'), QLatin1Char(','));
    const QString format =
        m_localization.localizedStringForKey(QStringLiteral("VOICE_IN_KILOMETERS"), QStringLiteral("Tra %@ chilometri, %@"));
    return LocalizationManager::formatText(format, {kilometres, said.front()});
}

bool VoiceGuidanceService::insideNowWindow(double now) const
{
    if (m_cue.step == kNoStep || now - m_cue.at > kCueLifetime || voiceMode() != 0)
        return false;
    return m_cue.distance > windowCloses(kNowWindow, m_cue.speed) && m_cue.distance <= windowOpens(kNowWindow, m_cue.speed);
}

void VoiceGuidanceService::announce(const QString &instruction, double distanceInMeters, quint32 stepIndex,
                                    double speed, const ManeuverStep *step, const ManeuverStep *next)
{
    // Every frame of a navigation comes here: the voice's own housekeeping runs first.
    const double now = m_env.clock->mediaTime();
    m_cue = {stepIndex, distanceInMeters, positiveSpeed(speed), now};
    giveUpLateAudio(now);
    startWaiting();
    restartDeadLocalVoice(now);

    if (voiceMode() != 0 || instruction.isEmpty())
        return;
    if (stepIndex != m_trackedStepIndex) {
        m_trackedStepIndex = stepIndex;
        std::fill(std::begin(m_didSpeak), std::end(m_didSpeak), false);
    }
    for (int i = 0; i < int(std::size(kWindows)); ++i) {
        if (!(distanceInMeters > windowCloses(i, speed) && distanceInMeters <= windowOpens(i, speed)))
            continue;
        if (m_didSpeak[i])
            return;
        // The "now" that named this maneuver as the next one is still being said: it stands.
        if (i == kNowWindow && m_announcedNext == stepIndex && m_current && sentenceUnderway()
            && m_current->sentence.window == kNowWindow && m_current->sentence.stepIndex + 1 == stepIndex) {
            m_didSpeak[i] = true;
            return;
        }
        SpokenSentence sentence{SpokenSentence::Kind::Maneuver, QString(), stepIndex, i, instruction};
        const bool saidRecently = maneuverSaidRecently(sentence, now);
        // A busy voice refuses every window but "now", for seconds of frames: the sentence is
        // not built each frame only to be refused.
        if (!saidRecently && i != kNowWindow && refusesManeuver(now))
            return;
        sentence.text = windowSentence(i, distanceInMeters, instruction);
        bool namesNext = false;
        if (i == kNowWindow && step && next) {
            const double v = positiveSpeed(speed);
            const double seconds = v >= kSlowSpeed ? step->distance / v : step->duration;
            if (seconds > 0.0 && seconds <= kNextManeuverSeconds) {
                const QString phrase = RouteText::maneuverPhrase({next->type, next->modifier, next->exitNumber},
                                                                 m_localization.isItalian());
                if (!phrase.isEmpty()) {
                    const QString format = m_localization.localizedStringForKey(QStringLiteral("VOICE_THEN"),
                                                                                QStringLiteral("%@, poi %@"));
                    sentence.text = LocalizationManager::formatText(format, {sentence.text, phrase.toLower()});
                    namesNext = true;
                }
            }
        }
        // The window counts as spoken only once its sentence started (or is on its way); a
        // refused one is tried again by the next frame inside the window.
        if (saidRecently || say(sentence)) {
            m_didSpeak[i] = true;
            if (namesNext)
                m_announcedNext = stepIndex + 1;
        }
        return;
    }
}

bool VoiceGuidanceService::maneuverSaidRecently(const SpokenSentence &s, double now) const
{
    return std::any_of(m_recentManeuvers.begin(), m_recentManeuvers.end(), [&](const ManeuverRecord &r) {
        return r.step == s.stepIndex && r.window == s.window && r.instruction == s.instruction && now - r.at < kSameTextInterval;
    });
}

void VoiceGuidanceService::giveUpLateAudio(double now)
{
    if (!m_current || !m_current->awaitingAudio || m_current->sentence.kind != SpokenSentence::Kind::Maneuver
        || now < m_current->audioDeadline)
        return;
    // Clearing the flag makes the synthesis callback discard the audio if it still arrives, so the
    // sentence is not said twice.
    m_current->awaitingAudio = false;
    Log::line("VoiceGuidanceService",
              QStringLiteral("Audio neurale in ritardo: la voce locale dice \"%1\"").arg(m_current->sentence.text));
    speakLocally(m_current->sentence);
}

// The first failed check just starts the timer; a restart follows once the voice has been down for
// the whole interval. Stamping the time again spaces further attempts by the same interval.
void VoiceGuidanceService::restartDeadLocalVoice(double now)
{
    if (m_synthesizer->isAvailable()) {
        m_localVoiceDownSince.reset();
        return;
    }
    if (!m_localVoiceDownSince) {
        m_localVoiceDownSince = now;
    } else if (now - *m_localVoiceDownSince >= kLocalVoiceRestartInterval) {
        m_localVoiceDownSince = now;
        m_synthesizer->restart();
    }
}

void VoiceGuidanceService::startWaiting()
{
    const double now = m_env.clock->mediaTime();
    while (!m_waiting.empty() && !sentenceUnderway() && !insideNowWindow(now)) {
        if (voiceMode() == 2) {
            m_waiting.clear();
            return;
        }
        const SpokenSentence next = m_waiting.front();
        m_waiting.pop_front();
        start(next);
    }
}

void VoiceGuidanceService::resetManeuverTracking()
{
    m_trackedStepIndex = kNoStep;
    m_cue = Cue{};
    m_announcedNext = kNoStep;
    std::fill(std::begin(m_didSpeak), std::end(m_didSpeak), false);
    stopSpeaking();
}

void VoiceGuidanceService::interrupt()
{
    // Cancels a local utterance still queued on the main queue: its closure compares this number
    // with the one it captured. As that closure then returns early, m_localQueued has to be
    // cleared here.
    ++m_stopSerial;
    m_localQueued = false;
    if (m_current)
        m_current->awaitingAudio = false;
    if (m_synthesizer->isSpeaking())
        m_synthesizer->stopSpeaking();
    m_speech.stopPlayback();
}

void VoiceGuidanceService::stopSpeaking()
{
    // interrupt() alone keeps the queue, as start() needs; a real stop must empty it or the next
    // startWaiting would speak again.
    m_waiting.clear();
    interrupt();
}

bool VoiceGuidanceService::isSpeakingOrPlaying() const
{
    return m_synthesizer->isSpeaking() || m_speech.isPlaying();
}

bool VoiceGuidanceService::soundPlaying() const
{
    // Counts a local sentence from the moment it is queued, before the synthesizer itself reports
    // speaking. Without this, a second sentence could slip into that gap.
    return m_localQueued || isSpeakingOrPlaying();
}

bool VoiceGuidanceService::sentenceUnderway() const
{
    // Adds the silent wait for neural audio, so that queued sentences do not start over a sentence
    // whose sound is still being made.
    return soundPlaying() || (m_current && m_current->awaitingAudio);
}

void VoiceGuidanceService::speakWithLocalSynthesizer(const QString &text)
{
    // Bypasses say() and start(): the mode and the repeat interval are not consulted and m_current
    // stays as it is. A later interrupt() still cancels it while queued.
    speakLocally({SpokenSentence::Kind::Plain, text});
}

void VoiceGuidanceService::speakLocally(const SpokenSentence &sentence)
{
    // Captured now and compared when the closure runs; a mismatch means an interrupt came between,
    // and m_localQueued may by then belong to a newer sentence, so the closure leaves it alone.
    const quint64 serial = m_stopSerial;
    m_localQueued = true;
    MainQueue::async(m_lifetime, [this, serial, sentence] {
        // A stop after this was queued (a newer sentence, muting) cancels it.
        if (serial != m_stopSerial)
            return;
        m_localQueued = false;
        SpeechUtterance utterance;
        utterance.text = sentence.text;
        utterance.language = m_localization.speechVoiceLanguage();
        utterance.rateMultiplier = kLocalRateMultiplier;
        utterance.pitchMultiplier = 1.0;
        utterance.volume = 1.0;
        m_synthesizer->speak(utterance);
        if (m_sentenceStarted)
            m_sentenceStarted(sentence);
    });
}
