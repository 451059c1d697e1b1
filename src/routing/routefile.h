#pragma once

#include "routing/routeinfo.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The route file: {"routes": [ {<RouteInfo fields under their names>}, ... ]}, with "polyline" as
// [[lat, lon], ...], "steps" as objects with the ManeuverStep fields and every coordinate as
// [lat, lon]. Optional members: a step's "shapeIndex" (its polyline point) and a route's
// "tunnels" ([[start, end], ...] metres along the polyline); older files without them still read.
// Unknown members are ignored, missing (or null) ones keep the record defaults; a member of the
// wrong type or range makes the whole read fail with a message naming it.
namespace routefile {

QJsonObject stepToJson(const ManeuverStep &step);
QJsonObject routeToJson(const RouteInfo &route);
QByteArray write(const RouteList &routes); // indented UTF-8 JSON

// False and *error set (e.g. "routes[1].steps[0].distance: atteso un numero") on a malformed text.
bool read(const QByteArray &data, RouteList *routes, QString *error);
bool readFile(const QString &path, RouteList *routes, QString *error);
bool writeFile(const QString &path, const RouteList &routes, QString *error);

// One route object (as found inside "routes"); `where` prefixes error messages.
std::shared_ptr<RouteInfo> routeFromJson(const QJsonObject &object, const QString &where, QString *error);

} // namespace routefile
