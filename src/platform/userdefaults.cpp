/*
 * Keeps the settings in a map in memory, guarded by one mutex, and mirrors them to a JSON file.
 * Values pass through toJson and fromJson both when set and when loaded, so memory holds just the
 * types that fromJson makes, and the typed reads need to test for no others. Setters and removals
 * note their key in m_changed. synchronize() then reads the file again under a lock file, lays
 * those keys over it and replaces it as a whole, while reload() forgets them and reads the file
 * afresh.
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
#include <QLockFile>
#include <QSaveFile>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {
// An object whose only key is this one, with a string that parses as a date, is read back as a
// QDateTime; a caller's own map of that shape would turn into a date too.
const QString kDateKey = QStringLiteral("$date");
// A writer holds the lock for milliseconds; one that holds it longer is stuck.
constexpr int kLockWaitMs = 5000;

// Recurses through lists and maps. A string list is written as a plain array, so it comes back as
// a QVariantList of strings.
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
        // The instant is kept but not its zone: 10:00 at +02:00 is stored as 08:00Z and read back
        // in UTC.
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
        // A map with further keys beside this one stays a map, and so does one whose string is no
        // valid date, so its content is not lost.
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
    // No lock is needed here, as no other thread can know the object yet.
    load();
}

UserDefaults::~UserDefaults()
{
    // The last chance to save; a failure can only be logged, as there is no caller to tell.
    synchronize();
}

UserDefaults &UserDefaults::standard()
{
    // Made on the first call, which C++ guards against concurrent callers, and destroyed at normal
    // exit, where the destructor writes unsaved changes.
    static UserDefaults defaults(Paths::standard().defaultsFile());
    return defaults;
}

void UserDefaults::reload()
{
    // Held across load(), which must not lock by itself, because a QMutex is not recursive.
    // m_changed is emptied too, or a later write would take the dropped keys for changes.
    QMutexLocker lock(&m_mutex);
    m_values.clear();
    m_changed.clear();
    load();
}

// The file's values; an absent file holds none. False with *problem when it cannot be read.
static bool readValues(const QString &path, QVariantMap *values, QString *problem)
{
    values->clear();
    QFile file(path);
    // An absent file is a normal first run, not a failure; otherwise load() would report it and
    // try to move it. A file of zero bytes does fail, since it is no valid JSON.
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.errorString();
        return false;
    }
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    if (err.error != QJsonParseError::NoError) {
        *problem = err.errorString();
        return false;
    }
    if (!doc.isObject()) {
        *problem = QStringLiteral("il contenuto non è un oggetto JSON");
        return false;
    }
    *values = fromJson(doc.object()).toMap();
    return true;
}

void UserDefaults::load()
{
    QString problem;
    if (readValues(m_path, &m_values, &problem))
        return;
    // A bad file must never stop the program: keep it for inspection and start empty.
    const QString aside = m_path + QStringLiteral(".corrupt");
    // QFile::rename never overwrites, so an earlier copy has to go first; only the latest bad file
    // is kept.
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
    const QVariant v = objectForKey(key);
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
    case QMetaType::Double:
        // A number counts as true unless it is zero. Strings are not interpreted, so "true" gives
        // the fallback.
        return v.toDouble() != 0.0;
    default:
        return fallback;
    }
}

qlonglong UserDefaults::integerForKey(const QString &key, qlonglong fallback) const
{
    const QVariant v = objectForKey(key);
    switch (v.typeId()) {
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Double: {
        // Out of qlonglong's range (or NaN) the conversion is undefined: no integer, the fallback.
        const double d = v.toDouble();
        // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2. The upper bound is strict because
        // 2^63 itself no longer fits, and NaN fails both comparisons.
        return d >= -0x1p63 && d < 0x1p63 ? qlonglong(d) : fallback;
    }
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    default:
        return fallback;
    }
}

// The integer case is essential: setDouble() with 2.0 leaves a qlonglong in the map. A bool gives
// the fallback here, unlike in integerForKey().
double UserDefaults::doubleForKey(const QString &key, double fallback) const
{
    const QVariant v = objectForKey(key);
    switch (v.typeId()) {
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
    return v.typeId() == QMetaType::QVariantList ? v.toList() : QVariantList();
}

QVariantMap UserDefaults::dictionaryForKey(const QString &key) const
{
    const QVariant v = objectForKey(key);
    return v.typeId() == QMetaType::QVariantMap ? v.toMap() : QVariantMap();
}

// The typed setters all go through setObject(). A null QString is still a valid QVariant, so it is
// stored as an empty string and does not remove the key.
void UserDefaults::setBool(const QString &key, bool value) { setObject(key, value); }
void UserDefaults::setInteger(const QString &key, qlonglong value) { setObject(key, value); }
void UserDefaults::setDouble(const QString &key, double value) { setObject(key, value); }
void UserDefaults::setString(const QString &key, const QString &value) { setObject(key, value); }
void UserDefaults::setDate(const QString &key, const QDateTime &value) { setObject(key, value); }

void UserDefaults::setObject(const QString &key, const QVariant &value)
{
    if (!value.isValid()) {
        // Called before the lock is taken, because removeObjectForKey() locks the same mutex.
        removeObjectForKey(key);
        return;
    }
    // Normalise through JSON so reads return exactly what a reload would.
    const QVariant normalised = fromJson(toJson(value));
    QMutexLocker lock(&m_mutex);
    m_values.insert(key, normalised);
    // Marked even when the value equals the old one, so the next synchronize() writes the file.
    m_changed.insert(key);
}

void UserDefaults::removeObjectForKey(const QString &key)
{
    QMutexLocker lock(&m_mutex);
    // Removing a key unknown here marks nothing, so a key that another writer has added to the
    // file meanwhile survives.
    if (m_values.remove(key) > 0)
        m_changed.insert(key);
}

bool UserDefaults::synchronize(QString *error)
{
    QMutexLocker lock(&m_mutex);
    // With nothing to write the file is not read either, so changes by other writers show up only
    // after a real write or a reload().
    if (m_changed.isEmpty())
        return true;
    // Why, as "file: the system's reason", which reads the same in any language around it.
    auto failed = [&](const QString &file, const QString &why) {
        Log::line("UserDefaults", QStringLiteral("Impossibile scrivere %1: %2").arg(file, why));
        if (error)
            *error = QStringLiteral("%1: %2").arg(file, why);
        return false;
    };
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QDir().mkpath(folder))
        return failed(folder, QString::fromLocal8Bit(std::strerror(errno)));
    // Another writer (trevalo-cli beside the program) may have written since this one read:
    // under the lock, what is on disk now, with this object's own changes put over it.
    QLockFile fileLock(m_path + QStringLiteral(".lock"));
    // QLockFile's destructor frees the lock on each way out. m_mutex stays held during the wait,
    // so other threads using this object wait as well.
    if (!fileLock.tryLock(kLockWaitMs))
        return failed(m_path + QStringLiteral(".lock"), fileLock.error() == QLockFile::LockFailedError
                                                             ? QString::fromLocal8Bit(std::strerror(EBUSY))
                                                             : QString::fromLocal8Bit(std::strerror(errno)));
    QVariantMap merged;
    QString problem;
    if (!readValues(m_path, &merged, &problem))
        merged = m_values; // unreadable now: this object's view is the best there is
    // With a=1 and b=2 here, only a changed, and a=0, b=3, c=4 on disk, the result is a=1, b=3,
    // c=4. A key in m_changed that m_values lacks was removed here and is taken out of the file
    // too.
    for (const QString &key : std::as_const(m_changed)) {
        const auto it = m_values.constFind(key);
        if (it == m_values.constEnd())
            merged.remove(key);
        else
            merged.insert(key, *it);
    }
    // QSaveFile writes to a temporary file and puts it in place on commit(), so a return before
    // that leaves the old file whole.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return failed(m_path, file.errorString());
    // Narrowed before any text is written, so that the settings are not readable by other users
    // even in the temporary file.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray text = QJsonDocument(toJson(merged).toObject()).toJson(QJsonDocument::Indented);
    if (file.write(text) != text.size() || !file.commit())
        return failed(m_path, file.errorString());
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Only after a successful commit: reads now also see what other writers had stored, and a
    // failure before this point leaves m_changed intact for the next try.
    m_values = merged;
    m_changed.clear();
    return true;
}
