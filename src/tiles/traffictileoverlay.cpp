/*
 * Supplies the map with live traffic images, from disk while they are fresh and otherwise from the
 * network. The constructor sets up the address template, session and disk cache; loadTileAtPath
 * then checks the switch and key, the age of the file, and last the server. Whatever goes wrong,
 * the map gets empty bytes and no error, so a missing tile never shows as a failure. Key and
 * template change on the main thread while tile threads read them, so both are accessed under
 * m_mutex; the switch is atomic.
 */
#include "tiles/traffictileoverlay.h"

#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"
#include "mapkit/tilediskcache.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {
// The placeholders are filled in for each tile by urlForTilePath; the key goes at the very end,
// appended by rebuildTemplate.
constexpr auto kFlowPath = "/traffic/map/4/tile/flow/relative0/{z}/{x}/{y}.png?key=";
} // namespace

TrafficTileOverlay::TrafficTileOverlay(ServiceEnv env) : m_env(env)
{
    setCanReplaceMapContent(false);
    setMinimumZ(6);
    setMaximumZ(18);
    setTileSize(256);

    m_base = m_env.deployment->tomTomTrafficURL;
    // kFlowPath begins with a slash, so trailing ones are removed to avoid a doubled slash in the
    // address.
    while (m_base.endsWith(QLatin1Char('/')))
        m_base.chop(1);
    m_enabled.store(m_env.defaults->boolForKey(QString::fromLatin1(kPrefTrafficEnabled), true));
    const QString key = m_env.defaults->stringForKey(QString::fromLatin1(kPrefTrafficApiKey));
    {
        QMutexLocker lock(&m_mutex);
        m_apiKey = key;
    }
    // Called after the lock's scope has closed: rebuildTemplate takes the same mutex, which is not
    // recursive, and would deadlock.
    rebuildTemplate(key);

    HttpSessionConfig config;
    config.name = QStringLiteral("TrafficTileOverlay");
    config.timeoutMs = kRequestTimeoutMs;
    config.maxConnectionsPerHost = kMaxConnectionsPerHost;
    config.limiter = m_env.hostLimiter;
    config.headers = {{QByteArrayLiteral("User-Agent"), HttpSession::userAgent("TrafficClient")}};
    m_session = std::make_unique<HttpSession>(config);

    m_cacheDirectory = m_env.paths->cachesDir() + QStringLiteral("/TrafficTiles");
    QDir().mkpath(m_cacheDirectory);
    m_disk = TileDiskCache::forDirectory(m_cacheDirectory,
                                         m_env.deployment->trafficCacheBytes(),
                                         *m_env.clock);
}

// Defined here, where HttpSession is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
TrafficTileOverlay::~TrafficTileOverlay() = default;

const std::shared_ptr<TrafficTileOverlay> &TrafficTileOverlay::sharedOverlay()
{
    // Never released: the map may ask for tiles until the process ends.
    static const auto *overlay = new std::shared_ptr<TrafficTileOverlay>(std::make_shared<TrafficTileOverlay>(ServiceEnv::production()));
    return *overlay;
}

QString TrafficTileOverlay::apiKey() const
{
    QMutexLocker lock(&m_mutex);
    return m_apiKey;
}

// Tile threads see the new value at their next request. A download already under way still
// delivers its tile, as the switch is not checked again when the answer arrives.
void TrafficTileOverlay::setIsEnabled(bool enabled)
{
    m_enabled.store(enabled);
    m_env.defaults->setBool(QString::fromLatin1(kPrefTrafficEnabled), enabled);
    m_env.defaults->synchronize();
}

// Six characters is the shortest key that passes. loadTileAtPath does not use this test; it only
// requires a key that is not empty.
bool TrafficTileOverlay::hasValidApiKey() const
{
    return apiKey().size() > 5;
}

void TrafficTileOverlay::updateApiKey(const QString &key)
{
    {
        QMutexLocker lock(&m_mutex);
        m_apiKey = key;
    }
    m_env.defaults->setString(QString::fromLatin1(kPrefTrafficApiKey), key);
    m_env.defaults->synchronize();
    rebuildTemplate(key);
}

void TrafficTileOverlay::rebuildTemplate(const QString &key)
{
    // Encoded, so that a pasted key cannot add or change query items.
    const QString t = m_base + QLatin1String(kFlowPath) + QString::fromLatin1(QUrl::toPercentEncoding(key));
    {
        QMutexLocker lock(&m_mutex);
        m_template = t;
    }
    setUrlTemplate(t);
}

QUrl TrafficTileOverlay::urlForTilePath(const TilePath &path) const
{
    QString s;
    {
        // Only the copy is made under the lock; the replacements work on that copy and leave the
        // shared template intact.
        QMutexLocker lock(&m_mutex);
        s = m_template;
    }
    s.replace(QLatin1String("{z}"), QString::number(path.z));
    s.replace(QLatin1String("{x}"), QString::number(path.x));
    s.replace(QLatin1String("{y}"), QString::number(path.y));
    const QUrl url(s, QUrl::StrictMode);
    // An empty base address leaves a template with no scheme or host, which ends here as an
    // invalid URL.
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return QUrl();
    return url;
}

QString TrafficTileOverlay::tileFilePathForPath(const TilePath &path) const
{
    // The key is not part of the path, so tiles fetched with an earlier key are still served until
    // they expire.
    return QStringLiteral("%1/%2/%3/%4.png")
        .arg(m_cacheDirectory, QString::number(path.z), QString::number(path.x), QString::number(path.y));
}

const HttpSessionConfig &TrafficTileOverlay::sessionConfig() const
{
    return m_session->config();
}

void TrafficTileOverlay::loadTileAtPath(const TilePath &path, TileResult result)
{
    if (!result)
        return;
    if (!isEnabled() || apiKey().isEmpty()) {
        result(QByteArray(), std::nullopt);
        return;
    }
    const QString file = tileFilePathForPath(path);
    // A file 179 s old is served, one of 180 s is fetched again. If the file cannot be read as a
    // tile, control falls through to the network. An expired file is not used as a substitute when
    // the download fails.
    if (const std::optional<double> age = m_disk->ageOf(file); age && *age < kFreshness) {
        if (auto entry = m_disk->read(file, tileSize())) {
            result(entry->bytes, std::nullopt);
            return;
        }
    }
    const QUrl url = urlForTilePath(path);
    if (!url.isValid()) {
        result(QByteArray(), std::nullopt);
        return;
    }
    HttpRequest request;
    request.url = url;
    request.carriesCredentials = true; // the key is in the query
    const int size = tileSize();
    // The callback captures the cache pointer and the values it needs rather than this, so the
    // cache stays alive as long as the callback does.
    m_session->dataTask(request, [disk = m_disk, file, size, result](const HttpResponse &response,
                                                                     const std::optional<Error> &error) {
        // A rejected key's error picture or a portal's page is no traffic tile.
        if (error || response.statusCode != 200 || !TileDiskCache::isTileImage(response.body, size)) {
            result(QByteArray(), std::nullopt);
            return;
        }
        // Only a checked image reaches the disk, so an error answer cannot occupy the tile's place
        // for the next three minutes.
        disk->write(file, response.body);
        result(response.body, std::nullopt);
    });
}
