/*
 * One pass, layoutAnnotations, decides for each entry whether its point is near the visible map,
 * gets a view from makeView or gives it up to recycleView, and then stacks and places what is
 * left. Recycled views wait hidden in m_reuse under their reuse identifier. A view that emits
 * placementChanged runs the whole pass again, so a pass can start from inside a view's own call.
 */
#include "mapkit/mapview.h"

#include "platform/geo.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

// Where the annotation views sit on the map: made or reused when their point comes into view,
// recycled when it leaves, stacked nearer ones above, the user's dot on top, and the callout
// above its view. Also the accuracy ring drawn under the dot.

namespace {
constexpr int kReusePoolLimit = 32;
} // namespace

// The delegate chooses first; on null the user's location gets the dot and anything else a default
// pin, each taken from the reuse pool before a new one is built.
AnnotationView *MapView::makeView(const std::shared_ptr<Annotation> &annotation)
{
    AnnotationView *view = nullptr;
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
            // Set on reused pins too, which still carry the flag of their previous annotation.
            view->setCanShowCallout(!annotation->title().isEmpty());
        }
    }
    if (view->annotation() != annotation)
        view->setAnnotation(annotation);
    if (view->parentWidget() != this)
        view->setParent(this);
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A pooled view is still connected from its earlier use; without the unique connection each
    // reuse would add one more layout per signal.
    connect(view, &AnnotationView::placementChanged, this, &MapView::layoutAnnotations, Qt::UniqueConnection);
    return view;
}

void MapView::recycleView(AnnotationView *view)
{
    if (!view)
        return;
    // The callout must not keep pointing at a view that is pooled or deleted below.
    if (m_calloutOwner == view)
        hideCallout();
    view->hide();
    view->m_selected = false;
    auto &pool = m_reuse[view->reuseIdentifier()];
    // Views deleted elsewhere leave null pointers, cleared first so that they don't use up the
    // pool's 32 places.
    std::erase_if(pool, [](const QPointer<AnnotationView> &p) { return !p; });
    if (!view->reuseIdentifier().isEmpty() && int(pool.size()) < kReusePoolLimit)
        pool.push_back(view);
    else
        view->deleteLater();
}

void MapView::layoutAnnotations()
{
    const MapProjection proj = projection();
    // A view can reach into the map while its point is outside: a 40-high pin standing 30 below
    // the bottom edge still shows its top 10.
    const QRectF area = QRectF(rect()).adjusted(-80, -80, 80, 80);
    std::vector<std::pair<double, const AnnotationView *>> order;

    auto place = [&](AnnotationEntry *e, bool wanted) -> AnnotationView * {
        QPointF pt;
        const Coordinate c = e->annotation->coordinate();
        const bool visible = wanted && c.isValid() && proj.pointForMapPoint(geo::mapPointForCoordinate(c), &pt)
            && area.contains(pt);
        if (!visible) {
            if (e->view) {
                AnnotationView *v = e->view;
                if (m_selected == e->annotation)
                    deselectAnnotation(e->annotation);
                e->view = nullptr;
                // Coming back into view counts as a new appearance, so didAppearOnMap runs again.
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
        // For a 28x40 pin with offset (0, -20) on point (100, 200), the centre is (100, 180) and
        // the top left corner (86, 160), so its bottom edge meets the point.
        const QPointF centre = pt + v->placementOffset();
        v->move(int(std::lround(centre.x() - v->width() / 2.0)), int(std::lround(centre.y() - v->height() / 2.0)));
        if (v->isHidden())
            v->show();
        if (e->fresh) {
            // Cleared before the call: a placementChanged sent from didAppearOnMap reruns this
            // layout, which would otherwise call it again.
            e->fresh = false;
            v->didAppearOnMap();
        }
        // Sorted by the annotation's point, not the view's position, so a falling pin keeps its
        // place in the stack.
        order.push_back({pt.y(), v});
        return v;
    };

    // By index: a delegate may add or remove annotations while it makes a view.
    for (std::size_t i = 0; i < m_annotations.size(); ++i)
        place(&m_annotations[i], true);
    AnnotationView *userView = place(&m_userEntry, m_showsUserLocation && m_userLocation->hasLocation());

    // Stable, so views at the same height keep the annotations' order from one pass to the next.
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<const AnnotationView *> stack;
    for (const auto &o : order)
        if (o.second != userView)
            stack.push_back(o.second);
    if (userView)
        stack.push_back(userView);
    // Raising is done only when the order changed; the callout follows to stay above the views.
    if (stack != m_stackOrder) {
        for (const AnnotationView *v : stack)
            const_cast<AnnotationView *>(v)->raise();
        m_callout->raise();
        m_stackOrder = stack;
    }
    placeCallout();
}

void MapView::placeCallout()
{
    if (m_callout->isHidden() || !m_calloutOwner)
        return;
    const QRect g = m_calloutOwner->geometry();
    int x = g.center().x() - m_callout->width() / 2;
    // The inner max keeps the upper bound from falling below 4, which std::clamp requires: a
    // 320-wide callout on a 300-wide map gets x = 4.
    x = std::clamp(x, 4, std::max(4, width() - m_callout->width() - 4));
    m_callout->move(x, g.top() - m_callout->height() + 2);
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
    // Metres to map points to screen points: 50 m at 10 map points per metre and 0.2 screen points
    // each gives 100.
    const double radius = accuracy * geo::mapPointsPerMeterAtLatitude(m_userLocation->coordinate().latitude)
        * proj.pointsPerMapPointAt(mp);
    // Skips a ring hardly larger than the dot, and one far larger than the map: on an 800x600 map,
    // above 1600.
    if (radius < 12 || radius > 2 * std::max(width(), height()))
        return;
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(QColor(0, 122, 255, 90), 1));
    p.setBrush(QColor(0, 122, 255, 36));
    // Foreshortened on a tilted ground.
    p.drawEllipse(c, radius, radius * std::cos(proj.camera().pitch * geo::kDegToRad));
    p.setRenderHint(QPainter::Antialiasing, false);
}
