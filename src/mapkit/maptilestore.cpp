/*
 * Keeps decoded map tiles in memory per overlay and fetches absent ones in the background.
 * request() marks an entry Loading and queues a pool job; the answer is decoded on whatever thread
 * delivers it, parked in Shared under a mutex, and moved into the entry by drain() on the main
 * queue, which then calls the arrival callback. The tile table and its counters have no lock, so
 * the public methods belong on that same GUI thread. beginFrame() advances the frame counter by
 * which eviction judges age.
 */
#include "mapkit/maptilestore.h"

#include "platform/mainqueue.h"

#include <QMutex>
#include <algorithm>
#include <atomic>

struct MapTileStore::Shared {
    struct Result {
        const TileOverlay *overlay;
        quint64 ticket; // tells a late answer from the load of a newer overlay at the same address
        int z, x, y;
        QImage image;
        bool failed;
    };
    QMutex mutex;
    std::vector<Result> results;
    bool drainPosted = false;
};

MapTileStore::MapTileStore(std::function<void()> arrived)
    : m_shared(std::make_shared<Shared>()), m_arrived(std::move(arrived))
{
    m_pool.setMaxThreadCount(4);
    m_elapsed.start();
}

MapTileStore::~MapTileStore()
{
    // Jobs not yet started are discarded; running ones capture `this`, so the destructor blocks
    // until they return.
    m_pool.clear();
    m_pool.waitForDone();
}

const QImage *MapTileStore::image(const TileOverlay *overlay, int z, int x, int y)
{
    auto o = m_tiles.find(overlay);
    if (o == m_tiles.end())
        return nullptr;
    auto it = o->find(key(z, x, y));
    if (it == o->end() || it->status != Status::Loaded)
        return nullptr;
    // Reading counts as use and protects the tile from eviction. The returned pointer leads into
    // the stored entry, so it must not be kept beyond the tile's removal.
    it->lastUsed = m_frame;
    return &it->image;
}

MapTileStore::Status MapTileStore::status(const TileOverlay *overlay, int z, int x, int y) const
{
    auto o = m_tiles.constFind(overlay);
    if (o == m_tiles.constEnd())
        return Status::Missing;
    auto it = o->constFind(key(z, x, y));
    return it == o->constEnd() ? Status::Missing : it->status;
}

void MapTileStore::insert(const TileOverlay *overlay, int z, int x, int y, const QImage &image)
{
    Entry &e = m_tiles[overlay][key(z, x, y)];
    // m_pending counts the Loading entries, so leaving that state must lower it. The answer still
    // under way then finds the entry Loaded and is ignored by drain().
    if (e.status == Status::Loading)
        --m_pending;
    e.status = Status::Loaded;
    e.image = image;
    e.lastUsed = m_frame;
}

int MapTileStore::loadedCount() const
{
    int n = 0;
    for (const auto &o : m_tiles)
        for (const Entry &e : o)
            n += e.status == Status::Loaded;
    return n;
}

