/*
 * Projects a route's coordinates into map points once, measures distances along them, and derives
 * trip costs and metre stretches. Points and coordinates share the same indices, so
 * stretchesForPointRanges can look up metres by polyline index. The costs follow totalDistance,
 * hasToll and isTollCostExact as they stand at the call, so a change to them needs another
 * updateTripCosts.
 */
#include "routing/routeinfo.h"

#include "platform/geo.h"
#include "roaddata/fuelpriceservice.h"

#include <algorithm>

RoutePolyline::RoutePolyline(std::vector<Coordinate> coordinates) : m_coordinates(std::move(coordinates))
{
    m_points.reserve(m_coordinates.size());
    for (const Coordinate &c : m_coordinates)
        m_points.push_back(geo::mapPointForCoordinate(c));
}

std::vector<double> RoutePolyline::cumulativeDistances() const
{
    std::vector<double> distances;
    distances.reserve(m_points.size());
    double total = 0.0;
    for (std::size_t i = 0; i < m_points.size(); ++i) {
        if (i > 0)
            total += geo::metersBetweenMapPoints(m_points[i - 1], m_points[i]);
        distances.push_back(total);
    }
    return distances;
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

std::vector<RouteStretch> stretchesForPointRanges(const RoutePolyline &polyline,
                                                  std::vector<std::pair<std::size_t, std::size_t>> ranges)
{
    std::vector<RouteStretch> stretches;
    const std::size_t count = polyline.pointCount();
    if (count < 2 || ranges.empty())
        return stretches;
    std::sort(ranges.begin(), ranges.end());
    const std::vector<double> at = polyline.cumulativeDistances();
    std::size_t first = 0, last = 0;
    bool open = false;
    auto close = [&] {
        if (open && last > first)
            stretches.push_back({at[first], at[last]});
    };
    for (auto [a, b] : ranges) {
        // Clipping before the a >= b test also drops ranges that begin beyond the line: with 5
        // points, {6, 9} becomes {6, 4} and is skipped.
        b = std::min(b, count - 1);
        if (a >= b)
            continue;
        // The ranges are sorted, so comparing with the open one is enough: {0, 3} and {3, 5} merge
        // into {0, 5}, while {0, 3} and {4, 5} stay apart.
        if (open && a <= last) {
            last = std::max(last, b);
            continue;
        }
        close();
        first = a;
        last = b;
        open = true;
    }
    close();
    return stretches;
}
