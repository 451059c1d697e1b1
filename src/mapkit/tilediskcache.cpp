/*
 * Keeps tiles as files under one root folder, with a small meta file beside a tile for its
 * lifetime and validators. The file times carry the state: the modification time gives a tile's
 * age, the access time its last use, so reading stamps only the latter while writing and renewing
 * stamp both. Writes add to an estimate of the folder's size, and once that exceeds the budget a
 * worker thread walks the folder and removes the least recently used tiles. The instance mutex
 * guards the counters and the queue flag, not the files.
 */
#include "mapkit/tilediskcache.h"

#include "platform/clock.h"

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <algorithm>
#include <cmath>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

namespace {
// Rounding down keeps the nanoseconds from going negative: 12.25 becomes 12 s and 250000000 ns,
// -0.25 becomes -1 s and 750000000 ns.
timespec toTimespec(double seconds)
{
    timespec t{};
    t.tv_sec = time_t(std::floor(seconds));
    t.tv_nsec = long((seconds - std::floor(seconds)) * 1e9);
    return t;
}

double seconds(const timespec &t)
{
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Access time only, or both: utimensat never follows a link here.
void stamp(const QString &file, double now, bool modified)
{
    // The first entry is the access time, the second the modification time. Omitting the second
    // lets a use count for pruning without making the tile look younger.
    timespec times[2] = {toTimespec(now), toTimespec(now)};
    if (!modified)
        times[1].tv_nsec = UTIME_OMIT;
    ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// Reads only the image header, so a body damaged further on passes; isTileImage does the full
// decode.
bool headerIsTile(const QByteArray &bytes, int tileSize, QByteArray *format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!reader.canRead() || reader.size() != QSize(tileSize, tileSize))
        return false;
    if (format)
        *format = reader.format();
    return true;
}

// A failure at any step leaves the file of that name as it was, since only commit replaces it.
bool writeAtomically(const QString &file, const QByteArray &bytes)
{
    QSaveFile out(file);
    return out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.commit();
}

bool isMetaFile(const QString &path)
{
    return path.endsWith(QLatin1String(".http"));
}

// The meta file's JSON; an unreadable one counts as none.
TileHttpMeta readMeta(const QString &tileFile)
{
    TileHttpMeta meta;
    QFile in(TileDiskCache::metaFileFor(tileFile));
    if (!in.open(QIODevice::ReadOnly))
        return meta;
    const QJsonObject o = QJsonDocument::fromJson(in.read(4096)).object();
    // A lifetime that is negative or no number stays unset, and the default freshness then
    // applies.
    const QJsonValue lifetime = o.value(QLatin1String("lifetime"));
    if (lifetime.isDouble() && lifetime.toDouble() >= 0)
        meta.lifetime = lifetime.toDouble();
    meta.etag = o.value(QLatin1String("etag")).toString().toLatin1();
    meta.lastModified = o.value(QLatin1String("lastModified")).toString().toLatin1();
    return meta;
}

bool writeMeta(const QString &tileFile, const TileHttpMeta &meta)
{
    const QString file = TileDiskCache::metaFileFor(tileFile);
    // Nothing to record means no meta file, so a leftover one is removed and its absence counts as
    // success.
    if (meta.isEmpty())
        return !QFile::exists(file) || QFile::remove(file);
    QJsonObject o;
    if (meta.lifetime)
        o.insert(QLatin1String("lifetime"), *meta.lifetime);
    if (!meta.etag.isEmpty())
        o.insert(QLatin1String("etag"), QString::fromLatin1(meta.etag));
    if (!meta.lastModified.isEmpty())
        o.insert(QLatin1String("lastModified"), QString::fromLatin1(meta.lastModified));
    return writeAtomically(file, QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QMutex g_registryMutex;
// Weak pointers: the registry does not keep a cache alive, and an expired entry is replaced at the
// next request for its folder.
QHash<QString, std::weak_ptr<TileDiskCache>> g_registry;
} // namespace

// The lifetime comes from the first source that applies: no-cache gives 0, then max-age less Age,
// then Expires less Date and Age. With max-age=3600 and Age: 600 the tile has 3000 seconds left.
// With none of them it stays unset, which is not the same as 0: unset falls back to the default
// freshness, 0 is stale at once.
TileHttpMeta TileHttpMeta::fromResponse(const HttpResponse &response, double now)
{
    TileHttpMeta meta;
    meta.etag = response.header("ETag").trimmed();
    meta.lastModified = response.header("Last-Modified").trimmed();
    std::optional<double> maxAge;
    bool noCache = false;
    for (const QByteArray &part : response.header("Cache-Control").toLower().split(',')) {
        const QByteArray directive = part.trimmed();
        if (directive == "no-store") {
            meta.storable = false;
        } else if (directive == "no-cache") {
            noCache = true;
        } else if (directive.startsWith("max-age=")) {
            bool ok = false;
            const qlonglong seconds = directive.mid(8).trimmed().replace('"', "").toLongLong(&ok);
            if (ok && seconds >= 0)
                maxAge = double(seconds);
        }
    }
    bool ageOk = false;
    const double age = std::max(0.0, response.header("Age").trimmed().toDouble(&ageOk));
    if (noCache) {
        meta.lifetime = 0.0;
    } else if (maxAge) {
        meta.lifetime = std::max(0.0, *maxAge - (ageOk ? age : 0.0));
    } else if (const QByteArray expires = response.header("Expires").trimmed(); !expires.isEmpty()) {
        // An Expires that cannot be read means already expired; it counts from the server's Date.
        const std::optional<double> when = HttpSession::parseHttpDate(expires);
        // Both times come from the server, so a local clock that is off does not change the
        // lifetime; now stands in only when Date cannot be read.
        const double date = HttpSession::parseHttpDate(response.header("Date").trimmed()).value_or(now);
        meta.lifetime = when ? std::max(0.0, *when - date - (ageOk ? age : 0.0)) : 0.0;
    }
    return meta;
}

// A 304 may leave headers out, so what it does not state keeps its stored value.
TileHttpMeta TileHttpMeta::updatedBy(const TileHttpMeta &notModified) const
{
    TileHttpMeta meta = *this;
    if (notModified.lifetime)
        meta.lifetime = notModified.lifetime;
    if (!notModified.etag.isEmpty())
        meta.etag = notModified.etag;
    if (!notModified.lastModified.isEmpty())
        meta.lastModified = notModified.lastModified;
    meta.storable = notModified.storable;
    return meta;
}

// With neither validator the list is empty, and the request becomes a plain download.
HttpHeaders TileHttpMeta::conditionalHeaders() const
{
    HttpHeaders headers;
    if (!etag.isEmpty())
        headers.append({QByteArrayLiteral("If-None-Match"), etag});
    if (!lastModified.isEmpty())
        headers.append({QByteArrayLiteral("If-Modified-Since"), lastModified});
    return headers;
}

// The cleaned absolute path is the key, so different spellings of a folder share one cache. While
// that cache lives, the budget and clock of later calls have no effect. The lock covers lookup and
// creation, which keeps two threads from making two caches for one folder.
std::shared_ptr<TileDiskCache> TileDiskCache::forDirectory(const QString &root, qint64 budgetBytes, const Clock &clock)
{
    const QString key = QDir::cleanPath(QDir(root).absolutePath());
    QMutexLocker lock(&g_registryMutex);
    if (auto existing = g_registry.value(key).lock())
        return existing;
    auto cache = std::make_shared<TileDiskCache>(key, budgetBytes, clock);
    g_registry.insert(key, cache);
    // The first prune also sets the estimate to what earlier runs left in the folder.
    cache->pruneInBackground();
    return cache;
}

TileDiskCache::TileDiskCache(QString root, qint64 budgetBytes, const Clock &clock)
    : m_root(std::move(root)), m_budget(std::max<qint64>(budgetBytes, 0)), m_clock(clock)
{
    // A single worker, so queued prunes run one after another.
    m_pool.setMaxThreadCount(1);
    m_pool.setThreadPriority(QThread::LowPriority);
    QDir().mkpath(m_root);
}

TileDiskCache::~TileDiskCache()
{
    // Queued prunes hold a plain this pointer and must end before the members go.
    m_pool.waitForDone();
}

double TileDiskCache::clockNow() const
{
    return m_clock.now();
}

bool TileDiskCache::isTileImage(const QByteArray &bytes, int tileSize)
{
    QByteArray format;
    // The cheap header test rejects a wrong size or format before anything is decoded.
    if (!headerIsTile(bytes, tileSize, &format))
        return false;
    // A JPEG cut short still decodes (grey below the cut): only its end marker tells.
    if ((format == "jpeg" || format == "jpg") && !bytes.endsWith("\xFF\xD9"))
        return false;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image;
    return reader.read(&image) && image.size() == QSize(tileSize, tileSize);
}

std::optional<TileDiskCache::Entry> TileDiskCache::read(const QString &file, int tileSize)
{
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    Entry entry;
    entry.bytes = in.readAll();
    // Taken from the open file, so the age belongs to the bytes just read even if another tile
    // takes the name meanwhile.
    struct stat st {};
    const bool statted = ::fstat(in.handle(), &st) == 0;
    in.close();
    if (entry.bytes.isEmpty())
        return std::nullopt;
    // The header only: cheap, and enough to drop what an older version stored unchecked.
    if (!headerIsTile(entry.bytes, tileSize, nullptr)) {
        QFile::remove(file);
        QFile::remove(metaFileFor(file));
        return std::nullopt;
    }
    const double now = m_clock.now();
    // Without a time the tile counts as just stored.
    entry.age = statted ? now - seconds(st.st_mtim) : 0.0;
    entry.meta = readMeta(file);
    // Access time only: the tile moves back in the pruning order while its age runs on.
    stamp(file, now, false);
    return entry;
}

bool TileDiskCache::write(const QString &file, const QByteArray &bytes, const TileHttpMeta &meta)
{
    // A no-store answer leaves a tile already on disk untouched.
    if (!meta.storable)
        return false;
    QDir().mkpath(QFileInfo(file).absolutePath());
    // The old tile's validators must not outlive it, even should this write fail half-way.
    QFile::remove(metaFileFor(file));
    QSaveFile out(file);
    // The flush must come before the stamping below: bytes written out later would set a new
    // modification time.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.flush())
        return false; // a failed write only costs a download next time
    // Stamped before it takes the tile's name, so no reader sees it with the wrong age.
    const timespec now = toTimespec(m_clock.now());
    const timespec times[2] = {now, now};
    ::futimens(out.handle(), times);
    if (!out.commit())
        return false;
    writeMeta(file, meta); // without it the tile only falls back to the default freshness
    {
        QMutexLocker lock(&m_mutex);
        // The full size is added even when a tile replaces an older one, so the estimate may run
        // high until the next prune recounts.
        const qint64 bytes = fileBytes(file) + fileBytes(metaFileFor(file));
        m_estimate += bytes;
        m_writtenDuringPrune += bytes;
    }
    // Called after the block above has released the mutex, which this takes itself.
    pruneIfOverBudget();
    return true;
}

bool TileDiskCache::renew(const QString &file, const TileHttpMeta &meta)
{
    // The tile may have been pruned while the request ran; stopping here avoids a meta file
    // without a tile.
    if (!QFileInfo::exists(file))
        return false;
    writeMeta(file, meta);
    // A new modification time restarts the age from zero, though the image bytes stay the same.
    stamp(file, m_clock.now(), true);
    return true;
}

// A 304 merges its headers into the stored meta, a proper tile brings meta of its own, and
// anything else gives nothing, which tells the caller to leave the disk alone.
std::optional<TileHttpMeta> TileDiskCache::metaAfterAnswer(const HttpResponse &response, const std::optional<Error> &error,
                                                           bool isTile, const std::optional<TileHttpMeta> &stored, double now)
{
    if (!error && response.statusCode == 304 && stored)
        return stored->updatedBy(TileHttpMeta::fromResponse(response, now));
    if (isTile)
        return TileHttpMeta::fromResponse(response, now);
    return std::nullopt;
}

bool TileDiskCache::storeAnswer(const QString &file, const HttpResponse &response, const TileHttpMeta &meta)
{
    // A 304 has no body, so writing it would replace the tile with nothing.
    return response.statusCode == 304 ? renew(file, meta) : write(file, response.body, meta);
}

void TileDiskCache::touch(const QString &file)
{
    stamp(file, m_clock.now(), false);
}

std::optional<double> TileDiskCache::ageOf(const QString &file) const
{
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return std::nullopt;
    return m_clock.now() - seconds(st.st_mtim);
}

std::optional<TileDiskCache::Stored> TileDiskCache::stored(const QString &file) const
{
    const std::optional<double> age = ageOf(file);
    if (!age)
        return std::nullopt;
    Stored s;
    s.age = *age;
    s.meta = readMeta(file);
    return s;
}

double TileDiskCache::freshFor(const Stored &stored)
{
    // Seconds left, negative once past: a lifetime of 3600 at an age of 4000 gives -400.
    return stored.meta.lifetime.value_or(kDefaultFreshness) - stored.age;
}

bool TileDiskCache::isFresh(const Stored &stored)
{
    // Strictly above zero, so a lifetime of 0 is stale even at age 0.
    return freshFor(stored) > 0;
}

qint64 TileDiskCache::fileBytes(const QString &file)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(file).constData(), &st) != 0)
        return 0;
    // Counts the space taken on disk where that is more: 5000 bytes held in 16 blocks of 512 count
    // as 8192.
    return std::max<qint64>(st.st_size, qint64(st.st_blocks) * 512);
}

