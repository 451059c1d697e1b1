#pragma once

#include "mapkit/polyline.h"
#include "mapkit/tileoverlay.h"

#include <QColor>
#include <memory>

// Overlays above the roads lie under the map's labels (hybrid imagery), those
// above the labels lie over everything but the annotations.
enum class OverlayLevel { AboveRoads = 0, AboveLabels = 1 };

// One overlay on the map: a tile overlay or a polyline, compared by identity.
class MapOverlay {
public:
    MapOverlay() = default;
    MapOverlay(std::shared_ptr<TileOverlay> tiles) : m_tiles(std::move(tiles)) {}
    MapOverlay(std::shared_ptr<Polyline> polyline) : m_polyline(std::move(polyline)) {}

    const std::shared_ptr<TileOverlay> &tileOverlay() const { return m_tiles; }
    const std::shared_ptr<Polyline> &polyline() const { return m_polyline; }
    bool isNull() const { return !m_tiles && !m_polyline; }
    const void *identity() const
    {
        return m_tiles ? static_cast<const void *>(m_tiles.get()) : static_cast<const void *>(m_polyline.get());
    }
    friend bool operator==(const MapOverlay &a, const MapOverlay &b) { return a.identity() == b.identity(); }

private:
    std::shared_ptr<TileOverlay> m_tiles;
    std::shared_ptr<Polyline> m_polyline;
};

// How an overlay is drawn. The map asks its delegate for one when the
// overlay is added and keeps it while the overlay stays on the map.
class OverlayRenderer {
public:
    virtual ~OverlayRenderer() = default;
    double alpha() const { return m_alpha; }
    void setAlpha(double a) { m_alpha = a; }

private:
    double m_alpha = 1.0;
};

class TileOverlayRenderer : public OverlayRenderer {
public:
    explicit TileOverlayRenderer(std::shared_ptr<TileOverlay> overlay = nullptr) : m_overlay(std::move(overlay)) {}
    const std::shared_ptr<TileOverlay> &overlay() const { return m_overlay; }

private:
    std::shared_ptr<TileOverlay> m_overlay;
};

// Draws a polyline; its width is in view points, the same near and far.
class PolylineRenderer : public OverlayRenderer {
public:
    explicit PolylineRenderer(std::shared_ptr<Polyline> polyline = nullptr) : m_polyline(std::move(polyline)) {}
    const std::shared_ptr<Polyline> &polyline() const { return m_polyline; }

    QColor strokeColor() const { return m_strokeColor; }
    void setStrokeColor(const QColor &c) { m_strokeColor = c; }
    double lineWidth() const { return m_lineWidth; }
    void setLineWidth(double w) { m_lineWidth = w; }
    Qt::PenCapStyle lineCap() const { return m_lineCap; }
    void setLineCap(Qt::PenCapStyle c) { m_lineCap = c; }
    Qt::PenJoinStyle lineJoin() const { return m_lineJoin; }
    void setLineJoin(Qt::PenJoinStyle j) { m_lineJoin = j; }

private:
    std::shared_ptr<Polyline> m_polyline;
    QColor m_strokeColor = QColor(0, 122, 255);
    double m_lineWidth = 5.0;
    Qt::PenCapStyle m_lineCap = Qt::RoundCap;
    Qt::PenJoinStyle m_lineJoin = Qt::RoundJoin;
};
