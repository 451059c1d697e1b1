#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"
#include "routing/routeinfo.h"

#include <QByteArrayView>
#include <QString>
#include <QUrl>
#include <optional>

class FuelPriceService;

// OSRM route answers (GeoJSON geometry, steps, annotations) → route records. No network.
namespace OsrmParser {

struct Context {
    Coordinate destination;
    QString title;                            // null: none ("Destinazione")
    bool italian = true;                      // language of the instructions and traffic texts
    const FuelPriceService *prices = nullptr; // trip costs; none leaves them at 0
};

inline constexpr const char kPrimaryPath[] = "/route/v1/driving/";
inline constexpr const char kSecondaryPath[] = "/routed-car/route/v1/driving/";
inline constexpr const char kQuery[] = "?overview=full&geometries=geojson&steps=true&alternatives=3&annotations=true";

// base + path + "lon,lat;lon,lat" (six decimals) + the fixed query, then "&exclude=" + the
// road classes to leave out ("toll", "motorway", "toll,motorway") when there are any.
QString requestAddress(const QString &base, const char *path, const Coordinate &from, const Coordinate &to,
                       const QString &exclude = QString());
// The exclude classes for the avoid wishes; empty for none.
QString excludeClasses(bool avoidTolls, bool avoidHighways);

// The routes of the answer in the server's order (the first 16 of them), near-duplicates (< 60 m
// and < 25 s) and routes without geometry skipped, provisionally indexed, costed, not yet classified. None (and *error)
// when the body is not JSON, its code is not "Ok" or it has no routes; the list may be empty.
std::optional<RouteList> parseRoutes(QByteArrayView data, const Context &context, Error *error);

} // namespace OsrmParser
