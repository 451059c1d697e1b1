#pragma once

#include "mapkit/tileoverlay.h"
#include "platform/coordinate.h"
#include "platform/serviceenv.h"
#include "routing/routeinfo.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class HttpSession;
class TileDiskCache;
struct HttpSessionConfig;

// Posted by the application when the system runs short of memory; the base map empties its
// memory cache.
inline constexpr auto kApplicationDidReceiveMemoryWarningNotification = "ApplicationDidReceiveMemoryWarningNotification";
inline constexpr auto kPrefDidClearOldEsriDarkCache = "DidClearOldEsriDarkCache_v13";

// The day, night and satellite base maps: OpenStreetMap or Esri raster tiles with a memory
// cache, a permanent disk cache under the caches dir ("OSMTiles") and prefetching ahead of the
// vehicle. The disk cache keeps within the deployment's tileCacheMegabytes (least recently
// used tiles go first). A tile is fresh as long as its server's Cache-Control max-age or
// Expires says (7 days when it says nothing); a stale one is shown and asked again with its
// ETag / Last-Modified, a 304 renews it, and it is kept when the fetch fails. At most two
// requests run at a time per tile host; prefetching stops at the deployment's
// tilePrefetchMaxZoom. loadTileAtPath may be called from any thread; the prefetch entry points
// and switchTheme from the main thread.
class OSMTileOverlay : public TileOverlay {
public:
    enum Theme : int { Standard = 0, Dark = 1, Satellite = 2 };

    static constexpr int kMemoryCacheLimit = 350;
    static constexpr int kMaxConcurrentPrefetches = 3;
    static constexpr int kRequestTimeoutMs = 8000;
    static constexpr int kMinimumTileBytes = 101;
    static constexpr int kTileSize = 256;
    static constexpr int kMaxConnectionsPerHost = 2;
    static constexpr double kAheadPrefetchInterval = 4.0;  // seconds
    static constexpr double kAheadPrefetchMinSpeed = 3.5;  // m/s

    explicit OSMTileOverlay(ServiceEnv env, int theme = Standard);
    ~OSMTileOverlay() override;
    OSMTileOverlay(const OSMTileOverlay &) = delete;
    OSMTileOverlay &operator=(const OSMTileOverlay &) = delete;

    int theme() const { return m_theme.load(); }
    // Sets the theme and the URL template for it.
    void switchTheme(int theme);

    // The download address of a tile for the current theme; invalid when none can be built.
    QUrl urlForTilePath(const TilePath &path) const override;
    // The disk file of a tile; empty for an unknown theme.
    QString tileFilePathForPath(const TilePath &path, int theme) const;
    static QString cacheKeyForPath(const TilePath &path, int theme);

    // Memory cache, then disk cache, then the network.
    void loadTileAtPath(const TilePath &path, TileResult result) override;

    // Fetches one tile of the current theme into the caches unless it is there or on its way.
    void prefetchTilePath(const TilePath &path);
    // The tiles along the next `lookaheadMeters` of the route from `currentDistance`; queued
    // jobs of earlier calls are dropped. Returns the tiles it considered.
    std::vector<TilePath> prefetchTilesAlongRoute(const std::shared_ptr<RouteInfo> &route, double currentDistance,
                                                  double lookaheadMeters);
    // Straight ahead when no route is followed; at most every 4 s and only above 3.5 m/s.
    // Returns the tiles it considered (none when it did nothing).
    std::vector<TilePath> prefetchTilesAheadOfCoordinate(const Coordinate &coordinate, double heading, double speed);

    void clearMemoryCache();
    // The highest zoom prefetched (the deployment's tilePrefetchMaxZoom).
    int prefetchMaxZoom() const;

    QString cacheDirectory() const;
    const HttpSessionConfig &sessionConfig() const;
    std::optional<double> lastAheadPrefetchDate() const { return m_lastAheadPrefetchDate; }
    int memoryCacheCount() const;
    TileDiskCache &diskCache() const;
    // Tiles the map was given (from memory, disk or the network), and map tile fetches that
    // reached no server (no network).
    int deliveredTileCount() const;
    int unreachableTileCount() const;
    // Prefetched tiles that came and were stored (some may since have been pruned).
    int prefetchStoredCount() const;
    // Prefetches started and not finished (queued or downloading).
    int prefetchInProgressCount() const;
    // Of those, the ones waiting for a free slot.
    int prefetchQueuedCount() const;

private:
    struct Core;
    static QUrl urlFor(const Core &core, const TilePath &path, int theme);

    ServiceEnv m_env;
    std::atomic<int> m_theme{Standard};
    std::shared_ptr<Core> m_core;
    std::unique_ptr<HttpSession> m_session;
    std::unique_ptr<QObject> m_observerContext;
    std::optional<double> m_lastAheadPrefetchDate;
    // Segment lengths of the route last prefetched along (main thread only): the map screen
    // asks every few seconds for the same route.
    std::weak_ptr<const RoutePolyline> m_measuredPolyline;
    std::vector<double> m_cumulativeDistances;
};
