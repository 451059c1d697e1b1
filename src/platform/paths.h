#pragma once

#include <QMutex>
#include <QString>
#include <memory>

class QTemporaryDir;

// Where files live: XDG config (settings), XDG cache (caches), XDG data (the user's own files,
// such as recorded trips), the temp dir.
class Paths {
public:
    Paths();
    // runtimeDir empty: private files go to a private directory made under tempDir. dataDir
    // empty: "data" beside the config dir.
    Paths(QString configDir, QString cachesDir, QString tempDir, QString runtimeDir = QString(),
          QString dataDir = QString());
    ~Paths();
    Paths(const Paths &) = delete;
    Paths &operator=(const Paths &) = delete;

    static Paths &standard();
    // Replaces the process's paths (the demo keeps its settings and caches apart); only before
    // the first standard().
    static void setStandard(const QString &configDir, const QString &cachesDir, const QString &tempDir);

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

    // A directory only this user may enter, for short-lived private files (the dictation
    // recording): $XDG_RUNTIME_DIR/trevalo, or, when that is absent or unsafe, a directory of
    // our own made 0700 under the temp dir and removed with this object. Empty when neither
    // can be had.
    QString privateDir() const;
    // Makes an empty file readable by the user only (0600) at `path`, replacing whatever is
    // there without following a link. False, with the reason, on failure.
    static bool createPrivateFile(const QString &path, QString *why = nullptr);

    // Before the application object: when XDG_RUNTIME_DIR is unset, points it at the session's
    // /run/user/UID, or else at a directory of this user's own under the temp dir (0700), so
    // that the toolkit neither warns nor shares a runtime directory with others. Returns the directory in force (empty when none
    // could be made; the toolkit then falls back as usual).
    static QString ensureRuntimeDir();

private:
    QString m_config;
    QString m_caches;
    QString m_temp;
    QString m_runtime;
    QString m_data;
    mutable QMutex m_privateMutex;
    mutable QString m_private;
    mutable std::unique_ptr<QTemporaryDir> m_privateTemp;
};
