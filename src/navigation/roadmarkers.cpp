/*
 * Draws speed cameras and fuel stations on the map during a trip. A refresh asks a service to
 * fetch, and the callback ignores the delivered list: it queues an update on the main queue, which
 * removes the old markers and rebuilds them from the service's cache. Each update checks the
 * session again, so an answer that arrives after the trip has ended leaves the map empty. Fuel
 * stations also need the driver's toggle, which is off at the start of every trip.
 */
#include "navigation/roadmarkers.h"

#include "guidance/navigationsession.h"
#include "mapkit/mapview.h"
#include "platform/mainqueue.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstationannotation.h"
#include "roaddata/speedcameraannotation.h"
#include "roaddata/speedcameraservice.h"
#include "navigation/navstyle.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPushButton>
#include <cmath>

namespace {

// A cached camera as a map annotation.
class CameraMapAnnotation : public Annotation {
public:
    // Wraps the service's record instead of copying it, so title, subtitle and position are read
    // live. The distinct type is also how viewForAnnotation recognises a camera.
    explicit CameraMapAnnotation(std::shared_ptr<SpeedCameraAnnotation> a) : record(std::move(a)) {}
    Coordinate coordinate() const override { return record->coordinate(); }
    QString title() const override { return record->title(); }
    QString subtitle() const override { return record->subtitle(); }
    std::shared_ptr<SpeedCameraAnnotation> record;
};

class MarkerView : public AnnotationView {
public:
    MarkerView(std::shared_ptr<Annotation> a, const QString &id, QColor fill, QString glyph)
        : AnnotationView(std::move(a), id), m_fill(fill), m_glyph(std::move(glyph))
    {
        setFixedSize(30, 30);
        setCanShowCallout(true);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Qt::white, 2));
        p.setBrush(m_fill);
        // The 26-pixel circle is inset by 2 in the 30-pixel view, which leaves room for the
        // outline: its 2-pixel pen reaches 1 pixel beyond the edge.
        p.drawEllipse(QRectF(2, 2, 26, 26));
        QFont f = font();
        f.setPixelSize(14);
        p.setFont(f);
        p.drawText(QRectF(0, 0, 30, 30), Qt::AlignCenter, m_glyph);
    }

private:
    QColor m_fill;
    QString m_glyph;
};

// Rejects invalid positions and those close to 0,0, which usually mean that no position was set.
// Both values must be small: 0.05, 0.05 is refused, while 0.05, 32 passes.
bool farFromNullIsland(const Coordinate &c)
{
    return c.isValid() && !(std::fabs(c.latitude) < 0.1 && std::fabs(c.longitude) < 0.1);
}

} // namespace

RoadMarkers::RoadMarkers(MapView &map, NavigationSession &session, SpeedCameraService *cameras, FuelPriceService *fuel,
                         QObject *parent)
    : QObject(parent), m_map(map), m_session(session), m_cameras(cameras), m_fuel(fuel)
{
}

AnnotationView *RoadMarkers::viewForAnnotation(const std::shared_ptr<Annotation> &annotation)
{
    if (auto camera = std::dynamic_pointer_cast<CameraMapAnnotation>(annotation)) {
        // A missing camera record counts as limit 0, and without a positive limit the marker shows
        // the camera glyph. A limit of 50 shows "50".
        const int limit = camera->record->camera() ? camera->record->camera()->speedLimit : 0;
        return new MarkerView(annotation, QStringLiteral("SpeedCameraAnnotationView"), QColor(220, 40, 40),
                              limit > 0 ? QString::number(limit) : QStringLiteral("📷"));
    }
    if (std::dynamic_pointer_cast<FuelStationAnnotation>(annotation))
        return new MarkerView(annotation, QStringLiteral("FuelStationAnnotationView"), QColor(30, 150, 80), QStringLiteral("⛽"));
    // Null tells the caller that the annotation is not one of these markers.
    return nullptr;
}

bool RoadMarkers::shouldShowFuelStationsOnMap() const
{
    return m_session.isNavigating() && m_fuelVisible;
}

void RoadMarkers::refreshSpeedCamerasForRoute(const std::shared_ptr<RouteInfo> &route)
{
    if (!route || !m_session.isNavigating() || !m_cameras)
        return;
    // The redraw goes through the main queue because it changes the map, whichever thread the
    // service answers on. It also runs after an error, and then shows what the cache holds.
    m_cameras->fetchCamerasAlongRoute(route, [receiver = Receiver(this), this](const SpeedCameraList &, const std::optional<Error> &) {
        MainQueue::async(receiver, [this] { updateCameraAnnotationsOnMap(); });
    });
}

