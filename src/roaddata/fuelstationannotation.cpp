/*
 * Fills position and texts once, from the station and fuel type given at construction; later
 * changes to the station do not alter the stored title or subtitle.
 */
#include "roaddata/fuelstationannotation.h"

FuelStationAnnotation::FuelStationAnnotation(std::shared_ptr<FuelStation> station, int fuelType, bool isItalian)
    : m_station(std::move(station)), m_fuelType(fuelType)
{
    if (!m_station) {
        setTitle(isItalian ? QStringLiteral("⛽ Distributore") : QStringLiteral("⛽ Fuel station"));
        return;
    }
    if (m_station->coordinate.isValid())
        setCoordinate(m_station->coordinate);
    setTitle(m_station->displayTitleForFuelType(fuelType, isItalian));
    setSubtitle(m_station->formattedSubtitleForFuelType(fuelType, isItalian));
}
