#pragma once

#include "mapkit/annotation.h"
#include "mapkit/annotationview.h"
#include "mapkit/gesturerecognizer.h"
#include "mapkit/mapcamera.h"
#include "mapkit/overlay.h"
#include "mapkit/linelayer.h"
#include "mapkit/tilelayer.h"
#include "platform/serviceenv.h"

#include <QColor>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

class Clock;
class MapTileStore;
class MapView;
class RemoteTileOverlay;

// What the map asks of its owner and tells it. Every operation is optional.
class MapViewDelegate {
public:
    virtual ~MapViewDelegate() = default;
    // The view for an annotation, or nullptr for the map's own (the blue dot for the user
    // location, a red pin for anything else). A view made without a parent is adopted by the map.
    virtual AnnotationView *mapViewViewForAnnotation(MapView *, const std::shared_ptr<Annotation> &) { return nullptr; }
    // Asked once when an overlay is added; nullptr leaves the overlay undrawn.
    virtual std::shared_ptr<OverlayRenderer> mapViewRendererForOverlay(MapView *, const MapOverlay &) { return nullptr; }
    virtual void mapViewAnnotationViewCalloutAccessoryControlTapped(MapView *, AnnotationView *, QWidget *) {}
    virtual void mapViewDidSelectAnnotationView(MapView *, AnnotationView *) {}
    virtual void mapViewDidDeselectAnnotationView(MapView *, AnnotationView *) {}
    virtual void mapViewRegionDidChangeAnimated(MapView *, bool) {}
    virtual void mapViewDidUpdateUserLocation(MapView *, UserLocationAnnotation *) {}
};

// A Web-Mercator raster map under a perspective camera (see mapcamera.h for the
// optics), with tile and polyline overlays in two levels, annotations with their views and
// callouts, the user's position dot, and touch, mouse and wheel gestures.
//
// Drawing order: the base content (unless an overlay replaces it), the overlays above the roads,
// the labels of the hybrid map, the overlays above the labels, the sky band of a tilted view,
// the annotation views, the callout.
class MapView : public QWidget {
    Q_OBJECT
public:
    enum class MapType { Standard, Satellite, Hybrid };
    static constexpr double kAnimationDuration = 0.3; // seconds

    // The base content comes from the deployment's tile servers into the caches dir of `env`
    // (members left null take the production ones).
    explicit MapView(ServiceEnv env = {}, QWidget *parent = nullptr);
    ~MapView() override;

    // Held weakly: when `lifetime` is given, the delegate is dropped when that object goes.
    MapViewDelegate *delegate() const;
    void setDelegate(MapViewDelegate *delegate, QObject *lifetime = nullptr);
    void setClock(Clock *clock);

