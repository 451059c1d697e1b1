/*
 * Draws a tilted, rotatable tile map in a QWidget and turns mouse, touch, wheel and native gesture
 * input into camera moves and annotation selection. The camera is the central shared state:
 * applyCamera stores it, lays out the annotation widgets again and schedules a repaint, and
 * projections are built from it on demand. Painting runs from the ground up, base tiles, overlays
 * by level, sky, accuracy circle, and asks the tile store for what is missing; arriving tiles
 * trigger another repaint. Annotation views are child widgets, made when their point comes near
 * the view and recycled when it leaves. A delegate, if set, supplies renderers and views and hears
 * of camera and selection changes.
 */
#include "mapkit/mapview.h"

#include "mapkit/maptilestore.h"
#include "mapkit/remotetileoverlay.h"
#include "mapkit/tilediskcache.h"
#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/geo.h"
#include "platform/paths.h"

#include <QAbstractButton>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSet>
#include <QTouchEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {
constexpr double kTapSlop = 6.0;          // points a tap may move
constexpr double kPolylineTolerance = 1.0; // points a simplified line may stray
constexpr double kPolylineMinStep = 2.0;    // points between two drawn vertices
// Cap per reuse identifier; recycleView deletes views beyond it.
constexpr int kReusePoolLimit = 32;

// Quadratic ease for t from 0 to 1: 0.25 gives 0.125 and 0.75 gives 0.875. Both halves meet at
// 0.5, so the motion has no jump in the middle.
double easeInOut(double t)
{
    return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;
}

// Returns the origin for an empty list, which avoids dividing by zero.
QPointF centroidOf(const std::vector<QPointF> &pts)
{
    QPointF c;
    for (const QPointF &p : pts)
        c += p;
    return pts.empty() ? c : c / double(pts.size());
}

// What a frame draws of a tile overlay: each covering tile, or the part of a lower zoom standing in.
struct TileItem {
    QImage image; // a shared copy: requests may rehash the store
    QRectF source;
    MapRect rect; // map points
};

// Out of line, so that the loop keeps its few values in registers.
[[gnu::noinline]] void sampleSpan(quint32 *dst, int n, const quint32 *src, qsizetype stride, qint64 u, qint64 v, qint64 du,
                                  qint64 dv, quint32 opaque)
{
    // The far ground skips texel rows, so nearly every pixel misses the cache: ask a little ahead
    // (pixel i + kAhead is still inside the span, hence inside the tile).
    constexpr int kAhead = 24;
    // Positions and steps are 32.32 fixed point, so `>> 32` yields the whole texel and the low
    // half carries the fraction from pixel to pixel.
    const qint64 au = du * kAhead, av = dv * kAhead;
    int i = 0;
    for (; i + kAhead < n; ++i) {
        __builtin_prefetch(src + ((v + av) >> 32) * stride + ((u + au) >> 32));
        // `opaque` forces the alpha byte to 255 for RGB32 sources; for premultiplied ones it is 0
        // and leaves the pixel as it is.
        dst[i] = src[(v >> 32) * stride + (u >> 32)] | opaque;
        u += du;
        v += dv;
    }
    // The last pixels of the span run without the prefetch, whose look-ahead would leave the tile.
    for (; i < n; ++i) {
        dst[i] = src[(v >> 32) * stride + (u >> 32)] | opaque;
        u += du;
        v += dv;
    }
}

// First device row below the sky (the rows above are covered by it).
int firstGroundRow(const MapProjection &proj, double dpr)
{
    // Rounds up past the sky line: a line at 10 with dpr 2 gives ceil(20.002) = 21, and a line
    // above the view gives 0. sampleRows leaves the rows before this one unwritten, so whoever
    // draws the layer must start at the same row.
    return std::max(0, int(std::ceil((proj.skyLineY() + 1e-3) * dpr)));
}

// Samples the tiles nearest-texel into `layer` (premultiplied, device pixels), row by row. A row of
// the view sees one straight line of the ground at one depth, so each row is exact, and one pass
// over the pixels costs a fraction of drawing every tile through each band with Qt's transformed
// image fetch. False (nothing drawn) for tile formats it does not read; *opaque when every pixel
// below the sky came from an opaque tile.
bool sampleRows(const MapProjection &proj, double dpr, const std::vector<TileItem> &items, QImage &layer, bool *opaque)
{
    *opaque = true;
    // Checked before the layer is touched, so that after a false return the caller can draw the
    // same items another way.
    for (const TileItem &it : items)
        if (it.image.format() != QImage::Format_RGB32 && it.image.format() != QImage::Format_ARGB32_Premultiplied)
            return false;
    const QSizeF view = proj.viewSize();
    // Rounded up so that a partly covered last device pixel still gets a row or column: 333 points
    // at dpr 1.5 become 500 pixels.
    const QSize size(int(std::ceil(view.width() * dpr)), int(std::ceil(view.height() * dpr)));
    if (size.isEmpty())
        return false;
    // The layer is reused between calls. It holds old pixels, or undefined ones after a
    // reallocation, so the loop below has to write each ground row in full, clearing what no tile
    // covers.
    if (layer.size() != size || layer.format() != QImage::Format_ARGB32_Premultiplied)
        layer = QImage(size, QImage::Format_ARGB32_Premultiplied);
    const int w = size.width();
    constexpr double kOne = 4294967296.0; // texel coordinates in 32.32 fixed point
    constexpr double kEps = 1e-6;         // pixels: neighbouring tiles meet without a gap
    std::vector<std::pair<int, int>> spans;
    spans.reserve(items.size());
    for (int j = firstGroundRow(proj, dpr); j < size.height(); ++j) {
        auto *dst = reinterpret_cast<quint32 *>(layer.scanLine(j));
        // Rows and columns are sampled at pixel centres, hence the half pixel.
        const double vy = (j + 0.5) / dpr;
        const auto g0 = proj.mapPointForPoint(QPointF(0.5 / dpr, vy));
        const auto g1 = proj.mapPointForPoint(QPointF((w - 0.5) / dpr, vy));
        // Without ground at both ends the row cannot be stepped linearly. It is cleared, and the
        // layer then has to be blended.
        if (!g0 || !g1) {
            std::memset(dst, 0, std::size_t(w) * 4);
            *opaque = false;
            continue;
        }
        spans.clear();
        // Ground step per pixel between the two end centres: ends 200 map points apart over 101
        // pixels give 2. A single-pixel row needs no step and must not divide by zero.
        const double dx = w > 1 ? (g1->x - g0->x) / (w - 1) : 0.0;
        const double dy = w > 1 ? (g1->y - g0->y) / (w - 1) : 0.0;
        // Bounding box of the row's ground line, for the quick rejection below.
        const double rx0 = std::min(g0->x, g1->x), rx1 = std::max(g0->x, g1->x);
        const double ry0 = std::min(g0->y, g1->y), ry1 = std::max(g0->y, g1->y);
        for (const TileItem &it : items) {
            if (it.rect.minX() > rx1 || it.rect.maxX() < rx0 || it.rect.minY() > ry1 || it.rect.maxY() < ry0)
                continue; // cheap test first: most tiles miss a given row
            // Pixels i with the ground point g0 + i * d inside the tile's rect.
            double a = 0, b = w - 1;
            // Narrows the pixel range [a, b] to where g + i * d lies between lo and hi. With g =
            // 10, d = 2, lo = 14 and hi = 20 the range becomes 2 to 5. When d is practically zero
            // the whole row is either in or out, and the half-open test gives a shared edge to one
            // tile. Called for x and then y, it leaves the intersection of both.
            auto clip = [&](double g, double d, double lo, double hi) {
                if (std::abs(d) < 1e-300)
                    return g >= lo && g < hi;
                double t0 = (lo - g) / d, t1 = (hi - g) / d;
                if (t0 > t1)
                    std::swap(t0, t1);
                a = std::max(a, t0);
                b = std::min(b, t1);
                return a <= b + 2 * kEps;
            };
            if (!clip(g0->x, dx, it.rect.minX(), it.rect.maxX()) || !clip(g0->y, dy, it.rect.minY(), it.rect.maxY()))
                continue;
            // The tolerance lets a pixel centre lying on a tile edge survive rounding. Two
            // neighbours may both claim it; the later one overwrites it, and the gap scan below
            // copes with overlap.
            const int i0 = std::max(0, int(std::ceil(a - kEps)));
            const int i1 = std::min(w - 1, int(std::floor(b + kEps)));
            if (i1 < i0)
                continue;
            const QImage &img = it.image;
            // Texels per map point: 256 texels across 1024 map points give 0.25.
            const double kx = it.source.width() / it.rect.width, ky = it.source.height() / it.rect.height;
            auto texel = [&](int i, double g, double d, double origin, double k, double src) {
                return (src + (g + i * d - origin) * k) * kOne;
            };
            // Clamped ends, stepped linearly between: every pixel stays inside the source.
            const double ulo = std::max(0.0, std::floor(it.source.left())) * kOne;
            // The final - 1 is one fixed-point unit, not one texel. For an image 256 wide, the
            // largest coordinate still shifts down to texel 255.
            const double uhi = std::min(double(img.width()), std::ceil(it.source.right())) * kOne - 1;
            const double vlo = std::max(0.0, std::floor(it.source.top())) * kOne;
            const double vhi = std::min(double(img.height()), std::ceil(it.source.bottom())) * kOne - 1;
            // The source part lies outside the image, so there is nothing to clamp to.
            if (uhi < ulo || vhi < vlo)
                continue;
            const qint64 u0 = qint64(std::clamp(texel(i0, g0->x, dx, it.rect.minX(), kx, it.source.left()), ulo, uhi));
            const qint64 u1 = qint64(std::clamp(texel(i1, g0->x, dx, it.rect.minX(), kx, it.source.left()), ulo, uhi));
            const qint64 v0 = qint64(std::clamp(texel(i0, g0->y, dy, it.rect.minY(), ky, it.source.top()), vlo, vhi));
            const qint64 v1 = qint64(std::clamp(texel(i1, g0->y, dy, it.rect.minY(), ky, it.source.top()), vlo, vhi));
            const qint64 n = i1 - i0;
            // Integer division rounds towards zero, so n steps from u0 stop at or just short of u1
            // and cannot pass the clamped end. A one-pixel span has n = 0 and takes no step.
            const qint64 du = n > 0 ? (u1 - u0) / n : 0, dv = n > 0 ? (v1 - v0) / n : 0;
            const bool rgb = img.format() == QImage::Format_RGB32;
            // i1 is inclusive, hence the + 1. The stride is passed in pixels, as both accepted
            // formats use four bytes each.
            sampleSpan(dst + i0, i1 - i0 + 1, reinterpret_cast<const quint32 *>(img.constBits()), img.bytesPerLine() / 4,
                       u0, v0, du, dv, rgb ? 0xff000000u : 0u);
            spans.push_back({i0, i1});
            *opaque = *opaque && rgb;
        }
        // What no tile covered stays clear.
        std::sort(spans.begin(), spans.end());
        // `next` is the first pixel not yet known to be covered. Spans 0-99 and 100-199 in a row
        // of 250 move it to 100 and then 200, after which 200-249 are cleared. The spans must be
        // sorted by start for this single pass.
        int next = 0;
        bool gap = false;
        for (const auto &[s0, s1] : spans) {
            if (s0 > next) {
                std::memset(dst + next, 0, std::size_t(s0 - next) * 4);
                gap = true;
            }
            // A span may end before an earlier, overlapping one, so `next` must not move back.
            next = std::max(next, s1 + 1);
        }
        if (next < w) {
            std::memset(dst + next, 0, std::size_t(w - next) * 4);
            gap = true;
        }
        *opaque = *opaque && !gap;
    }
    return true;
}
} // namespace

