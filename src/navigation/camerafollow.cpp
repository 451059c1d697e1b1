#include "navigation/camerafollow.h"

#include "guidance/navigationsession.h"
#include "mapkit/mapview.h"

#include <algorithm>

namespace {
bool usable(const Coordinate &c)
{
    return c.isValid() && c.latitude != 0.0;
}
} // namespace

CameraFollow::CameraFollow(MapView &map, NavigationSession &session) : m_map(map), m_session(session) {}

bool CameraFollow::cruisingAfterFrame(bool cruising, double speed, bool onRoute)
{
    if (cruising)
        return !(speed < kCruiseLeaveSpeed || !onRoute);
    return speed >= kCruiseEnterSpeed && onRoute;
}

void CameraFollow::setTracking(bool tracking)
{
    m_tracking = tracking;
    if (m_trackingChanged)
        m_trackingChanged(tracking);
}

void CameraFollow::leaveCruising()
{
    m_cruising = false;
    m_map.removeAnnotation(m_vehicle);
    m_map.setShowsUserLocation(true);
}

void CameraFollow::enterCruising()
{
    m_cruising = true;
    m_map.setShowsUserLocation(false);
    const auto annotations = m_map.annotations();
    if (std::find(annotations.begin(), annotations.end(), m_vehicle) == annotations.end())
        m_map.addAnnotation(m_vehicle);
}

void CameraFollow::fixArrived(const LocationFix &fix, double heading, bool freeDriving, bool routesOnOffer)
{
    const Coordinate c = fix.coordinate;
    if (!m_initialZoomDone && usable(c)) {
        m_initialZoomDone = true;
        m_map.setCamera(navcamera::initialZoom(c, heading, m_is3D), true);
    }
    if (!freeDriving)
        return;
    m_map.setShowsUserLocation(true);
    if (m_cruising || m_map.viewForAnnotation(m_vehicle))
        leaveCruising();
    if (m_tracking && m_initialZoomDone && !routesOnOffer) {
        if (auto camera = navcamera::freeDrivingFollow(fix, heading, m_is3D))
            m_map.setCamera(*camera, false);
    }
}

void CameraFollow::frame()
{
    const RouteTrackingEngine &engine = m_session.engine();
    if (!m_session.isNavigating() || !engine.hasActiveRoute())
        return;
    const double v = engine.smoothedSpeed();
    const bool cruise = cruisingAfterFrame(m_cruising, v, engine.isConfirmedOnRoute());
    if (m_cruising && !cruise)
        leaveCruising();
    else if (!m_cruising && cruise)
        enterCruising();
    if (!m_cruising)
        return;
    m_vehicle->updateCoordinate(engine.currentCoordinate(), engine.currentHeading());
    if (auto *view = qobject_cast<VehicleAnnotationView *>(m_map.viewForAnnotation(m_vehicle)))
        view->updateHeading(engine.currentHeading(), m_map.camera().heading);
    if (m_tracking)
        m_map.setCamera(navcamera::cockpit(engine.currentCoordinate(), engine.currentHeading(), v, m_is3D), false);
}

void CameraFollow::applyPerspective(bool animated)
{
    const RouteTrackingEngine &engine = m_session.engine();
    const bool engineDriven = m_session.isNavigating() && engine.hasActiveRoute();
    const auto &location = m_session.currentLocation();
    Coordinate p;
    double heading;
    if (engineDriven && m_cruising) {
        p = engine.currentCoordinate();
        heading = engine.currentHeading();
    } else {
        heading = m_session.currentHeading();
        auto user = m_map.userLocation();
        if (location && usable(location->coordinate))
            p = location->coordinate;
        else if (user && user->hasLocation() && usable(user->coordinate()))
            p = user->coordinate();
        else
            p = m_map.centerCoordinate();
    }
    const double speed = engineDriven ? engine.smoothedSpeed() : (location && location->speed > 0) ? location->speed : 0.0;
    m_map.setCamera(navcamera::perspective(p, heading, speed, m_is3D), animated);
}

bool CameraFollow::toggle3D()
{
    m_is3D = !m_is3D;
    applyPerspective(true);
    return m_is3D;
}

void CameraFollow::panBegan()
{
    setTracking(false);
}

void CameraFollow::recenter()
{
    setTracking(true);
    applyPerspective(true);
}
