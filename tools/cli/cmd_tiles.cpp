/*
 * Fetches one base map tile, or the tiles along a route, and reports in JSON what came from the
 * cache and what was downloaded. runTiles takes the subcommand off and hands the remaining
 * arguments to runGet or runPrefetch. Both look at the disk cache before asking the overlay for
 * anything, since afterwards new tiles could no longer be told from old ones. Both then wait in an
 * event loop, and runPrefetch also destroys its overlay before it counts the files that remain.
 */
#include "clicommand.h"

#include "mapkit/tilediskcache.h"
#include "platform/deploymentconfig.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "routing/routefile.h"
#include "tiles/osmtileoverlay.h"
#include "tiles/tileprefetchplan.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSaveFile>
#include <QTimer>
#include <cmath>
#include <memory>

namespace {

// Returns false only for a bad option, with the reason in *problem. Without --theme it returns
// true and leaves *theme at the caller's default; 0, 1 and 2 are accepted.
bool takeTheme(QStringList &args, int *theme, QString *problem)
{
    const auto value = Cli::takeOption(args, QStringLiteral("--theme"));
    if (!value) {
        // No value can mean that the option is absent or that it stands alone; the name still
        // being in the list tells the two apart.
        if (!args.contains(QStringLiteral("--theme")))
            return true;
        *problem = Cli::text("manca il valore di --theme", "missing value of --theme");
        return false;
    }
    bool ok = false;
    const int t = value->toInt(&ok);
    if (!ok || t < 0 || t > 2) {
        *problem = QStringLiteral("--theme vuole 0, 1 o 2");
        return false;
    }
    *theme = t;
    return true;
}

bool takeMeters(QStringList &args, const QString &name, double *out, QString *problem)
{
    const auto value = Cli::takeOption(args, name);
    if (!value) {
        if (!args.contains(name))
            return true;
        *problem = Cli::text("manca il valore di %1", "missing value of %1").arg(name);
        return false;
    }
    bool ok = false;
    const double d = value->toDouble(&ok);
    if (!ok || !std::isfinite(d)) {
        *problem = Cli::text("%1 vuole un numero di metri", "%1 wants a number of metres").arg(name);
        return false;
    }
    *out = d;
    return true;
}

QJsonObject tileJson(const TilePath &t)
{
    return QJsonObject{{QStringLiteral("z"), t.z}, {QStringLiteral("x"), t.x}, {QStringLiteral("y"), t.y}};
}

int runGet(CliContext &ctx, QStringList args)
{
    int theme = OSMTileOverlay::Standard;
    QString problem;
    if (!takeTheme(args, &theme, &problem))
        return Cli::usageError(problem);
    const auto out = Cli::takeOption(args, QStringLiteral("--out"));
    if (args.contains(QStringLiteral("--out")))
        return Cli::usageError(Cli::text("manca il valore di --out", "missing value of --out"));
    // Checked after the options are out, so that exactly Z, X and Y remain.
    if (args.size() != 3)
        return Cli::usageError(Cli::text("uso: tiles get Z X Y [--theme 0|1|2] [--out FILE]", "usage: tiles get Z X Y [--theme 0|1|2] [--out FILE]"));
    bool okZ = false;
    bool okX = false;
    bool okY = false;
    TilePath path;
    path.z = args[0].toInt(&okZ);
    path.x = args[1].toInt(&okX);
    path.y = args[2].toInt(&okY);
    // Z is checked before it is used as a shift count below; up to 30, the largest coordinate also
    // fits in an int.
    if (!okZ || path.z < 0 || path.z > 30)
        return Cli::usageError(Cli::text("Z deve essere un intero tra 0 e 30", "Z must be an integer between 0 and 30"));
    // Zoom z has 2^z tiles a side: Z = 2 gives n = 4, so X and Y run from 0 to 3.
    const qint64 n = qint64(1) << path.z;
    if (!okX || !okY || path.x < 0 || path.y < 0 || path.x >= n || path.y >= n)
        return Cli::usageError(Cli::text("X e Y devono essere interi tra 0 e %1", "X and Y must be integers between 0 and %1").arg(n - 1));

    OSMTileOverlay overlay(ctx.env, theme);
    const QString cacheFile = overlay.tileFilePathForPath(path, theme);
    // Looked up before the load, because a tile fetched from the network may be in the cache
    // afterwards.
    const bool wasOnDisk = QFile::exists(cacheFile);
    const QUrl url = overlay.urlForTilePath(path);

    // Filled in by the callback and read after runUntilDone, which keeps this frame alive
    // meanwhile. Both are written on the main thread only, so they need no lock.
    QByteArray bytes;
    std::optional<Error> error;
    const int status = Cli::runUntilDone([&](std::function<void(int)> done) {
        overlay.loadTileAtPath(path, [&bytes, &error, done](const QByteArray &data, const std::optional<Error> &e) {
            // Answers come on the session's thread: hand them to the main one.
            MainQueue::async([&bytes, &error, done, data, e] {
                bytes = data;
                error = e;
                // Empty data counts as a failure even when no error comes with it; the message
                // below then ends without a reason.
                done(data.isEmpty() ? 1 : 0);
            });
        });
    });
    if (status != 0) {
        QString message = Cli::text("tessera %1/%2/%3 non disponibile da %4", "tile %1/%2/%3 not available from %4")
                              .arg(path.z).arg(path.x).arg(path.y).arg(Log::redactedUrl(url));
        if (error)
            message += QStringLiteral(": ") + error->localizedDescription;
        return Cli::failure(message);
    }
    if (out) {
        // The target is replaced only by a successful commit, so a failed write leaves an earlier
        // file in place.
        QSaveFile file(*out);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
            return Cli::failure(Cli::text("impossibile scrivere %1", "cannot write %1").arg(*out));
    }
    QJsonObject result = tileJson(path);
    result.insert(QStringLiteral("theme"), theme);
    result.insert(QStringLiteral("bytes"), int(bytes.size()));
    // Tells whether the cache file existed before the load, not which path the overlay took.
    result.insert(QStringLiteral("source"), wasOnDisk ? QStringLiteral("disk") : QStringLiteral("network"));
    result.insert(QStringLiteral("cacheFile"), cacheFile);
    if (out)
        result.insert(QStringLiteral("out"), *out);
    Cli::printJson(QJsonDocument(result));
    return 0;
}

// Plans the tiles, notes which are cached, lets the overlay fetch, then compares the disk with the
// plan. The order of these steps is what gives the counts their meaning.
int runPrefetch(CliContext &ctx, QStringList args)
{
    int theme = OSMTileOverlay::Standard;
    // Unless told otherwise, the stretch starts at the beginning of the route and covers 4000
    // metres.
    double from = 0.0;
    double ahead = 4000.0;
    QString problem;
    // The chain stops at the first bad option, so problem holds the message of that one.
    if (!takeTheme(args, &theme, &problem) || !takeMeters(args, QStringLiteral("--from"), &from, &problem)
        || !takeMeters(args, QStringLiteral("--ahead"), &ahead, &problem))
        return Cli::usageError(problem);
    if (args.size() != 1)
        return Cli::usageError(Cli::text("uso: tiles prefetch ROUTE_FILE [--from M] [--ahead M] [--theme 0|1|2]", "usage: tiles prefetch ROUTE_FILE [--from M] [--ahead M] [--theme 0|1|2]"));
    RouteList routes;
    QString error;
    if (!routefile::readFile(args[0], &routes, &error))
        return Cli::failure(error);
    // The order of the tests matters: each pointer is checked before it is followed. Only the
    // first route of the file is used.
    if (routes.empty() || !routes.front() || !routes.front()->polyline || routes.front()->pointCount() < 2)
        return Cli::failure(Cli::text("%1: nessun itinerario con almeno due punti", "%1: no route with two points or more").arg(args[0]));
    const std::shared_ptr<RouteInfo> route = routes.front();

    // Held by pointer so that it can be destroyed halfway through, before the files are counted.
    auto overlay = std::make_unique<OSMTileOverlay>(ctx.env, theme);
    // Uses the same route, start and distance as the prefetch call below; the counts in the report
    // are worked out from this list and would not match otherwise.
    const std::vector<TilePath> planned =
        TilePrefetchPlan::tilesAlongRoute(route->polyline->points(), route->totalDistance, from, ahead, overlay->prefetchMaxZoom());
    // A snapshot taken before the prefetch, with one entry for each planned tile at the same
    // index.
    std::vector<bool> cached;
    for (const TilePath &t : planned)
        cached.push_back(QFile::exists(overlay->tileFilePathForPath(t, theme)));

    overlay->prefetchTilesAlongRoute(route, from, ahead);
    // A plain pointer that the lambdas can copy; it stays valid because the overlay is reset only
    // after the loop has ended.
    OSMTileOverlay *o = overlay.get();
    Cli::runUntilDone([o](std::function<void(int)> done) {
        auto *timer = new QTimer;
        // Completion is found by polling every 20 ms. When nothing has to be fetched, the first
        // tick already ends the wait.
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [timer, o, done] {
            if (o->prefetchInProgressCount() > 0)
                return;
            // Deletion is left to the event loop because this code runs inside the timer's own
            // handler.
            timer->deleteLater();
            done(0);
        });
        timer->start();
    });
    // The paths, the cache folder and the stored count are collected now, since they cannot be
    // asked for once the overlay is gone.
    std::vector<QString> files;
    for (const TilePath &t : planned)
        files.push_back(overlay->tileFilePathForPath(t, theme));
    const QString cacheRoot = overlay->cacheDirectory();
    const int downloaded = overlay->prefetchStoredCount();
    overlay.reset(); // waits for the last files to be written and the prune after them

