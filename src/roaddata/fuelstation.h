#pragma once

#include "platform/coordinate.h"
#include "platform/error.h" // the station queries report an Error

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// One fuel station with its cheapest pump prices (0 = none); shared by reference.
struct FuelStation {
    int64_t stationId = 0; // MIMIT id, or the OpenStreetMap node id for a fallback station
    std::optional<QString> brand;
    std::optional<QString> name;
    std::optional<QString> address;
    Coordinate coordinate;
    double petrolPriceSelf = 0.0;
    double petrolPriceServed = 0.0;
    double dieselPriceSelf = 0.0;
    double dieselPriceServed = 0.0;
    double lpgPrice = 0.0;
    double methanePrice = 0.0;
    double distanceFromQuery = 0.0; // km
    QDateTime lastUpdated;          // invalid when none
    QDateTime lastSeen;             // last time an answer held it; invalid: not yet in the set

    // A price counts as present above 0.1.
    static bool isPricePresent(double price) { return price > 0.1; }
    double effectivePriceForFuelType(int type) const;
    QString displayTitleForFuelType(int type, bool isItalian = true) const;
    // The prices of the station, the given fuel first, in the given language.
    QString formattedSubtitleForFuelType(int type, bool isItalian = true) const;
    QString formattedSubtitle() const { return formattedSubtitleForFuelType(0); }

    // Persistent form: "id", "brand", "name", "addr", "lat", "lon", "petrolSelf", "petrolServed",
    // "dieselSelf", "dieselServed", "lpg", "methane", "dist", "date" ({"$date": ISO 8601}),
    // "seen" (the same form; absent in files of older versions).
    QJsonObject toJson() const;
    // Missing numbers read as 0, missing texts and date as none; a mistyped value refuses the record.
    static std::optional<FuelStation> fromJson(const QJsonObject &object, QString *error = nullptr);
};

using FuelStationList = std::vector<std::shared_ptr<FuelStation>>;
