#include "guidance/drivetrack.h"

#include "guidance/routetrackingengine.h"
#include "platform/clock.h"
#include "platform/geo.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <QStringList>

namespace {

// The route's line as the tracking engine sees it, walked forward by progress.
class RouteWalker {
public:
    RouteWalker(const RouteTrackingEngine &engine, const RouteInfo &route, double constantSpeed)
        : m_engine(engine), m_route(route), m_constantSpeed(constantSpeed)
    {
        m_fallbackSpeed = (route.totalDistance > 0 && route.totalDuration > 0) ? route.totalDistance / route.totalDuration
                                                                               : 50.0 / 3.6;
    }
    double total() const { return m_engine.totalRouteDistance(); }

    // Position and bearing of the line at `progress`.
    Coordinate pointAt(double progress, double *bearing)
    {
        const RouteSegment *segments = m_engine.segments();
        // m_segment only moves forward, so progress must not decrease from one call to the next.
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
        if (m_constantSpeed > 0)
            return m_constantSpeed;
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
    double m_constantSpeed = 0.0;
};

} // namespace

bool drivetrack::generate(const std::shared_ptr<RouteInfo> &route, const DriveTrackOptions &options,
                          const std::function<void(const DriveSample &)> &sink, QString *error)
{
    FakeClock clock;
    RouteTrackingEngine engine(clock);
    if (route)
        engine.setActiveRoute(route);
    if (!route || !engine.hasActiveRoute()) {
        if (error)
            *error = QStringLiteral("l'itinerario non ha almeno due punti");
        return false;
    }
    const double noise = options.noise;
    const auto &dropouts = options.dropouts;
    const auto &jumps = options.jumps;
    const auto &detour = options.detour;
    RouteWalker walker(engine, *route, options.speed);
    std::mt19937_64 random(static_cast<uint64_t>(options.seed));
    std::normal_distribution<double> gauss(0.0, 1.0);
    const double accuracy = std::max(5.0, noise);
    const double dt = 1.0 / options.rate;
    std::vector<bool> jumpDone(jumps.size(), false);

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
        const bool inTunnel = options.tunnelDropouts && !onDetour
            && std::any_of(route->tunnels.begin(), route->tunnels.end(), [progress](const RouteStretch &s) {
                   return progress >= s.startDistance && progress < s.endDistance;
               });
        const bool dropped = inTunnel || std::any_of(dropouts.begin(), dropouts.end(), [t](const DriveTrackOptions::Window &w) {
                                 return t >= w.from && t < w.to;
                             });
        if (!dropped)
            sink(DriveSample{t, position, speed, course, accuracy});
        if (!onDetour)
            progress = std::min(walker.total(), progress + speed * dt);
        if (t > 24 * 3600.0) {
            if (error)
                *error = QStringLiteral("percorso troppo lungo da simulare");
            return false;
        }
    }
    return true;
}

bool drivetrack::parsePair(const QString &text, double *a, double *b)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 2)
        return false;
    bool ok1 = false, ok2 = false;
    *a = parts[0].toDouble(&ok1);
    *b = parts[1].toDouble(&ok2);
    return ok1 && ok2 && std::isfinite(*a) && std::isfinite(*b);
}

