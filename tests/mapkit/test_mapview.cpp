/*
 * Drives a MapView from outside and checks what it draws and reports: overlay order, pixel
 * positions, camera framing and animation, annotation views, gestures and tile fallback. Each test
 * builds a Fixture, which joins an environment, a recording delegate and a 1024 by 768 map centred
 * on kMilano, then changes the map and compares pixels, projected points or the delegate's records
 * with expected values. Tiles arrive over several frames, so most pixel checks go through
 * settledFrame, which alternates between waiting and rendering. Animation tests advance the
 * environment's clock and then let the event loop run.
 */
#include "common/fixturehttpserver.h"
#include "common/testenv.h"
#include "common/testregistry.h"
#include "synthetictiles.h"

#include "mapkit/mapview.h"
#include "mapkit/maptilestore.h"
#include "platform/geo.h"

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QPointingDevice>
#include <QSignalSpy>
#include <QTest>
#include <map>

namespace {
const Coordinate kMilano{45.4642, 9.19};

// Moves a coordinate by metres east and north, going through map points. The scale is taken at the
// latitude of c and used for the whole step, so the result is meant for short distances.
Coordinate offset(const Coordinate &c, double east, double north)
{
    const MapPoint p = geo::mapPointForCoordinate(c);
    const double k = geo::mapPointsPerMeterAtLatitude(c.latitude);
    // Map point y grows towards the south, so a step north is subtracted.
    return geo::coordinateForMapPoint({p.x + east * k, p.y - north * k});
}

MapCamera camera(double altitude, double pitch = 0, double heading = 0, Coordinate centre = kMilano)
{
    MapCamera c;
    c.centerCoordinate = centre;
    c.altitude = altitude;
    c.pitch = pitch;
    c.heading = heading;
    return c;
}

// Renders until every requested tile has come in (each frame may ask for more).
QImage settledFrame(MapView &map)
{
    // The first render is what issues the tile requests; waiting before it would find nothing
    // pending.
    QImage img = map.renderImage();
    for (int i = 0; i < 20; ++i) {
        // A load that never finishes gives a null image after 5 seconds, so callers can tell a
        // stall from a wrong colour. Tests with tiles that are held back must render directly
        // instead.
        if (!QTest::qWaitFor([&] { return map.pendingTileLoads() == 0; }, 5000))
            return {};
        QCoreApplication::processEvents();
        img = map.renderImage();
        // Nothing pending straight after a render means that frame asked for nothing new, so it is
        // the final one. After 20 rounds the last frame is returned even if loads are still open.
        if (map.pendingTileLoads() == 0)
            return img;
    }
    return img;
}

// Compares red, green and blue separately and ignores alpha. The default tolerance of 12 absorbs
// filtering and smoothing while still telling the strong test colours apart.
bool near(const QColor &a, const QColor &b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

QString describe(const QColor &c)
{
    return QStringLiteral("(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

// Plays the map's owner: it hands out renderers and annotation views, and counts or records each
// callback the tests look at. Tests fill in colors and noRenderer before adding an overlay,
// because both are read when the renderer is requested.
class TestDelegate : public MapViewDelegate {
public:
    std::map<const Polyline *, QColor> colors;
    std::map<const void *, int> rendererRequests;
    // Identities of overlays for which a renderer is refused. For a polyline the identity is the
    // address of the Polyline object, which is why tests can use line.get() as the key here and in
    // rendererRequests.
    std::vector<const void *> noRenderer;
    int viewsCreated = 0;
    int viewsAsked = 0;
    std::vector<std::pair<AnnotationView *, QWidget *>> accessoryTaps;
    int selected = 0, deselected = 0;

    std::shared_ptr<OverlayRenderer> mapViewRendererForOverlay(MapView *, const MapOverlay &o) override
    {
        // Counted before the refusal below, so a refused request is counted too.
        ++rendererRequests[o.identity()];
        if (std::find(noRenderer.begin(), noRenderer.end(), o.identity()) != noRenderer.end())
            return nullptr;
        if (o.tileOverlay())
            return std::make_shared<TileOverlayRenderer>(o.tileOverlay());
        auto r = std::make_shared<PolylineRenderer>(o.polyline());
        // A line without an entry in colors is drawn red.
        r->setStrokeColor(colors.count(o.polyline().get()) ? colors[o.polyline().get()] : QColor(Qt::red));
        // Pixel checks depend on this width: a line covers 6 pixels to either side of its centre,
        // and its round cap reaches 6 pixels past the end.
        r->setLineWidth(12);
        return r;
    }
    AnnotationView *mapViewViewForAnnotation(MapView *map, const std::shared_ptr<Annotation> &a) override
    {
        // Returning null leaves the user location to the map, which then makes its own
        // UserLocationView; userLocationDot checks this.
        if (std::dynamic_pointer_cast<UserLocationAnnotation>(a))
            return nullptr;
        ++viewsAsked;
        // Asks for a used view first and builds one only when none is free, so viewsCreated tells
        // how many views the map really needed at the same time.
        AnnotationView *v = map->dequeueReusableAnnotationViewWithIdentifier(QStringLiteral("POI"));
        if (!v) {
            ++viewsCreated;
            auto *pin = new PinAnnotationView(a, QStringLiteral("POI"));
            pin->setCanShowCallout(true);
            pin->setRightCalloutAccessoryView(AnnotationView::makeDetailDisclosureButton());
            v = pin;
        }
        // Needed for a reused view, which still carries the annotation it showed before.
        v->setAnnotation(a);
        return v;
    }
    void mapViewAnnotationViewCalloutAccessoryControlTapped(MapView *, AnnotationView *view, QWidget *control) override
    {
        accessoryTaps.push_back({view, control});
    }
    void mapViewDidSelectAnnotationView(MapView *, AnnotationView *) override { ++selected; }
    void mapViewDidDeselectAnnotationView(MapView *, AnnotationView *) override { ++deselected; }
};

// A map on screen (offscreen platform) with its own environment and an opaque white base.
struct Fixture {
    // The delegate is set before the first overlay is added, so that the white layer can get its
    // renderer from it. Pass whiteBase as false when a test needs to see the base map or puts its
    // own tiles at the bottom.
    explicit Fixture(const QString &baseUrl = QString(), bool whiteBase = true)
        : env(baseUrl), map(env.env())
    {
        map.resize(1024, 768);
        map.setDelegate(&delegate);
        if (whiteBase) {
            white = std::make_shared<SolidTileOverlay>(Qt::white);
            map.addOverlay(MapOverlay(white), OverlayLevel::AboveRoads);
        }
        // Flat, north up and centred on kMilano, so kMilano falls on pixel (512, 384), the point
        // many tests sample.
        map.setCamera(camera(1200));
    }
    // Member order matters: the map is built from env and keeps a pointer to delegate, and since
    // members are destroyed in reverse order, the map goes before both.
    TestEnv env;
    TestDelegate delegate;
    MapView map;
    std::shared_ptr<SolidTileOverlay> white;
};

std::shared_ptr<Polyline> lineThrough(const Coordinate &a, const Coordinate &b)
{
    return Polyline::polylineWithCoordinates({a, b});
}
} // namespace

// Qt Test runs each private slot as a test, and a slot with the suffix _data supplies the rows
// that the slot of the same name reads with QFETCH.
class MapViewTest : public QObject {
    Q_OBJECT
private slots:
    void overlayOrderAndLevels()
    {
        Fixture f;
        auto red = std::make_shared<SolidTileOverlay>(Qt::red);
        auto green = std::make_shared<SolidTileOverlay>(Qt::green);
        auto line = lineThrough(offset(kMilano, -300, 0), offset(kMilano, 300, 0));
        f.delegate.colors[line.get()] = Qt::blue;
        // W wraps the fixture's white layer, which was added first and so takes part in every
        // expected order below.
        const MapOverlay R(red), G(green), L(line), W(f.white);

        f.map.addOverlay(R, OverlayLevel::AboveRoads);
        f.map.addOverlay(L); // above the labels by default
        f.map.insertOverlay(G, 0, OverlayLevel::AboveRoads);
        // The AboveRoads level starts as W, becomes W, R and then G, W, R after the insert at 0.
        // The line is in the higher level, so it follows them although it was added before G.
        QCOMPARE(f.map.overlays(), (std::vector<MapOverlay>{G, W, R, L}));
        QCOMPARE(f.map.overlaysInLevel(OverlayLevel::AboveRoads), (std::vector<MapOverlay>{G, W, R}));
        QImage img = settledFrame(f.map);
        QVERIFY(near(img.pixelColor(512, 384), Qt::blue)); // the line over every tile
        QVERIFY(near(img.pixelColor(512, 300), Qt::red));  // the topmost opaque tile layer

        // Moving: an index past the end clamps, and a line may go below the tiles.
        f.map.insertOverlay(G, 99, OverlayLevel::AboveRoads);
        // G was already in the level, so the insert moves it: W, R is left, 99 clamps to 2, and W,
        // R, G results. The line then changes level and goes to the front, giving L, W, R, G.
        f.map.insertOverlay(L, 0, OverlayLevel::AboveRoads);
        QCOMPARE(f.map.overlays(), (std::vector<MapOverlay>{L, W, R, G}));
        img = settledFrame(f.map);
        // Green is now the topmost opaque layer and hides the line at the same pixel that was blue
        // before.
        QVERIFY(near(img.pixelColor(512, 384), Qt::green));
        QCOMPARE(f.delegate.rendererRequests[line.get()], 2); // asked again when (re)added

        f.map.removeOverlay(G);
        f.map.removeOverlay(R);
        QCOMPARE(f.map.overlays(), (std::vector<MapOverlay>{L, W}));
        // Removing an overlay must also drop its renderer, or the map would keep it for an overlay
        // it no longer shows.
        QVERIFY(!f.map.rendererForOverlay(R));
        img = settledFrame(f.map);
        QVERIFY(near(img.pixelColor(512, 300), Qt::white));
    }

    void polylineReaddedOnTopIsDrawnOnTop()
    {
        Fixture f;
        auto across = lineThrough(offset(kMilano, -300, 0), offset(kMilano, 300, 0));
        auto down = lineThrough(offset(kMilano, 0, -200), offset(kMilano, 0, 200));
        f.delegate.colors[across.get()] = Qt::red;
        f.delegate.colors[down.get()] = Qt::blue;
        f.map.addOverlay(MapOverlay(across));
        f.map.addOverlay(MapOverlay(down));
        QImage img = settledFrame(f.map);
        // The two lines cross at the centre, where the later one wins. Pixel 400 is 112 to the
        // left, well clear of the vertical line, and proves that the first line is drawn at all.
        QVERIFY(near(img.pixelColor(512, 384), Qt::blue));
        QVERIFY(near(img.pixelColor(400, 384), Qt::red));

        // Removing and adding again puts the line at the end of its level, so the crossing must
        // change from blue to red.
        f.map.removeOverlay(MapOverlay(across));
        f.map.addOverlay(MapOverlay(across));
        img = settledFrame(f.map);
        QVERIFY2(near(img.pixelColor(512, 384), Qt::red), qPrintable(describe(img.pixelColor(512, 384))));

        // No renderer from the owner: the line stays off the map.
        f.delegate.noRenderer.push_back(down.get());
        f.map.removeOverlay(MapOverlay(down));
        f.map.addOverlay(MapOverlay(down));
        img = settledFrame(f.map);
        // Pixel (512, 300) is 84 above the centre, on the path of the vertical line and clear of
        // the horizontal one, so white shows that nothing was drawn for it.
        QVERIFY(near(img.pixelColor(512, 300), Qt::white));
    }

    void translucentLineBlendsOnceWhereItCrossesItself()
    {
        Fixture f;
        // A loop: out east, up, back west across the first leg, and down through it.
        auto loop = Polyline::polylineWithCoordinates({offset(kMilano, -200, 0), offset(kMilano, 100, 0), offset(kMilano, 100, 100),
                                                       offset(kMilano, 0, 100), offset(kMilano, 0, -100)});
        // Half transparent, so painting the line twice at one spot would show: red over white
        // falls from 255 to 127 after one pass and to about 63 after two.
        f.delegate.colors[loop.get()] = QColor(0, 0, 255, 128);
        f.map.addOverlay(MapOverlay(loop));
        const QImage img = settledFrame(f.map);
        const QPoint crossing = f.map.convertCoordinate(kMilano).toPoint();
        const QPoint single = f.map.convertCoordinate(offset(kMilano, -150, 0)).toPoint();
        // The tolerance of 2 is far below the gap of about 64 between one pass and two, so this
        // fails if the legs are blended one after the other.
        QVERIFY2(near(img.pixelColor(crossing), img.pixelColor(single), 2),
                 qPrintable(describe(img.pixelColor(crossing)) + describe(img.pixelColor(single))));
        QVERIFY(near(img.pixelColor(single), QColor(127, 127, 255), 3)); // half blue over white
        // Round caps reach half the width past the ends; the edge is smoothed, not cut.
        const QPointF end = f.map.convertCoordinate(offset(kMilano, -200, 0));
        // The line starts here and runs east, so going west leaves it through the cap. With a
        // radius of 6, 4 pixels out is full colour, 8 is plain white and 6 lies on the smoothed
        // rim.
        QVERIFY(near(img.pixelColor((end + QPointF(-4, 0)).toPoint()), QColor(127, 127, 255), 3));
        QVERIFY(near(img.pixelColor((end + QPointF(-8, 0)).toPoint()), Qt::white, 1));
        const QColor edge = img.pixelColor((end + QPointF(-6, 0)).toPoint()); // width 12: the rim
        QVERIFY2(edge.red() > 127 && edge.red() < 255, qPrintable(describe(edge)));
    }

    void drawnWhereTheProjectionSays_data()
    {
        QTest::addColumn<double>("altitude");
        QTest::addColumn<double>("pitch");
        QTest::addColumn<double>("heading");
        QTest::addColumn<bool>("moving"); // tiles sampled directly, not filtered
        QTest::newRow("flat") << 1200.0 << 0.0 << 0.0 << false;
        QTest::newRow("flat rotated") << 1350.0 << 0.0 << 72.0 << false;
        QTest::newRow("pitched") << 550.0 << 56.0 << 0.0 << false;
        QTest::newRow("pitched rotated") << 489.0 << 56.0 << 200.0 << false;
        QTest::newRow("flat rotated, moving") << 1350.0 << 0.0 << 72.0 << true;
        QTest::newRow("pitched rotated, moving") << 489.0 << 56.0 << 200.0 << true;
    }
    void drawnWhereTheProjectionSays()
    {
        QFETCH(double, altitude);
        QFETCH(double, pitch);
        QFETCH(double, heading);
        QFETCH(bool, moving);
        // No white base, since the synthetic tiles themselves are what gets sampled.
        Fixture f(QString(), false);
        auto tiles = std::make_shared<SyntheticTileOverlay>();
        f.map.addOverlay(MapOverlay(tiles), OverlayLevel::AboveRoads);
        f.map.setCamera(camera(altitude, pitch, heading));
        const Coordinate mark = offset(kMilano, 120, 90);
        // A line one metre long and 12 pixels wide is in effect a dot, so it marks a single
        // projected point whatever the heading.
        auto dot = lineThrough(offset(mark, -0.5, 0), offset(mark, 0.5, 0));
        f.delegate.colors[dot.get()] = QColor(255, 0, 255);
        f.map.addOverlay(MapOverlay(dot));
        QImage img = settledFrame(f.map);
        QVERIFY(!img.isNull());
        if (moving) {
            // Setting the camera to its present value changes nothing in the view but starts the
            // settling period again, which is the state the moving rows want to render in.
            f.map.setCamera(f.map.camera());
            QVERIFY(f.map.isCameraSettling());
        } else {
            QVERIFY(QTest::qWaitFor([&] { return !f.map.isCameraSettling(); }, 5000));
        }
        // Rendered again because the earlier frame may have been drawn in the other sampling mode.
        img = f.map.renderImage();
        const QPointF at = f.map.convertCoordinate(mark);
        QVERIFY(QRectF(0, 0, 1024, 768).contains(at));
        QVERIFY2(near(img.pixelColor(at.toPoint()), QColor(255, 0, 255)), qPrintable(describe(img.pixelColor(at.toPoint()))));
        // The reverse conversion must lead back to the mark within a centimetre, so drawing,
        // convertCoordinate and convertPoint all have to agree.
        QVERIFY(geo::distance(f.map.convertPoint(at), mark) < 0.01);

        // Each tile lies where its numbers say: the centre of tile z/x/y shows that tile's colour.
        int checked = 0;
        for (const auto &t : f.map.projection().coveringTiles(19)) {
            // The world is 2^z tiles wide, so one tile measures the world size divided by 2^z, and
            // adding 0.5 to its x and y gives its centre.
            const double size = geo::kMapPointWorldSize / std::ldexp(1.0, t.z);
            const Coordinate centre = geo::coordinateForMapPoint({(t.x + 0.5) * size, (t.y + 0.5) * size});
            const QPointF p = f.map.convertCoordinate(centre);
            const double top = std::max(20.0, f.map.projection().fogLineY() + 2); // the fog tints the far side
            // Skips centres without a usable position, those within 20 pixels of the image border
            // (984 is 1024 less 40), those in the fog and those that the magenta dot might cover.
            if (std::isnan(p.x()) || !QRectF(20, top, 984, 748 - top).contains(p) || QLineF(p, at).length() < 20)
                continue;
            QVERIFY2(near(img.pixelColor(p.toPoint()), syntheticTileColor(t.z, t.x, t.y), 6),
                     qPrintable(QStringLiteral("tile %1/%2/%3 at %4,%5 shows %6")
                                    .arg(t.z).arg(t.x).arg(t.y).arg(p.x()).arg(p.y()).arg(describe(img.pixelColor(p.toPoint())))));
            ++checked;
        }
        // Without this the loop could skip every tile and the test would pass having checked
        // nothing.
        QVERIFY(checked >= 4);
    }

    void visibleMapRectFramesTheRouteInsideThePadding_data()
    {
        QTest::addColumn<double>("pitch");
        QTest::addColumn<double>("heading");
        QTest::addColumn<bool>("tight"); // the rect's own edges touch the padding
        QTest::newRow("flat north up") << 0.0 << 0.0 << true;
        QTest::newRow("flat rotated") << 0.0 << 30.0 << false;
        QTest::newRow("pitched") << 56.0 << 0.0 << false;
        QTest::newRow("pitched rotated") << 56.0 << 200.0 << false;
    }
    void visibleMapRectFramesTheRouteInsideThePadding()
    {
        QFETCH(double, pitch);
        QFETCH(double, heading);
        QFETCH(bool, tight);
        Fixture f;
        f.map.setCamera(camera(550, pitch, heading));
        std::vector<Coordinate> route;
        for (int i = 0; i <= 200; ++i)
            route.push_back(offset(kMilano, i * 120.0, 6000 * std::sin(i / 40.0)));
        auto line = Polyline::polylineWithCoordinates(route);
        // The top and bottom insets differ, so a map that centred the route in the whole view and
        // ignored the padding would be caught.
        const EdgeInsets padding{120, 60, 220, 60};
        f.map.setVisibleMapRect(line->boundingMapRect(), padding, true);
        // Moves the clock just past the end of the animation; the wait that follows runs the event
        // loop so the map can notice and finish.
        f.env.clock().advance(MapView::kAnimationDuration + 0.01);
        QTRY_VERIFY_WITH_TIMEOUT(!f.map.isAnimating(), 2000);
        // Framing may change only the centre and the altitude; the angle set beforehand has to
        // survive.
        QCOMPARE(f.map.camera().pitch, pitch);
        QCOMPARE(f.map.camera().heading, heading);
        // The padded area grown by half a pixel on each side to allow for rounding.
        const QRectF inside(padding.left - 0.5, padding.top - 0.5, 1024 - padding.left - padding.right + 1,
                            768 - padding.top - padding.bottom + 1);
        double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
        for (const Coordinate &c : route) {
            const QPointF p = f.map.convertCoordinate(c);
            QVERIFY2(inside.contains(p), qPrintable(QStringLiteral("%1,%2").arg(p.x()).arg(p.y())));
            x0 = std::min(x0, p.x());
            x1 = std::max(x1, p.x());
            y0 = std::min(y0, p.y());
            y1 = std::max(y1, p.y());
        }
        // The rect fits tightly in one direction only, unless its shape happens to match the view,
        // so either one is enough. As inside is already 1 pixel larger, the 3 allows a gap of
        // about 2.
        if (tight)
            QVERIFY(x1 - x0 > inside.width() - 3 || y1 - y0 > inside.height() - 3);
        QVERIFY(x1 - x0 > inside.width() / 4 || y1 - y0 > inside.height() / 4); // not lost in the middle
    }

    void animationEndsAtOnceWhenReplaced()
    {
        Fixture f;
        const MapCamera start = f.map.camera();
        const MapCamera target = camera(4800, 56, 90, offset(kMilano, 2000, 0));
        QSignalSpy changes(&f.map, &MapView::cameraDidChange);
        f.map.setCamera(target, true);
        QVERIFY(f.map.isAnimating());
        // The clock has not moved yet, so an animation that has started must still show the old
        // camera.
        QCOMPARE(f.map.camera(), start);
        f.env.clock().advance(MapView::kAnimationDuration / 2);
        // Halfway in time the altitude must have passed 1800 on its way from 1200 to 4800. The
        // bounds are loose so that the test doesn't depend on the easing curve.
        QTRY_VERIFY_WITH_TIMEOUT(f.map.camera().altitude > start.altitude * 1.5, 2000);
        QVERIFY(f.map.camera().altitude < target.altitude);
        QVERIFY(f.map.camera().pitch > 0 && f.map.camera().pitch < 56);

        const MapCamera instead = camera(800, 0, 0, offset(kMilano, 0, 500));
        f.map.setCamera(instead, false);
        QVERIFY(!f.map.isAnimating());
        // The map keeps cameras in normalized form, so the expected value is normalized too.
        QCOMPARE(f.map.camera(), instead.normalized());
        // Gives a surviving animation something to do: were it still running, it would now move
        // the camera and raise the change count.
        f.env.clock().advance(1.0);
        const int seen = changes.count();
        QTest::qWait(50); // the old animation's timer would have fired by now
        QCOMPARE(changes.count(), seen);
        QCOMPARE(f.map.camera(), instead.normalized());

        f.map.setCenterCoordinate(kMilano, true);
        f.env.clock().advance(MapView::kAnimationDuration + 0.01);
        QTRY_VERIFY_WITH_TIMEOUT(!f.map.isAnimating(), 2000);
        QCOMPARE(f.map.centerCoordinate(), kMilano);
        // Moving the centre keeps the altitude of the replacing camera, not that of the abandoned
        // target.
        QCOMPARE(f.map.camera().altitude, 800.0);
    }

    void annotationViewsAreReused()
    {
        Fixture f;
        std::vector<std::shared_ptr<Annotation>> here, there;
        // Twenty kilometres away, so the two groups can never be on screen together.
        const Coordinate far = offset(kMilano, 20000, 0);
        for (int i = 0; i < 12; ++i) {
            here.push_back(std::make_shared<PointAnnotation>(offset(kMilano, -300 + 50 * i, 20 * (i % 5)), QStringLiteral("A%1").arg(i)));
            there.push_back(std::make_shared<PointAnnotation>(offset(far, -300 + 50 * i, -30), QStringLiteral("B%1").arg(i)));
        }
        f.map.addAnnotations(here);
        f.map.addAnnotations(there); // off screen: no views yet
        // One view for each of the twelve visible annotations. It is read without rendering, so
        // adding annotations has to create their views at once.
        QCOMPARE(f.delegate.viewsCreated, 12);
        for (const auto &a : here) {
            AnnotationView *v = f.map.viewForAnnotation(a);
            QVERIFY(v);
            QCOMPARE(v->annotation(), a);
            // The view's centre sits on the point plus the centre offset (the pin's tip on the point).
            const QPointF p = f.map.convertCoordinate(a->coordinate());
            // Widget geometry is in whole pixels while the projected point is not, hence the
            // tolerance of 1.
            QVERIFY(QLineF(QRectF(v->geometry()).center(), p + v->centerOffset()).length() <= 1.0);
        }
        QVERIFY(!f.map.viewForAnnotation(there[0]));

        f.map.setCenterCoordinate(far);
        // For this to hold, the map must take back the views that left the screen before it asks
        // the delegate for new ones.
        QCOMPARE(f.delegate.viewsCreated, 12); // the same twelve views, handed out again
        for (const auto &a : here)
            QVERIFY(!f.map.viewForAnnotation(a));
        for (const auto &a : there) {
            QVERIFY(f.map.viewForAnnotation(a));
            QCOMPARE(f.map.viewForAnnotation(a)->annotation(), a);
        }
        f.map.removeAnnotations(there);
        QVERIFY(f.map.annotations().size() == 12);
        f.map.setCenterCoordinate(kMilano);
        // Views of removed annotations must go back for reuse as well, otherwise returning here
        // would create twelve more.
        QCOMPARE(f.delegate.viewsCreated, 12);
    }

    void tapShowsCalloutAndReportsTheAccessory()
    {
        Fixture f;
        f.map.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.map));
        auto pin = std::make_shared<PointAnnotation>(offset(kMilano, 100, 50), QStringLiteral("Duomo"), QStringLiteral("Piazza del Duomo"));
        auto other = std::make_shared<PointAnnotation>(offset(kMilano, -200, -100), QStringLiteral("Altro"));
        f.map.addAnnotations({pin, other});
        AnnotationView *view = f.map.viewForAnnotation(pin);
        QVERIFY(view);
        // The click goes to the map at the pin's position, not to the pin's own widget, so it is
        // the map that has to find out which annotation was hit.
        QTest::mouseClick(&f.map, Qt::LeftButton, {}, view->geometry().center());
        QCOMPARE(f.map.selectedAnnotations(), (std::vector<std::shared_ptr<Annotation>>{pin}));
        CalloutView *callout = f.map.calloutView();
        QVERIFY(callout->isVisible());
        QCOMPARE(callout->title(), QStringLiteral("Duomo"));
        QCOMPARE(callout->subtitle(), QStringLiteral("Piazza del Duomo"));
        // The callout stands above the pin and may overlap it by about 2 pixels.
        QVERIFY(callout->geometry().bottom() <= view->geometry().top() + 2);

        auto *button = qobject_cast<QAbstractButton *>(callout->accessory());
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(f.delegate.accessoryTaps.size(), std::size_t(1));
        QCOMPARE(f.delegate.accessoryTaps[0].first, view);
        QCOMPARE(f.delegate.accessoryTaps[0].second, button);

        // Another pin moves the selection; empty map clears it and the accessory goes home.
        QTest::mouseClick(&f.map, Qt::LeftButton, {}, f.map.viewForAnnotation(other)->geometry().center());
        QCOMPARE(f.map.selectedAnnotations(), (std::vector<std::shared_ptr<Annotation>>{other}));
        // The callout only borrows the accessory: once the selection moves on, the button must be
        // a child of its annotation view again, ready for the next selection.
        QCOMPARE(button->parentWidget(), view);
        QTest::mouseClick(&f.map, Qt::LeftButton, {}, QPoint(900, 700));
        QVERIFY(f.map.selectedAnnotations().empty());
        QVERIFY(!callout->isVisible());
        // The first pin and then the other were selected; the first was deselected by the switch
        // and the other by the tap on empty map.
        QCOMPARE(f.delegate.selected, 2);
        QCOMPARE(f.delegate.deselected, 2);
    }

    void longPressFiresOnceAfterTheMinimumDuration()
    {
        Fixture f;
        f.map.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.map));
        std::vector<GestureRecognizer::State> states;
        QPointF where;
        auto *press = new LongPressGestureRecognizer([&](GestureRecognizer &g) {
            states.push_back(g.state());
            where = g.locationInView();
        });
        press->setMinimumPressDuration(0.6);
        f.map.addGestureRecognizer(press);
        const MapCamera before = f.map.camera();

