#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "speech/speechfakes.h"

#include "guidance/voiceguidanceservice.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// The voice with a fake local synthesiser, fake audio, the fake clock and a fixture speech server.
struct VoiceRig {
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FakeRecorderProvider recorders;
    FakePlayerProvider players;
    AISpeechService speech{env.env(), localization, recorders, players};
    FakeSynthesizer *synth = new FakeSynthesizer;
    VoiceGuidanceService voice{env.env(), localization, speech, std::unique_ptr<SpeechSynthesizer>(synth)};

    explicit VoiceRig(const QString &language = QStringLiteral("it")) { localization.setLanguageOverride(language); }

    // Local utterances start on the next turn of the main loop.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    QStringList spokenNow()
    {
        settle();
        return synth->texts();
    }
    // The previous sentence has ended and enough time passed for any repetition rule.
    void quietFor(double seconds)
    {
        settle();
        synth->speaking = false;
        env.clock().advance(seconds);
    }
};

} // namespace

class VoiceGuidanceServiceTest : public QObject {
    Q_OBJECT
private slots:
    void announcementWindows_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<QString>("expected"); // empty: nothing
        QTest::newRow("1200") << 1200.0 << "Tra circa un chilometro, gira a destra";
        QTest::newRow("1200.5") << 1200.5 << "";
        QTest::newRow("750.01") << 750.01 << "Tra circa un chilometro, gira a destra";
        QTest::newRow("750") << 750.0 << "";
        QTest::newRow("600") << 600.0 << "Tra 500 metri, gira a destra";
        QTest::newRow("350") << 350.0 << "";
        QTest::newRow("250") << 250.0 << "Tra 200 metri, gira a destra";
        QTest::newRow("100") << 100.0 << "";
        QTest::newRow("45") << 45.0 << "Ora, gira a destra";
        QTest::newRow("10.5") << 10.5 << "Ora, gira a destra";
        QTest::newRow("10") << 10.0 << "";
        QTest::newRow("0") << 0.0 << "";
        QTest::newRow("nan") << qQNaN() << "";
    }
    void announcementWindows()
    {
        QFETCH(double, distance);
        QFETCH(QString, expected);
        VoiceRig rig;
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), distance, 3);
        QCOMPARE(rig.spokenNow(), expected.isEmpty() ? QStringList() : QStringList{expected});
    }

    void onePerWindowPerStep()
    {
        VoiceRig rig;
        const QString turn = QStringLiteral("Gira a sinistra");
        // Frames of one maneuver: each window speaks once however many frames fall into it.
        for (double d : {1150.0, 1100.0, 900.0, 760.0, 700.0, 590.0, 400.0, 200.0, 120.0, 40.0, 20.0, 11.0, 5.0}) {
            rig.voice.speakManeuver(turn, d, 1);
            rig.quietFor(5);
        }
        QCOMPARE(rig.spokenNow(), QStringList({"Tra circa un chilometro, gira a sinistra", "Tra 500 metri, gira a sinistra",
                                                "Tra 200 metri, gira a sinistra", "Ora, gira a sinistra"}));

        // A new step re-arms every window; going back to the old index counts as new too.
        rig.quietFor(20);
        rig.voice.speakManeuver(turn, 900, 2);
        rig.quietFor(20);
        rig.voice.speakManeuver(turn, 850, 2);
        rig.quietFor(20);
        rig.voice.speakManeuver(turn, 800, 1);
        QCOMPARE(rig.spokenNow().size(), 6);
        QCOMPARE(rig.voice.trackedStepIndex(), 1u);

        // A reset forgets the step: the same step and window speak again.
        rig.quietFor(20);
        rig.voice.resetManeuverTracking();
        QCOMPARE(rig.voice.trackedStepIndex(), VoiceGuidanceService::kNoStep);
        rig.voice.speakManeuver(turn, 790, 1);
        QCOMPARE(rig.spokenNow().size(), 7);
    }

    void skippedWindowIsNeverSpoken()
    {
        VoiceRig rig;
        // A maneuver 700 m after the previous one: its first frame is already below 750 m.
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 700, 5);
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 650, 5);
        QVERIFY(rig.spokenNow().isEmpty());
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 600, 5);
        QCOMPARE(rig.spokenNow(), QStringList{"Tra 500 metri, gira a destra"});
    }

    void instructionLowerCased_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("it") << "it" << "Tra 200 metri, gira a destra su via Giuseppe Verdi";
        QTest::newRow("en") << "en" << "In 200 meters, gira a destra su via Giuseppe Verdi";
    }
    void instructionLowerCased()
    {
        QFETCH(QString, language);
        QFETCH(QString, expected);
        VoiceRig rig(language);
        rig.voice.speakManeuver(QStringLiteral("Gira a destra") + QStringLiteral(" su ") + QStringLiteral("Via Giuseppe VERDI"), 180, 0);
        const QString lowered = expected.left(expected.indexOf(QLatin1Char(',')) + 2)
            + QStringLiteral("gira a destra su via giuseppe verdi");
        QCOMPARE(rig.spokenNow(), QStringList{lowered});
        QCOMPARE(rig.synth->spoken.first().language, language == QLatin1String("it") ? QStringLiteral("it-IT") : QStringLiteral("en-US"));
        QCOMPARE(rig.synth->spoken.first().rateMultiplier, 0.95);
        QCOMPARE(rig.synth->spoken.first().pitchMultiplier, 1.0);
        QCOMPARE(rig.synth->spoken.first().volume, 1.0);
    }

    void repetitionRules_data()
    {
        QTest::addColumn<QString>("second");
        QTest::addColumn<double>("gap");
        QTest::addColumn<bool>("firstStillAudible");
        QTest::addColumn<bool>("spoken");
        QTest::newRow("same-10s") << "Autovelox tra 500 metri" << 10.0 << false << false;
        QTest::newRow("same-14.9s") << "Autovelox tra 500 metri" << 14.9 << false << false;
        QTest::newRow("same-16s") << "Autovelox tra 500 metri" << 16.0 << false << true;
        QTest::newRow("other-2s-audible") << "Ricalcolo del percorso" << 2.0 << true << false;
        QTest::newRow("other-3.4s-audible") << "Ricalcolo del percorso" << 3.4 << true << false;
        QTest::newRow("other-4s-audible") << "Ricalcolo del percorso" << 4.0 << true << true;
        QTest::newRow("other-2s-silent") << "Ricalcolo del percorso" << 2.0 << false << true;
    }
    void repetitionRules()
    {
        QFETCH(QString, second);
        QFETCH(double, gap);
        QFETCH(bool, firstStillAudible);
        QFETCH(bool, spoken);
        VoiceRig rig;
        rig.voice.speak(QStringLiteral("Autovelox tra 500 metri"));
        QCOMPARE(rig.spokenNow().size(), 1);
        rig.synth->speaking = firstStillAudible;
        rig.env.clock().advance(gap);
        const int stopsBefore = rig.synth->stops;
        rig.voice.speak(second);
        QCOMPARE(rig.spokenNow().size(), spoken ? 2 : 1);
        // A spoken message cuts off the one still audible.
        QCOMPARE(rig.synth->stops - stopsBefore, spoken && firstStillAudible ? 1 : 0);
    }

    void playingNeuralAudioCountsAsSpeaking()
    {
        VoiceRig rig;
        rig.speech.setIsExternalTTSEnabled(true);
        rig.server.on("POST", "/v1/audio/speech", FixtureHttpServer::text("mp3", 200, "audio/mpeg"));
        rig.voice.speak(QStringLiteral("Percorso trovato"));
        QTRY_VERIFY_WITH_TIMEOUT(rig.speech.isPlaying(), 5000);
        QVERIFY(rig.voice.isSpeakingOrPlaying());
        rig.env.clock().advance(2);
        rig.voice.speak(QStringLiteral("Altro"));
        QCOMPARE(rig.server.requestCount(), 1); // dropped while the first is audible
        rig.env.clock().advance(2);
        rig.voice.speak(QStringLiteral("Altro"));
        QVERIFY(!rig.speech.isPlaying()); // cut off
        QTRY_COMPARE_WITH_TIMEOUT(rig.server.requestCount(), 2, 5000);
    }

    void modes()
    {
        VoiceRig rig;
        QObject observer;
        int posted = 0;
        rig.env.notifications().addObserver(&observer, QString::fromLatin1(kVoiceGuidanceModeChangedNotification),
                                            [&](const Notification &n) {
                                                QCOMPARE(n.object, static_cast<const void *>(&rig.voice));
                                                ++posted;
                                            });
        QCOMPARE(rig.voice.voiceMode(), 0);

        // Mode 1: alerts only.
        rig.voice.setVoiceMode(1);
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 40, 1);
        QVERIFY(rig.spokenNow().isEmpty());
        rig.voice.speakAlert(QStringLiteral("Autovelox"));
        QCOMPARE(rig.spokenNow(), QStringList{"Autovelox"});
        rig.voice.speakAlert(QString());
        QCOMPARE(rig.spokenNow().size(), 1);

        // Mode 2: switching stops what is audible, then nothing is spoken.
        rig.speech.playAudioData("neural", nullptr);
        QVERIFY(rig.synth->speaking && rig.speech.isPlaying());
        rig.voice.setIsMuted(true);
        QVERIFY(rig.voice.isMuted());
        QVERIFY(!rig.synth->speaking);
        QVERIFY(!rig.speech.isPlaying());
        rig.quietFor(20);
        rig.voice.speak(QStringLiteral("Ciao"));
        rig.voice.speakAlert(QStringLiteral("Autovelox ancora"));
        rig.voice.speakManeuver(QStringLiteral("Gira"), 40, 2);
        QCOMPARE(rig.spokenNow().size(), 1);

        // Stored, flushed, read afresh.
        QCOMPARE(UserDefaults(rig.env.paths().defaultsFile()).integerForKey(QString::fromLatin1(kPrefVoiceGuidanceMode)), 2);
        rig.env.defaults().setInteger(QString::fromLatin1(kPrefVoiceGuidanceMode), 0);
        QVERIFY(!rig.voice.isMuted());
        QCOMPARE(posted, 2);
    }

    void cycleAndTitles_data()
    {
        QTest::addColumn<int>("stored");
        QTest::addColumn<int>("next");
        QTest::addColumn<QString>("titleIt");
        QTest::addColumn<QString>("titleEn");
        QTest::addColumn<QString>("icon");
        QTest::newRow("0") << 0 << 1 << "Voce Completa" << "All Voice" << "🔊";
        QTest::newRow("1") << 1 << 2 << "Solo Allerte" << "Alerts Only" << "⚠️";
        QTest::newRow("2") << 2 << 0 << "Disattivata" << "Muted" << "🔇";
        QTest::newRow("7") << 7 << 0 << "Solo Allerte" << "Alerts Only" << "⚠️";
    }
    void cycleAndTitles()
    {
        QFETCH(int, stored);
        QFETCH(int, next);
        QFETCH(QString, titleIt);
        QFETCH(QString, titleEn);
        QFETCH(QString, icon);
        VoiceRig rig;
        rig.env.defaults().setInteger(QString::fromLatin1(kPrefVoiceGuidanceMode), stored);
        QCOMPARE(rig.voice.currentModeTitle(), titleIt);
        QCOMPARE(rig.voice.currentModeIcon(), icon);
        rig.localization.setLanguageOverride(QStringLiteral("en"));
        QCOMPARE(rig.voice.currentModeTitle(), titleEn);

        QObject observer;
        int posted = 0;
        rig.env.notifications().addObserver(&observer, QString::fromLatin1(kVoiceGuidanceModeChangedNotification),
                                            [&](const Notification &) { ++posted; });
        rig.voice.cycleVoiceMode();
        QCOMPARE(rig.voice.voiceMode(), next);
        QCOMPARE(posted, 1);
    }

    void neuralVoicePlaysServerAudio()
    {
        VoiceRig rig;
        rig.speech.setIsExternalTTSEnabled(true);
        rig.speech.setSelectedVoice(QStringLiteral("onyx"));
        rig.server.on("POST", "/v1/audio/speech", FixtureHttpServer::text("neural-mp3", 200, "audio/mpeg"));
        rig.voice.speak(QStringLiteral("Tra 500 metri, gira a destra"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.players.made, 1, 5000);
        QCOMPARE(rig.players.last->data, QByteArray("neural-mp3"));
        const QJsonObject body = QJsonDocument::fromJson(rig.server.requests().first().body).object();
        QCOMPARE(body.value("input").toString(), QStringLiteral("Tra 500 metri, gira a destra"));
        QCOMPARE(body.value("voice").toString(), QStringLiteral("onyx"));
        QVERIFY(rig.spokenNow().isEmpty());
    }

    void neuralFailureFallsBackToLocal_data()
    {
        QTest::addColumn<FixtureHttpServer::Response>("response");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("waitMs");
        QTest::newRow("500") << FixtureHttpServer::text("down", 500) << "Errore sintesi audio TTS" << 5000;
        QTest::newRow("empty-200") << FixtureHttpServer::text("", 200, "audio/mpeg") << "Errore sintesi audio TTS" << 5000;
        FixtureHttpServer::Response hang;
        hang.failure = FixtureHttpServer::Failure::Hang;
        QTest::newRow("timeout-4s") << hang << "" << 9000;
    }
    void neuralFailureFallsBackToLocal()
    {
        QFETCH(FixtureHttpServer::Response, response);
        QFETCH(QString, reason);
        QFETCH(int, waitMs);
        VoiceRig rig;
        rig.speech.setIsExternalTTSEnabled(true);
        rig.server.on("POST", "/v1/audio/speech", response);
        LogCapture logs;
        QElapsedTimer timer;
        timer.start();
        rig.voice.speak(QStringLiteral("Autovelox tra 300 metri"));
        QTRY_COMPARE_WITH_TIMEOUT(rig.synth->texts(), QStringList{"Autovelox tra 300 metri"}, waitMs);
        if (waitMs > 5000)
            qInfo("synthesis gave up after %lld ms", timer.elapsed());
        const QString prefix = QStringLiteral("[VoiceGuidanceService] Fallback su sintetizzatore locale per errore TTS esterno: ");
        QVERIFY2(logs.contains(prefix + reason), qPrintable(logs.lines().join(QLatin1Char('\n'))));
        QCOMPARE(rig.players.made, 0);
    }

    void staleNeuralAnswersDropped_data()
    {
        QTest::addColumn<QString>("interruption"); // "newer" sentence or "mute"
        QTest::addColumn<bool>("serverFails");
        QTest::newRow("newer-failure") << "newer" << true;
        QTest::newRow("newer-success") << "newer" << false;
        QTest::newRow("mute-failure") << "mute" << true;
        QTest::newRow("mute-success") << "mute" << false;
        QTest::newRow("reset-success") << "reset" << false;
    }
    void staleNeuralAnswersDropped()
    {
        QFETCH(QString, interruption);
        QFETCH(bool, serverFails);
        VoiceRig rig;
        rig.speech.setIsExternalTTSEnabled(true);
        // The first sentence's answer comes late; the newer one's at once.
        rig.server.setHandler([serverFails](const FixtureHttpServer::Request &req) {
            FixtureHttpServer::Response r = serverFails ? FixtureHttpServer::text("err", 502)
                                                        : FixtureHttpServer::text("audio:" + req.body, 200, "audio/mpeg");
            if (req.body.contains("Prima"))
                r.delayMs = 300;
            if (req.body.contains("Marcatore"))
                r.delayMs = 600;
            return r;
        });
        rig.voice.speak(QStringLiteral("Prima frase"));
        QVERIFY(rig.server.waitForRequests(1));
        if (interruption == QLatin1String("newer")) {
            rig.env.clock().advance(1);
            rig.voice.speak(QStringLiteral("Seconda frase"));
        } else if (interruption == QLatin1String("mute")) {
            rig.voice.setVoiceMode(2);
        } else {
            rig.voice.resetManeuverTracking();
        }
        // A marker answered after the slow one: once its completion ran, so has the slow one's
        // (one worker thread hands answers over in order).
        bool markerDone = false;
        rig.speech.synthesizeSpeech(QStringLiteral("Marcatore"), QString(),
                                    [&](const std::optional<QByteArray> &, const std::optional<Error> &) { markerDone = true; });
        QTRY_VERIFY_WITH_TIMEOUT(markerDone, 5000);
        const QStringList heard = rig.spokenNow();
        if (interruption == QLatin1String("newer")) {
            if (serverFails) {
                QCOMPARE(heard, QStringList{"Seconda frase"});
                QCOMPARE(rig.players.made, 0);
            } else {
                QVERIFY(heard.isEmpty());
                QCOMPARE(rig.players.made, 1);
                QVERIFY(rig.players.last->data.contains("Seconda"));
            }
        } else {
            QVERIFY(heard.isEmpty());
            QCOMPARE(rig.players.made, 0);
        }
    }
};

TREVALO_TEST(VoiceGuidanceServiceTest)
#include "test_voiceguidance.moc"
