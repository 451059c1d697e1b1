/*
 * Keeps settings in an in-memory map and moves them to and from a JSON file. toJson and fromJson
 * together decide which types survive: setObject runs a value through both before storing it, and
 * the typed getters test for the types fromJson yields. Construction loads the file, changes mark
 * the map dirty, and synchronize, also run by the destructor, writes it out and clears the mark.
 * One non-recursive mutex guards map and mark, so a method holding it must not call another that
 * takes it.
 */
#include "platform/userdefaults.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <cmath>

namespace {
const QString kDateKey = QStringLiteral("$date");

QJsonValue toJson(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QJsonValue(v.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toDouble();
    case QMetaType::QString:
        return v.toString();
    case QMetaType::QDateTime:
        // Converting to UTC keeps the instant but drops the time zone: 14:00 at +02:00 is stored,
        // and read back, as 12:00 UTC.
        return QJsonObject{{kDateKey, v.toDateTime().toUTC().toString(Qt::ISODateWithMs)}};
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QJsonArray a;
        for (const QVariant &item : v.toList())
            a.append(toJson(item));
        return a;
    }
    case QMetaType::QVariantMap: {
        QJsonObject o;
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            o.insert(it.key(), toJson(it.value()));
        return o;
    }
    default:
        return QJsonValue::fromVariant(v);
    }
}

QVariant fromJson(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::Bool:
        return v.toBool();
    case QJsonValue::Double: {
        // JSON has one number type, so whole values become qlonglong whatever they were set as:
        // 2.0 comes back as the integer 2, while 2.5 stays a double. The limit lies below 2^53, up
        // to which a double holds each whole number exactly.
        const double d = v.toDouble();
        // Range first: converting a double outside qlonglong's range is undefined.
        if (std::abs(d) < 9.0e15 && d == std::trunc(d))
            return QVariant(qlonglong(d));
        return d;
    }
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &item : v.toArray())
            list.append(fromJson(item));
        return list;
    }
    case QJsonValue::Object: {
        const QJsonObject o = v.toObject();
        // Only an object whose single member is the date key, with a string value, is taken as a
        // date. Text that does not parse falls through and is kept as an ordinary map.
        if (o.size() == 1 && o.contains(kDateKey) && o.value(kDateKey).isString()) {
            QDateTime dt = QDateTime::fromString(o.value(kDateKey).toString(), Qt::ISODateWithMs);
            if (dt.isValid())
                return dt;
        }
        QVariantMap m;
        for (auto it = o.begin(); it != o.end(); ++it)
            m.insert(it.key(), fromJson(it.value()));
        return m;
    }
    default:
        return {};
    }
}
} // namespace

UserDefaults::UserDefaults(QString filePath) : m_path(std::move(filePath))
{
    // No lock is needed here, since no other thread can have the object yet.
    load();
}

UserDefaults::~UserDefaults()
{
    synchronize();
}

UserDefaults &UserDefaults::standard()
{
    // Built on first use, which C++11 makes thread-safe, and destroyed at normal exit, which runs
    // the final flush.
    static UserDefaults defaults(Paths::standard().defaultsFile());
    return defaults;
}

void UserDefaults::reload()
{
    // Held across clearing and refilling, so other threads see the old map or the new one, not the
    // empty one between.
    QMutexLocker lock(&m_mutex);
    m_values.clear();
    m_dirty = false;
    load();
}

// The caller must hold m_mutex, or be the constructor, and must have emptied m_values: a missing
// file returns without touching the map, so a first run starts with no settings.
void UserDefaults::load()
{
    QFile file(m_path);
    if (!file.exists())
        return;
    QString problem;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = file.errorString();
    } else {
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
        file.close();
        if (err.error != QJsonParseError::NoError)
            problem = err.errorString();
        else if (!doc.isObject())
            problem = QStringLiteral("il contenuto non è un oggetto JSON");
        else
            m_values = fromJson(doc.object()).toMap();
    }
    if (problem.isEmpty())
        return;
    // A bad file must never stop the program: keep it for inspection and start empty.
    const QString aside = m_path + QStringLiteral(".corrupt");
    // QFile::rename does not overwrite, so an earlier set-aside copy must go first; only the
    // latest bad file is kept.
    QFile::remove(aside);
    const bool moved = QFile::rename(m_path, aside);
    Log::line("UserDefaults", QStringLiteral("File impostazioni illeggibile (%1): %2, riparto da zero%3")
                                  .arg(m_path, problem, moved ? QStringLiteral(", spostato in ") + aside : QString()));
    m_values.clear();
}

