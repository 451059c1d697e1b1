// trevalo-cli drive: a simulated GPS track along a route, for the tracking engine and for
// trying guidance without driving.
#include "clicommand.h"

#include "guidance/routetrackingengine.h"
#include "platform/clock.h"
#include "platform/geo.h"
#include "routing/routefile.h"

#include <QStringList>
#include <algorithm>
#include <cmath>
#include <random>

namespace {

struct Window {
    double from = 0.0;
    double to = 0.0;
};
struct Offset {
    double at = 0.0;
    double meters = 0.0;
};

bool parsePair(const QString &text, double *a, double *b)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return false;
    bool ok1 = false, ok2 = false;
    *a = parts[0].toDouble(&ok1);
    *b = parts[1].toDouble(&ok2);
    return ok1 && ok2 && std::isfinite(*a) && std::isfinite(*b);
}

bool parseNumber(const std::optional<QString> &text, double *out)
{
    if (!text)
        return true;
    bool ok = false;
    *out = text->toDouble(&ok);
    return ok && std::isfinite(*out);
}

// The route's line as the tracking engine sees it, walked forward by progress.
class RouteWalker {
public:
    RouteWalker(const RouteTrackingEngine &engine, const RouteInfo &route) : m_engine(engine), m_route(route)
    {
        m_fallbackSpeed = (route.totalDistance > 0 && route.totalDuration > 0) ? route.totalDistance / route.totalDuration
                                                                               : 50.0 / 3.6;
    }
    double total() const { return m_engine.totalRouteDistance(); }

    // Position and bearing of the line at `progress`.
    Coordinate pointAt(double progress, double *bearing)
    {
        const RouteSegment *segments = m_engine.segments();
        while (m_segment + 1 < m_engine.segmentCount() && progress >= segments[m_segment].endDistance)
            ++m_segment;
        const RouteSegment &s = segments[m_segment];
        const double t = s.length > 0 ? std::clamp((progress - s.startDistance) / s.length, 0.0, 1.0) : 0.0;
        *bearing = s.bearing;
        return geo::coordinateForMapPoint({s.startPoint.x + t * s.deltaX, s.startPoint.y + t * s.deltaY});
    }

    // Each step's own average speed on its stretch (the last maneuver at or before `progress`).
    double speedAt(double progress) const
    {
        const double *stepProgress = m_engine.stepProgress();
        int step = -1;
        for (uint32_t i = 0; i < m_engine.stepCount(); ++i) {
            if (stepProgress[i] <= progress)
                step = int(i);
        }
        if (step >= 0 && m_route.steps) {
            const auto &s = (*m_route.steps)[std::size_t(step)];
            if (s && s->distance > 0 && s->duration > 0)
                return s->distance / s->duration;
        }
        return m_fallbackSpeed;
    }

private:
    const RouteTrackingEngine &m_engine;
    const RouteInfo &m_route;
    uint32_t m_segment = 0;
    double m_fallbackSpeed = 0.0;
};

