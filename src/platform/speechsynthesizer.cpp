/*
 * Speaks sentences through an engine that runs on a thread of its own, so that a stuck engine does
 * not block the caller. SystemSpeechSynthesizer posts numbered commands to a SpeechWorker, which
 * drives the engine and reports back through Shared, held by both sides. A watchdog timer compares
 * the running command with its deadline and declares the engine Dead when it is overdue; commands
 * are then dropped until restart() retires the thread and launches another with a new Shared.
 * writeSpeechToWaveFile stands apart: it runs espeak-ng and copies the WAV it wrote to the
 * requested path.
 */
#include "platform/speechsynthesizer.h"

#include "platform/clock.h"
#include "platform/log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLocale>
#include <QMutex>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextToSpeech>
#include <QThread>
#include <QTimer>
#include <QVoice>
#include <algorithm>
#include <cmath>
#include <vector>

namespace {
// Starting becomes Ready or Dead, and Ready may become Dead. Dead is final for one Shared; a
// restart makes another.
enum EngineState { Starting, Ready, Dead };
constexpr const char *kLogName = "SpeechSynthesizer";
constexpr int kWatchdogTickMs = 250;

// QTextToSpeech with the system's engine (speech-dispatcher on Debian).
class TextToSpeechEngine final : public QObject, public SpeechEngine {
public:
    explicit TextToSpeechEngine(QString name) : m_name(std::move(name)) {}

    bool start(QString *error) override
    {
        const QStringList engines = QTextToSpeech::availableEngines();
        if (engines.isEmpty()) {
            *error = QStringLiteral("Nessun motore di sintesi vocale disponibile: voce locale muta");
            return false;
        }
        const QString chosen = m_name.isEmpty() ? engines.first() : m_name;
        m_tts = new QTextToSpeech(chosen, this);
        if (m_tts->state() == QTextToSpeech::Error) {
            *error = QStringLiteral("Motore di sintesi vocale \"%1\" non disponibile: %2; voce locale muta")
                         .arg(chosen, m_tts->errorString());
            return false;
        }
        // Speaking confirms the sentence handed over. Other states, such as a Ready belonging to
        // the previous sentence, leave the wait in place; Error ends it.
        connect(m_tts, &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State s) {
            if (s == QTextToSpeech::Speaking)
                m_awaitingStart = false;
            else
                m_awaitingStart = m_awaitingStart && s != QTextToSpeech::Error;
            changed();
        });
        connect(m_tts, &QTextToSpeech::errorOccurred, this, [this](QTextToSpeech::ErrorReason reason, const QString &text) {
            Log::line(kLogName, QStringLiteral("Errore di sintesi vocale: %1").arg(text));
            // Only an initialisation error silences the voice for good; after others the next
            // sentence is still tried.
            if (reason == QTextToSpeech::ErrorReason::Initialization && failed)
                failed(QStringLiteral("Motore di sintesi vocale non inizializzato: voce locale muta"));
        });
        return true;
    }

    void speak(const SpeechUtterance &u) override
    {
        const QLocale locale(u.language);
        if (m_tts->locale() != locale) {
            const QList<QLocale> locales = m_tts->availableLocales();
            QLocale pick = locale;
            // Without the exact locale, the first one of the same language is taken: it-CH settles
            // for it-IT if that is on offer. With no such language the requested locale is set
            // anyway.
            if (!locales.contains(locale)) {
                for (const QLocale &l : locales) {
                    if (l.language() == locale.language()) {
                        pick = l;
                        break;
                    }
                }
            }
            m_tts->setLocale(pick);
        }
        m_tts->setRate(SystemSpeechSynthesizer::engineRate(u.rateMultiplier));
        // Pitch shares the mapping because Qt's scale for it also runs from -1 to 1 with 0 as
        // normal.
        m_tts->setPitch(SystemSpeechSynthesizer::engineRate(u.pitchMultiplier));
        m_tts->setVolume(u.volume);
        // Set before say(), so that an engine reporting Speaking from inside that call clears it;
        // set afterwards, it would stay on until the timer.
        m_awaitingStart = true;
        m_tts->say(u.text);
        // An engine that never reports the start must not look busy for ever.
        QTimer::singleShot(3000, this, [this, serial = ++m_serial] {
            // A later sentence has raised m_serial, so the timer of an older one cannot end its
            // wait early.
            if (serial == m_serial) {
                m_awaitingStart = false;
                changed();
            }
        });
    }

