/*
 * Looks up the tolls between two points given on the command line and prints them as one JSON
 * document. The arguments are checked first; then a fuel price service and a toll service are
 * built as locals, and the request runs inside Cli::runUntilDone, which waits for the callback to
 * hand over an exit status. A wrong argument ends with 2, an error or an absent route list with 1.
 */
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
    Coordinate from, to;
    // A nonzero status means that takeFromTo has already printed the usage error, so it is only
    // passed on.
    if (const int status = Cli::takeFromTo(args, QStringLiteral("tolls"), &from, &to))
        return status;

    // Services of this run only: the quota warning goes to standard error, not to a voice.
    FuelPriceService fuel(ctx.env);
    // Declared after fuel, which it is built from, and kept in this frame because the callback
    // below refers to it while the request runs.
    TollGuruService tolls(ctx.env, LocalizationManager::sharedManager(), fuel,
                          [](const QString &text) { Cli::err(text); });
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        tolls.fetchTollsFrom(from, to, [done, &tolls](std::optional<std::vector<TollGuruRoute>> routes,
                                                      std::optional<Error> error) {
            if (error || !routes) {
                done(Cli::failure(error ? error->localizedDescription : Cli::text("risposta TollGuru non valida", "invalid TollGuru answer")));
                return;
            }
            // An unknown cost prints as null.
            QJsonArray list;
            // One entry per route, in the order received: a cost of 4.5 followed by an unknown one
            // gives 4.5, null.
            for (const TollGuruRoute &route : *routes)
                list.append(route.cost ? QJsonValue(*route.cost) : QJsonValue(QJsonValue::Null));
            Cli::printJson(QJsonDocument(QJsonObject{{QStringLiteral("costs"), list},
                                                     {QStringLiteral("status"), tolls.quotaStatusDescription()}}));
            done(0);
        });
    });
}

CliCommand tollsCommand("tolls", "FROM TO", "chiede a TollGuru i pedaggi tra due punti (lat,lon) con la chiave salvata",
                        "asks TollGuru for the tolls between two points (lat,lon) with the saved key", runTolls);

} // namespace