// Missing services are replaced by the defaults here, so that later code can use the clock,
// deployment and paths without null checks.
MapView::MapView(ServiceEnv env, QWidget *parent)
    : QWidget(parent), m_env(env), m_clock(env.clock ? env.clock : &Clock::system())
{
    if (!m_env.deployment)
        m_env.deployment = &DeploymentConfig::current();
    if (!m_env.paths)
        m_env.paths = &Paths::standard();
    setAttribute(Qt::WA_AcceptTouchEvents);
    // Qt then does not clear the background before painting, so paintEvent has to cover the whole
    // widget itself, which its first fillRect does.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::WheelFocus);
    // The repaint is what brings new tiles to the screen: drawTiles asks the store again and finds
    // them loaded.
    m_tiles = std::make_unique<MapTileStore>([this] {
        update();
        emit tilesDidArrive();
    });
    // Stands for the map's own panning and zooming when a recogniser's delegate is asked about
    // simultaneous recognition. It is not in m_recognizers and receives no touches from there.
    m_builtIn = new GestureRecognizer({}, this);
    m_userLocation = std::make_shared<UserLocationAnnotation>();
    // The user location is registered by hand because addAnnotation refuses it; it has its own
    // entry outside m_annotations.
    m_userLocation->m_maps.push_back(this);
    m_userEntry.annotation = m_userLocation;
    m_callout = new CalloutView(this);
    m_callout->hide();
    m_camera.centerCoordinate = Coordinate(45.4642, 9.19);
    m_camera.altitude = 1200.0;
    // Sets only how often the camera is refreshed. The position comes from the clock, so a late
    // tick skips ahead instead of slowing the animation.
    m_animTimer.setInterval(16);
    connect(&m_animTimer, &QTimer::timeout, this, &MapView::animationTick);
    m_settleTimer.setSingleShot(true);
    m_settleTimer.setInterval(kSettleMs);
    // Fires once the camera has rested for kSettleMs. The repaint then finds the timer inactive
    // and draws the tiles smoothly.
    connect(&m_settleTimer, &QTimer::timeout, this, [this] { update(); });
}

MapView::~MapView()
{
    m_animTimer.stop();
    m_settleTimer.stop();
    // Reset while the rest of the view is still whole, because the store's callback captures
    // `this`.
    m_tiles.reset();
    // Annotations are shared and may outlive the view, so their back pointers to it have to go.
    for (AnnotationEntry &e : m_annotations)
        std::erase(e.annotation->m_maps, this);
    std::erase(m_userLocation->m_maps, this);
}

// Gives null once the lifetime object is gone. The separate flag is needed because an empty
// m_delegateLifetime also occurs when the delegate was set without one, and that delegate stays
// valid.
MapViewDelegate *MapView::delegate() const
{
    if (m_delegateHasLifetime && !m_delegateLifetime)
        return nullptr;
    return m_delegate;
}

void MapView::setDelegate(MapViewDelegate *delegate, QObject *lifetime)
{
    m_delegate = delegate;
    m_delegateLifetime = lifetime;
    m_delegateHasLifetime = lifetime != nullptr;
}

void MapView::setClock(Clock *clock)
{
    // Null goes back to the system clock, so m_clock can be used unchecked.
    m_clock = clock ? clock : &Clock::system();
}

// ---------------------------------------------------------------- camera

MapProjection MapView::projection() const
{
    return MapProjection(m_camera, QSizeF(size()));
}

// The common path for camera changes after construction. The camera is stored before the layout,
// which builds its projection from it. The delegate is not called here: finishCameraChange does
// that separately, so animation steps and finger moves do not each report a finished change.
void MapView::applyCamera(const MapCamera &camera)
{
    m_camera = camera.normalized();
    // Restarts a running timer, so during a continuous movement it does not fire and tiles keep
    // their fast sampling.
    m_settleTimer.start();
    layoutAnnotations();
    update();
    emit cameraDidChange();
}

void MapView::finishCameraChange(bool animated)
{
    if (MapViewDelegate *d = delegate())
        d->mapViewRegionDidChangeAnimated(this, animated);
}

void MapView::setCamera(const MapCamera &camera, bool animated)
{
    if (!animated) {
        stopAnimation();
        applyCamera(camera);
        finishCameraChange(false);
        return;
    }
    // Starting from the present camera lets a call during a running animation change course
    // without a jump. Nothing moves until the first tick.
    m_animFrom = m_camera;
    m_animTo = camera.normalized();
    m_animStart = m_clock->mediaTime();
    m_animating = true;
    m_animTimer.start();
}

void MapView::stopAnimation()
{
    m_animating = false;
    m_animTimer.stop();
}

void MapView::animationTick()
{
    // A tick may still be delivered after the animation was stopped.
    if (!m_animating) {
        m_animTimer.stop();
        return;
    }
    const double t = (m_clock->mediaTime() - m_animStart) / kAnimationDuration;
    // The end applies the target itself, not an interpolated value, so no rounding is left over.
    // The animation is stopped first, so a delegate that starts a new one in finishCameraChange is
    // not undone.
    if (t >= 1.0) {
        stopAnimation();
        applyCamera(m_animTo);
        finishCameraChange(true);
        return;
    }
    // Time before the start counts as 0, in case the clock reads earlier than m_animStart.
    applyCamera(mapmath::interpolate(m_animFrom, m_animTo, easeInOut(std::max(0.0, t))));
}

