// Cost of the tracking engine's per-frame and per-fix work on a 50,000-point route, and the
// heap allocations they make (none expected). Prints figures; not a test.
#include "guidance/routetrackingengine.h"
#include "platform/clock.h"
#include "platform/geo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

namespace {
// Times a route tracking engine on a generated road and counts heap allocations by replacing the
// global operator new. Each measurement reads this counter before and after the calls and reports
// the difference per call, so its own buffers must be reserved beforehand. Engine time comes from
// a fake clock that moves only when advanced, while durations are taken from the steady clock. The
// engine is shared by the measurements, so it is put back to the same starting fix before each
// series.
std::atomic<long> g_allocations{0};
}

void *operator new(std::size_t size)
{
    // Relaxed order is enough because only the total matters. Direct malloc calls and over-aligned
    // allocations do not pass through here and are not counted.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size)
{
    // Forwards to the single-object form, so an array counts once.
    return operator new(size);
}
void operator delete(void *p) noexcept
{
    // Memory comes from malloc, so this and the other delete forms must hand it back to free.
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using Steady = std::chrono::steady_clock;

// A winding 50,000-point road, 10 m between points, with a maneuver every 250 points.
std::shared_ptr<RouteInfo> makeLongRoute(std::size_t points)
{
    // A fixed seed gives the same road each run.
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> turn(-8.0, 8.0);
    std::vector<Coordinate> line{{44.0, 8.0}};
    double bearing = 45.0;
    for (std::size_t i = 1; i < points; ++i) {
        bearing = geo::normalizeDegrees(bearing + turn(random));
        line.push_back(geo::destinationPoint(line.back(), bearing, 10.0));
    }
    auto steps = std::make_shared<ManeuverStepList>();
    // 250 points at 10 m make the 2,500 m of a step. For 50,000 points that is 200 steps of 150 s,
    // which matches the fixed 30,000 s total below; another point count would need another total.
    for (std::size_t i = 0; i < points; i += 250) {
        auto s = std::make_shared<ManeuverStep>();
        s->coordinate = line[i];
        s->distance = 2500;
        s->duration = 150;
        steps->push_back(s);
    }
    auto route = std::make_shared<RouteInfo>();
    // The move empties line, so the step coordinates have to be read before this.
    route->polyline = std::make_shared<RoutePolyline>(std::move(line));
    route->steps = steps;
    route->totalDuration = 30000;
    return route;
}

struct Figures {
    double medianNs = 0;
    double p90Ns = 0;
    double allocationsPerCall = 0;
};

// Median of `rounds` timings, each of `batch` calls, in ns per call.
template<typename Fn>
Figures measure(int rounds, int batch, Fn &&call)
{
    std::vector<double> perCall;
    perCall.reserve(std::size_t(rounds));
    // Read after the reserve, so the buffer is not charged to the calls; the push_backs then stay
    // within capacity.
    const long allocationsBefore = g_allocations.load();
    for (int r = 0; r < rounds; ++r) {
        const auto start = Steady::now();
        for (int i = 0; i < batch; ++i)
            call();
        const auto end = Steady::now();
        // Averages over the batch, so a single slow call is spread out and the percentiles
        // describe batches, not calls.
        perCall.push_back(std::chrono::duration<double, std::nano>(end - start).count() / batch);
    }
    const long allocations = g_allocations.load() - allocationsBefore;
    std::sort(perCall.begin(), perCall.end());
    Figures f;
    f.medianNs = perCall[perCall.size() / 2];
    // For 301 rounds this is index 270, and the median is index 150. At least one round is needed.
    f.p90Ns = perCall[perCall.size() * 9 / 10];
    f.allocationsPerCall = double(allocations) / (double(rounds) * batch);
    return f;
}

void print(const char *name, const Figures &f)
{
    std::printf("%-34s median %10.3f us   p90 %10.3f us   allocations/call %.3f\n", name, f.medianNs / 1000.0,
                f.p90Ns / 1000.0, f.allocationsPerCall);
}

} // namespace

int main()
{
    const std::size_t points = 50000;
    const auto route = makeLongRoute(points);
    FakeClock clock;
    RouteTrackingEngine engine(clock);

    const auto loadStart = Steady::now();
    engine.setActiveRoute(route);
    const double loadMs = std::chrono::duration<double, std::milli>(Steady::now() - loadStart).count();
    std::printf("route: %zu points, %.1f km, %u steps; setActiveRoute %.2f ms\n", points,
                engine.totalRouteDistance() / 1000.0, engine.stepCount(), loadMs);

    // Fixes on the line every 20 m from a third of the way, at 20 m/s, a second apart.
    const auto &coords = route->polyline->coordinates();
    std::vector<LocationFix> onRoute;
    // Starts at index 16,666 and takes every second point, which gives 1,000 fixes.
    for (std::size_t i = points / 3; i < points / 3 + 2000; i += 2) {
        LocationFix f;
        f.coordinate = coords[i];
        f.speed = 20.0;
        f.horizontalAccuracy = 5.0;
        onRoute.push_back(f);
    }
    {
        LocationFix start = onRoute.front();
        engine.setActiveRoute(route, &start);
    }

    // Frame ticks: dead reckoning, position, heading, metrics (fresh fixes keep it moving).
    std::size_t fixIndex = 0;
    int frame = 0;
    // Each batch also contains the clock advance and 33 or 34 fixes, which share in the time and
    // the allocations. The 301,000 frames use about 10,000 fixes, so the list wraps and the
    // position then jumps back some 20 km.
    const Figures tick = measure(301, 1000, [&] {
        clock.advance(1.0 / 30);
        engine.updateTickWithDeltaTime(1.0 / 30);
        if (++frame % 30 == 0) {
            engine.processGPSLocation(onRoute[fixIndex % onRoute.size()], 0.0);
            ++fixIndex;
        }
    });

    // Windowed fixes, a second and 20 m apart, with the 30 frames between them (not timed).
    // Each fix is timed on its own.
    const auto timeFixes = [&](const std::vector<LocationFix> &fixes, std::size_t count) {
        {
            LocationFix start = onRoute.front();
            engine.setActiveRoute(route, &start);
        }
        std::vector<double> perCall;
        perCall.reserve(count);
        long allocations = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const long before = g_allocations.load();
            const auto t0 = Steady::now();
            engine.processGPSLocation(fixes[i % fixes.size()], 0.0);
            const auto t1 = Steady::now();
            // Read before push_back and the frame ticks, so only the fix itself is charged.
            allocations += g_allocations.load() - before;
            perCall.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
            // Thirty ticks of 1/30 s move the clock on by the second that separates two fixes.
            for (int f = 0; f < 30; ++f) {
                clock.advance(1.0 / 30);
                engine.updateTickWithDeltaTime(1.0 / 30);
            }
        }
        std::sort(perCall.begin(), perCall.end());
        Figures f;
        f.medianNs = perCall[perCall.size() / 2];
        f.p90Ns = perCall[perCall.size() * 9 / 10];
        f.allocationsPerCall = double(allocations) / double(count);
        return f;
    };
    const Figures fix = timeFixes(onRoute, onRoute.size());

    // Fixes 100 m beside the line: the window misses, the whole route is scanned.
    std::vector<LocationFix> beside;
    // The last fix has no successor to take a bearing from, so 999 fixes result. Adding 90 degrees
    // places them to the right of the road.
    for (std::size_t i = 0; i + 1 < onRoute.size(); ++i) {
        LocationFix f = onRoute[i];
        const double b = geo::initialBearing(onRoute[i].coordinate, onRoute[i + 1].coordinate);
        f.coordinate = geo::destinationPoint(f.coordinate, b + 90.0, 100.0);
        beside.push_back(f);
    }
    const Figures recovery = timeFixes(beside, 200);
    // Far from everything: nothing can be skipped early.
    LocationFix far;
    // More than 100 km from the route's start at 44 N, 8 E. The single fix is repeated for all 50
    // calls.
    far.coordinate = {43.0, 7.0};
    far.speed = 20;
    const Figures farAway = timeFixes({far}, 50);

    print("updateTickWithDeltaTime", tick);
    print("processGPSLocation (window)", fix);
    print("processGPSLocation (recovery scan)", recovery);
    print("processGPSLocation (scan, far away)", farAway);
    // The targets are only printed for the reader; nothing compares the figures with them.
    std::printf("targets: tick <= 0.5 us, windowed fix <= 5 us, recovery scan <= 1000 us; allocations 0\n");
    return 0;
}
