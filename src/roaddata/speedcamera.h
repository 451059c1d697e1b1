#pragma once

#include "platform/coordinate.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

enum SpeedCameraType : int32_t {
    SpeedCameraTypeFixed = 0,
    SpeedCameraTypeAverageSpeed = 1,
    SpeedCameraTypeRedLight = 2,
    SpeedCameraTypeMobile = 3,
};

// One speed camera from OpenStreetMap; shared by reference between the service, markers and alerts.
struct SpeedCamera {
    Coordinate coordinate;
    int32_t speedLimit = 0;    // km/h; 0 = unknown
    double direction = -1.0;   // degrees the camera watches; negative = unknown
    int32_t type = SpeedCameraTypeFixed;
    std::optional<QString> roadDescription;
    std::optional<QString> operatorName;
    int64_t osmId = 0;
    QDateTime lastSeen; // last time an answer held it; invalid: not yet in the set

    static QString typeDescription(int32_t type, bool isItalian);
    QString typeDescription(bool isItalian) const { return typeDescription(type, isItalian); }
    QString formattedTitle(bool isItalian) const;
    // The road or operator when known, else the limit or a generic line in the given language.
    QString formattedSubtitle(bool isItalian) const;

    // Persistent form: "lat", "lon", "limit", "dir", "type", "desc", "op", "osmid", "seen"
    // ({"$date": ISO 8601}, absent in files of older versions).
    QJsonObject toJson() const;
    // A missing number reads as 0 and a missing text as none; a value of the wrong type
    // refuses the record (nullopt, with the reason in *error).
    static std::optional<SpeedCamera> fromJson(const QJsonObject &object, QString *error = nullptr);
};

using SpeedCameraList = std::vector<std::shared_ptr<SpeedCamera>>;
