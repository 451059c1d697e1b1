/*
 * Converts between degrees, Web-Mercator map points and map tiles, measures on a sphere, and
 * decodes polylines. The tile functions go through the two map point conversions, so they share
 * one projection and one world size. The functions keep no state.
 */
#include "platform/geo.h"

#include <algorithm>
#include <cmath>

namespace geo {

namespace {
constexpr double kPi = 3.14159265358979323846;
// The latitude at which the Mercator world becomes a square: it maps to y = 0 in the north and to
// y = kMapPointWorldSize in the south.
constexpr double kMaxLatitude = 85.0511287798066;
} // namespace

MapPoint mapPointForCoordinate(const Coordinate &c)
{
    // At a pole s would be 1 or -1 and the logarithm below infinite. Clamping keeps y within the
    // world.
    const double lat = std::clamp(c.latitude, -kMaxLatitude, kMaxLatitude);
    const double x = (c.longitude + 180.0) / 360.0 * kMapPointWorldSize;
    const double s = std::sin(lat * kDegToRad);
    const double y = (0.5 - std::log((1.0 + s) / (1.0 - s)) / (4.0 * kPi)) * kMapPointWorldSize;
    return {x, y};
}

Coordinate coordinateForMapPoint(const MapPoint &p)
{
    const double lon = p.x / kMapPointWorldSize * 360.0 - 180.0;
    const double n = kPi * (1.0 - 2.0 * p.y / kMapPointWorldSize);
    const double lat = std::atan(std::sinh(n)) * kRadToDeg;
    return {lat, lon};
}

// Measures a straight line on the flat map and scales it by one factor, which suits points close
// together. It takes no short cut across the 180° meridian.
double metersBetweenMapPoints(const MapPoint &a, const MapPoint &b)
{
    // Mercator scale is 1/cosh(n) at the mercator ordinate n; take it at the mean y.
    const double n = kPi * (1.0 - (a.y + b.y) / kMapPointWorldSize);
    const double metersPerPoint = (2.0 * kPi * kEarthRadius / kMapPointWorldSize) / std::cosh(n);
    return std::hypot(b.x - a.x, b.y - a.y) * metersPerPoint;
}

// The map stretches with 1 / cos(latitude): at 60° a metre covers twice as many points as at the
// equator.
double mapPointsPerMeterAtLatitude(double latitude)
{
    return kMapPointWorldSize / (2.0 * kPi * kEarthRadius * std::cos(latitude * kDegToRad));
}

double distance(const Coordinate &a, const Coordinate &b)
{
    const double lat1 = a.latitude * kDegToRad;
    const double lat2 = b.latitude * kDegToRad;
    const double dLat = lat2 - lat1;
    const double dLon = (b.longitude - a.longitude) * kDegToRad;
    const double h = std::sin(dLat / 2) * std::sin(dLat / 2)
        + std::cos(lat1) * std::cos(lat2) * std::sin(dLon / 2) * std::sin(dLon / 2);
    // Rounding can push h slightly above 1 for opposite points of the globe; without the max the
    // root would be NaN.
    return 2.0 * kEarthRadius * std::atan2(std::sqrt(h), std::sqrt(std::max(0.0, 1.0 - h)));
}

double initialBearing(const Coordinate &a, const Coordinate &b)
{
    const double lat1 = a.latitude * kDegToRad;
    const double lat2 = b.latitude * kDegToRad;
    const double dLon = (b.longitude - a.longitude) * kDegToRad;
    const double y = std::sin(dLon) * std::cos(lat2);
    const double x = std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dLon);
    return normalizeDegrees(std::atan2(y, x) * kRadToDeg);
}

