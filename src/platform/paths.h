#pragma once

#include <QString>

// Where files live: XDG config (settings), XDG cache (caches), the temp dir.
class Paths {
public:
    Paths();
    Paths(QString configDir, QString cachesDir, QString tempDir);

    static Paths &standard();
    // Replaces the process's paths (the demo keeps its settings and caches apart); only before
    // the first standard().
    static void setStandard(const Paths &paths);

    QString configDir() const { return m_config; }
    QString cachesDir() const { return m_caches; }
    QString tempDir() const { return m_temp; }
    QString defaultsFile() const;

    // A path inside the caches dir; the dir is created on demand.
    QString cacheFile(const QString &name) const;
    QString tempFile(const QString &name) const;

private:
    QString m_config;
    QString m_caches;
    QString m_temp;
};
