#pragma once

#include "mapkit/mapcamera.h"

#include <QImage>
#include <QRectF>
#include <vector>

// The software backend of the map's ground: tile images sampled through the camera, row by row,
// into a layer of the view's device pixels. A row of the view sees one straight line of the
// ground at one depth, so each row is an exact affine step through the texels, nearest or
// bilinear. One thread: split over two to four workers, the same frame cost half as much again
// in process CPU on a loaded machine, and CPU is what a car PC's board runs short of.
namespace groundsampler {

// One tile image (or the part of a lower zoom standing in) and where it lies on the map.
struct Tile {
    QImage image; // a shared copy: requests may rehash the store
    QRectF source;
    MapRect rect; // map points
};

// First device row below the sky (the rows above are covered by it).
int firstGroundRow(const MapProjection &proj, double dpr);

// Samples `tiles` into `layer` (premultiplied, resized to the view's device pixels); what no tile
// covers stays clear. False (nothing drawn) for tile formats it does not read; *opaque when every
// pixel below the sky came from an opaque tile.
bool sampleRows(const MapProjection &proj, double dpr, const std::vector<Tile> &tiles, bool smooth, QImage &layer,
                bool *opaque);

} // namespace groundsampler