void MapTileStore::request(const std::shared_ptr<TileOverlay> &overlay, int z, int x, int y)
{
    if (!overlay)
        return;
    Entry &e = m_tiles[overlay.get()][key(z, x, y)];
    e.lastUsed = m_frame;
    const double now = m_elapsed.elapsed() / 1000.0;
    if (e.status == Status::Loaded || e.status == Status::Loading
        || (e.status == Status::Failed && now - e.failedAt < kRetryAfter))
        return;
    // At the limit nothing is queued and the status stays unchanged, so the caller has to ask
    // again, for instance on the next frame.
    if (m_pending >= kMaxPending)
        return;
    e.status = Status::Loading;
    e.ticket = ++m_tickets;
    ++m_pending;
    std::weak_ptr<Shared> weak = m_shared;
    const quint64 ticket = e.ticket;
    const TileOverlay *raw = overlay.get();
    m_pool.start([this, receiver = Receiver(m_lifetime), overlay, raw, ticket, z, x, y, weak]() mutable {
        auto once = std::make_shared<std::atomic<bool>>(false);
        TilePath path;
        path.x = x;
        path.y = y;
        path.z = z;
        // The answer may come on the overlay's own network thread: it holds no strong reference,
        // so the overlay is never destroyed there.
        overlay->loadTileAtPath(path, [this, receiver, raw, ticket, z, x, y, weak, once](const QByteArray &data,
                                                                                         const std::optional<Error> &error) {
            // exchange() returns the old value: the first answer gets false and goes on, a
            // repeated one gets true and stops.
            if (once->exchange(true))
                return;
            auto shared = weak.lock();
            if (!shared)
                return;
            Shared::Result r{raw, ticket, z, x, y, QImage(), false};
            if (!data.isEmpty()) {
                QImage img = QImage::fromData(data);
                if (img.isNull()) {
                    r.failed = true;
                } else {
                    r.image = img.convertToFormat(img.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                        : QImage::Format_RGB32);
                }
            } else {
                // Empty data without an error counts as loaded with a null image: image() then
                // returns a non-null pointer to a null QImage, and the tile is not requested
                // again.
                r.failed = error.has_value();
            }
            bool post = false;
            {
                QMutexLocker lock(&shared->mutex);
                shared->results.push_back(std::move(r));
                // Only the answer that finds the flag clear posts a drain; three answers arriving
                // before it runs share one call.
                post = !shared->drainPosted;
                shared->drainPosted = true;
            }
            if (post)
                MainQueue::async(receiver, [this] { drain(); });
        });
        // The last reference, should the map have dropped the overlay meanwhile, goes on the GUI thread.
        MainQueue::async([o = std::move(overlay)] {});
    });
}

void MapTileStore::drain()
{
    std::vector<Shared::Result> results;
    {
        QMutexLocker lock(&m_shared->mutex);
        results.swap(m_shared->results);
        // Cleared under the same lock as the swap, so an answer added afterwards posts a new drain
        // instead of being stranded.
        m_shared->drainPosted = false;
    }
    const double now = m_elapsed.elapsed() / 1000.0;
    bool any = false;
    for (Shared::Result &r : results) {
        auto o = m_tiles.find(r.overlay);
        if (o == m_tiles.end())
            continue; // overlay left the map meanwhile
        auto it = o->find(key(r.z, r.x, r.y));
        if (it == o->end() || it->status != Status::Loading || it->ticket != r.ticket)
            continue;
        --m_pending;
        if (r.failed) {
            it->status = Status::Failed;
            it->failedAt = now;
            any = true; // a lower zoom may now have to stand in for it
        } else {
            it->status = Status::Loaded;
            it->image = std::move(r.image);
            any = true;
        }
    }
    evict();
    if (any && m_arrived)
        m_arrived();
}

void MapTileStore::beginFrame()
{
    ++m_frame;
    evict();
}

void MapTileStore::evict()
{
    int count = 0;
    for (const auto &o : m_tiles)
        count += int(o.size());
    // The slack of 32 avoids sorting for each extra tile: with a limit of 100, 132 entries stay,
    // while 133 trigger removal of up to 33.
    if (count <= m_limit + 32)
        return;
    std::vector<std::pair<quint64, std::pair<const TileOverlay *, quint64>>> old;
    for (auto o = m_tiles.begin(); o != m_tiles.end(); ++o)
        for (auto it = o->begin(); it != o->end(); ++it)
            if (it->status != Status::Loading && it->lastUsed + 1 < m_frame)
                old.push_back({it->lastUsed, {o.key(), it.key()}});
    std::sort(old.begin(), old.end());
    const int excess = count - m_limit;
    for (int i = 0; i < excess && i < int(old.size()); ++i)
        m_tiles[old[i].second.first].remove(old[i].second.second);
}

void MapTileStore::dropOverlay(const TileOverlay *overlay)
{
    auto o = m_tiles.find(overlay);
    if (o == m_tiles.end())
        return;
    // Their answers will no longer find the overlay in drain(), so the pending count is settled
    // here.
    for (const Entry &e : *o)
        if (e.status == Status::Loading)
            --m_pending;
    m_tiles.erase(o);
}
