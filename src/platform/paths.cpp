/*
 * Works out where the program's files go and creates directories and files that only the user may
 * read. standard() builds one shared instance on first use, from the directories given to
 * setStandard or else from the environment. privateDir and ensureRuntimeDir both try a fixed place
 * first and fall back to a freshly named directory, and both accept a candidate only after
 * isPrivateDirectory has checked it.
 */
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <optional>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QString xdgDir(const char *variable, const QString &fallbackUnderHome)
{
    // A relative value counts as unset, as the XDG base directory specification asks. With nothing
    // usable set and home at /home/u, ".config" gives /home/u/.config.
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir::homePath() + QLatin1Char('/') + fallbackUnderHome;
}
} // namespace

Paths::Paths()
    : m_config(xdgDir("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/trevalo"))
    , m_caches(xdgDir("XDG_CACHE_HOME", QStringLiteral(".cache")) + QStringLiteral("/trevalo"))
    , m_temp(QDir::tempPath())
    , m_runtime(qEnvironmentVariable("XDG_RUNTIME_DIR"))
    , m_data(xdgDir("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/trevalo"))
{
}

// The default data dir is computed from m_config, since configDir has been moved from by then;
// this relies on m_config being declared before m_data. A config dir of /tmp/t/config gives
// /tmp/t/data.
Paths::Paths(QString configDir, QString cachesDir, QString tempDir, QString runtimeDir, QString dataDir)
    : m_config(std::move(configDir)), m_caches(std::move(cachesDir)), m_temp(std::move(tempDir)), m_runtime(std::move(runtimeDir)),
      m_data(dataDir.isEmpty() ? QDir::cleanPath(m_config + QStringLiteral("/../data")) : std::move(dataDir))
{
}

namespace {
struct StandardDirs {
    QString config;
    QString caches;
    QString temp;
};
std::optional<StandardDirs> &standardOverride()
{
    static std::optional<StandardDirs> dirs;
    return dirs;
}
} // namespace

void Paths::setStandard(const QString &configDir, const QString &cachesDir, const QString &tempDir)
{
    standardOverride() = StandardDirs{configDir, cachesDir, tempDir};
}

Paths::~Paths() = default;

Paths &Paths::standard()
{
    // Not deleted, so that code running during static destruction can still use it. With an
    // override the runtime and data dirs are left empty: data goes beside the config dir and
    // private files under the temp dir.
    static Paths *paths = standardOverride() ? new Paths(standardOverride()->config, standardOverride()->caches, standardOverride()->temp)
                                             : new Paths();
    return *paths;
}

QString Paths::defaultsFile() const
{
    return m_config + QStringLiteral("/defaults.json");
}

QString Paths::cacheFile(const QString &name) const
{
    QDir().mkpath(m_caches);
    return m_caches + QLatin1Char('/') + name;
}

QString Paths::tempFile(const QString &name) const
{
    QDir().mkpath(m_temp);
    return m_temp + QLatin1Char('/') + name;
}

QString Paths::dataSubdir(const QString &name) const
{
    const QString dir = m_data + QLatin1Char('/') + name;
    QDir().mkpath(dir);
    return dir;
}

namespace {
// Ours, a real directory (not a link) and closed to everybody else; tightened when only the
// mode is wrong.
bool isPrivateDirectory(const QByteArray &path)
{
    // lstat looks at the entry itself, so a link to a directory fails S_ISDIR.
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // 0755 & 077 is 055, so the mode is tightened to 0700; 0500 & 077 is 0 and passes as it is.
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}
} // namespace

QString Paths::privateDir() const
{
    QMutexLocker lock(&m_privateMutex);
    // Only a success is remembered; after a failure m_private stays empty and the next call tries
    // again.
    if (!m_private.isEmpty())
        return m_private;
    if (!m_runtime.isEmpty() && QDir::isAbsolutePath(m_runtime)) {
        const QString dir = QDir::cleanPath(m_runtime) + QStringLiteral("/trevalo");
        const QByteArray native = QFile::encodeName(dir);
        // EEXIST is accepted because the check that follows decides whether the existing entry is
        // ours. mkdir makes no parents, so a missing runtime dir ends in the fallback below.
        if ((::mkdir(native.constData(), 0700) == 0 || errno == EEXIST) && isPrivateDirectory(native)) {
            m_private = dir;
            return m_private;
        }
    }
    QDir().mkpath(m_temp);
    // mkdtemp: a fresh name, mode 0700.
    auto temp = std::make_unique<QTemporaryDir>(m_temp + QStringLiteral("/trevalo-XXXXXX"));
    if (temp->isValid() && isPrivateDirectory(QFile::encodeName(temp->path()))) {
        m_private = temp->path();
        // QTemporaryDir deletes its directory when destroyed, so it has to live as long as the
        // path is in use.
        m_privateTemp = std::move(temp);
    }
    return m_private;
}

QString Paths::ensureRuntimeDir()
{
    const QString current = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!current.isEmpty())
        return current;
    // The toolkit wants the mode exactly 0700, not merely closed to others.
    const auto usable = [](const QString &dir) {
        const QByteArray native = QFile::encodeName(dir);
        struct stat st {};
        return isPrivateDirectory(native) && ::lstat(native.constData(), &st) == 0
            && ((st.st_mode & 0777) == 0700 || ::chmod(native.constData(), 0700) == 0);
    };
    // The session's own directory when only the variable was lost (su, a bare ssh), so that the
    // sound and speech servers are found where they listen; else one of ours.
    QString dir = QStringLiteral("/run/user/%1").arg(::geteuid());
    struct stat st {};
    // A session directory with any other mode is passed over here, not changed.
    const bool session = ::lstat(QFile::encodeName(dir).constData(), &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
    if (!session) {
        dir = QDir::tempPath() + QStringLiteral("/trevalo-runtime-%1").arg(::geteuid());
        if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST)
            dir.clear();
    }
    if (dir.isEmpty() || !usable(dir)) {
        // Somebody else's, or not a directory: a fresh one instead (mkdtemp makes it 0700).
        QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/trevalo-runtime-XXXXXX"));
        // mkdtemp writes the chosen name into the buffer it is given, hence the modifiable
        // QByteArray that is decoded afterwards.
        dir = ::mkdtemp(pattern.data()) ? QFile::decodeName(pattern) : QString();
        if (!dir.isEmpty() && !usable(dir))
            dir.clear();
    }
    if (!dir.isEmpty())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir));
    return dir;
}

bool Paths::createPrivateFile(const QString &path, QString *why)
{
    const QByteArray native = QFile::encodeName(path);
    // unlink removes a link itself, never what it points to.
    if (::unlink(native.constData()) != 0 && errno != ENOENT) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // O_EXCL makes the open fail if something has appeared at the path since the unlink, so an
    // entry made by somebody else is not taken over.
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (why)
            *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::close(fd);
    return true;
}
