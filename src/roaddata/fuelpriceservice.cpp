/*
 * Turns a distance in metres into a fuel cost and a toll estimate, using figures kept in the user
 * defaults under one key per fuel type. A price is looked up in order: the user's own value, then
 * the online one, then a built-in default; consumption goes straight from the user's value to the
 * default. Both lookups pass through storedPositive, which reports an implausible stored number as
 * 0 so that the next source takes over. Overrides are written through storeOverride, which saves
 * first and notifies afterwards, so observers that read back see the new figure.
 */
#include "roaddata/fuelpriceservice.h"

#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "routing/routeinfo.h"
#include "speech/localizationmanager.h"

namespace {
constexpr double kAbsentThreshold = 0.05; // a stored value up to this counts as absent
// Above this no price (euro per litre or kWh) or consumption (per 100 km) is meant: such a value
// (a typing slip, infinity) is refused like one below the threshold, and so is one read from the file.
constexpr double kMaximumValue = 100.0;

// The lower bound is exclusive and the upper one inclusive: 0.05 is refused, 0.051 and 100 are
// accepted.
bool isMeaningful(double value)
{
    return value > kAbsentThreshold && value <= kMaximumValue; // false for NaN too
}
} // namespace

FuelPriceService::FuelPriceService(ServiceEnv env) : m_env(env) {}

FuelPriceService::~FuelPriceService() = default;

FuelPriceService &FuelPriceService::sharedService()
{
    // Wired before anyone can read it, so getters on other threads never race the setter.
    // Never released, like every shared service.
    static FuelPriceService &service = [] () -> FuelPriceService & {
        auto *instance = new FuelPriceService(ServiceEnv::production());
        instance->setIsItalianFunction([] { return LocalizationManager::sharedManager().isItalian(); });
        return *instance;
    }();
    return service;
}

void FuelPriceService::setIsItalianFunction(std::function<bool()> isItalian)
{
    m_isItalian = std::move(isItalian);
}

bool FuelPriceService::isItalian() const
{
    return m_isItalian ? m_isItalian() : true;
}

// Type 2 with the prefix "FuelCustomPrice_" gives "FuelCustomPrice_2". The number is part of the
// stored key, so renumbering the fuel types would attach saved figures to the wrong fuel.
QString FuelPriceService::keyForFuelType(const char *prefix, int type)
{
    return QString::fromLatin1(prefix) + QString::number(type);
}

int FuelPriceService::selectedFuelType() const
{
    const qlonglong stored = m_env.defaults->integerForKey(QString::fromLatin1(kPrefFuelTypePreference), 0);
    // The range is tested on the 64-bit value, before narrowing to int, so a huge stored number
    // cannot wrap into a valid type. The setter does not check its argument; a bad value is caught
    // here and read as petrol.
    if (stored < 0 || stored > 3)
        return FuelTypePetrol;
    return static_cast<int>(stored);
}

void FuelPriceService::setSelectedFuelType(int type)
{
    m_env.defaults->setInteger(QString::fromLatin1(kPrefFuelTypePreference), type);
    m_env.defaults->synchronize();
    postPricesUpdated();
}

QString FuelPriceService::nameForFuelType(int type) const
{
    return nameForFuelType(type, isItalian());
}

QString FuelPriceService::nameForFuelType(int type, bool italian)
{
    switch (type) {
    case FuelTypePetrol:
        return italian ? QStringLiteral("Benzina") : QStringLiteral("Petrol");
    case FuelTypeDiesel:
        return italian ? QStringLiteral("Diesel (Gasolio)") : QStringLiteral("Diesel");
    case FuelTypeLPG:
        return italian ? QStringLiteral("GPL") : QStringLiteral("LPG");
    case FuelTypeElectric:
        return italian ? QStringLiteral("Elettrico") : QStringLiteral("Electric");
    default:
        return italian ? QStringLiteral("Carburante") : QStringLiteral("Fuel");
    }
}

QString FuelPriceService::unitForFuelType(int type)
{
    return type == FuelTypeElectric ? QStringLiteral("kWh") : QStringLiteral("L");
}

QString FuelPriceService::consumptionUnitForFuelType(int type)
{
    return type == FuelTypeElectric ? QStringLiteral("kWh/100km") : QStringLiteral("L/100km");
}

double FuelPriceService::defaultConsumptionForFuelType(int type)
{
    switch (type) {
    case FuelTypePetrol: return 6.5;
    case FuelTypeDiesel: return 5.2;
    case FuelTypeLPG: return 8.2;
    case FuelTypeElectric: return 16.0;
    default: return 6.5;
    }
}

double FuelPriceService::defaultPriceForFuelType(int type)
{
    switch (type) {
    case FuelTypePetrol: return 1.829;
    case FuelTypeDiesel: return 1.719;
    case FuelTypeLPG: return 0.729;
    case FuelTypeElectric: return 0.45;
    default: return 1.8;
    }
}

// Returns 0 as the "absent" marker, which cannot clash with a real figure because accepted values
// lie above 0.05. Callers therefore test for > 0.
double FuelPriceService::storedPositive(const char *prefix, int type) const
{
    const double value = m_env.defaults->doubleForKey(keyForFuelType(prefix, type), 0.0);
    return isMeaningful(value) ? value : 0.0;
}

