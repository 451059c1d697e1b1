#include "platform/speechsynthesizer.h"

#include "platform/log.h"
#include "platform/mainqueue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocale>
#include <QMutex>
#include <QTextToSpeech>
#include <QThread>
#include <QTimer>
#include <QVoice>
#include <algorithm>
#include <cmath>

namespace {
enum EngineState { Starting, Ready, Dead };
constexpr const char *kLogName = "SpeechSynthesizer";
constexpr int kStartTimeoutMs = 15000;
} // namespace

struct SystemSpeechSynthesizer::Shared {
    std::atomic<int> state{Starting};
    std::atomic<bool> engineSpeaking{false};
    std::atomic<int> pendingSpeaks{0};
    std::atomic<quint64> posted{0};
    std::atomic<quint64> done{0};
    std::atomic<bool> reported{false};

    // The voice goes silent for good; said once.
    void die(const QString &why)
    {
        state.store(Dead);
        engineSpeaking.store(false);
        if (!reported.exchange(true))
            Log::line(kLogName, why);
    }
};

class TextToSpeechWorker : public QObject {
public:
    explicit TextToSpeechWorker(std::shared_ptr<SystemSpeechSynthesizer::Shared> shared)
        : m_shared(std::move(shared)) {}

    void start(const QString &engine)
    {
        const QStringList engines = QTextToSpeech::availableEngines();
        if (engines.isEmpty()) {
            m_shared->die(QStringLiteral("Nessun motore di sintesi vocale disponibile: voce locale muta"));
            return;
        }
        const QString chosen = engine.isEmpty() ? engines.first() : engine;
        m_tts = new QTextToSpeech(chosen, this);
        if (m_tts->state() == QTextToSpeech::Error) {
            m_shared->die(QStringLiteral("Motore di sintesi vocale \"%1\" non disponibile: %2; voce locale muta")
                              .arg(chosen, m_tts->errorString()));
            return;
        }
        connect(m_tts, &QTextToSpeech::stateChanged, this, [this](QTextToSpeech::State s) {
            if (s == QTextToSpeech::Speaking)
                m_awaitingStart = false;
            else
                m_awaitingStart = m_awaitingStart && s != QTextToSpeech::Error;
            publish();
        });
        connect(m_tts, &QTextToSpeech::errorOccurred, this, [this](QTextToSpeech::ErrorReason reason, const QString &text) {
            Log::line(kLogName, QStringLiteral("Errore di sintesi vocale: %1").arg(text));
            if (reason == QTextToSpeech::ErrorReason::Initialization)
                m_shared->die(QStringLiteral("Motore di sintesi vocale non inizializzato: voce locale muta"));
        });
        m_shared->state.store(Ready);
    }

    void speak(const SpeechUtterance &u)
    {
        if (!m_tts || m_shared->state.load() == Dead)
            return;
        const QLocale locale(u.language);
        if (m_tts->locale() != locale) {
            const QList<QLocale> locales = m_tts->availableLocales();
            QLocale pick = locale;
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
        m_tts->setPitch(SystemSpeechSynthesizer::engineRate(u.pitchMultiplier));
        m_tts->setVolume(u.volume);
        m_awaitingStart = true;
        m_tts->say(u.text);
        // An engine that never reports the start must not look busy for ever.
        QTimer::singleShot(3000, this, [this, serial = ++m_serial] {
            if (serial == m_serial) {
                m_awaitingStart = false;
                publish();
            }
        });
        publish();
    }

    void stop()
    {
        // Also a sentence handed over whose start the engine has not reported yet.
        if (m_tts && (m_awaitingStart || m_tts->state() == QTextToSpeech::Speaking))
            m_tts->stop(QTextToSpeech::BoundaryHint::Immediate);
        m_awaitingStart = false;
        publish();
    }

    void shutDown()
    {
        delete m_tts;
        m_tts = nullptr;
    }

private:
    void publish()
    {
        const bool speaking = m_tts && (m_awaitingStart || m_tts->state() == QTextToSpeech::Speaking);
        m_shared->engineSpeaking.store(speaking);
    }

    std::shared_ptr<SystemSpeechSynthesizer::Shared> m_shared;
    QTextToSpeech *m_tts = nullptr;
    bool m_awaitingStart = false;
    quint64 m_serial = 0;
};

std::unique_ptr<SpeechSynthesizer> SpeechSynthesizer::makeSystem()
{
    return std::make_unique<SystemSpeechSynthesizer>();
}

double SystemSpeechSynthesizer::engineRate(double multiplier)
{
    if (!(multiplier > 0))
        return 0.0;
    return std::clamp(std::log2(multiplier), -1.0, 1.0);
}

SystemSpeechSynthesizer::SystemSpeechSynthesizer(const QString &engine, int timeoutMs)
    : m_shared(std::make_shared<Shared>()), m_timeoutMs(timeoutMs)
{
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("SpeechSynthesizer"));
    m_worker = new TextToSpeechWorker(m_shared);
    m_worker->moveToThread(m_thread);
    m_thread->start();
    // Starting may spawn the speech server, which takes longer than a command.
    post([engine](TextToSpeechWorker *w) { w->start(engine); }, std::max(timeoutMs, kStartTimeoutMs));
}

