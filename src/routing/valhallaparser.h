#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"
#include "routing/routeinfo.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <optional>

class FuelPriceService;

// Valhalla /route: the request body and the answer → route records. No network.
namespace ValhallaParser {

struct Context {
    Coordinate destination;
    QString title;                            // null: none ("Destinazione")
    const FuelPriceService *prices = nullptr; // trip costs; none leaves them at 0
    bool italian = true;                      // language of our own texts (the server writes the instructions)
};

inline constexpr const char kPath[] = "/route";

// The compact JSON body: locations, costing "auto", the avoid costing options, alternates 3 and
// the directions language ("it-IT" or "en-US"). With a via point: three locations, the middle one
// of type "through" (the route passes it without a stop, in one leg), and no alternates (Valhalla
// has none through a via point).
QByteArray requestBody(const Coordinate &from, const Coordinate &to, bool avoidTolls, bool avoidHighways, bool italian,
                       const std::optional<Coordinate> &through = std::nullopt);

// Maneuver kind for Valhalla's numeric type: {type, modifier}.
std::pair<QString, QString> maneuverKind(int64_t valhallaType);

// The trips of the answer: `trip` first, then each of the first 15 `alternates` (unclassified, in order);
// the caller applies its duplicate rule to the alternates. None (and *error) when the body is
// not a JSON object or holds no usable trip.
struct Trips {
    std::shared_ptr<RouteInfo> main;     // may be null
    RouteList alternates;                // each non-null
};
std::optional<Trips> parseTrips(QByteArrayView data, const Context &context, Error *error);

// The message of an error answer in which Valhalla says it has no route for this request
// (error_code 442 no path found, 170 unconnected regions, 171 no road near a location);
// none for any other answer.
std::optional<QString> noRouteMessage(QByteArrayView data);

// One trip given as its own JSON text; null when it is not a usable trip.
std::shared_ptr<RouteInfo> routeFromTripJson(QByteArrayView tripJson, const Context &context);

// The body of a route along several locations in one leg: the inner ones of type "through" (passed
// without a stop), no alternates; otherwise as requestBody. At least two locations.
QByteArray throughRequestBody(const std::vector<Coordinate> &locations, bool avoidTolls, bool avoidHighways, bool italian);

} // namespace ValhallaParser
