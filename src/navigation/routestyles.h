#pragma once

#include "mapkit/mapview.h"

#include <memory>

// How the main screen draws its overlays: tiles as they are, the active route in blue over the
// grey alternatives. Shared by the window, render-map and the map benchmark.
class RouteStyles : public MapViewDelegate {
public:
    std::shared_ptr<Polyline> active;

    std::shared_ptr<OverlayRenderer> mapViewRendererForOverlay(MapView *, const MapOverlay &overlay) override;
};
