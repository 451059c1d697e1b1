#pragma once

#include "navigation/vehicleannotation.h"
#include "platform/coordinate.h"

#include <QRect>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class MapView;
class NavigationSession;

// The map camera and the vehicle puck: the first zoom on the car, the free-driving follow, the
// cockpit camera of a trip (frame by frame, from the session's engine), the cruising state that
// puts the puck on the map, 2D/3D, panning away and recentring. Main thread only.
class CameraFollow {
public:
    static constexpr double kCruiseEnterSpeed = 1.4;
    static constexpr double kCruiseLeaveSpeed = 0.8;
    // Half the puck and a little air: the room it keeps from a panel's edge.
    static constexpr double kPuckClearance = 28.0;

    CameraFollow(MapView &map, NavigationSession &session);

    const std::shared_ptr<VehicleAnnotation> &vehicle() const { return m_vehicle; }
    bool is3DMode() const { return m_is3D; }
    bool isTrackingVehicle() const { return m_tracking; }
    bool isCruising() const { return m_cruising; }
    bool hasPerformedInitialZoom() const { return m_initialZoomDone; }
    // Told when following starts or stops (the recentre button shows while it is off).
    void setTrackingChanged(std::function<void(bool tracking)> changed) { m_trackingChanged = std::move(changed); }
    // The views over the map that the puck must not stand under while they show (children of the
    // map's parent, so their geometry is in map coordinates). Given once: a frame reads them.
    void setPanels(std::vector<const QWidget *> panels) { m_panels = std::move(panels); }
    // Where the car stands during a trip, as a share of the map's height: the mode's place, or
    // the nearest place along the centre line that no panel covers.
    double puckFraction() const;

    // Where the car is as best known: the session's last fix, else the map's own position.
    std::optional<Coordinate> knownPosition() const;

    // A fix outside a trip's frames: the first usable one zooms in; free driving follows it.
    void fixArrived(const LocationFix &fix, double heading, bool freeDriving, bool routesOnOffer);
    // One painted frame of a trip: cruising, the puck and the cockpit camera.
    void frame();
    void leaveCruising();
    void applyPerspective(bool animated);
    // Flips 2D/3D and moves the camera; returns whether 3D is now on.
    bool toggle3D();
    void panBegan();
    void recenter();
    // The trip starts: the camera follows the car again.
    void followVehicle() { setTracking(true); }

    // The puck's view when `annotation` is the vehicle, else null.
    AnnotationView *viewForVehicle(MapView &map, const std::shared_ptr<Annotation> &annotation) const;

    // Between the two speeds the state stays as it is, so that it does not flicker.
    static bool cruisingAfterFrame(bool cruising, double speed, bool onRoute);

private:
    void enterCruising();
    void setTracking(bool tracking);

    MapView &m_map;
    NavigationSession &m_session;
    std::shared_ptr<VehicleAnnotation> m_vehicle = std::make_shared<VehicleAnnotation>();
    std::function<void(bool)> m_trackingChanged;
    std::vector<const QWidget *> m_panels;
    bool m_is3D = true;
    bool m_tracking = true;
    bool m_cruising = false;
    bool m_initialZoomDone = false;
};
