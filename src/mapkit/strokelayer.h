#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <vector>

class QPainter;

// Wide antialiased lines with round caps and joins, drawn by their distance field into a layer
// the size of the view and put on the map in one blend. QPainter's antialiased stroker costs
// about 1.5 ms for one route across the screen; this costs a fraction of that, and a line that
// overlaps itself is never blended twice.
class StrokeLayer {
public:
    // Adds a line of `runs` (each a connected run of view points) over what the layer holds; the
    // layer has the device's pixels (`devicePixelRatio` per view point).
    void addLine(const QSize &viewSize, const std::vector<std::vector<QPointF>> &runs, double width, const QColor &color,
                 double devicePixelRatio = 1.0);
    // Blends the layer onto the painter's device (view coordinates, no transform) and empties it.
    void flush(QPainter &painter);
    bool isEmpty() const { return m_dirty.isEmpty(); }

private:
    void ensureSize(const QSize &size);
    void coverSegment(const QPointF &a, const QPointF &b, double radius);

    QSize m_size; // device pixels
    double m_ratio = 1.0;
    QImage m_layer;                 // premultiplied ARGB, transparent where untouched
    std::vector<quint8> m_coverage; // of the line being added
    std::vector<int> m_rowMin, m_rowMax; // touched columns per row of the line being added
    QRect m_lineBounds;
    QRect m_dirty; // touched part of the layer
};
