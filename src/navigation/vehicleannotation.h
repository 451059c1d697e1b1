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
inline constexpr double kMetersPerDegreeLatitude = 111132.0;

// 400 m standing, 3.2 m more per m/s, at most 720 m.
double altitude3D(double speed);
MapCamera initialZoom(const Coordinate &at, double heading, bool is3D);
// Free driving; none below 1.2 m/s, where the map stays still.
std::optional<MapCamera> freeDrivingFollow(const LocationFix &fix, double heading, bool is3D);
// Behind the vehicle in 3D (looking 48 m ahead), straight above it in 2D; turned with it.
MapCamera cockpit(const Coordinate &position, double heading, double speed, bool is3D);
MapCamera perspective(const Coordinate &position, double heading, double speed, bool is3D);
} // namespace navcamera
