#pragma once

#include "common/jsonlines.h"
#include "common/testenv.h"
#include "speech/speechfakes.h"

#include "guidance/voiceguidanceservice.h"
#include "navigation/navigationviewcontroller.h"
#include "platform/clock.h"
#include "platform/speechsynthesizer.h"
#include "platform/userdefaults.h"
#include "positioning/networkgpsreceiver.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/speedcameraservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/routingservice.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"
#include "tiles/traffictileoverlay.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QUdpSocket>

// Pieces the whole-application tests share.

// Records what it is asked to say and is done at once, so no sentence waits for another.
class InstantSynthesizer final : public SpeechSynthesizer {
public:
    void speak(const SpeechUtterance &u) override { texts << u.text; }
    void stopSpeaking() override {}
    bool isSpeaking() const override { return false; }
    QStringList texts;
};

inline quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

inline QList<QJsonObject> readJournal(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? jsonLines(f.readAll()) : QList<QJsonObject>{};
}

// Whether the journal has the voice starting `text`.
inline bool journalSays(const QList<QJsonObject> &journal, const QString &text)
{
    for (const auto &e : journal) {
        if (e.value(QStringLiteral("event")).toString() == QStringLiteral("spoken") && e.value(QStringLiteral("text")).toString() == text)
            return true;
    }
    return false;
}

// The real services of a whole program on a test's environment, in real time (real timers, the
// real frame loop) or `rate` times faster, in Italian, with the phone's fixes taken over UDP on
// a free port only.
struct AppServices {
    explicit AppServices(TestEnv &testEnv, double rate = 1.0)
        : clock(Clock::realTime(), rate),
          env([&testEnv, this] {
              ServiceEnv e = testEnv.env();
              e.clock = &clock;
              return e;
          }()),
          settled(settle(testEnv.defaults(), port))
    {
        localization.setLanguageOverride(QStringLiteral("it"));
    }
    ~AppServices() { receiver.stopListening(); }

    NavigationServices services()
    {
        NavigationServices s;
        s.env = env;
        s.localization = &localization;
        s.voice = &voice;
        s.routing = &routing;
        s.receiver = &receiver;
        s.cameras = &cameras;
        s.fuel = &fuel;
        s.speech = &speech;
        s.traffic = std::make_shared<TrafficTileOverlay>(env);
        s.useSystemPositioning = false;
        return s;
    }

    // The receiver reads its settings when it is made: they come first.
    static bool settle(UserDefaults &defaults, quint16 port)
    {
        defaults.setInteger(QString::fromLatin1(kPrefGPSPort), port);
        defaults.setBool(QString::fromLatin1(kPrefGPSIsDualMode), false);
        defaults.setBool(QString::fromLatin1(kPrefGPSIsTCPClientMode), false);
        defaults.setBool(QString::fromLatin1(kPrefTrafficEnabled), false);
        return true;
    }

    ScaledClock clock;
    ServiceEnv env;
    const quint16 port = freeUdpPort();
    const bool settled;
    LocalizationManager localization{env, [] { return QStringList{QStringLiteral("it-IT")}; }};
    FakeRecorderProvider recorders;
    FakePlayerProvider players;
    AISpeechService speech{env, localization, recorders, players};
    InstantSynthesizer *synth = new InstantSynthesizer;
    VoiceGuidanceService voice{env, localization, speech, std::unique_ptr<SpeechSynthesizer>(synth)};
    FuelPriceService fuel{env};
    TollGuruService tolls{env, localization, fuel};
    RoutingService routing{env, localization, fuel, tolls};
    NetworkGPSReceiver receiver{env};
    SpeedCameraService cameras{env};
};
