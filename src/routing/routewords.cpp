/*
 * Two constant tables tie each listed badge and traffic level to its name in route files and to
 * its wording, and the functions search them in both directions. Badge texts are fetched from the
 * translation table through a key, while traffic texts are stored here in both languages. Going
 * from a meaning to a text or name yields an empty string when no row matches; the way back yields
 * None, Unknown or no value. There is no state besides the tables, so a new meaning needs a new
 * row and nothing else in this code.
 */
#include "routing/routewords.h"

#include "speech/localizationmanager.h"

namespace RouteWords {
namespace {
struct BadgeEntry {
    RouteBadge badge;
    const char *name;
    // Key into the translation table, not a text to show: badgeTitle resolves it for the language
    // asked.
    const char *key;
};
constexpr BadgeEntry kBadges[] = {
    {RouteBadge::NoTolls, "noTolls", "BADGE_NO_TOLLS"},
    {RouteBadge::NoHighways, "noHighways", "BADGE_NO_HIGHWAYS"},
    {RouteBadge::Optimal, "optimal", "BADGE_OPTIMAL"},
    {RouteBadge::Fastest, "fastest", "BADGE_FASTEST"},
    {RouteBadge::Shortest, "shortest", "BADGE_SHORTEST"},
    {RouteBadge::Alternative, "alternative", "BADGE_ALTERNATIVE"},
    {RouteBadge::Scenic, "scenic", "BADGE_SCENIC"},
};

struct TrafficEntry {
    RouteTraffic traffic;
    const char *name;
    // UTF-8 with an emoji, so it must be read with fromUtf8. trafficForText compares the whole
    // text, emoji included.
    const char *italian;
    const char *english;
};
constexpr TrafficEntry kTraffic[] = {
    {RouteTraffic::Smooth, "smooth", "Scorrevole 🟢", "Smooth Flow 🟢"},
    {RouteTraffic::Slowdowns, "slowdowns", "Rallentamenti 🟡", "Slowdowns 🟡"},
    {RouteTraffic::Heavy, "heavy", "Traffico intenso 🔴", "Heavy Traffic 🔴"},
};
} // namespace

QString badgeTitle(RouteBadge badge, bool italian)
{
    for (const BadgeEntry &e : kBadges)
        if (e.badge == badge)
            return LocalizationManager::tableText(QString::fromLatin1(e.key), italian);
    return QString();
}

QString trafficText(RouteTraffic traffic, bool italian)
{
    for (const TrafficEntry &e : kTraffic)
        if (e.traffic == traffic)
            return QString::fromUtf8(italian ? e.italian : e.english);
    return QString();
}

RouteBadge badgeForTitle(const QString &title)
{
    // Each badge is tried in Italian, then in English. The empty check keeps a route without a
    // title from matching a badge whose translation comes back empty.
    for (const BadgeEntry &e : kBadges)
        for (bool italian : {true, false})
            if (!title.isEmpty() && title == badgeTitle(e.badge, italian))
                return e.badge;
    return RouteBadge::None;
}

RouteTraffic trafficForText(const QString &text)
{
    for (const TrafficEntry &e : kTraffic)
        if (text == QString::fromUtf8(e.italian) || text == QString::fromUtf8(e.english))
            return e.traffic;
    return RouteTraffic::Unknown;
}

QString shownBadge(const RouteInfo &route, bool italian)
{
    return route.badge == RouteBadge::None ? route.badgeTitle : badgeTitle(route.badge, italian);
}

QString shownTraffic(const RouteInfo &route, bool italian)
{
    return trafficText(route.traffic, italian);
}

QString badgeName(RouteBadge badge)
{
    for (const BadgeEntry &e : kBadges)
        if (e.badge == badge)
            return QString::fromLatin1(e.name);
    return QString();
}

QString trafficName(RouteTraffic traffic)
{
    for (const TrafficEntry &e : kTraffic)
        if (e.traffic == traffic)
            return QString::fromLatin1(e.name);
    return QString();
}

std::optional<RouteBadge> badgeFromName(const QString &name)
{
    // The match is exact and case-sensitive: "optimal" gives Optimal, "Optimal" gives no value.
    // The empty name that badgeName returns for None gives no value either.
    for (const BadgeEntry &e : kBadges)
        if (name == QLatin1String(e.name))
            return e.badge;
    return std::nullopt;
}

std::optional<RouteTraffic> trafficFromName(const QString &name)
{
    for (const TrafficEntry &e : kTraffic)
        if (name == QLatin1String(e.name))
            return e.traffic;
    return std::nullopt;
}

} // namespace RouteWords
