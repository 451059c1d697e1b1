/*
 * Reads the deployment settings from a JSON file, checks them, writes them back as JSON and keeps
 * the process-wide copy. Tables of member pointers drive the reading, the writing and the list of
 * names, so a member added to a table takes part in all three. loadEffective picks the file,
 * loadFile parses it and fromJson validates each member over the defaults. Loading does not
 * install the result: setCurrent does, and current() serves plain defaults until then.
 */
#include "platform/deploymentconfig.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace {
// Ties a JSON name to the field that holds it; `secret` has toJson mask the whole value when
// masking is asked for.
struct Member {
    const char *name;
    QString DeploymentConfig::*field;
    bool secret;
};

// The name also selects the check: one ending in \"URL\" must hold a service address, while the
// others take any text. Fields missing here are neither read nor written.
const Member kMembers[] = {
    {"osrmPrimaryURL", &DeploymentConfig::osrmPrimaryURL, false},
    {"osrmSecondaryURL", &DeploymentConfig::osrmSecondaryURL, false},
    {"valhallaURL", &DeploymentConfig::valhallaURL, false},
    {"photonURL", &DeploymentConfig::photonURL, false},
    {"nominatimURL", &DeploymentConfig::nominatimURL, false},
    {"overpassURL", &DeploymentConfig::overpassURL, false},
    {"mimitURL", &DeploymentConfig::mimitURL, false},
    {"mimitDomain", &DeploymentConfig::mimitDomain, false},
    {"tollGuruURL", &DeploymentConfig::tollGuruURL, false},
    {"osmTileURL", &DeploymentConfig::osmTileURL, false},
    {"esriTileURL", &DeploymentConfig::esriTileURL, false},
    {"esriImageryURL", &DeploymentConfig::esriImageryURL, false},
    {"tomTomTrafficURL", &DeploymentConfig::tomTomTrafficURL, false},
    {"speechDefaultURL", &DeploymentConfig::speechDefaultURL, false},
    {"speechOwnDomain", &DeploymentConfig::speechOwnDomain, false},
    {"speechDefaultKey", &DeploymentConfig::speechDefaultKey, true},
    {"updateRepositoryURL", &DeploymentConfig::updateRepositoryURL, false},
    {"wifiInterface", &DeploymentConfig::wifiInterface, false},
};

struct SizeMember {
    const char *name;
    double DeploymentConfig::*field;
};

const SizeMember kSizeMembers[] = {
    {"tileCacheMegabytes", &DeploymentConfig::tileCacheMegabytes},
    {"trafficCacheMegabytes", &DeploymentConfig::trafficCacheMegabytes},
};

struct ZoomMember {
    const char *name;
    int DeploymentConfig::*field;
};

const ZoomMember kZoomMembers[] = {
    {"tilePrefetchMaxZoom", &DeploymentConfig::tilePrefetchMaxZoom},
};
// Inclusive limit, used by both the check and its error message.
constexpr int kHighestZoom = 19;

// Guards the creation and the replacement of the shared configuration.
QMutex g_currentMutex;
DeploymentConfig *g_current = nullptr;

bool isAddressMember(const char *name)
{
    // The suffix is case-sensitive, so `mimitURL` is an address and `mimitDomain` is not.
    return QByteArrayView(name).endsWith("URL");
}

// Base addresses end without a slash (nor the white space before it) so the paths of the
// services append cleanly; applied again, it changes nothing.
QString trimBase(QString value)
{
    // Trimming after each removed slash handles mixed endings: \"x/ / \" becomes \"x/ /\", then
    // \"x/\", then \"x\".
    value = value.trimmed();
    while (value.endsWith(QLatin1Char('/')))
        value = value.chopped(1).trimmed();
    return value;
}

// The tile servers' "{s}"-style placeholders (subdomain, zoom, column, row).
const QRegularExpression &placeholder()
{
    static const QRegularExpression pattern(QStringLiteral("\\{[A-Za-z]+\\}"));
    return pattern;
}

