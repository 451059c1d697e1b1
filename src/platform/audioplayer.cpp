/*
 * Plays audio bytes from memory through QMediaPlayer. The provider turns down empty data or a
 * machine with no audio output, otherwise it makes a player with its own copy of the bytes. The
 * end of the audio and errors both lead to one finishing step, which reports the result later from
 * the event loop.
 */
#include "platform/audioplayer.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QBuffer>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QTimer>

namespace {

class QtAudioPlayer final : public QObject, public AudioPlayer {
public:
    explicit QtAudioPlayer(const QByteArray &data) : m_data(data)
    {
        m_buffer.setData(m_data);
        m_buffer.open(QIODevice::ReadOnly);
        m_player.setAudioOutput(&m_output);
        m_output.setVolume(1.0f);
        connect(&m_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) {
            if (s == QMediaPlayer::EndOfMedia)
                finish(true);
            else if (s == QMediaPlayer::InvalidMedia)
                finish(false);
        });
        // A decode error after the start is reported too: a caller waiting for the end must hear of it.
        connect(&m_player, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error e, const QString &) {
            if (e != QMediaPlayer::NoError)
                finish(false);
        });
    }

    void play(std::function<void(bool)> finished) override
    {
        // Callback and flag are set before the player starts, since an error may be signalled
        // during the calls below.
        m_finished = std::move(finished);
        m_playing = true;
        m_player.setSourceDevice(&m_buffer);
        m_player.play();
    }

    void stop() override
    {
        // Dropping the callback also silences a result that is already queued.
        m_finished = nullptr;
        m_playing = false;
        m_player.stop();
    }

    bool isPlaying() const override { return m_playing; }

private:
    void finish(bool ok)
    {
        // Bad data can raise both an invalid status and an error; only the first counts, and
        // nothing counts after a stop.
        if (!m_playing)
            return;
        m_playing = false;
        // Queued: the owner may delete us in the callback, which must not happen inside a signal.
        QTimer::singleShot(0, this, [this, ok] {
            // Moved into a local first, so the callback can start another playback or delete this
            // player while it runs.
            if (auto fn = std::exchange(m_finished, nullptr))
                fn(ok);
        });
    }

    QByteArray m_data;
    QBuffer m_buffer;
    QAudioOutput m_output;
    // Declared after the buffer and the output it uses, so it is destroyed before them.
    QMediaPlayer m_player;
    std::function<void(bool)> m_finished;
    bool m_playing = false;
};

class QtAudioPlayerProvider final : public AudioPlayerProvider {
public:
    std::unique_ptr<AudioPlayer> makePlayer(const QByteArray &data, std::optional<Error> *error) override
    {
        auto fail = [error](const QString &text) {
            if (error)
                *error = Error(QStringLiteral("AudioPlayer"), -1, text);
            return nullptr;
        };
        if (data.isEmpty())
            return fail(QStringLiteral("Dati audio vuoti"));
        if (QMediaDevices::audioOutputs().isEmpty())
            return fail(QStringLiteral("Nessuna uscita audio disponibile"));
        return std::make_unique<QtAudioPlayer>(data);
    }
};

} // namespace

AudioPlayerProvider &AudioPlayerProvider::system()
{
    static QtAudioPlayerProvider provider;
    return provider;
}
