/*
 * Turns a GPX path into an ordinary choice of destination. start loads the plan and keeps its last
 * point and title; offerRoute then wraps the controller's route requester and selects that point,
 * so the wrapper has to be in place first. Each request goes either to the planner or to the
 * former requester.
 */
#include "app/gpxlaunch.h"

#include "navigation/navigationviewcontroller.h"

#include <optional>

GpxLaunch::GpxLaunch(NavigationViewController &controller, RoutingService &routing, QString path)
    : m_controller(controller), m_planner(routing), m_path(std::move(path))
{
}

void GpxLaunch::start()
{
    // The planner keeps what it read: the route requests below read nothing again.
    m_planner.loadPlan(m_path, [this](std::shared_ptr<const GpxRoutePlanner::LoadedPlan> loaded, std::optional<Error> error) {
        if (!loaded) {
            m_controller.showToastHUD(error ? error->localizedDescription : m_path);
            return;
        }
        m_destination = loaded->plan.request.back();
        m_title = loaded->plan.title;
        offerRoute();
    });
}

void GpxLaunch::offerRoute()
{
    // The former requester is saved before it is replaced, or the wrapper would call itself.
    NavigationViewController::RouteRequester servers = m_controller.routeRequester();
    m_controller.setRouteRequester([this, servers, first = std::optional<double>()](
                                       const Coordinate &from, const Coordinate &to, const QString &title, bool avoidTolls,
                                       bool avoidHighways, double offset,
                                       NavigationViewController::RoutesCompletion done) mutable {
        // The first request sets the reference offset: if it was 0, a later request with 0 can
        // follow the file again, one with 500 cannot.
        if (!first)
            first = offset;
        // "Other routes" asks with another corridor: the servers' routes to the same end.
        if (!m_controller.isNavigating() && to == m_destination && offset == *first) {
            m_planner.calculateRoutesFromFile(m_path, avoidTolls, avoidHighways, std::move(done));
            return;
        }
        servers(from, to, title, avoidTolls, avoidHighways, offset, std::move(done));
    });
    m_controller.searchViewControllerDidSelectLocation(m_destination, m_title);
}
