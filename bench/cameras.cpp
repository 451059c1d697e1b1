// Cost of the approaching-camera check over a large cached set (it runs twice a second while driving).
#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"
#include "roaddata/speedcameraservice.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace {
// Times are in microseconds. hits counts calls that returned a camera, not distinct cameras, so
// one that is found from several fixes or in several rounds counts every time.
struct Figures {
    double medianUs = 0;
    double maxUs = 0;
    int hits = 0;
};

// Cycles through the fixes and times each check by itself. With 2000 rounds and 64 fixes, every
// fix is used 31 or 32 times. Both rounds and fixes must be non-empty: the modulo divides by
// fixes.size(), and the summary reads us.back().
Figures measure(const SpeedCameraService &service, const std::vector<LocationFix> &fixes, double heading, int rounds)
{
    std::vector<double> us;
    us.reserve(size_t(rounds));
    int hits = 0;
    for (int i = 0; i < rounds; ++i) {
        const LocationFix &fix = fixes[size_t(i) % fixes.size()];
        double distance = 0;
        const auto start = std::chrono::steady_clock::now();
        const auto camera = service.checkApproachingCameraFromLocation(&fix, heading, &distance);
        const auto end = std::chrono::steady_clock::now();
        // Counted after the end stamp, so neither this nor the push_back adds to the measured
        // time.
        hits += camera ? 1 : 0;
        us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(us.begin(), us.end());
    // After the sort the last element is the worst call. For 2000 samples the median is element
    // 1000, the upper of the two middle ones.
    return {us[us.size() / 2], us.back(), hits};
}

// Draws positions evenly over a latitude and longitude box. The generator is shared by reference,
// so adding, removing or reordering calls changes every later set.
SpeedCameraList spread(std::mt19937 &rng, int count, double lat0, double lat1, double lon0, double lon1)
{
    std::uniform_real_distribution<double> lat(lat0, lat1), lon(lon0, lon1), dir(-1, 360);
    SpeedCameraList list;
    for (int i = 0; i < count; ++i) {
        auto c = std::make_shared<SpeedCamera>();
        c->osmId = int64_t(rng()) << 8 | i;
        c->coordinate = Coordinate(lat(rng), lon(rng));
        c->direction = dir(rng);
        list.push_back(c);
    }
    return list;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    Paths paths(dir.path() + "/config", dir.path() + "/caches", dir.path() + "/tmp");
    // Same config but a separate cache directory, so nothing the first service writes there can
    // reach the second one's set.
    Paths otherPaths(dir.path() + "/config", dir.path() + "/caches2", dir.path() + "/tmp");
    UserDefaults defaults(paths.defaultsFile());
    SystemClock clock;
    DeploymentConfig deployment; // no request is made
    NotificationCenter notifications;
    const ServiceEnv env{&defaults, &clock, &paths, &deployment, &notifications};
    const ServiceEnv otherEnv{&defaults, &clock, &otherPaths, &deployment, &notifications};
    const int rounds = 2000;
    std::mt19937 rng(7);

    // Fixes around Milan while driving (speed 25 m/s: the 750 m window).
    std::vector<LocationFix> fixes;
    for (int i = 0; i < 64; ++i) {
        LocationFix f;
        // The fixes form a spiral: the bearing grows by 5.6 degrees and the distance by 40 m per
        // step, from the centre itself to 2520 m out at 352.8 degrees for i = 63.
        f.coordinate = geo::destinationPoint({45.4642, 9.19}, i * 5.6, 40.0 * i);
        f.speed = 25.0;
        fixes.push_back(f);
    }

    std::printf("approaching-camera check, %d calls each, median and worst per call\n", rounds);
    {
        // 20,000 cameras over Italy, 300 of them within 8 km of the vehicle.
        SpeedCameraList cameras = spread(rng, 19700, 36.6, 47.1, 6.6, 18.5);
        SpeedCameraList local = spread(rng, 300, 45.40, 45.53, 9.10, 9.28);
        cameras.insert(cameras.end(), local.begin(), local.end());
        SpeedCameraService service(env);
        service.mergeNewCameras(cameras);
        // Both headings run over the same service, cameras and fixes, so the two output lines
        // differ in input only by the heading.
        for (double heading : {-1.0, 45.0}) {
            const Figures f = measure(service, fixes, heading, rounds);
            std::printf("  %zu cameras over Italy, heading %5.1f: median %7.1f us, max %7.1f us (%d hits)\n",
                        service.cachedCameras()->size(), heading, f.medianUs, f.maxUs, f.hits);
        }
    }
    {
        // Worst case for the latitude band: every camera on the vehicle's parallel.
        SpeedCameraList cameras = spread(rng, 20000, 45.4640, 45.4644, 6.6, 18.5);
        // These latitudes span 0.0004 degrees, about 44 m, so latitude can hardly tell one camera
        // from another.
        SpeedCameraService service(otherEnv);
        service.mergeNewCameras(cameras);
        const Figures f = measure(service, fixes, 45.0, rounds);
        std::printf("  %zu cameras on one parallel (all in the band): median %7.1f us, max %7.1f us\n",
                    service.cachedCameras()->size(), f.medianUs, f.maxUs);
    }
    // The target is only printed for comparison; a slower run still exits with 0.
    std::printf("target: <= 1000 us per call\n");
    return 0;
}
