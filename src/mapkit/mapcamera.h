#pragma once

#include "platform/coordinate.h"

#include <QPointF>
#include <QSizeF>
#include <QTransform>
#include <optional>
#include <vector>

// The map's optics. One vertical field of view for every view size: 30° across the view's
// height. 1200 m straight down then shows about 640 m from top to bottom (about 0.84 m per point
// on a 768-point screen, tile zoom 17 at 45° latitude); 550 m at 56° pitch looks at a centre
// about 980 m away, a similar street-level scale.
inline constexpr double kMapVerticalFieldOfView = 30.0; // degrees
// Ground farther ahead than this view angle (from straight down) is not drawn: the far side
// fades into the sky between the fog angle and the far angle.
inline constexpr double kMapFarViewAngle = 70.0;
inline constexpr double kMapFogViewAngle = 64.0;
inline constexpr double kMapMinimumAltitude = 30.0;      // metres
inline constexpr double kMapMaximumAltitude = 40000000.0; // metres
inline constexpr double kMapMaximumPitch = 75.0;          // degrees

// kCLLocationCoordinate2DInvalid: what a conversion gives for a point in the sky.
inline constexpr Coordinate kInvalidCoordinate{-180.0, -180.0};

// The map's camera: looks at `centerCoordinate` from `altitude` metres above the ground, tilted by
// `pitch` degrees from straight down, facing `heading` degrees clockwise from north (the top of
// the view faces the heading). The eye stands altitude * tan(pitch) behind the centre.
struct MapCamera {
    Coordinate centerCoordinate;
    double altitude = 1000.0;
    double pitch = 0.0;
    double heading = 0.0;

    // cameraLookingAtCenterCoordinate:fromEyeCoordinate:eyeAltitude:. Pitch and heading follow
    // from where the eye stands (straight above the centre: pitch 0, heading 0).
    static MapCamera cameraLookingAtCenterCoordinate(const Coordinate &center, const Coordinate &eye, double eyeAltitude);

    // Where the eye stands on the ground.
    Coordinate eyeCoordinate() const;
    // Altitude, pitch and heading brought into their ranges; heading in [0, 360).
    MapCamera normalized() const;

    friend bool operator==(const MapCamera &a, const MapCamera &b)
    {
        return a.centerCoordinate == b.centerCoordinate && a.altitude == b.altitude && a.pitch == b.pitch
            && a.heading == b.heading;
    }
};

// An axis-aligned rectangle of Web-Mercator map points.
struct MapRect {
    MapPoint origin;
    double width = 0.0;
    double height = 0.0;

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + width; }
    double maxY() const { return origin.y + height; }
    MapPoint center() const { return {origin.x + width / 2, origin.y + height / 2}; }
    bool isNull() const { return width < 0 || height < 0; }
    bool contains(const MapPoint &p) const { return p.x >= minX() && p.x <= maxX() && p.y >= minY() && p.y <= maxY(); }
    bool intersects(const MapRect &o) const
    {
        return !isNull() && !o.isNull() && minX() <= o.maxX() && o.minX() <= maxX() && minY() <= o.maxY()
            && o.minY() <= maxY();
    }
    // The smallest rect holding both; a null rect is the neutral element.
    MapRect united(const MapRect &o) const;
    MapRect inset(double dx, double dy) const { return {{origin.x + dx, origin.y + dy}, width - 2 * dx, height - 2 * dy}; }

    static MapRect null() { return {{0, 0}, -1, -1}; }
    static MapRect boundingPoints(const std::vector<MapPoint> &points);
};

// Padding from the view's edges, in view points.
struct EdgeInsets {
    double top = 0;
    double left = 0;
    double bottom = 0;
    double right = 0;
};

// The camera's projection of the ground (the Web-Mercator plane) onto a view of a given size:
// a projective transform, plain maths without a widget.
class MapProjection {
public:
    MapProjection(const MapCamera &camera, const QSizeF &viewSize);

    const MapCamera &camera() const { return m_camera; }
    QSizeF viewSize() const { return {m_width, m_height}; }
    MapPoint centerMapPoint() const { return {m_cx, m_cy}; }
    // Focal length in view points.
    double focalLength() const { return m_focal; }

    // The view point of a ground point; false when it lies behind the eye or beyond the far
    // line (then *out is left alone).
    bool pointForMapPoint(const MapPoint &p, QPointF *out) const;
    QPointF pointForCoordinate(const Coordinate &c) const; // NaN point when not visible
    bool isVisibleMapPoint(const MapPoint &p) const;
    // Projection without the far-line test (still false behind the eye).
    bool projectUnclipped(const MapPoint &p, QPointF *out) const;

