/*
 * Draws the vehicle's puck and works out where the map camera looks. The annotation holds position
 * and heading and announces each update; the view holds only the arrow's angle relative to the
 * camera and repaints when it changes. The navcamera functions keep no state: they choose altitude
 * and pitch from mode and speed, and those for a trip also shift the camera's centre along the
 * heading so that the vehicle appears at the wanted height on screen.
 */
#include "navigation/vehicleannotation.h"

#include "platform/geo.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

void VehicleAnnotation::updateCoordinate(const Coordinate &coordinate, double heading)
{
    m_coordinate = coordinate;
    m_heading = heading;
    announceCoordinateChange();
}

VehicleAnnotationView::VehicleAnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier,
                                             QWidget *parent)
    : AnnotationView(std::move(annotation), reuseIdentifier, parent)
{
    setFixedSize(44, 44);
    setCanShowCallout(false);
    setAttribute(Qt::WA_TranslucentBackground);
}

// Brings the difference into -180 to 180, both ends included: heading 350 with the camera at 10
// gives 340, then -20, the short way round.
double VehicleAnnotationView::relativeRotation(double heading, double cameraHeading)
{
    double r = heading - cameraHeading;
    while (r > 180.0)
        r -= 360.0;
    while (r < -180.0)
        r += 360.0;
    return r;
}

void VehicleAnnotationView::updateHeading(double heading, double cameraHeading)
{
    const double r = relativeRotation(heading, cameraHeading);
    if (r != m_rotation) {
        m_rotation = r;
        update();
    }
}

void VehicleAnnotationView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // shadow, then the disc with its white rim
    p.setPen(Qt::NoPen);
    // Four translucent discs, the widest first, overlap so that the shadow darkens inwards:
    // diameter 40 at i = 4, 37 at i = 1, each with alpha 28.
    for (int i = 4; i >= 1; --i) {
        p.setBrush(QColor(0, 0, 0, int(0.45 * 255 / 4)));
        p.drawEllipse(QRectF(4 - i * 0.5, 4 + 2.5 - i * 0.5, 36 + i, 36 + i));
    }
    p.setBrush(QColor::fromRgbF(0.0f, 0.48f, 1.0f));
    p.setPen(QPen(Qt::white, 2.5));
    // The pen is centred on the outline, so insetting by half its 2.5 width keeps the rim's outer
    // edge at 36 across.
    p.drawEllipse(QRectF(4 + 1.25, 4 + 1.25, 36 - 2.5, 36 - 2.5));
    // the arrow, in the disc's coordinates, turned about its centre
    p.translate(22, 22);
    p.rotate(m_rotation);
    // The disc's centre is (18, 18) in its own coordinates and (22, 22) in the widget; both moves
    // are needed for the arrow to turn about that point.
    p.translate(-18, -18);
    QPainterPath arrow;
    arrow.moveTo(18, 7);
    arrow.lineTo(28, 27);
    arrow.lineTo(18, 22);
    arrow.lineTo(8, 27);
    arrow.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 77));
    p.drawPath(arrow.translated(0, 1));
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(26, 26, 26, 64), 1));
    p.drawPath(arrow);
}

namespace navcamera {

double altitude3D(double speed)
{
    // At 25 m/s this gives 480; the cap is reached at 100 m/s. An unknown, negative speed counts
    // as standing.
    return std::min(400.0 + 3.2 * std::max(speed, 0.0), 720.0);
}

double groundAheadOfViewPoint(double altitude, double pitch, double fraction)
{
    constexpr double kRad = geo::kDegToRad;
    // The view point's ray lies this far below the view's axis.
    const double below = std::atan((2.0 * fraction - 1.0) * std::tan(kMapVerticalFieldOfView / 2 * kRad));
    // At fraction 0.5 `below` is 0 and so is the result. Above 0.5 the ray meets the ground nearer
    // the camera, so the centre lies ahead and the result is positive.
    return altitude * (std::tan(pitch * kRad) - std::tan(pitch * kRad - below));
}

namespace {
MapCamera make(const Coordinate &center, double altitude, double pitch, double heading)
{
    MapCamera c = MapCamera::cameraLookingAtCenterCoordinate(center, center, altitude);
    c.pitch = pitch;
    c.heading = heading;
    return c;
}

// A camera that shows `position` `fraction` of the height down the centre line.
MapCamera placing(const Coordinate &position, double altitude, double pitch, double heading, double fraction)
{
    const double ahead = groundAheadOfViewPoint(altitude, pitch, fraction);
    // A negligible shift keeps the exact position, with no rounding from the destination
    // calculation.
    const Coordinate center = std::abs(ahead) < 0.01 ? position : geo::destinationPoint(position, heading, ahead);
    return make(center, altitude, pitch, heading);
}
} // namespace

MapCamera initialZoom(const Coordinate &at, double heading, bool is3D)
{
    return make(at, is3D ? kInitialAltitude3D : kInitialAltitude2D, is3D ? kPitch3D : 0.0, heading >= 0 ? heading : 0.0);
}

std::optional<MapCamera> freeDrivingFollow(const LocationFix &fix, double heading, bool is3D)
{
    // Written as a negation so that a NaN speed also gives no camera.
    if (!(fix.speed >= kFollowMinimumSpeed))
        return std::nullopt;
    return make(fix.coordinate, is3D ? 400.0 + std::min(3.2 * fix.speed, 320.0) : kFollowAltitude2D,
                is3D ? kPitch3D : 0.0, heading >= 0 ? heading : 0.0);
}

// Heading and speed are used as given; perspective raises negative ones to 0 first.
MapCamera cockpit(const Coordinate &position, double heading, double speed, bool is3D, double puckFraction)
{
    if (!is3D)
        return placing(position, kNavigationAltitude2D, 0.0, heading, puckFraction);
    return placing(position, std::min(3.2 * speed + 400.0, 720.0), kPitch3D, heading, puckFraction);
}

MapCamera perspective(const Coordinate &position, double heading, double speed, bool is3D, double puckFraction)
{
    const double h = std::max(heading, 0.0);
    if (!is3D)
        return placing(position, kNavigationAltitude2D, 0.0, h, puckFraction);
    return placing(position, altitude3D(speed), kPitch3D, h, puckFraction);
}

} // namespace navcamera