// http or https with a host; a placeholder stands for a name.
bool isServiceAddress(const QString &value)
{
    QString probe = value;
    // Strict parsing refuses braces in a host, so `{s}.example` is tested as `a.example`; the
    // value itself is not changed.
    probe.replace(placeholder(), QStringLiteral("a"));
    const QUrl url(probe, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}
// An address with the credentials it carries (user:password@, key-like query values) masked as
// the log masks them; one without any is shown as written.
QString maskedAddress(const QString &value)
{
    // Placeholders are no part of a URL: names stand in for them while it is read.
    QStringList held;
    QString probe = value;
    for (auto match = placeholder().match(probe); match.hasMatch(); match = placeholder().match(probe)) {
        probe.replace(match.capturedStart(), match.capturedLength(), QStringLiteral("placeholder%1z").arg(held.size()));
        held << match.captured();
    }
    const QUrl url(probe);
    QString masked = Log::redactedUrl(url);
    // Equal to the plain encoded form means nothing was masked, so the original text is returned
    // with its braces and spelling untouched.
    if (masked == url.toString(QUrl::FullyEncoded))
        return value;
    for (qsizetype i = 0; i < held.size(); ++i)
        masked.replace(QStringLiteral("placeholder%1z").arg(i), held[i]);
    return masked;
}
} // namespace

// Names come in table order: texts, then cache sizes, then zoom levels.
QStringList DeploymentConfig::memberNames()
{
    QStringList names;
    for (const Member &m : kMembers)
        names << QString::fromLatin1(m.name);
    for (const SizeMember &m : kSizeMembers)
        names << QString::fromLatin1(m.name);
    for (const ZoomMember &m : kZoomMembers)
        names << QString::fromLatin1(m.name);
    return names;
}

// Starts from the defaults and overrides only the members present; null counts as absent and names
// outside the tables are ignored. The first bad member ends the reading with no configuration, so
// a partly read one is never returned. `error` may be null and is written only on failure.
std::optional<DeploymentConfig> DeploymentConfig::fromJson(const QJsonObject &object, QString *error)
{
    DeploymentConfig config;
    for (const Member &m : kMembers) {
        const QJsonValue v = object.value(QLatin1String(m.name));
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isString()) {
            if (error)
                *error = QStringLiteral("il membro \"%1\" deve essere un testo").arg(QLatin1String(m.name));
            return std::nullopt;
        }
        QString value = v.toString().trimmed();
        if (isAddressMember(m.name)) {
            // Checked as given and as kept, so that what is written back reads again.
            const QString base = trimBase(value);
            // An empty text fails here as it has no host; to keep an address's default, the member
            // has to be left out or null.
            if (!isServiceAddress(value) || !isServiceAddress(base)) {
                if (error)
                    *error = QStringLiteral("il membro \"%1\" non è un indirizzo http(s) con un host: %2").arg(QLatin1String(m.name), value);
                return std::nullopt;
            }
            value = base;
        }
        config.*(m.field) = value;
    }
    for (const SizeMember &m : kSizeMembers) {
        const QJsonValue v = object.value(QLatin1String(m.name));
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() <= 0.0) {
            if (error)
                *error = QStringLiteral("il membro \"%1\" deve essere un numero di megabyte maggiore di 0").arg(QLatin1String(m.name));
            return std::nullopt;
        }
        // Keeps accepted values within the range bytesForMegabytes converts without capping.
        if (v.toDouble() > kMaxCacheMegabytes) {
            if (error)
                *error = QStringLiteral("il membro \"%1\" è troppo grande (%2 megabyte; al massimo %3)")
                             .arg(QLatin1String(m.name))
                             .arg(v.toDouble(), 0, 'g', 6)
                             .arg(kMaxCacheMegabytes, 0, 'f', 0);
            return std::nullopt;
        }
        config.*(m.field) = v.toDouble();
    }
    for (const ZoomMember &m : kZoomMembers) {
        const QJsonValue v = object.value(QLatin1String(m.name));
        if (v.isUndefined() || v.isNull())
            continue;
        // Anything that is not a number becomes -1, outside the range. Comparing with the floor
        // refuses 12.5 but accepts 12.0, which makes the conversion to int exact.
        const double zoom = v.toDouble(-1);
        if (!v.isDouble() || zoom != std::floor(zoom) || zoom < 0 || zoom > kHighestZoom) {
            if (error)
                *error = QStringLiteral("il membro \"%1\" deve essere un livello di zoom intero da 0 a %2")
                             .arg(QLatin1String(m.name))
                             .arg(kHighestZoom);
            return std::nullopt;
        }
        config.*(m.field) = int(zoom);
    }
    return config;
}

