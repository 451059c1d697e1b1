#pragma once

#include "mapkit/annotationview.h"
#include "mapkit/mapcamera.h"

#include <memory>

// The vehicle on the map while cruising along a route.
class VehicleAnnotation : public Annotation {
public:
    VehicleAnnotation() = default;
    Coordinate coordinate() const override { return m_coordinate; }
    double heading() const { return m_heading; }
    QString title() const override { return m_title; }
    void setTitle(const QString &title) { m_title = title; }
    void updateCoordinate(const Coordinate &coordinate, double heading);

private:
    Coordinate m_coordinate;
    double m_heading = 0.0;
    QString m_title = QStringLiteral("Veicolo");
};

// The round blue puck with a white arrow turned to the vehicle's direction on screen.
class VehicleAnnotationView : public AnnotationView {
    Q_OBJECT
public:
    static constexpr auto kReuseIdentifier = "VehicleAnnotationView";
    VehicleAnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier, QWidget *parent = nullptr);
    // The map turns with the camera, so the arrow shows the vehicle's heading minus the camera's.
    void updateHeading(double heading, double cameraHeading);
    double arrowRotation() const { return m_rotation; }
    static double relativeRotation(double heading, double cameraHeading);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_rotation = 0.0;
};

// Where the main screen points the map camera.
namespace navcamera {
inline constexpr double kPitch3D = 56.0;
inline constexpr double kInitialAltitude2D = 1200.0;
inline constexpr double kInitialAltitude3D = 550.0;
inline constexpr double kFollowAltitude2D = 1200.0;
inline constexpr double kNavigationAltitude2D = 1350.0;
inline constexpr double kFollowMinimumSpeed = 1.2;
// Where the car stands on screen during a trip, as a share of the view's height from the top.
// In 3D three quarters of the height is the road ahead, what the driver has to read; lower
// still, the 44-point puck would meet the trip bar, whose top is at 82 % of the lowest window
// laid out (480 points). The flat map keeps the car in the middle.
inline constexpr double kPuckViewFraction3D = 0.75;
inline constexpr double kPuckViewFraction2D = 0.5;

// 400 m standing, 3.2 m more per m/s, at most 720 m.
double altitude3D(double speed);
// Metres along the heading from a ground point shown `fraction` of the view's height down its
// centre line to the ground at the view's centre, for a camera at `altitude` and `pitch`. The
// same for every view size: the field of view spans the height.
double groundAheadOfViewPoint(double altitude, double pitch, double fraction);
MapCamera initialZoom(const Coordinate &at, double heading, bool is3D);
// Free driving; none below 1.2 m/s, where the map stays still.
std::optional<MapCamera> freeDrivingFollow(const LocationFix &fix, double heading, bool is3D);
// Behind the vehicle in 3D, above it in 2D, turned with it; the vehicle shows `puckFraction` of
// the height down the view's centre line, whatever the altitude.
MapCamera cockpit(const Coordinate &position, double heading, double speed, bool is3D, double puckFraction);
// The same placement from a standing start (the speed known, or 0); `puckFraction` 0.5 centres
// the position.
MapCamera perspective(const Coordinate &position, double heading, double speed, bool is3D, double puckFraction = 0.5);
} // namespace navcamera
