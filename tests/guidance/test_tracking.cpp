#include "common/testregistry.h"

#include "guidance/routetrackingengine.h"
#include "platform/clock.h"
#include "platform/geo.h"

#include <QTest>
#include <cmath>
#include <functional>
#include <random>

namespace {

// A leg of a test route, drawn straight in map points so bearings are exact.
struct Leg {
    double bearing;
    double meters;
};

Coordinate offsetInMapPoints(const Coordinate &from, double bearing, double meters)
{
    const MapPoint p = geo::mapPointForCoordinate(from);
    const double ppm = geo::mapPointsPerMeterAtLatitude(from.latitude);
    const double b = bearing * geo::kDegToRad;
    return geo::coordinateForMapPoint({p.x + std::sin(b) * meters * ppm, p.y - std::cos(b) * meters * ppm});
}

// Vertices from the legs; a step (maneuver) at each vertex index listed in `stepVertices`.
std::shared_ptr<RouteInfo> makeRoute(const std::vector<Leg> &legs, const std::vector<int> &stepVertices,
                                     double totalDuration = 0.0, Coordinate start = Coordinate(45.0, 9.0))
{
    std::vector<Coordinate> points{start};
    for (const Leg &leg : legs)
        points.push_back(offsetInMapPoints(points.back(), leg.bearing, leg.meters));
    auto route = std::make_shared<RouteInfo>();
    auto steps = std::make_shared<ManeuverStepList>();
    for (std::size_t i = 0; i < stepVertices.size(); ++i) {
        auto step = std::make_shared<ManeuverStep>();
        step->type = i == 0 ? QStringLiteral("depart")
                            : (i + 1 == stepVertices.size() ? QStringLiteral("arrive") : QStringLiteral("turn"));
        step->coordinate = points[stepVertices[i]];
        steps->push_back(step);
    }
    route->polyline = std::make_shared<RoutePolyline>(std::move(points));
    if (!stepVertices.empty())
        route->steps = steps;
    route->totalDuration = totalDuration;
    return route;
}

std::shared_ptr<RouteInfo> straightRoute(double meters = 1000.0)
{
    return makeRoute({{0.0, meters}}, {0, 1});
}

// The point at `progress` along the loaded route, moved `lateral` metres to the right of it.
Coordinate coordinateAt(const RouteTrackingEngine &engine, double progress, double lateral = 0.0)
{
    uint32_t i = 0;
    while (i + 1 < engine.segmentCount() && progress > engine.segments()[i].endDistance)
        ++i;
    const RouteSegment &s = engine.segments()[i];
    const double t = s.length > 0 ? (progress - s.startDistance) / s.length : 0.0;
    MapPoint p{s.startPoint.x + t * s.deltaX, s.startPoint.y + t * s.deltaY};
    if (lateral != 0.0) {
        const double len = std::sqrt(s.lengthSquared);
        const double ppm = geo::mapPointsPerMeterAtLatitude(geo::coordinateForMapPoint(p).latitude);
        p.x += -s.deltaY / len * lateral * ppm;
        p.y += s.deltaX / len * lateral * ppm;
    }
    return geo::coordinateForMapPoint(p);
}

LocationFix fixAt(const Coordinate &c, double speed = -1.0, double accuracy = 5.0)
{
    LocationFix fix;
    fix.coordinate = c;
    fix.speed = speed;
    fix.horizontalAccuracy = accuracy;
    return fix;
}

struct Recorder : RouteTrackingEngineDelegate {
    struct Event {
        char kind; // 'a'dvance, 'A'rrive, 'o'ff route
        uint32_t index = 0;
        double distance = 0.0;
        double time = 0.0;
    };
    explicit Recorder(const Clock &c) : clock(c) {}
    void routeTrackingEngineDidAdvanceToStepIndex(RouteTrackingEngine *, uint32_t index, double distance) override
    {
        events.push_back({'a', index, distance, clock.now()});
    }
    void routeTrackingEngineDidArriveAtDestination(RouteTrackingEngine *engine) override
    {
        events.push_back({'A', 0, 0.0, clock.now()});
        if (onArrive)
            onArrive(engine);
    }
    void routeTrackingEngineDidDetectOffRoute(RouteTrackingEngine *, const LocationFix &fix) override
    {
        events.push_back({'o', 0, fix.coordinate.latitude, clock.now()});
    }
    int count(char kind) const
    {
        return int(std::count_if(events.begin(), events.end(), [kind](const Event &e) { return e.kind == kind; }));
    }
    const Clock &clock;
    std::vector<Event> events;
    std::function<void(RouteTrackingEngine *)> onArrive;
};

constexpr double kEps = 1e-6;

// An engine with a recorder on a fake clock, the vehicle placed on the route by a first fix.
struct Rig {
    FakeClock clock;
    RouteTrackingEngine engine{clock};
    Recorder recorder{clock};
    Rig() { engine.setDelegate(&recorder); }
    // The route loaded with a fix at `progress` along it (speed m/s, course degrees or -1).
    void start(const std::shared_ptr<RouteInfo> &route, double progress, double speed, double course = -1.0)
    {
        engine.setActiveRoute(route);
        LocationFix fix = fixAt(coordinateAt(engine, progress), speed);
        fix.course = course;
        engine.setActiveRoute(route, &fix);
    }
};

} // namespace

class TrackingEngineTest : public QObject {
    Q_OBJECT
private slots:
    void unusableRoutesLeaveTheEngineIdle_data()
    {
        QTest::addColumn<int>("points");
        QTest::newRow("no route") << -1;
        QTest::newRow("no polyline") << 0;
        QTest::newRow("one point") << 1;
    }
    void unusableRoutesLeaveTheEngineIdle()
    {
        QFETCH(int, points);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        Recorder recorder(clock);
        engine.setDelegate(&recorder);
        engine.setActiveRoute(straightRoute()); // a previous route must be dropped too
        std::shared_ptr<RouteInfo> route;
        if (points >= 0) {
            route = std::make_shared<RouteInfo>();
            if (points > 0)
                route->polyline = std::make_shared<RoutePolyline>(std::vector<Coordinate>{{45.0, 9.0}});
        }
        engine.setActiveRoute(route);
        QVERIFY(!engine.hasActiveRoute());
        QVERIFY(!engine.activeRoute());
        QCOMPARE(engine.segmentCount(), 0u);
        QCOMPARE(engine.totalRouteDistance(), 0.0);
        for (int i = 0; i < 10; ++i)
            engine.updateTickWithDeltaTime(0.033);
        engine.processGPSLocation(fixAt({45.0, 9.0}, 10.0), -1);
        QVERIFY(recorder.events.empty());
        QCOMPARE(engine.currentRouteDistance(), 0.0);
        QCOMPARE(engine.lastGPSPerpendicularDistance(), 0.0);
    }

