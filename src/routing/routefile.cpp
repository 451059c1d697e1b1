/*
 * Saves route lists as JSON and reads them back, checking what it reads. Writing goes from
 * writeFile through write and routeToJson down to the steps; reading mirrors it from readFile
 * through read to routeFromJson, where a Reader for each object checks the members and keeps the
 * first problem together with its path. Reading is all or nothing: one bad member refuses the
 * whole file and leaves the caller's list as it was. Within a route, absent and null members are
 * accepted and keep the record's defaults, so a member added to the writer later must stay
 * optional here for older files to load.
 */
#include "routing/routefile.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <cmath>
#include <limits>

namespace routefile {
namespace {

// Latitude comes first here, unlike in the GeoJSON of the server's answers. parseCoordinate reads
// the pair in the same order, so the two must change together.
QJsonArray coordinateToJson(const Coordinate &c)
{
    return QJsonArray{c.latitude, c.longitude};
}

// Reads members of one object into a record; the first problem is kept in *error.
class Reader {
public:
    // After a failure value() returns undefined for everything, so the remaining calls do nothing.
    // A caller can thus read a whole record in a row and check ok() once at the end. The error
    // pointer may be null; otherwise it must stay valid as long as the reader.
    Reader(const QJsonObject &object, QString where, QString *error)
        : m_object(object), m_where(std::move(where)), m_error(error)
    {
    }

    bool ok() const { return m_ok; }

    // Undefined covers a missing member, a null one and a reader that has already failed. In each
    // case *out keeps the value it had, as in the other typed readers.
    void text(const char *name, QString *out)
    {
        const QJsonValue v = value(name);
        if (v.isUndefined())
            return;
        if (!v.isString())
            return fail(name, QStringLiteral("atteso un testo"));
        *out = v.toString();
    }
    void boolean(const char *name, bool *out)
    {
        const QJsonValue v = value(name);
        if (v.isUndefined())
            return;
        if (!v.isBool())
            return fail(name, QStringLiteral("atteso true o false"));
        *out = v.toBool();
    }
    void number(const char *name, double *out)
    {
        const QJsonValue v = value(name);
        if (v.isUndefined())
            return;
        if (!v.isDouble())
            return fail(name, QStringLiteral("atteso un numero"));
        *out = v.toDouble();
    }
    template<typename Int>
    void integer(const char *name, Int *out)
    {
        // The template takes its limits from the target type, so a negative number is refused for
        // an unsigned field instead of wrapping round.
        const QJsonValue v = value(name);
        if (v.isUndefined())
            return;
        // JSON numbers are read as doubles, so 3.0 is accepted and 3.5 refused. The range is
        // checked before the cast, since converting a double that does not fit is undefined in
        // C++.
        const double d = v.toDouble();
        if (!v.isDouble() || d != std::floor(d) || d < double(std::numeric_limits<Int>::min())
            || d > double(std::numeric_limits<Int>::max()))
            return fail(name, QStringLiteral("atteso un intero tra %1 e %2")
                                  .arg(std::numeric_limits<Int>::min())
                                  .arg(std::numeric_limits<Int>::max()));
        *out = static_cast<Int>(d);
    }
    void coordinate(const char *name, Coordinate *out)
    {
        const QJsonValue v = value(name);
        if (v.isUndefined())
            return;
        if (!parseCoordinate(v, out))
            fail(name, QStringLiteral("attesa una coppia [latitudine, longitudine] valida"));
    }
    QJsonValue value(const char *name)
    {
        if (!m_ok)
            return QJsonValue(QJsonValue::Undefined);
        // Null is treated like a missing member, so the typed readers have only one kind of
        // absence to handle.
        const QJsonValue v = m_object.value(QLatin1String(name));
        return v.isNull() ? QJsonValue(QJsonValue::Undefined) : v;
    }
    void fail(const QString &name, const QString &what)
    {
        // Later problems are dropped, so the message names the first one met, for example
        // "routes[0].hasToll: atteso true o false".
        if (!m_ok)
            return;
        m_ok = false;
        if (m_error)
            *m_error = QStringLiteral("%1.%2: %3").arg(m_where, name, what);
    }
    QString where(const char *name) const { return m_where + QLatin1Char('.') + QLatin1String(name); }

