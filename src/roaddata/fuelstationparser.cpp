/*
 * Builds the requests for two fuel station sources and turns their answers into FuelStation lists,
 * without network access or shared mutable state. For MIMIT, the point and radius are cleaned
 * first, then put in a JSON body; the answer yields stations with their cheapest prices, and
 * averages over the accepted prices. For Overpass, a text query is percent-encoded into the URL,
 * and its answer yields stations that carry prices handed in by the caller. Both parsers take the
 * current time as an argument and report failure in their result. A last helper picks the points
 * at which a route is searched.
 */
#include "roaddata/fuelstationparser.h"

#include "platform/geo.h"
#include "roaddata/roaddatajson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace FuelStationMimit {

Coordinate queryPoint(const Coordinate &c)
{
    // Both coordinates must be near zero: 0.05, 0.05 becomes the fallback, while 0.05, 9.0 is kept
    // as a real place near the equator.
    if (!c.isValid() || (std::abs(c.latitude) < 0.1 && std::abs(c.longitude) < 0.1))
        return Coordinate(kFallbackLatitude, kFallbackLongitude);
    return c;
}

int clampedRadiusKm(int radiusKm)
{
    // A request for 1 km searches 3 km, and one for 50 km searches 30 km.
    return std::clamp(radiusKm, 3, 30);
}