void MapView::setCenterCoordinate(const Coordinate &center, bool animated)
{
    // A copy of the camera keeps altitude, pitch and heading.
    MapCamera c = m_camera;
    c.centerCoordinate = center;
    setCamera(c, animated);
}

MapRect MapView::visibleMapRect() const
{
    return projection().visibleMapRect();
}

void MapView::setVisibleMapRect(const MapRect &rect, const EdgeInsets &padding, bool animated)
{
    // Fits the rect with the present pitch and heading, so the map is neither levelled nor turned
    // north.
    setCamera(MapProjection::cameraFittingMapRect(rect, padding, QSizeF(size()), m_camera.pitch, m_camera.heading), animated);
}

void MapView::showAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations, bool animated)
{
    std::vector<MapPoint> points;
    for (const auto &a : annotations)
        if (a && a->coordinate().isValid())
            points.push_back(geo::mapPointForCoordinate(a->coordinate()));
    // Null annotations and invalid coordinates were left out above; if nothing remains, the camera
    // stays where it is.
    if (points.empty())
        return;
    MapRect rect = MapRect::boundingPoints(points);
    // At least a few hundred metres, so that one annotation does not zoom to the pavement.
    const double minSize = 400.0 * geo::mapPointsPerMeterAtLatitude(geo::coordinateForMapPoint(rect.center()).latitude);
    // Widens about the centre: with minSize 100, a rect 20 wide centred on 500 becomes 450 to 550.
    // The height test below works on this widened rect, so a single point grows in both
    // directions.
    if (rect.width < minSize)
        rect = {{rect.center().x - minSize / 2, rect.origin.y}, minSize, rect.height};
    if (rect.height < minSize)
        rect = {{rect.origin.x, rect.center().y - minSize / 2}, rect.width, minSize};
    // Room for the views above their points and beside them.
    setVisibleMapRect(rect, EdgeInsets{64, 32, 24, 32}, animated);
}

QPointF MapView::convertCoordinate(const Coordinate &coordinate, QWidget *toPointToView) const
{
    const QPointF p = projection().pointForCoordinate(coordinate);
    // A NaN x marks a coordinate the projection could not place; it is handed back without being
    // mapped to the other widget, so the caller can still test for it.
    if (!toPointToView || toPointToView == this || std::isnan(p.x()))
        return p;
    return toPointToView->mapFromGlobal(mapToGlobal(p));
}

Coordinate MapView::convertPoint(const QPointF &point, QWidget *toCoordinateFromView) const
{
    QPointF local = point;
    // The point comes in the other widget's coordinates and goes through global ones to reach this
    // view.
    if (toCoordinateFromView && toCoordinateFromView != this)
        local = mapFromGlobal(toCoordinateFromView->mapToGlobal(point));
    return projection().coordinateForPoint(local);
}

// ---------------------------------------------------------------- look

void MapView::setMapType(MapType type)
{
    m_mapType = type;
    update();
}

void MapView::setSkyColor(const QColor &c)
{
    m_skyColor = c;
    update();
}

// ---------------------------------------------------------------- overlays

std::shared_ptr<OverlayRenderer> MapView::askRenderer(const MapOverlay &overlay)
{
    // The delegate's answer is taken as it is, null included, and paintEvent skips an overlay
    // without a renderer. The built-in renderers serve only a view that has no delegate.
    if (MapViewDelegate *d = delegate())
        return d->mapViewRendererForOverlay(this, overlay);
    if (overlay.tileOverlay())
        return std::make_shared<TileOverlayRenderer>(overlay.tileOverlay());
    return std::make_shared<PolylineRenderer>(overlay.polyline());
}

void MapView::addOverlay(const MapOverlay &overlay, OverlayLevel level)
{
    // The largest int is clamped by insertOverlay to the end of the level, so the overlay is drawn
    // above the others there.
    insertOverlay(overlay, std::numeric_limits<int>::max(), level);
}

// Keeps m_overlays grouped by ascending level, which is also drawing order. `index` counts within
// the level.
void MapView::insertOverlay(const MapOverlay &overlay, int index, OverlayLevel level)
{
    if (overlay.isNull())
        return;
    // Adding an overlay again moves it instead of duplicating it. This happens before the
    // positions are worked out, since erasing shifts them.
    std::erase_if(m_overlays, [&](const OverlayEntry &e) { return e.overlay == overlay; });
    auto renderer = askRenderer(overlay);
    // Finds the run of entries of this level. For an empty level both iterators meet where the
    // level belongs, and count is 0.
    const auto levelBegin = std::find_if(m_overlays.begin(), m_overlays.end(),
                                         [&](const OverlayEntry &e) { return int(e.level) >= int(level); });
    const auto levelEnd = std::find_if(levelBegin, m_overlays.end(), [&](const OverlayEntry &e) { return e.level != level; });
    const int count = int(levelEnd - levelBegin);
    // A negative index goes to the front, one too large to the end: with two entries, 9 becomes 2.
    const int at = std::clamp(index, 0, count);
    m_overlays.insert(levelBegin + at, OverlayEntry{overlay, level, std::move(renderer)});
    update();
}

void MapView::removeOverlay(const MapOverlay &overlay)
{
    const auto n = std::erase_if(m_overlays, [&](const OverlayEntry &e) { return e.overlay == overlay; });
    if (n == 0)
        return;
    // The store files tiles under the overlay's address, so they are dropped along with the
    // overlay.
    if (overlay.tileOverlay())
        m_tiles->dropOverlay(overlay.tileOverlay().get());
    update();
}

void MapView::removeOverlays(const std::vector<MapOverlay> &overlays)
{
    for (const MapOverlay &o : overlays)
        removeOverlay(o);
}

std::vector<MapOverlay> MapView::overlays() const
{
    std::vector<MapOverlay> out;
    for (const OverlayEntry &e : m_overlays)
        out.push_back(e.overlay);
    return out;
}

std::vector<MapOverlay> MapView::overlaysInLevel(OverlayLevel level) const
{
    std::vector<MapOverlay> out;
    for (const OverlayEntry &e : m_overlays)
        if (e.level == level)
            out.push_back(e.overlay);
    return out;
}

// Null means either that the overlay is not on the map or that the delegate gave it no renderer.
std::shared_ptr<OverlayRenderer> MapView::rendererForOverlay(const MapOverlay &overlay) const
{
    for (const OverlayEntry &e : m_overlays)
        if (e.overlay == overlay)
            return e.renderer;
    return nullptr;
}

// Forgets the decoded tiles; the repaint then requests those in view again.
void MapView::reloadTileOverlay(const std::shared_ptr<TileOverlay> &overlay)
{
    if (overlay)
        m_tiles->dropOverlay(overlay.get());
    update();
}

// True when a tile overlay that will be drawn declares that it replaces the map. paintEvent then
// leaves out the base tiles.
bool MapView::contentReplaced() const
{
    return std::any_of(m_overlays.begin(), m_overlays.end(), [](const OverlayEntry &e) {
        return e.renderer && e.overlay.tileOverlay() && e.overlay.tileOverlay()->canReplaceMapContent();
    });
}

// `which` selects the standard map (0), imagery (1) or the labels of the hybrid map (2). The
// overlay is made on first use and kept, because the store finds tiles by overlay address and a
// new object would start with none.
std::shared_ptr<TileOverlay> MapView::baseOverlay(int which)
{
    if (m_base[which])
        return m_base[which];
    RemoteTileOverlay::Options o;
    const QString root = m_env.paths->cachesDir() + QStringLiteral("/OSMTiles/");
    if (which == 0) {
        o.urlTemplate = m_env.deployment->osmTileURL + QStringLiteral("/{z}/{x}/{y}.png");
        // Each tile set has a directory of its own, as the same z, x and y name a different
        // picture in each.
        o.cacheDirectory = root + QStringLiteral("standard");
    } else if (which == 1) {
        // This service's path has the row before the column, unlike the standard tiles.
        o.urlTemplate = m_env.deployment->esriImageryURL
            + QStringLiteral("/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}");
        o.cacheDirectory = root + QStringLiteral("satellite_esri");
        o.fileExtension = QStringLiteral("jpg");
    } else {
        o.urlTemplate = m_env.deployment->esriImageryURL
            + QStringLiteral("/ArcGIS/rest/services/Reference/World_Boundaries_and_Places/MapServer/tile/{z}/{y}/{x}");
        o.cacheDirectory = root + QStringLiteral("labels_esri");
    }
    // Created for the common root rather than a set's own directory, with the size taken from the
    // deployment settings.
    o.diskCache = TileDiskCache::forDirectory(root, qint64(m_env.deployment->tileCacheMegabytes * TileDiskCache::kMegabyte),
                                              *m_clock);
    auto overlay = std::make_shared<RemoteTileOverlay>(o);
    // Beyond this zoom drawTiles stretches level 19 tiles instead of asking for deeper ones.
    overlay->setMaximumZ(19);
    m_base[which] = overlay;
    return overlay;
}

