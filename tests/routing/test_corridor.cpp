// Where the via point of a corridor goes, and which routes through it are kept.
#include "common/testregistry.h"

#include "platform/geo.h"
#include "routing/corridor.h"

#include <QTest>
#include <cmath>
#include <limits>

Q_DECLARE_METATYPE(Coordinate)

namespace {
using Legs = QList<QPair<double, double>>; // (bearing, metres)

// A route that runs `legs` (bearing, metres) one after the other from a start, a point every 50 m.
std::shared_ptr<RouteInfo> walk(const Coordinate &start, const Legs &legs, double duration)
{
    std::vector<Coordinate> points{start};
    double length = 0;
    for (const auto &[bearing, meters] : legs) {
        const Coordinate from = points.back();
        for (double d = 50; d <= meters + 1e-6; d += 50)
            points.push_back(geo::destinationPoint(from, bearing, d));
        length += meters;
    }
    auto route = std::make_shared<RouteInfo>();
    route->polyline = std::make_shared<const RoutePolyline>(std::move(points));
    route->totalDistance = length;
    route->totalDuration = duration;
    return route;
}

const Coordinate kStart(43.70, 7.30);
} // namespace

class CorridorTest : public QObject {
    Q_OBJECT
private slots:
    // The points of the recorded detour requests (placed by the recorder on a flat map; ours are
    // on the sphere, a few metres apart), on the side the sign says, at the distance the ratio says.
    void viaPoints_data()
    {
        QTest::addColumn<Coordinate>("from");
        QTest::addColumn<Coordinate>("to");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<Coordinate>("recorded");
        const Coordinate fontvieille(43.7285, 7.414), monteCarlo(43.749, 7.437);
        const Coordinate hills(43.762342, 7.441741), eze(43.716224, 7.351074);
        QTest::newRow("monaco-0.30") << fontvieille << monteCarlo << -0.30 << Coordinate(43.733765, 7.434012);
        QTest::newRow("monaco+0.22") << fontvieille << monteCarlo << 0.22 << Coordinate(43.742406, 7.419258);
        QTest::newRow("monaco+0.45") << fontvieille << monteCarlo << 0.45 << Coordinate(43.746228, 7.412732);
        QTest::newRow("monaco+0.35") << fontvieille << monteCarlo << 0.35 << Coordinate(43.744566, 7.415569);
        QTest::newRow("hills-0.30") << hills << eze << -0.30 << Coordinate(43.758935, 7.377258);
        QTest::newRow("hills+0.22") << hills << eze << 0.22 << Coordinate(43.724872, 7.410450);
        QTest::newRow("hills+0.45") << hills << eze << 0.45 << Coordinate(43.709805, 7.425132);
        QTest::newRow("hills+0.35") << hills << eze << 0.35 << Coordinate(43.716356, 7.418749);
    }
    void viaPoints()
    {
        QFETCH(Coordinate, from);
        QFETCH(Coordinate, to);
        QFETCH(double, ratio);
        QFETCH(Coordinate, recorded);
        const Coordinate via = Corridor::viaPoint(from, to, ratio);
        QVERIFY2(geo::distance(via, recorded) < 5.0, qPrintable(QString::number(geo::distance(via, recorded))));
        const double length = geo::distance(from, to);
        const Coordinate middle = geo::destinationPoint(from, geo::initialBearing(from, to), length / 2);
        QVERIFY(std::abs(geo::distance(middle, via) - std::abs(ratio) * length) < 0.5);
        QCOMPARE(Corridor::offsetMeters(from, to, ratio), std::abs(ratio) * length);
        // Left of the direction of travel for a positive ratio.
        const double turn = geo::angleDifference(geo::initialBearing(middle, to), geo::initialBearing(middle, via));
        QVERIFY(std::abs(std::abs(turn) - 90.0) < 0.5);
        QCOMPARE(turn < 0, ratio > 0);
    }

    void onlyARealOffsetIsADetour()
    {
        QVERIFY(!Corridor::isDetour(0.0));
        QVERIFY(!Corridor::isDetour(-0.0));
        QVERIFY(!Corridor::isDetour(std::numeric_limits<double>::quiet_NaN()));
        QVERIFY(!Corridor::isDetour(std::numeric_limits<double>::infinity()));
        QVERIFY(Corridor::isDetour(0.22));
        QVERIFY(Corridor::isDetour(-0.3));
    }

