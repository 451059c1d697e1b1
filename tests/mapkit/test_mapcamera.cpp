/*
 * Checks the map camera's projection between coordinates and screen points, and the simplification
 * of polylines, on a 1024 by 768 view centred on one fixed place. Expected pixels come from a
 * separate piece of eye-and-ray trigonometry, so the projection is not measured against itself.
 * Helpers at the top build cameras and ground points. The tests then go from single points to
 * round trips, the sky line, tile cover, affine bands and camera interpolation, and end with the
 * line levels. Each test builds its own objects and shares only the constants.
 */
#include "common/testregistry.h"

#include "mapkit/mapcamera.h"
#include "mapkit/polyline.h"
#include "platform/geo.h"

#include <QTest>
#include <cmath>

namespace {
const Coordinate kMilano{45.4642, 9.19};
const QSizeF kScreen{1024, 768};
// Distance from the eye to the screen plane, in points: half the view height over the tangent of
// half a 30° vertical field of view, about 1433.1. A ground length seen straight on at depth d
// spans length * kFocal / d points.
const double kFocal = 384.0 / std::tan(15.0 * geo::kDegToRad);

// The point `east` and `north` metres from `c` in the map's own scale at `c`.
Coordinate offset(const Coordinate &c, double east, double north)
{
    const MapPoint p = geo::mapPointForCoordinate(c);
    const double k = geo::mapPointsPerMeterAtLatitude(c.latitude);
    // Map point y grows southwards, so north is subtracted. The scale is taken once, at c, which
    // keeps the offset planar and comparable with the flat trigonometry below. Tests that need
    // real ground distances use geo::destinationPoint instead.
    return geo::coordinateForMapPoint({p.x + east * k, p.y - north * k});
}

MapCamera camera(double altitude, double pitch, double heading, Coordinate centre = kMilano)
{
    MapCamera c;
    c.centerCoordinate = centre;
    c.altitude = altitude;
    c.pitch = pitch;
    c.heading = heading;
    return c;
}

// Where a ground point `ahead` metres in front of the centre and `right` metres beside it
// appears, from the geometry of an eye `altitude` above the ground and tilted by `pitch`.
QPointF expectedPixel(double altitude, double pitchDeg, double ahead, double right)
{
    const double p = pitchDeg * geo::kDegToRad;
    // A tilted eye stands altitude * tan(pitch) behind the centre, so this is the distance along
    // the ground from the point under the eye. At 550 m and 56° that is 815.4 m, and a point 300 m
    // ahead lies at 1115.4 m.
    const double fromNadir = altitude * std::tan(p) + ahead;
    const double rayAngle = std::atan2(fromNadir, altitude); // from straight down
    // Depth is measured along the view axis, not along the ray, hence the cosine of the angle
    // between them. The sideways shift divides by this value.
    const double depth = std::hypot(fromNadir, altitude) * std::cos(rayAngle - p);
    // Screen y grows downwards, so a ray above the axis gives a smaller y. For the point 300 m
    // ahead the ray is at about 63.75°, 7.75° above the axis, which gives y of about 384 - 195 =
    // 189.
    return {512 + kFocal * right / depth, 384 - kFocal * std::tan(rayAngle - p)};
}
} // namespace

