#pragma once

#include <QString>
#include <atomic>
#include <memory>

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

    // QTextToSpeech with the system's engine, driven on a thread of its own.
    static std::unique_ptr<SpeechSynthesizer> makeSystem();
};

class QThread;
class TextToSpeechWorker;

// QTextToSpeech lives on its own thread: speech-dispatcher can block the constructor or a call
// for good (no audio device, a stale server), and that must never freeze the GUI thread. A
// command that does not return within the time-out turns the voice off for the process's life.
class SystemSpeechSynthesizer final : public SpeechSynthesizer {
public:
    // engine empty: the first one QTextToSpeech finds.
    explicit SystemSpeechSynthesizer(const QString &engine = QString(), int timeoutMs = 5000);
    ~SystemSpeechSynthesizer() override;

    void speak(const SpeechUtterance &utterance) override;
    void stopSpeaking() override;
    bool isSpeaking() const override;

    // False once the engine is missing, failed or stuck.
    bool isAvailable() const;
    // Waits (processing events) until the engine started or gave up; true when it is ready.
    bool waitUntilReady(int timeoutMs);

    // QTextToSpeech's rate is -1..1 with 0 the normal rate; we take +-1 as double / half speed.
    static double engineRate(double multiplier);

    struct Shared;

private:
    // timeoutMs 0: the synthesiser's command time-out.
    void post(std::function<void(TextToSpeechWorker *)> command, int timeoutMs = 0);

    std::shared_ptr<Shared> m_shared;
    QThread *m_thread = nullptr;
    TextToSpeechWorker *m_worker = nullptr;
    int m_timeoutMs;
};
