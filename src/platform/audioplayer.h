#pragma once

#include "platform/error.h"

#include <QByteArray>
#include <functional>
#include <memory>
#include <optional>

// Plays encoded audio held in memory. Main thread only.
class AudioPlayer {
public:
    virtual ~AudioPlayer() = default;
    // `finished` is called at most once, on the main thread, never inside play() or after stop():
    // true at the end of the audio, false when it could not be decoded or played.
    virtual void play(std::function<void(bool finished)> finished) = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
};

class AudioPlayerProvider {
public:
    virtual ~AudioPlayerProvider() = default;
    // No player (and `error` set) when the bytes cannot be played here at all.
    virtual std::unique_ptr<AudioPlayer> makePlayer(const QByteArray &data, std::optional<Error> *error) = 0;

    // QMediaPlayer reading the bytes from a QBuffer, whatever format they are in.
    static AudioPlayerProvider &system();
};
