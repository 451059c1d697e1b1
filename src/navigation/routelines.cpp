/*
 * Swaps the lines on the map for those of the given routes, reusing the line already built for a
 * route's geometry. Each show takes the old lines off, rebuilds m_lines from the routes passed and
 * adds the lines again in drawing order. Lookups go by the address of the RoutePolyline, not by
 * its points.
 */
#include "navigation/routelines.h"

#include <algorithm>

std::vector<MapOverlay> RouteLines::overlaysOnMap() const
{
    std::vector<MapOverlay> out;
    for (const MapOverlay &o : m_map.overlays()) {
        // Overlays without a polyline, such as tiles, are left out, so show does not remove them.
        if (o.polyline())
            out.push_back(o);
    }
    return out;
}

std::shared_ptr<Polyline> RouteLines::polylineFor(const std::shared_ptr<RouteInfo> &route) const
{
    if (!route || !route->polyline)
        return nullptr;
    auto it = m_lines.find(route->polyline.get());
    return it == m_lines.end() ? nullptr : it->polyline;
}

void RouteLines::show(const RouteList &routes, const std::shared_ptr<RouteInfo> &active)
{
    m_map.removeOverlays(overlaysOnMap());
    QHash<const RoutePolyline *, Line> kept;
    for (const auto &route : routes) {
        if (!route || !route->polyline || route->polyline->pointCount() < 2)
            continue;
        const RoutePolyline *key = route->polyline.get();
        // Routes sharing one geometry share one line.
        if (kept.contains(key))
            continue;
        auto it = m_lines.find(key);
        kept.insert(key, it != m_lines.end()
                             ? *it
                             : Line{route->polyline, std::make_shared<Polyline>(route->polyline->coordinates(),
                                                                                route->polyline->points())});
    }
    m_lines = std::move(kept);
    // Looked up after m_lines is replaced: an active route not among those given yields null, and
    // no line is drawn as active.
    m_styles.active = polylineFor(active);
    // The alternatives in their order, the active line last: drawn over them.
    std::vector<const Polyline *> added;
    for (const auto &route : routes) {
        auto line = polylineFor(route);
        if (!line || line == m_styles.active || std::find(added.begin(), added.end(), line.get()) != added.end())
            continue;
        added.push_back(line.get());
        m_map.addOverlay(MapOverlay(line), OverlayLevel::AboveLabels);
    }
    if (m_styles.active)
        m_map.addOverlay(MapOverlay(m_styles.active), OverlayLevel::AboveLabels);
}