    // Against a best route of 10 km due east in 600 s.
    void corridorRoutes_data()
    {
        QTest::addColumn<Legs>("legs");
        QTest::addColumn<double>("duration");
        QTest::addColumn<int>("rule"); // 0 OSRM, 1 Valhalla
        QTest::addColumn<int>("outcome");
        QTest::addColumn<double>("overlap");
        const int osrm = 0, valhalla = 1;
        const int added = int(Corridor::Outcome::Added), tooLong = int(Corridor::Outcome::TooLong),
                  overlapping = int(Corridor::Outcome::Overlapping), duplicate = int(Corridor::Outcome::Duplicate);
        // 7.9 or 8.1 km of it on the best route, then 2.1 or 1.9 km away from it to the north.
        QTest::newRow("79 % on it") << Legs{{90, 7900}, {0, 2100}} << 800.0 << osrm << added << 0.79;
        QTest::newRow("81 % on it") << Legs{{90, 8100}, {0, 1900}} << 800.0 << osrm << overlapping << 0.81;
        QTest::newRow("81 % on it, Valhalla") << Legs{{90, 8100}, {0, 1900}} << 800.0 << valhalla << overlapping << 0.81;
        // 1 km north, 10 km east and back south: 12 km, nothing in common but the ends.
        QTest::newRow("other corridor") << Legs{{0, 1000}, {90, 10000}, {180, 1000}} << 900.0 << osrm << added << 0.0;
        // Up to twice the best route's length and no more.
        QTest::newRow("twice as long") << Legs{{0, 5000}, {90, 10000}, {180, 5000}} << 1500.0 << osrm << added << 0.0;
        QTest::newRow("longer than twice") << Legs{{0, 5025}, {90, 10000}, {180, 5025}} << 1500.0 << osrm << tooLong << 0.0;
        // Elsewhere, but as long and as fast as the best: the server's duplicate rules.
        QTest::newRow("same figures, OSRM") << Legs{{0, 100}, {90, 9800}, {180, 100}} << 610.0 << osrm << duplicate << 0.0;
        QTest::newRow("same figures, Valhalla") << Legs{{0, 100}, {90, 9800}, {180, 100}} << 700.0 << valhalla << duplicate << 0.0;
        QTest::newRow("far slower, Valhalla") << Legs{{0, 1000}, {90, 10000}, {180, 1000}} << 1060.0 << valhalla << duplicate
                                              << 0.0;
        QTest::newRow("far slower, OSRM") << Legs{{0, 1000}, {90, 10000}, {180, 1000}} << 1060.0 << osrm << added << 0.0;
    }
    void corridorRoutes()
    {
        QFETCH(Legs, legs);
        QFETCH(double, duration);
        QFETCH(int, rule);
        QFETCH(int, outcome);
        QFETCH(double, overlap);
        const auto best = walk(kStart, {{90, 10000}}, 600);
        const auto corridor = walk(kStart, legs, duration);
        RouteList routes{best};
        const auto verdict = Corridor::addRoute(routes, corridor,
                                                rule == 0 ? Corridor::DuplicateRule::Osrm : Corridor::DuplicateRule::Valhalla);
        QCOMPARE(int(verdict.outcome), outcome);
        // Samples within 20 m of the best route count: a little more than the shared stretch.
        QVERIFY2(verdict.overlap >= overlap && verdict.overlap < overlap + 0.01, qPrintable(QString::number(verdict.overlap)));
        QCOMPARE(routes.size(), std::size_t(outcome == int(Corridor::Outcome::Added) ? 2 : 1));
        QCOMPARE(routes.front(), best);
    }

    void overlapWithoutLines()
    {
        const auto line = walk(kStart, {{90, 1000}}, 60);
        RouteInfo bare;
        QCOMPARE(Corridor::overlapShare(bare, *line), 0.0);
        QCOMPARE(Corridor::overlapShare(*line, bare), 0.0);
        QCOMPARE(Corridor::overlapShare(*line, *line), 1.0);
    }
};

TREVALO_TEST(CorridorTest)
#include "test_corridor.moc"
