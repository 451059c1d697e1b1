#include "platform/paths.h"

#include <QDir>
#include <QStandardPaths>
#include <optional>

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
{
}

Paths::Paths(QString configDir, QString cachesDir, QString tempDir)
    : m_config(std::move(configDir)), m_caches(std::move(cachesDir)), m_temp(std::move(tempDir))
{
}

namespace {
std::optional<Paths> &standardOverride()
{
    static std::optional<Paths> paths;
    return paths;
}
} // namespace

void Paths::setStandard(const Paths &paths)
{
    standardOverride() = paths;
}

Paths &Paths::standard()
{
    static Paths paths = standardOverride().value_or(Paths());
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