// ---------------------------------------------------------------- annotations

MapView::AnnotationEntry *MapView::entryFor(const Annotation *annotation)
{
    // The user location has an entry of its own and is not found in the vector. A pointer into
    // m_annotations holds only until that vector changes.
    if (annotation == m_userLocation.get())
        return &m_userEntry;
    for (AnnotationEntry &e : m_annotations)
        if (e.annotation.get() == annotation)
            return &e;
    return nullptr;
}

void MapView::addAnnotation(const std::shared_ptr<Annotation> &annotation)
{
    if (!annotation || annotation == m_userLocation || entryFor(annotation.get()))
        return;
    // The view stays null until layoutAnnotations finds the point near the view. The final `true`
    // marks the entry as fresh, so that didAppearOnMap is called at its first placement.
    m_annotations.push_back(AnnotationEntry{annotation, nullptr, true});
    annotation->m_maps.push_back(this);
    layoutAnnotations();
}

void MapView::addAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations)
{
    // Entries are appended as the list is walked, so entryFor also catches a repeat within the
    // same list. The layout runs once at the end rather than per annotation.
    for (const auto &a : annotations) {
        if (!a || a == m_userLocation || entryFor(a.get()))
            continue;
        m_annotations.push_back(AnnotationEntry{a, nullptr, true});
        a->m_maps.push_back(this);
    }
    layoutAnnotations();
}

void MapView::removeAnnotation(const std::shared_ptr<Annotation> &annotation)
{
    removeAnnotations({annotation});
}

void MapView::removeAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations)
{
    for (const auto &a : annotations) {
        if (!a || a == m_userLocation)
            continue;
        auto it = std::find_if(m_annotations.begin(), m_annotations.end(),
                               [&](const AnnotationEntry &e) { return e.annotation == a; });
        if (it == m_annotations.end())
            continue;
        // Deselect while the entry still exists: deselectAnnotation finds the view through it, to
        // unselect it and tell the delegate.
        if (m_selected == a)
            deselectAnnotation(a);
        // Taken out before the erase destroys the entry; recycled after it, when the entry can no
        // longer refer to the view.
        AnnotationView *view = it->view;
        m_annotations.erase(it);
        std::erase(a->m_maps, this);
        if (view)
            recycleView(view);
    }
    layoutAnnotations();
}

std::vector<std::shared_ptr<Annotation>> MapView::annotations() const
{
    std::vector<std::shared_ptr<Annotation>> out;
    for (const AnnotationEntry &e : m_annotations)
        out.push_back(e.annotation);
    // The user location is listed only while it is shown and has a position.
    if (m_showsUserLocation && m_userLocation->hasLocation())
        out.push_back(m_userLocation);
    return out;
}

// Null for an unknown annotation, and also for a known one whose point is too far outside the view
// to have a view at present.
AnnotationView *MapView::viewForAnnotation(const std::shared_ptr<Annotation> &annotation) const
{
    if (!annotation)
        return nullptr;
    if (annotation == m_userLocation)
        return m_userEntry.view;
    for (const AnnotationEntry &e : m_annotations)
        if (e.annotation == annotation)
            return e.view;
    return nullptr;
}

AnnotationView *MapView::dequeueReusableAnnotationViewWithIdentifier(const QString &identifier)
{
    auto it = m_reuse.find(identifier);
    if (it == m_reuse.end())
        return nullptr;
    // Takes the most recently pooled view first. The pool holds guarded pointers, so a view
    // deleted in the meantime reads as null and is passed over. A returned view has left the pool
    // and cannot be handed out twice.
    while (!it->empty()) {
        QPointer<AnnotationView> v = it->back();
        it->pop_back();
        if (v) {
            v->prepareForReuse();
            return v;
        }
    }
    return nullptr;
}

AnnotationView *MapView::makeView(const std::shared_ptr<Annotation> &annotation)
{
    AnnotationView *view = nullptr;
    // A null answer from the delegate means the default: the location view for the user, a pin for
    // the rest.
    if (MapViewDelegate *d = delegate())
        view = d->mapViewViewForAnnotation(this, annotation);
    if (!view) {
        if (annotation == m_userLocation) {
            view = dequeueReusableAnnotationViewWithIdentifier(QString::fromLatin1(UserLocationView::kReuseIdentifier));
            if (!view)
                view = new UserLocationView(annotation);
        } else {
            view = dequeueReusableAnnotationViewWithIdentifier(QStringLiteral("MapViewDefaultPin"));
            if (!view)
                view = new PinAnnotationView(annotation, QStringLiteral("MapViewDefaultPin"));
            // Set on reused pins too, since the annotation they showed before may have had a title
            // when this one has none.
            view->setCanShowCallout(!annotation->title().isEmpty());
        }
    }
    // A dequeued view may still be tied to its former annotation.
    if (view->annotation() != annotation)
        view->setAnnotation(annotation);
    if (view->parentWidget() != this)
        view->setParent(this);
    // Presses fall through to the map, which finds the tapped view by geometry in handleTap and
    // can also start a pan on top of a view.
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A reused view is already connected. Without UniqueConnection, the layout would run once more
    // per signal after each reuse.
    connect(view, &AnnotationView::placementChanged, this, &MapView::layoutAnnotations, Qt::UniqueConnection);
    return view;
}

void MapView::recycleView(AnnotationView *view)
{
    if (!view)
        return;
    // The callout points at this view and may hold its accessory, which hideCallout hands back
    // before the view is pooled or deleted.
    if (m_calloutOwner == view)
        hideCallout();
    view->hide();
    view->m_selected = false;
    auto &pool = m_reuse[view->reuseIdentifier()];
    // Dead pointers are removed so that they do not count towards the limit.
    std::erase_if(pool, [](const QPointer<AnnotationView> &p) { return !p; });
    // A view without an identifier could not be asked for again, so it is deleted. The deletion is
    // deferred because this may run inside the view's own placementChanged signal.
    if (!view->reuseIdentifier().isEmpty() && int(pool.size()) < kReusePoolLimit)
        pool.push_back(view);
    else
        view->deleteLater();
}

void MapView::annotationCoordinateDidChange(Annotation *)
{
    // The layout moves the widgets; the repaint is needed for the accuracy circle, which is
    // painted rather than being a widget.
    layoutAnnotations();
    update();
}

void MapView::layoutAnnotations()
{
    const MapProjection proj = projection();
    // The margin keeps a view whose point lies just outside the map while its picture still
    // reaches in, and avoids recycling it right at the edge.
    const QRectF area = QRectF(rect()).adjusted(-80, -80, 80, 80);
    std::vector<std::pair<double, const AnnotationView *>> order;

    // Brings one entry in line with the camera: recycles its view when the point is unwanted,
    // invalid, not projectable or out of the area; otherwise makes the view if needed, moves it
    // and notes its height on screen for the stacking.
    auto place = [&](AnnotationEntry *e, bool wanted) -> AnnotationView * {
        QPointF pt;
        const Coordinate c = e->annotation->coordinate();
        const bool visible = wanted && c.isValid() && proj.pointForMapPoint(geo::mapPointForCoordinate(c), &pt)
            && area.contains(pt);
        if (!visible) {
            if (e->view) {
                AnnotationView *v = e->view;
                // Has to come before e->view is cleared, because deselectAnnotation reads the view
                // from the entry.
                if (m_selected == e->annotation)
                    deselectAnnotation(e->annotation);
                e->view = nullptr;
                // Coming back into view counts as a new appearance.
                e->fresh = true;
                recycleView(v);
            }
            return nullptr;
        }
        if (!e->view)
            e->view = makeView(e->annotation);
        AnnotationView *v = e->view;
        if (!v)
            return nullptr;
        // placementOffset shifts the view's centre from the map point. A point at (100, 200) with
        // offset (0, -16) and a 32 by 32 view puts the top left corner at (84, 168).
        const QPointF centre = pt + v->placementOffset();
        v->move(int(std::lround(centre.x() - v->width() / 2.0)), int(std::lround(centre.y() - v->height() / 2.0)));
        if (v->isHidden())
            v->show();
        if (e->fresh) {
            e->fresh = false;
            v->didAppearOnMap();
        }
        order.push_back({pt.y(), v});
        return v;
    };

    // By index: a delegate may add or remove annotations while it makes a view.
    for (std::size_t i = 0; i < m_annotations.size(); ++i)
        place(&m_annotations[i], true);
    // Goes through the same steps; switching the location off recycles its view by way of
    // `wanted`.
    AnnotationView *userView = place(&m_userEntry, m_showsUserLocation && m_userLocation->hasLocation());

    // Points lower on the screen are raised later and so cover those above them. The stable sort
    // keeps insertion order for equal heights, so such views do not swap places between layouts.
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<const AnnotationView *> stack;
    for (const auto &o : order)
        if (o.second != userView)
            stack.push_back(o.second);
    // The user location goes on top whatever its height on screen.
    if (userView)
        stack.push_back(userView);
    // Restacking widgets is skipped while the order is unchanged, as in most small pans.
    // m_stackOrder also gives handleTap its order of hit testing.
    if (stack != m_stackOrder) {
        for (const AnnotationView *v : stack)
            const_cast<AnnotationView *>(v)->raise();
        m_callout->raise();
        m_stackOrder = stack;
    }
    // Runs last, since the callout is placed from its owner's new geometry.
    placeCallout();
}

