#pragma once

#include <cmath>

// A WGS 84 position in degrees.
struct Coordinate {
    double latitude = 0.0;
    double longitude = 0.0;

    constexpr Coordinate() = default;
    constexpr Coordinate(double lat, double lon) : latitude(lat), longitude(lon) {}

    // Finite, latitude within ±90° and longitude within ±180°.
    bool isValid() const
    {
        return std::isfinite(latitude) && std::isfinite(longitude) && latitude >= -90.0 && latitude <= 90.0
            && longitude >= -180.0 && longitude <= 180.0;
    }
    // Valid and not on the equator's 0 that sources and the map report before they know a place.
    bool isKnown() const { return isValid() && latitude != 0.0; }
    friend bool operator==(const Coordinate &a, const Coordinate &b)
    {
        return a.latitude == b.latitude && a.longitude == b.longitude;
    }
};

// A spherical Web-Mercator point: x grows eastward, y southward; the world is
// kMapPointWorldSize points wide (the same scale MapKit uses).
struct MapPoint {
    double x = 0.0;
    double y = 0.0;
};

// One position fix of a location source (GPS receiver, phone, replayed track).
struct LocationFix {
    Coordinate coordinate;
    double altitude = 0.0;
    double horizontalAccuracy = -1.0; // metres; negative = invalid
    double verticalAccuracy = -1.0;   // metres; negative = invalid
    double speed = -1.0;              // m/s; negative = unknown
    double course = -1.0;             // degrees clockwise from north; negative = unknown
    double timestamp = 0.0;           // seconds since the Unix epoch
};
