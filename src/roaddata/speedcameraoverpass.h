#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"
#include "roaddata/speedcamera.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

// Overpass queries for speed cameras and the parser of their answers: no network, no globals.
namespace SpeedCameraOverpass {

// Radii of 1000 m or less become 15 km.
double effectiveRadius(double radiusMeters);
QString aroundQuery(const Coordinate &coordinate, double radiusMeters);

// Indexes of the maneuver steps sampled for a route of n steps.
std::vector<int> sampledStepIndexes(int stepCount);
// One 10 km piece per valid sampled step, then one for the destination (never tested).
QString routeQuery(const std::vector<Coordinate> &stepCoordinates, const Coordinate &destination);

// "data=" + the query with every byte but ASCII letters and digits percent-encoded.
QByteArray requestBody(const QString &query);

struct ParseResult {
    std::optional<SpeedCameraList> cameras; // none: the body was not a JSON object
    std::optional<Error> error;             // the JSON parse error, if that was the cause
    bool hadElements = false;               // "elements" was an array (what the download log counts)
    // The whole answer: "elements" and no "remark" (how the server says it gave up, e.g. timed out).
    bool complete = false;
};
ParseResult parseAnswer(const QByteArray &body);

// One element of "elements"; none when it sits at 0,0.
std::shared_ptr<SpeedCamera> cameraFromElement(const QJsonObject &element);

} // namespace SpeedCameraOverpass
