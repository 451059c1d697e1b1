#pragma once

#include "platform/serviceenv.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

struct RouteInfo;

// Fuel type numbers, stored as 32-bit integers.
enum FuelType : int {
    FuelTypePetrol = 0,
    FuelTypeDiesel = 1,
    FuelTypeLPG = 2,
    FuelTypeElectric = 3,
};

inline constexpr const char kFuelPricesUpdatedNotification[] = "FuelPricesUpdatedNotification";
inline constexpr const char kPrefFuelTypePreference[] = "FuelTypePreference";
inline constexpr const char kPrefFuelCustomConsumptionPrefix[] = "FuelCustomConsumption_";
inline constexpr const char kPrefFuelCustomPricePrefix[] = "FuelCustomPrice_";
inline constexpr const char kPrefFuelOnlinePricePrefix[] = "FuelOnlinePrice_";
inline constexpr const char kPrefFuelOnlineFetchTimestamp[] = "FuelOnlineFetchTimestamp";

// Fuel prices, consumption and trip costs, plus fuel stations (fuelstations.cpp).
// Every figure lives in the user defaults, read afresh on each call: the getters are safe from
// any thread; setters run on the main thread and post kFuelPricesUpdatedNotification there.
class FuelPriceService {
public:
    explicit FuelPriceService(ServiceEnv env);
    ~FuelPriceService();
    FuelPriceService(const FuelPriceService &) = delete;
    FuelPriceService &operator=(const FuelPriceService &) = delete;

    static FuelPriceService &sharedService();

    ServiceEnv env() const { return m_env; }

    // The interface language (LocalizationManager's isItalian; sharedService wires it); Italian
    // until set. Set it once, before the service is used from other threads.
    void setIsItalianFunction(std::function<bool()> isItalian);
    bool isItalian() const;

    // "Prefix" + decimal type number ("%@%ld").
    static QString keyForFuelType(const char *prefix, int type);

    int selectedFuelType() const;
    void setSelectedFuelType(int type);

    QString nameForFuelType(int type) const;
    static QString nameForFuelType(int type, bool italian);
    static QString unitForFuelType(int type);
    static QString consumptionUnitForFuelType(int type);

    static double defaultConsumptionForFuelType(int type);
    double effectiveConsumptionForFuelType(int type) const;
    void setCustomConsumption(double value, int forFuelType);
    bool hasCustomConsumptionForFuelType(int type) const;

    static double defaultPriceForFuelType(int type);
    double onlinePriceForFuelType(int type) const;
    double effectivePriceForFuelType(int type) const;
    void setCustomPrice(double value, int forFuelType);
    bool hasCustomPriceForFuelType(int type) const;
    bool isUsingOnlinePriceForFuelType(int type) const;

    // The online price store: read here, written by the station queries. The write stores the
    // value as given (the caller decides what is worth storing) and does not synchronise.
    void setOnlinePrice(double value, int forFuelType);
    std::optional<QDateTime> lastOnlinePriceFetchDate() const;
    void setLastOnlinePriceFetchDate(const QDateTime &date);

    double fuelCostForDistance(double meters) const;
    double fuelCostForDistance(double meters, int fuelType) const;
    static double estimatedTollCostForDistance(double meters, bool hasTolls);
    static QString formattedCostSummaryForFuelCost(double fuelCost, double tollCost);

private:
    double storedPositive(const char *prefix, int type) const; // 0 when absent or <= 0.05
    void storeOverride(const char *prefix, double value, int type);
    void postPricesUpdated();

    ServiceEnv m_env;
    std::function<bool()> m_isItalian;

    // --- Stations and online prices: fuelstations.cpp ---
    // (members may use in-class initialisers that read m_env, which is constructed first)
    // The records live in roaddata/fuelstation.h and roaddata/fuelstationannotation.h; the
    // elaborated names below declare them here without including those headers.
public:
    using StationList = std::vector<std::shared_ptr<struct FuelStation>>;
    using StationAnnotations = std::vector<std::shared_ptr<class FuelStationAnnotation>>;
    // The stations of the query (or the cached set when it failed) and the error, if any.
    using StationsCompletion = std::function<void(const StationList &stations, const std::optional<struct Error> &error)>;
    using OnlinePricesCompletion = std::function<void(bool success, const QString &message)>;

    static constexpr const char *kStationsCacheFileName = "fuel_stations_cache.plist";
    static constexpr int kMaxStationAnnotations = 45;

    // MIMIT first, Overpass when it fails or finds nothing. Completions run on the main thread;
    // none is called once the service is gone.
    void fetchStationsAroundCoordinate(const struct Coordinate &coordinate, int radiusKm, StationsCompletion completion);
    void fetchOverpassStationsAroundCoordinate(const Coordinate &coordinate, int radiusKm, StationsCompletion completion);
    // Three 12 km queries (first, middle, last point), united by station id.
    void fetchStationsAlongRoute(const std::shared_ptr<const RouteInfo> &route, StationsCompletion completion);
    void fetchOnlinePricesAroundCoordinate(const Coordinate &coordinate, OnlinePricesCompletion completion);
    StationAnnotations annotationsForCachedStations() const;

    std::shared_ptr<const StationList> cachedStations() const; // null when none (main thread)
    QString cacheFilePath() const;
    void loadCachedStationsFromDisk();
    void saveCachedStationsToDisk();

private:
    struct StationSide;
    // fresh: the stations come from this answer (false when the cached set stands in for them).
    using StationsResult = std::function<void(const StationList &, const std::optional<Error> &, bool fresh)>;
    void queryStations(const Coordinate &coordinate, int radiusKm, StationsResult result);
    void queryOverpassStations(const Coordinate &coordinate, int radiusKm, StationsResult result);
    std::shared_ptr<StationSide> makeStationSide();
    std::shared_ptr<StationSide> m_stations = makeStationSide();
};
