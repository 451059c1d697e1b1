#pragma once

#include <QDateTime>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariant>

// The user's settings: typed values in one JSON file, written atomically with mode 0600.
// Setters change memory only; synchronize() writes the file (callers flush after each set).
// Several writers of one file (the program and trevalo-cli) lose no change: a write takes the
// file's lock, reads it again and puts only this object's changes over what is there.
// Dates are stored as {"$date": "<ISO 8601 UTC with milliseconds>"}. Thread-safe.
class UserDefaults {
public:
    explicit UserDefaults(QString filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    // The process's defaults, in Paths::standard().defaultsFile().
    static UserDefaults &standard();

    QString filePath() const { return m_path; }

    bool contains(const QString &key) const;
    // QVariant holding bool, qlonglong, double, QString, QDateTime, QVariantList or QVariantMap; invalid if absent.
    QVariant objectForKey(const QString &key) const;

    // Typed reads: absent or of another type gives the fallback (numbers convert between int and double).
    bool boolForKey(const QString &key, bool fallback = false) const;
    qlonglong integerForKey(const QString &key, qlonglong fallback = 0) const;
    double doubleForKey(const QString &key, double fallback = 0.0) const;
    QString stringForKey(const QString &key, const QString &fallback = QString()) const;
    QDateTime dateForKey(const QString &key) const; // invalid when absent
    QVariantList arrayForKey(const QString &key) const;
    QVariantMap dictionaryForKey(const QString &key) const;

    void setBool(const QString &key, bool value);
    void setInteger(const QString &key, qlonglong value);
    void setDouble(const QString &key, double value);
    void setString(const QString &key, const QString &value);
    void setDate(const QString &key, const QDateTime &value);
    // Any of the value types above; lists and maps may nest them.
    void setObject(const QString &key, const QVariant &value);
    void removeObjectForKey(const QString &key);

    // Writes the file now if anything changed; false, a log line and *error (why, in Italian)
    // on failure, the changes kept for the next try.
    bool synchronize(QString *error = nullptr);
    // Reads the file again, as a restarted program would; unsaved changes are dropped.
    void reload();

private:
    void load();

    QString m_path;
    mutable QMutex m_mutex;
    QVariantMap m_values;
    QSet<QString> m_changed; // set or removed here since the last write

};
