#pragma once

#include "routing/routeinfo.h"

#include <QString>

class LocalizationManager;

// Duplicate removal, ordering, badges and comparisons of a list of candidate routes.
// Pure functions on the caller's list; run on whatever thread parses the answer.
namespace RouteClassification {

// Appends `route` unless it is unusable, far slower than the first route, or a near copy of one
// already kept.
void appendUniqueRoute(const std::shared_ptr<RouteInfo> &route, RouteList &routes);

// Sorts in place (toll-free / motorway-free first when avoiding them, then by duration) and
// writes routeIndex, isPrimary, badge, badgeTitle and deltaDescription.
void reindexAndClassifyRoutes(RouteList &routes, bool avoidTolls, bool avoidHighways,
                              const LocalizationManager &localization);
void reindexAndClassifyRoutes(RouteList &routes, const LocalizationManager &localization);

// The comparison texts, for a language given directly.
QString deltaDescription(const RouteInfo &route, const RouteInfo &first, bool italian);

} // namespace RouteClassification