// Qt Test runs the private slots one by one, and a slot with a matching _data slot runs once per
// table row. QFETCH finds columns by name and type, so both must agree with addColumn.
class MapCameraTest : public QObject {
    Q_OBJECT
private slots:
    void knownPointLandsOnExpectedPixel_data()
    {
        QTest::addColumn<double>("altitude");
        QTest::addColumn<double>("pitch");
        QTest::addColumn<double>("heading");
        QTest::addColumn<double>("east");
        QTest::addColumn<double>("north");
        // Worked out by hand for each row: ahead = east * sin(heading) + north * cos(heading),
        // right = east * cos(heading) - north * sin(heading). Facing east, a point 300 m east and
        // 50 m north is 300 ahead and 50 to the left, so right is -50.
        QTest::addColumn<double>("ahead"); // the same point in the camera's frame
        QTest::addColumn<double>("right");
        QTest::newRow("flat east") << 1200.0 << 0.0 << 0.0 << 100.0 << 0.0 << 0.0 << 100.0;
        QTest::newRow("flat north-west") << 1200.0 << 0.0 << 0.0 << -150.0 << 200.0 << 200.0 << -150.0;
        QTest::newRow("flat facing east, point north") << 1200.0 << 0.0 << 90.0 << 0.0 << 100.0 << 0.0 << -100.0;
        QTest::newRow("flat facing east, point east") << 1200.0 << 0.0 << 90.0 << 100.0 << 0.0 << 100.0 << 0.0;
        QTest::newRow("pitched ahead") << 550.0 << 56.0 << 0.0 << 0.0 << 300.0 << 300.0 << 0.0;
        QTest::newRow("pitched behind") << 550.0 << 56.0 << 0.0 << 0.0 << -200.0 << -200.0 << 0.0;
        QTest::newRow("pitched beside") << 550.0 << 56.0 << 0.0 << 100.0 << 0.0 << 0.0 << 100.0;
        QTest::newRow("pitched facing east") << 550.0 << 56.0 << 90.0 << 300.0 << 50.0 << 300.0 << -50.0;
        QTest::newRow("pitched facing south-west") << 720.0 << 56.0 << 225.0 << -100.0 << -100.0 << 141.42135623730951 << 0.0;
    }
    void knownPointLandsOnExpectedPixel()
    {
        QFETCH(double, altitude);
        QFETCH(double, pitch);
        QFETCH(double, heading);
        QFETCH(double, east);
        QFETCH(double, north);
        QFETCH(double, ahead);
        QFETCH(double, right);
        const MapProjection proj(camera(altitude, pitch, heading), kScreen);
        const Coordinate c = offset(kMilano, east, north);
        const QPointF got = proj.pointForCoordinate(c);
        const QPointF want = expectedPixel(altitude, pitch, ahead, right);
        QVERIFY2(QLineF(got, want).length() < 0.01,
                 qPrintable(QStringLiteral("got %1,%2 want %3,%4").arg(got.x()).arg(got.y()).arg(want.x()).arg(want.y())));
        // The way back starts from the computed pixel, not the expected one, so the 1 mm limit
        // tests the inverse alone and takes in none of the 0.01 point allowed above.
        const Coordinate back = proj.coordinateForPoint(got);
        QVERIFY(geo::distance(back, c) < 0.001);
    }

    void streetLevelScale()
    {
        // 1200 m flat: a few city blocks on the screen; 550 m at 56° comparable at the centre.
        const MapProjection flat(camera(1200, 0, 0), kScreen);
        QVERIFY(std::abs(flat.metersPerPoint() - 1200.0 / kFocal) < 1e-9);
        const MapRect r = flat.visibleMapRect();
        const double k = geo::mapPointsPerMeterAtLatitude(kMilano.latitude);
        // 1024 points at 1200 / 1433.1 = 0.837 m each make 857.4 m, and 768 points make 643.1 m.
        // Dividing by k turns map points into metres at the centre's latitude.
        QVERIFY(std::abs(r.width / k - 857.4) < 1.0);
        QVERIFY(std::abs(r.height / k - 643.1) < 1.0);
        const MapProjection pitched(camera(550, 56, 0), kScreen);
        // The eye is 550 / cos(56°) = 983.6 m from the centre along the axis, so a point there
        // covers about 0.69 m.
        QVERIFY(pitched.metersPerPoint() > 0.5 && pitched.metersPerPoint() < 0.9);
    }