TileDiskCache::PruneResult TileDiskCache::pruneNow()
{
    struct File {
        double used;
        qint64 bytes;
        QString path;
    };
    std::vector<File> files;
    PruneResult result;
    {
        QMutexLocker lock(&m_mutex);
        // Reset before the walk, so writes from here on are added on top at the end. A file both
        // walked and counted only makes the estimate too high, not too low.
        m_writtenDuringPrune = 0;
    }
    QHash<QString, qint64> metaBytes; // by the tile's path: a meta file goes with its tile
    QDirIterator it(m_root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const qint64 bytes = std::max<qint64>(st.st_size, qint64(st.st_blocks) * 512);
        result.bytesBefore += bytes;
        // Dropping the five characters of ".http" gives the tile's path. A meta file whose tile is
        // gone falls through and is pruned like a file of its own.
        if (isMetaFile(path) && QFileInfo::exists(path.chopped(5))) {
            metaBytes.insert(path.chopped(5), bytes);
            continue;
        }
        files.push_back({seconds(st.st_atim), bytes, path});
    }
    // Added after the walk, because a meta file may turn up before or after its tile.
    for (File &f : files)
        f.bytes += metaBytes.value(f.path);
    result.bytesAfter = result.bytesBefore;
    // Nothing is removed until the budget is exceeded; then removal goes on down to the target,
    // the longest unused first.
    if (result.bytesBefore > m_budget) {
        std::sort(files.begin(), files.end(), [](const File &a, const File &b) { return a.used < b.used; });
        const double target = double(m_budget) * kPruneTarget;
        for (const File &f : files) {
            if (double(result.bytesAfter) <= target)
                break;
            // A file that cannot be removed is not subtracted, and the loop moves on to the next
            // one.
            if (QFile::remove(f.path)) {
                if (metaBytes.contains(f.path))
                    QFile::remove(metaFileFor(f.path));
                result.bytesAfter -= f.bytes;
                ++result.filesRemoved;
            }
        }
    }
    QMutexLocker lock(&m_mutex);
    // Files written during the walk may not be in it: count them on top.
    m_estimate = result.bytesAfter + m_writtenDuringPrune;
    return result;
}

