#pragma once

#include "mapkit/annotation.h"
#include "platform/coordinate.h"
#include "roaddata/fuelstation.h"

#include <QString>
#include <memory>

// The map's model object for one station, with settable fields; an annotation so the map and
// the nearby-places card take it like any other place.
class FuelStationAnnotation : public Annotation {
public:
    FuelStationAnnotation(std::shared_ptr<FuelStation> station, int fuelType, bool isItalian = true);

    std::shared_ptr<FuelStation> station() const { return m_station; }
    int fuelType() const { return m_fuelType; }

    Coordinate coordinate() const override { return m_coordinate; }
    void setCoordinate(const Coordinate &c)
    {
        m_coordinate = c;
        announceCoordinateChange();
    }
    QString title() const override { return m_title; }
    void setTitle(const QString &t) { m_title = t; }
    QString subtitle() const override { return m_subtitle; }
    void setSubtitle(const QString &t) { m_subtitle = t; }

private:
    std::shared_ptr<FuelStation> m_station;
    int m_fuelType = 0;
    Coordinate m_coordinate;
    QString m_title;
    QString m_subtitle;
};
