#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"
#include "roaddata/fuelstation.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

// Requests and answers of the fuel station sources: no network, no globals.
namespace FuelStationMimit {

inline constexpr double kFallbackLatitude = 45.4642;
inline constexpr double kFallbackLongitude = 9.19;

// Invalid or near-0,0 points become the fixed fallback point.
Coordinate queryPoint(const Coordinate &requested);
int clampedRadiusKm(int radiusKm);
// {"points":[{"lat":…,"lng":…}],"radius":…}
QByteArray zoneRequestBody(const Coordinate &point, int radiusKm);

enum class FuelKind { None, Petrol, Diesel, LPG, Methane };
// Lower-cased and trimmed name; first match wins.
FuelKind classifyFuel(const QString &name);
bool isPriceInBounds(double price); // 0.3 … 4.5 inclusive

struct Averages {
    double petrol = 0.0; // self-service prices when there are any, else all
    double diesel = 0.0;
    double lpg = 0.0;
};

struct ZoneAnswer {
    enum Outcome { Stations, BadJson, NoResults } outcome = BadJson;
    FuelStationList stations; // in the order of "results"
    Averages averages;
    QString parseError; // for BadJson: the parser's message, empty when the body was JSON but not an object
};
ZoneAnswer parseZoneAnswer(const QByteArray &body, const QDateTime &now);

} // namespace FuelStationMimit

namespace FuelStationOverpass {

int radiusMeters(int radiusKm); // km × 1000 clamped to 3000 … 30000
QString query(const Coordinate &point, int radiusMeters);
// Percent-encodes all but the characters allowed in a URL query (letters, digits, !$&'()*+,-./:;=?@_~).
QByteArray encodeQueryAllowed(const QString &text);
// "/api/interpreter?data=…" appended to the base address.
QByteArray requestPathAndQuery(const Coordinate &point, int radiusKm);

inline constexpr int kMaxStations = 30; // "out body 30"

struct Answer {
    bool usable = false;                 // "elements" was a non-empty array
    bool complete = false;               // under the cap and no "remark": every station of the circle
    std::optional<Error> parseError;     // set when the body was not JSON
    FuelStationList stations;            // nearest first
};
// prices: the effective petrol, diesel and LPG prices given to every station.
Answer parseAnswer(const QByteArray &body, const Coordinate &queryPoint, const double prices[3], const QDateTime &now);

} // namespace FuelStationOverpass

namespace FuelStationRoute {
// First point, the middle one when there are more than 4, and the last.
std::vector<Coordinate> samplePoints(const std::vector<Coordinate> &polyline);
} // namespace FuelStationRoute