    // Static, because the points of a polyline have no member name to look up. *out is written
    // only when the pair is complete and valid.
    static bool parseCoordinate(const QJsonValue &v, Coordinate *out)
    {
        if (!v.isArray())
            return false;
        const QJsonArray a = v.toArray();
        if (a.size() != 2 || !a.at(0).isDouble() || !a.at(1).isDouble())
            return false;
        const Coordinate c(a.at(0).toDouble(), a.at(1).toDouble());
        if (!c.isValid())
            return false;
        *out = c;
        return true;
    }

private:
    QJsonObject m_object;
    QString m_where;
    QString *m_error;
    bool m_ok = true;
};

// [[start, end], ...] in metres, in order and not overlapping.
void readStretches(Reader &r, const char *name, std::vector<RouteStretch> *out)
{
    const QJsonValue v = r.value(name);
    if (v.isUndefined())
        return;
    // The whole list is refused at its first bad pair. It is built in a local vector, so the
    // route's own list is replaced only after every pair has passed.
    const QString what = QStringLiteral("attesa una lista di coppie [inizio, fine] in metri, in ordine");
    if (!v.isArray())
        return r.fail(QLatin1String(name), what);
    std::vector<RouteStretch> stretches;
    // Starting from 0 also refuses a negative start in the first pair.
    double previousEnd = 0.0;
    const QJsonArray a = v.toArray();
    for (qsizetype i = 0; i < a.size(); ++i) {
        const QJsonArray pair = a.at(i).toArray();
        const bool numbers = a.at(i).isArray() && pair.size() == 2 && pair.at(0).isDouble() && pair.at(1).isDouble();
        // Built before the test on purpose of order only: indexing past the end of a QJsonArray
        // gives an undefined value, which reads as 0, so a short pair does no harm before it is
        // refused below.
        const RouteStretch s{pair.at(0).toDouble(), pair.at(1).toDouble()};
        // Stretches may touch but not overlap: [[100, 200], [200, 350]] passes, while [[100, 200],
        // [150, 300]] fails at index 1.
        if (!numbers || !std::isfinite(s.startDistance) || !std::isfinite(s.endDistance)
            || s.startDistance < previousEnd || s.endDistance < s.startDistance)
            return r.fail(QStringLiteral("%1[%2]").arg(QLatin1String(name)).arg(i), what);
        previousEnd = s.endDistance;
        stretches.push_back(s);
    }
    *out = std::move(stretches);
}

// Returns false in every case, so that a failing function can set the text and leave in one
// statement.
bool setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

QJsonObject stepToJson(const ManeuverStep &step)
{
    QJsonObject o;
    o.insert(QStringLiteral("instruction"), step.instruction);
    o.insert(QStringLiteral("streetName"), step.streetName);
    o.insert(QStringLiteral("ref"), step.ref);
    o.insert(QStringLiteral("speedLimit"), step.speedLimit);
    o.insert(QStringLiteral("type"), step.type);
    o.insert(QStringLiteral("modifier"), step.modifier);
    o.insert(QStringLiteral("distance"), step.distance);
    o.insert(QStringLiteral("duration"), step.duration);
    o.insert(QStringLiteral("coordinate"), coordinateToJson(step.coordinate));
    // A negative index means that the step's place on the line is not known. It is left out
    // because the reader refuses negative values; the exit number below follows the same rule with
    // 1 as its lowest value.
    if (step.shapeIndex >= 0)
        o.insert(QStringLiteral("shapeIndex"), step.shapeIndex);
    if (step.exitNumber > 0)
        o.insert(QStringLiteral("exitNumber"), step.exitNumber);
    return o;
}

QJsonObject routeToJson(const RouteInfo &route)
{
    QJsonObject o;
    QJsonArray points;
    // A route without a polyline is written with an empty list, which reads back as a polyline
    // without points and not as a null pointer. The steps behave the same way.
    if (route.polyline) {
        for (const Coordinate &c : route.polyline->coordinates())
            points.append(coordinateToJson(c));
    }
    o.insert(QStringLiteral("polyline"), points);
    QJsonArray steps;
    if (route.steps) {
        for (const auto &step : *route.steps) {
            if (step)
                steps.append(stepToJson(*step));
        }
    }
    o.insert(QStringLiteral("steps"), steps);
    o.insert(QStringLiteral("totalDistance"), route.totalDistance);
    o.insert(QStringLiteral("totalDuration"), route.totalDuration);
    o.insert(QStringLiteral("destinationCoordinate"), coordinateToJson(route.destinationCoordinate));
    o.insert(QStringLiteral("destinationTitle"), route.destinationTitle);
    o.insert(QStringLiteral("routeSummary"), route.routeSummary);
    o.insert(QStringLiteral("trafficDescription"), route.trafficDescription);
    o.insert(QStringLiteral("badgeTitle"), route.badgeTitle);
    o.insert(QStringLiteral("deltaDescription"), route.deltaDescription);
    // Widened to a signed 64-bit number, which QJsonValue can hold and which fits every value of
    // the 32-bit index.
    o.insert(QStringLiteral("routeIndex"), qint64(route.routeIndex));
    o.insert(QStringLiteral("isPrimary"), route.isPrimary);
    o.insert(QStringLiteral("hasToll"), route.hasToll);
    o.insert(QStringLiteral("hasHighway"), route.hasHighway);
    o.insert(QStringLiteral("fuelCost"), route.fuelCost);
    o.insert(QStringLiteral("tollCost"), route.tollCost);
    o.insert(QStringLiteral("totalTripCost"), route.totalTripCost);
    o.insert(QStringLiteral("isTollCostExact"), route.isTollCostExact);
    // Left out when there are none; on reading, a missing list leaves the route without tunnels.
    if (!route.tunnels.empty()) {
        QJsonArray tunnels;
        for (const RouteStretch &t : route.tunnels)
            tunnels.append(QJsonArray{t.startDistance, t.endDistance});
        o.insert(QStringLiteral("tunnels"), tunnels);
    }
    if (route.via)
        o.insert(QStringLiteral("via"), coordinateToJson(*route.via));
    return o;
}

QByteArray write(const RouteList &routes, const AvoidanceReport &avoidance)
{
    QJsonArray list;
    // Null routes are skipped, so positions in the file can differ from those in the list.
    for (const auto &route : routes) {
        if (route)
            list.append(routeToJson(*route));
    }
    QJsonObject root;
    root.insert(QStringLiteral("routes"), list);
    // The condition asks whether an answer was recorded, not whether it is true. A recorded false
    // is written as false, and a missing member means not known.
    if (avoidance.avoidTollsHonoured)
        root.insert(QStringLiteral("avoidTollsHonoured"), *avoidance.avoidTollsHonoured);
    if (avoidance.avoidHighwaysHonoured)
        root.insert(QStringLiteral("avoidHighwaysHonoured"), *avoidance.avoidHighwaysHonoured);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

// Returns null on the first problem, with *error set when given. The where text, such as
// "routes[2]", is the start of the path in the messages.
std::shared_ptr<RouteInfo> routeFromJson(const QJsonObject &object, const QString &where, QString *error)
{
    auto route = std::make_shared<RouteInfo>();
    Reader r(object, where, error);

    const QJsonValue polyline = r.value("polyline");
    if (!polyline.isUndefined()) {
        if (!polyline.isArray()) {
            r.fail(QStringLiteral("polyline"), QStringLiteral("attesa una lista di coppie [latitudine, longitudine]"));
        } else {
            const QJsonArray a = polyline.toArray();
            std::vector<Coordinate> coords;
            coords.reserve(a.size());
            // The loop ends at the first bad pair. The default point still pushed after a failure
            // does no harm, because the list is used only if the reader is still fine.
            for (qsizetype i = 0; i < a.size() && r.ok(); ++i) {
                Coordinate c;
                if (!Reader::parseCoordinate(a.at(i), &c))
                    r.fail(QStringLiteral("polyline[%1]").arg(i), QStringLiteral("attesa una coppia [latitudine, longitudine] valida"));
                coords.push_back(c);
            }
            if (r.ok())
                route->polyline = std::make_shared<RoutePolyline>(std::move(coords));
        }
    }

    const QJsonValue steps = r.value("steps");
    if (!steps.isUndefined()) {
        if (!steps.isArray()) {
            r.fail(QStringLiteral("steps"), QStringLiteral("attesa una lista di oggetti"));
        } else {
            const QJsonArray a = steps.toArray();
            auto list = std::make_shared<ManeuverStepList>();
            list->reserve(a.size());
            for (qsizetype i = 0; i < a.size() && r.ok(); ++i) {
                // Gives the step's reader the full path, so a message can read
                // "routes[0].steps[3].distance: atteso un numero".
                const QString stepWhere = QStringLiteral("%1.steps[%2]").arg(where).arg(i);
                if (!a.at(i).isObject()) {
                    r.fail(QStringLiteral("steps[%1]").arg(i), QStringLiteral("atteso un oggetto"));
                    break;
                }
                auto step = std::make_shared<ManeuverStep>();
                Reader s(a.at(i).toObject(), stepWhere, error);
                s.text("instruction", &step->instruction);
                s.text("streetName", &step->streetName);
                s.text("ref", &step->ref);
                s.integer("speedLimit", &step->speedLimit);
                s.text("type", &step->type);
                s.text("modifier", &step->modifier);
                s.number("distance", &step->distance);
                s.number("duration", &step->duration);
                s.coordinate("coordinate", &step->coordinate);
                // Asked first so that the range test below sees only a number from the file. With
                // a missing member it would judge the default of the record, which may stand for
                // "not known".
                if (!s.value("shapeIndex").isUndefined()) {
                    s.integer("shapeIndex", &step->shapeIndex);
                    if (s.ok() && step->shapeIndex < 0)
                        s.fail(QStringLiteral("shapeIndex"), QStringLiteral("atteso un intero da 0"));
                }
                // Files written before roundabout exits were kept have none.
                if (!s.value("exitNumber").isUndefined()) {
                    s.integer("exitNumber", &step->exitNumber);
                    if (s.ok() && step->exitNumber < 1)
                        s.fail(QStringLiteral("exitNumber"), QStringLiteral("atteso un intero da 1"));
                }
                // The step has its own reader writing to the same error text. Leaving at once
                // keeps the route's reader, which knows nothing of this failure, from going on and
                // returning a route.
                if (!s.ok())
                    return nullptr;
                list->push_back(std::move(step));
            }
            if (r.ok())
                route->steps = std::move(list);
        }
    }

    // None of these members is required. If the polyline or the steps have already failed, these
    // calls do nothing and the test at the end returns null.
    r.number("totalDistance", &route->totalDistance);
    r.number("totalDuration", &route->totalDuration);
    r.coordinate("destinationCoordinate", &route->destinationCoordinate);
    r.text("destinationTitle", &route->destinationTitle);
    r.text("routeSummary", &route->routeSummary);
    r.text("trafficDescription", &route->trafficDescription);
    r.text("badgeTitle", &route->badgeTitle);
    r.text("deltaDescription", &route->deltaDescription);
    r.integer("routeIndex", &route->routeIndex);
    r.boolean("isPrimary", &route->isPrimary);
    r.boolean("hasToll", &route->hasToll);
    r.boolean("hasHighway", &route->hasHighway);
    r.number("fuelCost", &route->fuelCost);
    r.number("tollCost", &route->tollCost);
    r.number("totalTripCost", &route->totalTripCost);
    r.boolean("isTollCostExact", &route->isTollCostExact);
    readStretches(r, "tunnels", &route->tunnels);
    // Read into a local first, so the route gets a via point only when the file holds a valid one.
    if (!r.value("via").isUndefined()) {
        Coordinate via;
        r.coordinate("via", &via);
        if (r.ok())
            route->via = via;
    }
    if (!r.ok())
        return nullptr;
    return route;
}

// Fills the outputs only after the whole text has passed, so on false the list and the report are
// as the caller left them. Each of the three pointers may be null.
bool read(const QByteArray &data, RouteList *routes, QString *error, AvoidanceReport *avoidance)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return setError(error, QStringLiteral("JSON non valido alla posizione %1: %2")
                                   .arg(parseError.offset)
                                   .arg(parseError.errorString()));
    if (!doc.isObject())
        return setError(error, QStringLiteral("atteso un oggetto {\"routes\": [...]}"));
    const QJsonValue list = doc.object().value(QStringLiteral("routes"));
    // The one member that must be present: a missing list is undefined and so refused, whereas an
    // empty list is valid and gives no routes.
    if (!list.isArray())
        return setError(error, QStringLiteral("routes: attesa una lista di itinerari"));
    AvoidanceReport report;
    // Pairs each name with the field it fills, so both flags pass the same checks. A missing or
    // null flag leaves its field unset.
    for (const auto &[name, member] : {std::pair{"avoidTollsHonoured", &report.avoidTollsHonoured},
                                       std::pair{"avoidHighwaysHonoured", &report.avoidHighwaysHonoured}}) {
        const QJsonValue v = doc.object().value(QLatin1String(name));
        if (v.isUndefined() || v.isNull())
            continue;
        if (!v.isBool())
            return setError(error, QStringLiteral("%1: atteso true o false").arg(QLatin1String(name)));
        *member = v.toBool();
    }
    RouteList result;
    const QJsonArray a = list.toArray();
    for (qsizetype i = 0; i < a.size(); ++i) {
        const QString where = QStringLiteral("routes[%1]").arg(i);
        if (!a.at(i).isObject())
            return setError(error, where + QStringLiteral(": atteso un oggetto"));
        auto route = routeFromJson(a.at(i).toObject(), where, error);
        // The error text, with its path, has already been written by routeFromJson, so it must not
        // be replaced here.
        if (!route)
            return false;
        result.push_back(std::move(route));
    }
    if (routes)
        *routes = std::move(result);
    if (avoidance)
        *avoidance = report;
    return true;
}

bool readFile(const QString &path, RouteList *routes, QString *error, AvoidanceReport *avoidance)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return setError(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    // The message is collected apart so that the file's path can be put in front of it.
    QString inner;
    if (!read(file.readAll(), routes, &inner, avoidance))
        return setError(error, QStringLiteral("%1: %2").arg(path, inner));
    return true;
}

bool writeFile(const QString &path, const RouteList &routes, QString *error, const AvoidanceReport &avoidance)
{
    // QSaveFile writes to a temporary file and replaces the target only on commit(), so a failed
    // save leaves the previous file whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return setError(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    // The result need not be tested here: QSaveFile remembers a failed write, and commit() then
    // returns false.
    file.write(write(routes, avoidance));
    if (!file.commit())
        return setError(error, QStringLiteral("%1: %2").arg(path, file.errorString()));
    return true;
}

} // namespace routefile