int runDrive(CliContext &ctx)
{
    QStringList args = ctx.args;
    double routeIndex = 0, noise = 0, rate = 1, seed = 1;
    if (!parseNumber(Cli::takeOption(args, QStringLiteral("--route")), &routeIndex) || routeIndex < 0
        || routeIndex != std::floor(routeIndex))
        return Cli::usageError(QStringLiteral("--route vuole un indice intero da 0"));
    if (!parseNumber(Cli::takeOption(args, QStringLiteral("--noise")), &noise) || noise < 0)
        return Cli::usageError(QStringLiteral("--noise vuole i metri di deviazione standard (0 o più)"));
    if (!parseNumber(Cli::takeOption(args, QStringLiteral("--rate")), &rate) || rate <= 0 || rate > 100)
        return Cli::usageError(QStringLiteral("--rate vuole una frequenza in Hz tra 0 e 100"));
    if (!parseNumber(Cli::takeOption(args, QStringLiteral("--seed")), &seed) || seed != std::floor(seed))
        return Cli::usageError(QStringLiteral("--seed vuole un intero"));
    std::vector<Window> dropouts;
    for (const QString &v : Cli::takeAll(args, QStringLiteral("--dropout"))) {
        Window w;
        if (!parsePair(v, &w.from, &w.to) || w.to <= w.from)
            return Cli::usageError(QStringLiteral("--dropout vuole DA_S:A_S con DA_S < A_S, non \"%1\"").arg(v));
        dropouts.push_back(w);
    }
    std::vector<Offset> jumps;
    for (const QString &v : Cli::takeAll(args, QStringLiteral("--jump"))) {
        Offset o;
        if (!parsePair(v, &o.at, &o.meters))
            return Cli::usageError(QStringLiteral("--jump vuole AL_S:METRI, non \"%1\"").arg(v));
        jumps.push_back(o);
    }
    const bool tunnelDropouts = Cli::takeFlag(args, QStringLiteral("--tunnel-dropouts"));
    std::optional<Offset> detour;
    if (auto v = Cli::takeOption(args, QStringLiteral("--detour"))) {
        Offset o;
        if (!parsePair(*v, &o.at, &o.meters))
            return Cli::usageError(QStringLiteral("--detour vuole AL_S:METRI, non \"%1\"").arg(*v));
        detour = o;
    }
    if (args.size() != 1 || args.first().startsWith(QLatin1String("--")))
        return Cli::usageError(QStringLiteral("uso: drive FILE_ITINERARI [--route N] [--noise METRI] [--rate HZ] "
                                              "[--seed S] [--dropout DA_S:A_S]... [--jump AL_S:METRI]... "
                                              "[--detour AL_S:METRI] [--tunnel-dropouts]"));

    RouteList routes;
    QString error;
    if (!routefile::readFile(args.first(), &routes, &error))
        return Cli::failure(error);
    if (std::size_t(routeIndex) >= routes.size())
        return Cli::failure(QStringLiteral("il file ha %1 itinerari: nessun itinerario %2").arg(routes.size()).arg(routeIndex));
    const auto route = routes[std::size_t(routeIndex)];
    FakeClock clock;
    RouteTrackingEngine engine(clock);
    engine.setActiveRoute(route);
    if (!engine.hasActiveRoute())
        return Cli::failure(QStringLiteral("l'itinerario %1 non ha almeno due punti").arg(routeIndex));

    RouteWalker walker(engine, *route);
    std::mt19937_64 random(static_cast<uint64_t>(static_cast<int64_t>(seed)));
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double accuracy = std::max(5.0, noise);
    const double dt = 1.0 / rate;
    std::vector<bool> jumpDone(jumps.size(), false);

    QString csv = QStringLiteral("time,lat,lon,speed,course,accuracy\n");
    double progress = 0.0;
    double parkedSince = -1.0;     // time the vehicle reached the destination
    Coordinate leftAt;             // where the detour left the route
    double detourBearing = 0.0;
    double detourSpeed = 0.0;
    bool onDetour = false;
    for (long k = 0;; ++k) {
        const double t = double(k) * dt;
        double bearing = 0.0;
        Coordinate position;
        double speed = 0.0;
        double course = -1.0;
        if (detour && t >= detour->at) {
            if (!onDetour) {
                onDetour = true;
                double routeBearing = 0.0;
                leftAt = walker.pointAt(progress, &routeBearing);
                detourBearing = geo::normalizeDegrees(routeBearing + 90.0);
                detourSpeed = std::max(walker.speedAt(progress), 1.0);
            }
            // Off to the side and driving on away from the line: never back within `meters`.
            position = geo::destinationPoint(leftAt, detourBearing, detour->meters + detourSpeed * (t - detour->at));
            speed = detourSpeed;
            course = detourBearing;
            if (t > detour->at + 30.0)
                break;
        } else {
            position = walker.pointAt(progress, &bearing);
            if (progress < walker.total()) {
                speed = walker.speedAt(progress);
                course = bearing;
            } else if (parkedSince < 0) {
                parkedSince = t;
            }
            if (parkedSince >= 0 && t - parkedSince > 3.0)
                break;
        }

        for (std::size_t j = 0; j < jumps.size(); ++j) {
            if (!jumpDone[j] && t >= jumps[j].at) {
                jumpDone[j] = true;
                double routeBearing = bearing;
                if (onDetour)
                    routeBearing = detourBearing - 90.0;
                position = geo::destinationPoint(position, geo::normalizeDegrees(routeBearing + 90.0), jumps[j].meters);
            }
        }
        if (noise > 0) {
            // Drawn for every sample, shown or not, so a dropout does not shift later noise.
            const double north = gauss(random) * noise;
            const double east = gauss(random) * noise;
            position = geo::destinationPoint(geo::destinationPoint(position, 0.0, north), 90.0, east);
        }
        const bool inTunnel = tunnelDropouts && !onDetour
            && std::any_of(route->tunnels.begin(), route->tunnels.end(), [progress](const RouteStretch &s) {
                   return progress >= s.startDistance && progress < s.endDistance;
               });
        const bool dropped = inTunnel || std::any_of(dropouts.begin(), dropouts.end(), [t](const Window &w) {
                                 return t >= w.from && t < w.to;
                             });
        if (!dropped) {
            csv += QStringLiteral("%1,%2,%3,%4,%5,%6\n")
                       .arg(t, 0, 'f', 3)
                       .arg(position.latitude, 0, 'f', 7)
                       .arg(position.longitude, 0, 'f', 7)
                       .arg(speed, 0, 'f', 2)
                       .arg(course, 0, 'f', 1)
                       .arg(accuracy, 0, 'f', 1);
        }
        if (csv.size() > 65536) { // stream long tracks instead of holding them
            csv.chop(1);
            Cli::out(csv);
            csv.clear();
        }
        if (!onDetour)
            progress = std::min(walker.total(), progress + speed * dt);
        if (t > 24 * 3600.0)
            return Cli::failure(QStringLiteral("percorso troppo lungo da simulare"));
    }
    if (!csv.isEmpty()) {
        csv.chop(1);
        Cli::out(csv);
    }
    return 0;
}

CliCommand driveCommand("drive",
                        "ROUTE_FILE [--route N] [--noise METRES] [--rate HZ] [--seed S] [--dropout FROM_S:TO_S]... "
                        "[--jump AT_S:METRES]... [--detour AT_S:METRES] [--tunnel-dropouts]",
                        "simula una traccia GPS lungo un itinerario (CSV)", runDrive);

} // namespace