        QElapsedTimer held;
        QTest::mousePress(&f.map, Qt::LeftButton, {}, QPoint(300, 200));
        // Started after the press is sent, so the measured time can come out slightly short of 0.6
        // s; the check for 590 ms leaves room for that.
        held.start();
        QVERIFY(states.empty());
        QTRY_COMPARE_WITH_TIMEOUT(states.size(), std::size_t(1), 3000);
        QVERIFY2(held.elapsed() >= 590, qPrintable(QString::number(held.elapsed())));
        QCOMPARE(states[0], GestureRecognizer::State::Began);
        QCOMPARE(where, QPointF(300, 200));
        // Movement after the press has begun is reported as Changed and no longer makes it fail,
        // unlike the early movement further down.
        QTest::mouseMove(&f.map, QPoint(340, 230));
        QTest::mouseRelease(&f.map, Qt::LeftButton, {}, QPoint(340, 230));
        QCOMPARE(states, (std::vector<GestureRecognizer::State>{GestureRecognizer::State::Began, GestureRecognizer::State::Changed,
                                                                 GestureRecognizer::State::Ended}));
        QCOMPARE(f.map.camera(), before); // the press held the map still
        const Coordinate c = f.map.convertPoint(where);
        QVERIFY(c.isValid());

        // Moving away first is a drag, not a press.
        states.clear();
        QTest::mousePress(&f.map, Qt::LeftButton, {}, QPoint(300, 200));
        // Moves 60 pixels well before 0.6 s have passed, so the press fails without calling its
        // action, and the map's own pan takes over and shifts the camera.
        QTest::mouseMove(&f.map, QPoint(360, 200));
        QCOMPARE(press->state(), GestureRecognizer::State::Failed);
        QTest::mouseRelease(&f.map, Qt::LeftButton, {}, QPoint(360, 200));
        QVERIFY(states.empty());
        QVERIFY(!(f.map.camera() == before));
    }

    void ownerPanSeesTheSameTouches_data()
    {
        QTest::addColumn<bool>("simultaneous");
        QTest::newRow("simultaneous") << true;
        QTest::newRow("exclusive") << false;
    }
    void ownerPanSeesTheSameTouches()
    {
        QFETCH(bool, simultaneous);
        // Answers whether the owner's pan may run together with another recognizer. It is declared
        // before the fixture and therefore outlives the map that uses it.
        struct Together : GestureRecognizerDelegate {
            bool answer = true;
            bool gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(GestureRecognizer *, GestureRecognizer *) override
            {
                return answer;
            }
        } together;
        together.answer = simultaneous;
        Fixture f;
        f.map.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.map));
        std::vector<GestureRecognizer::State> states;
        auto *pan = new PanGestureRecognizer([&](GestureRecognizer &g) { states.push_back(g.state()); });
        pan->setDelegate(&together);
        f.map.addGestureRecognizer(pan);

        const QPoint from(500, 400), to(620, 330);
        // Taken before the drag, because afterwards the same pixel may stand for a different
        // place.
        const Coordinate grabbed = f.map.convertPoint(from);
        QTest::mousePress(&f.map, Qt::LeftButton, {}, from);
        QTest::mouseMove(&f.map, QPoint(540, 380));
        QTest::mouseMove(&f.map, to);
        QTest::mouseRelease(&f.map, Qt::LeftButton, {}, to);
        QCOMPARE(states.front(), GestureRecognizer::State::Began);
        QCOMPARE(states.back(), GestureRecognizer::State::Ended);
        // Counted from the press point, not from where the pan was recognized: (120, -70).
        QCOMPARE(pan->translationInView(), QPointF(to - from)); // kept after the end for the action to read
        // If both may run, the map pans too and the grabbed ground ends up under the finger. If
        // not, the owner's pan takes the touch for itself and the centre stays where it was.
        if (simultaneous) // the ground under the finger followed it
            QVERIFY(geo::distance(f.map.convertPoint(to), grabbed) < 0.05);
        else
            QVERIFY(geo::distance(f.map.centerCoordinate(), kMilano) < 0.01);
    }

    void wheelPinchAndRotate()
    {
        Fixture f;
        f.map.show();
        QVERIFY(QTest::qWaitForWindowExposed(&f.map));
        // Two wheel notches halve the altitude about the cursor.
        const QPointF cursor(700, 250);
        const Coordinate under = f.map.convertPoint(cursor);
        // One wheel notch is 120 in Qt, so 240 makes two. They take the altitude from 1200 to 600,
        // while the ground under the cursor has to stay in place.
        QWheelEvent wheel(cursor, f.map.mapToGlobal(cursor), QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(&f.map, &wheel);
        QVERIFY(std::abs(f.map.camera().altitude - 600) < 1e-6);
        QVERIFY(geo::distance(f.map.convertPoint(cursor), under) < 0.05);

        // Fingers twice as far apart: half the altitude; a quarter turn clockwise: heading -90°.
        std::unique_ptr<QPointingDevice> device(QTest::createTouchDevice());
        QPointingDevice *touch = device.get();
        QTest::touchEvent(&f.map, touch).press(0, QPoint(412, 384)).press(1, QPoint(612, 384));
        // The fingers go from 200 to 400 pixels apart, so the altitude halves from 600 to 300.
        QTest::touchEvent(&f.map, touch).move(0, QPoint(312, 384)).move(1, QPoint(712, 384));
        QVERIFY(std::abs(f.map.camera().altitude - 300) < 1e-6);
        // The fingers stay 400 pixels apart while the line from the first to the second turns from
        // pointing right to pointing down, so only the heading changes. Comparing by angle
        // difference makes -90 and 270 equal.
        QTest::touchEvent(&f.map, touch).move(0, QPoint(512, 184)).move(1, QPoint(512, 584));
        QVERIFY(std::abs(geo::angleDifference(f.map.camera().heading, 270)) < 1e-6);
        QTest::touchEvent(&f.map, touch).release(0, QPoint(512, 184)).release(1, QPoint(512, 584));
        QVERIFY(f.map.selectedAnnotations().empty());
    }

    void userLocationDot()
    {
        Fixture f;
        LocationFix fix;
        fix.coordinate = offset(kMilano, 100, 0);
        fix.horizontalAccuracy = 40;
        f.map.updateUserLocation(fix);
        // A fix that arrives while the dot is hidden is kept but gets no view.
        QVERIFY(!f.map.viewForAnnotation(f.map.userLocation())); // not shown yet
        f.map.setShowsUserLocation(true);
        AnnotationView *dot = f.map.viewForAnnotation(f.map.userLocation());
        QVERIFY(qobject_cast<UserLocationView *>(dot));
        QVERIFY(f.map.isUserLocationVisible());
        const auto all = f.map.annotations();
        QVERIFY(std::find(all.begin(), all.end(), f.map.userLocation()) != all.end());
        fix.coordinate = offset(kMilano, -100, 0);
        f.map.updateUserLocation(fix);
        // Uses the view fetched earlier: a new fix has to move the existing dot, not replace it.
        QVERIFY(QLineF(QRectF(dot->geometry()).center(), f.map.convertCoordinate(fix.coordinate)).length() <= 1.0);
        const QImage img = settledFrame(f.map);
        QVERIFY(near(img.pixelColor(f.map.convertCoordinate(fix.coordinate).toPoint()), QColor(0, 122, 255), 20));
        f.map.removeAnnotations(f.map.annotations()); // the user location stays
        // The list passed in contains the user location as well, and it is the one entry that must
        // survive. Only setShowsUserLocation takes it away.
        QCOMPARE(f.map.annotations().size(), std::size_t(1));
        f.map.setShowsUserLocation(false);
        QVERIFY(!f.map.viewForAnnotation(f.map.userLocation()));
        QVERIFY(f.map.annotations().empty());
    }

    void lowerZoomScaledUpWhileATileLoads()
    {
        Fixture f(QString(), false);
        auto tiles = std::make_shared<SyntheticTileOverlay>(true, 15); // zoom 16 and above never answer
        f.map.addOverlay(MapOverlay(tiles), OverlayLevel::AboveRoads);
        const geo::TileXY t15 = geo::tileForCoordinate(kMilano, 15);
        const double size15 = geo::kMapPointWorldSize / std::ldexp(1.0, 15);
        // The centre of a zoom 15 tile. Two levels down, (x + 0.5) * 4 = 4x + 2, so it is a corner
        // shared by four zoom 17 tiles, all of them inside that one parent.
        const Coordinate middle = geo::coordinateForMapPoint({(t15.x + 0.5) * size15, (t15.y + 0.5) * size15});
        f.map.setCamera(camera(4800, 0, 0, middle)); // zoom 15
        QVERIFY(!settledFrame(f.map).isNull());
        // Shows that the first camera needed no held zoom, so each held request counted later
        // comes from the second camera.
        QCOMPARE(tiles->heldCount(), 0);
        f.map.setCamera(camera(1200, 0, 0, middle)); // zoom 17, not coming
        // A single direct render, because settledFrame would wait for tiles that never arrive and
        // return a null image.
        const QImage img = f.map.renderImage();
        QVERIFY(tiles->heldCount() > 0);
        const geo::TileXY t17 = geo::tileForCoordinate(middle, 17);
        QCOMPARE(int(f.map.tileStore().status(tiles.get(), 17, t17.x, t17.y)), int(MapTileStore::Status::Loading));
        // One zoom 15 tile covers four by four tiles of zoom 17, so the middle must show the
        // parent's colour while its children are loading.
        QVERIFY2(near(img.pixelColor(512, 384), syntheticTileColor(15, t15.x, t15.y), 6), qPrintable(describe(img.pixelColor(512, 384))));
    }

    void ancestorStandsInForTilesThatNeverCome_data()
    {
        QTest::addColumn<bool>("empty"); // answered with nothing, or failed
        QTest::newRow("failed") << false;
        QTest::newRow("empty answer") << true;
    }

    void ancestorStandsInForTilesThatNeverCome()
    {
        // A server whose zoom range ends below what the camera wants (a regional tile set).
        class ShallowOverlay : public TileOverlay {
        public:
            // Replaces the map content, so what shows in a gap is an ancestor tile and not the
            // base map.
            explicit ShallowOverlay(bool empty) : m_empty(empty) { setCanReplaceMapContent(true); }
            void loadTileAtPath(const TilePath &path, TileResult result) override
            {
                // Answers at once, within the call. Zoom 16 fails just like 17, so the map has to
                // climb two levels before it finds an image.
                if (path.z <= 15)
                    result(pngBytes(syntheticTileImage(path.z, path.x, path.y)), std::nullopt);
                else if (m_empty)
                    result(QByteArray(), std::nullopt);
                else
                    result(QByteArray(), Error(QStringLiteral("Test"), -1, QStringLiteral("nessuna tessera")));
            }

        private:
            bool m_empty;
        };
        QFETCH(bool, empty);
        Fixture f(QString(), false);
        auto tiles = std::make_shared<ShallowOverlay>(empty);
        f.map.addOverlay(MapOverlay(tiles), OverlayLevel::AboveRoads);
        f.map.setCamera(camera(1200, 0, 0, kMilano)); // zoom 17, straight away
        // Waiting works here, unlike with held tiles, because a failure or an empty answer still
        // ends the load.
        const QImage img = settledFrame(f.map);
        const geo::TileXY t15 = geo::tileForCoordinate(f.map.camera().centerCoordinate, 15);
        QVERIFY2(near(img.pixelColor(512, 384), syntheticTileColor(15, t15.x, t15.y), 6), qPrintable(describe(img.pixelColor(512, 384))));
    }

    void hybridShowsImageryWithLabels()
    {
        FixtureHttpServer server;
        QImage imagery(256, 256, QImage::Format_RGB32);
        imagery.fill(QColor(0, 150, 0));
        QImage labels(256, 256, QImage::Format_ARGB32);
        labels.fill(Qt::transparent);
        // A white square over pixels 96 to 159 of 256 in an otherwise transparent tile. The
        // fraction 0.5 (pixel 128) falls inside it and 0.2 (pixel 51) outside, so the two samples
        // below tell labels from bare imagery.
        for (int y = 96; y < 160; ++y)
            for (int x = 96; x < 160; ++x)
                labels.setPixelColor(x, y, Qt::white);
        QImage street(256, 256, QImage::Format_RGB32);
        street.fill(QColor(230, 200, 150));
        const QByteArray imageryPng = pngBytes(imagery), labelsPng = pngBytes(labels), streetPng = pngBytes(street);
        server.setHandler([&](const FixtureHttpServer::Request &r) {
            FixtureHttpServer::Response out;
            out.status = 200;
            out.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
            if (r.path.startsWith(QLatin1String("/ArcGIS/rest/services/World_Imagery/MapServer/tile/")))
                out.body = imageryPng;
            else if (r.path.startsWith(QLatin1String("/ArcGIS/rest/services/Reference/World_Boundaries_and_Places/MapServer/tile/")))
                out.body = labelsPng;
            else if (r.path.endsWith(QLatin1String(".png")))
                out.body = streetPng;
            else
                out.status = 404;
            return out;
        });
        Fixture f(server.baseUrl(), false);
        const geo::TileXY t = geo::tileForCoordinate(kMilano, 17);
        const double size = geo::kMapPointWorldSize / std::ldexp(1.0, 17);
        // Gives the screen pixel for a position inside tile t, with fx and fy as fractions from
        // its north-west corner, using the camera of the moment.
        auto tilePoint = [&](double fx, double fy) {
            return f.map.convertCoordinate(geo::coordinateForMapPoint({(t.x + fx) * size, (t.y + fy) * size})).toPoint();
        };

        f.map.setMapType(MapView::MapType::Hybrid);
        QImage img = settledFrame(f.map);
        QVERIFY(near(img.pixelColor(tilePoint(0.2, 0.2)), QColor(0, 150, 0)));
        QVERIFY(near(img.pixelColor(tilePoint(0.5, 0.5)), Qt::white)); // labels over the imagery
        bool askedImagery = false, askedLabels = false;
        for (const auto &r : server.requests()) {
            // The imagery address puts the row before the column (z/y/x), whereas the cache path
            // checked below is z/x/y; swapping either would fetch or store the wrong tile.
            askedImagery |= r.path == QStringLiteral("/ArcGIS/rest/services/World_Imagery/MapServer/tile/17/%1/%2").arg(t.y).arg(t.x);
            askedLabels |= r.path.contains(QLatin1String("World_Boundaries_and_Places/MapServer/tile/17/"));
        }
        QVERIFY(askedImagery && askedLabels);
        QVERIFY(QFile::exists(f.env.paths().cachesDir() + QStringLiteral("/OSMTiles/satellite_esri/17/%1/%2.jpg").arg(t.x).arg(t.y)));

        f.map.setMapType(MapView::MapType::Standard);
        img = settledFrame(f.map);
        QVERIFY(near(img.pixelColor(tilePoint(0.5, 0.5)), QColor(230, 200, 150)));
        // An overlay that replaces the content: no base tiles asked for any more.
        server.clearRequests();
        // Five kilometres away no tile has been loaded yet, so a count of zero can't be due to the
        // cache. The overlay is added before the next render, so the new place is first drawn with
        // the base already replaced.
        f.map.setCamera(camera(1200, 0, 0, offset(kMilano, 5000, 0)));
        f.map.addOverlay(MapOverlay(std::make_shared<SolidTileOverlay>(QColor(40, 40, 200))), OverlayLevel::AboveRoads);
        img = settledFrame(f.map);
        QVERIFY(near(img.pixelColor(512, 384), QColor(40, 40, 200)));
        QCOMPARE(server.requestCount(), 0);
    }
};

// The moc include that follows is needed because a class with Q_OBJECT is defined in a source
// file, not in a header.
TREVALO_TEST(MapViewTest)
#include "test_mapview.moc"
