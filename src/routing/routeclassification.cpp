/*
 * Chooses which candidate routes stay in a list, puts them in order and labels them for display.
 * appendUniqueRoute builds the list one candidate at a time, measuring against its first route;
 * reindexAndClassifyRoutes then sorts the finished list and writes the fields that depend on a
 * route's place in it. Those labels compare routes with each other, so they must be worked out
 * again whenever the list changes.
 */
#include "routing/routeclassification.h"

#include "routing/routewords.h"
#include "speech/localizationmanager.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RouteClassification {
namespace {

// NaN would break the sort's ordering; such a route goes last.
double durationKey(const RouteInfo &r)
{
    return std::isnan(r.totalDuration) ? std::numeric_limits<double>::infinity() : r.totalDuration;
}

} // namespace

// The list shares ownership of the record with the caller. The order of the calls matters: the
// first usable route is taken without comparison and becomes the yardstick for the slowness test.
void appendUniqueRoute(const std::shared_ptr<RouteInfo> &route, RouteList &routes)
{
    if (!route || !route->polyline)
        return;
    if (routes.empty()) {
        routes.push_back(route);
        return;
    }
    // With a first route of 600 s, anything above 1050 s is dropped.
    if (routes.front() && route->totalDuration > 1.75 * routes.front()->totalDuration)
        return;
    for (const auto &kept : routes) {
        if (!kept)
            continue;
        // Both differences must be small. A route 200 m longer but 150 s slower is a real choice
        // and stays.
        if (std::fabs(kept->totalDistance - route->totalDistance) < 250.0
            && std::fabs(kept->totalDuration - route->totalDuration) < 120.0)
            return;
    }
    routes.push_back(route);
}

QString deltaDescription(const RouteInfo &route, const RouteInfo &first, bool italian)
{
    // Rounded to whole minutes, so 29 s more reads as the same time and 100 s less as "-2 min".
    // The minus sign comes with the number; only the plus has to be written out.
    const long minutes = std::lround((route.totalDuration - first.totalDuration) / 60.0);
    QString time;
    if (minutes == 0)
        time = italian ? QStringLiteral("Stesso tempo") : QStringLiteral("Same time");
    else if (minutes > 0)
        time = QStringLiteral("+%1 min").arg(minutes);
    else
        time = QStringLiteral("%1 min").arg(minutes);

    // Differences under 100 m count as the same distance, which also avoids texts such as "+0.0
    // km".
    const double km = (route.totalDistance - first.totalDistance) / 1000.0;
    QString distance;
    if (std::fabs(km) < 0.1)
        distance = italian ? QStringLiteral("Stessa dist.") : QStringLiteral("Same dist.");
    else if (km > 0)
        distance = QStringLiteral("+%1 km").arg(km, 0, 'f', 1);
    else
        distance = QStringLiteral("%1 km").arg(km, 0, 'f', 1);
    return time + QStringLiteral(" • ") + distance;
}

void reindexAndClassifyRoutes(RouteList &routes, bool avoidTolls, bool avoidHighways,
                              const LocalizationManager &localization)
{
    // Null entries must go first, because the sort and the loops below dereference every pointer.
    routes.erase(std::remove(routes.begin(), routes.end(), nullptr), routes.end());
    if (routes.empty())
        return;

    // With both wishes set, tolls weigh more than motorways, and duration decides only between
    // routes equal in both respects.
    std::sort(routes.begin(), routes.end(), [&](const std::shared_ptr<RouteInfo> &a, const std::shared_ptr<RouteInfo> &b) {
        if (avoidTolls && a->hasToll != b->hasToll)
            return !a->hasToll;
        if (avoidHighways && a->hasHighway != b->hasHighway)
            return !a->hasHighway;
        return durationKey(*a) < durationKey(*b);
    });

    // The minimum has to be searched for: when tolls or motorways are avoided, the first route
    // after sorting need not be the fastest.
    double minDuration = routes.front()->totalDuration;
    double minDistance = routes.front()->totalDistance;
    for (const auto &r : routes) {
        minDuration = std::min(minDuration, r->totalDuration);
        minDistance = std::min(minDistance, r->totalDistance);
    }

    const bool italian = localization.isItalian();
    const RouteInfo &first = *routes.front();
    for (std::size_t i = 0; i < routes.size(); ++i) {
        RouteInfo &r = *routes[i];
        r.routeIndex = static_cast<uint32_t>(i);
        r.isPrimary = i == 0;

        // The margins let several routes share a badge: with a best time of 600 s, one of 610 s
        // also counts as fastest.
        const bool fastest = std::fabs(r.totalDuration - minDuration) < 15.0;
        const bool shortest = std::fabs(r.totalDistance - minDistance) < 100.0;
        // The first test that fits wins. An avoidance wish that the route meets therefore hides
        // the fact that it is also the fastest or the shortest.
        if (avoidTolls && !r.hasToll)
            r.badge = RouteBadge::NoTolls;
        else if (avoidHighways && !r.hasHighway)
            r.badge = RouteBadge::NoHighways;
        else if (fastest && shortest)
            r.badge = RouteBadge::Optimal;
        else if (fastest)
            r.badge = RouteBadge::Fastest;
        else if (shortest)
            r.badge = RouteBadge::Shortest;
        else if (i == 1)
            r.badge = RouteBadge::Alternative;
        else
            r.badge = RouteBadge::Scenic;
        r.badgeTitle = RouteWords::badgeTitle(r.badge, italian);

        // The first route is the one the others are compared with, so it gets the recommendation
        // text instead of a difference.
        r.deltaDescription = i == 0
            ? localization.localizedStringForKey(QStringLiteral("RECOMMENDED"), QStringLiteral("Consigliato"))
            : deltaDescription(r, first, italian);
    }
}

void reindexAndClassifyRoutes(RouteList &routes, const LocalizationManager &localization)
{
    reindexAndClassifyRoutes(routes, false, false, localization);
}

} // namespace RouteClassification