    void stop() override
    {
        // Also a sentence handed over whose start the engine has not reported yet.
        if (m_awaitingStart || m_tts->state() == QTextToSpeech::Speaking)
            m_tts->stop(QTextToSpeech::BoundaryHint::Immediate);
        m_awaitingStart = false;
    }

    bool isSpeaking() const override
    {
        // m_awaitingStart bridges the gap between say() and the engine's own Speaking, which would
        // otherwise look like silence.
        return m_tts && (m_awaitingStart || m_tts->state() == QTextToSpeech::Speaking);
    }

private:
    void changed()
    {
        if (speakingChanged)
            speakingChanged();
    }

    QString m_name;
    QTextToSpeech *m_tts = nullptr;
    bool m_awaitingStart = false;
    quint64 m_serial = 0;
};
} // namespace

// What the main thread and the voice thread share about one engine (one per start or restart).
struct SystemSpeechSynthesizer::Shared {
    Shared(std::shared_ptr<std::atomic<bool>> deathReported, bool isRestart)
        : reported(std::move(deathReported)), restarted(isRestart) {}

    std::atomic<int> state{Starting};
    std::atomic<bool> engineSpeaking{false};
    // Sentences queued but not yet handed to the engine.
    std::atomic<int> pendingSpeaks{0};
    // Serial of the newest command posted; done holds that of the newest one finished. Commands
    // run in order, so equal values mean the voice thread has nothing left to do.
    std::atomic<quint64> posted{0};
    std::atomic<quint64> done{0};
    // Bumped by every stop: sentences handed over before it are not said at all.
    std::atomic<quint64> stops{0};
    // Whether the death was logged; kept across restarts, so a voice that keeps failing says it once.
    std::shared_ptr<std::atomic<bool>> reported;
    const bool restarted;

    // The command the engine is working on, and since when (media time).
    QMutex mutex;
    // 0 means no command is running; real serials start at 1.
    quint64 runningSerial = 0;
    double runningSince = 0.0;
    double runningTimeout = 0.0;

    // The voice goes silent until restarted; said once.
    void die(const QString &why)
    {
        // The exchange lets one caller through when the watchdog and the voice thread give up at
        // the same moment.
        if (state.exchange(Dead) == Dead)
            return;
        engineSpeaking.store(false);
        if (!reported->exchange(true))
            Log::line(kLogName, why);
    }
    void begin(quint64 serial, double now, double timeout)
    {
        QMutexLocker lock(&mutex);
        runningSerial = serial;
        runningSince = now;
        runningTimeout = timeout;
    }
    void end(quint64 serial)
    {
        QMutexLocker lock(&mutex);
        runningSerial = 0;
        done.store(serial);
    }
    // The time-out of the running command when it is overdue at `now`, else 0.
    double overdue(double now)
    {
        QMutexLocker lock(&mutex);
        // With a 5 s limit and a start at 10.0, 15.0 is still in time and 15.25 is overdue; the
        // limit itself is returned for the log message.
        return runningSerial != 0 && now - runningSince > runningTimeout ? runningTimeout : 0.0;
    }
};

// Lives on the voice thread and owns the engine. The factory runs inside start(), not in the
// constructor, so that the engine's QObjects belong to that thread; retire() queues shutDown()
// there for the same reason.
class SpeechWorker : public QObject {
public:
    explicit SpeechWorker(std::shared_ptr<SystemSpeechSynthesizer::Shared> shared) : m_shared(std::move(shared)) {}

    void start(const SpeechEngineFactory &factory)
    {
        m_engine = factory();
        if (!m_engine) {
            m_shared->die(QStringLiteral("Nessun motore di sintesi vocale disponibile: voce locale muta"));
            return;
        }
        // Both callbacks are set before the engine starts, since it may report a change or a
        // failure while starting.
        m_engine->speakingChanged = [this] { publish(); };
        m_engine->failed = [shared = m_shared](const QString &why) { shared->die(why); };
        QString error;
        if (!m_engine->start(&error)) {
            m_engine.reset();
            m_shared->die(error);
            return;
        }
        // A watchdog that gave up on a slow start has the last word: dead until restarted.
        int expected = Starting;
        // The exchange also fails when the engine reported its own failure during start().
        // Clearing `reported` logs the recovery only if a death had been logged, and lets the next
        // death be logged again.
        if (m_shared->state.compare_exchange_strong(expected, Ready) && m_shared->restarted
            && m_shared->reported->exchange(false))
            Log::line(kLogName, QStringLiteral("Motore di sintesi vocale di nuovo disponibile"));
    }

