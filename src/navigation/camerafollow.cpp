/*
 * Drives the map camera and switches between two position marks: the map's own user location, and
 * the vehicle annotation while cruising. In free driving fixArrived() moves the camera as fixes
 * come in; during a trip frame() does, from the engine's position. m_tracking decides whether the
 * camera follows, m_cruising which mark is shown, and either can change without the other.
 * toggle3D() and recenter() go through applyPerspective(), which during a trip takes the same
 * puckFraction() as frame().
 */
#include "navigation/camerafollow.h"

#include "guidance/navigationsession.h"
#include "mapkit/mapview.h"

#include <QRectF>
#include <algorithm>
#include <cmath>
#include <optional>

CameraFollow::CameraFollow(MapView &map, NavigationSession &session) : m_map(map), m_session(session) {}

// With the leave speed below the enter speed, a speed between the two keeps the current state, so
// the marks do not flicker around one threshold. Leaving the route ends cruising at any speed.
bool CameraFollow::cruisingAfterFrame(bool cruising, double speed, bool onRoute)
{
    if (cruising)
        return !(speed < kCruiseLeaveSpeed || !onRoute);
    return speed >= kCruiseEnterSpeed && onRoute;
}

void CameraFollow::setTracking(bool tracking)
{
    m_tracking = tracking;
    // Runs even when the value is unchanged, and after m_tracking is set, so the callback reads
    // the new state.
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
    // Happens once, at the first known coordinate, whether or not a trip is on or tracking is set.
    if (!m_initialZoomDone && c.isKnown()) {
        m_initialZoomDone = true;
        m_map.setCamera(navcamera::initialZoom(c, heading, m_is3D), true);
    }
    if (!freeDriving)
        return;
    m_map.setShowsUserLocation(true);
    // frame() returns before its own leaveCruising() once the trip is over, so a vehicle left on
    // the map is taken off here.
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
    // With tracking off the vehicle still moves, over a map that stays put.
    if (m_tracking)
        m_map.setCamera(navcamera::cockpit(engine.currentCoordinate(), engine.currentHeading(), v, m_is3D, puckFraction()), false);
}

double CameraFollow::puckFraction() const
{
    const double desired = m_is3D ? navcamera::kPuckViewFraction3D : navcamera::kPuckViewFraction2D;
    const double w = m_map.width(), h = m_map.height();
    // At such a height no centre keeps the clearance at both edges; returning here also avoids
    // dividing by zero below.
    if (m_panels.empty() || h <= 2 * kPuckClearance)
        return desired;
    const auto clear = [&](double y) {
        const QRectF puck(w / 2 - kPuckClearance, y - kPuckClearance, 2 * kPuckClearance, 2 * kPuckClearance);
        // Geometry and puck are compared directly, so the panels must be placed in the map's
        // coordinates.
        return std::none_of(m_panels.begin(), m_panels.end(),
                            [&](const QWidget *p) { return !p->isHidden() && QRectF(p->geometry()).intersects(puck); });
    };
    const double wanted = desired * h;
    if (clear(wanted))
        return desired;
    // Just above or just below one of the panels, whichever is nearest to the wanted place.
    std::optional<double> best;
    for (const QWidget *panel : m_panels) {
        if (panel->isHidden())
            continue;
        const QRect r = panel->geometry();
        // Say the clearance is 40, the height 800 and the wanted y 600: a panel from 580 to 700
        // offers 540 and 740, and the nearer 540 gives 0.675. Rectangles that only touch do not
        // intersect, so a candidate is clear of its own panel.
        for (const double y : {r.top() - kPuckClearance, r.top() + r.height() + kPuckClearance}) {
            if (y < kPuckClearance || y > h - kPuckClearance || !clear(y))
                continue;
            if (!best || std::abs(y - wanted) < std::abs(*best - wanted))
                best = y;
        }
    }
    return best ? *best / h : desired;
}

std::optional<Coordinate> CameraFollow::knownPosition() const
{
    if (const auto &location = m_session.currentLocation(); location && location->coordinate.isKnown())
        return location->coordinate;
    if (auto user = m_map.userLocation(); user && user->hasLocation() && user->coordinate().isKnown())
        return user->coordinate();
    return std::nullopt;
}

void CameraFollow::applyPerspective(bool animated)
{
    const RouteTrackingEngine &engine = m_session.engine();
    const bool engineDriven = m_session.isNavigating() && engine.hasActiveRoute();
    const auto &location = m_session.currentLocation();
    Coordinate p;
    double heading;
    // The centre has to match the mark on screen: the engine's position for the vehicle, else the
    // known location. With none known the map keeps its centre.
    if (engineDriven && m_cruising) {
        p = engine.currentCoordinate();
        heading = engine.currentHeading();
    } else {
        heading = m_session.currentHeading();
        p = knownPosition().value_or(m_map.centerCoordinate());
    }
    const double speed = engineDriven ? engine.smoothedSpeed() : (location && location->speed > 0) ? location->speed : 0.0;
    // During a trip the car stands where the cockpit camera keeps it, so the next frame does not jump.
    const double fraction = engineDriven ? puckFraction() : 0.5;
    m_map.setCamera(navcamera::perspective(p, heading, speed, m_is3D, fraction), animated);
}

bool CameraFollow::toggle3D()
{
    // Flipped first, since applyPerspective() and puckFraction() read it.
    m_is3D = !m_is3D;
    applyPerspective(true);
    return m_is3D;
}

void CameraFollow::panBegan()
{
    // Only the camera lets go; frame() goes on updating the cruising state and the vehicle.
    setTracking(false);
}

void CameraFollow::recenter()
{
    setTracking(true);
    applyPerspective(true);
}

AnnotationView *CameraFollow::viewForVehicle(MapView &map, const std::shared_ptr<Annotation> &annotation) const
{
    if (annotation != m_vehicle)
        return nullptr;
    auto *view = qobject_cast<VehicleAnnotationView *>(
        map.dequeueReusableAnnotationViewWithIdentifier(QString::fromLatin1(VehicleAnnotationView::kReuseIdentifier)));
    // A reused view may carry another annotation and the heading of its last use, so both are set
    // anew.
    if (view)
        view->setAnnotation(annotation);
    else
        view = new VehicleAnnotationView(annotation, QString::fromLatin1(VehicleAnnotationView::kReuseIdentifier));
    view->updateHeading(m_vehicle->heading(), map.camera().heading);
    return view;
}
