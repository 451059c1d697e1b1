/*
 * Refreshes the online average fuel prices around a point and reports the outcome as JSON.
 * runPrices parses the optional coordinate, starts the fetch on the shared service and waits in
 * Cli::runUntilDone until the callback passes on the exit code.
 */
#include "clicommand.h"

#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstationparser.h"

#include <QJsonObject>

namespace {

int runPrices(CliContext &ctx)
{
    QStringList args = ctx.args;
    const auto around = Cli::takeOption(args, QStringLiteral("--around"));
    if (!args.isEmpty())
        return Cli::usageError(Cli::text("argomento inatteso: %1", "unexpected argument: %1").arg(args.first()));
    // The fallback position stays in place unless --around is given and parses.
    Coordinate point(FuelStationMimit::kFallbackLatitude, FuelStationMimit::kFallbackLongitude);
    if (around && !Cli::parseLatLon(*around, &point.latitude, &point.longitude))
        return Cli::usageError(Cli::text("coordinata non valida: %1", "invalid coordinate: %1").arg(*around));

    FuelPriceService &service = FuelPriceService::sharedService();
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        service.fetchOnlinePricesAroundCoordinate(point, [done](bool success, const QString &message) {
            // The JSON is printed on failure too; the message then also goes out through Cli::err
            // and the exit code is 1.
            Cli::printJson(QJsonDocument(
                QJsonObject{{QStringLiteral("success"), success}, {QStringLiteral("message"), message}}));
            if (!success)
                Cli::err(QStringLiteral("trevalo-cli: ") + message);
            done(success ? 0 : 1);
        });
    });
}

CliCommand pricesCommand("prices", "[--around LAT,LON]",
                         "aggiorna le medie dei prezzi online dai distributori MIMIT in zona (15 km)",
                         "updates the online average prices from the MIMIT stations nearby (15 km)", runPrices);

} // namespace