void MapView::selectAnnotation(const std::shared_ptr<Annotation> &annotation, bool)
{
    if (!annotation || m_selected == annotation)
        return;
    // One selection at a time: the old one is taken down first, so the delegate hears of the
    // deselection before the new selection.
    if (m_selected)
        deselectAnnotation(m_selected);
    AnnotationEntry *e = entryFor(annotation.get());
    if (!e)
        return;
    m_selected = annotation;
    AnnotationView *v = e->view;
    if (!v)
        return;
    v->setSelected(true);
    if (v->canShowCallout() && !annotation->title().isEmpty()) {
        QWidget *accessory = v->rightCalloutAccessoryView();
        m_callout->setContent(annotation->title(), annotation->subtitle(), accessory);
        m_calloutOwner = v;
        if (auto *button = qobject_cast<QAbstractButton *>(accessory)) {
            // The view and the control may be deleted while the connection lives, so the slot
            // holds guarded pointers and does nothing once the owner is gone.
            QPointer<AnnotationView> owner = v;
            QPointer<QWidget> control = accessory;
            // Kept so that hideCallout can cut it. Otherwise a button shown again by a later
            // selection would report one tap several times.
            m_accessoryConnection = connect(button, &QAbstractButton::clicked, this, [this, owner, control] {
                if (MapViewDelegate *d = delegate(); d && owner)
                    d->mapViewAnnotationViewCalloutAccessoryControlTapped(this, owner, control);
            });
        }
        m_callout->show();
        m_callout->raise();
        // After show(), because placeCallout returns at once while the callout is hidden.
        placeCallout();
    }
    if (MapViewDelegate *d = delegate())
        d->mapViewDidSelectAnnotationView(this, v);
}

void MapView::deselectAnnotation(const std::shared_ptr<Annotation> &annotation, bool)
{
    if (!annotation || m_selected != annotation)
        return;
    // Looked up before m_selected is reset: callers pass m_selected itself by reference, so
    // `annotation` is empty after that.
    AnnotationEntry *e = entryFor(annotation.get());
    AnnotationView *v = e ? e->view.data() : nullptr;
    hideCallout();
    // Cleared before the delegate is told, so a delegate asking for the selection from its
    // callback finds none.
    m_selected.reset();
    if (v) {
        v->setSelected(false);
        if (MapViewDelegate *d = delegate())
            d->mapViewDidDeselectAnnotationView(this, v);
    }
}

std::vector<std::shared_ptr<Annotation>> MapView::selectedAnnotations() const
{
    if (m_selected)
        return {m_selected};
    return {};
}

void MapView::hideCallout()
{
    QObject::disconnect(m_accessoryConnection);
    // The accessory belongs to the annotation view and goes back to it, hidden, for the next
    // selection. If that view is gone, nobody is left to keep it and it is deleted.
    if (QWidget *accessory = m_callout->takeAccessory()) {
        if (m_calloutOwner) {
            accessory->setParent(m_calloutOwner);
            accessory->hide();
        } else {
            accessory->deleteLater();
        }
    }
    m_calloutOwner = nullptr;
    m_callout->hide();
}

void MapView::placeCallout()
{
    if (m_callout->isHidden() || !m_calloutOwner)
        return;
    const QRect g = m_calloutOwner->geometry();
    int x = g.center().x() - m_callout->width() / 2;
    // Keeps 4 points free at the sides. The inner max holds the upper bound at 4 or more, as
    // std::clamp needs ordered bounds: a callout 120 wide in a view of 100 gets x = 4.
    x = std::clamp(x, 4, std::max(4, width() - m_callout->width() - 4));
    // Sits above the owner and overlaps its top edge by 2 points.
    m_callout->move(x, g.top() - m_callout->height() + 2);
}

// ---------------------------------------------------------------- user location

void MapView::setShowsUserLocation(bool v)
{
    m_showsUserLocation = v;
    // Makes or recycles the location view; the update then draws or removes the accuracy circle.
    layoutAnnotations();
    update();
}

void MapView::updateUserLocation(const LocationFix &fix, double heading)
{
    m_userLocation->update(fix, heading);
    if (MapViewDelegate *d = delegate(); d && m_showsUserLocation)
        d->mapViewDidUpdateUserLocation(this, m_userLocation.get());
}

bool MapView::isUserLocationVisible() const
{
    if (!m_showsUserLocation || !m_userLocation->hasLocation())
        return false;
    // Tests the bare point against the view itself, without the margin that layoutAnnotations
    // allows.
    QPointF p;
    return projection().pointForMapPoint(geo::mapPointForCoordinate(m_userLocation->coordinate()), &p)
        && QRectF(rect()).contains(p);
}

// ---------------------------------------------------------------- drawing

int MapView::pendingTileLoads() const
{
    return m_tiles->pendingCount();
}

QImage MapView::renderImage()
{
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    render(&image);
    return image;
}

void MapView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The projection depends on the size, so the same coordinates now fall on other points.
    layoutAnnotations();
}

void MapView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const MapProjection proj = projection();
    m_tiles->beginFrame();
    const bool imagery = m_mapType != MapType::Standard;
    p.fillRect(rect(), imagery ? QColor(28, 32, 38) : QColor(238, 234, 226));
    // The hint also chooses the method in drawTiles: without it, the row sampler is tried first.
    p.setRenderHint(QPainter::SmoothPixmapTransform, m_smoothWhileMoving || !m_settleTimer.isActive());
    // Worked out once for the frame and shared by the tile layers; drawTiles fits it to the zoom
    // range of each overlay.
    const auto cover = proj.coveringTiles(22);
    // Filled by the first layer that needs the bands and reused by later ones; a frame served by
    // the row sampler does not compute them.
    std::optional<std::vector<MapProjection::AffineBand>> bands;

    if (!contentReplaced())
        drawTiles(p, proj, cover, bands, baseOverlay(imagery ? 1 : 0), 1.0);
    auto drawLevel = [&](OverlayLevel level) {
        for (const OverlayEntry &e : m_overlays) {
            if (e.level != level || !e.renderer)
                continue;
            if (e.overlay.tileOverlay()) {
                m_strokes.flush(p); // lines below these tiles go down first
                drawTiles(p, proj, cover, bands, e.overlay.tileOverlay(), e.renderer->alpha());
            } else if (auto *r = dynamic_cast<const PolylineRenderer *>(e.renderer.get())) {
                // A polyline whose renderer is of another type is not drawn.
                drawPolyline(p, proj, *e.overlay.polyline(), *r);
            }
        }
    };
    drawLevel(OverlayLevel::AboveRoads);
    // The labels lie between the two overlay levels, so the lines gathered so far have to be
    // painted before them.
    if (m_mapType == MapType::Hybrid) {
        m_strokes.flush(p);
        drawTiles(p, proj, cover, bands, baseOverlay(2), 1.0);
    }
    drawLevel(OverlayLevel::AboveLabels);
    // The remaining lines go down before the sky, whose haze must cover their far ends.
    m_strokes.flush(p);
    drawSky(p, proj);
    drawUserAccuracy(p, proj);
}