void TileDiskCache::pruneInBackground()
{
    {
        QMutexLocker lock(&m_mutex);
        // One waiting prune is enough, since it will see all files written before it starts.
        if (m_pruneQueued)
            return;
        m_pruneQueued = true;
    }
    m_pool.start([this] {
        {
            QMutexLocker lock(&m_mutex);
            // Cleared before the walk, so the flag means waiting, not running, and a write during
            // the walk can queue another prune.
            m_pruneQueued = false;
        }
        pruneNow();
        bool again = false;
        {
            QMutexLocker lock(&m_mutex);
            // Runs again only if something was written meanwhile; otherwise files that cannot be
            // removed would keep it going for ever.
            again = m_writtenDuringPrune > 0 && m_estimate > m_budget;
        }
        if (again)
            pruneInBackground();
    });
}

void TileDiskCache::pruneIfOverBudget()
{
    bool over = false;
    {
        QMutexLocker lock(&m_mutex);
        over = m_estimate > m_budget;
    }
    // Outside the lock, because pruneInBackground takes the same mutex.
    if (over)
        pruneInBackground();
}

void TileDiskCache::waitForPrune()
{
    // A repeat prune is queued before the one that asks for it ends, so this waits for both.
    m_pool.waitForDone();
}

qint64 TileDiskCache::bytesUnder(const QString &root)
{
    qint64 total = 0;
    // Same filters as the walk in pruneNow, so meta files count and links do not.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
    while (it.hasNext())
        total += fileBytes(it.next());
    return total;
}
