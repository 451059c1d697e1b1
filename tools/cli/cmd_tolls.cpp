#include "clicommand.h"

#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "speech/localizationmanager.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

int runTolls(CliContext &ctx)
{
    QStringList args = ctx.args;
    if (args.size() != 2)
        return Cli::usageError(QStringLiteral("tolls vuole FROM e TO (lat,lon)"));
    Coordinate from, to;
    if (!Cli::parseLatLon(args[0], &from.latitude, &from.longitude))
        return Cli::usageError(QStringLiteral("coordinata di partenza non valida: %1").arg(args[0]));
    if (!Cli::parseLatLon(args[1], &to.latitude, &to.longitude))
        return Cli::usageError(QStringLiteral("coordinata di arrivo non valida: %1").arg(args[1]));

    if (!ctx.lang.isEmpty())
        LocalizationManager::sharedManager().setLanguageOverride(ctx.lang);
    // Services of this run only (see cmd_route.cpp); the quota warning goes to the log, not to a voice.
    FuelPriceService fuel(ctx.env);
    TollGuruService tolls(ctx.env, LocalizationManager::sharedManager(), fuel,
                          [](const QString &text) { Cli::err(text); });
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        tolls.fetchTollsFrom(from, to, [done, &tolls](std::optional<std::vector<double>> costs, std::optional<Error> error) {
            if (error || !costs) {
                done(Cli::failure(error ? error->localizedDescription : QStringLiteral("risposta TollGuru non valida")));
                return;
            }
            QJsonArray list;
            for (double c : *costs)
                list.append(c);
            Cli::printJson(QJsonDocument(QJsonObject{{QStringLiteral("costs"), list},
                                                     {QStringLiteral("status"), tolls.quotaStatusDescription()}}));
            done(0);
        });
    });
}

CliCommand tollsCommand("tolls", "FROM TO", "chiede a TollGuru i pedaggi tra due punti (lat,lon) con la chiave salvata",
                        runTolls);

} // namespace
