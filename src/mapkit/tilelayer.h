#pragma once

#include "mapkit/groundsampler.h"
#include "mapkit/mapcamera.h"

#include <QColor>
#include <QImage>
#include <memory>
#include <optional>
#include <vector>

class MapTileStore;
class QPainter;
class TileOverlay;

// The tile overlays of one frame: each covering tile, or a lower zoom standing in while it loads,
// drawn through the camera. The software sampler does the work; tile formats it does not read go
// through QPainter band by band. Also the sky band above a tilted ground.
class TileLayer {
public:
    // Starts a frame of `proj` (view points, `dpr` device pixels per point).
    void beginFrame(const MapProjection &proj, double dpr);
    // Draws `overlay` at `alpha`, asking `store` for the tiles it lacks.
    void draw(QPainter &p, MapTileStore &store, const std::shared_ptr<TileOverlay> &overlay, double alpha, bool smooth);
    void drawSky(QPainter &p, const QColor &sky) const;

private:
    std::vector<groundsampler::Tile> itemsFor(MapTileStore &store, const std::shared_ptr<TileOverlay> &overlay) const;

    std::optional<MapProjection> m_proj;
    double m_dpr = 1.0;
    std::vector<MapProjection::CoverTile> m_cover;
    std::optional<std::vector<MapProjection::AffineBand>> m_bands; // made on first need
    QImage m_ground; // the sampled ground, kept between frames
};