    void roundTripAcrossTheGround_data()
    {
        QTest::addColumn<double>("altitude");
        QTest::addColumn<double>("pitch");
        QTest::addColumn<double>("heading");
        QTest::newRow("flat") << 1200.0 << 0.0 << 0.0;
        QTest::newRow("flat rotated") << 1350.0 << 0.0 << 311.0;
        QTest::newRow("cockpit") << 489.0 << 56.0 << 123.0;
        QTest::newRow("steep") << 3000.0 << 75.0 << 10.0;
        QTest::newRow("country") << 900000.0 << 30.0 << 0.0;
    }
    void roundTripAcrossTheGround()
    {
        QFETCH(double, altitude);
        QFETCH(double, pitch);
        QFETCH(double, heading);
        const MapProjection proj(camera(altitude, pitch, heading), kScreen);
        // Starts one point below the sky line, because points above it have no ground. A flat view
        // has a negative sky line, so its grid starts at y = 1.
        const double top = std::max(0.0, proj.skyLineY()) + 1;
        for (int i = 0; i <= 4; ++i) {
            for (int j = 0; j <= 4; ++j) {
                const QPointF pt(1024.0 * i / 4, top + (768.0 - top) * j / 4);
                const Coordinate c = proj.coordinateForPoint(pt);
                QVERIFY2(c.isValid(), qPrintable(QStringLiteral("%1,%2").arg(pt.x()).arg(pt.y())));
                const QPointF back = proj.pointForCoordinate(c);
                QVERIFY2(QLineF(back, pt).length() < 1e-3, qPrintable(QStringLiteral("%1,%2 -> %3,%4")
                                                                          .arg(pt.x()).arg(pt.y()).arg(back.x()).arg(back.y())));
            }
        }
    }

    void skyAboveTheFarLine()
    {
        const MapProjection pitched(camera(550, 56, 0), kScreen);
        // 70° from straight down, 14° above the view's centre.
        QVERIFY(std::abs(pitched.skyLineY() - (384 - kFocal * std::tan(14 * geo::kDegToRad))) < 1e-9);
        // One point either side of the line is enough to show that the change from ground to
        // invalid coordinate happens there, at y of about 26.7.
        QVERIFY(!pitched.coordinateForPoint({512, pitched.skyLineY() - 1}).isValid());
        QVERIFY(pitched.coordinateForPoint({512, pitched.skyLineY() + 1}).isValid());
        // A larger y is lower on the screen, so the fog line lies on visible ground, nearer than
        // the sky line.
        QVERIFY(pitched.fogLineY() > pitched.skyLineY());
        const Coordinate far = offset(kMilano, 0, 5000);
        // 5000 m ahead is about 84.6° from straight down, past the 70° limit. Such a point is
        // reported with a NaN x, which callers must test for, since comparisons with NaN are
        // false.
        QVERIFY(std::isnan(pitched.pointForCoordinate(far).x()));
        const MapProjection flat(camera(1200, 0, 0), kScreen);
        QVERIFY(flat.skyLineY() < 0 && flat.fogLineY() < 0);
        QVERIFY(flat.coordinateForPoint({0, 0}).isValid());
    }

    void cameraFromEye()
    {
        // With the eye right over the centre there is no direction to look in, and the heading
        // must come out as 0.
        const MapCamera above = MapCamera::cameraLookingAtCenterCoordinate(kMilano, kMilano, 550);
        QCOMPARE(above.pitch, 0.0);
        QCOMPARE(above.heading, 0.0);
        QCOMPARE(above.altitude, 550.0);
        const Coordinate south = geo::destinationPoint(kMilano, 180, 1000);
        const MapCamera fromSouth = MapCamera::cameraLookingAtCenterCoordinate(kMilano, south, 1000);
        // 1000 m away and 1000 m up gives atan(1) = 45°. The heading goes through angleDifference
        // because a value just under 360 is as good as 0.
        QVERIFY(std::abs(fromSouth.pitch - 45) < 1e-6);
        QVERIFY(std::abs(geo::angleDifference(fromSouth.heading, 0)) < 1e-6);
        QVERIFY(geo::distance(fromSouth.eyeCoordinate(), south) < 0.5);
        const Coordinate east = geo::destinationPoint(kMilano, 90, 500);
        const MapCamera fromEast = MapCamera::cameraLookingAtCenterCoordinate(kMilano, east, 500);
        QVERIFY(std::abs(fromEast.heading - 270) < 0.01); // great-circle bearing at the eye
    }

