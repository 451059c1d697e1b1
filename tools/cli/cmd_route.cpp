#include "clicommand.h"

#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/routefile.h"
#include "routing/routingservice.h"
#include "speech/localizationmanager.h"

namespace {

int runRoute(CliContext &ctx)
{
    QStringList args = ctx.args;
    const bool hasTitle = args.contains(QStringLiteral("--title"));
    const auto title = Cli::takeOption(args, QStringLiteral("--title"));
    if (hasTitle && !title)
        return Cli::usageError(QStringLiteral("manca il valore di --title"));
    const bool avoidTolls = Cli::takeFlag(args, QStringLiteral("--avoid-tolls"));
    const bool avoidHighways = Cli::takeFlag(args, QStringLiteral("--avoid-highways"));
    if (args.size() != 2)
        return Cli::usageError(QStringLiteral("route vuole FROM e TO (lat,lon)"));
    Coordinate from, to;
    if (!Cli::parseLatLon(args[0], &from.latitude, &from.longitude))
        return Cli::usageError(QStringLiteral("coordinata di partenza non valida: %1").arg(args[0]));
    if (!Cli::parseLatLon(args[1], &to.latitude, &to.longitude))
        return Cli::usageError(QStringLiteral("coordinata di arrivo non valida: %1").arg(args[1]));

    if (!ctx.lang.isEmpty())
        LocalizationManager::sharedManager().setLanguageOverride(ctx.lang);
    // Services of this run only, gone before the application object: a process-wide instance
    // would outlive it and leave its session thread's objects behind at exit.
    FuelPriceService fuel(ctx.env);
    TollGuruService tolls(ctx.env, LocalizationManager::sharedManager(), fuel);
    RoutingService routing(ctx.env, LocalizationManager::sharedManager(), fuel, tolls);
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        routing.calculateRoutesFrom(from, to, title ? *title : QString(), avoidTolls, avoidHighways, 0.22,
                                    [done](std::optional<RouteList> routes, std::optional<Error> error) {
                                        if (!routes) {
                                            done(Cli::failure(error ? error->localizedDescription
                                                                    : QStringLiteral("Nessun itinerario trovato")));
                                            return;
                                        }
                                        QByteArray text = routefile::write(*routes);
                                        if (text.endsWith('\n'))
                                            text.chop(1);
                                        Cli::out(QString::fromUtf8(text));
                                        done(0);
                                    });
    });
}

CliCommand routeCommand("route", "FROM TO [--title T] [--avoid-tolls] [--avoid-highways]",
                        "calcola gli itinerari (FROM e TO come lat,lon) e li stampa nel formato dei file di percorso",
                        runRoute);

} // namespace