void MapView::drawTiles(QPainter &p, const MapProjection &proj, const std::vector<MapProjection::CoverTile> &cover,
                        std::optional<std::vector<MapProjection::AffineBand>> &bands,
                        const std::shared_ptr<TileOverlay> &overlay, double alpha)
{
    if (!overlay || alpha <= 0)
        return;
    const TileOverlay *o = overlay.get();
    const int minZ = std::max(0, overlay->minimumZ());
    // The limit of 28 keeps `1 << z` within an int and the tile columns within the 29 bits they
    // have in the store's key.
    const int maxZ = std::clamp(overlay->maximumZ(), minZ, 28);

    // What to draw where: each covering tile, or the part of a lower zoom standing in for it.
    std::vector<TileItem> items;
    QSet<quint64> seen;
    // Places the tile by its unwrapped column, so a copy of the world to the west or east is drawn
    // where it belongs although its image comes from the wrapped one.
    auto add = [&](int z, int x, int y, const QImage *img, const QRectF &src) {
        const double size = geo::kMapPointWorldSize / std::ldexp(1.0, z);
        items.push_back({*img, src, MapRect{{x * size, y * size}, size, size}});
    };
    for (const auto &tile : cover) {
        if (tile.z < minZ)
            continue;
        // Deeper tiles fall back to the overlay's last zoom: tile.z 21 with maxZ 19 gives a shift
        // of 2, and column 100 becomes 25.
        const int z = std::min(tile.z, maxZ);
        const int shift = tile.z - z;
        const int tx = tile.x >> shift; // arithmetic: floors the world copies west of 0
        const int ty = tile.y >> shift;
        if (shift > 0) {
            // Several covering tiles can share one tile of the last zoom, which must be drawn
            // once, or a translucent overlay would be blended repeatedly. The casts pack negative
            // columns without disturbing the row's half.
            const quint64 k = (quint64(quint32(tx)) << 32) | quint32(ty);
            if (seen.contains(k))
                continue;
            seen.insert(k);
        }
        const int n = 1 << z;
        // Wraps the column into the world, negative ones included: at zoom 2, n is 4, so -1
        // becomes 3 and 5 becomes 1.
        const int wx = ((tx % n) + n) % n;
        // Two kinds of nothing: a null pointer means not loaded, a null image means loaded but the
        // overlay had no picture there.
        const QImage *own = m_tiles->image(o, z, wx, ty);
        if (own && !own->isNull()) {
            add(z, tx, ty, own, QRectF(own->rect()));
            continue;
        }
        // Asked for on each paint while it is missing; the store ignores repeats for tiles on
        // their way or just failed.
        if (!own)
            m_tiles->request(overlay, z, wx, ty);
        // Meanwhile the nearest lower zoom we have, scaled up. A tile that came back empty or
        // failed (beyond the server's zoom range, say) will not arrive: its ancestors are then
        // asked for, one level at a time, until one has an image to stand in.
        const bool absent = own || m_tiles->status(o, z, wx, ty) == MapTileStore::Status::Failed;
        for (int d = 1; d <= 8 && z - d >= minZ; ++d) {
            const int az = z - d;
            const int ax = tx >> d, ay = ty >> d;
            const int an = 1 << az;
            const int awx = ((ax % an) + an) % an;
            if (const QImage *img = m_tiles->image(o, az, awx, ay)) {
                if (img->isNull())
                    continue;
                // Side of the wanted part within the ancestor's image. With a 256 texel image two
                // levels up, it is 64; column 13 has ancestor 3, which starts at 12, so the part
                // begins at texel 64.
                const double sub = img->width() / std::ldexp(1.0, d);
                add(z, tx, ty, img, QRectF((tx - (ax << d)) * sub, (ty - (ay << d)) * sub, sub, sub));
                break;
            }
            // The tile itself is still expected, so look for an ancestor already at hand without
            // loading more.
            if (!absent)
                continue;
            const MapTileStore::Status st = m_tiles->status(o, az, awx, ay);
            if (st == MapTileStore::Status::Missing)
                m_tiles->request(overlay, az, awx, ay);
            // An ancestor just requested or on its way ends the search; only a failed one sends it
            // a level further down.
            if (st != MapTileStore::Status::Failed)
                break;
        }
    }
    if (items.empty())
        return;
    bool opaque = false;
    if (!p.testRenderHint(QPainter::SmoothPixmapTransform)
        && sampleRows(proj, devicePixelRatioF(), items, m_groundLayer, &opaque)) {
        const double dpr = devicePixelRatioF();
        const int first = firstGroundRow(proj, dpr);
        const int rows = m_groundLayer.height() - first;
        // The sky reaches the bottom of the view and no ground row was written.
        if (rows <= 0)
            return;
        // Opaque throughout: the same pixels seen as RGB32 are copied rather than blended.
        const QImage &layer = m_groundLayer;
        // This wraps the layer's memory without copying it, so the layer must not change until the
        // drawing is done.
        const QImage image = opaque ? QImage(layer.constBits(), layer.width(), layer.height(), layer.bytesPerLine(),
                                             QImage::Format_RGB32)
                                    : layer;
        p.resetTransform();
        p.setOpacity(alpha);
        // Starts at the first ground row, since the rows above hold leftovers.
        p.drawImage(QRectF(0, first / dpr, layer.width() / dpr, rows / dpr), image, QRectF(0, first, layer.width(), rows));
        p.setOpacity(1.0);
        return;
    }
    if (!bands)
        bands = proj.affineBands();

    p.setOpacity(alpha);
    // A single band covers the view with one transform and needs no clipping.
    const bool oneBand = bands->size() == 1;
    for (const auto &band : *bands) {
        if (!oneBand) {
            p.resetTransform(); // the clip is given in view points
            p.setClipRect(QRect(band.x0, band.y0, band.x1 - band.x0, band.y1 - band.y0));
        }
        for (const TileItem &it : items) {
            if (!oneBand && !band.touches(it.rect))
                continue;
            // Map points per source texel: 1024 map points over 256 texels give 4. One factor does
            // for both axes, as tiles are square.
            const double scale = it.rect.width / it.source.width();
            // Applied from left to right: texels to map points, then relative to the band's
            // origin, then to the view.
            p.setTransform(QTransform::fromScale(scale, scale)
                           * QTransform::fromTranslate(it.rect.minX() - band.origin.x, it.rect.minY() - band.origin.y)
                           * band.transform);
            p.drawImage(QRectF(0, 0, it.source.width(), it.source.height()), it.image, it.source);
        }
    }
    // Clip, transform and opacity are restored, because later layers, lines and the sky use the
    // same painter.
    p.setClipping(false);
    p.resetTransform();
    p.setOpacity(1.0);
}

