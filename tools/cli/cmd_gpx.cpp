/*
 * Handles GPX data in two ways: it calculates routes from a GPX file, and lists or summarizes
 * recorded trips. runRouteFromGpx builds its own services, starts the planner and waits in
 * Cli::runUntilDone; the completion from printRoutesThen prints the routes and ends that wait with
 * the exit code. It has external linkage, so other source files can call it, while runTrips is
 * reached through its CliCommand object. runTrips works directly on the trip directory and needs
 * no event loop.
 */
#include "clicommand.h"
#include "gpxroutecli.h"

#include "gpx/gpxroute.h"
#include "gpx/triprecorder.h"
#include "platform/paths.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/tollguruservice.h"
#include "routing/routefile.h"
#include "speech/localizationmanager.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

// Builds the completion for a route request. Missing routes end in a failure with the error's own
// text, or a general message when no error came along; otherwise the routes are printed in the
// route file format together with the avoidance report.
RoutingService::RoutesReportCompletion printRoutesThen(std::function<void(int)> done)
{
    return [done = std::move(done)](std::optional<RouteList> routes, std::optional<Error> error, AvoidanceReport avoidance) {
        if (!routes) {
            done(Cli::failure(error ? error->localizedDescription : Cli::text("Nessun itinerario trovato", "No route found")));
            return;
        }
        QByteArray text = routefile::write(*routes, avoidance);
        if (text.endsWith('\n'))
            text.chop(1);
        Cli::out(QString::fromUtf8(text));
        done(0);
    };
}

int runRouteFromGpx(CliContext &ctx, QStringList args)
{
    const auto file = Cli::takeOption(args, QStringLiteral("--gpx"));
    if (!file)
        return Cli::usageError(Cli::text("manca il file di --gpx", "missing the file of --gpx"));
    const bool avoidTolls = Cli::takeFlag(args, QStringLiteral("--avoid-tolls"));
    const bool avoidHighways = Cli::takeFlag(args, QStringLiteral("--avoid-highways"));
    if (!args.isEmpty())
        return Cli::usageError(Cli::text("con --gpx valgono solo --avoid-tolls e --avoid-highways, non %1", "with --gpx only --avoid-tolls and --avoid-highways apply, not %1").arg(args.join(' ')));

    // Each service is passed to ones built below it, so this order is fixed. They are locals of a
    // function that waits in runUntilDone, which keeps them alive while the request runs.
    FuelPriceService fuel(ctx.env);
    TollGuruService tolls(ctx.env, LocalizationManager::sharedManager(), fuel);
    RoutingService routing(ctx.env, LocalizationManager::sharedManager(), fuel, tolls);
    GpxRoutePlanner planner(routing);
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        planner.calculateRoutesFromFile(
            *file, avoidTolls, avoidHighways,
            printRoutesThen(done));
    });
}

namespace {

QString isoText(const QDateTime &time)
{
    // An invalid time gives a null QString, which ends up in the JSON as an empty string and not
    // as null.
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

int runTrips(CliContext &ctx)
{
    QStringList args = ctx.args;
    const QString directory = TripRecorder::defaultDirectory(*ctx.env.paths);
    // Trip numbers are positions in this fresh listing, counted from 1: number 1 is trips[0]. They
    // are not stored, so a trip recorded between list and show can shift them.
    const QStringList trips = TripRecorder::tripFiles(directory);
    // value(0) gives an empty string when there are no arguments, which falls through to the usage
    // message.
    const QString action = args.value(0);
    if (action == QLatin1String("list") && args.size() == 1) {
        QJsonArray items;
        for (int i = 0; i < trips.size(); ++i) {
            const QFileInfo info(directory + QLatin1Char('/') + trips[i]);
            items.append(QJsonObject{{QStringLiteral("number"), i + 1},
                                     {QStringLiteral("file"), info.filePath()},
                                     {QStringLiteral("bytes"), info.size()}});
        }
        Cli::printJson(QJsonDocument(QJsonObject{{QStringLiteral("directory"), directory}, {QStringLiteral("trips"), items}}));
        return 0;
    }
    if (action == QLatin1String("show") && args.size() == 2) {
        bool ok = false;
        const int number = args[1].toInt(&ok);
        if (!ok || number < 1)
            return Cli::usageError(Cli::text("trips show vuole il numero di un viaggio (1 è il più recente)", "trips show wants the number of a trip (1 is the newest)"));
        if (number > trips.size())
            return Cli::failure(Cli::text("nessun viaggio numero %1 (ce ne sono %2)", "no trip number %1 (there are %2)").arg(number).arg(trips.size()));
        const QString path = directory + QLatin1Char('/') + trips[number - 1];
        Error error;
        const auto doc = GpxReader::readFile(path, &error);
        if (!doc)
            return Cli::failure(error.localizedDescription);
        const TripSummary summary = summarizeTrip(*doc);
        // Top speed is turned from metres per second into km/h with one decimal: 13.92 * 36 =
        // 501.12, rounded to 501, divided by 10 gives 50.1. Distance is rounded to whole metres.
        Cli::printJson(QJsonDocument(QJsonObject{
            {QStringLiteral("number"), number},
            {QStringLiteral("file"), path},
            {QStringLiteral("name"), summary.name},
            {QStringLiteral("start"), isoText(summary.start)},
            {QStringLiteral("end"), isoText(summary.end)},
            {QStringLiteral("distanceMeters"), std::round(summary.distance)},
            {QStringLiteral("durationSeconds"), summary.duration},
            {QStringLiteral("topSpeedKmh"), std::round(summary.topSpeed * 36.0) / 10.0},
            {QStringLiteral("points"), qint64(summary.points)},
        }));
        return 0;
    }
    return Cli::usageError(Cli::text("uso: trips list | trips show N", "usage: trips list | trips show N"));
}

CliCommand tripsCommand("trips", "list | show N",
                        "i viaggi registrati (GPX): l'elenco, 1 il più recente, o il riepilogo di uno (inizio, fine, "
                        "distanza, durata, velocità massima)",
                        "the recorded trips (GPX): the list, 1 the newest, or the summary of one (start, end, "
                        "distance, duration, top speed)",
                        runTrips);

} // namespace
