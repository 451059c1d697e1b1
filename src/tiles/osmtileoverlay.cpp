/*
 * Serves map tiles of the chosen theme from memory, then disk, then the tile server, and fetches
 * tiles early along a route or ahead of a position. loadTileAtPath hands over a cached tile even
 * when it is stale, and then asks for it again in the background. Prefetches wait in a queue in
 * Core that caps how many run together, while a shared set of keys stops prefetches and refreshes
 * from fetching the same tile at once. Destruction has a fixed order: the queue, the session, then
 * the pending disk writes.
 */
#include "tiles/osmtileoverlay.h"

#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/notificationcenter.h"
#include "platform/objectcache.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"
#include "tiles/tileprefetchplan.h"
#include "mapkit/tilediskcache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QSet>
#include <QThreadPool>
#include <cstdlib>
#include <deque>

namespace {
constexpr auto kEsriDarkPath = "/arcgis/rest/services/Canvas/World_Dark_Gray_Base/MapServer/tile";
constexpr auto kEsriImageryPath = "/ArcGIS/rest/services/World_Imagery/MapServer/tile";

// These names are the folders on disk, so changing one makes the tiles already stored under the
// old name unreachable. An unknown theme gives an empty name, which tileFilePathForPath turns into
// an empty path and its callers read as "no disk cache".
QString folderForTheme(int theme)
{
    switch (theme) {
    case OSMTileOverlay::Standard:
        return QStringLiteral("standard");
    case OSMTileOverlay::Dark:
        return QStringLiteral("dark_esri");
    case OSMTileOverlay::Satellite:
        return QStringLiteral("satellite_esri");
    default:
        return QString();
    }
}

QString fileTypeForTheme(int theme)
{
    return theme == OSMTileOverlay::Standard ? QStringLiteral("png") : QStringLiteral("jpg");
}

// The path parts added later begin with their own slash, so "host/tiles//" must become
// "host/tiles" to avoid a doubled one. An empty base stays empty.
QString baseWithoutSlash(QString base)
{
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

// QUrl accepts relative text as valid, so scheme and host are tested too: with an empty base,
// "/12/5/7.png" would parse, but comes back here as an empty QUrl that callers reject with
// isValid().
QUrl checkedUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return QUrl();
    return url;
}

// Only a complete answer of the tile server is a tile: an error page (403, 429, a captive
// portal's HTML), a cut-off body or an error picture of another size must never end up in
// the cache in its place.
bool isTileAnswer(const HttpResponse &response, const std::optional<Error> &error)
{
    return !error && response.statusCode == 200 && response.body.size() >= OSMTileOverlay::kMinimumTileBytes
        && TileDiskCache::isTileImage(response.body, OSMTileOverlay::kTileSize);
}
} // namespace

// State that must outlive single calls: network completions capture a shared_ptr to it instead of
// the overlay, which is why it derives from enable_shared_from_this.
struct OSMTileOverlay::Core : std::enable_shared_from_this<OSMTileOverlay::Core> {
    // A tile in memory, with when it stops being fresh (seconds since the epoch) and what its
    // server said of it.
    struct MemoryTile {
        QByteArray bytes;
        double staleAt = 0;
        TileHttpMeta meta;
    };
    // A fetch into the caches (a prefetch, or asking again for a stale tile). `stored` is set
    // when a copy is on disk: the request then carries its validators and a 304 renews it.
    struct Job {
        QString key;
        QUrl url;
        QString file;
        std::optional<TileHttpMeta> stored;
    };

    QString cacheDirectory;
    QString osmBase;
    QString esriBase;
    QString imageryBase;
    Clock *clock = nullptr;
    ObjectCache<QString, MemoryTile> memoryCache{kMemoryCacheLimit};
    QThreadPool writePool;
    std::shared_ptr<TileDiskCache> disk;
    std::atomic<int> prefetchStored{0};
    std::atomic<int> delivered{0};   // tiles handed to the map, from any cache or the network
    std::atomic<int> unreachable{0}; // tile fetches that reached no server

