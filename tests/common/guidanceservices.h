#pragma once

#include "common/testenv.h"
#include "speech/speechfakes.h"

#include "guidance/voiceguidanceservice.h"
#include "roaddata/speedcameraservice.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"

// The services a trip's guidance speaks and warns through, on a test's own environment: the
// fake clock, Italian, the speech client on fake recorders and players, a fake synthesiser, a
// camera service with an empty cache. Rigs derive from it, so these come first.
struct GuidanceServices {
    TestEnv env;
    LocalizationManager localization{env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }};
    FakeRecorderProvider recorders;
    FakePlayerProvider players;
    AISpeechService speech{env.env(), localization, recorders, players};
    FakeSynthesizer *synth = new FakeSynthesizer;
    VoiceGuidanceService voice{env.env(), localization, speech, std::unique_ptr<SpeechSynthesizer>(synth)};
    SpeedCameraService cameras{env.env()};
};
