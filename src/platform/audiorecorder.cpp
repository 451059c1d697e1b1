/*
 * Records the default microphone to a file with Qt Multimedia. The provider makes a recorder if
 * there is an input device, and its constructor picks a format the backend can encode and applies
 * the settings. A stop is complete when the recorder reports the stopped state, an error occurs or
 * a time limit passes; all three meet in one step that runs the callback once, from the event
 * loop.
 */
#include "platform/audiorecorder.h"

#include "platform/log.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QFile>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QPointer>
#include <QTimer>
#include <QUrl>

namespace {

// The format we ask for first, then the nearest ones Qt's backend may encode instead
// (GStreamer with only the base plugins has nothing but Ogg).
QMediaFormat chooseFormat()
{
    const std::pair<QMediaFormat::FileFormat, QMediaFormat::AudioCodec> candidates[] = {
        {QMediaFormat::Mpeg4Audio, QMediaFormat::AudioCodec::AAC},
        {QMediaFormat::MPEG4, QMediaFormat::AudioCodec::AAC},
        {QMediaFormat::AAC, QMediaFormat::AudioCodec::AAC},
        {QMediaFormat::Matroska, QMediaFormat::AudioCodec::AAC},
        {QMediaFormat::Ogg, QMediaFormat::AudioCodec::Opus},
        {QMediaFormat::Ogg, QMediaFormat::AudioCodec::Vorbis},
        {QMediaFormat::Wave, QMediaFormat::AudioCodec::Wave},
    };
    // The order is the preference: the first container and codec pair that the backend can encode
    // wins.
    for (const auto &[file, codec] : candidates) {
        QMediaFormat format(file);
        format.setAudioCodec(codec);
        if (format.isSupported(QMediaFormat::Encode))
            return format;
    }
    // With no supported pair the first container is returned without a codec, and it is left to
    // the recorder to report an error.
    return QMediaFormat(QMediaFormat::Mpeg4Audio);
}

QMediaRecorder::Quality qualityFor(AudioRecorderSettings::Quality q)
{
    // There is no default case, so compilers can warn about a quality added later; Medium leaves
    // the switch and becomes NormalQuality.
    switch (q) {
    case AudioRecorderSettings::Quality::Low:
        return QMediaRecorder::LowQuality;
    case AudioRecorderSettings::Quality::High:
        return QMediaRecorder::HighQuality;
    case AudioRecorderSettings::Quality::Medium:
        break;
    }
    return QMediaRecorder::NormalQuality;
}

class QtAudioRecorder final : public QObject, public AudioRecorder {
public:
    QtAudioRecorder(const QString &path, const AudioRecorderSettings &settings, const QAudioDevice &device)
        : m_path(path), m_input(device)
    {
        m_session.setAudioInput(&m_input);
        m_session.setRecorder(&m_recorder);
        const QMediaFormat format = chooseFormat();
        m_recorder.setMediaFormat(format);
        m_recorder.setAudioSampleRate(settings.sampleRate);
        m_recorder.setAudioChannelCount(settings.channelCount);
        m_recorder.setQuality(qualityFor(settings.quality));
        // The encoder follows the quality level set above rather than a fixed bit rate.
        m_recorder.setEncodingMode(QMediaRecorder::ConstantQualityEncoding);
        m_recorder.setOutputLocation(QUrl::fromLocalFile(path));
        // Only a change of container is logged, so the format returned when nothing is supported
        // passes silently here.
        if (format.fileFormat() != QMediaFormat::Mpeg4Audio)
            Log::line("AudioRecorder", QStringLiteral("AAC in MPEG-4 non disponibile, registro in %1 / %2")
                                           .arg(QMediaFormat::fileFormatName(format.fileFormat()),
                                                QMediaFormat::audioCodecName(format.audioCodec())));
        // This also fires when recording ends by itself; without a pending stop callback it has no
        // effect.
        connect(&m_recorder, &QMediaRecorder::recorderStateChanged, this, [this](QMediaRecorder::RecorderState s) {
            if (s == QMediaRecorder::StoppedState)
                finishStop();
        });
        connect(&m_recorder, &QMediaRecorder::errorOccurred, this, [this](QMediaRecorder::Error, const QString &text) {
            // An error before any stop request is only logged, as there is no callback to run yet.
            Log::line("AudioRecorder", QStringLiteral("Errore registrazione: %1").arg(text));
            finishStop();
        });
    }

    bool record() override
    {
        m_recorder.record();
        // Catches only errors raised during the call; later ones arrive through the error signal.
        return m_recorder.error() == QMediaRecorder::NoError;
    }

    void stop(std::function<void()> stopped) override
    {
        // Stored before the recorder is stopped, because the state change may be signalled inside
        // that call and would find no callback.
        m_stopped = std::move(stopped);
        // A recorder already stopped will signal no further state change, so completion is queued
        // here.
        if (m_recorder.recorderState() == QMediaRecorder::StoppedState) {
            finishStop();
            return;
        }
        m_recorder.stop();
        // The backend finalises the file asynchronously; do not wait for ever.
        QTimer::singleShot(3000, this, [this] { finishStop(); });
    }

    QString filePath() const override { return m_path; }

private:
    // Never from inside a recorder signal: the owner may delete us in the callback.
    void finishStop()
    {
        if (!m_stopped)
            return;
        QTimer::singleShot(0, this, [this] {
            // The state change, an error and the timeout can each queue this; the first to run
            // takes the callback and the others find it empty. Being tied to this object, queued
            // calls vanish if it is deleted.
            if (auto fn = std::exchange(m_stopped, nullptr))
                fn();
        });
    }

    QString m_path;
    QAudioInput m_input;
    QMediaRecorder m_recorder;
    QMediaCaptureSession m_session; // destroyed first: it refers to the two above
    std::function<void()> m_stopped;
};

class QtAudioRecorderProvider final : public AudioRecorderProvider {
public:
    bool hasAudioInput() const override { return !QMediaDevices::audioInputs().isEmpty(); }

    std::unique_ptr<AudioRecorder> makeRecorder(const QString &filePath, const AudioRecorderSettings &settings,
                                                std::optional<Error> *error) override
    {
        const QAudioDevice device = QMediaDevices::defaultAudioInput();
        // A null device means the system has no default input.
        if (device.isNull()) {
            if (error)
                *error = Error(QStringLiteral("AudioRecorder"), -1, QStringLiteral("Nessun ingresso audio disponibile"));
            return nullptr;
        }
        return std::make_unique<QtAudioRecorder>(filePath, settings, device);
    }
};

} // namespace

AudioRecorderProvider &AudioRecorderProvider::system()
{
    // Created on first use and shared by all callers; the recorders it makes belong to whoever
    // asked for them.
    static QtAudioRecorderProvider provider;
    return provider;
}