    QMutex prefetchMutex; // guards everything below
    // Borrowed from the overlay's m_session. The destructor sets it to null under the mutex before
    // destroying the session, so code that tests and uses it within one lock never meets a dead
    // one.
    HttpSession *session = nullptr;
    // Holds the keys of queued and running prefetches, of refreshes, and of tiles whose disk copy
    // is still being looked up. Every way out must remove its key, or that tile would not be
    // prefetched or refreshed again.
    QSet<QString> prefetchInProgressKeys;
    std::deque<Job> queue;
    // Counts only the jobs started by startJobsLocked; refreshes are outside this limit.
    int running = 0;
    bool stopping = false;

    // `age` goes to freshFor together with the meta: a new answer leaves it at 0, while a copy
    // read from disk passes the age it already has.
    void remember(const QString &key, const QByteArray &bytes, const TileHttpMeta &meta, double age = 0)
    {
        memoryCache.setObject(key, MemoryTile{bytes, clock->now() + TileDiskCache::freshFor({age, meta}), meta});
    }

    void writeInBackground(const QString &file, const QByteArray &bytes, const TileHttpMeta &meta)
    {
        if (file.isEmpty())
            return;
        // The task captures the disk cache and not Core. If it held the last reference to Core,
        // the pool would be destroyed on its own thread and wait for the very task that is
        // running.
        writePool.start([disk = disk, file, bytes, meta] { disk->write(file, bytes, meta); });
    }

    static HttpRequest requestFor(const Job &job)
    {
        HttpRequest request;
        request.url = job.url;
        request.timeoutMs = kRequestTimeoutMs;
        request.background = true; // the tiles on screen go first
        if (job.stored)
            request.headers = job.stored->conditionalHeaders();
        return request;
    }

    // A new tile goes into both caches; a 304 renews the stored one without a download.
    bool storeAnswer(const Job &job, const HttpResponse &response, const std::optional<Error> &error)
    {
        const std::optional<TileHttpMeta> meta =
            TileDiskCache::metaAfterAnswer(response, error, isTileAnswer(response, error), job.stored, clock->now());
        if (!meta)
            return false;
        // A 304 has no body, so the bytes must come from the copy in memory. If that copy has been
        // evicted meanwhile, only the disk entry is renewed.
        if (response.statusCode != 304)
            remember(job.key, response.body, *meta);
        else if (const auto hit = memoryCache.object(job.key))
            remember(job.key, hit->bytes, *meta);
        if (!job.file.isEmpty())
            writePool.start([disk = disk, file = job.file, response, meta = *meta] { disk->storeAnswer(file, response, meta); });
        return true;
    }

    // With prefetchMutex held.
    void dropQueuedLocked()
    {
        // Only waiting jobs lose their keys, so they can be queued again. Running ones have
        // already left the queue and keep theirs until finishJob.
        for (const Job &job : queue)
            prefetchInProgressKeys.remove(job.key);
        queue.clear();
    }

    // With prefetchMutex held.
    void startJobsLocked()
    {
        // Fills the free slots from the front of the queue. It runs when a job is added and again
        // when one finishes, so the queue drains without a timer.
        while (!stopping && session && running < kMaxConcurrentPrefetches && !queue.empty()) {
            Job job = std::move(queue.front());
            queue.pop_front();
            ++running;
            std::shared_ptr<Core> self = shared_from_this();
            session->dataTask(requestFor(job), [self, job](const HttpResponse &response, const std::optional<Error> &error) {
                self->finishJob(job, response, error);
            });
        }
    }

    // The answer is stored before the lock is taken, so cache work does not hold up other prefetch
    // calls. The key is released only after that, and the freed slot goes to the next job in the
    // same locked section.
    void finishJob(const Job &job, const HttpResponse &response, const std::optional<Error> &error)
    {
        if (storeAnswer(job, response, error))
            ++prefetchStored;
        QMutexLocker lock(&prefetchMutex);
        prefetchInProgressKeys.remove(job.key);
        --running;
        startJobsLocked();
        // Tested after startJobsLocked, so it holds only when no further job could be started and
        // the batch is really over.
        if (running == 0 && queue.empty())
            writePool.start([disk = disk] { disk->pruneIfOverBudget(); }); // after the files of this batch
    }

