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
// A route through a via point: "lon,lat;lon,lat;lon,lat", no alternatives (the server has none
// through a via point), and the via point as a pass-through waypoint ("waypoints=0;2": it does not
// split the route into legs), then the exclude classes as above.
inline constexpr const char kViaQuery[] = "?overview=full&geometries=geojson&steps=true&annotations=true&waypoints=0;2";
QString viaRequestAddress(const QString &base, const char *path, const Coordinate &from, const Coordinate &via,
                          const Coordinate &to, const QString &exclude = QString());

// The nearest road to a point: base + path + "lon,lat".
inline constexpr const char kPrimaryNearestPath[] = "/nearest/v1/driving/";
inline constexpr const char kSecondaryNearestPath[] = "/routed-car/nearest/v1/driving/";
QString nearestAddress(const QString &base, const char *path, const Coordinate &point);
// The snapped location of a `nearest` answer; none, and *why, when the server found no road
// ("NoSegment", or no waypoint: *noRoad true) or the answer is unusable (*noRoad false).
std::optional<Coordinate> parseNearest(QByteArrayView data, QString *why, bool *noRoad = nullptr);

// The exclude classes for the avoid wishes; empty for none.
QString excludeClasses(bool avoidTolls, bool avoidHighways);

// The parser's duplicate rule: a route within 60 m and 25 s of one already kept repeats it.
bool isNearDuplicate(const RouteInfo &kept, double distance, double duration);

// The routes of the answer in the server's order (the first 16 of them), each route's legs joined
// into one trip, near-duplicates (< 60 m and < 25 s) and routes without geometry skipped,
// provisionally indexed, costed, not yet classified. None (and *error)
// when the body is not JSON, its code is not "Ok" or it has no routes; the list may be empty.
std::optional<RouteList> parseRoutes(QByteArrayView data, const Context &context, Error *error);

} // namespace OsrmParser
