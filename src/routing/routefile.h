#pragma once

#include "routing/avoidancereport.h"
#include "routing/routeinfo.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The route file: {"routes": [ {<RouteInfo fields under their names>}, ... ]}, with "polyline" as
// [[lat, lon], ...], "steps" as objects with the ManeuverStep fields and every coordinate as
// [lat, lon]. Optional members: a step's "shapeIndex" (its polyline point), a route's "tunnels"
// ([[start, end], ...] metres along the polyline) and its "via" ([lat, lon], only on a route asked
// for through a via point), a route's "badge" and "traffic" (the meanings of "badgeTitle" and
// "trafficDescription": "optimal", "smooth", ...; read from those texts, in either language, when
// absent); older files without them still read.
// Unknown members are ignored, missing (or null) ones keep the record defaults; a member of the
// wrong type or range makes the whole read fail with a message naming it.
namespace routefile {

QJsonObject stepToJson(const ManeuverStep &step);
QJsonObject routeToJson(const RouteInfo &route);
// Indented UTF-8 JSON. The top-level booleans "avoidTollsHonoured" and "avoidHighwaysHonoured"
// are written when the report holds them (the request asked for that avoidance).
QByteArray write(const RouteList &routes, const AvoidanceReport &avoidance = {});

// False and *error set (e.g. "routes[1].steps[0].distance: atteso un numero") on a malformed text.
// A file without the avoidance booleans reads as an empty report.
bool read(const QByteArray &data, RouteList *routes, QString *error, AvoidanceReport *avoidance = nullptr);
bool readFile(const QString &path, RouteList *routes, QString *error, AvoidanceReport *avoidance = nullptr);
bool writeFile(const QString &path, const RouteList &routes, QString *error, const AvoidanceReport &avoidance = {});

// One route object (as found inside "routes"); `where` prefixes error messages.
std::shared_ptr<RouteInfo> routeFromJson(const QJsonObject &object, const QString &where, QString *error);

} // namespace routefile
