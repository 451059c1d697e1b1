/*
 * Turns two coordinates and the route options into itineraries printed as route-file text. Options
 * are taken out of a copy of the arguments first, so that what is left can be read as the FROM and
 * TO pair. The services live on the stack of runRoute, and the calculation answers through a
 * callback that ends the wait in Cli::runUntilDone with the exit status. A wrong argument returns
 * before these services are built.
 */
#include "clicommand.h"

#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/routefile.h"
#include "routing/routingservice.h"
#include "speech/localizationmanager.h"

#include <cmath>

namespace {

int runRoute(CliContext &ctx)
{
    QStringList args = ctx.args;
    const bool hasTitle = args.contains(QStringLiteral("--title"));
    // The option is taken out of args here, so its presence had to be noted before: present but
    // without a value is an error, absent is fine.
    const auto title = Cli::takeOption(args, QStringLiteral("--title"));
    if (hasTitle && !title)
        return Cli::usageError(QStringLiteral("manca il valore di --title"));
    const bool avoidTolls = Cli::takeFlag(args, QStringLiteral("--avoid-tolls"));
    const bool avoidHighways = Cli::takeFlag(args, QStringLiteral("--avoid-highways"));
    // What "other routes" shows: the plain routes plus the one through that corridor.
    const bool hasCorridor = args.contains(QStringLiteral("--corridor"));
    const auto corridorText = Cli::takeOption(args, QStringLiteral("--corridor"));
    double corridor = RoutingService::kNoCorridor;
    if (hasCorridor) {
        bool ok = false;
        corridor = corridorText ? corridorText->toDouble(&ok) : 0.0;
        if (!ok || !std::isfinite(corridor))
            return Cli::usageError(corridorText ? QStringLiteral("valore non valido per --corridor: %1").arg(*corridorText)
                                                : QStringLiteral("manca il valore di --corridor"));
    }
    Coordinate from, to;
    // A status other than zero becomes the exit status; zero means both points are set.
    if (const int status = Cli::takeFromTo(args, QStringLiteral("route"), &from, &to))
        return status;

    // Services of this run only: the toll lookup must not reach the voice of the shared ones.
    FuelPriceService fuel(ctx.env);
    TollGuruService tolls(ctx.env, LocalizationManager::sharedManager(), fuel);
    // Built last because it takes the two services above; being destroyed first, it does not
    // outlive them.
    RoutingService routing(ctx.env, LocalizationManager::sharedManager(), fuel, tolls);
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        routing.calculateRoutesFrom(from, to, title ? *title : QString(), avoidTolls, avoidHighways, corridor,
                                    [done](std::optional<RouteList> routes, std::optional<Error> error,
                                           AvoidanceReport avoidance) {
                                        if (!routes) {
                                            done(Cli::failure(error ? error->localizedDescription
                                                                    : QStringLiteral("Nessun itinerario trovato")));
                                            return;
                                        }
                                        QByteArray text = routefile::write(*routes, avoidance);
                                        // One line end is dropped, since Cli::out is given text
                                        // without it elsewhere too.
                                        if (text.endsWith('\n'))
                                            text.chop(1);
                                        Cli::out(QString::fromUtf8(text));
                                        done(0);
                                    });
    });
}

CliCommand routeCommand("route", "FROM TO [--title T] [--avoid-tolls] [--avoid-highways] [--corridor R]",
                        "calcola gli itinerari (FROM e TO come lat,lon) e li stampa nel formato dei file di percorso; "
                        "con --corridor anche quello per il punto di passaggio a R volte la distanza, a sinistra se R > 0",
                        runRoute);

} // namespace
