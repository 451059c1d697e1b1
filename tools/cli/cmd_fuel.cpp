/*
 * Searches fuel stations around a point or along a route read from a file, and prints them with
 * their prices as one JSON object. runFuel checks the options first, then starts one asynchronous
 * search on the shared price service inside Cli::runUntilDone. The search's callback turns the
 * stations into JSON through stationToJson and passes the exit code to done, which ends the wait.
 * Usage errors and unreadable route files return before the service is touched.
 */
#include "clicommand.h"

#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstation.h"
#include "routing/routefile.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

QJsonValue optionalText(const std::optional<QString> &text)
{
    // A missing text becomes an explicit null, so the key stays in the object and a reader can
    // tell it from an empty string.
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QJsonObject stationToJson(const FuelStation &s)
{
    // The coordinate goes out latitude first, and the update time is converted to UTC with
    // milliseconds; an invalid time becomes null.
    return QJsonObject{
        {QStringLiteral("stationId"), qint64(s.stationId)},
        {QStringLiteral("brand"), optionalText(s.brand)},
        {QStringLiteral("name"), optionalText(s.name)},
        {QStringLiteral("address"), optionalText(s.address)},
        {QStringLiteral("coordinate"), QJsonArray{s.coordinate.latitude, s.coordinate.longitude}},
        {QStringLiteral("petrolPriceSelf"), s.petrolPriceSelf},
        {QStringLiteral("petrolPriceServed"), s.petrolPriceServed},
        {QStringLiteral("dieselPriceSelf"), s.dieselPriceSelf},
        {QStringLiteral("dieselPriceServed"), s.dieselPriceServed},
        {QStringLiteral("lpgPrice"), s.lpgPrice},
        {QStringLiteral("methanePrice"), s.methanePrice},
        {QStringLiteral("distanceFromQuery"), s.distanceFromQuery},
        {QStringLiteral("lastUpdated"), s.lastUpdated.isValid()
                                            ? QJsonValue(s.lastUpdated.toUTC().toString(Qt::ISODateWithMs))
                                            : QJsonValue(QJsonValue::Null)},
    };
}

int runFuel(CliContext &ctx)
{
    QStringList args = ctx.args;
    const auto around = Cli::takeOption(args, QStringLiteral("--around"));
    const auto radius = Cli::takeOption(args, QStringLiteral("--radius"));
    const auto routePath = Cli::takeOption(args, QStringLiteral("--route"));
    if (!args.isEmpty())
        return Cli::usageError(Cli::text("argomento inatteso: %1", "unexpected argument: %1").arg(args.first()));
    // Comparing the two as booleans refuses both wrong cases at once: neither option given (false
    // == false) and both given (true == true).
    if (bool(around) == bool(routePath))
        return Cli::usageError(Cli::text("fuel vuole --around LAT,LON oppure --route FILE", "fuel wants --around LAT,LON or --route FILE"));
    if (radius && !around)
        return Cli::usageError(Cli::text("--radius vale solo con --around", "--radius only applies with --around"));

    Coordinate point;
    int radiusKm = 15;
    std::shared_ptr<RouteInfo> route;
    if (around) {
        if (!Cli::parseLatLon(*around, &point.latitude, &point.longitude))
            return Cli::usageError(Cli::text("coordinata non valida: %1", "invalid coordinate: %1").arg(*around));
        if (radius) {
            bool ok = false;
            // toInt takes whole numbers only: "7.5" leaves ok false and "0" fails the range check,
            // so neither reaches the search.
            radiusKm = radius->toInt(&ok);
            if (!ok || radiusKm <= 0)
                return Cli::usageError(Cli::text("raggio non valido (km interi): %1", "invalid radius (whole km): %1").arg(*radius));
        }
    } else {
        RouteList routes;
        QString error;
        if (!routefile::readFile(*routePath, &routes, &error))
            return Cli::failure(Cli::text("file di percorso non valido: %1", "invalid route file: %1").arg(error));
        // Only the first route is searched along, so a null first entry counts as no route even if
        // others follow.
        if (routes.empty() || !routes.front())
            return Cli::failure(Cli::text("il file di percorso non contiene percorsi", "the route file holds no routes"));
        route = routes.front();
    }

    FuelPriceService &service = FuelPriceService::sharedService();
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        const bool alongRoute = bool(route);
        // done and alongRoute are captured by value because the callback may run after the
        // enclosing lambda has returned.
        auto print = [done, alongRoute](const FuelPriceService::StationList &stations, const std::optional<Error> &error) {
            // Around a point an error hands back the cached set: a failure. Along a route some
            // samples may fail while others bring stations: those still count.
            if (error && (!alongRoute || stations.empty())) {
                done(Cli::failure(Cli::text("ricerca distributori fallita: %1", "fuel station search failed: %1").arg(error->localizedDescription)));
                return;
            }
            QJsonArray list;
            // Null entries are skipped; if nothing is left, the output is still a valid object
            // with an empty list, and the exit code is 0.
            for (const auto &s : stations)
                if (s)
                    list.append(stationToJson(*s));
            Cli::printJson(QJsonDocument(QJsonObject{{QStringLiteral("stations"), list}}));
            done(0);
        };
        if (route)
            service.fetchStationsAlongRoute(route, print);
        else
            service.fetchStationsAroundCoordinate(point, radiusKm, print);
    });
}

CliCommand fuelCommand("fuel", "--around LAT,LON [--radius KM] | --route ROUTE_FILE",
                       "cerca i distributori con i prezzi MIMIT (Overpass come riserva) e li stampa (JSON)",
                       "finds the fuel stations with their MIMIT prices (Overpass as fallback) and prints them (JSON)", runFuel);

} // namespace