bool UserDefaults::contains(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.contains(key);
}

QVariant UserDefaults::objectForKey(const QString &key) const
{
    QMutexLocker lock(&m_mutex);
    return m_values.value(key);
}

bool UserDefaults::boolForKey(const QString &key, bool fallback) const
{
    // objectForKey takes the lock itself and returns a copy, so the getters work on it unlocked. A
    // non-zero number is true; a string is not converted and gives the fallback.
    const QVariant v = objectForKey(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    default:
        return fallback;
    }
}

// Fractions are cut toward zero, so 2.9 gives 2. The upper bound is strict because 2^63 is one
// more than the largest qlonglong.
qlonglong UserDefaults::integerForKey(const QString &key, qlonglong fallback) const
{
    const QVariant v = objectForKey(key);
    switch (v.typeId()) {
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Double: {
        // Out of qlonglong's range (or NaN) the conversion is undefined: no integer, the fallback.
        const double d = v.toDouble();
        return d >= -0x1p63 && d < 0x1p63 ? qlonglong(d) : fallback;
    }
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    default:
        return fallback;
    }
}

double UserDefaults::doubleForKey(const QString &key, double fallback) const
{
    const QVariant v = objectForKey(key);
    switch (v.typeId()) {
    // A value set as 3.0 is held as the qlonglong 3, so both number types must be accepted.
    case QMetaType::LongLong:
    case QMetaType::Double:
        return v.toDouble();
    default:
        return fallback;
    }
}

QString UserDefaults::stringForKey(const QString &key, const QString &fallback) const
{
    const QVariant v = objectForKey(key);
    return v.typeId() == QMetaType::QString ? v.toString() : fallback;
}

QDateTime UserDefaults::dateForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    return v.typeId() == QMetaType::QDateTime ? v.toDateTime() : QDateTime();
}

QVariantList UserDefaults::arrayForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    // This test also covers a QStringList given to setObject, which became a QVariantList on the
    // way in.
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList();
}

QVariantMap UserDefaults::dictionaryForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

void UserDefaults::setBool(const QString &key, bool value) { setObject(key, value); }
void UserDefaults::setInteger(const QString &key, qlonglong value) { setObject(key, value); }
void UserDefaults::setDouble(const QString &key, double value) { setObject(key, value); }
void UserDefaults::setString(const QString &key, const QString &value) { setObject(key, value); }
void UserDefaults::setDate(const QString &key, const QDateTime &value) { setObject(key, value); }

void UserDefaults::setObject(const QString &key, const QVariant &value)
{
    // Handled before the lock is taken, because removeObjectForKey locks the same mutex and would
    // deadlock.
    if (!value.isValid()) {
        removeObjectForKey(key);
        return;
    }
    // Normalise through JSON so reads return exactly what a reload would.
    const QVariant normalised = fromJson(toJson(value));
    QMutexLocker lock(&m_mutex);
    m_values.insert(key, normalised);
    m_dirty = true;
}

void UserDefaults::removeObjectForKey(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    if (m_values.remove(key) > 0)
        m_dirty = true;
}

bool UserDefaults::synchronize()
{
    // Held through the whole write, so no setter can change the map after it is serialised and
    // then have its dirty mark cleared unsaved.
    QMutexLocker lock(&m_mutex);
    if (!m_dirty)
        return true;
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // QSaveFile writes a temporary file and replaces the target in commit(), so a failed write
    // leaves the previous settings in place. A write error makes commit() fail, which is why
    // write() is not checked. On failure m_dirty stays set and the next call tries again.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        Log::line("UserDefaults", QStringLiteral("Impossibile scrivere %1: %2").arg(m_path, file.errorString()));
        return false;
    }
    // Set before the contents go in, so the values are written to a file already limited to its
    // owner.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(toJson(m_values).toObject()).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        Log::line("UserDefaults", QStringLiteral("Impossibile scrivere %1: %2").arg(m_path, file.errorString()));
        return false;
    }
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_dirty = false;
    return true;
}
