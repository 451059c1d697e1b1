/*
 * Checks the geographic arithmetic: map points, ground distances, tile numbers, encoded polylines,
 * angles, and the index that tells whether a coordinate lies near a line. Most slots compare with
 * known numbers or turn a value there and back. The index is instead compared with a plain search
 * over the line's segments, probe by probe, and its size is held to a bound that grows with the
 * line's length.
 */
#include "common/testregistry.h"

#include "platform/geo.h"
#include "platform/lineindex.h"

#include <QTest>
#include <algorithm>
#include <cmath>

class GeoTest : public QObject {
    Q_OBJECT
private slots:
    // A line with long straight segments (a gap in a recorded track): the index answers as a
    // search of every segment would, and keeps about one entry per cell the line crosses.
    void lineIndexLongSegments_data()
    {
        QTest::addColumn<QList<Coordinate>>("line");
        QTest::newRow("diagonal, 480 km") << QList<Coordinate>{{45.4642, 9.19}, {41.9028, 12.4964}};
        QTest::newRow("steep") << QList<Coordinate>{{45.0, 9.0}, {47.0, 9.01}};
        QTest::newRow("flat") << QList<Coordinate>{{45.0, 9.0}, {45.001, 12.0}};
        // Longitude first falls, then rises, so segments run both ways along x. The last one is
        // about 97 m long, shorter than the 150 m limit, unlike the others.
        QTest::newRow("west, then back south-east")
            << QList<Coordinate>{{52.52, 13.405}, {48.8566, 2.3522}, {45.4642, 9.19}, {45.4650, 9.1905}};
    }
    void lineIndexLongSegments()
    {
        QFETCH(QList<Coordinate>, line);
        std::vector<MapPoint> points;
        double meters = 0;
        for (qsizetype i = 0; i < line.size(); ++i) {
            points.push_back(geo::mapPointForCoordinate(line[i]));
            if (i > 0)
                meters += geo::distance(line[i - 1], line[i]);
        }
        constexpr double kNear = 150.0;
        const LineIndex index(points, kNear);
        // For a line of 480 km the bound is 4 * 480000 / 150 + 10 = 12810 entries. An index that
        // filled the whole box around a diagonal would hold millions.
        QVERIFY2(index.entryCount() < 4 * meters / kNear + 10, qPrintable(QString::number(index.entryCount())));

        // The reference answer: the distance in metres from a map point to the closest segment,
        // found by trying them all.
        auto distanceToLine = [&](const MapPoint &p, double perMeter) {
            double best = INFINITY;
            for (std::size_t i = 0; i + 1 < points.size(); ++i) {
                const MapPoint a = points[i], b = points[i + 1];
                const double dx = b.x - a.x, dy = b.y - a.y;
                // The clamp keeps the foot of the perpendicular on the segment. From (0,0) to
                // (10,0) with p at (13,4), t is 1.3 and becomes 1, so the distance is 5, not 4.
                // Two equal neighbouring points would divide by zero; the rows have none.
                const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
                best = std::min(best, std::hypot(a.x + t * dx - p.x, a.y + t * dy - p.y) / perMeter);
            }
            return best;
        };
        // Probes beside every segment, at distances on both sides of the limit.
        int near = 0, far = 0;
        for (std::size_t i = 0; i + 1 < points.size(); ++i) {
            const MapPoint a = points[i], b = points[i + 1];
            const double length = std::hypot(b.x - a.x, b.y - a.y);
            for (int k = 0; k <= 200; ++k) {
                // Steps from 0 to 1 inclusive, so both ends of the segment are probed, where the
                // index has to join one segment to the next.
                const double t = k / 200.0;
                const MapPoint on{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)};
                const double perMeter = geo::mapPointsPerMeterAtLatitude(geo::coordinateForMapPoint(on).latitude);
                for (const double offset : {-300.0, -151.0, -149.0, -60.0, 0.0, 60.0, 149.0, 151.0, 300.0}) {
                    // Moves the probe at right angles to the segment. On one that runs due east,
                    // an offset of 60 puts it 60 m south, since y grows southward.
                    const MapPoint p{on.x - (b.y - a.y) / length * offset * perMeter, on.y + (b.x - a.x) / length * offset * perMeter};
                    const Coordinate c = geo::coordinateForMapPoint(p);
                    // The truth is measured again from the coordinate the index receives, not
                    // taken from the offset: near a bend another segment may be closer, and the
                    // scale changes with latitude.
                    const double truth = distanceToLine(geo::mapPointForCoordinate(c), geo::mapPointsPerMeterAtLatitude(c.latitude));
                    // Within a centimetre of the limit, rounding alone could tip either answer.
                    if (std::abs(truth - kNear) < 0.01)
                        continue;
                    QCOMPARE(index.isNear(c, kNear), truth <= kNear);
                    // The conditional yields the chosen variable itself, so the increment lands in
                    // near or in far.
                    ++(truth <= kNear ? near : far);
                }
            }
        }
        // Guards against a run whose probes all fell on one side, which an index with a constant
        // answer would pass.
        QVERIFY(near > 0 && far > 0);
    }

    void mapPointRoundTrip_data()
    {
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::newRow("milano") << 45.4642 << 9.19;
        QTest::newRow("equator-antimeridian") << 0.0 << -179.999;
        QTest::newRow("south") << -33.8688 << 151.2093;
        QTest::newRow("far-north") << 84.9 << 10.0;
    }
    void mapPointRoundTrip()
    {
        QFETCH(double, lat);
        QFETCH(double, lon);
        const MapPoint p = geo::mapPointForCoordinate({lat, lon});
        const Coordinate back = geo::coordinateForMapPoint(p);
        // A billionth of a degree is about a tenth of a millimetre on the ground.
        QVERIFY(std::abs(back.latitude - lat) < 1e-9);
        QVERIFY(std::abs(back.longitude - lon) < 1e-9);
    }

    void mapPointAxes()
    {
        // x grows eastward, y southward; the origin is the north-west corner.
        const MapPoint a = geo::mapPointForCoordinate({45.0, 9.0});
        const MapPoint east = geo::mapPointForCoordinate({45.0, 9.1});
        const MapPoint south = geo::mapPointForCoordinate({44.9, 9.0});
        QVERIFY(east.x > a.x);
        QVERIFY(south.y > a.y);
        const MapPoint centre = geo::mapPointForCoordinate({0.0, 0.0});
        QCOMPARE(centre.x, geo::kMapPointWorldSize / 2);
        QVERIFY(std::abs(centre.y - geo::kMapPointWorldSize / 2) < 1e-6);
    }

    void groundDistanceAgreesWithGreatCircle()
    {
        const Coordinate a{45.4642, 9.19};
        for (double bearing : {0.0, 45.0, 90.0, 200.0}) {
            const Coordinate b = geo::destinationPoint(a, bearing, 1000.0);
            QVERIFY(std::abs(geo::distance(a, b) - 1000.0) < 0.01);
            // The map route gets a wider tolerance, half a metre against a centimetre, because the
            // map's scale varies between the two points.
            const double viaMap = geo::metersBetweenMapPoints(geo::mapPointForCoordinate(a), geo::mapPointForCoordinate(b));
            QVERIFY2(std::abs(viaMap - 1000.0) < 0.5, qPrintable(QString::number(viaMap)));
            // For bearing 0 the computed value may come out just under 360; the wrapped difference
            // is still almost zero, where a subtraction would give nearly 360.
            QVERIFY(std::abs(geo::angleDifference(geo::initialBearing(a, b), bearing)) < 1e-6);
        }
    }

    void tiles()
    {
        // Milano cathedral at zoom 17.
        const geo::TileXY t = geo::tileForCoordinate({45.4642, 9.19}, 17);
        // The column is rounded down: (9.19 + 180) / 360 * 131072 is about 68881.98.
        QCOMPARE(t.x, 68881);
        QCOMPARE(t.y, 46909);
        const geo::TileXY z0 = geo::tileForCoordinate({89.9, 179.9999}, 0);
        // Latitude 89.9 lies beyond the top of the square map, where the formula gives a row of
        // about -0.62, so the result has to be held at 0.
        QCOMPARE(z0.x, 0);
        QCOMPARE(z0.y, 0);
        const Coordinate nw = geo::coordinateForTile(t.x, t.y, 17);
        QVERIFY(nw.latitude >= 45.4642 && nw.longitude <= 9.19);
    }

    void polylinePrecision6()
    {
        // (38.5, -120.2) and (40.7, -120.95) at precision 1e6.
        const auto points = geo::decodePolyline("_izlhA~rlgdF_{geC~ywl@", 1e6);
        // Points after the first are stored as differences: 38.5 + 2.2 = 40.7 and -120.2 - 0.75 =
        // -120.95.
        QCOMPARE(points.size(), size_t(2));
        QCOMPARE(points[0].latitude, 38.5);
        QCOMPARE(points[0].longitude, -120.2);
        QCOMPARE(points[1].latitude, 40.7);
        QCOMPARE(points[1].longitude, -120.95);
    }

    void polylineEdges()
    {
        QVERIFY(geo::decodePolyline("", 1e6).empty());
        // Precision 1e5 classic example.
        const auto five = geo::decodePolyline("_p~iF~ps|U_ulLnnqC_mqNvxq`@", 1e5);
        QCOMPARE(five.size(), size_t(3));
        QCOMPARE(five[2].latitude, 43.252);
        QCOMPARE(five[2].longitude, -126.453);
        // A pair cut short: the latitude of the second point only.
        const auto cut = geo::decodePolyline("_izlhA~rlgdF_{geC", 1e6);
        // The incomplete point is kept with the longitude of the one before it, as if the missing
        // difference were 0.
        QCOMPARE(cut.size(), size_t(2));
        QCOMPARE(cut[1].latitude, 40.7);
        QCOMPARE(cut[1].longitude, -120.2);
        // Long runs of continuation characters and huge values stay defined behaviour.
        const QByteArray garbage = QByteArray(5000, '~') + QByteArray(64, '?') + QByteArray(3000, '~');
        // In this encoding a tilde says that more characters follow and a question mark ends a
        // value of 0. At 5 bits each, 5000 tildes would shift far beyond 64 bits unless the
        // decoder stops shifting.
        const auto junk = geo::decodePolyline(garbage, 1e6);
        QVERIFY(!junk.empty());
    }

    void angles()
    {
        QCOMPARE(geo::normalizeDegrees(-10.0), 350.0);
        QCOMPARE(geo::normalizeDegrees(720.0), 0.0);
        // The difference runs from the first angle to the second by the shorter way, with a sign:
        // 10 - 350 = -340, and a full turn added gives 20.
        QCOMPARE(geo::angleDifference(350.0, 10.0), 20.0);
        QCOMPARE(geo::angleDifference(10.0, 350.0), -20.0);
    }
};

TREVALO_TEST(GeoTest)
#include "test_geo.moc"
