/*
 * Turns a station record into the text shown for it and into stored JSON, and reads that JSON
 * back. Title and subtitle both take the self-service price of petrol or diesel when it is present
 * and fall back to the served one; LPG has a single price. Reading goes through a helper that
 * notes the first bad value and carries on with defaults, so the record is accepted or refused
 * once, after the last field. The keys and the date form must stay the same on both sides, or
 * stored records lose fields or are refused.
 */
#include "roaddata/fuelstation.h"

#include "roaddata/fuelpriceservice.h"

#include <QJsonValue>
#include <QStringList>
#include <cmath>
#include <limits>

// A type outside the three cases gives 0.0, which isPricePresent takes as no price. With petrol at
// 0.0 self and 1.899 served the result is 1.899.
double FuelStation::effectivePriceForFuelType(int type) const
{
    switch (type) {
    case FuelTypeLPG:
        return lpgPrice;
    case FuelTypeDiesel:
        return isPricePresent(dieselPriceSelf) ? dieselPriceSelf : dieselPriceServed;
    case FuelTypePetrol:
        return isPricePresent(petrolPriceSelf) ? petrolPriceSelf : petrolPriceServed;
    default:
        return 0.0;
    }
}

QString FuelStation::displayTitleForFuelType(int type, bool isItalian) const
{
    QString label;
    if (brand && !brand->isEmpty())
        label = *brand;
    else if (name)
        label = *name;
    else
        label = isItalian ? QStringLiteral("Distributore") : QStringLiteral("Fuel station");
    const QString fuelName = FuelPriceService::nameForFuelType(type, isItalian);
    const double price = effectivePriceForFuelType(type);
    // The texts go in through one arg call, which replaces the markers in a single pass, so a "%2"
    // inside a brand is shown as it stands.
    if (isPricePresent(price))
        return QStringLiteral("⛽ %1 • %2: %3 €").arg(label, fuelName, QString::asprintf("%.3f", price));
    return QStringLiteral("⛽ %1 (%2)").arg(label, fuelName);
}

namespace {
QString priced(const QString &fuel, double price)
{
    return fuel + QString::asprintf(": %.3f€", price);
}
} // namespace

// With type LPG, LPG at 0.719, self-service petrol at 1.789 and only served diesel at 1.899, the
// Italian text is "✓ GPL: 0.719€ | Benzina: 1.789€ | Diesel (serv.): 1.899€", followed by the
// address if there is one.
QString FuelStation::formattedSubtitleForFuelType(int type, bool isItalian) const
{
    const QString petrol = isItalian ? QStringLiteral("Benzina") : QStringLiteral("Petrol");
    const QString petrolServed = isItalian ? QStringLiteral("Benzina (serv.)") : QStringLiteral("Petrol (served)");
    const QString diesel = QStringLiteral("Diesel");
    const QString dieselServed = isItalian ? QStringLiteral("Diesel (serv.)") : QStringLiteral("Diesel (served)");
    const QString lpg = isItalian ? QStringLiteral("GPL") : QStringLiteral("LPG");
    const QString mark = QStringLiteral("✓ ");
    QStringList parts;
    // The first part is the given fuel; anything but diesel and LPG counts as petrol.
    const int first = (type == FuelTypeLPG || type == FuelTypeDiesel) ? type : FuelTypePetrol;
    // The tick is added together with the price, so a chosen fuel without a price leaves no entry
    // and the line starts unmarked.
    if (first == FuelTypeLPG) {
        if (isPricePresent(lpgPrice))
            parts << priced(mark + lpg, lpgPrice);
    } else if (first == FuelTypeDiesel) {
        if (isPricePresent(dieselPriceSelf))
            parts << priced(mark + diesel, dieselPriceSelf);
        else if (isPricePresent(dieselPriceServed))
            parts << priced(mark + dieselServed, dieselPriceServed);
    } else {
        if (isPricePresent(petrolPriceSelf))
            parts << priced(mark + petrol, petrolPriceSelf);
        else if (isPricePresent(petrolPriceServed))
            parts << priced(mark + petrolServed, petrolPriceServed);
    }
    // The other fuels follow in the fixed order petrol, diesel, LPG; each block skips the fuel
    // handled above, so none appears twice.
    if (first != FuelTypePetrol) {
        if (isPricePresent(petrolPriceSelf))
            parts << priced(petrol, petrolPriceSelf);
        else if (isPricePresent(petrolPriceServed))
            parts << priced(petrolServed, petrolPriceServed);
    }
    if (first != FuelTypeDiesel) {
        if (isPricePresent(dieselPriceSelf))
            parts << priced(diesel, dieselPriceSelf);
        else if (isPricePresent(dieselPriceServed))
            parts << priced(dieselServed, dieselPriceServed);
    }
    if (first != FuelTypeLPG && isPricePresent(lpgPrice))
        parts << priced(lpg, lpgPrice);
    if (address && !address->isEmpty())
        parts << *address;
    if (parts.isEmpty())
        return isItalian ? QStringLiteral("Distributore di carburante") : QStringLiteral("Fuel station");
    return parts.join(QStringLiteral(" | "));
}