    // --- Camera ---
    MapCamera camera() const { return m_camera; }
    // Where the camera ends: the animation's end while one runs, else the camera.
    MapCamera targetCamera() const { return m_animating ? m_animTo : m_camera; }
    void setCamera(const MapCamera &camera, bool animated = false);
    Coordinate centerCoordinate() const { return m_camera.centerCoordinate; }
    void setCenterCoordinate(const Coordinate &center, bool animated = false);
    MapRect visibleMapRect() const;
    // Shows `rect` inside the view less `padding`, keeping pitch and heading.
    void setVisibleMapRect(const MapRect &rect, const EdgeInsets &padding, bool animated = false);
    void setVisibleMapRect(const MapRect &rect, bool animated = false) { setVisibleMapRect(rect, {}, animated); }
    // Frames the annotations with room for their views.
    void showAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations, bool animated = false);
    bool isAnimating() const { return m_animating; }
    MapProjection projection() const;
    // convertCoordinate:toPointToView: / convertPoint:toCoordinateFromView: (view null = the map).
    // A coordinate that is not visible gives a NaN point; a point in the sky kInvalidCoordinate.
    QPointF convertCoordinate(const Coordinate &coordinate, QWidget *toPointToView = nullptr) const;
    Coordinate convertPoint(const QPointF &point, QWidget *toCoordinateFromView = nullptr) const;

    // --- Look ---
    MapType mapType() const { return m_mapType; }
    void setMapType(MapType type);
    bool showsBuildings() const { return m_showsBuildings; } // raster maps have no buildings to raise
    void setShowsBuildings(bool v) { m_showsBuildings = v; }
    QColor skyColor() const { return m_skyColor; }
    void setSkyColor(const QColor &c);

    // --- Overlays ---
    void addOverlay(const MapOverlay &overlay, OverlayLevel level = OverlayLevel::AboveLabels);
    // At `index` within the level (0 = lowest; clamped). An overlay already on the map moves.
    void insertOverlay(const MapOverlay &overlay, int index, OverlayLevel level);
    void removeOverlay(const MapOverlay &overlay);
    void removeOverlays(const std::vector<MapOverlay> &overlays);
    // Lowest first: the level above the roads, then the level above the labels.
    std::vector<MapOverlay> overlays() const;
    std::vector<MapOverlay> overlaysInLevel(OverlayLevel level) const;
    std::shared_ptr<OverlayRenderer> rendererForOverlay(const MapOverlay &overlay) const;
    // Forgets the drawn tiles of an overlay so they are asked for again.
    void reloadTileOverlay(const std::shared_ptr<TileOverlay> &overlay);

    // --- Annotations ---
    void addAnnotation(const std::shared_ptr<Annotation> &annotation);
    void addAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations);
    void removeAnnotation(const std::shared_ptr<Annotation> &annotation);
    void removeAnnotations(const std::vector<std::shared_ptr<Annotation>> &annotations);
    // Includes the user location annotation while it is shown.
    std::vector<std::shared_ptr<Annotation>> annotations() const;
    // The view of an annotation while it is on screen.
    AnnotationView *viewForAnnotation(const std::shared_ptr<Annotation> &annotation) const;
    AnnotationView *dequeueReusableAnnotationViewWithIdentifier(const QString &identifier);
    void selectAnnotation(const std::shared_ptr<Annotation> &annotation, bool animated = false);
    void deselectAnnotation(const std::shared_ptr<Annotation> &annotation, bool animated = false);
    std::vector<std::shared_ptr<Annotation>> selectedAnnotations() const;
    CalloutView *calloutView() const { return m_callout; }
    // Called by Annotation when its coordinate changed.
    void annotationCoordinateDidChange(Annotation *annotation);

    // --- User location ---
    bool showsUserLocation() const { return m_showsUserLocation; }
    void setShowsUserLocation(bool v);
    std::shared_ptr<UserLocationAnnotation> userLocation() const { return m_userLocation; }
    // The position the dot shows (from the owner's location pipeline); heading negative = unknown.
    void updateUserLocation(const LocationFix &fix, double heading = -1.0);
    bool isUserLocationVisible() const;

    // --- Gestures ---
    // The map takes ownership; the recogniser sees the same touches as the map's own gestures.
    void addGestureRecognizer(GestureRecognizer *recognizer);
    void removeGestureRecognizer(GestureRecognizer *recognizer);
    std::vector<GestureRecognizer *> gestureRecognizers() const;
    // Stands for the map's own pan, zoom and rotate gestures in the simultaneity question.
    GestureRecognizer *builtInGestureRecognizer() const { return m_builtIn; }
    bool isScrollEnabled() const { return m_scrollEnabled; }
    void setScrollEnabled(bool v) { m_scrollEnabled = v; }
    bool isZoomEnabled() const { return m_zoomEnabled; }
    void setZoomEnabled(bool v) { m_zoomEnabled = v; }
    bool isRotateEnabled() const { return m_rotateEnabled; }
    void setRotateEnabled(bool v) { m_rotateEnabled = v; }

    // --- Tiles and frames ---
    // Tiles are filtered (bilinear) while the camera moves, as at rest. Off, a moving camera
    // samples the nearest texel until it has rested for kSettleMs: cheaper, but edges shimmer.
    bool smoothTilesWhileMoving() const { return m_smoothWhileMoving; }
    void setSmoothTilesWhileMoving(bool v) { m_smoothWhileMoving = v; }
    bool isCameraSettling() const { return m_settleTimer.isActive(); }
    static constexpr int kSettleMs = 150;
    int pendingTileLoads() const;
    MapTileStore &tileStore() { return *m_tiles; }
    // One frame of the map with its annotation views, at the widget's size.
    QImage renderImage();