    void tilesCoverTheGroundAtTheMatchingZoom_data()
    {
        QTest::addColumn<double>("altitude");
        QTest::addColumn<double>("pitch");
        QTest::addColumn<double>("heading");
        QTest::newRow("flat") << 1200.0 << 0.0 << 0.0;
        QTest::newRow("flat rotated") << 1350.0 << 0.0 << 37.0;
        QTest::newRow("pitched") << 550.0 << 56.0 << 0.0;
        QTest::newRow("pitched rotated") << 720.0 << 56.0 << 250.0;
    }
    void tilesCoverTheGroundAtTheMatchingZoom()
    {
        QFETCH(double, altitude);
        QFETCH(double, pitch);
        QFETCH(double, heading);
        const MapProjection proj(camera(altitude, pitch, heading), kScreen);
        const auto tiles = proj.coveringTiles(19);
        QVERIFY(!tiles.empty());
        QVERIFY2(tiles.size() < 120, qPrintable(QString::number(tiles.size())));
        // Edges are half open, so a point on a shared edge belongs to one tile of a zoom. A miss
        // returns null for the caller to check, as QVERIFY expands to a plain return and cannot be
        // used in a lambda with a result.
        auto tileAt = [&](const MapPoint &p) -> const MapProjection::CoverTile * {
            for (const auto &t : tiles) {
                const double size = geo::kMapPointWorldSize / std::ldexp(1.0, t.z);
                if (p.x >= t.x * size && p.x < (t.x + 1) * size && p.y >= t.y * size && p.y < (t.y + 1) * size)
                    return &t;
            }
            return nullptr;
        };
        const double top = std::max(0.0, proj.skyLineY()) + 1;
        // 99 is above the zooms in use here, so the first row passes and the first tile sets the
        // row's minimum.
        int previousZoom = 99;
        for (int j = 8; j >= 0; --j) { // from the bottom of the view towards the horizon
            int rowZoom = 99;
            for (int i = 0; i <= 8; ++i) {
                const QPointF pt(1023.0 * i / 8, top + (767.0 - top) * j / 8);
                const auto g = proj.mapPointForPoint(pt);
                QVERIFY(g);
                const auto *t = tileAt(*g);
                QVERIFY2(t, qPrintable(QStringLiteral("no tile under %1,%2").arg(pt.x()).arg(pt.y())));
                // Drawn between half and a little over its pixel size where it is nearest.
                const double size = geo::kMapPointWorldSize / std::ldexp(1.0, t->z);
                // Screen points per map point times the tile's width gives its width on screen,
                // and 256 is its width in pixels. The limit is just over the square root of two,
                // half a zoom step, or about 362 points per tile.
                QVERIFY(proj.pointsPerMapPointAt(*g) * size / 256.0 < 1.415);
                rowZoom = std::min(rowZoom, t->z);
            }
            QVERIFY(rowZoom <= previousZoom); // never finer farther away
            previousZoom = rowZoom;
        }
        // A flat camera has one scale over the whole screen, so a single zoom must serve every
        // tile, whatever the heading.
        if (pitch == 0) {
            for (const auto &t : tiles)
                QCOMPARE(t.z, 17); // street level
        }
    }

    void affineBandsFollowTheProjection_data()
    {
        QTest::addColumn<double>("pitch");
        QTest::addColumn<double>("heading");
        QTest::newRow("flat") << 0.0 << 33.0;
        QTest::newRow("pitched") << 56.0 << 0.0;
        QTest::newRow("steep") << 75.0 << 300.0;
    }
    void affineBandsFollowTheProjection()
    {
        QFETCH(double, pitch);
        QFETCH(double, heading);
        const MapProjection proj(camera(pitch > 0 ? 550 : 1200, pitch, heading), kScreen);
        // Each band replaces the perspective by one affine transform over a strip of rows, so it
        // can only be approximate when the camera is pitched.
        const auto bands = proj.affineBands();
        QVERIFY(!bands.empty());
        if (pitch == 0)
            QCOMPARE(bands.size(), std::size_t(1));
        // Edge to edge from the sky line down, no gap, no overlap.
        QCOMPARE(bands.front().y0, std::max(0, int(std::ceil(proj.skyLineY()))));
        QCOMPARE(bands.back().y1, 768);
        double worst = 0;
        for (std::size_t i = 0; i < bands.size(); ++i) {
            const auto &b = bands[i];
            if (i > 0)
                QCOMPARE(b.y0, bands[i - 1].y1);
            QCOMPARE(b.x0, 0);
            QCOMPARE(b.x1, 1024);
            for (double fx : {0.0, 0.5, 1.0}) {
                for (double fy : {0.0, 0.5, 1.0}) {
                    const QPointF pt(b.x0 + fx * (b.x1 - b.x0), b.y0 + fy * (b.y1 - b.y0));
                    const auto g = proj.mapPointForPoint(pt);
                    QVERIFY(g && b.groundBounds.inset(-1, -1).contains(*g));
                    // The transform expects map points relative to the band's origin, so the
                    // origin must be subtracted first. Sampling corners, edge middles and the
                    // centre catches drift at the seams too.
                    worst = std::max(worst, QLineF(b.transform.map(QPointF(g->x - b.origin.x, g->y - b.origin.y)), pt).length());
                }
            }
        }
        // Without pitch the projection is itself affine, so only rounding error is allowed. With
        // pitch, a band may be off by up to 1.5 points.
        QVERIFY2(worst < (pitch == 0 ? 1e-6 : 1.5), qPrintable(QString::number(worst)));
    }

