#include "roaddata/fuelstationannotation.h"

FuelStationAnnotation::FuelStationAnnotation(std::shared_ptr<FuelStation> station, int fuelType, bool isItalian)
    : m_station(std::move(station)), m_fuelType(fuelType)
{
    if (!m_station) {
        m_title = QStringLiteral("⛽ Distributore");
        return;
    }
    if (m_station->coordinate.isValid())
        m_coordinate = m_station->coordinate;
    m_title = m_station->displayTitleForFuelType(fuelType, isItalian);
    m_subtitle = m_station->formattedSubtitleForFuelType(fuelType);
}
