#pragma once

// Fakes of the audio player, recorder and local voice, shared by the speech and guidance tests.

#include "platform/audioplayer.h"
#include "platform/audiorecorder.h"
#include "platform/clock.h"
#include "platform/mainqueue.h"
#include "platform/speechsynthesizer.h"

#include <QFile>
#include <QList>
#include <QMutex>
#include <QSemaphore>
#include <QStringList>
#include <atomic>
#include <memory>

class FakeSynthesizer final : public SpeechSynthesizer {
public:
    void speak(const SpeechUtterance &u) override
    {
        spoken.append(u);
        speaking = true;
        if (clock)
            m_end = clock->mediaTime() + secondsPerCharacter * double(u.text.size());
    }
    void stopSpeaking() override
    {
        speaking = false;
        m_end = 0.0;
        ++stops;
    }
    // With a clock, a sentence lasts secondsPerCharacter per character of its media time.
    bool isSpeaking() const override { return clock ? clock->mediaTime() < m_end : speaking; }
    bool isAvailable() const override { return available; }
    void restart() override { ++restarts; }

    QStringList texts() const
    {
        QStringList t;
        for (const auto &u : spoken)
            t << u.text;
        return t;
    }

    QList<SpeechUtterance> spoken;
    bool speaking = false;
    int stops = 0;
    const Clock *clock = nullptr;
    double secondsPerCharacter = 0.07;
    bool available = true;
    int restarts = 0;

private:
    double m_end = 0.0;
};

// The fake player plays until the test ends it with finish(); it never calls back by itself.
class FakePlayer final : public AudioPlayer {
public:
    explicit FakePlayer(QByteArray bytes, std::shared_ptr<int> liveCount) : data(std::move(bytes)), m_live(std::move(liveCount))
    {
        ++*m_live;
    }
    ~FakePlayer() override { --*m_live; }
    void play(std::function<void(bool)> finished) override
    {
        m_finished = std::move(finished);
        playing = true;
    }
    void stop() override
    {
        playing = false;
        m_finished = nullptr;
        ++stops;
    }
    bool isPlaying() const override { return playing; }
    // Ends the audio as the backend would (true at the end, false on a decode error).
    void finish(bool ok)
    {
        playing = false;
        if (auto fn = std::exchange(m_finished, nullptr))
            fn(ok);
    }

    QByteArray data;
    bool playing = false;
    int stops = 0;

private:
    std::function<void(bool)> m_finished;
    std::shared_ptr<int> m_live;
};

class FakePlayerProvider final : public AudioPlayerProvider {
public:
    std::unique_ptr<AudioPlayer> makePlayer(const QByteArray &data, std::optional<Error> *error) override
    {
        ++made;
        if (failWith) {
            *error = *failWith;
            return nullptr;
        }
        auto player = std::make_unique<FakePlayer>(data, live);
        last = player.get();
        return player;
    }

    std::optional<Error> failWith;
    int made = 0;
    FakePlayer *last = nullptr; // valid while `live` says a player exists
    std::shared_ptr<int> live = std::make_shared<int>(0);
};

// Writes `content` into its file on stop, and reports the stop later, as the backend does.
class FakeRecorder final : public AudioRecorder {
public:
    FakeRecorder(QString path, bool starts, QByteArray content)
        : m_path(std::move(path)), m_starts(starts), m_content(std::move(content)) {}
    bool record() override { return m_starts; }
    void stop(std::function<void()> stopped) override
    {
        QFile f(m_path);
        if (f.open(QIODevice::WriteOnly))
            f.write(m_content);
        MainQueue::async(std::move(stopped));
    }
    QString filePath() const override { return m_path; }

private:
    QString m_path;
    bool m_starts;
    QByteArray m_content;
};

class FakeRecorderProvider final : public AudioRecorderProvider {
public:
    bool hasAudioInput() const override { return hasInput; }
    std::unique_ptr<AudioRecorder> makeRecorder(const QString &filePath, const AudioRecorderSettings &s,
                                                std::optional<Error> *error) override
    {
        ++made;
        settings = s;
        if (failWith) {
            *error = *failWith;
            return nullptr;
        }
        return std::make_unique<FakeRecorder>(filePath, starts, content);
    }

    bool hasInput = true;
    bool starts = true;
    QByteArray content = "fake-aac";
    std::optional<Error> failWith;
    AudioRecorderSettings settings;
    int made = 0;
};

// What a ScriptedEngine does, shared between the test and the voice thread.
struct EngineScript {
    explicit EngineScript(int holdStarts = 0) : startsToHold(holdStarts) {}

    std::atomic<int> startsToHold{0}; // that many starts wait for a release
    std::atomic<int> speaksToHold{0}; // that many sentences wait for a release
    QSemaphore release;               // one permit lets one held call go on

    QStringList said() const
    {
        QMutexLocker lock(&mutex);
        return m_said;
    }
    int starts() const
    {
        QMutexLocker lock(&mutex);
        return m_starts;
    }

    mutable QMutex mutex;
    QStringList m_said;
    int m_starts = 0;
};

// An engine for SystemSpeechSynthesizer that starts and speaks when the test says so; its
// sentences end at once.
class ScriptedEngine final : public SpeechEngine {
public:
    explicit ScriptedEngine(std::shared_ptr<EngineScript> script) : m_script(std::move(script)) {}
    bool start(QString *) override
    {
        {
            QMutexLocker lock(&m_script->mutex);
            ++m_script->m_starts;
        }
        if (m_script->startsToHold.fetch_sub(1) > 0)
            m_script->release.acquire();
        return true;
    }
    void speak(const SpeechUtterance &u) override
    {
        if (m_script->speaksToHold.fetch_sub(1) > 0)
            m_script->release.acquire();
        QMutexLocker lock(&m_script->mutex);
        m_script->m_said << u.text;
    }
    void stop() override {}
    bool isSpeaking() const override { return false; }

private:
    std::shared_ptr<EngineScript> m_script;
};

// A SystemSpeechSynthesizer's engines, all following `script`.
inline SpeechEngineFactory scriptedEngines(std::shared_ptr<EngineScript> script)
{
    return [script] { return std::make_unique<ScriptedEngine>(script); };
}