    // A stale tile was shown: ask again (with its validators), keep the old copy unless a tile
    // or a 304 comes.
    void refresh(const Job &job)
    {
        std::shared_ptr<Core> self = shared_from_this();
        QMutexLocker lock(&prefetchMutex);
        // The key test lets a stale tile that is drawn several times cause one request, and skips
        // it when a prefetch already has it under way. The lock stays held through dataTask so
        // that the session cannot be destroyed in between.
        if (stopping || !session || !job.url.isValid() || prefetchInProgressKeys.contains(job.key))
            return;
        prefetchInProgressKeys.insert(job.key);
        session->dataTask(requestFor(job), [self, job](const HttpResponse &response, const std::optional<Error> &error) {
            self->storeAnswer(job, response, error);
            QMutexLocker lock(&self->prefetchMutex);
            self->prefetchInProgressKeys.remove(job.key);
        });
    }
};

OSMTileOverlay::OSMTileOverlay(ServiceEnv env, int theme) : m_env(env), m_core(std::make_shared<Core>())
{
    setCanReplaceMapContent(true);
    setMinimumZ(3);
    setMaximumZ(19);
    setTileSize(kTileSize);

    m_core->cacheDirectory = m_env.paths->cachesDir() + QStringLiteral("/OSMTiles");
    m_core->osmBase = baseWithoutSlash(m_env.deployment->osmTileURL);
    m_core->esriBase = baseWithoutSlash(m_env.deployment->esriTileURL);
    m_core->imageryBase = baseWithoutSlash(m_env.deployment->esriImageryURL);
    m_core->clock = m_env.clock;
    // One thread makes the tasks run in the order they were submitted. finishJob relies on this to
    // prune only after the writes queued before it.
    m_core->writePool.setMaxThreadCount(1);
    m_core->writePool.setThreadPriority(QThread::LowPriority);
    QDir().mkpath(m_core->cacheDirectory);
    m_core->disk = TileDiskCache::forDirectory(m_core->cacheDirectory,
                                               m_env.deployment->tileCacheBytes(),
                                               *m_env.clock);

    UserDefaults &defaults = *m_env.defaults;
    // Runs once per installation, guarded by the stored flag. "dark_esri" is also the folder in
    // use for the Dark theme, so without the flag each start would throw away its cached tiles.
    if (!defaults.boolForKey(QString::fromLatin1(kPrefDidClearOldEsriDarkCache))) {
        for (const char *old : {"dark", "voyager", "dark_esri"})
            QDir(m_core->cacheDirectory + QLatin1Char('/') + QLatin1String(old)).removeRecursively();
        defaults.setBool(QString::fromLatin1(kPrefDidClearOldEsriDarkCache), true);
        defaults.synchronize();
    }

    // The public tile servers ask for few connections per client: two at a time per host,
    // counted with every other tile session of the program.
    HttpSessionConfig config;
    config.name = QStringLiteral("OSMTileOverlay");
    config.timeoutMs = kRequestTimeoutMs;
    config.maxConnectionsPerHost = kMaxConnectionsPerHost;
    config.limiter = m_env.hostLimiter;
    config.headers = {{QByteArrayLiteral("User-Agent"), HttpSession::userAgent("TileEngine")}};
    m_session = std::make_unique<HttpSession>(config);
    m_core->session = m_session.get();

    m_observerContext = std::make_unique<QObject>();
    // A weak reference keeps the registered observer from prolonging Core's life; a warning that
    // comes too late finds nothing to lock and does nothing.
    std::weak_ptr<Core> weak = m_core;
    m_env.notifications->addObserver(m_observerContext.get(), QString::fromLatin1(kApplicationDidReceiveMemoryWarningNotification),
                                     [weak](const Notification &) {
                                         if (auto core = weak.lock())
                                             core->memoryCache.clear();
                                     });

    switchTheme(theme);
}

OSMTileOverlay::~OSMTileOverlay()
{
    m_observerContext.reset();
    {
        // The lock must be released before the session is reset: completions that run during the
        // reset take the same mutex and would otherwise deadlock. With `stopping` set they start
        // no further job.
        QMutexLocker lock(&m_core->prefetchMutex);
        m_core->stopping = true;
        m_core->dropQueuedLocked();
        m_core->session = nullptr;
    }
    m_session.reset(); // cancels what is still running; its completions have run when this returns
    // Comes after the session reset because the last completions may still submit writes.
    m_core->writePool.waitForDone();
}

