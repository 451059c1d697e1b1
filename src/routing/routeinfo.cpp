#include "routing/routeinfo.h"

#include "platform/geo.h"
#include "roaddata/fuelpriceservice.h"

RoutePolyline::RoutePolyline(std::vector<Coordinate> coordinates) : m_coordinates(std::move(coordinates))
{
    m_points.reserve(m_coordinates.size());
    for (const Coordinate &c : m_coordinates)
        m_points.push_back(geo::mapPointForCoordinate(c));
}

void RouteInfo::updateTripCosts()
{
    updateTripCosts(FuelPriceService::sharedService());
}

void RouteInfo::updateTripCosts(const FuelPriceService &prices)
{
    fuelCost = prices.fuelCostForDistance(totalDistance);
    if (!isTollCostExact)
        tollCost = FuelPriceService::estimatedTollCostForDistance(totalDistance, hasToll);
    totalTripCost = fuelCost + tollCost;
}

QString RouteInfo::formattedCostSummary() const
{
    return FuelPriceService::formattedCostSummaryForFuelCost(fuelCost, tollCost);
}
