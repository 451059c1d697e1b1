/*
 * Answers tile requests from files on disk first and over HTTP when no usable file is there,
 * handing bytes or an error to the caller's callback. With a shared disk cache a stored tile is
 * delivered at once whatever its age, and a stale one is then asked for again. The outcome of that
 * second request reaches only the disk, so new bytes show at the next load. The mutex guards just
 * the set of files being asked for again.
 */
#include "mapkit/remotetileoverlay.h"

#include "mapkit/tilediskcache.h"
#include "platform/httpsession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

RemoteTileOverlay::RemoteTileOverlay(Options options)
    : TileOverlay(options.urlTemplate), m_options(std::move(options))
{
    HttpSessionConfig config;
    config.name = QStringLiteral("RemoteTileOverlay");
    config.timeoutMs = m_options.timeoutMs;
    config.maxConnectionsPerHost = m_options.maxConnectionsPerHost;
    config.limiter = m_options.limiter;
    config.headers.append({QByteArrayLiteral("User-Agent"), m_options.userAgent.isEmpty()
                                                              ? HttpSession::userAgent("MapView")
                                                              : m_options.userAgent.toUtf8()});
    m_session = std::make_unique<HttpSession>(config);
}

RemoteTileOverlay::~RemoteTileOverlay()
{
    m_session.reset(); // its answers use the members above
}

QUrl RemoteTileOverlay::urlForTilePath(const TilePath &path) const
{
    QString s = urlTemplate();
    if (s.contains(QLatin1String("{s}"))) {
        // The mirror depends on the coordinates alone, so a tile keeps the same URL from call to
        // call: with a, b and c, x = 5 and y = 3 give 8 % 3 = 2, hence c.
        const QString mirror = m_options.mirrors.isEmpty()
            ? QString()
            : m_options.mirrors.at((std::abs(path.x) + std::abs(path.y)) % m_options.mirrors.size());
        s.replace(QLatin1String("{s}"), mirror);
    }
    s.replace(QLatin1String("{x}"), QString::number(path.x));
    s.replace(QLatin1String("{y}"), QString::number(path.y));
    s.replace(QLatin1String("{z}"), QString::number(path.z));
    return QUrl(s);
}

QString RemoteTileOverlay::cacheFileForPath(const TilePath &path) const
{
    if (m_options.cacheDirectory.isEmpty())
        return {};
    return QStringLiteral("%1/%2/%3/%4.%5")
        .arg(m_options.cacheDirectory)
        .arg(path.z)
        .arg(path.x)
        .arg(path.y)
        .arg(m_options.fileExtension);
}

void RemoteTileOverlay::loadTileAtPath(const TilePath &path, TileResult result)
{
    if (!result)
        return;
    const QString file = cacheFileForPath(path);
    if (!file.isEmpty()) {
        if (m_options.diskCache) {
            if (auto entry = m_options.diskCache->read(file, tileSize())) {
                result(entry->bytes, std::nullopt);
                if (!TileDiskCache::isFresh(*entry))
                    revalidate(urlForTilePath(path), file, entry->meta);
                return;
            }
        } else {
            // Without the shared cache there is no age check: a non-empty file is served as it is.
            QFile f(file);
            if (f.open(QIODevice::ReadOnly)) {
                const QByteArray bytes = f.readAll();
                if (!bytes.isEmpty()) {
                    result(bytes, std::nullopt);
                    return;
                }
            }
        }
    }
    const QUrl url = urlForTilePath(path);
    // QUrl accepts a relative address as valid, so the scheme is tested as well.
    if (!url.isValid() || url.scheme().isEmpty()) {
        result({}, Error(QStringLiteral("RemoteTileOverlay"), -1, QStringLiteral("Indirizzo del tile non valido")));
        return;
    }
    const int size = tileSize();
    // Captures values instead of this; the copied pointer keeps the disk cache alive until the
    // answer comes.
    m_session->get(url, [file, size, disk = m_options.diskCache, result](const HttpResponse &response,
                                                                       const std::optional<Error> &error) {
        if (error) {
            result({}, error);
            return;
        }
        if (response.statusCode == 404) {
            result({}, std::nullopt);
            return;
        }
        if (response.statusCode != 200 || response.body.isEmpty()) {
            result({}, Error(QStringLiteral("RemoteTileOverlay"), response.statusCode,
                             QStringLiteral("Tile non disponibile (HTTP %1)").arg(response.statusCode)));
            return;
        }
        // A body that fails this test still goes to the caller below; it is only kept off the
        // disk.
        if (!file.isEmpty() && TileDiskCache::isTileImage(response.body, size)) {
            if (disk) {
                disk->write(file, response.body, TileHttpMeta::fromResponse(response, disk->clockNow()));
            } else {
                QDir().mkpath(QFileInfo(file).absolutePath());
                // QSaveFile renames a finished temporary file into place, so a reader cannot find
                // half a tile.
                QSaveFile out(file);
                if (out.open(QIODevice::WriteOnly)) {
                    out.write(response.body);
                    out.commit();
                }
            }
        }
        result(response.body, std::nullopt);
    });
}

void RemoteTileOverlay::revalidate(const QUrl &url, const QString &file, const TileHttpMeta &stored)
{
    if (!url.isValid() || url.scheme().isEmpty())
        return;
    {
        // Test and insert share one lock, so two loads of the same stale tile send one request.
        QMutexLocker lock(&m_mutex);
        if (m_revalidating.contains(file))
            return;
        m_revalidating.insert(file);
    }
    HttpRequest request;
    request.url = url;
    request.background = true;
    request.headers = stored.conditionalHeaders();
    const int size = tileSize();
    // The disk pointer is set here, because loadTileAtPath calls this only from its shared-cache
    // branch.
    m_session->dataTask(request, [this, file, stored, size, disk = m_options.diskCache](const HttpResponse &response,
                                                                                     const std::optional<Error> &error) {
        const bool isTile = !error && response.statusCode == 200 && TileDiskCache::isTileImage(response.body, size);
        // An error or an unusable body yields no meta, so the old tile keeps its age and the next
        // load asks again.
        if (const auto meta = TileDiskCache::metaAfterAnswer(response, error, isTile, stored, disk->clockNow()))
            disk->storeAnswer(file, response, *meta);
        // Released after storing and on failure too; otherwise this file could not be asked for
        // again.
        QMutexLocker lock(&m_mutex);
        m_revalidating.remove(file);
    });
}
