#pragma once

#include "platform/coordinate.h"
#include "platform/error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>
#include <vector>

// One point of a GPX file: a waypoint, route point or track point.
struct GpxPoint {
    Coordinate coordinate;
    std::optional<double> elevation; // metres
    QDateTime time;                  // UTC; invalid when the file gives none
    std::optional<double> speed;     // m/s: GPX 1.0 <speed>, or the track point extension's
    std::optional<double> course;    // degrees clockwise from north
    QString name;
};

using GpxSegment = std::vector<GpxPoint>;

struct GpxTrack {
    QString name;
    QString type;
    std::vector<GpxSegment> segments;
};

struct GpxRoute {
    QString name;
    std::vector<GpxPoint> points;
};

struct GpxDocument {
    QString version; // "1.0" or "1.1"
    QString name;    // the file's own name (metadata), may be empty
    std::vector<GpxPoint> waypoints;
    std::vector<GpxRoute> routes;
    std::vector<GpxTrack> tracks;

    std::size_t pointCount() const;
};

// GPX 1.0 and 1.1: waypoints, routes, tracks with their segments, names and times; speed and
// course of GPX 1.0 points and of the Garmin track point extension. Other extensions are skipped.
namespace GpxReader {

inline constexpr auto kErrorDomain = "GpxReader";
inline constexpr qint64 kMaxFileBytes = 50LL * 1024 * 1024;

enum ErrorCode {
    CannotOpen = -1,
    TooLarge = -2,
    NotXml = -3,
    NotGpx = -4,
    NoPoints = -5,
    BadCoordinate = -6,
};

inline constexpr auto kNamespace10 = "http://www.topografix.com/GPX/1/0";
inline constexpr auto kNamespace11 = "http://www.topografix.com/GPX/1/1";
inline constexpr auto kTrackPointExtensionV1 = "http://www.garmin.com/xmlschemas/TrackPointExtension/v1";
inline constexpr auto kTrackPointExtensionV2 = "http://www.garmin.com/xmlschemas/TrackPointExtension/v2";

// A GPX time (xsd:dateTime) in UTC: a time without a zone is UTC, as the format says. Invalid
// when the text is no time.
QDateTime timeFromText(QStringView text);

// None and *error (naming the file and the problem) when the file cannot be read, is larger than
// 50 MB, is not XML, is not GPX, holds no point, or has a coordinate out of range.
std::optional<GpxDocument> readFile(const QString &path, Error *error);
// The same for bytes already read; `fileName` names them in the error.
std::optional<GpxDocument> readData(const QByteArray &data, const QString &fileName, Error *error);

} // namespace GpxReader
