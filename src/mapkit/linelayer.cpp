/*
 * Draws one polyline through the perspective camera. It picks a simplified level of the line,
 * skips chunks outside the visible ground, cuts the remaining segments at the near and far limits,
 * and collects the projected points in runs, one for each unbroken stretch. Runs with round caps
 * and joins wait in the stroke layer; others are painted at once, after whatever was waiting.
 */
#include "mapkit/linelayer.h"

#include "mapkit/mapcamera.h"
#include "mapkit/overlay.h"
#include "mapkit/polyline.h"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace {
constexpr double kPolylineTolerance = 1.0; // points a simplified line may stray
constexpr double kPolylineMinStep = 2.0;    // points between two drawn vertices
} // namespace

void LineLayer::draw(QPainter &p, const MapProjection &proj, double dpr, const Polyline &line, const PolylineRenderer &r)
{
    if (line.pointCount() < 2 || r.alpha() <= 0)
        return;
    const std::vector<MapPoint> ground = proj.visibleGroundPolygon();
    if (ground.size() < 4)
        return;
    // Corner 0 of the polygon is bottom left (near) and corner 3 top left (far). The near scale
    // sets the tolerance, because errors show largest there: at 0.5 points per map point, one
    // point allows 2 map points. The far scale sets the margin, because a pen width covers most
    // ground there.
    const double nearScale = proj.pointsPerMapPointAt(ground[0]);
    const double farScale = proj.pointsPerMapPointAt(ground[3]);
    const Polyline::Level &level = line.levelForTolerance(kPolylineTolerance / nearScale);
    const double margin = (r.lineWidth() / 2 + 2) / farScale;
    const MapRect box = MapRect::boundingPoints(ground).inset(-margin, -margin);
    const double lo = proj.nearAhead();
    const double hi = proj.farAhead();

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
    const QSizeF view = proj.viewSize();
    const double vx0 = -pad, vy0 = -pad, vx1 = view.width() + pad, vy1 = view.height() + pad;
    auto outcode = [&](const QPointF &s) {
        return (s.x() < vx0 ? 1 : 0) | (s.x() > vx1 ? 2 : 0) | (s.y() < vy0 ? 4 : 0) | (s.y() > vy1 ? 8 : 0);
    };
    QPointF previousScreen;
    bool havePreviousScreen = false;
    auto walk = [&](std::size_t from, std::size_t to) {
        // When this chunk starts where the last one stopped with the pen down, pr and pf still
        // hold that point and the run goes on; otherwise both are set afresh.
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
            if ((af < lo && cf < lo) || (af > hi && cf > hi)) {
                penDown = false;
                havePreviousScreen = false;
                continue;
            }
            // t0 and t1 bound the part between the limits. With lo = 0, af = -10 and cf = 30, df
            // is 40 and t0 is 0.25. A division happens only when the ends lie on different sides
            // of a limit, so df is not zero there.
            double t0 = 0, t1 = 1;
            const double df = cf - af;
            if (af < lo)
                t0 = (lo - af) / df;
            else if (af > hi)
                t0 = (hi - af) / df;
            if (cf < lo)
                t1 = (lo - af) / df;
            else if (cf > hi)
                t1 = (hi - af) / df;
            const QPointF start = (t0 == 0 && havePreviousScreen) ? previousScreen
                                                                   : proj.viewPointForGround(ar + (cr - ar) * t0, af + df * t0);
            const QPointF end = proj.viewPointForGround(ar + (cr - ar) * t1, af + df * t1);
            previousScreen = end;
            havePreviousScreen = t1 == 1;
            // A shared bit means both ends lie beyond the same side, so the segment cannot cross
            // the view.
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
                penDown = false;
            } else if (i == to || std::abs(end.x() - last.x()) + std::abs(end.y() - last.y()) >= kPolylineMinStep) {
                lineTo(end);
                last = end;
            }
        }
        next = to;
    };
    for (const Polyline::Chunk &c : level.chunks) {
        if (!c.bounds.intersects(box)) {
            penDown = false;
            continue;
        }
        walk(c.begin, c.end);
    }
    if (runs.empty())
        return;
    QColor color = r.strokeColor();
    color.setAlphaF(float(color.alphaF() * r.alpha()));
    if (r.lineCap() == Qt::RoundCap && r.lineJoin() == Qt::RoundJoin) {
        m_strokes.addLine(view.toSize(), runs, r.lineWidth(), color, dpr);
        return;
    }
    // Lines gathered earlier must reach the painter first, or they would end up above this one.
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