void MapView::drawPolyline(QPainter &p, const MapProjection &proj, const Polyline &line, const PolylineRenderer &r)
{
    if (line.pointCount() < 2 || r.alpha() <= 0)
        return;
    const std::vector<MapPoint> ground = proj.visibleGroundPolygon();
    if (ground.size() < 4)
        return;
    const double nearScale = proj.pointsPerMapPointAt(ground[0]);
    const double farScale = proj.pointsPerMapPointAt(ground[3]);
    // The near ground has the larger scale, so a level fine enough there is fine enough further
    // off. At 0.5 points per map point, the tolerance is 2 map points.
    const Polyline::Level &level = line.levelForTolerance(kPolylineTolerance / nearScale);
    // Taken at the far scale, where a pen's width spans the most ground: a width of 4 at 0.1
    // points per map point gives (2 + 2) / 0.1 = 40 map points.
    const double margin = (r.lineWidth() / 2 + 2) / farScale;
    const MapRect box = MapRect::boundingPoints(ground).inset(-margin, -margin);
    // Depth limits ahead of the camera; segments are cut to this range before being projected.
    const double lo = proj.nearAhead();
    const double hi = proj.farAhead();

    // Each run is one unbroken piece of the line; lifting the pen makes the next drawn segment
    // start a new run.
    std::vector<std::vector<QPointF>> runs;
    auto moveTo = [&](const QPointF &q) { runs.push_back({q}); };
    auto lineTo = [&](const QPointF &q) { runs.back().push_back(q); };
    const std::vector<MapPoint> &pts = level.points;
    std::size_t next = 0; // first point not yet walked
    bool penDown = false;
    QPointF last;
    double pr = 0, pf = 0; // ground frame of the previous point
    // Segments wholly beside the view (by a pen's half width) are not stroked at all.
    const double pad = r.lineWidth() / 2 + 2;
    const double vx0 = -pad, vy0 = -pad, vx1 = width() + pad, vy1 = height() + pad;
    // One bit for each side the point lies beyond. If two ends share a bit, the segment is wholly
    // past that side and cannot be seen.
    auto outcode = [&](const QPointF &s) {
        return (s.x() < vx0 ? 1 : 0) | (s.x() > vx1 ? 2 : 0) | (s.y() < vy0 ? 4 : 0) | (s.y() > vy1 ? 8 : 0);
    };
    QPointF previousScreen;
    bool havePreviousScreen = false;
    auto walk = [&](std::size_t from, std::size_t to) {
        // A chunk that starts where the last one ended, with the pen down, goes on with the stored
        // ground frame and the same run, so no seam shows.
        if (from != next || !penDown) {
            proj.groundFrame(pts[from], &pr, &pf);
            penDown = false;
            havePreviousScreen = false;
        }
        for (std::size_t i = from + 1; i <= to; ++i) {
            double cr, cf;
            proj.groundFrame(pts[i], &cr, &cf);
            const double ar = pr, af = pf;
            pr = cr;
            pf = cf;
            // Both ends nearer than the range or both beyond it: nothing of the segment remains.
            if ((af < lo && cf < lo) || (af > hi && cf > hi)) {
                penDown = false;
                havePreviousScreen = false;
                continue;
            }
            double t0 = 0, t1 = 1;
            // t0 and t1 are the parts of the segment kept by the depth range. With lo = 10, af = 4
            // and cf = 16, t0 is 6 / 12 = 0.5. df is not zero where it divides, since the ends
            // then lie on different sides of a limit.
            const double df = cf - af;
            if (af < lo)
                t0 = (lo - af) / df;
            else if (af > hi)
                t0 = (hi - af) / df;
            if (cf < lo)
                t1 = (lo - af) / df;
            else if (cf > hi)
                t1 = (hi - af) / df;
            // Neighbouring segments share a vertex, so the last projected end is reused unless
            // that end or this start was cut.
            const QPointF start = (t0 == 0 && havePreviousScreen) ? previousScreen
                                                                   : proj.viewPointForGround(ar + (cr - ar) * t0, af + df * t0);
            const QPointF end = proj.viewPointForGround(ar + (cr - ar) * t1, af + df * t1);
            previousScreen = end;
            havePreviousScreen = t1 == 1;
            if (outcode(start) & outcode(end)) {
                penDown = false;
                continue;
            }
            if (t0 > 0 || !penDown) {
                last = start;
                moveTo(last);
                penDown = true;
            }
            if (t1 < 1) {
                lineTo(end);
                // Drops vertices closer than kPolylineMinStep to the last drawn one. The distance
                // is taken from that vertex, so short steps add up: with steps of 0.8 along one
                // axis, the third is drawn at 2.4. The last point of a chunk is kept so that the
                // next one joins on.
                penDown = false;
            } else if (i == to || std::abs(end.x() - last.x()) + std::abs(end.y() - last.y()) >= kPolylineMinStep) {
                lineTo(end);
                last = end;
            }
        }
        next = to;
    };
    for (const Polyline::Chunk &c : level.chunks) {
        // A chunk outside the enlarged ground box is skipped without projecting its points.
        if (!c.bounds.intersects(box)) {
            penDown = false;
            continue;
        }
        walk(c.begin, c.end);
    }
    if (runs.empty())
        return;
    QColor color = r.strokeColor();
    // The renderer's alpha multiplies the colour's own.
    color.setAlphaF(float(color.alphaF() * r.alpha()));
    // Round lines are only collected here and reach the painter at the next flush. That is why
    // paintEvent flushes before it draws anything that must lie above them.
    if (r.lineCap() == Qt::RoundCap && r.lineJoin() == Qt::RoundJoin) {
        m_strokes.addLine(size(), runs, r.lineWidth(), color, devicePixelRatioF());
        return;
    }
    // This line is painted at once, so the collected ones below it have to go first.
    m_strokes.flush(p);
    QPainterPath path;
    for (const auto &run : runs) {
        path.moveTo(run.front());
        for (std::size_t i = 1; i < run.size(); ++i)
            path.lineTo(run[i]);
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(color, r.lineWidth(), Qt::SolidLine, r.lineCap(), r.lineJoin()));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.setRenderHint(QPainter::Antialiasing, false);
}

void MapView::drawSky(QPainter &p, const MapProjection &proj)
{
    const double fog = proj.fogLineY();
    // The haze ends at or above the top edge, so neither it nor the sky is in view.
    if (fog <= 0)
        return;
    const double sky = proj.skyLineY();
    const double w = width();
    if (sky > 0)
        p.fillRect(QRectF(0, 0, w, sky), m_skyColor);
    // Runs from the full sky colour to clear. With the sky line above the view the fill still
    // starts at 0, already partly faded: for sky -20 and fog 60, the top edge is a quarter of the
    // way along.
    QLinearGradient g(0, sky, 0, fog);
    QColor clear = m_skyColor;
    clear.setAlpha(0);
    g.setColorAt(0, m_skyColor);
    g.setColorAt(1, clear);
    p.fillRect(QRectF(0, std::max(0.0, sky), w, fog - std::max(0.0, sky)), g);
}

void MapView::drawUserAccuracy(QPainter &p, const MapProjection &proj)
{
    if (!m_showsUserLocation || !m_userLocation->hasLocation())
        return;
    const double accuracy = m_userLocation->location().horizontalAccuracy;
    if (accuracy <= 0)
        return;
    const MapPoint mp = geo::mapPointForCoordinate(m_userLocation->coordinate());
    QPointF c;
    if (!proj.pointForMapPoint(mp, &c))
        return;
    // Metres to map points at this latitude, then to view points at this depth. The circle is left
    // out when under 12 points or over twice the view's longer side.
    const double radius = accuracy * geo::mapPointsPerMeterAtLatitude(m_userLocation->coordinate().latitude)
        * proj.pointsPerMapPointAt(mp);
    if (radius < 12 || radius > 2 * std::max(width(), height()))
        return;
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(0, 122, 255, 90), 1));
    p.setBrush(QColor(0, 122, 255, 36));
    // Foreshortened on a tilted ground.
    p.drawEllipse(c, radius, radius * std::cos(proj.camera().pitch * geo::kDegToRad));
    p.setRenderHint(QPainter::Antialiasing, false);
}

// ---------------------------------------------------------------- gestures

void MapView::addGestureRecognizer(GestureRecognizer *recognizer)
{
    if (!recognizer || std::find(m_recognizers.begin(), m_recognizers.end(), recognizer) != m_recognizers.end())
        return;
    // The view becomes the parent and deletes the recogniser with itself. removeGestureRecognizer
    // clears only the link to the view, not this ownership.
    recognizer->setParent(this);
    recognizer->m_view = this;
    m_recognizers.push_back(recognizer);
}

void MapView::removeGestureRecognizer(GestureRecognizer *recognizer)
{
    if (std::erase(m_recognizers, recognizer))
        recognizer->m_view = nullptr;
}

std::vector<GestureRecognizer *> MapView::gestureRecognizers() const
{
    return m_recognizers;
}

// A recogniser in progress blocks the map's own gestures, unless its delegate allows both at once.
bool MapView::builtInBlocked() const
{
    for (GestureRecognizer *r : m_recognizers) {
        if (r->state() != GestureRecognizer::State::Began && r->state() != GestureRecognizer::State::Changed)
            continue;
        GestureRecognizerDelegate *d = r->delegate();
        if (!d || !d->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(r, m_builtIn))
            return true;
    }
    return false;
}

// Moves the centre by the ground distance between the two points, so the ground under `from` ends
// up under `to`. If either point shows no ground, as above the horizon, nothing moves.
void MapView::panBy(const QPointF &from, const QPointF &to)
{
    const MapProjection proj = projection();
    const auto a = proj.mapPointForPoint(from);
    const auto b = proj.mapPointForPoint(to);
    if (!a || !b)
        return;
    MapPoint c = proj.centerMapPoint();
    c.x += a->x - b->x;
    c.y += a->y - b->y;
    MapCamera cam = m_camera;
    cam.centerCoordinate = geo::coordinateForMapPoint(c);
    applyCamera(cam);
    // Makes touchesEnded report one finished change for the whole drag.
    m_gestureChangedCamera = true;
}