QByteArray zoneRequestBody(const Coordinate &point, int radiusKm)
{
    QJsonObject p{{QStringLiteral("lat"), point.latitude}, {QStringLiteral("lng"), point.longitude}};
    QJsonObject body{{QStringLiteral("points"), QJsonArray{p}}, {QStringLiteral("radius"), radiusKm}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

FuelKind classifyFuel(const QString &rawName)
{
    const QString name = rawName.toLower().trimmed();
    // Special and 100-octane petrol are kept out so that they don't distort the ordinary petrol
    // price. "Benzina 100" fails this test, matches none of the later ones and ends as None.
    if (name.contains(QLatin1String("benzina")) && !name.contains(QLatin1String("speciale"))
        && !name.contains(QLatin1String("100")))
        return FuelKind::Petrol;
    if (name.contains(QLatin1String("gasolio")) || name.contains(QLatin1String("diesel")))
        return FuelKind::Diesel;
    if (name.contains(QLatin1String("gpl")))
        return FuelKind::LPG;
    if (name.contains(QLatin1String("metano")))
        return FuelKind::Methane;
    return FuelKind::None;
}

bool isPriceInBounds(double price)
{
    // Zero and NaN fail as well, so a price of 0 never reaches a station, where it would read as
    // "none".
    return price >= 0.3 && price <= 4.5;
}

namespace {
void takeCheapest(double *field, double price)
{
    // Zero in the field means no price yet, so the first price is taken whatever its size. From 0,
    // the prices 1.85, 1.79 and 1.90 leave 1.79.
    if (*field <= 0.0 || price < *field)
        *field = price;
}
double average(const std::vector<double> &list)
{
    // Zero stands for "no average" and avoids dividing by a count of zero.
    if (list.empty())
        return 0.0;
    double sum = 0.0;
    for (double p : list)
        sum += p;
    return sum / double(list.size());
}
} // namespace

ZoneAnswer parseZoneAnswer(const QByteArray &body, const QDateTime &now)
{
    // The outcome starts as BadJson, so the early returns below need to set only what differs.
    ZoneAnswer answer;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        answer.parseError = parseError.errorString();
        return answer;
    }
    // Valid JSON that is not an object stays BadJson with an empty parseError; queryStations
    // supplies its own text for that case.
    if (!doc.isObject())
        return answer;
    const QJsonValue results = doc.object().value(QLatin1String("results"));
    if (!results.isArray() || results.toArray().isEmpty()) {
        answer.outcome = ZoneAnswer::NoResults;
        return answer;
    }
    // Set before the entries are looked at: if all of them are skipped below, the outcome is still
    // Stations, with an empty list.
    answer.outcome = ZoneAnswer::Stations;
    std::vector<double> petrolSelf, petrol, dieselSelf, diesel, lpg;
    for (const QJsonValue &value : results.toArray()) {
        const QJsonObject result = value.toObject();
        const QJsonValue location = result.value(QLatin1String("location"));
        // An entry that is not an object ends here too, because toObject() gives an empty object
        // without a location.
        if (!location.isObject())
            continue;
        const double lat = RoadDataJson::number(location.toObject().value(QLatin1String("lat")));
        const double lon = RoadDataJson::number(location.toObject().value(QLatin1String("lng")));
        // Only the exact pair 0,0 is dropped; a single zero coordinate is accepted.
        if (lat == 0.0 && lon == 0.0)
            continue;
        auto station = std::make_shared<FuelStation>();
        station->stationId = RoadDataJson::integer64(result.value(QLatin1String("id")));
        station->coordinate = Coordinate(lat, lon);
        station->brand = RoadDataJson::text(result.value(QLatin1String("brand")));
        station->name = RoadDataJson::text(result.value(QLatin1String("name")));
        station->address = RoadDataJson::text(result.value(QLatin1String("address")));
        station->distanceFromQuery = RoadDataJson::number(result.value(QLatin1String("distance")));
        // The time of the answer, not a time reported by the source. lastSeen is not set here.
        station->lastUpdated = now;

        const QJsonValue fuels = result.value(QLatin1String("fuels"));
        for (const QJsonValue &f : fuels.toArray()) {
            if (!f.isObject())
                continue;
            const QJsonObject fuel = f.toObject();
            const QString fuelName = RoadDataJson::text(fuel.value(QLatin1String("name"))).value_or(QString());
            const double price = RoadDataJson::number(fuel.value(QLatin1String("price")));
            // Checked before anything is stored, so a price such as 9.999 touches neither the
            // station nor the averages.
            if (!isPriceInBounds(price))
                continue;
            const bool isSelf = RoadDataJson::truth(fuel.value(QLatin1String("isSelf")));
            switch (classifyFuel(fuelName)) {
            case FuelKind::Petrol:
                // The petrol list takes self-service and served prices alike, petrolSelf only the
                // former; the choice between the two is made after the loop. Diesel works the same
                // way.
                petrol.push_back(price);
                if (isSelf) {
                    petrolSelf.push_back(price);
                    takeCheapest(&station->petrolPriceSelf, price);
                } else {
                    takeCheapest(&station->petrolPriceServed, price);
                }
                break;
            case FuelKind::Diesel:
                diesel.push_back(price);
                if (isSelf) {
                    dieselSelf.push_back(price);
                    takeCheapest(&station->dieselPriceSelf, price);
                } else {
                    takeCheapest(&station->dieselPriceServed, price);
                }
                break;
            case FuelKind::LPG:
                // LPG has a single price field, so isSelf plays no part, and its average covers
                // all its prices.
                lpg.push_back(price);
                takeCheapest(&station->lpgPrice, price);
                break;
            case FuelKind::Methane:
                // Methane gets a station price but no average.
                takeCheapest(&station->methanePrice, price);
                break;
            case FuelKind::None:
                break;
            }
        }
        answer.stations.push_back(std::move(station));
    }
    // Self-service prices of 1.80 and 1.84 with a served price of 2.00 give 1.82, not 1.88. Each
    // accepted price counts once, so a station listing several weighs more than one listing a
    // single price.
    answer.averages.petrol = petrolSelf.empty() ? average(petrol) : average(petrolSelf);
    answer.averages.diesel = dieselSelf.empty() ? average(diesel) : average(dieselSelf);
    answer.averages.lpg = average(lpg);
    return answer;
}

} // namespace FuelStationMimit