    QJsonArray tiles;
    int hits = 0;
    int kept = 0;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        QJsonObject t = tileJson(planned[i]);
        // The elements of vector<bool> are proxies; the cast gives the JSON value a real bool.
        t.insert(QStringLiteral("cached"), bool(cached[i]));
        if (cached[i]) {
            ++hits;
        } else {
            // Looked up after the prune, so a tile that was downloaded and then pruned shows
            // stored as false. Tiles cached from the start have no stored field.
            const bool ok = QFile::exists(files[i]);
            t.insert(QStringLiteral("stored"), ok);
            kept += ok ? 1 : 0;
        }
        tiles.append(t);
    }
    // With 10 planned tiles and 4 hits, 6 are requested; if 5 are downloaded, 1 has failed, and if
    // the prune then removes 2 of those, kept is 3.
    const int requested = int(planned.size()) - hits;
    Cli::printJson(QJsonDocument(QJsonObject{
        {QStringLiteral("theme"), theme},
        {QStringLiteral("from"), from},
        {QStringLiteral("ahead"), ahead},
        {QStringLiteral("tiles"), tiles},
        {QStringLiteral("cacheHits"), hits},
        {QStringLiteral("requested"), requested},
        {QStringLiteral("stored"), downloaded},
        {QStringLiteral("failed"), requested - downloaded},
        {QStringLiteral("kept"), kept}, // of those stored, still on disk after the budget's prune
        {QStringLiteral("cacheBytes"), TileDiskCache::bytesUnder(cacheRoot)},
        {QStringLiteral("cacheBudgetBytes"), ctx.env.deployment->tileCacheBytes()},
    }));
    // The status is 0 even if some tiles failed; the failed count is where that shows.
    return 0;
}

int runTiles(CliContext &ctx)
{
    QStringList args = ctx.args;
    // takeFirst needs a non-empty list, so this test has to come before it.
    if (args.isEmpty())
        return Cli::usageError(Cli::text("uso: tiles get|prefetch ...", "usage: tiles get|prefetch ..."));
    const QString sub = args.takeFirst();
    if (sub == QLatin1String("get"))
        return runGet(ctx, args);
    if (sub == QLatin1String("prefetch"))
        return runPrefetch(ctx, args);
    return Cli::usageError(Cli::text("tiles: sottocomando sconosciuto \"%1\" (get, prefetch)", "tiles: unknown subcommand \"%1\" (get, prefetch)").arg(sub));
}

CliCommand tilesCommand("tiles",
                        "get Z X Y [--theme 0|1|2] [--out FILE] | prefetch ROUTE_FILE [--from M] [--ahead M] [--theme 0|1|2]",
                        "scarica una tessera della mappa di base (memoria, disco, rete) o le tessere lungo un itinerario",
                        "fetches one tile of the base map (memory, disk, network) or the tiles along a route",
                        runTiles);
} // namespace
