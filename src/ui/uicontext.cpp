/*
 * Gathers the process-wide services for the views and answers their questions about wording,
 * language and traffic. Without a localization manager, text returns the given Italian fallback
 * or, lacking that, the key itself, and isItalian answers true to match.
 */
#include "ui/uicontext.h"

#include "guidance/voiceguidanceservice.h"
#include "platform/clock.h"
#include "platform/notificationcenter.h"
#include "roaddata/fuelpriceservice.h"
#include "routing/routewords.h"
#include "tiles/traffictileoverlay.h"
#include "speech/localizationmanager.h"

UiContext UiContext::production()
{
    UiContext ctx;
    ctx.localization = &LocalizationManager::sharedManager();
    ctx.notifications = &NotificationCenter::defaultCenter();
    ctx.fuelPrices = &FuelPriceService::sharedService();
    ctx.clock = &Clock::system();
    // The voice service is made on first use only: most views never speak.
    ctx.speak = [](const QString &text) { VoiceGuidanceService::sharedService().speak(text); };
    ctx.trafficAnswered = [] { return TrafficTileOverlay::sharedOverlay()->hasAnsweredRecently(); };
    return ctx;
}

QString UiContext::text(const char *key, const char *italianFallback) const
{
    const QString k = QString::fromUtf8(key);
    const QString fallback = italianFallback ? QString::fromUtf8(italianFallback) : QString();
    if (!localization)
        return fallback.isNull() ? k : fallback;
    return localization->localizedStringForKey(k, fallback);
}

bool UiContext::isItalian() const
{
    return localization ? localization->isItalian() : true;
}

std::optional<QString> UiContext::routeTraffic(const RouteInfo &route) const
{
    // Calling an empty std::function throws, so it is tested first. An empty traffic text also
    // ends as no value, so callers need not check for one.
    if (!trafficAnswered || !trafficAnswered())
        return std::nullopt;
    const QString text = RouteWords::shownTraffic(route, isItalian());
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}
