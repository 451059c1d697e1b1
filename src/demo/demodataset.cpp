/*
 * Finds the folder of recorded answers and loads what is needed to choose among them. load() takes
 * names, places and file lists from index.json, then scans the osrm and valhalla folders. OSRM
 * answers stay in memory as parsed documents, since routes may be cut from them; for the others
 * the file name and the matching data are kept, and the bytes are fetched later with read().
 * Search texts pass through normalizedQuery() both when stored and when looked up, so the two
 * sides must keep using the same function.
 */
#include "demo/demodataset.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

Coordinate latLon(const QJsonObject &o)
{
    return Coordinate(o.value(QLatin1String("lat")).toDouble(), o.value(QLatin1String("lon")).toDouble());
}

// OSRM writes [lon, lat].
Coordinate lonLat(const QJsonValue &v)
{
    const QJsonArray a = v.toArray();
    return Coordinate(a.at(1).toDouble(), a.at(0).toDouble());
}

DemoDataSet::Place place(const QJsonObject &o)
{
    return {o.value(QLatin1String("title")).toString(), o.value(QLatin1String("subtitle")).toString(), latLon(o)};
}

// Keys that become equal after normalizing share one entry, and the later one replaces the
// earlier.
QHash<QString, QString> queryMap(const QJsonObject &o)
{
    QHash<QString, QString> map;
    for (auto it = o.begin(); it != o.end(); ++it)
        map.insert(DemoDataSet::normalizedQuery(it.key()), it.value().toString());
    return map;
}

} // namespace

// Returns the first candidate that has an index.json, or an empty string. The folder next to the
// program comes first, then the installed one, then the source tree.
QString DemoDataSet::locate()
{
    QStringList candidates;
    // applicationDirPath() needs an application object, and this static method can be called
    // before there is one.
    if (QCoreApplication::instance())
        candidates << QCoreApplication::applicationDirPath() + QStringLiteral("/../share/trevalo/demo");
    candidates << QStringLiteral(TREVALO_INSTALLED_DEMO) << QStringLiteral(TREVALO_SOURCE_DEMO);
    for (const QString &c : candidates) {
        if (QFileInfo::exists(c + QStringLiteral("/index.json")))
            return QFileInfo(c).canonicalFilePath();
    }
    return {};
}