SystemSpeechSynthesizer::~SystemSpeechSynthesizer()
{
    if (m_shared->done.load() == m_shared->posted.load()) {
        QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->shutDown(); }, Qt::QueuedConnection);
        m_thread->quit();
        if (m_thread->wait(m_timeoutMs)) {
            delete m_worker;
            delete m_thread;
            return;
        }
    }
    // A backend stuck inside a call cannot be joined: leave its thread behind rather than block
    // (kept reachable, it is not a leak but a parked thread).
    m_shared->die(QStringLiteral("Motore di sintesi vocale bloccato alla chiusura: abbandonato"));
    static QMutex parkedMutex;
    static std::vector<std::pair<QThread *, TextToSpeechWorker *>> parked;
    QMutexLocker lock(&parkedMutex);
    parked.emplace_back(m_thread, m_worker);
}

void SystemSpeechSynthesizer::post(std::function<void(TextToSpeechWorker *)> command, int timeoutMs)
{
    if (m_shared->state.load() == Dead)
        return;
    const quint64 serial = ++m_shared->posted;
    QMetaObject::invokeMethod(
        m_worker,
        [w = m_worker, shared = m_shared, command = std::move(command), serial] {
            command(w);
            shared->done.store(serial);
        },
        Qt::QueuedConnection);
    if (QCoreApplication::instance()) {
        const int timeout = timeoutMs > 0 ? timeoutMs : m_timeoutMs;
        MainQueue::asyncAfter(timeout, [shared = m_shared, serial, timeout] {
            if (shared->done.load() < serial && shared->state.load() != Dead)
                shared->die(QStringLiteral("Il motore di sintesi vocale non risponde da %1 s: voce locale muta")
                                .arg(timeout / 1000.0));
        });
    }
}

void SystemSpeechSynthesizer::speak(const SpeechUtterance &utterance)
{
    if (utterance.text.isEmpty() || m_shared->state.load() == Dead)
        return;
    ++m_shared->pendingSpeaks;
    post([utterance, shared = m_shared](TextToSpeechWorker *w) {
        w->speak(utterance);
        --shared->pendingSpeaks;
    });
}

void SystemSpeechSynthesizer::stopSpeaking()
{
    post([](TextToSpeechWorker *w) { w->stop(); });
}

bool SystemSpeechSynthesizer::isSpeaking() const
{
    if (m_shared->state.load() == Dead)
        return false;
    return m_shared->pendingSpeaks.load() > 0 || m_shared->engineSpeaking.load();
}

bool SystemSpeechSynthesizer::isAvailable() const
{
    return m_shared->state.load() != Dead;
}

bool SystemSpeechSynthesizer::waitUntilReady(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_shared->state.load() == Starting && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return m_shared->state.load() == Ready;
}
