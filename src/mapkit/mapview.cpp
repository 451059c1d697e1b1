/*
 * Runs an interactive raster map widget: it moves the camera, stacks overlays, tracks annotations
 * and their selection, paints frames and turns input into gestures. Camera moves go through
 * applyCamera, which lays out the annotations, schedules a repaint and signals the step, while
 * finishCameraChange tells the delegate that a move is over. Painting hands the tile store to the
 * tile layer, and the store's arrival callback asks for another paint, so gaps fill in later.
 * Mouse and touch input share one touchesBegan, touchesMoved, touchesEnded sequence, in which
 * added recognisers see each step before the built-in pan, pinch and rotate act on it.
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
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QTouchEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double kTapSlop = 6.0;          // points a tap may move

// Quadratic ease for t in 0..1: 0.25 gives 0.125, 0.75 gives 0.875, and the two halves meet at
// 0.5. Outside that range the curve turns back, so animationTick keeps t within it.
double easeInOut(double t)
{
    return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;
}

// No points give (0, 0); the empty check avoids a division by zero.
QPointF centroidOf(const std::vector<QPointF> &pts)
{
    QPointF c;
    for (const QPointF &p : pts)
        c += p;
    return pts.empty() ? c : c / double(pts.size());
}

} // namespace

// The services in `env` are borrowed raw pointers, so they have to outlive the map.
MapView::MapView(ServiceEnv env, QWidget *parent)
    : QWidget(parent), m_env(env), m_clock(env.clock ? env.clock : &Clock::system())
{
    // The defaults go into the member copy, so baseOverlay can use deployment and paths without
    // null checks.
    if (!m_env.deployment)
        m_env.deployment = &DeploymentConfig::current();
    if (!m_env.paths)
        m_env.paths = &Paths::standard();
    setAttribute(Qt::WA_AcceptTouchEvents);
    // Qt no longer clears the background before a paint, so paintEvent has to cover the whole
    // widget itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::WheelFocus);
    m_tiles = std::make_unique<MapTileStore>([this] {
        update();
        emit tilesDidArrive();
    });
    // Serves as the identity passed to recogniser delegates in builtInBlocked. It is not put in
    // m_recognizers here, so touches are not forwarded to it.
    m_builtIn = new GestureRecognizer({}, this);
    // The user location has an entry of its own outside m_annotations, so its back pointer to the
    // map is set here by hand and removed by hand in the destructor.
    m_userLocation = std::make_shared<UserLocationAnnotation>();
    m_userLocation->m_maps.push_back(this);
    m_userEntry.annotation = m_userLocation;
    m_callout = new CalloutView(this);
    m_callout->hide();
    m_camera.centerCoordinate = Coordinate(45.4642, 9.19);
    m_camera.altitude = 1200.0;
    // About 18 ticks fit into the 0.3 s animation. Progress is read from the clock, so late ticks
    // make it coarser, not longer.
    m_animTimer.setInterval(16);
    connect(&m_animTimer, &QTimer::timeout, this, &MapView::animationTick);
    m_settleTimer.setSingleShot(true);
    m_settleTimer.setInterval(kSettleMs);
    // Repaints once the camera has rested for kSettleMs. With smoothing while moving switched off,
    // this is the frame that replaces the nearest-texel one.
    connect(&m_settleTimer, &QTimer::timeout, this, [this] { update(); });
}

MapView::~MapView()
{
    m_animTimer.stop();
    m_settleTimer.stop();
    // The store's callback calls update() and emits a signal on this widget, so the store goes
    // while the widget's members are still alive.
    m_tiles.reset();
    // Annotations are shared and may outlive the map; their raw back pointers must not.
    for (AnnotationEntry &e : m_annotations)
        std::erase(e.annotation->m_maps, this);
    std::erase(m_userLocation->m_maps, this);
}

MapViewDelegate *MapView::delegate() const
{
    // The flag tells a lifetime object that has died from one that was never given, since the
    // QPointer is null in both cases. Without a lifetime the caller has to clear the delegate
    // before it is destroyed.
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
    m_clock = clock ? clock : &Clock::system();
}

// ---------------------------------------------------------------- camera

MapProjection MapView::projection() const
{
    // Built afresh from the current camera and widget size, so code that needs one consistent view
    // of a frame or gesture step keeps the result in a local.
    return MapProjection(m_camera, QSizeF(size()));
}

// The single step that makes a camera current. It restarts the settle timer each time, so a moving
// camera keeps counting as unsettled, and it signals last, so slots read the new camera.
void MapView::applyCamera(const MapCamera &camera)
{
    m_camera = camera.normalized();
    m_settleTimer.start();
    layoutAnnotations();
    update();
    emit cameraDidChange();
}

// Reports the end of a change, not its steps: the last animation tick calls it, as does the end of
// a touch sequence that moved the camera.
void MapView::finishCameraChange(bool animated)
{
    if (MapViewDelegate *d = delegate())
        d->mapViewRegionDidChangeAnimated(this, animated);
}

void MapView::setCamera(const MapCamera &camera, bool animated)
{
    if (!animated) {
        // A running animation would overwrite the new camera on its next tick.
        stopAnimation();
        applyCamera(camera);
        finishCameraChange(false);
        return;
    }
    // Starts from the camera as it stands, so an animated call during another animation redirects
    // it without a jump. The call returns at once; animationTick does the moving and reports the
    // end.
    m_animFrom = m_camera;
    m_animTo = camera.normalized();
    m_animStart = m_clock->mediaTime();
    m_animating = true;
    m_animTimer.start();
}

// Leaves the camera where the last tick put it and does not notify the delegate.
void MapView::stopAnimation()
{
    m_animating = false;
    m_animTimer.stop();
}

void MapView::animationTick()
{
    if (!m_animating) {
        m_animTimer.stop();
        return;
    }
    const double t = (m_clock->mediaTime() - m_animStart) / kAnimationDuration;
    // The last step applies the exact target, not an interpolated value. The animation is stopped
    // first, so slots of cameraDidChange already see isAnimating() as false.
    if (t >= 1.0) {
        stopAnimation();
        applyCamera(m_animTo);
        finishCameraChange(true);
        return;
    }
    // The lower clamp covers a clock that reads earlier than the start time. Halfway, at 0.15 s, t
    // is 0.5 and so is the eased value.
    applyCamera(mapmath::interpolate(m_animFrom, m_animTo, easeInOut(std::max(0.0, t))));
}

void MapView::setCenterCoordinate(const Coordinate &center, bool animated)
{
    // Altitude, pitch and heading come from the current camera, which in mid-animation differs
    // from targetCamera().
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
    setCamera(MapProjection::cameraFittingMapRect(rect, padding, QSizeF(size()), m_camera.pitch, m_camera.heading), animated);
}

void MapView::showAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations, bool animated)
{
    std::vector<MapPoint> points;
    for (const auto &a : annotations)
        if (a && a->coordinate().isValid())
            points.push_back(geo::mapPointForCoordinate(a->coordinate()));
    // Null annotations and invalid coordinates were skipped above; with nothing left the camera
    // stays as it is.
    if (points.empty())
        return;
    MapRect rect = MapRect::boundingPoints(points);
    // At least a few hundred metres, so that one annotation does not zoom to the pavement.
    const double minSize = 400.0 * geo::mapPointsPerMeterAtLatitude(geo::coordinateForMapPoint(rect.center()).latitude);
    // Each side grows about the centre and leaves the other side alone: a width of 0 becomes
    // minSize, starting minSize / 2 left of the centre. The height step below therefore still sees
    // the same centre.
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
    // A NaN point is returned before the mapping to another widget, so the caller can still
    // recognise it as not visible.
    if (!toPointToView || toPointToView == this || std::isnan(p.x()))
        return p;
    return toPointToView->mapFromGlobal(mapToGlobal(p));
}

Coordinate MapView::convertPoint(const QPointF &point, QWidget *toCoordinateFromView) const
{
    // The conversion goes through global coordinates, so the other view need not be related to the
    // map in the widget tree.
    QPointF local = point;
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
    // A delegate's answer is final, null included: the default renderers below serve a map without
    // a delegate. Painting skips an entry whose renderer is null.
    if (MapViewDelegate *d = delegate())
        return d->mapViewRendererForOverlay(this, overlay);
    if (overlay.tileOverlay())
        return std::make_shared<TileOverlayRenderer>(overlay.tileOverlay());
    return std::make_shared<PolylineRenderer>(overlay.polyline());
}

void MapView::addOverlay(const MapOverlay &overlay, OverlayLevel level)
{
    // The huge index is clamped to the size of the level, which puts the overlay on top of it.
    insertOverlay(overlay, std::numeric_limits<int>::max(), level);
}

void MapView::insertOverlay(const MapOverlay &overlay, int index, OverlayLevel level)
{
    if (overlay.isNull())
        return;
    // Removing the old entry first makes a repeated insert a move, and `index` then counts the
    // remaining overlays. The renderer is asked for again, so settings on the former one are not
    // carried over.
    std::erase_if(m_overlays, [&](const OverlayEntry &e) { return e.overlay == overlay; });
    // The delegate runs here and might change m_overlays, so this comes before the iterators below
    // are taken.
    auto renderer = askRenderer(overlay);
    // m_overlays stays sorted by level, and the two searches bound the run of this level. With two
    // overlays above the roads and three above the labels, index 1 above the labels gives a run
    // from 2 to 5 and an insert at position 3. An empty level gives an empty run at the right
    // place.
    const auto levelBegin = std::find_if(m_overlays.begin(), m_overlays.end(),
                                         [&](const OverlayEntry &e) { return int(e.level) >= int(level); });
    const auto levelEnd = std::find_if(levelBegin, m_overlays.end(), [&](const OverlayEntry &e) { return e.level != level; });
    const int count = int(levelEnd - levelBegin);
    const int at = std::clamp(index, 0, count);
    m_overlays.insert(levelBegin + at, OverlayEntry{overlay, level, std::move(renderer)});
    update();
}

void MapView::removeOverlay(const MapOverlay &overlay)
{
    const auto n = std::erase_if(m_overlays, [&](const OverlayEntry &e) { return e.overlay == overlay; });
    if (n == 0)
        return;
    // The store keys tiles by the overlay's raw address, so leftovers could be taken for those of
    // a later overlay at the same address.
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

std::shared_ptr<OverlayRenderer> MapView::rendererForOverlay(const MapOverlay &overlay) const
{
    for (const OverlayEntry &e : m_overlays)
        if (e.overlay == overlay)
            return e.renderer;
    return nullptr;
}

void MapView::reloadTileOverlay(const std::shared_ptr<TileOverlay> &overlay)
{
    if (overlay)
        m_tiles->dropOverlay(overlay.get());
    update();
}

bool MapView::contentReplaced() const
{
    // An overlay without a renderer does not count: it is not drawn, so hiding the base map for it
    // would leave just the background.
    return std::any_of(m_overlays.begin(), m_overlays.end(), [](const OverlayEntry &e) {
        return e.renderer && e.overlay.tileOverlay() && e.overlay.tileOverlay()->canReplaceMapContent();
    });
}

std::shared_ptr<TileOverlay> MapView::baseOverlay(int which)
{
    // Each base overlay is created on first use and then kept. `which` indexes m_base directly, so
    // it must be 0, 1 or 2.
    if (m_base[which])
        return m_base[which];
    RemoteTileOverlay::Options o;
    const QString root = m_env.paths->cachesDir() + QStringLiteral("/OSMTiles/");
    if (which == 0) {
        o.urlTemplate = m_env.deployment->osmTileURL + QStringLiteral("/{z}/{x}/{y}.png");
        o.cacheDirectory = root + QStringLiteral("standard");
    } else if (which == 1) {
        // Here the row comes before the column, {z}/{y}/{x}, the reverse of the street tiles
        // above; swapping them would ask for the wrong tiles.
        o.urlTemplate = m_env.deployment->esriImageryURL
            + QStringLiteral("/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}");
        o.cacheDirectory = root + QStringLiteral("satellite_esri");
        o.fileExtension = QStringLiteral("jpg");
    } else {
        o.urlTemplate = m_env.deployment->esriImageryURL
            + QStringLiteral("/ArcGIS/rest/services/Reference/World_Boundaries_and_Places/MapServer/tile/{z}/{y}/{x}");
        o.cacheDirectory = root + QStringLiteral("labels_esri");
    }
    // The three overlays pass the common root here, not their own subdirectories.
    o.diskCache = TileDiskCache::forDirectory(root, m_env.deployment->tileCacheBytes(),
                                              *m_clock);
    o.limiter = m_env.hostLimiter;
    auto overlay = std::make_shared<RemoteTileOverlay>(o);
    overlay->setMaximumZ(19);
    m_base[which] = overlay;
    return overlay;
}

// ---------------------------------------------------------------- annotations

MapView::AnnotationEntry *MapView::entryFor(const Annotation *annotation)
{
    // The user location is not in m_annotations, so it is checked apart. Other results point into
    // that vector and hold only until annotations are added or removed.
    if (annotation == m_userLocation.get())
        return &m_userEntry;
    for (AnnotationEntry &e : m_annotations)
        if (e.annotation.get() == annotation)
            return &e;
    return nullptr;
}

void MapView::addAnnotation(const std::shared_ptr<Annotation> &annotation)
{
    // Null, the map's own user location and annotations already present are ignored, so an
    // annotation has at most one entry and one back pointer here.
    if (!annotation || annotation == m_userLocation || entryFor(annotation.get()))
        return;
    m_annotations.push_back(AnnotationEntry{annotation, nullptr, true});
    annotation->m_maps.push_back(this);
    layoutAnnotations();
}

void MapView::addAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations)
{
    // Entries are pushed first and laid out once at the end. entryFor also sees those just pushed,
    // so a duplicate within the list is skipped too.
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
        // Deselecting comes before the erase because deselectAnnotation finds the view through the
        // entry, both to unmark it and to tell the delegate.
        if (m_selected == a)
            deselectAnnotation(a);
        // The erase destroys the entry, so its view pointer is copied out first for recycling.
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
    // The user location is listed only while it is shown and a position is known.
    if (m_showsUserLocation && m_userLocation->hasLocation())
        out.push_back(m_userLocation);
    return out;
}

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
    // Takes views from the back of the pool. A view destroyed while it waited has left a null
    // pointer, which is dropped; the first live one leaves the pool, is reset and goes to the
    // caller.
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

void MapView::annotationCoordinateDidChange(Annotation *)
{
    // The whole layout runs again, whichever annotation moved.
    layoutAnnotations();
    update();
}

void MapView::selectAnnotation(const std::shared_ptr<Annotation> &annotation, bool)
{
    if (!annotation || m_selected == annotation)
        return;
    // One annotation is selected at a time, and the delegate hears of the old one's deselection
    // before the new selection.
    if (m_selected)
        deselectAnnotation(m_selected);
    // Looked up after the deselection, whose delegate call may change m_annotations and invalidate
    // an earlier pointer.
    AnnotationEntry *e = entryFor(annotation.get());
    if (!e)
        return;
    m_selected = annotation;
    AnnotationView *v = e->view;
    // An annotation without a view at the moment stays selected, but gets no callout and no
    // delegate call.
    if (!v)
        return;
    v->setSelected(true);
    if (v->canShowCallout() && !annotation->title().isEmpty()) {
        QWidget *accessory = v->rightCalloutAccessoryView();
        m_callout->setContent(annotation->title(), annotation->subtitle(), accessory);
        m_calloutOwner = v;
        if (auto *button = qobject_cast<QAbstractButton *>(accessory)) {
            // Guarded pointers, because the view may be destroyed while the callout is open; a
            // click after that is dropped.
            QPointer<AnnotationView> owner = v;
            QPointer<QWidget> control = accessory;
            // Kept so that hideCallout can cut it. Otherwise a button shown a second time would
            // report its click twice.
            m_accessoryConnection = connect(button, &QAbstractButton::clicked, this, [this, owner, control] {
                if (MapViewDelegate *d = delegate(); d && owner)
                    d->mapViewAnnotationViewCalloutAccessoryControlTapped(this, owner, control);
            });
        }
        m_callout->show();
        m_callout->raise();
        placeCallout();
    }
    if (MapViewDelegate *d = delegate())
        d->mapViewDidSelectAnnotationView(this, v);
}

void MapView::deselectAnnotation(const std::shared_ptr<Annotation> &annotation, bool)
{
    if (!annotation || m_selected != annotation)
        return;
    AnnotationEntry *e = entryFor(annotation.get());
    // The view has to be found before the reset below: selectAnnotation and handleTap pass
    // m_selected itself by reference, so `annotation` is null after it.
    AnnotationView *v = e ? e->view.data() : nullptr;
    hideCallout();
    // Cleared before the delegate is called, so selectedAnnotations() is already empty in its
    // callback.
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
    // The accessory goes back to its annotation view, hidden, so the next selection can show it
    // again. If that view is gone, nothing else takes the accessory, and it is deleted later,
    // since this can run from within its own click.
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

// ---------------------------------------------------------------- user location

void MapView::setShowsUserLocation(bool v)
{
    m_showsUserLocation = v;
    layoutAnnotations();
    update();
}

void MapView::updateUserLocation(const LocationFix &fix, double heading)
{
    m_userLocation->update(fix, heading);
    // The position is stored even while the dot is hidden, but the delegate hears of it only while
    // it is shown.
    if (MapViewDelegate *d = delegate(); d && m_showsUserLocation)
        d->mapViewDidUpdateUserLocation(this, m_userLocation.get());
}

bool MapView::isUserLocationVisible() const
{
    if (!m_showsUserLocation || !m_userLocation->hasLocation())
        return false;
    QPointF p;
    // The point is read only if the projection succeeded, and it must also lie within the widget.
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
    // A new QImage has undefined pixels, so it is cleared before the widget is rendered into it.
    image.fill(Qt::transparent);
    render(&image);
    return image;
}

void MapView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The projection depends on the widget size, so annotation views need new positions although
    // the camera has not changed.
    layoutAnnotations();
}

void MapView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Comes before any drawing, so tiles used in this paint count towards the new frame when the
    // store evicts by use.
    m_tiles->beginFrame();
    const MapProjection proj = projection();
    const double dpr = devicePixelRatioF();
    m_tileLayer.beginFrame(proj, dpr);
    const bool imagery = m_mapType != MapType::Standard;
    // With smoothing while moving off, tiles are sampled coarsely until the settle timer runs out.
    // The timer is single-shot and already inactive when its timeout asks for the repaint, so that
    // frame comes out smooth.
    const bool smooth = m_smoothWhileMoving || !m_settleTimer.isActive();
    // Covers the whole widget, as the opaque paint attribute demands, and shows wherever a tile
    // has not arrived: dark under imagery, light under the street map.
    p.fillRect(rect(), imagery ? QColor(28, 32, 38) : QColor(238, 234, 226));

    if (!contentReplaced())
        m_tileLayer.draw(p, *m_tiles, baseOverlay(imagery ? 1 : 0), 1.0, smooth);
    auto drawLevel = [&](OverlayLevel level) {
        for (const OverlayEntry &e : m_overlays) {
            if (e.level != level || !e.renderer)
                continue;
            if (e.overlay.tileOverlay()) {
                m_lineLayer.flush(p); // lines below these tiles go down first
                m_tileLayer.draw(p, *m_tiles, e.overlay.tileOverlay(), e.renderer->alpha(), smooth);
            } else if (auto *r = dynamic_cast<const PolylineRenderer *>(e.renderer.get())) {
                m_lineLayer.draw(p, proj, dpr, *e.overlay.polyline(), *r);
            }
        }
    };
    drawLevel(OverlayLevel::AboveRoads);
    if (m_mapType == MapType::Hybrid) {
        // Lines above the roads have to go down before the labels, or they would cover them.
        m_lineLayer.flush(p);
        m_tileLayer.draw(p, *m_tiles, baseOverlay(2), 1.0, smooth);
    }
    drawLevel(OverlayLevel::AboveLabels);
    // Lines still waiting go down before the sky band is painted over them.
    m_lineLayer.flush(p);
    m_tileLayer.drawSky(p, m_skyColor);
    drawUserAccuracy(p, proj);
}

// ---------------------------------------------------------------- gestures

void MapView::addGestureRecognizer(GestureRecognizer *recognizer)
{
    if (!recognizer || std::find(m_recognizers.begin(), m_recognizers.end(), recognizer) != m_recognizers.end())
        return;
    // Parenting hands ownership to the map, which deletes the recogniser along with itself.
    recognizer->setParent(this);
    recognizer->m_view = this;
    m_recognizers.push_back(recognizer);
}

void MapView::removeGestureRecognizer(GestureRecognizer *recognizer)
{
    // The Qt parent is left alone, so a removed recogniser still belongs to the map until someone
    // deletes or reparents it.
    if (std::erase(m_recognizers, recognizer))
        recognizer->m_view = nullptr;
}

std::vector<GestureRecognizer *> MapView::gestureRecognizers() const
{
    return m_recognizers;
}

bool MapView::builtInBlocked() const
{
    for (GestureRecognizer *r : m_recognizers) {
        if (r->state() != GestureRecognizer::State::Began && r->state() != GestureRecognizer::State::Changed)
            continue;
        // A recogniser in progress blocks the map's own gestures unless its delegate allows both
        // at once; having no delegate means no.
        GestureRecognizerDelegate *d = r->delegate();
        if (!d || !d->gestureRecognizerShouldRecognizeSimultaneouslyWithGestureRecognizer(r, m_builtIn))
            return true;
    }
    return false;
}

void MapView::panBy(const QPointF &from, const QPointF &to)
{
    const MapProjection proj = projection();
    const auto a = proj.mapPointForPoint(from);
    const auto b = proj.mapPointForPoint(to);
    // A point in the sky has no map point, so the step is dropped.
    if (!a || !b)
        return;
    MapPoint c = proj.centerMapPoint();
    // The centre moves against the finger, which keeps the grabbed ground under it: if the ground
    // point under `to` lies 100 units east of the one under `from`, the centre goes 100 units
    // west.
    c.x += a->x - b->x;
    c.y += a->y - b->y;
    MapCamera cam = m_camera;
    cam.centerCoordinate = geo::coordinateForMapPoint(c);
    applyCamera(cam);
    m_gestureChangedCamera = true;
}

void MapView::touchesBegan(const std::vector<QPointF> &points)
{
    // This is also called when a finger joins or leaves in mid-sequence. Press point and flags are
    // reset only for the first touch, so a pinch that ends with one finger does not turn into a
    // tap.
    const bool first = m_touches.empty();
    if (first) {
        m_pressPoint = centroidOf(points);
        m_moved = false;
        m_sequenceBlocked = false;
        m_gestureChangedCamera = false;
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
    // Recognisers have just seen this step, so their new state already counts for it. The block
    // lasts until the next sequence, so the map does not start moving when the recogniser
    // finishes.
    if (builtInBlocked())
        m_sequenceBlocked = true;
    // Measured from the press point, and exactly 6 points still make a tap. Once set, the flag
    // stays set even if the finger returns.
    if (!m_moved && QLineF(m_pressPoint, centroidOf(points)).length() > kTapSlop)
        m_moved = true;
    // With a different number of points, old and new fingers cannot be paired.
    if (!m_moved || m_sequenceBlocked || previous.size() != points.size())
        return;
    if (points.size() == 1) {
        if (m_scrollEnabled)
            panBy(previous[0], points[0]);
        return;
    }
    // Two fingers: pinch, rotate and pan about their centre.
    const QPointF a0 = previous[0], b0 = previous[1], a1 = points[0], b1 = points[1];
    // With more than two fingers, the first two steer.
    const QPointF c0 = (a0 + b0) / 2, c1 = (a1 + b1) / 2;
    const double d0 = QLineF(a0, b0).length(), d1 = QLineF(a1, b1).length();
    const MapProjection before = projection();
    const auto anchor = before.mapPointForPoint(c0);
    MapCamera cam = m_camera;
    // Spreading the fingers from 100 to 200 points halves the altitude, 1200 to 600. Very small
    // distances are left out, as they would give wild or undefined ratios.
    if (m_zoomEnabled && d0 > 1 && d1 > 1)
        cam.altitude *= d0 / d1;
    if (m_rotateEnabled) {
        // atan2 wraps at half a turn: a twist of 2 degrees from 179 to -179 reads as -358, hence
        // the pass through angleDifference.
        const double turn = std::atan2(b1.y() - a1.y(), b1.x() - a1.x()) - std::atan2(b0.y() - a0.y(), b0.x() - a0.x());
        cam.heading -= geo::angleDifference(0, turn * geo::kRadToDeg);
    }
    // Normalised before the second projection, so the centre correction below is worked out for
    // the altitude and heading that will really apply.
    cam = cam.normalized();
    const MapProjection after(cam, QSizeF(size()));
    // Puts the ground that was under the old finger centre under the new one, or, with scrolling
    // off, keeps it where it was. If either point is in the sky, zoom and turn apply without this
    // correction.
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
    // Read before the recognisers get the end of the touch, which may change their state; a
    // gesture in progress rules out a tap.
    bool recognized = false;
    for (GestureRecognizer *r : m_recognizers)
        recognized |= r->state() == GestureRecognizer::State::Began || r->state() == GestureRecognizer::State::Changed;
    const auto recognizers = m_recognizers;
    for (GestureRecognizer *r : recognizers)
        r->touchesEnded(points);
    m_touches.clear();
    if (!m_moved && !recognized)
        handleTap(m_pressPoint);
    // One report per sequence, and only if the camera moved. The flag is cleared first, before the
    // delegate runs.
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
        // A view 20 points wide grows by 12 on both sides to reach 44; larger views keep their own
        // size.
        if (target.width() < 44)
            target.adjust(-(44 - target.width()) / 2, 0, (44 - target.width()) / 2, 0);
        if (target.height() < 44)
            target.adjust(0, -(44 - target.height()) / 2, 0, (44 - target.height()) / 2);
        if (target.contains(point) && v->annotation()) {
            const auto annotation = v->annotation();
            // Tapping the selected annotation leaves it selected; a tap that hits no view clears
            // the selection.
            if (m_selected != annotation)
                selectAnnotation(annotation, true);
            return;
        }
    }
    if (m_selected)
        deselectAnnotation(m_selected, true);
}

void MapView::mousePressEvent(QMouseEvent *event)
{
    // A second press is ignored until the left button that began the sequence is released.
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
    // One notch of an ordinary wheel is 120 units. A purely horizontal scroll gives 0 and changes
    // nothing.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0)
        return;
    stopAnimation();
    const QPointF at = event->position();
    const auto anchor = projection().mapPointForPoint(at);
    MapCamera cam = m_camera;
    // Two notches up halve the altitude; one takes 1200 to about 849.
    cam.altitude *= std::pow(2.0, -steps / 2);
    cam = cam.normalized();
    const MapProjection after(cam, QSizeF(size()));
    // Shifts the centre so that the ground under the pointer stays there, as in the pinch.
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
        // `down` holds the fingers still on the screen and drives the sequence. `all` includes the
        // lifted ones, so the end of the touch still has positions to report.
        std::vector<QPointF> down;
        std::vector<QPointF> all;
        for (const QEventPoint &pt : te->points()) {
            all.push_back(pt.position());
            if (pt.state() != QEventPoint::Released)
                down.push_back(pt.position());
        }
        // An empty m_touches means that no sequence is running.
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
        event->accept();
        // Claiming the first touch event is what makes Qt deliver the updates and the end.
        return true;
    }
    case QEvent::TouchCancel: {
        for (GestureRecognizer *r : m_recognizers)
            r->touchesCancelled();
        // The next touch then begins a new sequence, and the cancelled one makes no tap.
        m_touches.clear();
        event->accept();
        return true;
    }
    case QEvent::NativeGesture: {
        auto *ge = static_cast<QNativeGestureEvent *>(event);
        MapCamera cam = m_camera;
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