// A value outside the accepted range clears the override instead of being stored: passing 0 or 150
// removes the key, and the effective getters fall back to the next source.
void FuelPriceService::storeOverride(const char *prefix, double value, int type)
{
    const QString key = keyForFuelType(prefix, type);
    if (isMeaningful(value))
        m_env.defaults->setDouble(key, value);
    else
        m_env.defaults->removeObjectForKey(key); // also NaN and infinity: never stored
    m_env.defaults->synchronize();
    postPricesUpdated();
}

void FuelPriceService::postPricesUpdated()
{
    // The notification centre may be null, in which case changes are saved silently. The defaults
    // store has no such check and must be present.
    if (m_env.notifications)
        m_env.notifications->post(QString::fromLatin1(kFuelPricesUpdatedNotification), this);
}

double FuelPriceService::effectiveConsumptionForFuelType(int type) const
{
    const double custom = storedPositive(kPrefFuelCustomConsumptionPrefix, type);
    return custom > 0.0 ? custom : defaultConsumptionForFuelType(type);
}

void FuelPriceService::setCustomConsumption(double value, int forFuelType)
{
    storeOverride(kPrefFuelCustomConsumptionPrefix, value, forFuelType);
}

bool FuelPriceService::hasCustomConsumptionForFuelType(int type) const
{
    return storedPositive(kPrefFuelCustomConsumptionPrefix, type) > 0.0;
}

double FuelPriceService::onlinePriceForFuelType(int type) const
{
    // Gives the stored number unfiltered, 0 when there is none; effectivePriceForFuelType applies
    // the plausibility range before using it.
    return m_env.defaults->doubleForKey(keyForFuelType(kPrefFuelOnlinePricePrefix, type), 0.0);
}

double FuelPriceService::effectivePriceForFuelType(int type) const
{
    const double custom = storedPositive(kPrefFuelCustomPricePrefix, type);
    if (custom > 0.0)
        return custom;
    const double online = storedPositive(kPrefFuelOnlinePricePrefix, type);
    if (online > 0.0)
        return online;
    return defaultPriceForFuelType(type);
}

void FuelPriceService::setCustomPrice(double value, int forFuelType)
{
    storeOverride(kPrefFuelCustomPricePrefix, value, forFuelType);
}

bool FuelPriceService::hasCustomPriceForFuelType(int type) const
{
    return storedPositive(kPrefFuelCustomPricePrefix, type) > 0.0;
}

bool FuelPriceService::isUsingOnlinePriceForFuelType(int type) const
{
    // A custom price hides the online one, so this is false while an override exists, even if a
    // usable online price is stored.
    return !hasCustomPriceForFuelType(type) && storedPositive(kPrefFuelOnlinePricePrefix, type) > 0.0;
}

void FuelPriceService::setOnlinePrice(double value, int forFuelType)
{
    // Posts no notification, unlike the custom setters, so observers are not told of the new price
    // from here.
    m_env.defaults->setDouble(keyForFuelType(kPrefFuelOnlinePricePrefix, forFuelType), value);
}

std::optional<QDateTime> FuelPriceService::lastOnlinePriceFetchDate() const
{
    const QDateTime date = m_env.defaults->dateForKey(QString::fromLatin1(kPrefFuelOnlineFetchTimestamp));
    if (!date.isValid())
        return std::nullopt;
    return date;
}

void FuelPriceService::setLastOnlinePriceFetchDate(const QDateTime &date)
{
    m_env.defaults->setDate(QString::fromLatin1(kPrefFuelOnlineFetchTimestamp), date);
}

double FuelPriceService::fuelCostForDistance(double meters) const
{
    return fuelCostForDistance(meters, selectedFuelType());
}

double FuelPriceService::fuelCostForDistance(double meters, int fuelType) const
{
    // Written as a negated comparison so that NaN, as well as zero and negative distances, costs
    // nothing.
    if (!(meters > 0.0))
        return 0.0;
    const double price = effectivePriceForFuelType(fuelType);
    const double consumption = effectiveConsumptionForFuelType(fuelType);
    // Consumption is per 100 km, hence the two divisions. With the petrol defaults, 100 000 m is
    // 1.829 * (6.5 * 1) = 11.8885, shown as 11.89 €.
    return price * (consumption * (meters / 1000.0 / 100.0));
}

double FuelPriceService::estimatedTollCostForDistance(double meters, bool hasTolls)
{
    if (!(meters > 0.0) || !hasTolls)
        return 0.0;
    // Comes to 0.0525 € per km over the whole distance: 100 km with tolls gives 5.25 €.
    return (meters / 1000.0) * 0.7 * 0.075;
}

QString FuelPriceService::formattedCostSummaryForFuelCost(double fuelCost, double tollCost)
{
    // Tolls up to 0.05 € are left out along with the total. The three amounts are rounded
    // separately, so the total can differ by a cent from the sum of the parts shown: 1.004 and
    // 1.004 print as 1.00 and 1.00 with a total of 2.01.
    if (tollCost > kAbsentThreshold) {
        return QStringLiteral("⛽ %1 € • 🛣️ %2 € (Tot. %3 €)")
            .arg(fuelCost, 0, 'f', 2)
            .arg(tollCost, 0, 'f', 2)
            .arg(fuelCost + tollCost, 0, 'f', 2);
    }
    return QStringLiteral("⛽ %1 €").arg(fuelCost, 0, 'f', 2);
}