QJsonObject FuelStation::toJson() const
{
    QJsonObject o;
    // The cast matters where int64_t is long: QJsonValue has no constructor for long, and the call
    // would be ambiguous.
    o.insert(QStringLiteral("id"), qint64(stationId));
    // Texts are written when set, even if empty, so an empty brand and a missing one stay distinct
    // after reading back.
    if (brand)
        o.insert(QStringLiteral("brand"), *brand);
    if (name)
        o.insert(QStringLiteral("name"), *name);
    if (address)
        o.insert(QStringLiteral("addr"), *address);
    o.insert(QStringLiteral("lat"), coordinate.latitude);
    o.insert(QStringLiteral("lon"), coordinate.longitude);
    o.insert(QStringLiteral("petrolSelf"), petrolPriceSelf);
    o.insert(QStringLiteral("petrolServed"), petrolPriceServed);
    o.insert(QStringLiteral("dieselSelf"), dieselPriceSelf);
    o.insert(QStringLiteral("dieselServed"), dieselPriceServed);
    o.insert(QStringLiteral("lpg"), lpgPrice);
    o.insert(QStringLiteral("methane"), methanePrice);
    o.insert(QStringLiteral("dist"), distanceFromQuery);
    if (lastUpdated.isValid())
        o.insert(QStringLiteral("date"),
                 QJsonObject{{QStringLiteral("$date"), lastUpdated.toUTC().toString(Qt::ISODateWithMs)}});
    if (lastSeen.isValid())
        o.insert(QStringLiteral("seen"), QJsonObject{{QStringLiteral("$date"), lastSeen.toUTC().toString(Qt::ISODateWithMs)}});
    return o;
}

namespace {
// Typed access to one JSON object. It holds the object by reference and must not outlive it.
struct Reader {
    const QJsonObject &o;
    QString *error;
    bool ok = true;

    // Only the first failure writes the message, since ok is false from then on; error may be
    // null.
    void fail(const char *key, const char *what)
    {
        if (ok && error)
            *error = QStringLiteral("%1 per \"%2\"").arg(QLatin1String(what), QLatin1String(key));
        ok = false;
    }
    double real(const char *key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        // Only an absent key is undefined. A JSON null goes on to the type check and fails there.
        if (v.isUndefined())
            return 0.0;
        if (!v.isDouble() || !std::isfinite(v.toDouble())) {
            fail(key, "valore non numerico");
            return 0.0;
        }
        return v.toDouble();
    }
    int64_t integer(const char *key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined())
            return 0;
        const double d = v.toDouble();
        // A whole number written as 12.0 passes, 12.5 does not.
        if (!v.isDouble() || !std::isfinite(d) || d != std::trunc(d)) {
            fail(key, "valore intero non valido");
            return 0;
        }
        // Reads the integer itself rather than d, because a double cannot hold every integer above
        // 2^53.
        return v.toInteger();
    }
    std::optional<QString> text(const char *key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined())
            return std::nullopt;
        if (!v.isString()) {
            fail(key, "valore non testuale");
            return std::nullopt;
        }
        return v.toString();
    }
    QDateTime date(const char *key)
    {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined())
            return QDateTime();
        const QJsonValue inner = v.toObject().value(QLatin1String("$date"));
        QDateTime d;
        if (v.isObject() && inner.isString())
            d = QDateTime::fromString(inner.toString(), Qt::ISODateWithMs);
        // An invalid date is also the value for "none", so only fail tells a malformed date from
        // an absent one. A value that is not an object ends here too, with d never set.
        if (!d.isValid())
            fail(key, "data non valida");
        return d;
    }
};
} // namespace

// A failure does not stop the reading; the defaults it leaves in s are dropped with the record. On
// success error is left untouched.
std::optional<FuelStation> FuelStation::fromJson(const QJsonObject &o, QString *error)
{
    Reader r{o, error};
    FuelStation s;
    s.stationId = r.integer("id");
    s.brand = r.text("brand");
    s.name = r.text("name");
    s.address = r.text("addr");
    s.coordinate = Coordinate(r.real("lat"), r.real("lon"));
    s.petrolPriceSelf = r.real("petrolSelf");
    s.petrolPriceServed = r.real("petrolServed");
    s.dieselPriceSelf = r.real("dieselSelf");
    s.dieselPriceServed = r.real("dieselServed");
    s.lpgPrice = r.real("lpg");
    s.methanePrice = r.real("methane");
    s.distanceFromQuery = r.real("dist");
    s.lastUpdated = r.date("date");
    s.lastSeen = r.date("seen");
    if (!r.ok)
        return std::nullopt;
    return s;
}