signals:
    void cameraDidChange();
    void tilesDidArrive();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;

private:
    struct OverlayEntry {
        MapOverlay overlay;
        OverlayLevel level;
        std::shared_ptr<OverlayRenderer> renderer;
    };
    struct AnnotationEntry {
        std::shared_ptr<Annotation> annotation;
        QPointer<AnnotationView> view;
        bool fresh = true;
    };

    void applyCamera(const MapCamera &camera);
    void finishCameraChange(bool animated);
    void animationTick();
    void stopAnimation();
    void layoutAnnotations();
    AnnotationView *makeView(const std::shared_ptr<Annotation> &annotation);
    void recycleView(AnnotationView *view);
    void placeCallout();
    void hideCallout();
    AnnotationEntry *entryFor(const Annotation *annotation);
    std::shared_ptr<OverlayRenderer> askRenderer(const MapOverlay &overlay);
    std::shared_ptr<TileOverlay> baseOverlay(int which);
    bool contentReplaced() const;

    void drawUserAccuracy(QPainter &p, const MapProjection &proj);

    // Touch handling shared by mouse and touch events.
    void touchesBegan(const std::vector<QPointF> &points);
    void touchesMoved(const std::vector<QPointF> &points);
    void touchesEnded(const std::vector<QPointF> &points);
    bool builtInBlocked() const;
    void panBy(const QPointF &from, const QPointF &to);
    void handleTap(const QPointF &point);

    ServiceEnv m_env;
    MapViewDelegate *m_delegate = nullptr;
    QPointer<QObject> m_delegateLifetime;
    bool m_delegateHasLifetime = false;
    Clock *m_clock;

    MapCamera m_camera;
    bool m_animating = false;
    MapCamera m_animFrom, m_animTo;
    double m_animStart = 0;
    QTimer m_animTimer;
    QTimer m_settleTimer;
    bool m_smoothWhileMoving = true;

    MapType m_mapType = MapType::Standard;
    bool m_showsBuildings = false;
    QColor m_skyColor = QColor(200, 216, 232);

    std::vector<OverlayEntry> m_overlays; // in drawing order
    TileLayer m_tileLayer;
    LineLayer m_lineLayer;
    std::unique_ptr<MapTileStore> m_tiles;
    std::shared_ptr<TileOverlay> m_base[3]; // standard, imagery, labels

    std::vector<AnnotationEntry> m_annotations;
    AnnotationEntry m_userEntry;
    QPointer<AnnotationView> m_calloutOwner;
    bool m_sequenceBlocked = false;
    QHash<QString, std::vector<QPointer<AnnotationView>>> m_reuse;
    std::vector<const AnnotationView *> m_stackOrder;
    std::shared_ptr<Annotation> m_selected;
    CalloutView *m_callout = nullptr;
    QMetaObject::Connection m_accessoryConnection;

    bool m_showsUserLocation = false;
    std::shared_ptr<UserLocationAnnotation> m_userLocation;

    std::vector<GestureRecognizer *> m_recognizers;
    GestureRecognizer *m_builtIn;
    bool m_scrollEnabled = true, m_zoomEnabled = true, m_rotateEnabled = true;
    std::vector<QPointF> m_touches;
    QPointF m_pressPoint;
    bool m_moved = false;
    bool m_gestureChangedCamera = false;
    bool m_mouseDown = false;
};