// Nothing is cleared on a switch, since keys and folders differ by theme and tiles of the previous
// one stay usable. An unknown theme leaves an empty template, and urlFor then gives an invalid
// URL.
void OSMTileOverlay::switchTheme(int theme)
{
    m_theme.store(theme);
    switch (theme) {
    case Standard:
        setUrlTemplate(m_core->osmBase + QStringLiteral("/{z}/{x}/{y}.png"));
        break;
    case Dark:
        setUrlTemplate(m_core->esriBase + QLatin1String(kEsriDarkPath) + QStringLiteral("/{z}/{y}/{x}"));
        break;
    case Satellite:
        // The Esri paths put the row before the column, {z}/{y}/{x}, unlike the Standard theme's
        // {z}/{x}/{y}. urlFor has to keep the same order.
        setUrlTemplate(m_core->imageryBase + QLatin1String(kEsriImageryPath) + QStringLiteral("/{z}/{y}/{x}"));
        break;
    default:
        setUrlTemplate(QString());
        break;
    }
}

QUrl OSMTileOverlay::urlFor(const Core &core, const TilePath &path, int theme)
{
    const QString z = QString::number(path.z);
    const QString x = QString::number(path.x);
    const QString y = QString::number(path.y);
    switch (theme) {
    case Standard: {
        static const char *const kMirrors[3] = {"a", "b", "c"};
        // The mirror depends only on the tile, so a tile is always asked of the same one: x 4 and
        // y 6 give 10 % 3 = 1, mirror "b". The absolute values keep the index within 0 to 2 for
        // negative numbers, and widening first avoids overflow on the smallest int. A base without
        // "{s}" is left as it is.
        const long long sum = std::llabs(static_cast<long long>(path.x)) + std::llabs(static_cast<long long>(path.y));
        QString base = core.osmBase;
        base.replace(QLatin1String("{s}"), QLatin1String(kMirrors[sum % 3]));
        return checkedUrl(base + QLatin1Char('/') + z + QLatin1Char('/') + x + QLatin1Char('/') + y + QStringLiteral(".png"));
    }
    case Dark:
        return checkedUrl(core.esriBase + QLatin1String(kEsriDarkPath) + QLatin1Char('/') + z + QLatin1Char('/') + y
                          + QLatin1Char('/') + x);
    case Satellite:
        return checkedUrl(core.imageryBase + QLatin1String(kEsriImageryPath) + QLatin1Char('/') + z + QLatin1Char('/') + y
                          + QLatin1Char('/') + x);
    default:
        return QUrl();
    }
}

QUrl OSMTileOverlay::urlForTilePath(const TilePath &path) const
{
    return urlFor(*m_core, path, m_theme.load());
}

// For example, Standard with z 12, x 2200, y 1500 gives "standard/12/2200/1500.png" below the
// cache directory. The single arg() call replaces all markers in one pass, so a percent sign in
// the directory name is not taken for a marker.
QString OSMTileOverlay::tileFilePathForPath(const TilePath &path, int theme) const
{
    const QString folder = folderForTheme(theme);
    if (folder.isEmpty())
        return QString();
    // Only the tile numbers go into the path.
    return QStringLiteral("%1/%2/%3/%4/%5.%6")
        .arg(m_core->cacheDirectory, folder, QString::number(path.z), QString::number(path.x), QString::number(path.y),
             fileTypeForTheme(theme));
}

// The theme number comes first, so the same tile in two themes has two entries: theme 1 with z 12,
// x 2200, y 1500 gives "1_12_2200_1500".
QString OSMTileOverlay::cacheKeyForPath(const TilePath &path, int theme)
{
    return QStringLiteral("%1_%2_%3_%4")
        .arg(QString::number(theme), QString::number(path.z), QString::number(path.x), QString::number(path.y));
}