void MapView::touchesBegan(const std::vector<QPointF> &points)
{
    // Also called when a finger joins or leaves; the press point and flags are reset only at the
    // start of a sequence.
    const bool first = m_touches.empty();
    if (first) {
        m_pressPoint = centroidOf(points);
        m_moved = false;
        m_sequenceBlocked = false;
        m_gestureChangedCamera = false;
        // A finger takes over from a running animation.
        stopAnimation();
    }
    m_touches = points;
    if (points.size() > 1)
        m_moved = true; // two fingers never make a tap
    // A copy: an action may add or remove recognisers.
    const auto recognizers = m_recognizers;
    for (GestureRecognizer *r : recognizers)
        r->touchesBegan(points);
}

void MapView::touchesMoved(const std::vector<QPointF> &points)
{
    const std::vector<QPointF> previous = m_touches;
    m_touches = points;
    const auto recognizers = m_recognizers;
    for (GestureRecognizer *r : recognizers)
        r->touchesMoved(points);
    // Stays set until the next sequence, so the map does not start moving halfway through when the
    // recogniser ends.
    if (builtInBlocked())
        m_sequenceBlocked = true;
    if (!m_moved && QLineF(m_pressPoint, centroidOf(points)).length() > kTapSlop)
        m_moved = true;
    // Positions can only be paired with the previous ones when the number of fingers is unchanged.
    if (!m_moved || m_sequenceBlocked || previous.size() != points.size())
        return;
    if (points.size() == 1) {
        if (m_scrollEnabled)
            panBy(previous[0], points[0]);
        return;
    }
    // Two fingers: pinch, rotate and pan about their centre.
    const QPointF a0 = previous[0], b0 = previous[1], a1 = points[0], b1 = points[1];
    const QPointF c0 = (a0 + b0) / 2, c1 = (a1 + b1) / 2;
    const double d0 = QLineF(a0, b0).length(), d1 = QLineF(a1, b1).length();
    const MapProjection before = projection();
    const auto anchor = before.mapPointForPoint(c0);
    MapCamera cam = m_camera;
    // Fingers spreading from 100 to 200 points halve the altitude. Distances of a point or less
    // are ignored, as their ratio would be wild or divide by zero.
    if (m_zoomEnabled && d0 > 1 && d1 > 1)
        cam.altitude *= d0 / d1;
    if (m_rotateEnabled) {
        // atan2 jumps by a full turn at 180 degrees: going from 179 to -179 reads as -358 instead
        // of 2, hence the call to angleDifference.
        const double turn = std::atan2(b1.y() - a1.y(), b1.x() - a1.x()) - std::atan2(b0.y() - a0.y(), b0.x() - a0.x());
        cam.heading -= geo::angleDifference(0, turn * geo::kRadToDeg);
    }
    // Normalised before the anchor is measured, so the shift fits the camera that will really be
    // used.
    cam = cam.normalized();
    const MapProjection after(cam, QSizeF(size()));
    // The ground first under the old centre is brought under the new one, or stays at the old one
    // when scrolling is off.
    const auto under = after.mapPointForPoint(m_scrollEnabled ? c1 : c0);
    if (anchor && under) {
        MapPoint c = after.centerMapPoint();
        c.x += anchor->x - under->x;
        c.y += anchor->y - under->y;
        cam.centerCoordinate = geo::coordinateForMapPoint(c);
    }
    applyCamera(cam);
    m_gestureChangedCamera = true;
}

void MapView::touchesEnded(const std::vector<QPointF> &points)
{
    bool recognized = false;
    // Read before touchesEnded reaches the recognisers, which may change their states.
    for (GestureRecognizer *r : m_recognizers)
        recognized |= r->state() == GestureRecognizer::State::Began || r->state() == GestureRecognizer::State::Changed;
    const auto recognizers = m_recognizers;
    for (GestureRecognizer *r : recognizers)
        r->touchesEnded(points);
    m_touches.clear();
    // A tap needs a sequence that stayed within the slop, used one finger and had no recogniser in
    // progress.
    if (!m_moved && !recognized)
        handleTap(m_pressPoint);
    if (m_gestureChangedCamera) {
        m_gestureChangedCamera = false;
        finishCameraChange(false);
    }
}

void MapView::handleTap(const QPointF &point)
{
    // Topmost first; small views get a finger-sized target.
    std::vector<const AnnotationView *> views(m_stackOrder.rbegin(), m_stackOrder.rend());
    for (const AnnotationView *v : views) {
        if (v->isHidden())
            continue;
        QRectF target = QRectF(v->geometry());
        // Grows evenly about the centre: a view 20 wide gets 12 more points on either side.
        if (target.width() < 44)
            target.adjust(-(44 - target.width()) / 2, 0, (44 - target.width()) / 2, 0);
        if (target.height() < 44)
            target.adjust(0, -(44 - target.height()) / 2, 0, (44 - target.height()) / 2);
        if (target.contains(point) && v->annotation()) {
            const auto annotation = v->annotation();
            // A tap on the selected view keeps it selected and does not fall through to views
            // below.
            if (m_selected != annotation)
                selectAnnotation(annotation, true);
            return;
        }
    }
    // Bare ground was tapped.
    if (m_selected)
        deselectAnnotation(m_selected, true);
}

void MapView::mousePressEvent(QMouseEvent *event)
{
    // The mouse acts as a single finger; m_mouseDown ties moves and the release to a press that
    // began here.
    if (event->button() != Qt::LeftButton || m_mouseDown)
        return;
    m_mouseDown = true;
    touchesBegan({event->position()});
}

void MapView::mouseMoveEvent(QMouseEvent *event)
{
    if (m_mouseDown)
        touchesMoved({event->position()});
}

void MapView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_mouseDown)
        return;
    m_mouseDown = false;
    touchesEnded({event->position()});
}

void MapView::wheelEvent(QWheelEvent *event)
{
    if (!m_zoomEnabled)
        return;
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    stopAnimation();
    const QPointF at = event->position();
    const auto anchor = projection().mapPointForPoint(at);
    MapCamera cam = m_camera;
    // Qt counts 120 units for one notch of a common wheel. One notch forward multiplies the
    // altitude by about 0.71, two halve it.
    cam.altitude *= std::pow(2.0, -steps / 2);
    cam = cam.normalized();
    const MapProjection after(cam, QSizeF(size()));
    // Keeps the ground under the cursor in place. Without ground there, the zoom goes about the
    // view's centre.
    if (const auto under = after.mapPointForPoint(at); anchor && under) {
        MapPoint c = after.centerMapPoint();
        c.x += anchor->x - under->x;
        c.y += anchor->y - under->y;
        cam.centerCoordinate = geo::coordinateForMapPoint(c);
    }
    applyCamera(cam);
    finishCameraChange(false);
    event->accept();
}

bool MapView::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        auto *te = static_cast<QTouchEvent *>(event);
        std::vector<QPointF> down;
        std::vector<QPointF> all;
        // `down` leaves out the fingers being lifted in this event; `all` keeps them, as the end
        // of a sequence still needs positions to pass on.
        for (const QEventPoint &pt : te->points()) {
            all.push_back(pt.position());
            if (pt.state() != QEventPoint::Released)
                down.push_back(pt.position());
        }
        if (m_touches.empty()) {
            if (!down.empty())
                touchesBegan(down);
        } else if (down.empty()) {
            touchesEnded(all);
        } else if (down.size() != m_touches.size()) {
            touchesBegan(down); // a finger came or went: restart the step without moving
        } else {
            touchesMoved(down);
        }
        // Qt goes on sending updates only for a touch whose begin was accepted.
        event->accept();
        return true;
    }
    // The sequence is dropped without passing through touchesEnded, so a cancelled touch does not
    // count as a tap.
    case QEvent::TouchCancel: {
        for (GestureRecognizer *r : m_recognizers)
            r->touchesCancelled();
        m_touches.clear();
        event->accept();
        return true;
    }
    case QEvent::NativeGesture: {
        auto *ge = static_cast<QNativeGestureEvent *>(event);
        MapCamera cam = m_camera;
        // The value is a relative change: 0.25 divides the altitude by 1.25. The floor of 0.1
        // keeps a strong pinch from dividing by zero or turning the altitude negative.
        if (ge->gestureType() == Qt::ZoomNativeGesture && m_zoomEnabled)
            cam.altitude /= std::max(0.1, 1.0 + ge->value());
        else if (ge->gestureType() == Qt::RotateNativeGesture && m_rotateEnabled)
            cam.heading -= ge->value();
        else
            break;
        stopAnimation();
        applyCamera(cam);
        return true;
    }
    default:
        break;
    }
    return QWidget::event(event);
}
