/*
 * Checks which map tiles are picked for loading in advance, along a route's polyline and straight
 * ahead of a position on a heading. The route tests build a straight line of known length, so the
 * place of a sample follows from its distance alone. Samples come 130 m apart, and each one is
 * turned into tiles at up to three zooms. Tile lists are compared first as sets of z/x/y names,
 * which ignore order and repeats, then by size, so a tile listed twice makes the counts differ.
 */
#include "common/testregistry.h"
#include "tiles/tileprefetchplan.h"
#include "tiles/tiletesthelpers.h"

#include "platform/geo.h"

#include <QTest>

namespace {
const Coordinate kMilano{45.4642, 9.19};

// Names the one tile holding `c` at each zoom; being a set, the result can be merged with others
// without counting shared tiles twice.
QSet<QString> tilesAt(const Coordinate &c, std::initializer_list<int> zooms)
{
    QSet<QString> names;
    for (int z : zooms) {
        const geo::TileXY t = geo::tileForCoordinate(c, z);
        names.insert(tileName(tilePath(z, t.x, t.y)));
    }
    return names;
}

// Derives the running distances from the points themselves, while `total` stays separate so that a
// test can let it disagree with the geometry.
std::vector<TilePrefetchPlan::RouteSample> samplesOf(const std::vector<MapPoint> &points, double total, double current,
                                                     double lookahead)
{
    return TilePrefetchPlan::routeSamples(points, TilePrefetchPlan::cumulativeDistances(points), total, current, lookahead);
}

QList<double> distancesOf(const std::vector<TilePrefetchPlan::RouteSample> &samples)
{
    QList<double> d;
    for (const auto &s : samples)
        d << s.distance;
    return d;
}
} // namespace

class TilePrefetchPlanTest : public QObject {
    Q_OBJECT
private slots:
    void routeExampleNearTheEnd()
    {
        // 2500-m route, 2000 m driven, 3500 m look-ahead: the end of the route bounds the samples.
        const auto route = straightRoute(kMilano, 0.0, 2500.0);
        const auto samples = samplesOf(route->polyline->points(), 2500.0, 2000.0, 3500.0);
        // The range ends at min(2000 + 3500, 2500) = 2500, so 2390 is the last step of 130; the
        // next, 2520, would pass it.
        QCOMPARE(distancesOf(samples), (QList<double>{2000, 2130, 2260, 2390}));
        QSet<QString> expected;
        for (const auto &s : samples) {
            const Coordinate truth = geo::destinationPoint(kMilano, 0.0, s.distance);
            QVERIFY2(geo::distance(truth, s.coordinate) < 1.0, qPrintable(QString::number(s.distance)));
            expected += tilesAt(truth, {17, 16, 15}); // all within 1800 m of the start
        }
        const auto tiles = TilePrefetchPlan::tilesAlongRoute(route->polyline->points(), 2500.0, 2000.0, 3500.0);
        QCOMPARE(tileNames(tiles), expected);
        QCOMPARE(int(tiles.size()), int(expected.size())); // each tile once
    }

    void sampleRange_data()
    {
        QTest::addColumn<double>("geometry");
        QTest::addColumn<double>("total");
        QTest::addColumn<double>("current");
        QTest::addColumn<double>("lookahead");
        QTest::addColumn<QList<double>>("expected");
        // The clamp has to come before the look-ahead is added: from 0 the range ends at 300 and
        // keeps 260, while -50 + 300 = 250 would lose it.
        QTest::newRow("negative distance counts as 0") << 2500.0 << 2500.0 << -50.0 << 300.0 << QList<double>{0, 130, 260};
        QTest::newRow("end is inclusive") << 2500.0 << 2500.0 << 0.0 << 260.0 << QList<double>{0, 130, 260};
        QTest::newRow("at the end") << 2500.0 << 2500.0 << 2500.0 << 3500.0 << QList<double>{};
        QTest::newRow("past the end") << 2500.0 << 2500.0 << 2600.0 << 3500.0 << QList<double>{};
        QTest::newRow("no look-ahead") << 2500.0 << 2500.0 << 100.0 << 0.0 << QList<double>{};
        // The shorter length wins: 520 is within 900 but past the 500 m of points.
        QTest::newRow("server length beyond the geometry")
            << 500.0 << 900.0 << 0.0 << 4000.0 << QList<double>{0, 130, 260, 390};
    }
    void sampleRange()
    {
        QFETCH(double, geometry);
        QFETCH(double, total);
        QFETCH(double, current);
        QFETCH(double, lookahead);
        QFETCH(QList<double>, expected);
        const auto route = straightRoute(kMilano, 90.0, geometry);
        QCOMPARE(distancesOf(samplesOf(route->polyline->points(), total, current, lookahead)), expected);
    }