    void segmentsAndLoadState()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        engine.setActiveRoute(makeRoute({{90.0, 300.0}, {180.0, 200.0}}, {0, 1, 2}, 100.0));
        QVERIFY(engine.hasActiveRoute());
        QCOMPARE(engine.segmentCount(), 2u);
        const RouteSegment *s = engine.segments();
        QVERIFY(std::fabs(s[0].length - 300.0) < 0.05);
        QCOMPARE(s[1].startDistance, s[0].endDistance);
        QCOMPARE(engine.totalRouteDistance(), s[1].endDistance);
        QVERIFY(std::fabs(s[0].bearing - 90.0) < kEps);
        QVERIFY(std::fabs(s[1].bearing - 180.0) < kEps);
        QCOMPARE(engine.stepCount(), 3u);
        QCOMPARE(engine.stepProgress()[2], engine.totalRouteDistance());
        QVERIFY(engine.isConfirmedOnRoute());
        QCOMPARE(engine.currentStepIndex(), 1u);
        QCOMPARE(engine.remainingDistanceToStep(), s[0].length);
        QCOMPARE(engine.remainingDuration(), 100.0);

        // Clearing keeps the marker's last look but forgets the route.
        engine.clearActiveRoute();
        QVERIFY(!engine.hasActiveRoute());
        QCOMPARE(engine.segmentCount(), 0u);
        QCOMPARE(engine.stepCount(), 0u);
        QCOMPARE(engine.remainingDistanceToDestination(), 0.0);
        QCOMPARE(engine.currentCoordinate(), Coordinate(45.0, 9.0));
    }

    void initialPosition_data()
    {
        QTest::addColumn<double>("lateral");
        QTest::addColumn<bool>("onRoute");
        QTest::newRow("on the line") << 0.0 << true;
        QTest::newRow("45 m away") << 44.9 << true;
        QTest::newRow("46 m away") << 46.0 << false;
    }
    void initialPosition()
    {
        QFETCH(double, lateral);
        QFETCH(bool, onRoute);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = straightRoute();
        engine.setActiveRoute(route);
        const LocationFix fix = fixAt(coordinateAt(engine, 400.0, lateral), 12.0);
        engine.setActiveRoute(route, &fix);
        QVERIFY(std::fabs(engine.currentRouteDistance() - 400.0) < kEps);
        QCOMPARE(engine.isConfirmedOnRoute(), onRoute);
        QCOMPARE(engine.smoothedSpeed(), 12.0);
        QVERIFY(geo::distance(engine.currentCoordinate(), coordinateAt(engine, 400.0)) < 0.01);
        QVERIFY(std::fabs(engine.remainingDistanceToDestination() - (engine.totalRouteDistance() - 400.0)) < kEps);
    }

    // A hairpin: the road comes back 6 m beside itself. A fix nearer the far side of the bend
    // must not throw the vehicle 200 m ahead onto it while the stretch it is on still fits.
    // (A vehicle that really is far along the line still jumps: see progressCorrection.)
    void hairpinKeepsTheStretchBeingDriven()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = makeRoute({{0.0, 200.0}, {90.0, 6.0}, {180.0, 200.0}}, {0, 1, 3});
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 100.0), 12.0);
        engine.setActiveRoute(route, &start);
        for (int i = 1; i <= 3; ++i) {
            clock.advance(1.0);
            // 4 m to the right of the up leg: 2 m from the down leg (progress about 306 - 12 i).
            const LocationFix fix = fixAt(coordinateAt(engine, 100.0 + 12.0 * i, 4.0), 12.0);
            engine.processGPSLocation(&fix, -1.0);
            QVERIFY2(engine.currentRouteDistance() < 150.0, qPrintable(QString::number(engine.currentRouteDistance())));
            QVERIFY(engine.isConfirmedOnRoute());
        }
    }

    // First maneuver more than 15 m ahead; the stretch being driven.
    void initialStepChoice_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<uint>("stepIndex");
        QTest::addColumn<uint>("roadStepIndex");
        // maneuvers at 0 (depart), 100, 250, 400 (arrive)
        QTest::newRow("at the depart point") << 0.0 << 1u << 0u;
        QTest::newRow("10 m past depart") << 10.0 << 1u << 0u;
        QTest::newRow("5 m before a maneuver") << 95.0 << 2u << 0u;
        QTest::newRow("12 m before a maneuver") << 88.0 << 2u << 0u;
        QTest::newRow("16 m before a maneuver") << 84.0 << 1u << 0u;
        QTest::newRow("past the first maneuver") << 120.0 << 2u << 1u;
        QTest::newRow("near the end: none ahead") << 390.0 << 0u << 2u;
        QTest::newRow("at the end: no stretch") << 400.0 << 0u << 0u;
    }
    void initialStepChoice()
    {
        QFETCH(double, progress);
        QFETCH(uint, stepIndex);
        QFETCH(uint, roadStepIndex);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = makeRoute({{0.0, 100.0}, {90.0, 150.0}, {0.0, 150.0}}, {0, 1, 2, 3});
        engine.setActiveRoute(route);
        const LocationFix fix = fixAt(coordinateAt(engine, std::min(progress, engine.totalRouteDistance())));
        engine.setActiveRoute(route, &fix);
        QCOMPARE(engine.currentStepIndex(), stepIndex);
        QCOMPARE(engine.currentRoadStepIndex(), roadStepIndex);
    }

    // Maneuvers whose points lie out of order along the line: the first stretch that holds it.
    void roadStepWithStepsOutOfOrder_data()
    {
        QTest::addColumn<double>("progress");
        QTest::addColumn<uint>("roadStepIndex");
        QTest::newRow("150 m") << 150.0 << 0u;
        QTest::newRow("250 m") << 250.0 << 2u;
        QTest::newRow("50 m") << 50.0 << 0u;
    }
    void roadStepWithStepsOutOfOrder()
    {
        QFETCH(double, progress);
        QFETCH(uint, roadStepIndex);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        // stepProgress: 0, 200, 100, 300
        auto route = makeRoute({{0.0, 100.0}, {0.0, 100.0}, {0.0, 100.0}}, {0, 2, 1, 3});
        engine.setActiveRoute(route);
        const LocationFix fix = fixAt(coordinateAt(engine, progress));
        engine.setActiveRoute(route, &fix);
        QCOMPARE(engine.currentRoadStepIndex(), roadStepIndex);
    }

    // Vehicle at 500 m of a straight 1000 m route; a fix 1 s later projects to `projected`. The
    // fixes report 40 m accuracy, so every row lies within what one fix may move the progress.
    void progressCorrection_data()
    {
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("projected");
        QTest::addColumn<double>("expected");
        QTest::newRow("moving, small ahead") << 15.0 << 520.0 << 505.0;
        QTest::newRow("moving, ahead 60") << 15.0 << 560.0 << 530.0;
        QTest::newRow("moving, ahead 34") << 15.0 << 534.0 << 508.5;
        QTest::newRow("moving, ahead 36") << 15.0 << 536.0 << 518.0;
        QTest::newRow("moving, ahead 89") << 15.0 << 589.0 << 544.5;
        QTest::newRow("moving, ahead 91 jumps") << 15.0 << 591.0 << 591.0;
        QTest::newRow("moving, behind 60") << 15.0 << 440.0 << 482.0;
        QTest::newRow("moving, behind 34") << 15.0 << 466.0 << 491.5;
        QTest::newRow("moving, behind 36") << 15.0 << 464.0 << 489.2;
        QTest::newRow("moving, behind 89") << 15.0 << 411.0 << 473.3;
        QTest::newRow("moving, behind 91 jumps") << 15.0 << 409.0 << 409.0;
        QTest::newRow("standing, 20 ahead") << 0.0 << 520.0 << 500.0;
        QTest::newRow("standing, 28 ahead") << 0.0 << 528.0 << 500.0;
        QTest::newRow("standing, 40 ahead") << 0.0 << 540.0 << 508.0;
        QTest::newRow("standing, 40 behind") << 0.0 << 460.0 << 492.0;
    }
    void progressCorrection()
    {
        QFETCH(double, speed);
        QFETCH(double, projected);
        QFETCH(double, expected);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = straightRoute();
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 500.0), speed);
        engine.setActiveRoute(route, &start);
        QVERIFY(std::fabs(engine.currentRouteDistance() - 500.0) < kEps);
        clock.advance(1.0);
        engine.processGPSLocation(fixAt(coordinateAt(engine, projected), speed, 40.0), 0.0);
        QCOMPARE(engine.smoothedSpeed(), speed);
        QVERIFY(engine.isConfirmedOnRoute());
        QVERIFY2(std::fabs(engine.currentRouteDistance() - expected) < kEps,
                 qPrintable(QString::number(engine.currentRouteDistance(), 'f', 6)));
    }

    void progressStaysOnTheLine()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = straightRoute();
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 990.0), 15.0);
        engine.setActiveRoute(route, &start);
        // A fix beyond the end projects onto the end point: the progress never passes the end.
        engine.processGPSLocation(fixAt(offsetInMapPoints(coordinateAt(engine, 1000.0), 0.0, 20.0), 15.0), 0.0);
        QVERIFY(engine.currentRouteDistance() <= engine.totalRouteDistance());
        for (int i = 0; i < 60; ++i)
            engine.updateTickWithDeltaTime(0.033);
        QCOMPARE(engine.currentRouteDistance(), engine.totalRouteDistance());
        QCOMPARE(engine.remainingDistanceToDestination(), 0.0);
    }

    // The on-route threshold by accuracy: just inside and just outside.
    void threshold_data()
    {
        QTest::addColumn<double>("accuracy");
        QTest::addColumn<double>("threshold");
        QTest::newRow("accuracy 50 (capped)") << 50.0 << 65.0;
        QTest::newRow("accuracy unknown") << -1.0 << 35.0;
        QTest::newRow("accuracy 0 (unknown)") << 0.0 << 35.0;
        QTest::newRow("accuracy 30") << 30.0 << 48.0;
        QTest::newRow("accuracy 5 (floor)") << 5.0 << 35.0;
    }
    void threshold()
    {
        QFETCH(double, accuracy);
        QFETCH(double, threshold);
        for (double offset : {threshold - 0.01, threshold + 0.01}) {
            FakeClock clock;
            RouteTrackingEngine engine(clock);
            engine.setActiveRoute(straightRoute());
            engine.processGPSLocation(fixAt(coordinateAt(engine, 300.0, offset), 10.0, accuracy), 0.0);
            QVERIFY(std::fabs(engine.lastGPSPerpendicularDistance() - offset) < 1e-4);
            QCOMPARE(engine.isConfirmedOnRoute(), offset < threshold);
            QCOMPARE(engine.offRouteConsecutiveCount(), offset < threshold ? 0 : 1);
        }
    }

    // Fixes 100 m off the line: the report needs six fixes over at least 3 s, then 15 s spacing.
    void offRouteTiming_data()
    {
        QTest::addColumn<QList<double>>("fixTimes");
        QTest::addColumn<QList<double>>("reportTimes");
        QList<double> everySecond, twiceASecond;
        for (int i = 0; i <= 25; ++i)
            everySecond << i;
        for (int i = 0; i <= 50; ++i)
            twiceASecond << i * 0.5;
        QTest::newRow("one fix a second") << everySecond << QList<double>{5.0, 20.0};
        // The sixth fix comes after 2.5 s: the report waits for the seventh, at 3 s.
        QTest::newRow("two fixes a second") << twiceASecond << QList<double>{3.0, 18.0};
        // A check 14.9 s after the report stays silent; the next one, three fixes on, reports.
        QTest::newRow("spacing just short of 15 s")
            << QList<double>{0, 1, 2, 3, 4, 5, 6, 7, 19.9, 20.5, 21, 22} << QList<double>{5.0, 22.0};
    }
    void offRouteTiming()
    {
        QFETCH(QList<double>, fixTimes);
        QFETCH(QList<double>, reportTimes);
        FakeClock clock(1000.0);
        RouteTrackingEngine engine(clock);
        Recorder recorder(clock);
        engine.setDelegate(&recorder);
        const auto route = makeRoute({{0.0, 3000.0}}, {0, 1});
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 100.0), 10.0);
        engine.setActiveRoute(route, &start);
        const double progress = engine.currentRouteDistance();
        for (double t : fixTimes) {
            clock.set(1000.0 + t);
            engine.processGPSLocation(fixAt(coordinateAt(engine, 100.0, 100.0), 10.0), 0.0);
        }
        QList<double> times;
        for (const auto &e : recorder.events)
            times << e.time - 1000.0;
        QCOMPARE(times, reportTimes);
        QCOMPARE(engine.currentRouteDistance(), progress); // off-route fixes leave the progress
        QVERIFY(!engine.isConfirmedOnRoute());

        // The marker stops while off the line.
        engine.updateTickWithDeltaTime(0.033);
        QCOMPARE(engine.smoothedSpeed(), 0.0);

        // Back on the line: the run is over, and a new one needs six fixes again.
        clock.advance(1.0);
        engine.processGPSLocation(fixAt(coordinateAt(engine, 100.0), 10.0), 0.0);
        QVERIFY(engine.isConfirmedOnRoute());
        QCOMPARE(engine.offRouteConsecutiveCount(), 0);
        recorder.events.clear();
        clock.advance(30.0);
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(recorder.count('o'), 0);
            clock.advance(1.0);
            engine.processGPSLocation(fixAt(coordinateAt(engine, 100.0, 100.0), 10.0), 0.0);
        }
        QCOMPARE(recorder.count('o'), 1);
    }

    // The fix is projected onto 4 segments behind to 30 ahead of the vehicle's (10 m each).
    void projectionWindow_data()
    {
        QTest::addColumn<double>("fix");
        QTest::addColumn<double>("expected");
        // vehicle at 205 m (segment 20), moving at 15 m/s
        QTest::newRow("3 segments behind") << 175.0 << 205.0 - 0.25 * 30.0;
        QTest::newRow("5 segments behind: window starts at 160") << 150.0 << 205.0 - 0.3 * 45.0;
        QTest::newRow("29 segments ahead") << 495.0 << 495.0;
        QTest::newRow("32 segments ahead: window ends at 510") << 525.0 << 510.0;
    }
    void projectionWindow()
    {
        QFETCH(double, fix);
        QFETCH(double, expected);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = makeRoute(std::vector<Leg>(100, Leg{0.0, 10.0}), {0, 100});
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 205.0), 15.0);
        engine.setActiveRoute(route, &start);
        QCOMPARE(engine.currentSegmentIndex(), 20u);
        // Late and coarse enough that no row is beyond the reach of one fix.
        clock.advance(20.0);
        engine.processGPSLocation(fixAt(coordinateAt(engine, fix), 15.0, 40.0), 0.0);
        QVERIFY2(std::fabs(engine.currentRouteDistance() - expected) < 0.01,
                 qPrintable(QString::number(engine.currentRouteDistance())));
    }

    void recoveryScanFindsAFarFix()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        std::vector<Leg> legs(100, Leg{0.0, 20.0});
        engine.setActiveRoute(makeRoute(legs, {0, 100}));
        QCOMPARE(engine.segmentCount(), 100u);
        // 1200 m ahead: far outside the window of 30 segments (600 m).
        engine.processGPSLocation(fixAt(coordinateAt(engine, 1200.0, 5.0), 20.0), 0.0);
        QVERIFY(engine.isConfirmedOnRoute());
        QVERIFY(std::fabs(engine.lastGPSPerpendicularDistance() - 5.0) < 1e-3);
        QVERIFY(std::fabs(engine.currentRouteDistance() - 1200.0) < 1e-3);
        engine.updateTickWithDeltaTime(0.0);
        QVERIFY(engine.currentSegmentIndex() == 59u || engine.currentSegmentIndex() == 60u);
    }

    void projectionBasics()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        double d = 0.0, p = 1.0;
        uint32_t seg = 7;
        engine.projectCoordinateOnAllSegments({45.0, 9.0}, &d, &p, &seg);
        QCOMPARE(d, std::numeric_limits<double>::max());
        QCOMPARE(p, 0.0);
        QCOMPARE(seg, 0u);

        // A route that comes back on itself: ties keep the earlier segment.
        engine.setActiveRoute(makeRoute({{0.0, 200.0}, {180.0, 200.0}}, {}));
        const Coordinate mid = coordinateAt(engine, 100.0, 3.0);
        engine.projectCoordinateOnAllSegments(mid, &d, &p, &seg);
        QCOMPARE(seg, 0u);
        QVERIFY(std::fabs(p - 100.0) < 1e-3);
        // A range that holds only the second leg finds the way back.
        engine.projectCoordinate(mid, 1, 1, &d, &p, &seg);
        QCOMPARE(seg, 1u);
        QVERIFY(std::fabs(p - 300.0) < 0.05);
        // An empty range gives no match.
        engine.projectCoordinate(mid, 1, 0, &d, &p, &seg);
        QCOMPARE(d, std::numeric_limits<double>::max());
        QCOMPARE(seg, 1u);
    }

    // The long scans skip segments that cannot be nearer; the answer must be the one of a
    // plain nearest-point search over every segment.
    void projectionMatchesAPlainSearch()
    {
        std::mt19937_64 random(7);
        std::uniform_real_distribution<double> turn(-60.0, 60.0), length(2.0, 80.0), spread(-400.0, 400.0);
        std::vector<Leg> legs;
        double bearing = 30.0;
        for (int i = 0; i < 300; ++i) {
            bearing = geo::normalizeDegrees(bearing + turn(random));
            legs.push_back({bearing, i % 50 == 0 ? 0.0 : length(random)}); // some zero-length segments
        }
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        engine.setActiveRoute(makeRoute(legs, {}, 0.0, Coordinate(60.0, 10.0)));
        const RouteSegment *segs = engine.segments();
        for (int n = 0; n < 500; ++n) {
            const Coordinate c = offsetInMapPoints(offsetInMapPoints(coordinateAt(engine, n * engine.totalRouteDistance() / 500),
                                                                     0.0, spread(random)),
                                                   90.0, spread(random));
            const MapPoint p = geo::mapPointForCoordinate(c);
            double best = std::numeric_limits<double>::max(), bestProgress = 0;
            uint32_t bestSegment = 0;
            for (uint32_t i = 0; i < engine.segmentCount(); ++i) {
                const RouteSegment &s = segs[i];
                const double t = s.lengthSquared == 0 ? 0.0
                    : std::clamp(((p.x - s.startPoint.x) * s.deltaX + (p.y - s.startPoint.y) * s.deltaY) / s.lengthSquared, 0.0, 1.0);
                const double d = geo::metersBetweenMapPoints(p, {s.startPoint.x + t * s.deltaX, s.startPoint.y + t * s.deltaY});
                if (d < best) {
                    best = d;
                    bestProgress = s.startDistance + s.length * t;
                    bestSegment = i;
                }
            }
            double d = 0, progress = 0;
            uint32_t segment = 0;
            engine.projectCoordinateOnAllSegments(c, &d, &progress, &segment);
            QCOMPARE(d, best);
            QCOMPARE(progress, bestProgress);
            QCOMPARE(segment, bestSegment);
        }
    }

    void ignoredFixes()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        engine.setActiveRoute(straightRoute());
        engine.processGPSLocation(fixAt(coordinateAt(engine, 100.0, 10.0), 10.0), 0.0);
        const double perpendicular = engine.lastGPSPerpendicularDistance();
        const double speed = engine.smoothedSpeed();
        const double progress = engine.currentRouteDistance();
        clock.advance(1.0);
        engine.processGPSLocation(fixAt({0.0, 0.0}, 30.0), 0.0);
        engine.processGPSLocation(fixAt({std::nan(""), 9.0}, 30.0), 0.0);
        engine.processGPSLocation(nullptr, 0.0);
        QCOMPARE(engine.lastGPSPerpendicularDistance(), perpendicular);
        QCOMPARE(engine.smoothedSpeed(), speed);
        QCOMPARE(engine.currentRouteDistance(), progress);
        QCOMPARE(engine.offRouteConsecutiveCount(), 0);
        // The time stamp did not move either: the drought has begun 1 s ago, not now.
        clock.advance(2.6);
        engine.updateTickWithDeltaTime(0.033);
        QCOMPARE(engine.smoothedSpeed(), 0.0);
    }

    // Speed from the progress between fixes when the fix has none.
    void speedFromProgress_data()
    {
        QTest::addColumn<double>("dt");
        QTest::addColumn<double>("advance");
        QTest::addColumn<double>("expected");
        QTest::newRow("1 s, 20 m") << 1.0 << 20.0 << 15.0; // 0.5 * 20 + 0.5 * 10
        QTest::newRow("2 s, 20 m") << 2.0 << 20.0 << 10.0;
        QTest::newRow("too soon") << 0.4 << 20.0 << 10.0;
        QTest::newRow("too late") << 3.0 << 20.0 << 10.0;
        QTest::newRow("implausible") << 1.0 << 46.0 << 10.0;
        QTest::newRow("backwards counts") << 1.0 << -20.0 << 15.0;
    }
    void speedFromProgress()
    {
        QFETCH(double, dt);
        QFETCH(double, advance);
        QFETCH(double, expected);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = straightRoute();
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 500.0), 10.0);
        engine.setActiveRoute(route, &start);
        clock.advance(dt);
        engine.processGPSLocation(fixAt(coordinateAt(engine, 500.0 + advance), -1.0), 0.0);
        QVERIFY(std::fabs(engine.smoothedSpeed() - expected) < kEps);
    }

    void slowSpeedsRoundToZero()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        engine.setActiveRoute(straightRoute());
        engine.processGPSLocation(fixAt(coordinateAt(engine, 0.0), 0.4), 0.0); // 0.24 m/s
        QCOMPARE(engine.smoothedSpeed(), 0.0);
        engine.processGPSLocation(fixAt(coordinateAt(engine, 0.0), 0.5), 0.0); // 0.3 m/s
        QVERIFY(std::fabs(engine.smoothedSpeed() - 0.3) < kEps);
    }

    // Fixes stop at 20 m/s: coast for 1.8 s, then brake at 6 m/s², stop by 3.5 s.
    void fixDrought()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = makeRoute({{0.0, 3000.0}}, {0, 1});
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 100.0), 20.0);
        engine.setActiveRoute(route, &start);
        const double dt = 1.0 / 30.0;
        double elapsed = 0.0;
        auto runUntil = [&](double t) {
            while (elapsed + 1e-9 < t) {
                clock.advance(dt);
                elapsed += dt;
                engine.updateTickWithDeltaTime(dt);
            }
        };
        runUntil(1.8);
        QCOMPARE(engine.smoothedSpeed(), 20.0);
        const double coasted = engine.currentRouteDistance() - 100.0;
        QVERIFY(std::fabs(coasted - 36.0) < 0.7);
        runUntil(2.8);
        QVERIFY2(std::fabs(engine.smoothedSpeed() - 14.0) < 6.0 * dt + 1e-6,
                 qPrintable(QString::number(engine.smoothedSpeed())));
        runUntil(3.5);
        QVERIFY(engine.smoothedSpeed() > 9.0);
        runUntil(3.5 + 2 * dt);
        QCOMPARE(engine.smoothedSpeed(), 0.0);
        const double stopped = engine.currentRouteDistance();
        runUntil(5.0);
        QCOMPARE(engine.currentRouteDistance(), stopped);
        QVERIFY(stopped - 100.0 < 20.0 * 3.5);
    }

    // The maneuver ahead stays until the vehicle has reached its point, then the next one follows.
    void stepAdvanceBoundary_data()
    {
        QTest::addColumn<double>("seconds"); // dead reckoning at 10 m/s from 50 m before it
        QTest::addColumn<bool>("advances");
        QTest::newRow("0.1 m before") << 4.99 << false;
        QTest::newRow("just past it") << 5.001 << true;
        QTest::newRow("10 m past it") << 6.0 << true;
    }
    void stepAdvanceBoundary()
    {
        QFETCH(double, seconds);
        QFETCH(bool, advances);
        Rig rig;
        auto &[clock, engine, recorder] = rig;
        rig.start(makeRoute({{0.0, 300.0}, {90.0, 700.0}}, {0, 1, 2}), 250.0, 10.0);
        QCOMPARE(engine.currentStepIndex(), 1u);
        engine.updateTickWithDeltaTime(seconds);
        QCOMPARE(recorder.count('a'), advances ? 1 : 0);
        QCOMPARE(engine.currentStepIndex(), advances ? 2u : 1u);
        if (advances) {
            QCOMPARE(recorder.events[0].index, 2u);
            QCOMPARE(recorder.events[0].distance, engine.remainingDistanceToStep());
        } else {
            QVERIFY(engine.remainingDistanceToStep() > 0.0 && engine.remainingDistanceToStep() < 0.2);
        }
    }

    // Two maneuvers passed within one frame are reported on two ticks, one each.
    void closeManeuversOnePerTick()
    {
        Rig rig;
        auto &[clock, engine, recorder] = rig;
        // Maneuvers at 20 m and 24 m, then the arrival at 300 m.
        rig.start(makeRoute({{0.0, 20.0}, {90.0, 4.0}, {0.0, 276.0}}, {0, 1, 2, 3}), 0.0, 10.0);
        QCOMPARE(engine.currentStepIndex(), 1u);
        engine.updateTickWithDeltaTime(3.0); // to 30 m
        QCOMPARE(recorder.count('a'), 1);
        QCOMPARE(engine.currentStepIndex(), 2u);
        engine.updateTickWithDeltaTime(0.0);
        QCOMPARE(recorder.count('a'), 2);
        QCOMPARE(engine.currentStepIndex(), 3u);
        QCOMPARE(recorder.events[1].index, 3u);
        engine.updateTickWithDeltaTime(0.0);
        QCOMPARE(recorder.count('a'), 2);
    }

    void arrivalRepeatsUntilCleared()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        Recorder recorder(clock);
        engine.setDelegate(&recorder);
        auto route = makeRoute({{0.0, 100.0}}, {0, 1});
        engine.setActiveRoute(route);
        const LocationFix near = fixAt(coordinateAt(engine, 90.0));
        engine.setActiveRoute(route, &near);
        QCOMPARE(engine.currentStepIndex(), 0u); // nothing more than 15 m ahead
        engine.updateTickWithDeltaTime(0.033);
        // The advance to the last step ends the tick: no arrival yet.
        QCOMPARE(recorder.count('a'), 1);
        QCOMPARE(recorder.count('A'), 0);
        engine.updateTickWithDeltaTime(0.033);
        engine.updateTickWithDeltaTime(0.033);
        QCOMPARE(recorder.count('A'), 2);
        recorder.onArrive = [](RouteTrackingEngine *e) { e->clearActiveRoute(); };
        engine.updateTickWithDeltaTime(0.033);
        engine.updateTickWithDeltaTime(0.033);
        QCOMPARE(recorder.count('A'), 3);
        QVERIFY(!engine.hasActiveRoute());
    }

    void arrivalNeedsTheLastStep()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        Recorder recorder(clock);
        engine.setDelegate(&recorder);
        // No steps at all: arrival comes from the distance alone.
        auto bare = makeRoute({{0.0, 100.0}}, {});
        engine.setActiveRoute(bare);
        const LocationFix atEnd = fixAt(coordinateAt(engine, 85.0));
        engine.setActiveRoute(bare, &atEnd);
        engine.updateTickWithDeltaTime(0.033);
        QCOMPARE(recorder.count('A'), 1);
        QCOMPARE(engine.remainingDistanceToStep(), 0.0);
    }

    void headingTurnsTheShortWay_data()
    {
        QTest::addColumn<double>("first");
        QTest::addColumn<double>("second");
        QTest::addColumn<double>("expected");
        // One tick from heading 0 towards `first` gives 18 % of it: 10° and 350°.
        QTest::newRow("10 towards 350") << 10.0 / 0.18 << 350.0 << 6.4;
        QTest::newRow("350 towards 10") << 360.0 - 10.0 / 0.18 << 10.0 << 353.6;
    }
    void headingTurnsTheShortWay()
    {
        QFETCH(double, first);
        QFETCH(double, second);
        QFETCH(double, expected);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        // Loading while moving already turns the heading once.
        auto route1 = makeRoute({{first, 500.0}}, {0, 1});
        const LocationFix moving = fixAt(route1->polyline->coordinates().front(), 10.0);
        engine.setActiveRoute(route1, &moving);
        QVERIFY(std::fabs(engine.currentHeading() - (first > 180 ? 350.0 : 10.0)) < 1e-6);
        // A route loaded standing keeps it; the next fix gets the vehicle moving and one tick turns it.
        auto route2 = makeRoute({{second, 500.0}}, {0, 1});
        const LocationFix standing = fixAt(route2->polyline->coordinates().front(), 0.0);
        engine.setActiveRoute(route2, &standing);
        QVERIFY(std::fabs(engine.currentHeading() - (first > 180 ? 350.0 : 10.0)) < 1e-6);
        engine.processGPSLocation(fixAt(standing.coordinate, 10.0), 0.0);
        engine.updateTickWithDeltaTime(0.033);
        QVERIFY2(std::fabs(engine.currentHeading() - expected) < 1e-6, qPrintable(QString::number(engine.currentHeading())));

        // Standing still freezes the heading.
        auto route = makeRoute({{90.0, 500.0}}, {0, 1});
        const LocationFix still = fixAt(route->polyline->coordinates().front(), 0.0);
        engine.setActiveRoute(route, &still);
        engine.updateTickWithDeltaTime(0.033);
        QVERIFY(std::fabs(engine.currentHeading() - expected) < 1e-6);
    }

    void metricsAlongTheRoute()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = makeRoute({{0.0, 400.0}, {90.0, 600.0}}, {0, 1, 2}, 120.0);
        engine.setActiveRoute(route);
        const double total = engine.totalRouteDistance();
        const LocationFix fix = fixAt(coordinateAt(engine, total / 2), 0.0);
        engine.setActiveRoute(route, &fix);
        engine.updateTickWithDeltaTime(0.033);
        QVERIFY(std::fabs(engine.remainingDuration() - 60.0) < kEps);
        QVERIFY(std::fabs(engine.remainingDistanceToDestination() - total / 2) < kEps);
        QCOMPARE(engine.currentStepIndex(), 2u);
        QCOMPARE(engine.currentRoadStepIndex(), 1u);
        QCOMPARE(engine.currentSegmentIndex(), 1u);
        QVERIFY(geo::distance(engine.currentCoordinate(), coordinateAt(engine, total / 2)) < 0.01);
    }

    // A fix that fits only a stretch far along the line is held: alone it moves nothing; when the
    // following fixes carry on from it, the vehicle really is there.
    void farFixesWaitForAgreement_data()
    {
        QTest::addColumn<QList<double>>("fixes"); // projected progress of fixes 1 s apart
        QTest::addColumn<double>("expected");
        QTest::addColumn<uint>("held");
        // vehicle at 500 m, 15 m/s; the reach of one fix is about 500 + 29 + 35 m
        QTest::newRow("one outlier, then the vehicle again") << QList<double>{1500.0, 530.0} << 507.5 << 0u;
        QTest::newRow("one outlier") << QList<double>{1500.0} << 500.0 << 1u;
        QTest::newRow("two that agree") << QList<double>{1500.0, 1515.0} << 500.0 << 2u;
        QTest::newRow("three that agree") << QList<double>{1500.0, 1515.0, 1530.0} << 1530.0 << 0u;
        QTest::newRow("three that disagree") << QList<double>{1500.0, 2500.0, 1530.0} << 500.0 << 1u;
        QTest::newRow("far behind, three that agree") << QList<double>{200.0, 215.0, 230.0} << 230.0 << 0u;
    }
    void farFixesWaitForAgreement()
    {
        QFETCH(QList<double>, fixes);
        QFETCH(double, expected);
        QFETCH(uint, held);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        Recorder recorder(clock);
        engine.setDelegate(&recorder);
        auto route = makeRoute({{0.0, 3000.0}}, {0, 1});
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 500.0), 15.0);
        engine.setActiveRoute(route, &start);
        for (double p : fixes) {
            clock.advance(1.0);
            engine.processGPSLocation(fixAt(coordinateAt(engine, p), 15.0), 0.0);
        }
        QVERIFY2(std::fabs(engine.currentRouteDistance() - expected) < 1e-6,
                 qPrintable(QString::number(engine.currentRouteDistance())));
        QCOMPARE(engine.heldFixCount(), held);
        QCOMPARE(engine.isConfirmedOnRoute(), held == 0);
        QCOMPARE(recorder.count('o'), 0);
    }

    // Fixes that each go back a little do not walk the progress back: by the allowance in total,
    // then only once three of them agree on the vehicle being further back.
    void progressGoesBackByTheAllowanceInTotal()
    {
        Rig rig;
        auto &[clock, engine, recorder] = rig;
        rig.start(makeRoute({{0.0, 3000.0}}, {0, 1}), 1000.0, 1.0);
        // Accuracy 5 m: threshold and allowance 35 m.
        const double floor = 1000.0 - 35.0;
        for (double p : {980.0, 960.0, 945.0, 925.0, 910.0}) {
            clock.advance(1.0);
            engine.processGPSLocation(fixAt(coordinateAt(engine, p), 1.0), 0.0);
            QVERIFY2(engine.currentRouteDistance() >= floor - 1e-6,
                     qPrintable(QStringLiteral("%1: %2").arg(p).arg(engine.currentRouteDistance())));
        }
        // The last two beyond the threshold of the floor are held; the third that agrees moves it.
        QCOMPARE(engine.heldFixCount(), 2u);
        clock.advance(1.0);
        engine.processGPSLocation(fixAt(coordinateAt(engine, 895.0), 1.0), 0.0);
        QCOMPARE(engine.heldFixCount(), 0u);
        QVERIFY2(engine.currentRouteDistance() < floor - 10.0, qPrintable(QString::number(engine.currentRouteDistance())));
        QCOMPARE(recorder.count('o'), 0);
    }

    // Out 600 m east, across 8 m to the other carriageway, 600 m back west. On the way back the
    // fixes lie 2 m from the way out and 6 m from the way back: the direction of travel (the
    // course, or the movement between fixes) keeps the progress on the way back.
    void directionOfTravelOnARoadDrivenBothWays_data()
    {
        QTest::addColumn<bool>("course");
        QTest::newRow("course") << true;
        QTest::newRow("movement between fixes") << false;
    }
    void directionOfTravelOnARoadDrivenBothWays()
    {
        QFETCH(bool, course);
        Rig rig;
        auto &[clock, engine, recorder] = rig;
        auto route = makeRoute({{90.0, 600.0}, {180.0, 8.0}, {270.0, 600.0}}, {0, 1, 2, 3});
        engine.setActiveRoute(route);
        const double speed = 14.0;
        double truth = 0.0;
        auto fix = [&] {
            // Beside the line towards the way out while on the way back (right of travel).
            const double lateral = truth > 608.0 ? 6.0 : 0.0;
            LocationFix f = fixAt(coordinateAt(engine, truth, lateral), speed);
            f.course = course ? (truth < 600.0 ? 90.0 : truth < 608.0 ? 180.0 : 270.0) : -1.0;
            return f;
        };
        const LocationFix start = fix();
        engine.setActiveRoute(route, &start);
        double worst = 0.0;
        for (int second = 1; truth < 1150.0; ++second) {
            for (int f = 0; f < 30; ++f) {
                clock.advance(1.0 / 30.0);
                truth += speed / 30.0;
                engine.updateTickWithDeltaTime(1.0 / 30.0);
            }
            engine.processGPSLocation(fix(), -1.0);
            if (truth > 608.0)
                worst = std::max(worst, std::fabs(engine.currentRouteDistance() - truth));
        }
        QVERIFY2(worst < 20.0, qPrintable(QString::number(worst)));
        QCOMPARE(recorder.count('o'), 0);
        QCOMPARE(engine.currentStepIndex(), 3u);
        QVERIFY(engine.travelBearing() > 180.0 && engine.travelBearing() < 360.0);
    }

    // Driving the route backwards against the course: it goes back by the allowance and no
    // further, and the fixes count as off the route.
    void againstTheCourseIsOffTheRoute()
    {
        Rig rig;
        auto &[clock, engine, recorder] = rig;
        rig.start(makeRoute({{0.0, 3000.0}}, {0, 1}), 1000.0, 12.0, 0.0);
        double truth = 1000.0;
        for (int second = 1; second <= 11; ++second) {
            clock.advance(1.0);
            truth -= 12.0;
            LocationFix f = fixAt(coordinateAt(engine, truth), 12.0);
            f.course = 180.0;
            engine.processGPSLocation(f, -1.0);
            engine.updateTickWithDeltaTime(0.0);
            QVERIFY(engine.currentRouteDistance() >= 1000.0 - 35.0 - 1e-6);
        }
        QVERIFY(!engine.isConfirmedOnRoute());
        QCOMPARE(recorder.count('o'), 1);
    }

    // An outlier beside the far side of a loop: no maneuver is passed, the marker stays.
    void outlierNearALaterStretchSkipsNoStep()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        Recorder recorder(clock);
        engine.setDelegate(&recorder);
        // Up 400 m, across 60 m, down 400 m: maneuvers at both corners and on the way down.
        auto route = makeRoute({{0.0, 400.0}, {90.0, 60.0}, {180.0, 200.0}, {180.0, 200.0}}, {0, 1, 2, 3, 4});
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 100.0), 12.0);
        engine.setActiveRoute(route, &start);
        double truth = 100.0;
        for (int second = 1; second <= 10; ++second) {
            for (int f = 0; f < 30; ++f) {
                clock.advance(1.0 / 30.0);
                truth += 12.0 / 30.0;
                engine.updateTickWithDeltaTime(1.0 / 30.0);
            }
            // At 5 s one fix lands on the way down (progress about 760 m), 55 m to the side.
            const Coordinate c = second == 5 ? coordinateAt(engine, 860.0 - truth + 100.0, -5.0) : coordinateAt(engine, truth);
            engine.processGPSLocation(fixAt(c, 12.0, 20.0), 0.0);
            QVERIFY2(std::fabs(engine.currentRouteDistance() - truth) < 20.0,
                     qPrintable(QStringLiteral("%1 s: %2").arg(second).arg(engine.currentRouteDistance())));
        }
        QCOMPARE(recorder.count('a'), 0);
        QCOMPARE(recorder.count('o'), 0);
        QCOMPARE(engine.currentStepIndex(), 1u);
    }

    // After a long gap the first fix is believed at once: the vehicle had the time to get there.
    void fixAfterALongGapIsAccepted()
    {
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = makeRoute({{0.0, 3000.0}}, {0, 1});
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 500.0), 15.0);
        engine.setActiveRoute(route, &start);
        for (int i = 0; i < 30 * 30; ++i) {
            clock.advance(1.0 / 30.0);
            engine.updateTickWithDeltaTime(1.0 / 30.0);
        }
        QVERIFY(engine.currentRouteDistance() < 560.0); // stopped after 3.5 s
        engine.processGPSLocation(fixAt(coordinateAt(engine, 950.0), 15.0), 0.0);
        QVERIFY(std::fabs(engine.currentRouteDistance() - 950.0) < 1e-6);
        QCOMPARE(engine.heldFixCount(), 0u);
    }

    // Fixes stop: in a tunnel the marker coasts on at the last speed to the tunnel's end + 100 m
    // or for 90 s; elsewhere it stops as before.
    void coastingThroughATunnel_data()
    {
        QTest::addColumn<double>("tunnelStart");
        QTest::addColumn<double>("tunnelEnd");
        QTest::addColumn<double>("drought"); // seconds without fixes, from progress 1000 at 20 m/s
        QTest::addColumn<double>("expected");
        QTest::newRow("30 s through a 600 m tunnel") << 1000.0 << 1600.0 << 30.0 << 1600.0;
        QTest::newRow("fixes fade 40 m before the portal") << 1040.0 << 1600.0 << 30.0 << 1600.0;
        QTest::newRow("no fix after the exit: end + 100 m") << 1000.0 << 1600.0 << 60.0 << 1700.0;
        QTest::newRow("a 3 km tunnel: 90 s") << 900.0 << 4900.0 << 120.0 << 2800.0;
        QTest::newRow("no tunnel: the usual stop") << 2000.0 << 2600.0 << 30.0 << -1.0;
        QTest::newRow("tunnel passed already") << 500.0 << 990.0 << 30.0 << -1.0;
    }
    void coastingThroughATunnel()
    {
        QFETCH(double, tunnelStart);
        QFETCH(double, tunnelEnd);
        QFETCH(double, drought);
        QFETCH(double, expected);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        auto route = makeRoute({{0.0, 5000.0}}, {0, 1});
        route->tunnels = {{tunnelStart, tunnelEnd}};
        engine.setActiveRoute(route);
        const LocationFix start = fixAt(coordinateAt(engine, 1000.0), 20.0);
        engine.setActiveRoute(route, &start);
        for (int i = 0; i < int(drought * 30.0); ++i) {
            clock.advance(1.0 / 30.0);
            engine.updateTickWithDeltaTime(1.0 / 30.0);
        }
        if (expected < 0) { // coasting 1.8 s, then braking at 6 m/s²
            QVERIFY2(engine.currentRouteDistance() < 1000.0 + 20.0 * 3.5, qPrintable(QString::number(engine.currentRouteDistance())));
            QCOMPARE(engine.smoothedSpeed(), 0.0);
        } else {
            QVERIFY2(std::fabs(engine.currentRouteDistance() - expected) < 1.0,
                     qPrintable(QString::number(engine.currentRouteDistance())));
        }
    }

    // The wall clock set back or forward by an hour in the middle of a drive changes nothing.
    void wallClockStepChangesNothing_data()
    {
        QTest::addColumn<double>("step");
        QTest::newRow("back 1 h") << -3600.0;
        QTest::newRow("forward 1 h") << 3600.0;
    }
    void wallClockStepChangesNothing()
    {
        QFETCH(double, step);
        auto drive = [](double wallStep) {
            FakeClock clock;
            RouteTrackingEngine engine(clock);
            auto route = makeRoute({{0.0, 600.0}, {90.0, 600.0}, {0.0, 600.0}}, {0, 1, 2, 3});
            engine.setActiveRoute(route);
            const LocationFix start = fixAt(coordinateAt(engine, 0.0), 15.0);
            engine.setActiveRoute(route, &start);
            QList<double> trace;
            double truth = 0.0;
            for (int frame = 1; frame <= 30 * 140 && engine.hasActiveRoute(); ++frame) {
                clock.advance(1.0 / 30.0);
                if (frame == 30 * 40 + 10)
                    clock.stepWallClock(wallStep);
                truth = std::min(truth + 15.0 / 30.0, engine.totalRouteDistance());
                // Fixes once a second, with a gap of 6 s across the step and 100 m off the line
                // for 8 s later on.
                const int second = frame / 30;
                if (frame % 30 == 0 && (second < 38 || second > 44)) {
                    const double lateral = second >= 60 && second < 68 ? 100.0 : 0.0;
                    engine.processGPSLocation(fixAt(coordinateAt(engine, truth, lateral), 15.0), 0.0);
                }
                engine.updateTickWithDeltaTime(1.0 / 30.0);
                trace << engine.currentRouteDistance() << double(engine.currentStepIndex())
                      << double(engine.offRouteConsecutiveCount());
            }
            return trace;
        };
        const QList<double> plain = drive(0.0);
        const QList<double> stepped = drive(step);
        QCOMPARE(stepped.size(), plain.size());
        QVERIFY(stepped == plain);
    }

    // Each maneuver at its place along the line: from the answer's point index, or projected
    // forward from the maneuver before, never back onto a stretch passed earlier.
    void stepPlacesOnARoadDrivenTwice_data()
    {
        QTest::addColumn<bool>("withIndex");
        QTest::newRow("point indices from the answer") << true;
        QTest::newRow("older file: forward projection") << false;
    }
    void stepPlacesOnARoadDrivenTwice()
    {
        QFETCH(bool, withIndex);
        FakeClock clock;
        RouteTrackingEngine engine(clock);
        // Out 300 m north with a vertex at 150, a U-turn, back down the same points.
        auto route = makeRoute({{0.0, 150.0}, {0.0, 150.0}, {180.0, 150.0}, {180.0, 150.0}}, {0, 2, 3, 4});
        // A maneuver on the way back at the midpoint, which the way out passes too.
        auto steps = std::make_shared<ManeuverStepList>(*route->steps);
        const std::vector<int> vertices{0, 2, 3, 4};
        for (std::size_t i = 0; i < steps->size(); ++i) {
            auto copy = std::make_shared<ManeuverStep>(*(*steps)[i]);
            copy->shapeIndex = withIndex ? vertices[i] : -1;
            (*steps)[i] = copy;
        }
        route->steps = steps;
        engine.setActiveRoute(route);
        QCOMPARE(engine.stepCount(), 4u);
        const RouteSegment *s = engine.segments();
        QCOMPARE(engine.stepProgress()[1], s[2].startDistance);
        QVERIFY(std::fabs(engine.stepProgress()[2] - s[3].startDistance) < 1e-6);
        QVERIFY(engine.stepProgress()[2] > 400.0);
    }
};

TREVALO_TEST(TrackingEngineTest)
#include "test_tracking.moc"
