#pragma once

#include "routing/routeinfo.h"

#include <QString>
#include <optional>

// A route's badge and traffic words by their meaning: the text of a meaning in either language,
// the meaning of a text written in either language (route files from before the meanings were
// kept), and the names the route file stores them under.
namespace RouteWords {

// The badge's text (the translation table's); empty for none.
QString badgeTitle(RouteBadge badge, bool italian);
// "Scorrevole 🟢" / "Smooth Flow 🟢" and the others; empty for unknown.
QString trafficText(RouteTraffic traffic, bool italian);

// The meaning of a text of ours in either language; None / Unknown for any other text.
RouteBadge badgeForTitle(const QString &title);
RouteTraffic trafficForText(const QString &text);

// What a route shows: its badge in the language asked (its own text when it has no meaning), its
// traffic text (empty when nothing is known).
QString shownBadge(const RouteInfo &route, bool italian);
QString shownTraffic(const RouteInfo &route, bool italian);

// Names in route files ("optimal", "smooth", ...); empty for None / Unknown.
QString badgeName(RouteBadge badge);
QString trafficName(RouteTraffic traffic);
std::optional<RouteBadge> badgeFromName(const QString &name);
std::optional<RouteTraffic> trafficFromName(const QString &name);

} // namespace RouteWords
