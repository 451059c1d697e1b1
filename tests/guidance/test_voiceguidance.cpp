/*
 * Checks when the navigator speaks, what it says, and which of two competing sentences wins. Tests
 * feed maneuver frames, alerts and plain messages to the voice service. It passes the text to a
 * fake local synthesiser or, with external speech switched on, to a fixture HTTP server whose
 * audio reaches a fake player. Guidance timing runs on a fake clock that the tests advance, while
 * server answers are awaited in real time. Local speech starts on a later turn of the event loop,
 * so a test must let the loop run before it looks at the result.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "speech/speechfakes.h"

#include "guidance/voiceguidanceservice.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "routing/instructiontext.h"
#include "routing/routeinfo.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <cmath>

namespace {

// The voice with a fake local synthesiser, fake audio, the fake clock and a fixture speech server.
struct VoiceRig {
    using LocalVoice = std::function<std::unique_ptr<SpeechSynthesizer>(Clock &)>;

    // Members are built in this order, and later ones hold on to earlier ones: the environment
    // takes the server's address, the speech service takes the localization and both providers,
    // and the voice takes the speech service. Destruction runs the other way, so the voice goes
    // first.
    FixtureHttpServer server;
    TestEnv env{server.baseUrl()};
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FakeRecorderProvider recorders;
    FakePlayerProvider players;
    AISpeechService speech{env.env(), localization, recorders, players};
    // Has to stay above the voice. The constructor sets this pointer while it initialises the
    // voice, and a member declared after the voice would be reset to null by its own initialiser
    // afterwards.
    FakeSynthesizer *synth = nullptr; // null when the rig was given another local voice
    VoiceGuidanceService voice;

    // What the voice started, with the media time and the distance of the frame it started in.
    struct Heard {
        SpokenSentence sentence;
        double at;
        double distance;
    };
    // In order of start. The distance comes from the field below, which the drive helpers keep up
    // to date; a test that calls speakManeuver directly records whatever was left there, 0 at
    // first.
    QList<Heard> heard;
    double distance = 0.0;

    // With a local voice of its own, a test must not use timedVoice, spokenNow or quietFor,
    // because they dereference the fake synthesiser, which then stays null.
    explicit VoiceRig(const QString &language = QStringLiteral("it"), const LocalVoice &local = {})
        : voice(env.env(), localization, speech, local ? local(env.clock()) : fakeVoice())
    {
        localization.setLanguageOverride(language);
        voice.setSentenceStartedHandler(
            [this](const SpokenSentence &s) { heard.append({s, env.clock().mediaTime(), distance}); });
    }
    // Ownership goes to the voice service; the raw pointer is kept so that tests can steer and
    // read the fake. It is valid as long as the service keeps that synthesiser.
    std::unique_ptr<SpeechSynthesizer> fakeVoice()
    {
        synth = new FakeSynthesizer;
        return std::unique_ptr<SpeechSynthesizer>(synth);
    }
    // Sentences end by themselves, 0.07 s per character of media time.
    void timedVoice() { synth->clock = &env.clock(); }

    // Local utterances start on the next turn of the main loop.
    void settle()
    {
        // Several turns, because handling one event can post another. Without them a sentence just
        // accepted would not yet show in the synthesiser's texts.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }
    // Returns the texts since the rig was made, not just the new ones, so tests compare the whole
    // history or its growing size.
    QStringList spokenNow()
    {
        settle();
        return synth->texts();
    }
    // The previous sentence has ended and enough time passed for any repetition rule.
    void quietFor(double seconds)
    {
        // Settling comes first so that a waiting utterance starts now. Otherwise it would start
        // after the flag was cleared and leave the voice busy again.
        settle();
        synth->speaking = false;
        env.clock().advance(seconds);
    }
    // Navigation frames at 30 Hz towards step `step`'s maneuver, from `from` metres at `speed`
    // m/s for `seconds`; `before(elapsed)` runs before each frame.
    void drive(quint32 step, const QString &instruction, double from, double speed, double seconds,
               const std::function<void(double elapsed)> &before = {})
    {
        // The distance is a member, so the callback can read the value of the frame about to be
        // sent. After the loop it is one frame past the last one sent, and another drive can
        // continue from it without repeating a frame.
        distance = from;
        // Rounded rather than cut off, because a product such as 1.9 * 30 can come out slightly
        // below 57 and would lose a frame.
        for (int frame = 0; frame < int(std::lround(seconds * 30)); ++frame) {
            if (before)
                before(frame / 30.0);
            // This form passes no speed, so the tests using it work with the fixed opening
            // distances of 1200, 600, 250 and 45 m.
            voice.speakManeuver(instruction, distance, step);
            settle();
            env.clock().advance(1.0 / 30);
            distance -= speed / 30;
        }
    }
    // The same with the frames the navigator gives: the step, the speed and the step after it.
    void driveAt(quint32 index, const ManeuverStep &step, const ManeuverStep *next, double from, double speed,
                 double seconds, const std::function<void(double elapsed)> &before = {})
    {
        distance = from;
        for (int frame = 0; frame < int(std::lround(seconds * 30)); ++frame) {
            if (before)
                before(frame / 30.0);
            // The speed lets windows open earlier on fast roads, and the following step lets a
            // "now" mention it. A null pointer means there is no following step.
            voice.speakManeuver(step, distance, index, speed, next);
            settle();
            env.clock().advance(1.0 / 30);
            distance -= speed / 30;
        }
    }
    // Reads the recorded starts and not the fake synthesiser, so it works with any local voice. It
    // doesn't run the event loop itself.
    QStringList heardTexts() const
    {
        QStringList t;
        for (const Heard &h : heard)
            t << h.sentence.text;
        return t;
    }
};

} // namespace

// Each test or data row builds its own rig, so no spoken history, step or mode carries over from
// one case to the next.
class VoiceGuidanceServiceTest : public QObject {
    Q_OBJECT
private slots:
    // The rows probe both edges of the windows. The opening distance belongs to the window, the
    // closing one doesn't: 1200 speaks and 1200.5 is silent, 750.01 speaks and 750 is silent.
    // Between 750 and 600, 350 and 250, and 100 and 45 nothing is due.
    void announcementWindows_data()
    {
        QTest::addColumn<double>("distance");
        QTest::addColumn<QString>("expected"); // empty: nothing
        QTest::newRow("1200") << 1200.0 << "Tra circa un chilometro, gira a destra";
        QTest::newRow("1200.5") << 1200.5 << "";
        QTest::newRow("1000") << 1000.0 << "Tra circa un chilometro, gira a destra";
        // The text gives the rounded remaining distance, not the name of the window. This frame is
        // still in the 1000 m window, yet 750.01 rounds to 800.
        QTest::newRow("750.01") << 750.01 << "Tra 800 metri, gira a destra";
        QTest::newRow("750") << 750.0 << "";
        QTest::newRow("600") << 600.0 << "Tra 600 metri, gira a destra";
        QTest::newRow("520") << 520.0 << "Tra 500 metri, gira a destra";
        QTest::newRow("420") << 420.0 << "Tra 400 metri, gira a destra";
        QTest::newRow("350") << 350.0 << "";
        QTest::newRow("250") << 250.0 << "Tra 250 metri, gira a destra";
        QTest::newRow("210") << 210.0 << "Tra 200 metri, gira a destra";
        QTest::newRow("130") << 130.0 << "Tra 150 metri, gira a destra";
        QTest::newRow("100") << 100.0 << "";
        QTest::newRow("45") << 45.0 << "Ora, gira a destra";
        QTest::newRow("10.5") << 10.5 << "Ora, gira a destra";
        QTest::newRow("10") << 10.0 << "";
        QTest::newRow("0") << 0.0 << "";
        // Not a number compares false with any limit, so it must not be taken for a distance
        // inside a window.
        QTest::newRow("nan") << qQNaN() << "";
    }
    void announcementWindows()
    {
        QFETCH(double, distance);
        QFETCH(QString, expected);
        VoiceRig rig;
        // One frame on a fresh rig: the result depends on the distance alone, not on an earlier
        // frame or a repetition rule.
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), distance, 3);
        QCOMPARE(rig.spokenNow(), expected.isEmpty() ? QStringList() : QStringList{expected});
    }

    // A window speaks on its first frame and then stays silent for that step. Here 1150, 590, 200
    // and 40 speak. The other distances fall in a window already used, in a gap such as 700, or
    // below the last window, as 5 does.
    void onePerWindowPerStep()
    {
        VoiceRig rig;
        const QString turn = QStringLiteral("Gira a sinistra");
        // Frames of one maneuver: each window speaks once however many frames fall into it.
        for (double d : {1150.0, 1100.0, 900.0, 760.0, 700.0, 590.0, 400.0, 200.0, 120.0, 40.0, 20.0, 11.0, 5.0}) {
            rig.voice.speakManeuver(turn, d, 1);
            rig.quietFor(5);
        }
        QCOMPARE(rig.spokenNow(), QStringList({"Tra circa un chilometro, gira a sinistra", "Tra 600 metri, gira a sinistra",
                                                "Tra 200 metri, gira a sinistra", "Ora, gira a sinistra"}));

        // A new step re-arms every window; going back to the old index counts as new too.
        rig.quietFor(20);
        // The 900 m frame of step 2 is the fifth sentence and 850 adds none, as it is in the same
        // window. Returning to step 1 at 800 gives the sixth, so the service remembers just the
        // current step and not the ones before. The long quiet periods keep the repetition rules
        // from deciding the result.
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
        // 790 m rounds to "800 metri" like the sentence before it, so the new sentence must come
        // from the reset and not from a changed distance.
        rig.voice.speakManeuver(turn, 790, 1);
        QCOMPARE(rig.spokenNow().size(), 7);
    }

    void skippedWindowIsNeverSpoken()
    {
        VoiceRig rig;
        // A maneuver 700 m after the previous one: its first frame is already below 750 m.
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 700, 5);
        // 700 and 650 both lie in the gap between 750 and 600. The 1000 m window has closed and is
        // not made up for; speech starts again when the next window opens.
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 650, 5);
        QVERIFY(rig.spokenNow().isEmpty());
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 600, 5);
        QCOMPARE(rig.spokenNow(), QStringList{"Tra 600 metri, gira a destra"});
    }

    // The introduction follows the chosen language, while the instruction itself is passed in
    // ready made and isn't translated. An English voice therefore reads an English distance
    // followed by the Italian words given here.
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
        // 180 m is rounded to 200. The capitals in the middle of the instruction are there to show
        // that the whole text is put in lower case, not just its first letter.
        rig.voice.speakManeuver(QStringLiteral("Gira a destra") + QStringLiteral(" su ") + QStringLiteral("Via Giuseppe VERDI"), 180, 0);
        // Takes the introduction from the row, up to and including the comma and its space, and
        // adds the instruction in lower case.
        const QString lowered = expected.left(expected.indexOf(QLatin1Char(',')) + 2)
            + QStringLiteral("gira a destra su via giuseppe verdi");
        QCOMPARE(rig.spokenNow(), QStringList{lowered});
        QCOMPARE(rig.synth->spoken.first().language, language == QLatin1String("it") ? QStringLiteral("it-IT") : QStringLiteral("en-US"));
        QCOMPARE(rig.synth->spoken.first().rateMultiplier, 0.95);
        QCOMPARE(rig.synth->spoken.first().pitchMultiplier, 1.0);
        QCOMPARE(rig.synth->spoken.first().volume, 1.0);
    }

    // Two separate rules for plain messages. The same text is dropped even in silence at 14.9 s
    // and is allowed at 16 s. A different text has to wait just while the first is audible, and
    // only for a while: it is dropped at 3.4 s, but at 4 s it cuts the first one off.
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
        // Set after spokenNow has let the first message start, since that start marks the fake as
        // speaking.
        rig.synth->speaking = firstStillAudible;
        rig.env.clock().advance(gap);
        // Remembered because the first message may already have caused a stop; the difference
        // counts what the second one did.
        const int stopsBefore = rig.synth->stops;
        rig.voice.speak(second);
        QCOMPARE(rig.spokenNow().size(), spoken ? 2 : 1);
        // A spoken message cuts off the one still audible.
        QCOMPARE(rig.synth->stops - stopsBefore, spoken && firstStillAudible ? 1 : 0);
    }

    // Applies the rule for a different text to audio from the server: playing audio has to count
    // as speaking, or the second message would talk over the first.
    void playingNeuralAudioCountsAsSpeaking()
    {
        VoiceRig rig;
        rig.speech.setIsExternalTTSEnabled(true);
        rig.server.on("POST", "/v1/audio/speech", FixtureHttpServer::text("mp3", 200, "audio/mpeg"));
        rig.voice.speak(QStringLiteral("Percorso trovato"));
        // The answer takes real time, but the fake clock stands still meanwhile. The message is
        // therefore still 0 s old when the clock is first advanced.
        QTRY_VERIFY_WITH_TIMEOUT(rig.speech.isPlaying(), 5000);
        QVERIFY(rig.voice.isSpeakingOrPlaying());
        rig.env.clock().advance(2);
        rig.voice.speak(QStringLiteral("Altro"));
        QCOMPARE(rig.server.requestCount(), 1); // dropped while the first is audible
        // Now 4 s after the first message, beyond the time for which an audible one holds back
        // another. The same text that was dropped at 2 s is accepted.
        rig.env.clock().advance(2);
        rig.voice.speak(QStringLiteral("Altro"));
        QVERIFY(!rig.speech.isPlaying()); // cut off
        QTRY_COMPARE_WITH_TIMEOUT(rig.server.requestCount(), 2, 5000);
    }

    // Each window opens at its distance or at its lead time at the speed, whichever comes first,
    // and says the distance that remains, rounded.
    void windowsAtSpeed_data()
    {
        QTest::addColumn<double>("kmh");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QList<double>>("opens"); // metres before the maneuver: 1000, 500, 200, now
        QTest::addColumn<QStringList>("texts");
        const QString turn = QStringLiteral(", gira a destra");
        QTest::newRow("30 km/h: the distances") << 30.0 << "it" << QList<double>{1200, 600, 250, 45}
                                                << QStringList{"Tra circa un chilometro" + turn, "Tra 600 metri" + turn,
                                                               "Tra 250 metri" + turn, "Ora" + turn};
        QTest::newRow("50 km/h: the now at 4 s") << 50.0 << "it" << QList<double>{1200, 600, 250, 50.0 / 3.6 * 4}
                                                 << QStringList{"Tra circa un chilometro" + turn, "Tra 600 metri" + turn,
                                                                "Tra 250 metri" + turn, "Ora" + turn};
        // At 25 m/s the lead times of 45, 24, 12 and 4 s give 1125, 600, 300 and 100 m. The larger
        // of lead and fixed distance counts, so the first window stays at 1200, the second is the
        // same by both measures, and the last two open earlier than 250 and 45.
        QTest::newRow("90 km/h") << 90.0 << "it" << QList<double>{1200, 600, 300, 100}
                                 << QStringList{"Tra circa un chilometro" + turn, "Tra 600 metri" + turn,
                                                "Tra 300 metri" + turn, "Ora" + turn};
        // About 36.1 m/s, where each lead time beats its fixed distance: 1625, 867, 433 and 144 m.
        // Rounding turns the first three into 1.5 km, 900 m and 400 m.
        const double v = 130.0 / 3.6;
        QTest::newRow("130 km/h") << 130.0 << "it" << QList<double>{45 * v, 24 * v, 12 * v, 4 * v}
                                  << QStringList{"Tra 1,5 chilometri" + turn, "Tra 900 metri" + turn,
                                                 "Tra 400 metri" + turn, "Ora" + turn};
        const double fast = 150.0 / 3.6; // the 500 m window opens at 1 km
        QTest::newRow("150 km/h") << 150.0 << "it" << QList<double>{45 * fast, 24 * fast, 12 * fast, 4 * fast}
                                  << QStringList{"Tra 2 chilometri" + turn, "Tra circa un chilometro" + turn,
                                                 "Tra 500 metri" + turn, "Ora" + turn};
        QTest::newRow("130 km/h, English") << 130.0 << "en" << QList<double>{45 * v, 24 * v, 12 * v, 4 * v}
                                           << QStringList{"In 1.5 kilometers, gira a destra", "In 900 meters, gira a destra",
                                                          "In 400 meters, gira a destra", "Now, gira a destra"};
    }
    void windowsAtSpeed()
    {
        QFETCH(double, kmh);
        QFETCH(QString, language);
        QFETCH(QList<double>, opens);
        QFETCH(QStringList, texts);
        VoiceRig rig(language);
        // Sentences must end by themselves here. One that stayed audible would hold back the
        // windows that follow.
        rig.timedVoice();
        ManeuverStep step;
        step.instruction = QStringLiteral("Gira a destra");
        const double speed = kmh / 3.6;
        // Starts beyond the widest opening in the rows, 1875 m at 150 km/h, and runs down to the
        // maneuver, so the moment of opening is seen for each window.
        rig.driveAt(2, step, nullptr, 2500, speed, 2500 / speed);
        QCOMPARE(rig.heardTexts(), texts);
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(rig.heard[i].sentence.window, i);
            QVERIFY(std::fabs(VoiceGuidanceService::windowOpens(i, speed) - opens[i]) < 1e-9);
            // Said on the first frame inside the window.
            QVERIFY2(rig.heard[i].distance <= opens[i] + 1e-6 && rig.heard[i].distance > opens[i] - speed / 30 - 1e-6,
                     qPrintable(QStringLiteral("window %1 at %2 m").arg(i).arg(rig.heard[i].distance)));
        }
    }

    // The rounding step grows with the distance: 44 goes to a multiple of 10, 140 to one of 50,
    // 433 and 867 to hundreds, and from about a kilometre on to multiples of 500. Hence 1625
    // becomes 1500 and 2300 becomes 2500, while 1250, exactly between 1000 and 1500, takes the
    // lower value.
    void spokenDistances_data()
    {
        QTest::addColumn<double>("metres");
        QTest::addColumn<double>("spoken");
        QTest::newRow("44") << 44.0 << 40.0;
        QTest::newRow("140") << 140.0 << 150.0;
        QTest::newRow("433") << 433.0 << 400.0;
        QTest::newRow("867") << 867.0 << 900.0;
        QTest::newRow("960") << 960.0 << 1000.0;
        QTest::newRow("1250, half-way down") << 1250.0 << 1000.0;
        QTest::newRow("1625") << 1625.0 << 1500.0;
        QTest::newRow("2300") << 2300.0 << 2500.0;
    }
    void spokenDistances()
    {
        QFETCH(double, metres);
        QFETCH(double, spoken);
        QCOMPARE(VoiceGuidanceService::spokenDistance(metres), spoken);
    }

    // A camera warning that starts 1 s before a right turn's "now" at 63 km/h: the "now" cuts it
    // short and is said in its window; the warning is said again once the maneuver is behind.
    void nowCutsAnAlertShortAndItIsSaidAgain()
    {
        VoiceRig rig;
        rig.timedVoice();
        const QString alert = QStringLiteral("Attenzione, autovelox tra 300 metri, limite 50"); // 3.3 s
        ManeuverStep step;
        step.instruction = QStringLiteral("Gira a destra");
        const double speed = 63.0 / 3.6;
        // 63 km/h is 17.5 m/s, so four seconds of lead open the window at 70 m rather than at the
        // fixed 45.
        const double opens = VoiceGuidanceService::windowOpens(3, speed);
        QCOMPARE(opens, 4 * speed);
        bool alerted = false;
        // Starts two seconds before the opening, at 105 m. The alert goes in one second later, at
        // 87.5 m, and the "now" is due a second after that. Eight seconds carry the frames well
        // past the maneuver, which leaves room for the repeated alert.
        rig.driveAt(4, step, nullptr, opens + speed * 2.0, speed, 8, [&](double) {
            // The callback runs before the frame is sent, so the alert reaches the service ahead
            // of the maneuver at the same distance. The flag keeps later frames from raising it
            // again.
            if (!alerted && rig.distance <= opens + speed) {
                alerted = true;
                QVERIFY(rig.voice.speakAlert(alert));
            }
        });
        QCOMPARE(rig.heardTexts(), (QStringList{alert, "Ora, gira a destra", alert}));
        const VoiceRig::Heard &turn = rig.heard[1];
        QCOMPARE(SpokenSentence::windowName(turn.sentence.window), QStringLiteral("now"));
        // The tolerance is one and a half frames, since both sentences can start only on a frame.
        QVERIFY2(std::fabs(turn.at - rig.heard[0].at - 1.0) < 0.05, qPrintable(QString::number(turn.at - rig.heard[0].at)));
        QVERIFY(turn.distance <= opens && turn.distance > opens - speed / 30 - 1e-6);
        // Exactly one stop also shows that the repeated warning waited for silence and did not cut
        // off the turn.
        QCOMPARE(rig.synth->stops, 1); // the warning was cut short
        // Again after the window: the maneuver is behind.
        QVERIFY2(rig.heard[2].distance <= VoiceGuidanceService::windowCloses(3, speed),
                 qPrintable(QString::number(rig.heard[2].distance)));
        QCOMPARE(rig.heard[2].sentence.kind, SpokenSentence::Kind::Alert);
    }

    // An alert that comes while a maneuver is said waits for its end; one that would start inside
    // a "now" window waits until the window has passed, even once the "now" has been said.
    // speakAlert accepts both.
    void alertWaitsForTheManeuver_data()
    {
        QTest::addColumn<QString>("turn");
        QTest::addColumn<double>("from"); // metres, at 5 m/s
        QTest::addColumn<double>("alertAt");
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("untilWindowEnds");
        // The sentence has 54 characters and lasts 3.78 s from the first frame. The alert comes
        // after 1 s, so it waits for the end of speech and not for a distance.
        QTest::newRow("the 200 m window being said") << "Gira a destra su Via Giuseppe Garibaldi" << 240.0 << 1.0
                                                   << "Tra 250 metri, gira a destra su via giuseppe garibaldi" << false;
        // The sentence has 66 characters and is over after 4.62 s, so the alert at 5 s meets
        // silence. It still has to wait, because 19 m is inside the window; the frames reach 10 m
        // after 34 / 5 = 6.8 s.
        QTest::newRow("inside the now window, the now said") << "Alla rotonda prendi la terza uscita su Via Giuseppe Garibaldi"
                                                             << 44.0 << 5.0
                                                             << "Ora, alla rotonda prendi la terza uscita su via giuseppe garibaldi"
                                                             << true;
    }
    void alertWaitsForTheManeuver()
    {
        QFETCH(QString, turn);
        QFETCH(double, from);
        QFETCH(double, alertAt);
        QFETCH(QString, said);
        QFETCH(bool, untilWindowEnds);
        VoiceRig rig;
        rig.timedVoice();
        const QString alert = QStringLiteral("Autovelox tra 300 metri");
        bool alerted = false;
        rig.drive(7, turn, from, 5, 8, [&](double elapsed) {
            if (!alerted && elapsed >= alertAt) {
                alerted = true;
                QVERIFY(rig.voice.speakAlert(alert));
            }
        });
        QCOMPARE(rig.heardTexts(), (QStringList{said, alert}));
        // Neither sentence was interrupted; the alert waited in both cases.
        QCOMPARE(rig.synth->stops, 0);
        if (untilWindowEnds) {
            // The alert starts on the first frame at or below 10 m. A frame covers 5 / 30 m here,
            // which gives the lower limit.
            QVERIFY2(rig.heard[1].distance <= 10.0 && rig.heard[1].distance > 10.0 - 5.0 / 30 - 1e-6,
                     qPrintable(QString::number(rig.heard[1].distance)));
        } else {
            // The alert may not start before the sentence has ended, and has to follow within
            // about a frame.
            const double length = 0.07 * rig.heard[0].sentence.text.size();
            const double gap = rig.heard[1].at - rig.heard[0].at;
            QVERIFY2(gap >= length - 1e-9 && gap < length + 0.05, qPrintable(QString::number(gap)));
        }
    }

    // speakAlert tells whether the sentence will be heard.
    void alertResultIsTruthful_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("heard"); // times the alert starts in all
        QTest::newRow("silence") << "silence" << true << 1;
        QTest::newRow("another message audible") << "busy" << false << 0;
        QTest::newRow("same text 5 s ago") << "repeat" << false << 1;
        QTest::newRow("inside a now window") << "now window" << true << 1;
        QTest::newRow("muted") << "muted" << false << 0;
        // Two starts and not three: the first one that was cut short, and one repeat. The second
        // request is accepted because the text is already waiting, but it doesn't queue another
        // copy.
        QTest::newRow("again while cut short and waiting") << "cut" << true << 2;
    }
    // Puts the voice in the named situation, asks once for the alert and then counts its starts,
    // so that the returned value can be held against what was heard.
    void alertResultIsTruthful()
    {
        QFETCH(QString, situation);
        QFETCH(bool, accepted);
        QFETCH(int, heard);
        VoiceRig rig;
        const QString alert = QStringLiteral("Autovelox tra 300 metri");
        if (situation == QLatin1String("busy")) {
            rig.voice.speak(QStringLiteral("Ricalcolo del percorso"));
            rig.settle();
            // The message has to be both audible and recent for the refusal, so the flag is set
            // and the clock moves just one second.
            rig.synth->speaking = true;
            rig.env.clock().advance(1);
        } else if (situation == QLatin1String("repeat")) {
            rig.voice.speakAlert(alert);
            rig.quietFor(5);
        } else if (situation == QLatin1String("now window")) {
            rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 30, 1);
            rig.quietFor(0.5);
            // A second frame in the same window says nothing, but the voice is silent by now and
            // the latest distance is still inside it. The alert is held back by the window alone.
            rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 25, 1);
        } else if (situation == QLatin1String("muted")) {
            rig.voice.setVoiceMode(2);
        } else if (situation == QLatin1String("cut")) {
            rig.voice.speakAlert(alert);
            rig.settle();
            rig.synth->speaking = true;
            rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 40, 1); // cuts it short
            rig.settle();
        }
        QCOMPARE(rig.voice.speakAlert(alert), accepted);
        rig.settle();
        // In these two cases the alert is accepted but waiting. It starts once the sentence has
        // ended and a frame at 5 m shows the maneuver is behind, so without this step the count
        // would be one short.
        if (situation == QLatin1String("now window") || situation == QLatin1String("cut")) {
            rig.quietFor(0.5);
            rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 5, 1); // the window is behind
        }
        rig.settle();
        int count = 0;
        for (const VoiceRig::Heard &h : rig.heard)
            count += h.sentence.text == alert;
        QCOMPARE(count, heard);
    }

    // When the next maneuver follows within about 10 s, the "now" names it too; a "now" of that
    // next maneuver is not said over it.
    void nowNamesTheNextManeuver_data()
    {
        QTest::addColumn<double>("gap"); // metres from this maneuver to the next, at 14 m/s
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("nextType");
        QTest::addColumn<QString>("expected");
        // 100 m at 14 m/s takes about 7.1 s, near enough for both maneuvers to share a sentence.
        // The 200 m row takes about 14.3 s and isn't joined.
        QTest::newRow("7 s") << 100.0 << "it" << "turn" << "Ora, gira a destra su via roma, poi gira a sinistra";
        QTest::newRow("7 s, English") << 100.0 << "en" << "turn" << "Now, turn right onto via roma, then turn left";
        QTest::newRow("14 s") << 200.0 << "it" << "turn" << "Ora, gira a destra su via roma";
        // As close as the first row, but an arrival is not added to the sentence.
        QTest::newRow("the arrival") << 100.0 << "it" << "arrive" << "Ora, gira a destra su via roma";
    }
    void nowNamesTheNextManeuver()
    {
        QFETCH(double, gap);
        QFETCH(QString, language);
        QFETCH(QString, nextType);
        QFETCH(QString, expected);
        VoiceRig rig(language);
        rig.timedVoice();
        const bool italian = language == QLatin1String("it");
        ManeuverStep step;
        step.type = QStringLiteral("turn");
        step.modifier = QStringLiteral("right");
        step.instruction = RouteText::osrmInstruction(step.type, step.modifier, QStringLiteral("Via Roma"), italian);
        // The length of a step is the way from its own maneuver to the next one, so this value
        // decides whether the two are joined.
        step.distance = gap;
        ManeuverStep next;
        next.type = nextType;
        next.modifier = QStringLiteral("left");
        next.instruction = RouteText::osrmInstruction(next.type, next.modifier, QString(), italian);
        // At 14 m/s the "now" opens at 56 m. Starting from 60 it is said about 0.3 s into this
        // one-second drive, and the frames end at 46 m, still inside the window.
        rig.driveAt(3, step, &next, 60, 14, 1.0);
        QCOMPARE(rig.heardTexts(), QStringList{expected});
        // Only the joined sentences go on. The Italian one has 51 characters and lasts about 3.6
        // s, so it is still heard during the next half second of frames, although those are inside
        // the next maneuver's own window.
        if (gap < 150 && nextType == QLatin1String("turn")) {
            // The next maneuver's "now" while the sentence that named it is still heard: not again;
            // once it has ended, the next one's own "now" is said.
            rig.driveAt(4, next, nullptr, 40, 14, 0.5);
            QCOMPARE(rig.heardTexts(), QStringList{expected});
            rig.quietFor(1);
            rig.voice.resetManeuverTracking();
            // Another index after a reset gives the step a fresh "now". With silence before it,
            // nothing is left to hold it back, which shows that the earlier refusal came from the
            // sentence still being heard.
            rig.driveAt(5, next, nullptr, 40, 14, 0.5);
            QCOMPARE(rig.heardTexts().size(), 2);
        }
    }

    // Two roundabouts in a row with the same wording: each is its own maneuver.
    void sameInstructionOnConsecutiveSteps()
    {
        VoiceRig rig;
        rig.timedVoice();
        const QString exit = QStringLiteral("Alla rotonda prendi la seconda uscita");
        // Starts inside the "now" window, so the first sentence comes at once. The next drive
        // begins at 85 m, in the gap above that window, and needs 4 s to reach 45. Together with
        // the 1.9 s here that makes about 5.9 s between the two.
        rig.drive(3, exit, 44, 10, 1.9);
        rig.drive(4, exit, 85, 10, 5); // its "now" opens 6 s after the first
        QCOMPARE(rig.heard.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(rig.heard[i].sentence.text, QStringLiteral("Ora, alla rotonda prendi la seconda uscita"));
            // The step index proves that the second sentence belongs to the second roundabout. By
            // text alone it would look like a repetition within 15 s.
            QCOMPARE(rig.heard[i].sentence.stepIndex, quint32(3 + i));
        }
        const double gap = rig.heard[1].at - rig.heard[0].at;
        QVERIFY2(std::fabs(gap - 6.0) < 0.1, qPrintable(QString::number(gap)));
    }

    // A window refused while another message is audible is tried again by the next frames.
    void refusedWindowRetried()
    {
        VoiceRig rig;
        QVERIFY(rig.voice.speak(QStringLiteral("Ricalcolo del percorso")));
        rig.settle();
        rig.env.clock().advance(1);
        // A refusal must not mark the window as used. If it did, the frame at 230 m below would
        // stay silent and the driver would miss the announcement.
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 240, 2);
        QCOMPARE(rig.spokenNow().size(), 1); // refused: the message started 1 s ago is audible
        rig.synth->speaking = false;
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 230, 2);
        QCOMPARE(rig.spokenNow(), (QStringList{"Ricalcolo del percorso", "Tra 250 metri, gira a destra"}));
        rig.quietFor(1);
        // Once said, the window is used up and further frames inside it add nothing.
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 220, 2);
        QCOMPARE(rig.spokenNow().size(), 2);
    }

    void identicalAlertDropped_data()
    {
        QTest::addColumn<double>("gap");
        QTest::addColumn<bool>("maneuverBetween");
        QTest::addColumn<bool>("spoken");
        QTest::newRow("10 s") << 10.0 << false << false;
        QTest::newRow("10 s, a maneuver between") << 10.0 << true << false;
        QTest::newRow("16 s") << 16.0 << false << true;
    }
    // The gap is split in two so that a maneuver can fit in the middle. In that row the alert is
    // no longer the latest sentence, and it must still be recognised as a repetition.
    void identicalAlertDropped()
    {
        QFETCH(double, gap);
        QFETCH(bool, maneuverBetween);
        QFETCH(bool, spoken);
        VoiceRig rig;
        const QString alert = QStringLiteral("Attenzione, controllo della velocità a 300 metri. Limite 50 chilometri orari.");
        QVERIFY(rig.voice.speakAlert(alert));
        rig.quietFor(gap / 2);
        if (maneuverBetween) {
            rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 40, 1);
            QCOMPARE(rig.spokenNow().size(), 2);
        }
        rig.quietFor(gap / 2);
        QCOMPARE(rig.voice.speakAlert(alert), spoken);
        QCOMPARE(rig.spokenNow().count(alert), spoken ? 2 : 1);
    }

    // Neural audio still missing when the "now" window's 1.5 s are up: the local voice says it at
    // once and the late audio is never played.
    void lateNeuralAudioSpokenLocally()
    {
        // Two clocks are at work: the frames run on the fake clock and pass quickly, while the
        // server holds back its answers for about three real seconds. The 1.5 s limit is reached
        // on the fake clock long before any audio arrives.
        VoiceRig rig;
        rig.timedVoice();
        rig.speech.setIsExternalTTSEnabled(true);
        rig.server.setHandler([](const FixtureHttpServer::Request &req) {
            FixtureHttpServer::Response r = FixtureHttpServer::text("audio:" + req.body, 200, "audio/mpeg");
            // The marker is answered 300 ms after the sentence, so when its callback runs the late
            // audio has already been delivered.
            r.delayMs = req.body.contains("Marcatore") ? 3300 : 3000;
            return r;
        });
        LogCapture logs;
        rig.drive(2, QStringLiteral("Gira a sinistra"), 44, 10, 2);
        QCOMPARE(rig.synth->texts(), QStringList{"Ora, gira a sinistra"});
        QCOMPARE(rig.heard.size(), 1);
        // The drive advanced the clock by 2 s, so taking that off the present time gives its
        // start. The first frame, at 44 m, already asked for the "now".
        const double waited = rig.heard[0].at - (rig.env.clock().mediaTime() - 2.0);
        QVERIFY2(std::fabs(waited - 1.5) < 0.05, qPrintable(QString::number(waited)));
        // After 1.5 s at 10 m/s about 29 m remain, so the local voice still speaks inside the
        // window.
        QVERIFY(rig.heard[0].distance > 10);
        QVERIFY(logs.contains(QStringLiteral("[VoiceGuidanceService] Audio neurale in ritardo")));

        // The late answer arrives before the marker's, and is dropped.
        bool markerDone = false;
        // Goes straight to the speech service, past the guidance, and the callback merely sets a
        // flag. The marker's audio therefore never reaches a player, and the count below is about
        // the late sentence.
        rig.speech.synthesizeSpeech(QStringLiteral("Marcatore"), QString(),
                                    [&](const std::optional<QByteArray> &, const std::optional<Error> &) { markerDone = true; });
        QTRY_VERIFY_WITH_TIMEOUT(markerDone, 10000);
        rig.settle();
        QCOMPARE(rig.server.requestCount(), 2);
        QCOMPARE(rig.players.made, 0);
        QCOMPARE(rig.heard.size(), 1);
    }

    // A wall clock set by the network mid-drive: the rules run on media time.
    void wallClockStepsChangeNothing_data()
    {
        QTest::addColumn<double>("step");
        QTest::newRow("unchanged") << 0.0;
        QTest::newRow("back 1 h") << -3600.0;
        QTest::newRow("forward 1 h") << 3600.0;
    }
    void wallClockStepsChangeNothing()
    {
        QFETCH(double, step);
        VoiceRig rig;
        rig.timedVoice();
        const QString alert = QStringLiteral("Autovelox tra 300 metri");
        const QString turn = QStringLiteral("Gira a destra su Via Roma");
        // 20 m/s through the 500 m (at once), 200 m (17.5 s) and now (27.75 s) windows, alerts at
        // 6, 14 and 22 s; the clock is set 10 s in.
        const auto at = [](double t, double mark) { return std::fabs(t - mark) < 1e-6; };
        // On media time the alert at 14 s is 8 s after the first and the one at 22 s is 16 s after
        // it, on either side of the 15 s limit. Measured by a wall clock put forward an hour, the
        // second would seem over an hour late and be spoken; put back, the third could seem to
        // come before the first.
        rig.drive(1, turn, 600, 20, 30, [&](double t) {
            if (at(t, 6) || at(t, 14) || at(t, 22))
                rig.voice.speakAlert(alert);
            if (at(t, 10))
                rig.env.clock().stepWallClock(step);
        });
        QStringList said;
        for (const VoiceRig::Heard &h : rig.heard)
            said << h.sentence.text;
        // The alert at 14 s repeats the one at 6 s and is dropped; the one at 22 s is spoken.
        QCOMPARE(said, (QStringList{"Tra 600 metri, gira a destra su via roma", alert, "Tra 250 metri, gira a destra su via roma",
                                    alert, "Ora, gira a destra su via roma"}));
    }

    // A dead local voice is restarted once a minute while frames come.
    void deadLocalVoiceRestartedEveryMinute()
    {
        VoiceRig rig;
        // With no voice available, the frames themselves drive the restart attempts. 2000 m is
        // outside the windows, so no sentence is involved.
        rig.synth->available = false;
        for (int s = 0; s < 150; ++s) {
            rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 2000, 1);
            rig.env.clock().advance(1);
        }
        // 150 s hold two full minutes. There is no attempt on the first frame, which would have
        // made it three.
        QCOMPARE(rig.synth->restarts, 2);
        rig.synth->available = true;
        // One frame with the voice available starts the minute afresh. Counted from the second
        // restart at about 120 s, the next attempt would fall within the 59 s that follow, and the
        // count would no longer be two.
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 2000, 1);
        rig.synth->available = false;
        for (int s = 0; s < 59; ++s) {
            rig.env.clock().advance(1);
            rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 2000, 1);
        }
        QCOMPARE(rig.synth->restarts, 2);
        // Takes the outage past a full minute, so the next frame tries again.
        rig.env.clock().advance(2);
        rig.voice.speakManeuver(QStringLiteral("Gira a destra"), 2000, 1);
        QCOMPARE(rig.synth->restarts, 3);
    }

    // The real local voice whose engine takes 8 s to start: what the guidance said meanwhile is
    // said once the engine is up, nothing is lost and nothing said twice.
    void slowLocalEngineStart()
    {
        // Shared between the test and the factory that makes the engines: the test holds the
        // engine back and lets it go through this object, and reads from it what was said.
        auto script = std::make_shared<EngineScript>(1);
        VoiceRig rig(QStringLiteral("it"),
                     [script](Clock &clock) { return std::make_unique<SystemSpeechSynthesizer>(scriptedEngines(script), clock); });
        // The cast is valid because the factory above made exactly this type. The fake synthesiser
        // pointer is null in this rig.
        auto &local = static_cast<SystemSpeechSynthesizer &>(rig.voice.synthesizer());
        LogCapture logs;
        const QString turn = QStringLiteral("Gira a destra");
        // 20 m/s from 770 m: the 1 km window at once, the 500 m one 8.5 s later.
        rig.drive(5, turn, 770, 20, 8, [&](double) { local.checkDeadlines(); });
        QVERIFY(local.isAvailable());
        // The engine is still held, so the first sentence has been accepted but not said. After 8
        // s at 20 m/s the distance is 610 m, just short of the 600 m window.
        QVERIFY(script->said().isEmpty());
        script->release.release();
        QTRY_COMPARE_WITH_TIMEOUT(script->said(), QStringList{"Tra 800 metri, gira a destra"}, 5000);
        // The engine's thread keeps up with the fake clock: each sentence is taken up before the next frame.
        rig.drive(5, turn, rig.distance, 20, 30, [&](double) {
            // The engine runs on its own thread in real time, while a frame moves the fake clock
            // at once. Without this wait the fake time could run far ahead of a sentence and trip
            // the deadlines checked next.
            QVERIFY(QTest::qWaitFor([&] { return !local.isSpeaking(); }, 5000));
            local.checkDeadlines();
        });
        // The full list is compared, so a sentence repeated after the late start would fail as
        // surely as a lost one.
        QTRY_COMPARE_WITH_TIMEOUT(script->said(), (QStringList{"Tra 800 metri, gira a destra", "Tra 600 metri, gira a destra",
                                                               "Tra 250 metri, gira a destra", "Ora, gira a destra"}),
                                  5000);
        QVERIFY(local.isAvailable());
        QVERIFY(!logs.contains(QStringLiteral("voce locale muta")));
    }

    // Takes one rig through full voice, alerts only and muted, and counts the change notifications
    // on the way. The observer is a plain QObject that must live as long as the registration is
    // used.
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
        // 40 m is inside the "now" window, so the silence comes from the mode and not from the
        // distance.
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
        // Long enough to rule out the repetition rules as the reason for the silence that follows.
        rig.quietFor(20);
        rig.voice.speak(QStringLiteral("Ciao"));
        rig.voice.speakAlert(QStringLiteral("Autovelox ancora"));
        rig.voice.speakManeuver(QStringLiteral("Gira"), 40, 2);
        QCOMPARE(rig.spokenNow().size(), 1);

        // Stored, flushed, read afresh.
        QCOMPARE(UserDefaults(rig.env.paths().defaultsFile()).integerForKey(QString::fromLatin1(kPrefVoiceGuidanceMode)), 2);
        // Written past the setter. The voice sees it at once, so it reads the stored mode when
        // asked, but no notification is posted: the count of two comes from the changes to mode 1
        // and to muted.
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
        // A stored number outside 0 to 2 is shown as alerts only, and the next step of the cycle
        // leads back to 0.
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
        // Writes the preference directly, so that a value outside the range can be tried and no
        // notification is posted before the observer exists.
        rig.env.defaults().setInteger(QString::fromLatin1(kPrefVoiceGuidanceMode), stored);
        QCOMPARE(rig.voice.currentModeTitle(), titleIt);
        QCOMPARE(rig.voice.currentModeIcon(), icon);
        // The title follows the language at the time of the call; the same voice object has to
        // answer in English from here on.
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

    // Follows one sentence from the request to the player: the text and the chosen voice go out as
    // JSON, the answered bytes reach the player unchanged, and the local synthesiser stays silent.
    void neuralVoicePlaysServerAudio()
    {
        VoiceRig rig;
        rig.speech.setIsExternalTTSEnabled(true);
        rig.speech.setSelectedVoice(QStringLiteral("onyx"));
        rig.server.on("POST", "/v1/audio/speech", FixtureHttpServer::text("neural-mp3", 200, "audio/mpeg"));
        rig.voice.speak(QStringLiteral("Tra 500 metri, gira a destra"));
        // A player is made once the answer has arrived, so this wait also guarantees that the
        // request read below exists.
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
        // No answer comes at all, so the failure has to come from the client giving up. That runs
        // in real time, which is why this row waits longer than the others.
        hang.failure = FixtureHttpServer::Failure::Hang;
        QTest::newRow("timeout-4s") << hang << "" << 9000;
    }
    // A message that the server can't deliver is still spoken: the same text goes to the local
    // voice, the reason is logged, and no player is made.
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

    // Crosses the ways a sentence can become outdated with what the server then answers. A late
    // failure must not trigger the local fallback, and a late success must not be played.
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
            // The answer repeats the request body, so the audio that reaches the player can be
            // traced to its sentence.
            FixtureHttpServer::Response r = serverFails ? FixtureHttpServer::text("err", 502)
                                                        : FixtureHttpServer::text("audio:" + req.body, 200, "audio/mpeg");
            if (req.body.contains("Prima"))
                r.delayMs = 300;
            if (req.body.contains("Marcatore"))
                r.delayMs = 600;
            return r;
        });
        rig.voice.speak(QStringLiteral("Prima frase"));
        // Waits until the first request has reached the server, so the interruption meets one that
        // is really under way and not one still unsent.
        QVERIFY(rig.server.waitForRequests(1));
        if (interruption == QLatin1String("newer")) {
            rig.env.clock().advance(1);
            // Accepted although just a second has passed, because the first sentence is still
            // waiting for its audio and nothing is being heard.
            rig.voice.speak(QStringLiteral("Seconda frase"));
        } else if (interruption == QLatin1String("mute")) {
            rig.voice.setVoiceMode(2);
        } else {
            rig.voice.resetManeuverTracking();
        }
        // A marker answered after the slow one: once its completion ran, so has the slow one's
        // (one worker thread hands answers over in order).
        bool markerDone = false;
        // The callback sets the flag for audio and for an error alike, so the wait also ends in
        // the rows where the server fails.
        rig.speech.synthesizeSpeech(QStringLiteral("Marcatore"), QString(),
                                    [&](const std::optional<QByteArray> &, const std::optional<Error> &) { markerDone = true; });
        QTRY_VERIFY_WITH_TIMEOUT(markerDone, 5000);
        const QStringList heard = rig.spokenNow();
        if (interruption == QLatin1String("newer")) {
            // When the server fails, the newer sentence still falls back to the local voice, and
            // it is the only one to do so. When it succeeds, one player is made and holds the
            // newer sentence's audio.
            if (serverFails) {
                QCOMPARE(heard, QStringList{"Seconda frase"});
                QCOMPARE(rig.players.made, 0);
            } else {
                QVERIFY(heard.isEmpty());
                QCOMPARE(rig.players.made, 1);
                QVERIFY(rig.players.last->data.contains("Seconda"));
            }
        } else {
            // After muting or a reset no sentence is current, so neither the fallback nor the
            // player may be used, whatever the server answered.
            QVERIFY(heard.isEmpty());
            QCOMPARE(rig.players.made, 0);
        }
    }
};

TREVALO_TEST(VoiceGuidanceServiceTest)
#include "test_voiceguidance.moc"