void RoadMarkers::refreshSpeedCamerasAroundCoordinate(const Coordinate &c)
{
    if (!m_session.isNavigating() || !farFromNullIsland(c) || !m_cameras)
        return;
    m_cameras->fetchCamerasAroundCoordinate(c, 15000, [receiver = Receiver(this), this](const SpeedCameraList &, const std::optional<Error> &) {
        MainQueue::async(receiver, [this] { updateCameraAnnotationsOnMap(); });
    });
}

void RoadMarkers::updateCameraAnnotationsOnMap()
{
    // Removal comes before clearing, since this list is the only record here of which markers were
    // added. It also comes before the checks, so a finished trip still loses its markers.
    m_map.removeAnnotations(m_cameraAnnotations);
    m_cameraAnnotations.clear();
    if (!m_session.isNavigating() || !m_session.currentRoute() || !m_cameras)
        return;
    for (const auto &a : m_cameras->annotationsForCachedCameras())
        m_cameraAnnotations.push_back(std::make_shared<CameraMapAnnotation>(a));
    if (!m_cameraAnnotations.empty())
        m_map.addAnnotations(m_cameraAnnotations);
}

void RoadMarkers::toggleFuelStationsOnMap()
{
    m_fuelVisible = !m_fuelVisible;
    updateFuelToggleButtonAppearance();
    if (m_fuelVisible) {
        // With a route, the stations appear only once the fetch has answered. Without one nothing
        // is fetched, though the toggle stays on.
        if (m_session.currentRoute())
            refreshFuelStationsForRoute(m_session.currentRoute());
        if (m_speakAlert)
            m_speakAlert(m_text("FUEL_SHOWN_VOICE", "Distributori attivati sulla mappa."));
    } else {
        // The flag is already off here, so this update removes the markers and adds none.
        updateFuelAnnotationsOnMap();
        if (m_speakAlert)
            m_speakAlert(m_text("FUEL_HIDDEN_VOICE", "Distributori nascosti."));
    }
}

void RoadMarkers::updateFuelToggleButtonAppearance()
{
    // The button is optional; without one the toggle still works.
    if (!m_fuelButton)
        return;
    m_fuelButton->setStyleSheet(m_fuelVisible ? navstyle::circularStyle(QStringLiteral("rgba(20,64,36,242)"), QStringLiteral("rgb(46,204,112)"), 2.4, 24)
                                              : navstyle::circularStyle(QStringLiteral("rgba(31,31,31,235)"), QStringLiteral("rgba(89,89,89,191)"), 1, 24));
}

void RoadMarkers::refreshFuelStationsForRoute(const std::shared_ptr<RouteInfo> &route)
{
    if (!route || !shouldShowFuelStationsOnMap() || !m_fuel)
        return;
    m_fuel->fetchStationsAlongRoute(route, [receiver = Receiver(this), this](const auto &, const auto &) {
        MainQueue::async(receiver, [this] { updateFuelAnnotationsOnMap(); });
    });
}

void RoadMarkers::refreshFuelStationsAroundCoordinate(const Coordinate &c)
{
    if (!shouldShowFuelStationsOnMap() || !farFromNullIsland(c) || !m_fuel)
        return;
    m_fuel->fetchStationsAroundCoordinate(c, 15, [receiver = Receiver(this), this](const auto &, const auto &) {
        MainQueue::async(receiver, [this] { updateFuelAnnotationsOnMap(); });
    });
}

void RoadMarkers::updateFuelAnnotationsOnMap()
{
    // The prices notification may come from any thread.
    if (!MainQueue::isMainThread()) {
        // The map and the list are touched on the main thread alone, so a call from elsewhere
        // queues itself and returns before anything is redrawn.
        MainQueue::async(Receiver(this), [this] { updateFuelAnnotationsOnMap(); });
        return;
    }
    m_map.removeAnnotations(m_fuelAnnotations);
    m_fuelAnnotations.clear();
    if (!shouldShowFuelStationsOnMap() || !m_fuel)
        return;
    for (const auto &a : m_fuel->annotationsForCachedStations())
        m_fuelAnnotations.push_back(a);
    if (!m_fuelAnnotations.empty())
        m_map.addAnnotations(m_fuelAnnotations);
}

void RoadMarkers::tripStarted()
{
    m_fuelVisible = false;
    updateFuelToggleButtonAppearance();
}

// Empties both lists without asking the session, so it works whether or not the trip has already
// been marked as ended.
void RoadMarkers::clear()
{
    m_fuelVisible = false;
    updateFuelToggleButtonAppearance();
    m_map.removeAnnotations(m_fuelAnnotations);
    m_fuelAnnotations.clear();
    m_map.removeAnnotations(m_cameraAnnotations);
    m_cameraAnnotations.clear();
}
