#pragma once

#include "platform/coordinate.h"

#include <QByteArrayView>
#include <vector>

namespace geo {

inline constexpr double kEarthRadius = 6371000.0;        // metres, the sphere of all distances here
inline constexpr double kMapPointWorldSize = 268435456.0; // map points across the world (2^28)
inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

MapPoint mapPointForCoordinate(const Coordinate &c);
Coordinate coordinateForMapPoint(const MapPoint &p);
// Ground distance in metres between two map points (scale taken at their mean latitude).
double metersBetweenMapPoints(const MapPoint &a, const MapPoint &b);
// Map points per metre at a latitude.
double mapPointsPerMeterAtLatitude(double latitude);

// Great-circle distance in metres (haversine).
double distance(const Coordinate &a, const Coordinate &b);
// Initial bearing from a to b, degrees in [0, 360).
double initialBearing(const Coordinate &a, const Coordinate &b);
// The point reached from `from` after `meters` on the initial bearing `bearingDegrees`.
Coordinate destinationPoint(const Coordinate &from, double bearingDegrees, double meters);

struct TileXY {
    int x = 0;
    int y = 0;
};
// Slippy-map tile containing the coordinate at zoom z (clamped to the world).
TileXY tileForCoordinate(const Coordinate &c, int zoom);
// North-west corner of a tile.
Coordinate coordinateForTile(int x, int y, int zoom);

// Google encoded polyline with the given precision (1e6 for Valhalla, 1e5 for OSRM).
// A pair cut short at the end of the text is still emitted with what was read.
std::vector<Coordinate> decodePolyline(QByteArrayView encoded, double precision = 1e6);

// Normalise an angle into [0, 360).
double normalizeDegrees(double degrees);
// Signed smallest difference b - a, in [-180, 180].
double angleDifference(double a, double b);

} // namespace geo
