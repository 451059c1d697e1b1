// trevalo-cli drive: a simulated GPS track along a route, for the tracking engine and for
// trying guidance without driving.
#include "clicommand.h"

#include "guidance/drivetrack.h"
#include "routing/routefile.h"

#include <QStringList>
#include <cmath>

namespace {

using Window = DriveTrackOptions::Window;
using Offset = DriveTrackOptions::Offset;

// An option that was not given counts as success and leaves the caller's default in place. On a
// malformed number `*out` may have been overwritten, so callers must stop at false.
bool parseNumber(const std::optional<QString> &text, double *out)
{
    if (!text)
        return true;
    bool ok = false;
    *out = text->toDouble(&ok);
    return ok && std::isfinite(*out);
}

// Takes the known options out of a copy of the arguments until just the file name should remain,
// then generates the track and prints it as CSV. Options are checked before the file is read, so a
// usage error (status 2) wins over a bad file (status 1).
int runDrive(CliContext &ctx)
{
    QStringList args = ctx.args;
    // These are the values used when an option is missing: first route, no noise, one sample per
    // second, seed 1. Whole numbers are parsed as doubles too, so 1.5 can be told apart by
    // comparing it with its floor.
    double routeIndex = 0, noise = 0, rate = 1, seed = 1;
    if (!parseNumber(Cli::takeOption(args, QStringLiteral("--route")), &routeIndex) || routeIndex < 0
        || routeIndex != std::floor(routeIndex))
        return Cli::usageError(Cli::text("--route vuole un indice intero da 0", "--route wants an integer index from 0"));
    if (!parseNumber(Cli::takeOption(args, QStringLiteral("--noise")), &noise) || noise < 0)
        return Cli::usageError(Cli::text("--noise vuole i metri di deviazione standard (0 o più)", "--noise wants the standard deviation in metres (0 or more)"));
    if (!parseNumber(Cli::takeOption(args, QStringLiteral("--rate")), &rate) || rate <= 0 || rate > 100)
        return Cli::usageError(Cli::text("--rate vuole una frequenza in Hz tra 0 e 100", "--rate wants a frequency in Hz between 0 and 100"));
    // Unlike the route index, the seed may be negative.
    if (!parseNumber(Cli::takeOption(args, QStringLiteral("--seed")), &seed) || seed != std::floor(seed))
        return Cli::usageError(Cli::text("--seed vuole un intero", "--seed wants an integer"));
    double kmh = 0;
    if (!parseNumber(Cli::takeOption(args, QStringLiteral("--speed-kmh")), &kmh) || kmh < 0 || kmh > 300)
        return Cli::usageError(Cli::text("--speed-kmh vuole una velocità in km/h tra 0 e 300 (0: quella di ogni tratto)",
                                         "--speed-kmh wants a speed in km/h between 0 and 300 (0: each stretch's own)"));
    std::vector<Window> dropouts;
    for (const QString &v : Cli::takeAll(args, QStringLiteral("--dropout"))) {
        Window w;
        // The end must come after the start: 5:5 is refused as well as 8:5.
        if (!drivetrack::parsePair(v, &w.from, &w.to) || w.to <= w.from)
            return Cli::usageError(Cli::text("--dropout vuole DA_S:A_S con DA_S < A_S, non \"%1\"", "--dropout wants FROM_S:TO_S with FROM_S < TO_S, not \"%1\"").arg(v));
        dropouts.push_back(w);
    }
    std::vector<Offset> jumps;
    for (const QString &v : Cli::takeAll(args, QStringLiteral("--jump"))) {
        Offset o;
        // Only the form of the pair is checked, as time and distance have no order between them.
        if (!drivetrack::parsePair(v, &o.at, &o.meters))
            return Cli::usageError(Cli::text("--jump vuole AL_S:METRI, non \"%1\"", "--jump wants AT_S:METRES, not \"%1\"").arg(v));
        jumps.push_back(o);
    }
    const bool tunnelDropouts = Cli::takeFlag(args, QStringLiteral("--tunnel-dropouts"));
    // Stays empty unless --detour is given, so no detour is distinct from one of 0 metres.
    std::optional<Offset> detour;
    if (auto v = Cli::takeOption(args, QStringLiteral("--detour"))) {
        Offset o;
        if (!drivetrack::parsePair(*v, &o.at, &o.meters))
            return Cli::usageError(Cli::text("--detour vuole AL_S:METRI, non \"%1\"", "--detour wants AT_S:METRES, not \"%1\"").arg(*v));
        detour = o;
    }
    // Runs after all options have been taken, so an unknown one is either an extra argument or,
    // alone, caught by its leading dashes instead of being opened as a file.
    if (args.size() != 1 || args.first().startsWith(QLatin1String("--")))
        return Cli::usageError(Cli::text("uso: drive FILE_ITINERARI [--route N] [--noise METRI] [--rate HZ] "
                                         "[--seed S] [--speed-kmh V] [--dropout DA_S:A_S]... [--jump AL_S:METRI]... "
                                         "[--detour AL_S:METRI] [--tunnel-dropouts]",
                                         "usage: drive ROUTE_FILE [--route N] [--noise METRES] [--rate HZ] "
                                         "[--seed S] [--speed-kmh V] [--dropout FROM_S:TO_S]... [--jump AT_S:METRES]... "
                                         "[--detour AT_S:METRES] [--tunnel-dropouts]"));

    RouteList routes;
    QString error;
    if (!routefile::readFile(args.first(), &routes, &error))
        return Cli::failure(error);
    // The index counts from 0, so with 3 routes the last valid one is 2.
    if (std::size_t(routeIndex) >= routes.size())
        return Cli::failure(Cli::text("il file ha %1 itinerari: nessun itinerario %2", "the file has %1 routes: no route %2").arg(routes.size()).arg(routeIndex));
    const auto route = routes[std::size_t(routeIndex)];
    DriveTrackOptions options;
    options.noise = noise;
    options.rate = rate;
    // From km/h to m/s: 90 becomes 25. A 0 stays 0 and means each stretch's own speed.
    options.speed = kmh / 3.6;
    options.seed = static_cast<long long>(seed);
    options.dropouts = dropouts;
    options.jumps = jumps;
    options.detour = detour;
    options.tunnelDropouts = tunnelDropouts;
    // The header sits in the same buffer as the rows, so it leaves with the first chunk whether or
    // not the track is long enough to be streamed.
    QString csv = QStringLiteral("time,lat,lon,speed,course,accuracy\n");
    const bool ok = drivetrack::generate(route, options, [&csv](const DriveSample &s) {
        // Seven decimals of a degree are about a centimetre of latitude, fine enough for small
        // noise to survive the rounding.
        csv += QStringLiteral("%1,%2,%3,%4,%5,%6\n")
                   .arg(s.time, 0, 'f', 3)
                   .arg(s.position.latitude, 0, 'f', 7)
                   .arg(s.position.longitude, 0, 'f', 7)
                   .arg(s.speed, 0, 'f', 2)
                   .arg(s.course, 0, 'f', 1)
                   .arg(s.accuracy, 0, 'f', 1);
        if (csv.size() > 65536) { // stream long tracks instead of holding them
            // Cli::out is handed text without its final newline, as in the other commands, so the
            // last one is dropped before each chunk.
            csv.chop(1);
            Cli::out(csv);
            csv.clear();
        }
    }, &error);
    // Chunks already streamed stay on stdout when generation fails late; only the unsent rest is
    // dropped. Callers must look at the exit status.
    if (!ok)
        return Cli::failure(error == QLatin1String("l'itinerario non ha almeno due punti")
                                ? Cli::text("l'itinerario %1 non ha almeno due punti", "route %1 does not have two points").arg(routeIndex)
                                : error);
    // Empty when the last row happened to trigger a flush; printing then would add an empty
    // document.
    if (!csv.isEmpty()) {
        csv.chop(1);
        Cli::out(csv);
    }
    return 0;
}

// A static object, so its constructor registers the command before main runs.
CliCommand driveCommand("drive",
                        "ROUTE_FILE [--route N] [--noise METRES] [--rate HZ] [--seed S] [--speed-kmh V] [--dropout FROM_S:TO_S]... "
                        "[--jump AT_S:METRES]... [--detour AT_S:METRES] [--tunnel-dropouts]",
                        "simula una traccia GPS lungo un itinerario (CSV)",
                        "simulates a GPS track along a route (CSV)", runDrive);

} // namespace
