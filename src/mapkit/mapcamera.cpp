/*
 * Relates map points to view points for a camera that looks down at flat ground with a pitch and a
 * heading. The MapProjection constructor derives its constants once from a normalized camera;
 * groundFrame() then turns a map point into distances right and ahead of the centre,
 * viewPointForGround() projects these, and mapPointForPoint() goes the other way. The visible
 * polygon, the affine bands and the covering tiles are built on these steps. Fitting a rectangle
 * runs them repeatedly, with a new projection for each trial camera.
 */
#include "mapkit/mapcamera.h"

#include "platform/geo.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double kRad = geo::kDegToRad;

// Twice the signed area of the triangle o, a, b; the sign tells on which side of the line o-a the
// point b lies. For (0,0), (1,0), (0,1) it is 1.
double cross(const MapPoint &o, const MapPoint &a, const MapPoint &b)
{
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Sutherland-Hodgman: the part of `subject` inside the convex polygon `clip` (counter-clockwise
// in the sense of `cross` > 0 inside).
std::vector<MapPoint> clipConvex(std::vector<MapPoint> subject, const std::vector<MapPoint> &clip)
{
    const std::size_t n = clip.size();
    std::vector<MapPoint> input;
    for (std::size_t i = 0; i < n && !subject.empty(); ++i) {
        const MapPoint &a = clip[i];
        const MapPoint &b = clip[(i + 1) % n];
        // Each pass cuts by one edge of `clip`, and its result is the input of the next pass.
        // Swapping reuses both buffers.
        input.swap(subject);
        subject.clear();
        for (std::size_t j = 0; j < input.size(); ++j) {
            const MapPoint &p = input[j];
            const MapPoint &q = input[(j + 1) % input.size()];
            const double dp = cross(a, b, p);
            const double dq = cross(a, b, q);
            if (dp >= 0)
                subject.push_back(p);
            // The edge is crossed only when the signs differ, so dp - dq cannot be zero. With dp =
            // 3 and dq = -1 the cut lies at t = 0.75. Points exactly on the edge count as inside.
            if ((dp >= 0) != (dq >= 0)) {
                const double t = dp / (dp - dq);
                subject.push_back({p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t});
            }
        }
    }
    return subject;
}
} // namespace

MapCamera MapCamera::cameraLookingAtCenterCoordinate(const Coordinate &center, const Coordinate &eye, double eyeAltitude)
{
    MapCamera camera;
    camera.centerCoordinate = center;
    camera.altitude = eyeAltitude;
    const double ground = geo::distance(eye, center);
    // With the eye right above the centre there is no bearing to take, so pitch and heading keep
    // their defaults. Otherwise the pitch is the angle from straight down: 1000 m away at 1000 m
    // altitude gives 45 degrees, before normalized() applies its limits.
    if (ground > 0.01 && eyeAltitude > 0) {
        camera.pitch = std::atan2(ground, eyeAltitude) / kRad;
        camera.heading = geo::initialBearing(eye, center);
    }
    return camera.normalized();
}

Coordinate MapCamera::eyeCoordinate() const
{
    const MapCamera c = normalized();
    // The reverse of cameraLookingAtCenterCoordinate(): the eye stands altitude * tan(pitch) from
    // the centre, against the heading.
    const double behind = c.altitude * std::tan(c.pitch * kRad);
    if (behind < 0.001)
        return c.centerCoordinate;
    return geo::destinationPoint(c.centerCoordinate, c.heading + 180.0, behind);
}

MapCamera MapCamera::normalized() const
{
    MapCamera c = *this;
    // std::clamp would let NaN through, so values that are not finite are replaced first. An
    // infinite altitude therefore becomes 1000, not the maximum.
    if (!std::isfinite(c.altitude))
        c.altitude = 1000.0;
    c.altitude = std::clamp(c.altitude, kMapMinimumAltitude, kMapMaximumAltitude);
    c.pitch = std::isfinite(c.pitch) ? std::clamp(c.pitch, 0.0, kMapMaximumPitch) : 0.0;
    c.heading = std::isfinite(c.heading) ? geo::normalizeDegrees(c.heading) : 0.0;
    if (!c.centerCoordinate.isValid())
        c.centerCoordinate = Coordinate(0, 0);
    c.centerCoordinate.latitude = std::clamp(c.centerCoordinate.latitude, -85.0, 85.0);
    return c;
}

MapRect MapRect::united(const MapRect &o) const
{
    // A null rectangle adds nothing, so a union can be grown starting from one.
    if (isNull())
        return o;
    if (o.isNull())
        return *this;
    const double x0 = std::min(minX(), o.minX());
    const double y0 = std::min(minY(), o.minY());
    return {{x0, y0}, std::max(maxX(), o.maxX()) - x0, std::max(maxY(), o.maxY()) - y0};
}

MapRect MapRect::boundingPoints(const std::vector<MapPoint> &points)
{
    if (points.empty())
        return null();
    double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
    for (const MapPoint &p : points) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return {{x0, y0}, x1 - x0, y1 - y0};
}

MapProjection::MapProjection(const MapCamera &camera, const QSizeF &viewSize)
    : m_camera(camera.normalized())
{
    // At least one point each way, so that the focal length cannot become zero; later steps divide
    // by it.
    m_width = std::max(1.0, viewSize.width());
    m_height = std::max(1.0, viewSize.height());
    const MapPoint c = geo::mapPointForCoordinate(m_camera.centerCoordinate);
    m_cx = c.x;
    m_cy = c.y;
    // Heights and distances are held in map points, at the scale of the centre's latitude for the
    // whole view.
    m_eyeHeight = m_camera.altitude * geo::mapPointsPerMeterAtLatitude(m_camera.centerCoordinate.latitude);
    const double p = m_camera.pitch * kRad;
    m_sinP = std::sin(p);
    m_cosP = std::cos(p);
    m_tanP = std::tan(p);
    m_distance = m_eyeHeight / m_cosP;
    const double h = m_camera.heading * kRad;
    m_sinH = std::sin(h);
    m_cosH = std::cos(h);
    // Chosen so that the vertical field of view spans exactly the view's height.
    m_focal = (m_height / 2) / std::tan(kMapVerticalFieldOfView / 2 * kRad);
    m_aheadMax = m_eyeHeight * std::tan(kMapFarViewAngle * kRad);
    // The row of a ray at the far angle from straight down. If that angle exceeds the pitch by 10
    // degrees, the row lies about 0.176 focal lengths above the middle. A negative result means
    // that the sky is out of view.
    m_skyY = m_height / 2 - m_focal * std::tan((kMapFarViewAngle - m_camera.pitch) * kRad);
    m_fogY = m_height / 2 - m_focal * std::tan((kMapFogViewAngle - m_camera.pitch) * kRad);
}

void MapProjection::groundFrame(const MapPoint &p, double *right, double *ahead) const
{
    // Map y grows against the direction of heading 0. There a point with dy = -10 is 10 ahead,
    // while at heading 90 a point with dx = 10 is 10 ahead.
    const double dx = p.x - m_cx;
    const double dy = p.y - m_cy;
    *ahead = dx * m_sinH - dy * m_cosH;
    *right = dx * m_cosH + dy * m_sinH;
}

QPointF MapProjection::viewPointForGround(double right, double ahead) const
{
    // `a` is measured from the spot below the eye, z is the depth along the view axis and y the
    // height above that axis. The centre has y = 0 and z = m_distance, so it lands in the middle
    // of the view. Nothing guards against z near zero or negative: callers must clip to
    // nearAhead() first.
    const double a = ahead + m_eyeHeight * m_tanP;
    const double z = a * m_sinP + m_eyeHeight * m_cosP;
    const double y = a * m_cosP - m_eyeHeight * m_sinP;
    return QPointF(m_width / 2 + m_focal * right / z, m_height / 2 - m_focal * y / z);
}

double MapProjection::nearAhead() const
{
    // Looking straight down, all ground has the same positive depth, so no near limit is needed.
    // Otherwise the result is relative to the centre and negative, as the limit lies on the eye's
    // side of it.
    if (m_sinP < 1e-9)
        return std::numeric_limits<double>::lowest();
    // The ray 10° below the bottom edge.
    const double angle = (m_camera.pitch - kMapVerticalFieldOfView / 2 - 10.0) * kRad;
    return m_eyeHeight * std::tan(angle) - m_eyeHeight * m_tanP;
}

double MapProjection::depthOfMapPoint(const MapPoint &p) const
{
    double r, f;
    groundFrame(p, &r, &f);
    return (f + m_eyeHeight * m_tanP) * m_sinP + m_eyeHeight * m_cosP;
}

bool MapProjection::projectUnclipped(const MapPoint &p, QPointF *out) const
{
    double r, f;
    groundFrame(p, &r, &f);
    const double a = f + m_eyeHeight * m_tanP;
    const double z = a * m_sinP + m_eyeHeight * m_cosP;
    // Only points level with or behind the eye are refused, and *out is then left as it was.
    // Points beyond the far limit pass; pointForMapPoint() adds that test. The negated form also
    // refuses NaN.
    if (!(z > m_eyeHeight * 1e-6))
        return false;
    const double y = a * m_cosP - m_eyeHeight * m_sinP;
    *out = QPointF(m_width / 2 + m_focal * r / z, m_height / 2 - m_focal * y / z);
    return true;
}

bool MapProjection::isVisibleMapPoint(const MapPoint &p) const
{
    double r, f;
    groundFrame(p, &r, &f);
    const double a = f + m_eyeHeight * m_tanP;
    // Tests the far limit and that the point is in front of the eye, not whether it falls inside
    // the view's rectangle.
    return a <= m_aheadMax && a * m_sinP + m_eyeHeight * m_cosP > m_eyeHeight * 1e-6;
}

bool MapProjection::pointForMapPoint(const MapPoint &p, QPointF *out) const
{
    if (!isVisibleMapPoint(p))
        return false;
    return projectUnclipped(p, out);
}

QPointF MapProjection::pointForCoordinate(const Coordinate &c) const
{
    // NaN in both coordinates is the answer for an invalid coordinate or a point that is not
    // visible, so callers have to test for it.
    QPointF out(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
    if (c.isValid())
        pointForMapPoint(geo::mapPointForCoordinate(c), &out);
    return out;
}

std::optional<MapPoint> MapProjection::mapPointForPoint(const QPointF &point) const
{
    // u and v are the slopes of the ray through the pixel, right and up from the view axis.
    // `denom` is how far that ray drops per unit of depth; at zero or below it never meets the
    // ground. The middle pixel has u = v = 0, which gives a = eye height * tan(pitch), f = 0 and
    // so the centre itself.
    const double u = (point.x() - m_width / 2) / m_focal;
    const double v = (m_height / 2 - point.y()) / m_focal;
    const double denom = m_cosP - v * m_sinP;
    if (!(denom > 1e-9))
        return std::nullopt;
    const double t = m_eyeHeight / denom;
    const double r = t * u;
    const double a = t * (v * m_cosP + m_sinP);
    // The small slack keeps a point right on the far limit from being lost to rounding.
    if (a > m_aheadMax * (1 + 1e-9))
        return std::nullopt;
    const double f = a - m_eyeHeight * m_tanP;
    return MapPoint{m_cx + f * m_sinH + r * m_cosH, m_cy - f * m_cosH + r * m_sinH};
}

Coordinate MapProjection::coordinateForPoint(const QPointF &point) const
{
    const auto p = mapPointForPoint(point);
    if (!p)
        return kInvalidCoordinate;
    return geo::coordinateForMapPoint(*p);
}

std::vector<MapPoint> MapProjection::visibleGroundPolygon() const
{
    const double top = std::max(0.0, m_skyY + 1e-3);
    if (top >= m_height)
        return {};
    // The order is part of the contract: near left, near right, far right, far left.
    // LineLayer::draw() takes its near and far scales from corners 0 and 3. The top edge stays
    // just under the sky line, where rays still meet the ground within the far limit.
    const QPointF corners[4] = {{0, m_height}, {m_width, m_height}, {m_width, top}, {0, top}};
    std::vector<MapPoint> out;
    for (const QPointF &c : corners) {
        const auto p = mapPointForPoint(c);
        if (!p)
            return {};
        out.push_back(*p);
    }
    return out;
}

MapRect MapProjection::visibleMapRect() const
{
    return MapRect::boundingPoints(visibleGroundPolygon());
}

double MapProjection::metersPerPoint() const
{
    return 1.0 / (pointsPerMapPoint() * geo::mapPointsPerMeterAtLatitude(m_camera.centerCoordinate.latitude));
}

QTransform MapProjection::transformFromOrigin(const MapPoint &origin) const
{
    const double ox = origin.x - m_cx;
    const double oy = origin.y - m_cy;
    // groundFrame() and the projection written out as coefficients of x, y and 1, for coordinates
    // relative to `origin`: f ahead, r right, z depth, y height above the axis. sx and sy are the
    // view position times z, so that one division by z finishes the projection. Using offsets from
    // an origin keeps the numbers passed to QTransform small.
    const double fX = m_sinH, fY = -m_cosH, f0 = m_sinH * ox - m_cosH * oy;
    const double rX = m_cosH, rY = m_sinH, r0 = m_cosH * ox + m_sinH * oy;
    const double a0 = f0 + m_eyeHeight * m_tanP;
    const double zX = m_sinP * fX, zY = m_sinP * fY, z0 = m_sinP * a0 + m_eyeHeight * m_cosP;
    const double yX = m_cosP * fX, yY = m_cosP * fY, y0 = m_cosP * a0 - m_eyeHeight * m_sinP;
    const double sxX = m_width / 2 * zX + m_focal * rX;
    const double sxY = m_width / 2 * zY + m_focal * rY;
    const double sx0 = m_width / 2 * z0 + m_focal * r0;
    const double syX = m_height / 2 * zX - m_focal * yX;
    const double syY = m_height / 2 * zY - m_focal * yY;
    const double sy0 = m_height / 2 * z0 - m_focal * y0;
    const double n = m_distance; // keeps the homogeneous row near 1 without flipping its sign
    // Without pitch z is the same everywhere, so it can be divided out here and no perspective row
    // is left.
    if (m_sinP < 1e-12) // flat: an affine map
        return QTransform(sxX / z0, syX / z0, sxY / z0, syY / z0, sx0 / z0, sy0 / z0);
    return QTransform(sxX / n, syX / n, zX / n, sxY / n, syY / n, zY / n, sx0 / n, sy0 / n, z0 / n);
}

bool MapProjection::AffineBand::touches(const MapRect &rect) const
{
    if (!rect.intersects(groundBounds))
        return false;
    // Separating axes: the quad's edge normals (the rect's own axes are the bounds test above).
    const MapPoint r[4] = {rect.origin, {rect.maxX(), rect.minY()}, {rect.maxX(), rect.maxY()}, {rect.minX(), rect.maxY()}};
    // Projects both shapes on the normal of each edge of the quad. If the quad covers 0 to 5 there
    // and the rectangle 6 to 9, that edge separates them. Ranges that just meet count as touching.
    for (int i = 0; i < 4; ++i) {
        const MapPoint &a = groundQuad[i], &b = groundQuad[(i + 1) % 4];
        const double nx = b.y - a.y, ny = a.x - b.x;
        double qmin = 1e300, qmax = -1e300, rmin = 1e300, rmax = -1e300;
        for (int k = 0; k < 4; ++k) {
            const double q = groundQuad[k].x * nx + groundQuad[k].y * ny;
            const double v = r[k].x * nx + r[k].y * ny;
            qmin = std::min(qmin, q);
            qmax = std::max(qmax, q);
            rmin = std::min(rmin, v);
            rmax = std::max(rmax, v);
        }
        if (rmax < qmin || rmin > qmax)
            return false;
    }
    return true;
}

std::vector<MapProjection::AffineBand> MapProjection::affineBands(double maxError) const
{
    std::vector<AffineBand> bands;
    const int width = int(std::ceil(m_width));
    const int height = int(std::ceil(m_height));
    // Fits one affine transform to a slice of the view and returns its largest corner error in
    // view points, or -1 when a point misses the ground or the fit is degenerate. `out` may be
    // null, when only the error is wanted.
    auto cell = [&](int x0, int x1, int y, int h, AffineBand *out) -> double {
        // Exact at both ends of the middle row and at the middle of the top edge: the corners
        // stray by a quarter of the cell's perspective on each side.
        const QPointF s0(x0, y + h / 2.0), s1(x1, y + h / 2.0), s2((x0 + x1) / 2.0, y);
        const auto g0 = mapPointForPoint(s0);
        const auto g1 = mapPointForPoint(s1);
        const auto g2 = mapPointForPoint(s2);
        if (!g0 || !g1 || !g2)
            return -1;
        // Three ground points and their view positions determine the transform. u and v are the
        // ground vectors from g0, and `det` vanishes when they are parallel, which leaves nothing
        // to solve. The transform takes offsets from g0, which is why the band stores it as its
        // origin.
        const double ux = g1->x - g0->x, uy = g1->y - g0->y, vx = g2->x - g0->x, vy = g2->y - g0->y;
        const double det = ux * vy - uy * vx;
        if (std::abs(det) < 1e-12)
            return -1;
        const double sux = s1.x() - s0.x(), suy = s1.y() - s0.y(), svx = s2.x() - s0.x(), svy = s2.y() - s0.y();
        const QTransform t((sux * vy - svx * uy) / det, (suy * vy - svy * uy) / det, (svx * ux - sux * vx) / det,
                           (svy * ux - suy * vx) / det, s0.x(), s0.y());
        double error = 0;
        std::vector<MapPoint> corners;
        for (const QPointF &c : {QPointF(x0, y), QPointF(x1, y), QPointF(x1, y + h), QPointF(x0, y + h)}) {
            const auto g = mapPointForPoint(c);
            if (!g)
                return -1;
            corners.push_back(*g);
            // The true ground point of each corner, sent back through the affine transform, should
            // land on that corner; the distance it misses by is the error.
            const QPointF back = t.map(QPointF(g->x - g0->x, g->y - g0->y));
            error = std::max(error, std::hypot(back.x() - c.x(), back.y() - c.y()));
        }
        if (out) {
            out->x0 = x0;
            out->x1 = x1;
            out->y0 = y;
            out->y1 = y + h;
            out->origin = *g0;
            out->transform = t;
            out->groundBounds = MapRect::boundingPoints(corners);
            for (int i = 0; i < 4; ++i)
                out->groundQuad[i] = corners[std::size_t(i)];
        }
        return error;
    };
    if (m_sinP < 1e-9) {
        // Flat: one band, the exact transform.
        AffineBand band;
        const auto a = mapPointForPoint(QPointF(0, 0));
        if (!a)
            return bands;
        band.x1 = width;
        band.y1 = height;
        band.origin = *a;
        band.transform = transformFromOrigin(*a);
        const std::vector<MapPoint> poly = visibleGroundPolygon();
        if (poly.size() != 4)
            return bands;
        band.groundBounds = MapRect::boundingPoints(poly);
        for (int i = 0; i < 4; ++i)
            band.groundQuad[i] = poly[std::size_t(i)];
        bands.push_back(band);
        return bands;
    }
    // Starts below the sky, where rays meet the ground.
    int y = std::max(0, int(std::ceil(m_skyY + 1e-3)));
    int step = height;
    while (y < height) {
        int h = std::min(step, height - y);
        for (;;) {
            const double error = cell(0, width, y, h, nullptr);
            if (error < 0)
                return bands;
            // Halves the slice until the error fits: from 800 rows to 400, 200, 100. A slice of
            // two rows or fewer is taken whatever its error, which ends the loop.
            if (error > maxError && h > 2) {
                h = std::max(2, h / 2);
                continue;
            }
            break;
        }
        AffineBand band;
        if (cell(0, width, y, h, &band) < 0)
            return bands;
        bands.push_back(band);
        y += h;
        // The next slice lies nearer, where perspective changes less per row, so it tries twice
        // the height. Without this the bands would stay as thin as the one at the horizon.
        step = std::min(height, h * 2);
    }
    return bands;
}

std::vector<MapProjection::CoverTile> MapProjection::coveringTiles(int maxZoom, double maxUpscale) const
{
    std::vector<CoverTile> out;
    std::vector<MapPoint> poly = visibleGroundPolygon();
    if (poly.size() < 3)
        return out;
    double area = 0;
    // Summed as a fan from the first corner; only the sign matters. clipConvex() needs the inside
    // on the positive side, so a polygon wound the other way is reversed.
    for (std::size_t i = 0; i < poly.size(); ++i)
        area += cross(poly[0], poly[i], poly[(i + 1) % poly.size()]);
    if (area < 0)
        std::reverse(poly.begin(), poly.end());
    const MapRect box = MapRect::boundingPoints(poly);
    const double world = geo::kMapPointWorldSize;
    // The world repeats sideways, and copy k starts as tile x = k at zoom 0. A box starting at
    // -0.3 worlds gives copy -1, so tile x can be negative or beyond the world's last column.
    // Copies outside -2 to 2 are not covered.
    const int firstCopy = std::max(-2, int(std::floor(box.minX() / world)));
    const int lastCopy = std::min(2, int(std::floor(box.maxX() / world)));

    struct Node {
        int z, x, y;
    };
    std::vector<Node> stack;
    for (int k = lastCopy; k >= firstCopy; --k)
        stack.push_back({0, k, 0});
    // Walks down the tile tree: a visible tile is either split in four or put out, so the tiles do
    // not overlap. The cap bounds the work; tiles still on the stack when it is reached are
    // dropped.
    while (!stack.empty() && out.size() < 2048) {
        const Node n = stack.back();
        stack.pop_back();
        const double size = world / double(1 << n.z);
        const double x0 = n.x * size, y0 = n.y * size;
        if (x0 > box.maxX() || x0 + size < box.minX() || y0 > box.maxY() || y0 + size < box.minY())
            continue;
        // The box test above lets through tiles beside the slanted sides of the polygon; clipping
        // finds those. The clipped part also keeps ground outside the view from setting the
        // nearest depth.
        const std::vector<MapPoint> part = clipConvex({{x0, y0}, {x0 + size, y0}, {x0 + size, y0 + size}, {x0, y0 + size}}, poly);
        if (part.size() < 3)
            continue;
        // Depth changes linearly over the ground, so its minimum is at one of the corners.
        double nearest = std::numeric_limits<double>::max();
        for (const MapPoint &p : part)
            nearest = std::min(nearest, depthOfMapPoint(p));
        // View points per texel at the nearest spot, for tiles 256 texels wide. A tile that would
        // span 512 points there has 2.0 and is split if maxUpscale is 1.5, unless maxZoom is
        // reached.
        const double upscale = m_focal / std::max(nearest, 1e-9) * size / 256.0;
        if (upscale > maxUpscale && n.z < maxZoom) {
            // Pushed backwards, so the child with the lowest x and y is popped first. Bit 0 of i
            // picks the column and bit 1 the row.
            for (int i = 3; i >= 0; --i)
                stack.push_back({n.z + 1, n.x * 2 + (i & 1), n.y * 2 + (i >> 1)});
        } else {
            out.push_back({n.z, n.x, n.y});
        }
    }
    return out;
}

MapCamera MapProjection::cameraFittingMapRect(const MapRect &inRect, const EdgeInsets &padding, const QSizeF &viewSize,
                                              double pitch, double heading)
{
    MapRect rect = inRect;
    if (rect.isNull())
        rect = {{0, 0}, geo::kMapPointWorldSize, geo::kMapPointWorldSize};
    // A single point has no size; one map point keeps the first altitude above zero.
    rect.width = std::max(rect.width, 1.0);
    rect.height = std::max(rect.height, 1.0);
    const double w = std::max(1.0, viewSize.width());
    const double h = std::max(1.0, viewSize.height());
    MapCamera camera;
    camera.pitch = std::clamp(pitch, 0.0, kMapMaximumPitch);
    camera.heading = heading;

    double left = padding.left, right = w - padding.right, top = padding.top, bottom = h - padding.bottom;
    // Padding that leaves less than one point is ignored: 200 and 150 in a view 300 wide fall back
    // to the full 0 to 300.
    if (right - left < 1) {
        left = 0;
        right = w;
    }
    const double focal = (h / 2) / std::tan(kMapVerticalFieldOfView / 2 * kRad);
    const double fogY = h / 2 - focal * std::tan((kMapFogViewAngle - camera.pitch) * kRad);
    // Keeps the rectangle out of the fog at the top of a pitched view, with 4 points to spare.
    top = std::max(top, fogY + 4);
    if (bottom - top < 1) {
        top = std::max(0.0, fogY + 4);
        bottom = h;
    }
    const double pw = right - left, ph = bottom - top;
    const QPointF target((left + right) / 2, (top + bottom) / 2);
    const MapPoint corners[4] = {rect.origin, {rect.maxX(), rect.minY()}, {rect.maxX(), rect.maxY()}, {rect.minX(), rect.maxY()}};

    MapPoint center = rect.center();
    const double mpPerMeter = geo::mapPointsPerMeterAtLatitude(geo::coordinateForMapPoint(center).latitude);
    // First guess, as if seen straight on: 1000 map points across 500 points at a focal length of
    // 800 need a distance of 1600. The cosine turns the distance along the axis into a height.
    camera.altitude = focal * std::max(rect.width / pw, rect.height / ph) * std::cos(camera.pitch * kRad) / mpPerMeter;

    // The box around the projected corners, or false as soon as one corner is not visible; the
    // outputs are then incomplete and must not be used.
    auto bounds = [&](const MapProjection &proj, double *x0, double *x1, double *y0, double *y1) {
        *x0 = *y0 = std::numeric_limits<double>::max();
        *x1 = *y1 = std::numeric_limits<double>::lowest();
        for (const MapPoint &c : corners) {
            QPointF s;
            if (!proj.projectUnclipped(c, &s) || !proj.isVisibleMapPoint(c))
                return false;
            *x0 = std::min(*x0, s.x());
            *x1 = std::max(*x1, s.x());
            *y0 = std::min(*y0, s.y());
            *y1 = std::max(*y1, s.y());
        }
        return true;
    };

    // Pitch makes size and position depend on each other, so both are corrected in turn until the
    // box fits. The centre moves by the ground distance between the middle of the box and the
    // target.
    for (int i = 0; i < 60; ++i) {
        camera.centerCoordinate = geo::coordinateForMapPoint(center);
        camera = camera.normalized();
        const MapProjection proj(camera, {w, h});
        double x0, x1, y0, y1;
        if (!bounds(proj, &x0, &x1, &y0, &y1)) {
            if (camera.altitude >= kMapMaximumAltitude)
                break;
            // A corner is behind the eye or beyond the far limit, so there is no box to measure
            // yet. Climbing brings more ground into range.
            camera.altitude *= 2;
            continue;
        }
        const double scale = std::max((x1 - x0) / pw, (y1 - y0) / ph);
        const auto from = proj.mapPointForPoint(QPointF((x0 + x1) / 2, (y0 + y1) / 2));
        const auto to = proj.mapPointForPoint(target);
        const double shiftPx = std::hypot((x0 + x1) / 2 - target.x(), (y0 + y1) / 2 - target.y());
        if (from && to) {
            center.x += from->x - to->x;
            center.y += from->y - to->y;
        }
        // A box twice too large doubles the altitude. The limits keep one extreme measurement from
        // throwing the next pass far off.
        camera.altitude *= std::clamp(scale, 0.25, 4.0);
        if (std::abs(scale - 1) < 1e-5 && shiftPx < 0.05)
            break;
    }
    camera.centerCoordinate = geo::coordinateForMapPoint(center);
    camera = camera.normalized();
    // The search may stop slightly too close, so the camera now climbs 1 % at a time until the
    // corners are inside, within half a point. Forty steps raise it by about half at most; if that
    // is not enough, the last camera is returned as it is.
    for (int i = 0; i < 40; ++i) {
        const MapProjection proj(camera, {w, h});
        double x0, x1, y0, y1;
        if (bounds(proj, &x0, &x1, &y0, &y1) && x0 >= left - 0.5 && x1 <= right + 0.5 && y0 >= top - 0.5
            && y1 <= bottom + 0.5)
            break;
        camera.altitude *= 1.01;
        camera = camera.normalized();
    }
    return camera;
}

namespace mapmath {
MapCamera interpolate(const MapCamera &a, const MapCamera &b, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    const MapCamera ca = a.normalized(), cb = b.normalized();
    const MapPoint pa = geo::mapPointForCoordinate(ca.centerCoordinate);
    const MapPoint pb = geo::mapPointForCoordinate(cb.centerCoordinate);
    MapCamera out;
    out.centerCoordinate = geo::coordinateForMapPoint({pa.x + (pb.x - pa.x) * t, pa.y + (pb.y - pa.y) * t});
    // Blending logarithms makes the zoom look even: halfway between 100 and 10000 is 1000, not
    // 5050.
    out.altitude = std::exp(std::log(ca.altitude) + (std::log(cb.altitude) - std::log(ca.altitude)) * t);
    out.pitch = ca.pitch + (cb.pitch - ca.pitch) * t;
    // Plain subtraction would turn from 350 to 10 degrees by way of 180.
    out.heading = geo::normalizeDegrees(ca.heading + geo::angleDifference(ca.heading, cb.heading) * t);
    // The end camera is returned itself, free of the rounding that exp and log bring.
    if (t >= 1.0)
        return cb;
    return out;
}
} // namespace mapmath