void OSMTileOverlay::loadTileAtPath(const TilePath &path, TileResult result)
{
    if (!result)
        return;
    // Read once, so that key, file and URL agree even if switchTheme runs during the call.
    const int theme = m_theme.load();
    const QString key = cacheKeyForPath(path, theme);
    const QString file = tileFilePathForPath(path, theme);
    // An entry without bytes counts as a miss and falls through to the disk.
    if (const auto hit = m_core->memoryCache.object(key); hit && !hit->bytes.isEmpty()) {
        // The disk cache would otherwise not learn that a tile answered from memory is still in
        // use.
        if (!file.isEmpty())
            m_core->disk->touch(file);
        m_core->delivered.fetch_add(1, std::memory_order_relaxed);
        result(hit->bytes, std::nullopt);
        // The refresh follows the result and updates only the caches; the caller is not called a
        // second time with the newer tile.
        if (m_env.clock->now() >= hit->staleAt)
            m_core->refresh({key, urlFor(*m_core, path, theme), file, hit->meta});
        return;
    }
    if (!file.isEmpty()) {
        if (auto entry = m_core->disk->read(file, kTileSize)) {
            // Copied into memory with its age, so a tile that was nearly stale on disk does not
            // start a new full period of freshness.
            m_core->remember(key, entry->bytes, entry->meta, entry->age);
            m_core->delivered.fetch_add(1, std::memory_order_relaxed);
            result(entry->bytes, std::nullopt);
            if (!TileDiskCache::isFresh(*entry))
                m_core->refresh({key, urlFor(*m_core, path, theme), file, entry->meta});
            return;
        }
    }
    const QUrl url = urlFor(*m_core, path, theme);
    if (!url.isValid()) {
        result(QByteArray(), Error(QStringLiteral("OSMTileOverlayError"), -1,
                                   QStringLiteral("Impossibile completare l'operazione. (OSMTileOverlayError errore -1.)")));
        return;
    }
    std::shared_ptr<Core> core = m_core;
    // Captures Core and plain values but not `this`, so the completion does not depend on the
    // overlay's own members.
    m_session->get(url, [core, key, file, result](const HttpResponse &response, const std::optional<Error> &error) {
        if (!isTileAnswer(response, error)) {
            // Not cached: the next request for this tile tries again.
            if (error && HttpError::meansNoNetwork(*error))
                core->unreachable.fetch_add(1, std::memory_order_relaxed);
            result(QByteArray(), error);
            return;
        }
        const TileHttpMeta meta = TileHttpMeta::fromResponse(response, core->clock->now());
        core->remember(key, response.body, meta);
        core->delivered.fetch_add(1, std::memory_order_relaxed);
        result(response.body, std::nullopt);
        core->writeInBackground(file, response.body, meta);
    });
}

void OSMTileOverlay::prefetchTilePath(const TilePath &path)
{
    const int theme = m_theme.load();
    const QString key = cacheKeyForPath(path, theme);
    std::optional<TileHttpMeta> stored;
    const auto hit = m_core->memoryCache.object(key);
    if (hit) {
        // A fresh copy in memory ends the call here. A stale one supplies the validators for the
        // request, and the disk is then not consulted.
        if (m_env.clock->now() < hit->staleAt)
            return;
        stored = hit->meta;
    }
    // The cheap checks before the disk's: the route calls come every few seconds with mostly the
    // same tiles. The key counts as in progress while the disk is asked.
    {
        QMutexLocker lock(&m_core->prefetchMutex);
        if (m_core->stopping || m_core->prefetchInProgressKeys.contains(key))
            return;
        // Reserving the key lets the mutex go during the disk lookup, while a second call for the
        // same tile still turns back at the test above.
        m_core->prefetchInProgressKeys.insert(key);
    }
    const QString file = tileFilePathForPath(path, theme);
    const QUrl url = urlFor(*m_core, path, theme);
    bool wanted = url.isValid();
    if (wanted && !hit && !file.isEmpty()) {
        if (const std::optional<TileDiskCache::Stored> onDisk = m_core->disk->stored(file)) {
            wanted = !TileDiskCache::isFresh(*onDisk);
            stored = onDisk->meta;
        }
    }
    QMutexLocker lock(&m_core->prefetchMutex);
    if (!wanted) {
        // Gives back the reservation made above when the disk copy is fresh or the theme has no
        // URL.
        m_core->prefetchInProgressKeys.remove(key);
        return;
    }
    m_core->queue.push_back({key, url, file, stored});
    m_core->startJobsLocked();
}

