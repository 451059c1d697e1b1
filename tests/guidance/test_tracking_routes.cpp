// The tracking engine on real route answers: simulated drives with noise, outliers, dropouts.
#include "common/testenv.h"
#include "common/testregistry.h"

#include "guidance/routetrackingengine.h"
#include "platform/clock.h"
#include "platform/geo.h"
#include "routing/osrmparser.h"

#include <QFile>
#include <QTest>
#include <array>
#include <cmath>
#include <functional>
#include <random>

namespace {

// Frames per simulated second. A fix falls on every 30th frame, so frame 90 is the fix at 3 s.
constexpr int kFrameRate = 30;
// The announcement windows of the voice (metres before the maneuver).
constexpr double kWindows[][2] = {{750, 1200}, {350, 600}, {100, 250}};

// Gives null when the file cannot be opened, the parse fails or there are too few routes. Callers
// check the pointer before driving.
std::shared_ptr<RouteInfo> osrmRoute(const QString &file, int index)
{
    QFile f(fixturePath(QStringLiteral("osrm/") + file));
    if (!f.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray data = f.readAll();
    OsrmParser::Context context;
    const auto routes = OsrmParser::parseRoutes(data, context, nullptr);
    // The size is cast to int so that the comparison with the signed index stays signed.
    if (!routes || int(routes->size()) <= index)
        return nullptr;
    return (*routes)[std::size_t(index)];
}

// The point at `progress` along the engine's line.
Coordinate pointAt(const RouteTrackingEngine &engine, double progress)
{
    uint32_t i = 0;
    // Stops at the last segment at the latest, so a progress past the end maps to the end of the
    // line. The engine must hold a route with at least one segment.
    while (i + 1 < engine.segmentCount() && progress > engine.segments()[i].endDistance)
        ++i;
    const RouteSegment &s = engine.segments()[i];
    // A segment from 100 to 140 m with progress 110 gives t = 0.25. A segment of zero length gives
    // 0, which avoids the division.
    const double t = s.length > 0 ? std::clamp((progress - s.startDistance) / s.length, 0.0, 1.0) : 0.0;
    return geo::coordinateForMapPoint({s.startPoint.x + t * s.deltaX, s.startPoint.y + t * s.deltaY});
}

// The bearing of the line at `progress`.
double bearingAt(const RouteTrackingEngine &engine, double progress)
{
    uint32_t i = 0;
    while (i + 1 < engine.segmentCount() && progress > engine.segments()[i].endDistance)
        ++i;
    return engine.segments()[i].bearing;
}

// A drive along the route at each stretch's own average speed: fixes once a second with
// Gaussian noise, frames at 30 Hz, on a fake clock. Records what a driver would notice.
struct Drive : RouteTrackingEngineDelegate {
    double noise = 0.0;
    double accuracy = 5.0;
    uint64_t seed = 1;
    double kmh = 0.0;       // one constant speed; 0: each stretch's own average speed
    bool withCourse = false; // fixes carry the course of the road
    QList<QPair<double, double>> fixErrors; // (time, |progress - truth|) right after each fix
    // No fix at this time and true progress.
    std::function<bool(double t, double truth)> dropped;
    // Replaces the fix's position (an outlier) when it returns a valid coordinate.
    std::function<Coordinate(double t, double truth)> outlier;

    // Must stay above the engine, which is constructed from it; members are initialised in order
    // of declaration.
    FakeClock clock;
    RouteTrackingEngine engine{clock};
    double truth = 0.0;
    double maxSpeed = 0.0;
    QList<uint32_t> advances;
    QList<double> advanceErrors; // true progress minus the passed maneuver's place
    int arrivals = 0;
    int offRoutes = 0;
    double maxLeapAhead = 0.0;  // largest change of the progress by one fix
    double maxLeapBack = 0.0;
    double maxError = 0.0;      // largest |progress - truth| right after a fix
    double errorAfterGap = -1.0; // |progress - truth| just before the first fix after a dropout
    QList<QString> missedWindows;
    // The step that is current once the first fix is known. stepProblems() expects advances from
    // the one after it.
    uint32_t initialStep = 0;
    uint32_t stepCount = 0;

    void routeTrackingEngineDidAdvanceToStepIndex(RouteTrackingEngine *e, uint32_t index, double) override
    {
        advances << index;
        // Advancing to a step means that the maneuver before it was passed. Advancing to 3 at a
        // truth of 520 m with maneuver 2 at 500 m records +20, so a positive value is a late
        // advance.
        advanceErrors << truth - e->stepProgress()[index - 1];
    }
    void routeTrackingEngineDidArriveAtDestination(RouteTrackingEngine *e) override
    {
        ++arrivals;
        // Clearing the route makes hasActiveRoute() false, and that is what ends the loop in
        // run().
        e->clearActiveRoute();
    }
    void routeTrackingEngineDidDetectOffRoute(RouteTrackingEngine *, const LocationFix &) override { ++offRoutes; }

    double speedAt(const RouteInfo &route, double progress) const
    {
        if (kmh > 0)
            return kmh / 3.6;
        const double *places = engine.stepProgress();
        uint32_t step = 0;
        for (uint32_t i = 0; i < engine.stepCount(); ++i) {
            if (places[i] <= progress)
                step = i;
        }
        const auto &s = (*route.steps)[step];
        const double v = (s->distance > 0 && s->duration > 0) ? s->distance / s->duration : 10.0;
        return std::clamp(v, 4.0, 36.0);
    }

    void run(const std::shared_ptr<RouteInfo> &route)
    {
        std::mt19937_64 random(seed);
        std::normal_distribution<double> gauss(0.0, 1.0);
        engine.setDelegate(this);
        engine.setActiveRoute(route);
        stepCount = engine.stepCount();
        std::vector<double> places(engine.stepProgress(), engine.stepProgress() + stepCount);
        auto fixAt = [&](double t) {
            LocationFix fix;
            Coordinate c = pointAt(engine, truth);
            if (withCourse)
                fix.course = bearingAt(engine, truth);
            if (outlier) {
                const Coordinate o = outlier(t, truth);
                if (o.isValid() && !(o.latitude == 0.0 && o.longitude == 0.0))
                    c = o;
            }
            if (noise > 0) {
                const double north = gauss(random) * noise;
                const double east = gauss(random) * noise;
                c = geo::destinationPoint(geo::destinationPoint(c, 0.0, north), 90.0, east);
            }
            fix.coordinate = c;
            fix.speed = speedAt(*route, truth);
            fix.horizontalAccuracy = accuracy;
            return fix;
        };
        const LocationFix first = fixAt(0.0);
        engine.setActiveRoute(route, &first);
        initialStep = engine.currentStepIndex();
        // Which windows each maneuver's stretch is long enough to show, and which were seen.
        std::vector<std::array<bool, 3>> seen(stepCount, {false, false, false});
        bool inGap = false;
        const double total = engine.totalRouteDistance();
        for (long frame = 1; engine.hasActiveRoute() && frame < kFrameRate * 3600L; ++frame) {
            clock.advance(1.0 / kFrameRate);
            const double t = double(frame) / kFrameRate;
            const double v = truth < total ? speedAt(*route, truth) : 0.0;
            maxSpeed = std::max(maxSpeed, v);
            truth = std::min(total, truth + v / kFrameRate);
            if (frame % kFrameRate == 0) {
                if (dropped && dropped(t, truth)) {
                    inGap = true;
                } else {
                    if (inGap) {
                        errorAfterGap = std::fabs(engine.currentRouteDistance() - truth);
                        inGap = false;
                    }
                    const double before = engine.currentRouteDistance();
                    engine.processGPSLocation(fixAt(t), -1.0);
                    if (!engine.hasActiveRoute())
                        break;
                    const double change = engine.currentRouteDistance() - before;
                    maxLeapAhead = std::max(maxLeapAhead, change);
                    maxLeapBack = std::max(maxLeapBack, -change);
                    maxError = std::max(maxError, std::fabs(engine.currentRouteDistance() - truth));
                    fixErrors.append({t, std::fabs(engine.currentRouteDistance() - truth)});
                }
            }
            engine.updateTickWithDeltaTime(1.0 / kFrameRate);
            if (engine.hasActiveRoute()) {
                const uint32_t k = engine.currentStepIndex();
                for (int w = 0; w < 3; ++w) {
                    const double r = engine.remainingDistanceToStep();
                    if (k < stepCount && r >= kWindows[w][0] && r <= kWindows[w][1])
                        seen[k][w] = true;
                }
            }
        }
        for (uint32_t k = 1; k < stepCount; ++k) {
            const double stretch = places[k] - places[k - 1];
            for (int w = 0; w < 3; ++w) {
                if (stretch > kWindows[w][1] && !seen[k][w])
                    missedWindows << QStringLiteral("step %1 window %2").arg(k).arg(kWindows[w][1]);
            }
        }
    }

    // Every maneuver after the first one ahead advanced once, in order, near its place.
    QString stepProblems() const
    {
        QString problems;
        QList<uint32_t> expected;
        // With initialStep 1 and 5 steps the expected list is 2, 3, 4. Comparing it whole catches
        // skipped, repeated and misordered steps.
        for (uint32_t k = initialStep + 1; k < stepCount; ++k)
            expected << k;
        if (advances != expected) {
            problems += QStringLiteral("advances:");
            for (uint32_t a : advances)
                problems += QStringLiteral(" %1").arg(a);
            problems += QStringLiteral("; ");
        }
        for (int i = 0; i < advances.size(); ++i) {
            // Allows 70 m either way, early or late. Both lists grow together in the advance
            // callback, so one index fits both.
            if (std::fabs(advanceErrors[i]) > 25.0 + 45.0)
                problems += QStringLiteral("step %1 passed %2 m from its place; ").arg(advances[i]).arg(advanceErrors[i]);
        }
        return problems;
    }
};

} // namespace

class TrackingRoutesTest : public QObject {
    Q_OBJECT
private slots:
    // Whole routes with 15 m noise and 20 m reported accuracy, turning back ones included.
    void noisyDrives_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("route");
        QTest::addColumn<int>("seed");
        const QStringList files{QStringLiteral("roundabouts_portier_to_palais.json"),
                                QStringLiteral("on_ramp_laghet_to_roquebrune.json"),
                                QStringLiteral("alternatives4_portier_to_casino.json"),
                                QStringLiteral("revisits/larvotto_turn_back.json"),
                                QStringLiteral("revisits/condamine_turn_back.json"),
                                QStringLiteral("revisits/portier_out_and_back.json")};
        for (const QString &file : files) {
            // Three seeds for each of six files make 18 rows, and the row below adds one on the
            // second route of a file.
            for (int seed = 1; seed <= 3; ++seed)
                QTest::addRow("%s seed %d", qPrintable(file), seed) << file << 0 << seed;
        }
        QTest::newRow("on ramp, alternative with the long tunnel") << QStringLiteral("on_ramp_laghet_to_roquebrune.json") << 1 << 1;
    }
    void noisyDrives()
    {
        QFETCH(QString, file);
        QFETCH(int, route);
        QFETCH(int, seed);
        const auto r = osrmRoute(file, route);
        QVERIFY(r);
        Drive drive;
        drive.noise = 15.0;
        drive.accuracy = 20.0;
        drive.seed = uint64_t(seed);
        drive.run(r);
        QCOMPARE(drive.offRoutes, 0);
        QCOMPARE(drive.arrivals, 1);
        const QString problems = drive.stepProblems();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        QVERIFY2(drive.missedWindows.isEmpty(), qPrintable(drive.missedWindows.join(QStringLiteral(", "))));
        // One fix moves the progress no farther than a generous speed for a second and the noise.
        const double allowance = 2.5 * drive.accuracy;
        // The allowance is 2.5 * 20 = 50 m. At the top speed of 36 m/s a fix may move the progress
        // forward by 45 + 10 + 50 = 105 m, and backward by 50 m.
        QVERIFY2(drive.maxLeapAhead <= 1.25 * drive.maxSpeed + 10.0 + allowance, qPrintable(QString::number(drive.maxLeapAhead)));
        QVERIFY2(drive.maxLeapBack <= allowance, qPrintable(QString::number(drive.maxLeapBack)));
        // Noise at tight bends can pull the progress within that reach, never beyond it.
        QVERIFY2(drive.maxError < allowance + 35.0, qPrintable(QString::number(drive.maxError)));
    }