// Each failure message begins with the path, including those passed on from fromJson, so the user
// can tell which file is meant.
std::optional<DeploymentConfig> DeploymentConfig::loadFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("%1: impossibile leggere il file (%2)").arg(path, file.errorString());
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("%1: JSON non valido alla posizione %2 (%3)")
                         .arg(path)
                         .arg(parseError.offset)
                         .arg(parseError.errorString());
        return std::nullopt;
    }
    if (!doc.isObject()) {
        if (error)
            *error = QStringLiteral("%1: il contenuto deve essere un oggetto JSON").arg(path);
        return std::nullopt;
    }
    QString memberError;
    auto config = fromJson(doc.object(), &memberError);
    if (!config && error)
        *error = QStringLiteral("%1: %2").arg(path, memberError);
    return config;
}

// The order is the argument, the environment variable, then the first existing candidate: relative
// to the program, installed, source tree. A path given explicitly is not checked for existence
// here, so a wrong one ends in loadFile's error instead of falling back to another file.
std::optional<DeploymentConfig> DeploymentConfig::loadEffective(const QString &argumentPath, QString *error, QString *usedPath)
{
    QString path = argumentPath;
    if (path.isEmpty())
        path = qEnvironmentVariable("TREVALO_DEPLOYMENT");
    if (path.isEmpty()) {
        QStringList candidates;
        // The program's directory is known only once the application object exists; without it
        // this candidate is left out.
        if (QCoreApplication::instance())
            candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/../share/trevalo/deployment.json");
        candidates << QStringLiteral(TREVALO_INSTALLED_DEPLOYMENT) << QStringLiteral(TREVALO_SOURCE_DEPLOYMENT);
        for (const QString &c : candidates) {
            if (QFileInfo::exists(c)) {
                // The canonical form resolves the \"/../\" and symbolic links, so messages and
                // `usedPath` show the real location.
                path = QFileInfo(c).canonicalFilePath();
                break;
            }
        }
    }
    if (usedPath)
        *usedPath = path;
    // Having no file at all is not an error: the defaults apply and `usedPath` is left empty.
    if (path.isEmpty())
        return DeploymentConfig{};
    return loadFile(path, error);
}

qint64 DeploymentConfig::bytesForMegabytes(double megabytes)
{
    // Out of range the conversion to an integer is undefined; a file cannot give such a value,
    // code setting the member might.
    if (!(megabytes > 0.0))
        return 0;
    // Megabytes are decimal: 1.5 gives 1500000 bytes. Infinity is brought down to the maximum, and
    // NaN has already returned 0 through the negated test above.
    return qint64(std::min(megabytes, kMaxCacheMegabytes) * 1e6);
}

QJsonObject DeploymentConfig::toJson(bool maskSecrets) const
{
    QJsonObject o;
    for (const Member &m : kMembers) {
        const QString value = this->*(m.field);
        // An empty secret is written as empty, which shows that none is set. Unmasked output holds
        // the values as kept, as needed for reading them back.
        if (maskSecrets && m.secret && !value.isEmpty())
            o.insert(QLatin1String(m.name), Log::maskedSecret(value));
        else if (maskSecrets && isAddressMember(m.name))
            o.insert(QLatin1String(m.name), maskedAddress(value));
        else
            o.insert(QLatin1String(m.name), value);
    }
    for (const SizeMember &m : kSizeMembers)
        o.insert(QLatin1String(m.name), this->*(m.field));
    for (const ZoomMember &m : kZoomMembers)
        o.insert(QLatin1String(m.name), this->*(m.field));
    return o;
}

// The object is created at the first request and never deleted, so it can still be read while the
// process shuts down.
const DeploymentConfig &DeploymentConfig::current()
{
    QMutexLocker lock(&g_currentMutex);
    if (!g_current)
        g_current = new DeploymentConfig;
    return *g_current;
}

// The existing object is overwritten in place, so references obtained earlier see the new values.
void DeploymentConfig::setCurrent(const DeploymentConfig &config)
{
    QMutexLocker lock(&g_currentMutex);
    // Kept alive for the process: references handed out earlier stay valid.
    if (!g_current)
        g_current = new DeploymentConfig(config);
    else
        *g_current = config;
}