    void speak(const SpeechUtterance &u)
    {
        if (!m_engine || m_shared->state.load() != Ready)
            return;
        m_engine->speak(u);
        // Published before the posted command lowers pendingSpeaks, so isSpeaking() sees no gap
        // between queued and speaking.
        publish();
    }

    void stop()
    {
        if (m_engine && m_shared->state.load() == Ready)
            m_engine->stop();
        publish();
    }

    void shutDown() { m_engine.reset(); }

private:
    void publish()
    {
        // A dead engine is published as silent, whatever it says of itself.
        m_shared->engineSpeaking.store(m_engine && m_shared->state.load() == Ready && m_engine->isSpeaking());
    }

    std::shared_ptr<SystemSpeechSynthesizer::Shared> m_shared;
    std::unique_ptr<SpeechEngine> m_engine;
};

std::unique_ptr<SpeechSynthesizer> SpeechSynthesizer::makeSystem()
{
    return std::make_unique<SystemSpeechSynthesizer>();
}

// Turns a multiplier into Qt's scale by its base-2 logarithm: 1 gives 0, 2 gives 1, 0.5 gives -1
// and 1.5 about 0.58, with anything beyond clamped. Zero, negative and NaN multipliers fail the
// test and give the normal 0.
double SystemSpeechSynthesizer::engineRate(double multiplier)
{
    if (!(multiplier > 0))
        return 0.0;
    return std::clamp(std::log2(multiplier), -1.0, 1.0);
}

SystemSpeechSynthesizer::SystemSpeechSynthesizer(const QString &engine, int timeoutMs)
    : SystemSpeechSynthesizer([engine] { return std::make_unique<TextToSpeechEngine>(engine); }, Clock::realTime(),
                              timeoutMs)
{
}

SystemSpeechSynthesizer::SystemSpeechSynthesizer(SpeechEngineFactory factory, Clock &clock, int timeoutMs)
    : m_factory(std::move(factory)), m_clock(clock), m_deathReported(std::make_shared<std::atomic<bool>>(false)),
      m_timeoutMs(timeoutMs)
{
    // A QTimer needs an event loop to fire, so without an application object there is no watchdog;
    // the other methods test for that.
    if (QCoreApplication::instance()) {
        m_watchdog = std::make_unique<QTimer>();
        m_watchdog->setInterval(kWatchdogTickMs);
        QObject::connect(m_watchdog.get(), &QTimer::timeout, [this] { checkDeadlines(); });
    }
    // Comes last because it posts the start command, and post() starts the watchdog made above.
    launch();
}

SystemSpeechSynthesizer::~SystemSpeechSynthesizer()
{
    if (m_watchdog)
        m_watchdog->stop();
    retire(m_timeoutMs);
}

void SystemSpeechSynthesizer::launch()
{
    // Only the constructor's call finds m_shared null. Each launch gets its own Shared, so a
    // retired worker that wakes up late changes the old one and not the state of its successor.
    const bool isRestart = m_shared != nullptr;
    m_shared = std::make_shared<Shared>(m_deathReported, isRestart);
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("SpeechSynthesizer"));
    m_worker = new SpeechWorker(m_shared);
    m_worker->moveToThread(m_thread);
    m_thread->start();
    // Queued commands wait for the thread's event loop, so posting right after start() loses
    // nothing. Starting gets at least kStartTimeoutMs, even when ordinary commands have a shorter
    // limit.
    post([factory = m_factory](SpeechWorker *w) { w->start(factory); }, std::max(m_timeoutMs, kStartTimeoutMs));
}