    // Routes that drive out, turn and come back along the same road, an on-ramp and roundabouts,
    // at one constant speed, 15 m noise: after the direction of travel is known (at once from
    // the course, else from the movement after a few fixes) every fix leaves the progress within
    // the allowance of the truth; every step advances once, in order; no off-route.
    void directionOfTravelOnRealRoutes_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("kmh");
        QTest::addColumn<bool>("course");
        QTest::addColumn<int>("seed");
        const QStringList files{QStringLiteral("revisits/portier_out_and_back.json"),
                                QStringLiteral("revisits/larvotto_turn_back.json"),
                                QStringLiteral("revisits/condamine_turn_back.json"),
                                QStringLiteral("on_ramp_laghet_to_roquebrune.json"),
                                QStringLiteral("roundabouts_portier_to_palais.json")};
        for (const QString &file : files) {
            for (double kmh : {30.0, 50.0, 90.0, 130.0}) {
                for (bool course : {true, false}) {
                    for (int seed = 1; seed <= 2; ++seed)
                        QTest::addRow("%s %.0f km/h %s seed %d", qPrintable(file), kmh, course ? "course" : "no course", seed)
                            << file << kmh << course << seed;
                }
            }
        }
    }
    void directionOfTravelOnRealRoutes()
    {
        QFETCH(QString, file);
        QFETCH(double, kmh);
        QFETCH(bool, course);
        QFETCH(int, seed);
        const auto r = osrmRoute(file, 0);
        QVERIFY(r);
        Drive drive;
        drive.noise = 15.0;
        drive.accuracy = 20.0;
        drive.seed = uint64_t(seed);
        drive.kmh = kmh;
        drive.withCourse = course;
        drive.run(r);
        QCOMPARE(drive.offRoutes, 0);
        QCOMPARE(drive.arrivals, 1);
        const QString problems = drive.stepProblems();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        const double allowance = 2.5 * drive.accuracy;
        const double from = course ? 0.0 : 10.0;
        // Without a course, the noise in tight bends taken fast can pull the progress a little
        // beyond, as on any road (noisyDrives).
        const double bound = course || file.startsWith(QLatin1String("revisits/")) ? allowance : allowance + 35.0;
        for (const auto &[t, error] : drive.fixErrors) {
            if (t >= from)
                QVERIFY2(error <= bound, qPrintable(QStringLiteral("%1 m off at %2 s").arg(error).arg(t)));
        }
    }

    // Where the route comes back near itself, one fix on the later stretch skips nothing.
    void outlierNearTheLaterStretch_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("outlierTime");
        QTest::newRow("larvotto") << QStringLiteral("revisits/larvotto_turn_back.json") << 20.0;
        QTest::newRow("condamine") << QStringLiteral("revisits/condamine_turn_back.json") << 10.0;
        QTest::newRow("portier") << QStringLiteral("revisits/portier_out_and_back.json") << 15.0;
        QTest::newRow("roundabouts") << QStringLiteral("roundabouts_portier_to_palais.json") << 40.0;
    }
    void outlierNearTheLaterStretch()
    {
        QFETCH(QString, file);
        QFETCH(double, outlierTime);
        const auto r = osrmRoute(file, 0);
        QVERIFY(r);
        Drive drive;
        // The noise stays at 0, so the outlier is the one fix off the line and any skipped step
        // comes from it.
        drive.accuracy = 10.0;
        // The point of the line at least 200 m further along that lies nearest the vehicle.
        double placed = -1.0;
        drive.outlier = [&](double t, double truth) {
            // Fixes come at whole seconds, and the tolerance absorbs rounding in the time. All
            // other fixes get the default Coordinate and stay where they are.
            if (std::fabs(t - outlierTime) > 1e-6)
                return Coordinate();
            const Coordinate here = pointAt(drive.engine, truth);
            double best = 1e18;
            Coordinate pick;
            // Samples the line every 2 m. With less than 200 m left the loop does not run, placed
            // stays at -1 and the check after the drive fails.
            for (double p = truth + 200.0; p < drive.engine.totalRouteDistance(); p += 2.0) {
                const Coordinate c = pointAt(drive.engine, p);
                const double d = geo::distance(here, c);
                if (d < best) {
                    best = d;
                    pick = c;
                    placed = p;
                }
            }
            return pick;
        };
        drive.run(r);
        QVERIFY(placed > 0);
        QCOMPARE(drive.offRoutes, 0);
        QCOMPARE(drive.arrivals, 1);
        const QString problems = drive.stepProblems();
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        QVERIFY2(drive.maxError < 30.0, qPrintable(QString::number(drive.maxError)));
    }

    // Fixes stop for 30 s: inside the tunnel the marker meets the vehicle at the exit; elsewhere
    // it stops, as before.
    void dropouts_data()
    {
        QTest::addColumn<bool>("inTunnel");
        QTest::newRow("inside the tunnel") << true;
        QTest::newRow("outside tunnels") << false;
    }
    void dropouts()
    {
        QFETCH(bool, inTunnel);
        const auto r = osrmRoute(QStringLiteral("on_ramp_laghet_to_roquebrune.json"), 1);
        QVERIFY(r);
        // max_element on an empty range returns its end, which must not be dereferenced below.
        QVERIFY(!r->tunnels.empty());
        const RouteStretch tunnel = *std::max_element(r->tunnels.begin(), r->tunnels.end(), [](auto &a, auto &b) {
            return a.endDistance - a.startDistance < b.endDistance - b.startDistance;
        });
        QVERIFY(tunnel.endDistance - tunnel.startDistance > 1000.0);
        Drive drive;
        drive.noise = 5.0;
        drive.accuracy = 8.0;
        // 30 s of no fixes that end at the tunnel's exit, or 1 km after it.
        const double end = inTunnel ? tunnel.endDistance : tunnel.endDistance + 1000.0;
        double gapStart = -1.0;
        double progressAtGap = -1.0;
        double progressLate = -1.0;
        // Called once for each second of the drive. It both decides on the gap and samples the
        // engine's progress in it, so it keeps state between calls.
        drive.dropped = [&](double t, double truth) {
            // Limits the gap to the last 1500 m before its end. Once the vehicle reaches that end,
            // fixes return even if 30 s are not quite over.
            if (truth >= end || truth < end - 1500.0)
                return false;
            // At 20 m/s the gap starts 600 m before its end, which the vehicle then reaches in
            // about 30 s. The test for a negative gapStart makes it start once.
            if (gapStart < 0 && truth >= end - 30.0 * drive.speedAt(*r, truth))
                gapStart = t, progressAtGap = drive.engine.currentRouteDistance();
            // Sampled 25 s into the gap, while the engine is still without fixes, so the value
            // shows how far it went on by itself.
            if (gapStart >= 0 && t - gapStart >= 25.0 && progressLate < 0)
                progressLate = drive.engine.currentRouteDistance();
            return gapStart >= 0 && t - gapStart < 30.0;
        };
        drive.run(r);
        QVERIFY(gapStart > 0);
        QCOMPARE(drive.offRoutes, 0);
        QCOMPARE(drive.arrivals, 1);
        if (inTunnel) {
            // errorAfterGap starts at -1, so the lower bound proves that a gap took place and was
            // ended by a fix.
            QVERIFY2(drive.errorAfterGap >= 0 && drive.errorAfterGap < 30.0, qPrintable(QString::number(drive.errorAfterGap)));
        } else {
            // Outside a tunnel the progress may run on for at most 126 m, which is 3.5 s at the
            // top speed.
            QVERIFY2(progressLate - progressAtGap < 36.0 * 3.5, qPrintable(QString::number(progressLate - progressAtGap)));
            // The marker must be left well behind: at 20 m/s the vehicle covers 600 m in the gap,
            // and even 126 m of coasting leaves an error of 474 m.
            QVERIFY(drive.errorAfterGap > 300.0);
        }
    }
};

TREVALO_TEST(TrackingRoutesTest)
#include "test_tracking_routes.moc"
