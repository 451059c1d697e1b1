#pragma once

#include "common/testenv.h"

#include "roaddata/fuelpriceservice.h"
#include "speech/localizationmanager.h"
#include "ui/uicontext.h"

#include <QStringList>

// Everything a view needs, private to one test: languages (Italian unless told), fuel prices on
// fresh defaults, the fake clock, an own notification center, and a voice that records texts.
class UiTestEnv {
public:
    UiTestEnv();
    UiContext ctx();
    // "it" or "en": stores the preference and posts the language notification, as the settings do.
    void setLanguage(const QString &language);

    TestEnv env;
    LocalizationManager localization;
    FuelPriceService fuelPrices;
    QStringList spoken;
    bool trafficAnswers = false; // whether a traffic service answers (the views' trafficAnswered)
};
