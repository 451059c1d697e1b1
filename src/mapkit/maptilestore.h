#pragma once

#include "mapkit/tileoverlay.h"
#include "platform/mainqueue.h"

#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QThreadPool>
#include <functional>
#include <memory>

// The map's decoded tiles: asks tile overlays for tiles on a pool of its own (never on the GUI
// thread), decodes them off the GUI thread, and keeps the images for drawing. GUI thread only,
// except for the internals the loads report to.
class MapTileStore {
public:
    // `arrived` runs on the GUI thread after tiles came in or failed.or failed.
    explicit MapTileStore(std::function<void()> arrived);
    ~MapTileStore();
    MapTileStore(const MapTileStore &) = delete;
    MapTileStore &operator=(const MapTileStore &) = delete;

    enum class Status { Missing, Loading, Loaded, Failed };
    // The image of a loaded tile (null for a tile the overlay had nothing for); marks it used.
    // Nullptr while not loaded.
    const QImage *image(const TileOverlay *overlay, int z, int x, int y);
    Status status(const TileOverlay *overlay, int z, int x, int y) const;
    // Starts loading unless loaded, on its way, or failed less than kRetryAfter seconds ago.
    void request(const std::shared_ptr<TileOverlay> &overlay, int z, int x, int y);

    // Starts a new frame for the use-based eviction.
    void beginFrame();
    void dropOverlay(const TileOverlay *overlay);
    int pendingCount() const { return m_pending; }
    int loadedCount() const;
    void setCountLimit(int limit) { m_limit = limit; }
    // Puts a decoded tile in directly (tests, benchmarks, warm caches).
    void insert(const TileOverlay *overlay, int z, int x, int y, const QImage &image);

    static constexpr int kMaxPending = 48;
    static constexpr double kRetryAfter = 5.0;

private:
    struct Entry {
        Status status = Status::Missing;
        QImage image;
        quint64 lastUsed = 0;
        double failedAt = 0;
        quint64 ticket = 0;
    };
    struct Shared;
    static quint64 key(int z, int x, int y) { return (quint64(z) << 58) | (quint64(x) << 29) | quint64(y); }
    void drain();
    void evict();

    std::shared_ptr<Shared> m_shared;
    Lifetime m_lifetime;
    QThreadPool m_pool;
    QHash<const TileOverlay *, QHash<quint64, Entry>> m_tiles;
    std::function<void()> m_arrived;
    quint64 m_frame = 1;
    quint64 m_tickets = 0;
    int m_pending = 0;
    int m_limit = 768;
    QElapsedTimer m_elapsed;
};