    void zoomsThinOutWithDistance()
    {
        // With points every 37 m none of the 31 samples falls on one, so each is interpolated
        // inside a segment.
        const auto route = straightRoute(kMilano, 45.0, 6000.0, 37.0);
        const auto &points = route->polyline->points();
        const auto samples = samplesOf(points, 6000.0, 1000.0, 4000.0);
        QCOMPARE(samples.size(), std::size_t(31)); // 1000 ... 4900
        QSet<QString> expected;
        for (const auto &s : samples) {
            // The zoom limits count from the current position, not from the route's start: zoom 17
            // ends with the sample at 1690 m, zoom 16 with 2990, and zoom 15 goes on to 3900.
            const double fromStart = s.distance - 1000.0;
            if (fromStart <= 1800.0)
                expected += tilesAt(s.coordinate, {17});
            if (fromStart <= 3000.0)
                expected += tilesAt(s.coordinate, {16});
            expected += tilesAt(s.coordinate, {15});
        }
        const auto tiles = TilePrefetchPlan::tilesAlongRoute(points, 6000.0, 1000.0, 4000.0);
        QCOMPARE(tileNames(tiles), expected);
        QCOMPARE(int(tiles.size()), int(expected.size()));
    }

    void degenerateGeometry()
    {
        const std::vector<MapPoint> none;
        const std::vector<MapPoint> one{geo::mapPointForCoordinate(kMilano)};
        const MapPoint p = geo::mapPointForCoordinate(kMilano);
        // Three points but no length, though a total of 1000 m is claimed.
        const std::vector<MapPoint> sameSpot{p, p, p};
        QVERIFY(TilePrefetchPlan::tilesAlongRoute(none, 1000, 0, 4000).empty());
        QVERIFY(TilePrefetchPlan::tilesAlongRoute(one, 1000, 0, 4000).empty());
        QVERIFY(TilePrefetchPlan::tilesAlongRoute(sameSpot, 1000, 0, 4000).empty());
        // A zero-length segment in the middle is stepped over.
        const auto route = straightRoute(kMilano, 180.0, 400.0);
        std::vector<MapPoint> withRepeat = route->polyline->points();
        // The points now lie at 0, 100, 200, 200, 300 and 400 m, so the sample at 260 comes just
        // after the repeat.
        withRepeat.insert(withRepeat.begin() + 2, withRepeat[2]);
        QCOMPARE(distancesOf(samplesOf(withRepeat, 400, 0, 4000)), (QList<double>{0, 130, 260, 390}));
    }

    void ahead_data()
    {
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::addColumn<double>("heading");
        QTest::newRow("north") << 45.4642 << 9.19 << 0.0;
        QTest::newRow("east") << 45.4642 << 9.19 << 90.0;
        QTest::newRow("south-west") << 41.9 << 12.5 << 225.0;
    }
    void ahead()
    {
        QFETCH(double, lat);
        QFETCH(double, lon);
        QFETCH(double, heading);
        const Coordinate from{lat, lon};
        QSet<QString> expected;
        // Zoom 17 takes a 3 x 3 block around each of the two nearest points. These are 220 m apart
        // and a tile is about 214 m wide at 45.46°, so the blocks overlap and the shared tiles
        // must be listed once.
        for (double d : {160.0, 380.0}) {
            const geo::TileXY c = geo::tileForCoordinate(geo::destinationPoint(from, heading, d), 17);
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    expected.insert(tileName(tilePath(17, c.x + dx, c.y + dy)));
        }
        // At zoom 16 all four distances count, at zoom 15 just the far two, with one tile each.
        for (double d : {160.0, 380.0, 700.0, 1100.0})
            expected += tilesAt(geo::destinationPoint(from, heading, d), {16});
        for (double d : {700.0, 1100.0})
            expected += tilesAt(geo::destinationPoint(from, heading, d), {15});
        const auto tiles = TilePrefetchPlan::tilesAheadOfCoordinate(from, heading);
        QCOMPARE(tileNames(tiles), expected);
        QCOMPARE(int(tiles.size()), int(expected.size()));
    }

    void aheadAtTheEdgeOfTheWorld()
    {
        // Top-left corner: rows and columns -1 do not exist, so the blocks shrink to 2 x 2.
        const auto tiles = TilePrefetchPlan::tilesAheadOfCoordinate({85.0498, -179.9995}, 0.0);
        // Going 160 m north from here already passes the projection's limit near 85.0511°, so the
        // row has to be held at 0 for this set to come out.
        QSet<QString> zoom17;
        for (const TilePath &t : tiles) {
            QVERIFY2(t.x >= 0 && t.y >= 0 && t.x < (1 << t.z) && t.y < (1 << t.z), qPrintable(tileName(t)));
            if (t.z == 17)
                zoom17.insert(tileName(t));
        }
        QCOMPARE(zoom17, (QSet<QString>{"17/0/0", "17/1/0", "17/0/1", "17/1/1"}));
        // An unknown position gives nothing rather than garbage tile numbers.
        QVERIFY(TilePrefetchPlan::tilesAheadOfCoordinate({qQNaN(), 9.0}, 0.0).empty());
    }
};

TREVALO_TEST(TilePrefetchPlanTest)
#include "test_tileprefetchplan.moc"