    void interpolation()
    {
        const MapCamera a = camera(100, 0, 350);
        const MapCamera b = camera(10000, 56, 10, offset(kMilano, 1000, 0));
        const MapCamera mid = mapmath::interpolate(a, b, 0.5);
        // Altitude is blended by ratio, not by difference: halfway from 100 to 10000 is sqrt(100 *
        // 10000) = 1000, where a plain average would give 5050.
        QVERIFY(std::abs(mid.altitude - 1000) < 1e-6);
        QVERIFY(std::abs(geo::angleDifference(mid.heading, 0)) < 1e-9); // the short way round
        QCOMPARE(mid.pitch, 28.0);
        QVERIFY(std::abs(geo::distance(mid.centerCoordinate, offset(kMilano, 500, 0)) < 0.01));
        // The end is compared with the normalized camera, as interpolation returns its result in
        // that form.
        QCOMPARE(mapmath::interpolate(a, b, 1.0), b.normalized());
    }

    void simplifiedLineStaysNearTheLine()
    {
        std::vector<Coordinate> coords;
        // A wave 40 m high, repeating about every 628 m, carries a 3 m jitter. Simplifying should
        // drop the jitter but keep the wave, hence the limits below of fewer than 750 points and
        // more than 10.
        for (int i = 0; i < 3000; ++i)
            coords.push_back(offset(kMilano, i * 5.0, 40.0 * std::sin(i * 0.05) + 3.0 * std::sin(i * 1.7)));
        const Polyline line(coords);
        const double tol = 64.0; // map points, about 9 m here
        const Polyline::Level &level = line.levelForTolerance(tol);
        QVERIFY(level.points.size() < coords.size() / 4);
        QVERIFY(level.points.size() > 10);
        QCOMPARE(level.points.front().x, line.points().front().x);
        QCOMPARE(level.points.back().y, line.points().back().y);
        auto distanceToLevel = [&](const MapPoint &p) {
            double best = 1e300;
            for (std::size_t i = 0; i + 1 < level.points.size(); ++i) {
                const MapPoint &a = level.points[i], &b = level.points[i + 1];
                const double dx = b.x - a.x, dy = b.y - a.y;
                // Clamping keeps the nearest point on the segment itself, not on the endless line
                // through it, which could make a distant segment look close.
                const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
                best = std::min(best, std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy));
            }
            return best;
        };
        for (const MapPoint &p : line.points())
            QVERIFY(distanceToLevel(p) <= 2 * tol);
        // Chunks join end to start and bound their points.
        QCOMPARE(level.chunks.front().begin, std::size_t(0));
        // A chunk's end is the index of its last point, inclusive, and the next chunk begins at
        // that same point. Without the shared point the segment between two chunks would be lost.
        QCOMPARE(level.chunks.back().end, level.points.size() - 1);
        for (std::size_t i = 0; i < level.chunks.size(); ++i) {
            const auto &c = level.chunks[i];
            if (i + 1 < level.chunks.size())
                QCOMPARE(level.chunks[i + 1].begin, c.end);
            for (std::size_t k = c.begin; k <= c.end; ++k)
                QVERIFY(c.bounds.contains(level.points[k]));
        }
        // A tolerance this fine must give back every input point.
        QCOMPARE(line.levelForTolerance(0.5).points.size(), coords.size());
    }
};

// The moc output is included below because a Q_OBJECT class defined in a .cpp file needs its
// generated code in the same translation unit.
TREVALO_TEST(MapCameraTest)
#include "test_mapcamera.moc"
