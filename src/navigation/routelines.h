#pragma once

#include "mapkit/mapview.h"
#include "navigation/routestyles.h"
#include "routing/routeinfo.h"

#include <QHash>
#include <memory>
#include <vector>

// The route lines on the map: exactly the ones given, the active route in its own style and on
// top. Only the lines shown are kept, so a route dropped from the trip leaves memory with it.
class RouteLines {
public:
    RouteLines(MapView &map, RouteStyles &styles) : m_map(map), m_styles(styles) {}

    void show(const RouteList &routes, const std::shared_ptr<RouteInfo> &active);
    void clear() { show({}, nullptr); }
    // The map line of a route shown now; null for any other.
    std::shared_ptr<Polyline> polylineFor(const std::shared_ptr<RouteInfo> &route) const;
    std::vector<MapOverlay> overlaysOnMap() const;
    std::size_t keptLineCount() const { return std::size_t(m_lines.size()); }

private:
    struct Line {
        std::shared_ptr<const RoutePolyline> source; // keeps the key alive
        std::shared_ptr<Polyline> polyline;
    };
    MapView &m_map;
    RouteStyles &m_styles;
    QHash<const RoutePolyline *, Line> m_lines;
};
