/*
 * Runs the voice guidance service against a fake clock and prints a JSON line for each sentence it
 * starts. Options are parsed first, and their alerts end up sorted by time in the rig, which owns
 * the services, the settings store and a silent voice that only models how long speech lasts. The
 * caller then calls frame() repeatedly: it offers the current maneuver, then the alerts that have
 * come due, then runs the event loop. Sentences come back through the handler set in the rig,
 * which stamps them with track time.
 */
#include "trackvoice.h"

#include "clicommand.h"

#include "guidance/routetrackingengine.h"
#include "guidance/voiceguidanceservice.h"
#include "platform/audioplayer.h"
#include "platform/audiorecorder.h"
#include "platform/clock.h"
#include "platform/speechsynthesizer.h"
#include "platform/userdefaults.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {
constexpr double kSecondsPerCharacter = 0.07;

// A voice that is busy for 0.07 s per character of media time, and otherwise silent.
class SimulatedVoice final : public SpeechSynthesizer {
public:
    explicit SimulatedVoice(const Clock &clock) : m_clock(clock) {}
    // A new utterance replaces the old end time rather than queuing after it; 100 characters keep
    // the voice busy for 7 s.
    void speak(const SpeechUtterance &u) override { m_end = m_clock.mediaTime() + kSecondsPerCharacter * double(u.text.size()); }
    void stopSpeaking() override { m_end = -std::numeric_limits<double>::infinity(); }
    bool isSpeaking() const override { return m_clock.mediaTime() < m_end; }

private:
    const Clock &m_clock;
    double m_end = -std::numeric_limits<double>::infinity();
};

// QJsonDocument holds only an array or object at top level, so the value is wrapped in an array
// and the brackets are cut off: [12.5] becomes 12.5, with strings quoted and escaped.
QString jsonValue(const QJsonValue &value)
{
    const QByteArray list = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(list.mid(1, list.size() - 2));
}
} // namespace

struct TrackVoice::Rig {
    Rig(FakeClock &fakeClock, double base)
        : clock(fakeClock), clockBase(base), defaults(dir.filePath(QStringLiteral("defaults.json")))
    {
        ServiceEnv env = ServiceEnv::production();
        // The user's own settings (voice mode, neural voice) do not change what a drive says.
        env.defaults = &defaults;
        env.clock = &clock;
        speech = std::make_unique<AISpeechService>(env, LocalizationManager::sharedManager(),
                                                   AudioRecorderProvider::system(), AudioPlayerProvider::system());
        voice = std::make_unique<VoiceGuidanceService>(env, LocalizationManager::sharedManager(), *speech,
                                                       std::make_unique<SimulatedVoice>(clock));
        // The handler captures this, so the rig must stay at one address; TrackVoice keeps it on
        // the heap.
        voice->setSentenceStartedHandler([this](const SpokenSentence &s) { print(s); });
    }

    void print(const SpokenSentence &s) const
    {
        const double t = std::round((clock.now() - clockBase) * 1000.0) / 1000.0;
        // One arg() call fills all three places in a single pass, so a "%1" inside the spoken text
        // is not substituted again.
        QString line = QStringLiteral("{\"t\":%1,\"event\":\"spoken\",\"kind\":%2,\"text\":%3")
                           .arg(jsonValue(t), jsonValue(SpokenSentence::kindName(s.kind)), jsonValue(s.text));
        if (s.kind == SpokenSentence::Kind::Maneuver)
            line += QStringLiteral(",\"stepIndex\":%1,\"window\":%2")
                        .arg(jsonValue(qint64(s.stepIndex)), jsonValue(SpokenSentence::windowName(s.window)));
        Cli::out(line + QLatin1Char('}'));
    }

    FakeClock &clock;
    double clockBase;
    // Must precede defaults, whose path is built from it during construction.
    QTemporaryDir dir;
    UserDefaults defaults;
    std::unique_ptr<AISpeechService> speech;
    // Declared after what it uses, so it is destroyed first.
    std::unique_ptr<VoiceGuidanceService> voice;
    std::vector<TrackVoice::Alert> alerts; // by time
    // Index of the first alert not yet handed over; it only moves forward, so each is spoken once.
    std::size_t nextAlert = 0;
};

std::optional<TrackVoice::Options> TrackVoice::takeOptions(QStringList &args, QString *usage)
{
    const bool wanted = Cli::takeFlag(args, QStringLiteral("--voice"));
    Options options;
    for (const QString &value : Cli::takeAll(args, QStringLiteral("--alert"))) {
        // Only the first colon splits: "42.5:Ore 8:30" gives 42.5 and "Ore 8:30". A missing or
        // leading colon is rejected.
        const qsizetype colon = value.indexOf(QLatin1Char(':'));
        bool ok = false;
        const double at = colon > 0 ? value.left(colon).toDouble(&ok) : 0.0;
        const QString text = colon > 0 ? value.mid(colon + 1).trimmed() : QString();
        if (!ok || !std::isfinite(at) || at < 0 || text.isEmpty()) {
            *usage = Cli::text("--alert vuole SECONDI:TESTO, per esempio 42.5:Autovelox tra 300 metri", "--alert wants SECONDS:TEXT, for example 42.5:Autovelox tra 300 metri");
            return std::nullopt;
        }
        options.alerts.push_back({at, text});
    }
    // Without alerts, *usage stays untouched here, which lets the caller tell "voice not
    // requested" from an error.
    if (!wanted) {
        if (!options.alerts.empty())
            *usage = Cli::text("--alert vale solo con --voice", "--alert only applies with --voice");
        return std::nullopt;
    }
    // Alerts with equal times keep their command-line order.
    std::stable_sort(options.alerts.begin(), options.alerts.end(),
                     [](const Alert &a, const Alert &b) { return a.at < b.at; });
    return options;
}

TrackVoice::TrackVoice(Options options, FakeClock &clock, double clockBase)
    : m_rig(std::make_unique<Rig>(clock, clockBase))
{
    m_rig->alerts = std::move(options.alerts);
}

// Defined here because unique_ptr needs the complete Rig to delete it.
TrackVoice::~TrackVoice() = default;

void TrackVoice::frame(const RouteTrackingEngine &engine)
{
    Rig &r = *m_rig;
    const std::shared_ptr<RouteInfo> &route = engine.activeRoute();
    const uint32_t i = engine.currentStepIndex();
    if (route && i < route->stepCount()) {
        const ManeuverStepList &steps = *route->steps;
        r.voice->speakManeuver(*steps[i], engine.remainingDistanceToStep(), i, engine.smoothedSpeed(),
                               i + 1 < steps.size() ? steps[i + 1].get() : nullptr);
    }
    const double t = r.clock.now() - r.clockBase;
    // Catches up on every alert due since the last frame: at t = 43, those at 42.5 and 43 both go
    // out.
    while (r.nextAlert < r.alerts.size() && r.alerts[r.nextAlert].at <= t)
        r.voice->speakAlert(r.alerts[r.nextAlert++].text);
    // Local utterances start on the next turn of the main loop.
    QCoreApplication::processEvents();
}