    // The ground point under a view point; none in the sky.
    std::optional<MapPoint> mapPointForPoint(const QPointF &point) const;
    Coordinate coordinateForPoint(const QPointF &point) const; // kInvalidCoordinate in the sky

    // The ground as seen: the four corners of the visible trapezoid (bottom-left, bottom-right,
    // top-right, top-left), the top cut at the far line.
    std::vector<MapPoint> visibleGroundPolygon() const;
    MapRect visibleMapRect() const;

    // View y of the far line (sky above it) and of the start of the fog; both may be above the
    // view (negative) when the camera looks down steeply.
    double skyLineY() const { return m_skyY; }
    double fogLineY() const { return m_fogY; }

    // Depth of a ground point along the view direction, in map points (> 0 in front of the eye).
    double depthOfMapPoint(const MapPoint &p) const;
    // View points per map point across the view at a ground point (the larger of the two scales).
    double pointsPerMapPointAt(const MapPoint &p) const { return m_focal / depthOfMapPoint(p); }
    // Same at the centre of the view.
    double pointsPerMapPoint() const { return m_focal / m_distance; }
    // Ground metres per view point at the centre.
    double metersPerPoint() const;

    // The projective transform from map points relative to `origin` to view points, for QPainter.
    QTransform transformFromOrigin(const MapPoint &origin) const;

    // The ground seen through horizontal bands of the view, each drawn with an affine transform
    // (map points relative to `origin` to view points) that strays at most `maxError` points from
    // the true projection (bands are never thinner than two rows, where a steep view may stray a
    // little more at the view's sides): rows of the ground keep one depth, so thin bands are
    // nearly affine, and affine image drawing is many times cheaper than projective. A flat
    // camera gives one exact band.
    struct AffineBand {
        int x0 = 0, x1 = 0; // view columns [x0, x1)
        int y0 = 0, y1 = 0; // view rows [y0, y1)
        MapPoint origin;
        QTransform transform;
        MapRect groundBounds;
        MapPoint groundQuad[4]; // the band's corners on the ground
        // Whether a map rect reaches into the band's ground (not only its bounds).
        bool touches(const MapRect &rect) const;
    };
    std::vector<AffineBand> affineBands(double maxError = 0.5) const;

    // Web-Mercator tiles that cover the visible ground, each at the zoom that matches its
    // distance: subdivided while it would be drawn larger than `maxUpscale` times its pixel
    // size, and never beyond `maxZoom`. `x` is unwrapped (world copies east and west give x
    // outside 0 ... 2^z - 1); wrap it for loading.
    struct CoverTile {
        int z = 0;
        int x = 0;
        int y = 0;
    };
    std::vector<CoverTile> coveringTiles(int maxZoom, double maxUpscale = 1.41421356) const;

    // The camera that shows `rect` inside the view less `padding`, with the given pitch and
    // heading (centre and altitude are solved for).
    static MapCamera cameraFittingMapRect(const MapRect &rect, const EdgeInsets &padding, const QSizeF &viewSize,
                                          double pitch, double heading);

    // The ground frame of the camera: map points to the right of and ahead of the centre.
    void groundFrame(const MapPoint &p, double *right, double *ahead) const;
    // The view point of a ground-frame point (no visibility test).
    QPointF viewPointForGround(double right, double ahead) const;
    // Ahead distance of the far line, and of a line a little below the view's bottom edge
    // (lowest() for a flat camera, which sees all ground in front of it).
    double farAhead() const { return m_aheadMax - m_eyeHeight * m_tanP; }
    double nearAhead() const;

private:

    MapCamera m_camera;
    double m_width, m_height;
    double m_cx, m_cy;     // centre map point
    double m_eyeHeight;    // map points
    double m_distance;     // eye to centre, map points
    double m_sinP, m_cosP, m_tanP;
    double m_sinH, m_cosH;
    double m_focal;
    double m_aheadMax;     // farthest ground distance ahead of the eye that is drawn (map points)
    double m_skyY, m_fogY;
};

namespace mapmath {
// Camera between two cameras at t in [0, 1]: centre along the map-point line, altitude
// geometrically, pitch linearly, heading the short way round.
MapCamera interpolate(const MapCamera &a, const MapCamera &b, double t);
} // namespace mapmath
