/*
 * Wires a test's services and recorders into the context that views receive; the context points
 * back into this object, so it must not outlive it.
 */
#include "common/uitestenv.h"

UiTestEnv::UiTestEnv()
    : localization(env.env(), [] { return QStringList{QStringLiteral("it-IT")}; }), fuelPrices(env.env())
{
    fuelPrices.setIsItalianFunction([this] { return localization.isItalian(); });
}

UiContext UiTestEnv::ctx()
{
    UiContext c;
    c.localization = &localization;
    c.notifications = &env.notifications();
    c.fuelPrices = &fuelPrices;
    c.clock = &env.clock();
    c.speak = [this](const QString &text) { spoken.append(text); };
    // Reads the flag at each call, so a test can flip it after handing out the context.
    c.trafficAnswered = [this] { return trafficAnswers; };
    return c;
}

void UiTestEnv::setLanguage(const QString &language)
{
    localization.setSelectedLanguagePreference(language);
}
