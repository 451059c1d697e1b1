/*
 * Chooses how each map overlay is drawn, giving the active route a wider and more opaque line than
 * the others.
 */
#include "navigation/routestyles.h"

std::shared_ptr<OverlayRenderer> RouteStyles::mapViewRendererForOverlay(MapView *, const MapOverlay &overlay)
{
    if (overlay.tileOverlay())
        return std::make_shared<TileOverlayRenderer>(overlay.tileOverlay());
    auto r = std::make_shared<PolylineRenderer>(overlay.polyline());
    r->setLineCap(Qt::RoundCap);
    r->setLineJoin(Qt::RoundJoin);
    // Compares pointers, not points: an equal line held in another object is drawn as an
    // alternative.
    if (overlay.polyline() == active) {
        r->setStrokeColor(QColor::fromRgbF(0.0f, 0.48f, 1.0f));
        r->setAlpha(0.95);
        r->setLineWidth(8.5);
    } else {
        r->setStrokeColor(QColor::fromRgbF(0.45f, 0.52f, 0.62f));
        r->setAlpha(0.8);
        r->setLineWidth(6);
    }
    return r;
}
