#pragma once

#include "platform/httpsession.h"

#include <QByteArray>
#include <QMutex>
#include <QString>
#include <QThreadPool>
#include <memory>
#include <optional>

class Clock;

// What a tile server said of a tile it sent: until when the tile is fresh (Cache-Control
// max-age, else Expires) and how to ask whether it changed (ETag, Last-Modified). Kept beside
// the tile's file.
struct TileHttpMeta {
    std::optional<double> lifetime; // seconds fresh after its download; none when the server said nothing
    QByteArray etag;
    QByteArray lastModified;
    bool storable = true; // false for "no-store"

    bool hasValidators() const { return !etag.isEmpty() || !lastModified.isEmpty(); }
    bool isEmpty() const { return !lifetime && !hasValidators(); }
    // From an answer (a 200 or a 304) received at `now` (seconds since the epoch).
    static TileHttpMeta fromResponse(const HttpResponse &response, double now);
    // A 304's headers update the stored ones; what it leaves out stays.
    TileHttpMeta updatedBy(const TileHttpMeta &notModified) const;
    // If-None-Match and If-Modified-Since for asking again.
    HttpHeaders conditionalHeaders() const;
};

// Tile files under one folder, kept within a byte budget: the least recently used files go
// first. A file's access time is its last use and its modification time the download, both
// on the injected clock. One object per folder in the process (every overlay writing there
// shares it); thread-safe. Pruning runs on a thread of its own, at the first use of a folder
// and whenever what was written since the last prune may have passed the budget.
class TileDiskCache {
public:
    // A prune leaves this share of the budget, so that a full cache is not walked for every tile.
    static constexpr double kPruneTarget = 0.9;

    // The cache of `root`, made with `budgetBytes` and `clock` on first use (which starts a
    // prune); `clock` must outlive it.
    static std::shared_ptr<TileDiskCache> forDirectory(const QString &root, qint64 budgetBytes, const Clock &clock);

    TileDiskCache(QString root, qint64 budgetBytes, const Clock &clock);
    ~TileDiskCache(); // waits for a running prune
    TileDiskCache(const TileDiskCache &) = delete;
    TileDiskCache &operator=(const TileDiskCache &) = delete;

    QString root() const { return m_root; }
    // The clock the files are stamped with (seconds since the epoch).
    double clockNow() const;
    qint64 budgetBytes() const { return m_budget; }

    // A tile whose server said nothing of its freshness is fresh this long after its download.
    static constexpr double kDefaultFreshness = 7 * 86400.0;
    // The file beside a tile that keeps its TileHttpMeta.
    static QString metaFileFor(const QString &file) { return file + QStringLiteral(".http"); }

    // Decodes as an image of tileSize × tileSize pixels, complete (an HTML page, a cut-off
    // PNG or JPEG and an error picture of another size are not tiles).
    static bool isTileImage(const QByteArray &bytes, int tileSize);

    struct Stored {
        double age = 0; // seconds since it was downloaded (or last confirmed), by the clock
        TileHttpMeta meta;
    };
    struct Entry : Stored {
        QByteArray bytes;
    };
    // The file's bytes when it holds a tile image, marking it used; a file that holds
    // something else (left by an older version) is removed.
    std::optional<Entry> read(const QString &file, int tileSize);
    // Writes atomically (the caller has checked the bytes) with what the server said of it,
    // stamps it downloaded and used now. False, leaving the folder as it was, when its server
    // said no-store.
    bool write(const QString &file, const QByteArray &bytes, const TileHttpMeta &meta = {});
    // The server said the stored tile has not changed: it counts as downloaded now, with the
    // headers of that answer. False when there is no file.
    bool renew(const QString &file, const TileHttpMeta &meta);
    // What an answer to a tile request makes of the tile (`stored`: the copy's meta, when the
    // request carried its validators): a 304 confirms the copy, with that answer's headers over
    // the stored ones; a 200 that is a tile (`isTile`, the caller's check of its bytes) replaces
    // it. None for any other answer. `now`: seconds since the epoch.
    static std::optional<TileHttpMeta> metaAfterAnswer(const HttpResponse &response, const std::optional<Error> &error,
                                                       bool isTile, const std::optional<TileHttpMeta> &stored, double now);
    // Keeps such an answer with that meta: a 304 renews the file, a tile is written.
    bool storeAnswer(const QString &file, const HttpResponse &response, const TileHttpMeta &meta);
    // Marks the file used now.
    void touch(const QString &file);
    // Seconds since the file was downloaded; none when there is no file.
    std::optional<double> ageOf(const QString &file) const;
    // Its age and what its server said, without reading the tile; none when there is no file.
    std::optional<Stored> stored(const QString &file) const;
    // Within what its server said, or within kDefaultFreshness of its download when it said nothing.
    static bool isFresh(const Stored &stored);
    // Seconds it stays fresh from now (negative: stale for that long).
    static double freshFor(const Stored &stored);

    struct PruneResult {
        qint64 bytesBefore = 0;
        qint64 bytesAfter = 0;
        int filesRemoved = 0;
    };
    // On the caller's thread: drops least recently used files until the folder holds at most
    // the budget (then down to kPruneTarget of it).
    PruneResult pruneNow();
    // On the cache's own thread; a request while one runs makes it run once more.
    void pruneInBackground();
    // After writes and prefetches: prunes in the background when the folder may be over budget.
    void pruneIfOverBudget();
    void waitForPrune();
    // What the folder holds on disk now (a walk).
    qint64 bytesOnDisk() const { return bytesUnder(m_root); }
    static qint64 bytesUnder(const QString &root);
    // Disk space of one file: its allocated blocks, at least its length.
    static qint64 fileBytes(const QString &file);

private:
    QString m_root;
    qint64 m_budget;
    const Clock &m_clock;
    QThreadPool m_pool;
    QMutex m_mutex; // guards the two below
    qint64 m_estimate = 0; // bytes after the last prune plus those written since
    qint64 m_writtenDuringPrune = 0; // since the running (or last) prune began its walk
    bool m_pruneQueued = false;
};
