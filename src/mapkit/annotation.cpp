/*
 * Passes a moved annotation's change on to its maps.
 */
#include "mapkit/annotation.h"

#include "mapkit/mapview.h"

void Annotation::announceCoordinateChange()
{
    // Loops over a copy, since a map may change m_maps meanwhile.
    const std::vector<MapView *> maps = m_maps;
    for (MapView *map : maps)
        map->annotationCoordinateDidChange(this);
}
