/*
 * Loads recorded routing answers and replays them through a test HTTP server. The constructor
 * reads the index into a map from file name to request path; serve then registers the fixed paths
 * and installs a handler that matches `nearest` requests by distance.
 */
#include "corridorfixtures.h"

#include "common/testenv.h"
#include "platform/geo.h"

#include <QFile>
#include <QRegularExpression>

const Coordinate CorridorFixtures::kFontvieille(43.7285, 7.414);
const Coordinate CorridorFixtures::kMonteCarlo(43.749, 7.437);
const Coordinate CorridorFixtures::kHills(43.762342, 7.441741);
const Coordinate CorridorFixtures::kEzeCoast(43.716224, 7.351074);

namespace {
// A missing fixture aborts the whole test run, so callers never have to handle an absent file.
QByteArray read(const QString &name)
{
    QFile f(fixturePath(QStringLiteral("osrm/corridor/") + name));
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

const QString kNearest = QStringLiteral("/nearest/v1/driving/");
} // namespace

CorridorFixtures::CorridorFixtures()
{
    // Multiline mode lets ^ match at every table row, not only at the start of the index.
    static const QRegularExpression row(QStringLiteral(R"(^\| (\S+\.json) \| `([^`]+)` \|)"),
                                        QRegularExpression::MultilineOption);
    const QString index = QString::fromUtf8(read(QStringLiteral("INDEX.md")));
    for (auto it = row.globalMatch(index); it.hasNext();) {
        const auto match = it.next();
        paths.insert(match.captured(1), match.captured(2));
    }
}

QString CorridorFixtures::file(const QString &trip, const QString &kind)
{
    return trip + QLatin1Char('.') + kind + QStringLiteral(".json");
}

FixtureHttpServer::Response CorridorFixtures::answer(const QString &file) const
{
    return FixtureHttpServer::json(read(file));
}

Coordinate CorridorFixtures::nearestPoint(const QString &file) const
{
    // The path carries longitude first, while Coordinate takes latitude first, hence the swapped
    // indexes. Nothing may follow the latitude, or its conversion yields 0.
    const QStringList lonLat = paths.value(file).mid(kNearest.size()).split(QLatin1Char(','));
    return Coordinate(lonLat.value(1).toDouble(), lonLat.value(0).toDouble());
}

void CorridorFixtures::serve(FixtureHttpServer &server) const
{
    QList<QPair<Coordinate, QByteArray>> nearest;
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        if (it.value().startsWith(kNearest))
            nearest.append({nearestPoint(it.key()), read(it.key())});
        else
            server.on("GET", it.value().section(QLatin1Char('?'), 0, 0), answer(it.key()));
    }
    // The list is captured by value, so the handler does not depend on this object staying alive.
    // Points are tried in file name order and the first within 10 m wins.
    server.setHandler([nearest](const FixtureHttpServer::Request &request) {
        FixtureHttpServer::Response none;
        none.status = 0;
        if (!request.path.startsWith(kNearest))
            return none;
        const QStringList lonLat = request.path.mid(kNearest.size()).split(QLatin1Char(','));
        const Coordinate asked(lonLat.value(1).toDouble(), lonLat.value(0).toDouble());
        for (const auto &[point, body] : nearest) {
            if (geo::distance(asked, point) < 10.0)
                return FixtureHttpServer::json(body);
        }
        return none;
    });
}
