#pragma once

#include <QString>

// Where files live: XDG config (settings), XDG cache (caches), XDG data (the user's own files,
// such as recorded trips), the temp dir.
class Paths {
public:
    Paths();
    // Without a data dir, "data" beside the config dir.
    Paths(QString configDir, QString cachesDir, QString tempDir, QString dataDir = QString());

    static Paths &standard();

    QString configDir() const { return m_config; }
    QString cachesDir() const { return m_caches; }
    QString tempDir() const { return m_temp; }
    QString dataDir() const { return m_data; }
    QString defaultsFile() const;

    // A path inside the caches dir; the dir is created on demand.
    QString cacheFile(const QString &name) const;
    QString tempFile(const QString &name) const;
    // A folder inside the data dir, created on demand.
    QString dataSubdir(const QString &name) const;

private:
    QString m_config;
    QString m_caches;
    QString m_temp;
    QString m_data;
};
