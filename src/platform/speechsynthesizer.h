#pragma once

#include <QString>
#include <atomic>
#include <functional>
#include <memory>

class Clock;
class QTimer;

// One sentence for the local synthesiser. rateMultiplier is relative to the engine's normal
// rate; pitch and volume multipliers 1.0 are the engine's normal values.
struct SpeechUtterance {
    QString text;
    QString language;          // BCP 47, "it-IT" or "en-US"
    double rateMultiplier = 1.0;
    double pitchMultiplier = 1.0;
    double volume = 1.0;       // 0..1
};

// The local voice: speaks texts with the desktop's speech engine. Called on the main thread.
class SpeechSynthesizer {
public:
    virtual ~SpeechSynthesizer() = default;
    virtual void speak(const SpeechUtterance &utterance) = 0;
    // Stops at once (not at a word boundary); nothing when silent.
    virtual void stopSpeaking() = 0;
    virtual bool isSpeaking() const = 0;
    // False once the engine is missing, failed or stuck; it stays so until restart().
    virtual bool isAvailable() const { return true; }
    // Tries a dead engine afresh; nothing while it is alive.
    virtual void restart() {}

    // QTextToSpeech with the system's engine, driven on a thread of its own.
    static std::unique_ptr<SpeechSynthesizer> makeSystem();
};

// The engine behind the local voice. Made, used and destroyed on the voice thread.
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    // May block for long (speech-dispatcher spawning at boot). False, with *error: no voice.
    virtual bool start(QString *error) = 0;
    virtual void speak(const SpeechUtterance &utterance) = 0;
    virtual void stop() = 0;
    virtual bool isSpeaking() const = 0;

    // Set before start(): the engine reports a change of isSpeaking() and a fatal error.
    std::function<void()> speakingChanged;
    std::function<void(const QString &why)> failed;
};
using SpeechEngineFactory = std::function<std::unique_ptr<SpeechEngine>()>;

class QThread;
class SpeechWorker;

// The engine lives on its own thread: speech-dispatcher can block the constructor or a call for
// good (no audio device, a stale server), and that must never freeze the GUI thread. A command
// that the engine does not finish within its time-out, counted from when the engine took it up,
// turns the voice off until restart().
class SystemSpeechSynthesizer final : public SpeechSynthesizer {
public:
    // engine empty: the first one QTextToSpeech finds.
    explicit SystemSpeechSynthesizer(const QString &engine = QString(), int timeoutMs = 5000);
    // The watchdog measures on `clock`'s media time.
    SystemSpeechSynthesizer(SpeechEngineFactory factory, Clock &clock, int timeoutMs = 5000);
    ~SystemSpeechSynthesizer() override;

    void speak(const SpeechUtterance &utterance) override;
    void stopSpeaking() override;
    bool isSpeaking() const override;
    bool isAvailable() const override;
    void restart() override;

    // Waits (processing events) until the engine started or gave up; true when it is ready.
    bool waitUntilReady(int timeoutMs);
    // The watchdog's check, run by its timer every 250 ms while a command is outstanding.
    void checkDeadlines();

    // QTextToSpeech's rate is -1..1 with 0 the normal rate; we take +-1 as double / half speed.
    static double engineRate(double multiplier);
    // The first start and a restart may spawn the speech server, which takes longer than a command.
    static constexpr int kStartTimeoutMs = 15000;

    struct Shared;

private:
    void launch();
    // Leaves the current thread to end by itself (or parked, when its engine is stuck).
    void retire(int joinMs);
    // timeoutMs 0: the synthesiser's command time-out.
    void post(std::function<void(SpeechWorker *)> command, int timeoutMs = 0);

    SpeechEngineFactory m_factory;
    Clock &m_clock;
    std::shared_ptr<std::atomic<bool>> m_deathReported;
    std::shared_ptr<Shared> m_shared;
    QThread *m_thread = nullptr;
    SpeechWorker *m_worker = nullptr;
    std::unique_ptr<QTimer> m_watchdog;
    int m_timeoutMs;
};

// Writes the sentence as a WAV file with espeak-ng (the local voice's own engine; QTextToSpeech
// cannot write files). The text goes in on standard input, never through a shell.
bool writeSpeechToWaveFile(const SpeechUtterance &utterance, const QString &path, QString *error);
