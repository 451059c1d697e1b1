#pragma once

#include "mapkit/strokelayer.h"

#include <QSize>

class MapProjection;
class Polyline;
class PolylineRenderer;
class QPainter;

// The polyline overlays of one frame: each line simplified for the zoom, clipped to the near and
// far ground and to the view, and stroked. Round lines gather in one stroke layer that goes down
// in one blend at flush(); other caps and joins are stroked by QPainter at once.
class LineLayer {
public:
    void draw(QPainter &p, const MapProjection &proj, double dpr, const Polyline &line, const PolylineRenderer &r);
    // Puts the gathered lines on the painter (before anything that must lie above them).
    void flush(QPainter &p) { m_strokes.flush(p); }

private:
    StrokeLayer m_strokes;
};