// Takes thread and worker out of the members, so that a second call finds nothing to do. An idle
// thread is asked to quit and joined for up to joinMs; with joinMs 0 it is left to clean up after
// itself. A thread that is still busy, or not joined in time, is parked.
void SystemSpeechSynthesizer::retire(int joinMs)
{
    QThread *thread = std::exchange(m_thread, nullptr);
    SpeechWorker *worker = std::exchange(m_worker, nullptr);
    if (!thread)
        return;
    if (m_shared->done.load() == m_shared->posted.load()) {
        QMetaObject::invokeMethod(worker, [worker] { worker->shutDown(); }, Qt::QueuedConnection);
        thread->quit();
        if (joinMs > 0) {
            if (thread->wait(joinMs)) {
                delete worker;
                delete thread;
                return;
            }
        } else {
            QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
            QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
            return;
        }
    }
    // An engine stuck inside a call cannot be joined: leave its thread behind rather than block
    // (kept reachable, it is not a leak but a parked thread).
    m_shared->die(QStringLiteral("Motore di sintesi vocale bloccato alla chiusura: abbandonato"));
    static QMutex parkedMutex;
    static std::vector<std::pair<QThread *, SpeechWorker *>> parked;
    QMutexLocker lock(&parkedMutex);
    // Neither object is deleted: destroying a QThread that is still running aborts the program.
    parked.emplace_back(thread, worker);
}

// Queues a command for the voice thread, numbered and with a deadline; a timeoutMs of 0 or less
// means m_timeoutMs. The lambda holds its own reference to Shared, so a command that outlasts a
// restart still reports to the engine it was meant for.
void SystemSpeechSynthesizer::post(std::function<void(SpeechWorker *)> command, int timeoutMs)
{
    if (m_shared->state.load() == Dead)
        return;
    const quint64 serial = ++m_shared->posted;
    const double timeout = (timeoutMs > 0 ? timeoutMs : m_timeoutMs) / 1000.0;
    QMetaObject::invokeMethod(
        m_worker,
        [w = m_worker, shared = m_shared, command = std::move(command), serial, timeout, clock = &m_clock] {
            // The deadline runs from here, when the engine takes the command up, not from when it
            // was queued behind a slow start.
            if (shared->state.load() != Dead) {
                shared->begin(serial, clock->mediaTime(), timeout);
                command(w);
            }
            // Reached for skipped commands too; otherwise done would stay behind posted and the
            // thread would look busy.
            shared->end(serial);
        },
        Qt::QueuedConnection);
    // Runs only while commands are outstanding; checkDeadlines() stops it again. A QTimer must be
    // started on its own thread, so speak(), stopSpeaking() and restart() belong on the thread
    // that built this object.
    if (m_watchdog && !m_watchdog->isActive())
        m_watchdog->start();
}

void SystemSpeechSynthesizer::checkDeadlines()
{
    if (m_shared->state.load() == Dead || m_shared->done.load() == m_shared->posted.load()) {
        if (m_watchdog)
            m_watchdog->stop();
        return;
    }
    // Looked at once per tick, so a stuck command is noticed up to about 250 ms after its
    // deadline.
    if (const double timeout = m_shared->overdue(m_clock.mediaTime()); timeout > 0)
        m_shared->die(QStringLiteral("Il motore di sintesi vocale non risponde da %1 s: voce locale muta").arg(timeout));
}

void SystemSpeechSynthesizer::speak(const SpeechUtterance &utterance)
{
    if (utterance.text.isEmpty() || m_shared->state.load() == Dead)
        return;
    // Counted before posting, so that isSpeaking() is true as soon as speak() returns.
    ++m_shared->pendingSpeaks;
    // For speak, stop, speak the sentences note 0 and 1. If the voice thread reaches both after
    // the stop, the counter reads 1 and only the second is said.
    const quint64 stops = m_shared->stops.load();
    post([utterance, shared = m_shared, stops](SpeechWorker *w) {
        if (shared->stops.load() == stops)
            w->speak(utterance);
        --shared->pendingSpeaks;
    });
}

void SystemSpeechSynthesizer::stopSpeaking()
{
    // Raised before the stop is queued, so it already cancels the sentences waiting ahead of it;
    // the queued command then silences the one being spoken.
    ++m_shared->stops;
    post([](SpeechWorker *w) { w->stop(); });
}

bool SystemSpeechSynthesizer::isSpeaking() const
{
    // Dead has to be tested first: commands dropped after a death do not lower pendingSpeaks,
    // which can stay above 0 until a restart brings a new Shared.
    if (m_shared->state.load() == Dead)
        return false;
    return m_shared->pendingSpeaks.load() > 0 || m_shared->engineSpeaking.load();
}

bool SystemSpeechSynthesizer::isAvailable() const
{
    return m_shared->state.load() != Dead;
}

void SystemSpeechSynthesizer::restart()
{
    if (m_shared->state.load() != Dead)
        return;
    // Joins nothing, so the caller is not held up by the old engine.
    retire(0);
    launch();
}

