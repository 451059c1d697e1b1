#pragma once

#include "mapkit/tilediskcache.h"
#include "mapkit/tileoverlay.h"

#include <QMutex>
#include <QSet>
#include <QStringList>
#include <memory>

class HostLimiter;
class HttpSession;
class TileDiskCache;

// A tile overlay that downloads its tiles from a URL template ("{s}" picks a mirror by
// (x + y) mod the number of mirrors) through an HttpSession of its own, and keeps them as files
// under a cache folder (<folder>/<z>/<x>/<y>.<ext>). With a shared disk cache, a tile past what
// its server said (Cache-Control, Expires; 7 days without) is shown and asked again with its
// validators. The map's built-in base content and the command line use it.
class RemoteTileOverlay : public TileOverlay {
public:
    struct Options {
        QString urlTemplate;
        QStringList mirrors{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
        QString cacheDirectory; // empty: no disk cache
        QString fileExtension = QStringLiteral("png");
        QString userAgent; // empty: the program's own, naming the map view
        int timeoutMs = 10000;
        // Shared with the other overlays of the folder above cacheDirectory: its budget and use times.
        std::shared_ptr<TileDiskCache> diskCache;
        HostLimiter *limiter = nullptr; // null: the process's own
        int maxConnectionsPerHost = 2;   // what the public tile servers ask for
    };

    explicit RemoteTileOverlay(Options options);
    ~RemoteTileOverlay() override;

    QUrl urlForTilePath(const TilePath &path) const override;
    QString cacheFileForPath(const TilePath &path) const;
    // Disk cache, then the network. A 404 is an empty tile (nothing there); other failures are
    // errors. Only a body that decodes as a tile image is stored.
    void loadTileAtPath(const TilePath &path, TileResult result) override;

private:
    // Asks again for a stale tile on disk; a 304 renews it, another tile replaces it.
    void revalidate(const QUrl &url, const QString &file, const TileHttpMeta &stored);

    Options m_options;
    QMutex m_mutex; // guards the set below
    QSet<QString> m_revalidating;
    std::unique_ptr<HttpSession> m_session;
};
