/*
 * Offers the route of a GPX file through the normal destination flow. load() checks the file and
 * keeps its end point and title; offerRoute() wraps the controller's route requester and then
 * selects that end, by which the wrapper recognises the requests to answer from the file. load()
 * must have succeeded first.
 */
#include "app/gpxlaunch.h"

#include "navigation/navigationviewcontroller.h"

#include <optional>

GpxLaunch::GpxLaunch(NavigationViewController &controller, RoutingService &routing, QString path)
    : m_controller(controller), m_planner(routing), m_path(std::move(path))
{
}

bool GpxLaunch::load(Error *error)
{
    const auto doc = GpxReader::readFile(m_path, error);
    if (!doc)
        return false;
    const auto plan = GpxRoutePlan::planFor(*doc, m_path, error);
    if (!plan)
        return false;
    m_destination = plan->request.back();
    m_title = plan->title;
    return true;
}

void GpxLaunch::offerRoute()
{
    NavigationViewController::RouteRequester servers = m_controller.routeRequester();
    m_controller.setRouteRequester([this, servers, first = std::optional<double>()](
                                       const Coordinate &from, const Coordinate &to, const QString &title, bool avoidTolls,
                                       bool avoidHighways, double offset,
                                       NavigationViewController::RoutesCompletion done) mutable {
        // The first request's offset becomes the reference. If it was 0, a later request with
        // another offset goes to the servers even for the same destination.
        if (!first)
            first = offset;
        // "Other routes" asks with another corridor: the servers' routes to the same end.
        if (!m_controller.isNavigating() && to == m_destination && offset == *first) {
            // The planner gets the path and the current avoid settings, so each such request is
            // planned anew.
            m_planner.calculateRoutesFromFile(m_path, avoidTolls, avoidHighways, std::move(done));
            return;
        }
        servers(from, to, title, avoidTolls, avoidHighways, offset, std::move(done));
    });
    // Must follow setRouteRequester(), or the first request would bypass the file.
    m_controller.searchViewControllerDidSelectLocation(m_destination, m_title);
}
