#include "platform/paths.h"

#include <QDir>
#include <QStandardPaths>

namespace {
QString xdgDir(const char *variable, const QString &fallbackUnderHome)
{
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
    , m_data(xdgDir("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/trevalo"))
{
}

Paths::Paths(QString configDir, QString cachesDir, QString tempDir, QString dataDir)
    : m_config(std::move(configDir)), m_caches(std::move(cachesDir)), m_temp(std::move(tempDir)),
      m_data(dataDir.isEmpty() ? QDir::cleanPath(m_config + QStringLiteral("/../data")) : std::move(dataDir))
{
}

Paths &Paths::standard()
{
    static Paths paths;
    return paths;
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
