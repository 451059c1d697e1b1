#pragma once

#include "mapkit/annotation.h"
#include "roaddata/fuelstation.h"

#include <QString>
#include <memory>

// The map's model object for one station: a point annotation whose fields stay settable.
class FuelStationAnnotation : public PointAnnotation {
public:
    FuelStationAnnotation(std::shared_ptr<FuelStation> station, int fuelType, bool isItalian = true);

    std::shared_ptr<FuelStation> station() const { return m_station; }
    int fuelType() const { return m_fuelType; }

private:
    std::shared_ptr<FuelStation> m_station;
    int m_fuelType = 0;
};