bool SystemSpeechSynthesizer::waitUntilReady(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_shared->state.load() == Starting && !deadline.hasExpired()) {
        // Events are processed while waiting because the watchdog, which can end a stuck start,
        // fires from this loop. Other handlers may therefore run inside this call.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return m_shared->state.load() == Ready;
}

namespace {
// espeak-ng's voice for a BCP 47 language: "it-IT" → "it", "en-US" → "en-us".
QString espeakVoice(const QString &language)
{
    // Lower case lets "en-GB" match: it gives "en", and "en-AU" gives "en-us". Outside English the
    // region is dropped, "pt-BR" to "pt", and an empty language falls back to "it".
    const QString lower = language.toLower();
    if (lower.startsWith(QLatin1String("en")))
        return lower.startsWith(QLatin1String("en-gb")) ? QStringLiteral("en") : QStringLiteral("en-us");
    const QString base = lower.section(QLatin1Char('-'), 0, 0);
    return base.isEmpty() ? QStringLiteral("it") : base;
}
} // namespace

// Blocks until espeak-ng is done. `error` is written without a null test, so callers must pass a
// valid pointer. `path` is touched only in the last step, so earlier failures leave an existing
// file as it was.
bool writeSpeechToWaveFile(const SpeechUtterance &u, const QString &path, QString *error)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("espeak-ng"));
    if (program.isEmpty()) {
        *error = QStringLiteral("espeak-ng non trovato: impossibile scrivere l'audio della voce locale");
        return false;
    }
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        *error = QStringLiteral("cartella temporanea non disponibile: %1").arg(scratch.errorString());
        return false;
    }
    const QString wave = scratch.filePath(QStringLiteral("voice.wav"));
    // espeak-ng's normal values: 175 words a minute, pitch 50 of 0..99, amplitude 100 of 0..200.
    const int rate = int(std::lround(175.0 * std::clamp(u.rateMultiplier, 0.5, 2.0)));
    // Normal pitch 1.0 gives 50, while 2.0 would give 100 and is held at 99.
    const int pitch = int(std::lround(std::clamp(50.0 * u.pitchMultiplier, 0.0, 99.0)));
    const int amplitude = int(std::lround(std::clamp(100.0 * u.volume, 0.0, 200.0)));
    QProcess espeak;
    espeak.setProgram(program);
    // The text goes through standard input, so one beginning with a dash is not taken for an
    // option. "-b 1" declares it as UTF-8, matching the toUtf8() below.
    espeak.setArguments({QStringLiteral("-v"), espeakVoice(u.language), QStringLiteral("-s"), QString::number(rate),
                         QStringLiteral("-p"), QString::number(pitch), QStringLiteral("-a"), QString::number(amplitude),
                         QStringLiteral("-b"), QStringLiteral("1"), QStringLiteral("-w"), wave, QStringLiteral("--stdin")});
    espeak.start();
    if (!espeak.waitForStarted(5000)) {
        *error = QStringLiteral("espeak-ng non si avvia: %1").arg(espeak.errorString());
        return false;
    }
    espeak.write(u.text.toUtf8());
    // espeak-ng reads until the end of its input; left open, the wait below would run into its
    // time-out.
    espeak.closeWriteChannel();
    if (!espeak.waitForFinished(60000)) {
        espeak.kill();
        // Collects the killed process before the QProcess is destroyed.
        espeak.waitForFinished(1000);
        *error = QStringLiteral("espeak-ng non ha finito entro 60 s");
        return false;
    }
    if (espeak.exitStatus() != QProcess::NormalExit || espeak.exitCode() != 0) {
        *error = QStringLiteral("espeak-ng è uscito con stato %1: %2")
                     .arg(espeak.exitCode())
                     .arg(QString::fromUtf8(espeak.readAllStandardError()).trimmed());
        return false;
    }
    QFile produced(wave);
    QByteArray bytes;
    if (produced.open(QIODevice::ReadOnly))
        bytes = produced.readAll();
    // Also catches a file that could not be opened, since bytes is then empty.
    if (!bytes.startsWith("RIFF")) {
        *error = QStringLiteral("espeak-ng non ha scritto un file WAV");
        return false;
    }
    QSaveFile out(path);
    // QSaveFile writes to a temporary file and renames it in commit(), so a reader of `path` finds
    // the old content or the complete new one.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        *error = QStringLiteral("%1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}
