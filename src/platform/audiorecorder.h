#pragma once

#include "platform/error.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>

struct AudioRecorderSettings {
    enum class Quality { Low, Medium, High };
    int sampleRate = 16000;
    int channelCount = 1;
    Quality quality = Quality::Medium;
};

// Records the default audio input into one file. Main thread only.
class AudioRecorder {
public:
    virtual ~AudioRecorder() = default;
    // Starts recording; false when the recorder refused to start.
    virtual bool record() = 0;
    // Stops; `stopped` runs once on the main thread (later, never inside this call) when the
    // file is complete.
    virtual void stop(std::function<void()> stopped) = 0;
    virtual QString filePath() const = 0;
};

// Makes recorders. Linux has no microphone permission: no audio input is the refusal.
class AudioRecorderProvider {
public:
    virtual ~AudioRecorderProvider() = default;
    virtual bool hasAudioInput() const = 0;
    // No recorder (and `error` set) when one cannot be made for these settings.
    virtual std::unique_ptr<AudioRecorder> makeRecorder(const QString &filePath, const AudioRecorderSettings &settings,
                                                        std::optional<Error> *error) = 0;

    // Qt Multimedia: AAC in MPEG-4 audio (m4a) where the backend encodes it, else the nearest
    // container and codec it can (see QtAudioRecorder::chooseFormat).
    static AudioRecorderProvider &system();
};