std::vector<TilePath> OSMTileOverlay::prefetchTilesAlongRoute(const std::shared_ptr<RouteInfo> &route,
                                                              double currentDistance, double lookaheadMeters)
{
    if (!route || !route->polyline || route->polyline->pointCount() < 2)
        return {};
    // At 9500 m of a 10000 m route with 2000 m of lookahead, the stretch is 9500 to 10000; at
    // 10000 m it is empty and nothing is fetched. Written as !(start < end), the test also turns
    // away NaN. These early returns leave the existing queue untouched.
    const double start = std::max(currentDistance, 0.0);
    const double end = std::min(route->totalDistance, start + lookaheadMeters);
    if (!(start < end))
        return {};
    {
        // Tiles still waiting from an earlier position give way to the new stretch. The block ends
        // the lock before prefetchTilePath, which takes this non-recursive mutex itself.
        QMutexLocker lock(&m_core->prefetchMutex);
        m_core->dropQueuedLocked();
    }
    // Distances are measured again only for another polyline object. The weak reference becomes
    // null when the old polyline dies, so a new one at the same address is not mistaken for it.
    if (m_measuredPolyline.lock() != route->polyline) {
        m_cumulativeDistances = TilePrefetchPlan::cumulativeDistances(route->polyline->points());
        m_measuredPolyline = route->polyline;
    }
    std::vector<TilePath> tiles =
        TilePrefetchPlan::tilesAlongRoute(route->polyline->points(), m_cumulativeDistances, route->totalDistance,
                                          currentDistance, lookaheadMeters, prefetchMaxZoom());
    for (const TilePath &tile : tiles)
        prefetchTilePath(tile);
    // The whole plan is returned, including tiles that were already fresh or in progress and so
    // were not queued.
    return tiles;
}

std::vector<TilePath> OSMTileOverlay::prefetchTilesAheadOfCoordinate(const Coordinate &coordinate, double heading,
                                                                     double speed)
{
    // The negated comparison also rejects a NaN speed.
    if (!(speed >= kAheadPrefetchMinSpeed))
        return {};
    const double now = m_env.clock->now();
    if (m_lastAheadPrefetchDate && now - *m_lastAheadPrefetchDate < kAheadPrefetchInterval)
        return {};
    // Set before planning, so the interval counts from the last accepted call even if that call
    // yields no tiles. Unlike the route prefetch, this one adds to the queue without dropping what
    // waits there.
    m_lastAheadPrefetchDate = now;
    std::vector<TilePath> tiles = TilePrefetchPlan::tilesAheadOfCoordinate(coordinate, heading, prefetchMaxZoom());
    for (const TilePath &tile : tiles)
        prefetchTilePath(tile);
    return tiles;
}

int OSMTileOverlay::prefetchMaxZoom() const
{
    return m_env.deployment->tilePrefetchMaxZoom;
}

// Disk copies remain, so the next load of a tile can be served from there.
void OSMTileOverlay::clearMemoryCache()
{
    m_core->memoryCache.clear();
}

QString OSMTileOverlay::cacheDirectory() const
{
    return m_core->cacheDirectory;
}

const HttpSessionConfig &OSMTileOverlay::sessionConfig() const
{
    return m_session->config();
}

int OSMTileOverlay::memoryCacheCount() const
{
    return m_core->memoryCache.count();
}

// Includes queued tiles and refreshes, so it can exceed the number of requests actually running.
int OSMTileOverlay::prefetchInProgressCount() const
{
    QMutexLocker lock(&m_core->prefetchMutex);
    return int(m_core->prefetchInProgressKeys.size());
}

int OSMTileOverlay::prefetchQueuedCount() const
{
    QMutexLocker lock(&m_core->prefetchMutex);
    return int(m_core->queue.size());
}

TileDiskCache &OSMTileOverlay::diskCache() const
{
    return *m_core->disk;
}

int OSMTileOverlay::deliveredTileCount() const
{
    return m_core->delivered.load(std::memory_order_relaxed);
}

// Only loads made through loadTileAtPath count; a prefetch or refresh that finds no network leaves
// the number unchanged.
int OSMTileOverlay::unreachableTileCount() const
{
    return m_core->unreachable.load(std::memory_order_relaxed);
}

// Counts prefetches that brought a new tile or renewed a stored one through a 304; refreshes of
// shown tiles are not included.
int OSMTileOverlay::prefetchStoredCount() const
{
    return m_core->prefetchStored.load();
}
