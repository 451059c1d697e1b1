/*
 * Tests the map geometry helpers with known positions: projection to map points and back,
 * distances and bearings, tile numbers, encoded polylines and angle arithmetic. Most checks
 * compare two independent routes to the same answer, such as great-circle distance against
 * distance on the map, or compare with values worked out beforehand. Tolerances are given in the
 * unit of the quantity, so a failure shows how far off the result is.
 */
#include "common/testregistry.h"

#include "platform/geo.h"

#include <QTest>

class GeoTest : public QObject {
    Q_OBJECT
private slots:
    void mapPointRoundTrip_data()
    {
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::newRow("milano") << 45.4642 << 9.19;
        // Just short of the 180 degree line, where a wrong wrap would flip the sign of the
        // longitude.
        QTest::newRow("equator-antimeridian") << 0.0 << -179.999;
        QTest::newRow("south") << -33.8688 << 151.2093;
        // Close to the latitude of about 85.05 degrees where a square Mercator map ends.
        QTest::newRow("far-north") << 84.9 << 10.0;
    }
    void mapPointRoundTrip()
    {
        QFETCH(double, lat);
        QFETCH(double, lon);
        const MapPoint p = geo::mapPointForCoordinate({lat, lon});
        const Coordinate back = geo::coordinateForMapPoint(p);
        // 1e-9 degrees of latitude is about 0.1 mm on the ground.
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
            // The point is made 1000 m away, and the distance back must agree within 1 cm.
            QVERIFY(std::abs(geo::distance(a, b) - 1000.0) < 0.01);
            const double viaMap = geo::metersBetweenMapPoints(geo::mapPointForCoordinate(a), geo::mapPointForCoordinate(b));
            // The looser half metre allows for the map's scale changing with latitude along the
            // line.
            QVERIFY2(std::abs(viaMap - 1000.0) < 0.5, qPrintable(QString::number(viaMap)));
            // Compared through angleDifference because a bearing of 0 may come back as just under
            // 360, and plain subtraction would see a full turn.
            QVERIFY(std::abs(geo::angleDifference(geo::initialBearing(a, b), bearing)) < 1e-6);
        }
    }

    void tiles()
    {
        // Milano cathedral at zoom 17.
        const geo::TileXY t = geo::tileForCoordinate({45.4642, 9.19}, 17);
        // (9.19 + 180) / 360 * 2^17 is about 68881.98, and the fraction is dropped, not rounded.
        QCOMPARE(t.x, 68881);
        QCOMPARE(t.y, 46909);
        // Zoom 0 has a single tile. Latitude 89.9 lies beyond the map's northern edge, so the row
        // must be held at 0 instead of going negative.
        const geo::TileXY z0 = geo::tileForCoordinate({89.9, 179.9999}, 0);
        QCOMPARE(z0.x, 0);
        QCOMPARE(z0.y, 0);
        const Coordinate nw = geo::coordinateForTile(t.x, t.y, 17);
        // A tile's coordinate is its north-west corner, so the point inside lies to the south and
        // east of it.
        QVERIFY(nw.latitude >= 45.4642 && nw.longitude <= 9.19);
    }

    void polylinePrecision6()
    {
        // (38.5, -120.2) and (40.7, -120.95) at precision 1e6.
        const auto points = geo::decodePolyline("_izlhA~rlgdF_{geC~ywl@", 1e6);
        QCOMPARE(points.size(), size_t(2));
        QCOMPARE(points[0].latitude, 38.5);
        QCOMPARE(points[0].longitude, -120.2);
        // Later points are stored as differences: 38.5 + 2.2 gives 40.7, and -120.2 - 0.75 gives
        // -120.95.
        QCOMPARE(points[1].latitude, 40.7);
        QCOMPARE(points[1].longitude, -120.95);
    }

    void polylineEdges()
    {
        QVERIFY(geo::decodePolyline("", 1e6).empty());
        // Precision 1e5 classic example.
        const auto five = geo::decodePolyline("_p~iF~ps|U_ulLnnqC_mqNvxq`@", 1e5);
        QCOMPARE(five.size(), size_t(3));
        // Differences add up over the whole line: the third latitude is 40.7 + 2.552.
        QCOMPARE(five[2].latitude, 43.252);
        QCOMPARE(five[2].longitude, -126.453);
        // A pair cut short: the latitude of the second point only.
        const auto cut = geo::decodePolyline("_izlhA~rlgdF_{geC", 1e6);
        // The half-read point is kept, and its missing longitude difference counts as zero, so it
        // repeats -120.2.
        QCOMPARE(cut.size(), size_t(2));
        QCOMPARE(cut[1].latitude, 40.7);
        QCOMPARE(cut[1].longitude, -120.2);
        // Long runs of continuation characters and huge values stay defined behaviour.
        const QByteArray garbage = QByteArray(5000, '~') + QByteArray(64, '?') + QByteArray(3000, '~');
        const auto junk = geo::decodePolyline(garbage, 1e6);
        // The values themselves don't matter here, only that decoding ends and yields points.
        QVERIFY(!junk.empty());
    }

    void angles()
    {
        // Results fall in the range from 0 up to but not including 360, so two full turns give 0.
        QCOMPARE(geo::normalizeDegrees(-10.0), 350.0);
        QCOMPARE(geo::normalizeDegrees(720.0), 0.0);
        // The result is the signed shortest turn from the first angle to the second: 10 - 350 =
        // -340, which wraps to +20. Swapping the arguments flips the sign.
        QCOMPARE(geo::angleDifference(350.0, 10.0), 20.0);
        QCOMPARE(geo::angleDifference(10.0, 350.0), -20.0);
    }
};

TREVALO_TEST(GeoTest)
#include "test_geo.moc"
