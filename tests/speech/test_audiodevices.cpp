#include "common/testenv.h"
#include "common/testregistry.h"

#include "platform/audioplayer.h"
#include "platform/audiorecorder.h"

#include <QTest>

// The Qt Multimedia player and recorder on whatever devices this machine has (often none).
class AudioDevicesTest : public QObject {
    Q_OBJECT
private slots:
    // Bytes that are no audio: refused at once (no output device) or reported as not finished,
    // exactly once and never from inside play(); a caller waiting for the end must hear of it.
    void playerReportsUndecodableAudio()
    {
        std::optional<Error> error;
        std::unique_ptr<AudioPlayer> player = AudioPlayerProvider::system().makePlayer("this is not audio", &error);
        if (!player) {
            QVERIFY(error);
            QVERIFY(!error->localizedDescription.isEmpty());
            return;
        }
        QList<bool> calls;
        player->play([&](bool finished) { calls << finished; });
        QVERIFY(calls.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!calls.isEmpty(), 10000);
        QCoreApplication::processEvents();
        QCOMPARE(calls, QList<bool>{false});
        QVERIFY(!player->isPlaying());
    }

    void recorderWithoutInputIsRefused()
    {
        AudioRecorderProvider &provider = AudioRecorderProvider::system();
        if (provider.hasAudioInput())
            QSKIP("this machine has an audio input; the refusal path needs none");
        TestEnv env;
        std::optional<Error> error;
        auto recorder = provider.makeRecorder(env.paths().tempFile(QStringLiteral("voice_search.m4a")), {}, &error);
        QVERIFY(!recorder);
        QVERIFY(error);
    }
};

TREVALO_TEST(AudioDevicesTest)
#include "test_audiodevices.moc"