QByteArray DemoDataSet::read(const QString &relativePath) const
{
    // The paths come from the index or from tile numbers; nothing may climb out of the folder.
    if (relativePath.contains(QLatin1String("..")) || relativePath.startsWith(QLatin1Char('/')))
        return {};
    QFile f(m_dir + QLatin1Char('/') + relativePath);
    // A file that can't be opened gives the same empty result as a refused path, so callers can't
    // tell these from an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The pointer leads into m_osrm and is valid only until the next load(), which clears it.
const DemoDataSet::OsrmAnswer *DemoDataSet::osrmAnswer(const QString &file) const
{
    for (const OsrmAnswer &a : m_osrm) {
        if (a.file == file)
            return &a;
    }
    return nullptr;
}

// Decomposition splits an accented letter into the letter and its mark, and the mark is then
// dropped. "Caffè dell’Orto, 5" becomes "caffe dell'orto 5": the curly apostrophe turns into the
// plain one, the comma into a space, and simplified() merges the spaces. Symbols that aren't
// punctuation, such as a plus, vanish without leaving a space.
QString DemoDataSet::normalizedQuery(const QString &text)
{
    QString out;
    for (const QChar c : text.normalized(QString::NormalizationForm_D)) {
        if (c.isLetterOrNumber())
            out += c.toLower();
        else if (c == QLatin1Char('\'') || c == QChar(0x2019))
            out += QLatin1Char('\'');
        else if (c.isSpace() || c.isPunct())
            out += QLatin1Char(' ');
    }
    return out.simplified();
}

// Stops at the first fault and returns false, with some members already replaced; the object is
// fit for use only after a load that returned true.
bool DemoDataSet::load(const QString &dir, QString *error)
{
    const auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    // read() builds its paths from m_dir, so this must come before the first read.
    m_dir = dir;
    QJsonParseError parseError;
    const QJsonDocument indexDoc = QJsonDocument::fromJson(read(QStringLiteral("index.json")), &parseError);
    if (!indexDoc.isObject())
        return fail(QStringLiteral("%1/index.json: illeggibile o non valido").arg(dir));
    const QJsonObject index = indexDoc.object();
    m_region = index.value(QLatin1String("region")).toString();
    m_attribution = index.value(QLatin1String("attribution")).toString();
    m_start = place(index.value(QLatin1String("start")).toObject());
    m_destinations.clear();
    for (const QJsonValue &v : index.value(QLatin1String("destinations")).toArray())
        m_destinations.push_back(place(v.toObject()));
    m_photon = queryMap(index.value(QLatin1String("photon")).toObject());
    m_nominatim = queryMap(index.value(QLatin1String("nominatim")).toObject());
    m_amenities = queryMap(index.value(QLatin1String("amenities")).toObject());
    m_cameras = index.value(QLatin1String("cameras")).toString();
    m_fuelStations = index.value(QLatin1String("fuelStations")).toString();
    m_fuelPrices = index.value(QLatin1String("fuelPrices")).toString();
    const QJsonObject trip = index.value(QLatin1String("trip")).toObject();
    m_trip.start = place(trip.value(QLatin1String("start")).toObject());
    m_trip.query = trip.value(QLatin1String("query")).toString();
    m_trip.destination = trip.value(QLatin1String("destination")).toString();
    const QJsonObject detour = trip.value(QLatin1String("detour")).toObject();
    m_trip.detourFile = detour.value(QLatin1String("file")).toString();
    m_trip.detourRoute = detour.value(QLatin1String("route")).toInt();
    if (!m_start.coordinate.isValid() || m_destinations.empty())
        return fail(QStringLiteral("%1/index.json: mancano la partenza o le destinazioni").arg(dir));
    // The answers are filtered per request; a broken one would fail only when a category is tapped.
    for (const QString &f : std::as_const(m_amenities)) {
        if (!QJsonDocument::fromJson(read(f)).isArray())
            return fail(QStringLiteral("%1: mancante o JSON non valido").arg(f));
    }

    m_osrm.clear();
    // Sorted by name, so the order is the same on each system. It decides ties too, as the route
    // search keeps the first of equal scores.
    const QStringList osrmFiles = QDir(dir + QStringLiteral("/osrm")).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : osrmFiles) {
        OsrmAnswer answer;
        answer.file = QStringLiteral("osrm/") + name;
        const QJsonDocument doc = QJsonDocument::fromJson(read(answer.file));
        if (!doc.isObject())
            return fail(QStringLiteral("%1: JSON non valido").arg(answer.file));
        answer.document = doc.object();
        for (const QJsonValue &w : answer.document.value(QLatin1String("waypoints")).toArray())
            answer.waypoints.push_back(lonLat(w.toObject().value(QLatin1String("location"))));
        for (const QJsonValue &r : answer.document.value(QLatin1String("routes")).toArray()) {
            std::vector<Coordinate> line;
            for (const QJsonValue &c : r.toObject().value(QLatin1String("geometry")).toObject().value(QLatin1String("coordinates")).toArray())
                line.push_back(lonLat(c));
            answer.routes.push_back(std::move(line));
        }
        // No route and a single waypoint is how an answer of the nearest service is told from a
        // route.
        answer.isNearest = answer.routes.empty() && answer.waypoints.size() == 1;
        // Answers without waypoints are left out, so front() and back() can be used on the
        // waypoints of any entry of m_osrm.
        if (answer.waypoints.empty())
            continue;
        m_osrm.push_back(std::move(answer));
    }

    m_valhalla.clear();
    const QStringList valhallaFiles = QDir(dir + QStringLiteral("/valhalla")).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &name : valhallaFiles) {
        // NAME__hH_tT_pP__LANG.json: the costing the request asked for and its language.
        const QStringList parts = QFileInfo(name).completeBaseName().split(QStringLiteral("__"));
        // "a-b__h0_t1_p0__it-IT.json" splits into three parts and gives avoidHighways true,
        // avoidTolls false and language "it-IT". Files named otherwise are skipped without failing
        // the load.
        if (parts.size() != 3)
            continue;
        ValhallaAnswer answer;
        answer.file = QStringLiteral("valhalla/") + name;
        answer.avoidHighways = parts[1].startsWith(QLatin1String("h0"));
        answer.avoidTolls = parts[1].contains(QLatin1String("_t0"));
        answer.language = parts[2];
        // Unlike an OSRM file, one that can't be parsed doesn't stop the load: it becomes an entry
        // without locations, which no request matches.
        const QJsonObject doc = QJsonDocument::fromJson(read(answer.file)).object();
        answer.isError = doc.contains(QLatin1String("error_code"));
        for (const QJsonValue &l : doc.value(QLatin1String("trip")).toObject().value(QLatin1String("locations")).toArray())
            answer.locations.push_back(latLon(l.toObject()));
        m_valhalla.push_back(std::move(answer));
    }
    return true;
}
