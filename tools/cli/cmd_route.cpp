/*
 * Computes routes between two coordinates, or along a GPX file, and prints them on the command
 * line. The options are taken out of a copy of the arguments one after the other, so that the two
 * points are what remains at the end. The fuel, toll and routing services are then built for this
 * run and an event loop waits for the routing callback, which prints the routes and sets the exit
 * status.
 */
#include "clicommand.h"
#include "gpxroutecli.h"

#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/routingservice.h"
#include "speech/localizationmanager.h"

#include <cmath>

namespace {

// A request with --gpx branches off before any option is taken, so that runRouteFromGpx receives
// the whole argument list.
int runRoute(CliContext &ctx)
{
    QStringList args = ctx.args;
    if (args.contains(QStringLiteral("--gpx")))
        return runRouteFromGpx(ctx, args);
    // Noted before takeOption changes the list: the name without a value is an error, while no
    // --title at all becomes an empty title further down.
    const bool hasTitle = args.contains(QStringLiteral("--title"));
    const auto title = Cli::takeOption(args, QStringLiteral("--title"));
    if (hasTitle && !title)
        return Cli::usageError(Cli::text("manca il valore di --title", "missing value of --title"));
    const bool avoidTolls = Cli::takeFlag(args, QStringLiteral("--avoid-tolls"));
    const bool avoidHighways = Cli::takeFlag(args, QStringLiteral("--avoid-highways"));
    // What "other routes" shows: the plain routes plus the one through that corridor.
    const bool hasCorridor = args.contains(QStringLiteral("--corridor"));
    const auto corridorText = Cli::takeOption(args, QStringLiteral("--corridor"));
    // Stays at kNoCorridor only when --corridor is absent; once the option is given, a valid
    // number has to replace it.
    double corridor = RoutingService::kNoCorridor;
    if (hasCorridor) {
        bool ok = false;
        corridor = corridorText ? corridorText->toDouble(&ok) : 0.0;
        if (!ok || !std::isfinite(corridor))
            return Cli::usageError(corridorText ? Cli::text("valore non valido per --corridor: %1", "invalid value for --corridor: %1").arg(*corridorText)
                                                : Cli::text("manca il valore di --corridor", "missing value of --corridor"));
    }
    Coordinate from, to;
    // Comes after the options, so that they cannot be mistaken for points. A status other than 0
    // is the exit code to return.
    if (const int status = Cli::takeFromTo(args, QStringLiteral("route"), &from, &to))
        return status;

    // Services of this run only: the toll lookup must not reach the voice of the shared ones.
    FuelPriceService fuel(ctx.env);
    // The order of these declarations matters: tolls is built on fuel, and routing on both. They
    // are destroyed in reverse, so routing goes first.
    TollGuruService tolls(ctx.env, LocalizationManager::sharedManager(), fuel);
    RoutingService routing(ctx.env, LocalizationManager::sharedManager(), fuel, tolls);
    // The lambda can capture this frame by reference, because runUntilDone returns only with the
    // final status and the services live until then.
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        routing.calculateRoutesFrom(from, to, title ? *title : QString(), avoidTolls, avoidHighways, corridor,
                                    printRoutesThen(done));
    });
}

CliCommand routeCommand("route",
                        "FROM TO [--title T] [--avoid-tolls] [--avoid-highways] [--corridor R] | --gpx FILE [--avoid-tolls] "
                        "[--avoid-highways]",
                        "calcola gli itinerari (FROM e TO come lat,lon) e li stampa nel formato dei file di percorso; "
                        "con --corridor anche quello per il punto di passaggio a R volte la distanza, a sinistra se R > 0; "
                        "con --gpx quello lungo un file GPX",
                        "computes the routes (FROM and TO as lat,lon) and prints them in the route file format; "
                        "with --corridor also the one through the waypoint R times the distance aside, to the left if R > 0; "
                        "with --gpx the one along a GPX file",
                        runRoute);

} // namespace