Coordinate destinationPoint(const Coordinate &from, double bearingDegrees, double meters)
{
    const double delta = meters / kEarthRadius;
    const double theta = bearingDegrees * kDegToRad;
    const double lat1 = from.latitude * kDegToRad;
    const double lon1 = from.longitude * kDegToRad;
    const double lat2 = std::asin(std::sin(lat1) * std::cos(delta) + std::cos(lat1) * std::sin(delta) * std::cos(theta));
    const double lon2 = lon1
        + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(lat1), std::cos(delta) - std::sin(lat1) * std::sin(lat2));
    double lon = lon2 * kRadToDeg;
    // Brings a longitude that crossed the 180° meridian back into range: 190 + 540 = 730, modulo
    // 360 is 10, minus 180 gives -170.
    lon = std::fmod(lon + 540.0, 360.0) - 180.0;
    return {lat2 * kRadToDeg, lon};
}

TileXY tileForCoordinate(const Coordinate &c, int zoom)
{
    const double n = std::ldexp(1.0, zoom);
    const MapPoint p = mapPointForCoordinate(c);
    // Longitude 180 falls one past the last column: at zoom 1 it gives 2, which the clamp turns
    // into 1.
    const int maxIndex = int(n) - 1;
    const int x = std::clamp(int(std::floor(p.x / kMapPointWorldSize * n)), 0, maxIndex);
    const int y = std::clamp(int(std::floor(p.y / kMapPointWorldSize * n)), 0, maxIndex);
    return {x, y};
}

Coordinate coordinateForTile(int x, int y, int zoom)
{
    const double n = std::ldexp(1.0, zoom);
    return coordinateForMapPoint({x / n * kMapPointWorldSize, y / n * kMapPointWorldSize});
}

// Each character carries five bits, lowest group first, after 63 is subtracted; 0x20 marks that
// more follow. Values come in latitude, longitude pairs and are differences from the previous
// point. With precision 1e6, "CB" reads as 4 and 3, which stand for 2 and -2, so the point is
// 0.000002, -0.000002.
std::vector<Coordinate> decodePolyline(QByteArrayView encoded, double precision)
{
    std::vector<Coordinate> points;
    points.reserve(size_t(encoded.size()) / 4 + 1);
    const qsizetype len = encoded.size();
    qsizetype index = 0;
    long long lat = 0;
    long long lon = 0;
    while (index < len) {
        long long values[2] = {0, 0};
        for (long long &value : values) {
            long long result = 0;
            int shift = 0;
            while (index < len) {
                const int b = int(static_cast<unsigned char>(encoded[index++])) - 63;
                // Bits beyond the twelfth group are read but dropped, because a larger shift would
                // exceed the width of the type.
                if (shift < 60)
                    result |= static_cast<long long>(b & 0x1f) << shift;
                shift += 5;
                if (b < 0x20)
                    break;
            }
            // The lowest bit holds the sign: 4 becomes 2, and 3 becomes ~1 = -2.
            value = (result & 1) ? ~(result >> 1) : (result >> 1);
        }
        // Garbage input must not overflow: the running sums wrap instead (the points are then garbage too).
        lat = static_cast<long long>(static_cast<unsigned long long>(lat) + static_cast<unsigned long long>(values[0]));
        lon = static_cast<long long>(static_cast<unsigned long long>(lon) + static_cast<unsigned long long>(values[1]));
        points.push_back({double(lat) / precision, double(lon) / precision});
    }
    return points;
}

double normalizeDegrees(double degrees)
{
    double d = std::fmod(degrees, 360.0);
    if (d < 0)
        d += 360.0;
    // A tiny negative angle plus 360 can round to exactly 360, which is outside the promised
    // range.
    if (d >= 360.0)
        d -= 360.0;
    return d;
}

double angleDifference(double a, double b)
{
    // From 350 to 10 the remainder is -340, which becomes 20. Exactly 180 and -180 stay as they
    // are.
    double d = std::fmod(b - a, 360.0);
    if (d > 180.0)
        d -= 360.0;
    else if (d < -180.0)
        d += 360.0;
    return d;
}

} // namespace geo