namespace FuelStationOverpass {

int radiusMeters(int radiusKm)
{
    // Widened before multiplying: 3,000,000 km times 1000 would overflow a 32-bit int before the
    // clamp could act.
    const long long m = static_cast<long long>(radiusKm) * 1000;
    return int(std::clamp<long long>(m, 3000, 30000));
}

QString query(const Coordinate &p, int meters)
{
    // The 30 here must stay equal to kMaxStations, because parseAnswer compares the number of
    // elements with that constant to tell whether the answer may have been cut off.
    return QStringLiteral("[out:json][timeout:10];node[\"amenity\"=\"fuel\"](around:%1,%2,%3);out body 30;")
        .arg(QString::number(meters), RoadDataJson::fixed(p.latitude, 5), RoadDataJson::fixed(p.longitude, 5));
}

QByteArray encodeQueryAllowed(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    static const QByteArray allowed("!$&'()*+,-./:;=?@_~");
    QByteArray out;
    // Works on UTF-8 bytes, so one character can give several escapes: "è" becomes %C3%A8. A
    // quotation mark becomes %22.
    for (char ch : text.toUtf8()) {
        // Unsigned, so that bytes above 0x7F give table indexes from 0 to 15 below instead of
        // negative ones.
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || allowed.contains(ch)) {
            out += ch;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
    }
    return out;
}

QByteArray requestPathAndQuery(const Coordinate &point, int radiusKm)
{
    return QByteArray("/api/interpreter?data=") + encodeQueryAllowed(query(point, radiusMeters(radiusKm)));
}

Answer parseAnswer(const QByteArray &body, const Coordinate &queryPoint, const double prices[3], const QDateTime &now)
{
    Answer answer;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        answer.parseError = Error(QString::fromLatin1(JsonError::kDomain), JsonError::InvalidFormat,
                                  QStringLiteral("Il dato non è nel formato corretto (%1).").arg(parseError.errorString()));
        return answer;
    }
    const QJsonValue elements = doc.object().value(QLatin1String("elements"));
    // Valid JSON without elements leaves usable false and parseError unset, which lets the caller
    // tell it from a broken body.
    if (!elements.isArray() || elements.toArray().isEmpty())
        return answer;
    answer.usable = true;
    // The query asks for 30 at most: a full answer may have left some out.
    answer.complete = elements.toArray().size() < kMaxStations && !doc.object().contains(QLatin1String("remark"));
    for (const QJsonValue &value : elements.toArray()) {
        const QJsonObject element = value.toObject();
        const double lat = RoadDataJson::number(element.value(QLatin1String("lat")));
        const double lon = RoadDataJson::number(element.value(QLatin1String("lon")));
        if (lat == 0.0 && lon == 0.0)
            continue;
        const QJsonObject tags = element.value(QLatin1String("tags")).toObject();
        auto tag = [&tags](const char *key) { return RoadDataJson::text(tags.value(QLatin1String(key))); };
        auto station = std::make_shared<FuelStation>();
        station->stationId = RoadDataJson::integer64(element.value(QLatin1String("id")));
        station->coordinate = Coordinate(lat, lon);
        // The operator, then the name, stands in for a missing brand; with none of the three tags
        // the brand stays unset.
        if (auto b = tag("brand"))
            station->brand = b;
        else if (auto op = tag("operator"))
            station->brand = op;
        else
            station->brand = tag("name");
        // Unlike the brand, the name is always set, in the last resort to a fixed word.
        if (auto n = tag("name"))
            station->name = n;
        else if (station->brand)
            station->name = station->brand;
        else
            station->name = QStringLiteral("Distributore");
        const auto street = tag("addr:street");
        const auto number = tag("addr:housenumber");
        // A house number without a street is of no use alone and leaves the address unset.
        if (street && number)
            station->address = QStringLiteral("%1, %2").arg(*street, *number);
        else if (street)
            station->address = street;
        // The same three prices go to every station, in the order petrol, diesel, LPG. The served
        // and methane prices stay 0, meaning none.
        station->petrolPriceSelf = prices[0];
        station->dieselPriceSelf = prices[1];
        station->lpgPrice = prices[2];
        station->lastUpdated = now;
        // The distance in metres becomes kilometres, so 2500 is stored as 2.5.
        station->distanceFromQuery = geo::distance(station->coordinate, queryPoint) / 1000.0;
        answer.stations.push_back(std::move(station));
    }
    // Stable, so stations at equal distance keep the order of the answer.
    std::stable_sort(answer.stations.begin(), answer.stations.end(),
                     [](const auto &a, const auto &b) { return a->distanceFromQuery < b->distanceFromQuery; });
    return answer;
}

} // namespace FuelStationOverpass

namespace FuelStationRoute {

std::vector<Coordinate> samplePoints(const std::vector<Coordinate> &polyline)
{
    const size_t n = polyline.size();
    if (n == 0)
        return {};
    std::vector<Coordinate> samples{polyline.front()};
    // Five points give the indexes 0, 2 and 4; four give just the two ends. A single point is
    // returned twice, and fetchStationsAlongRoute later drops the repeated stations by id.
    if (n > 4)
        samples.push_back(polyline[n / 2]);
    samples.push_back(polyline.back());
    return samples;
}

} // namespace FuelStationRoute
