#pragma once

#include "mapkit/annotationview.h"
#include "platform/coordinate.h"

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

class FuelPriceService;
class MapView;
class NavigationSession;
class QPushButton;
class SpeedCameraService;
struct RouteInfo;
class VoiceGuidanceService;
class LocalizationManager;

// The speed cameras and fuel stations on the map during a trip, and the fuel button that
// switches the stations on and off. Markers are always redrawn from the services' caches.
class RoadMarkers : public QObject {
    Q_OBJECT
public:
    RoadMarkers(MapView &map, NavigationSession &session, SpeedCameraService *cameras, FuelPriceService *fuel,
                QObject *parent = nullptr);

    void setFuelButton(QPushButton *button) { m_fuelButton = button; }
    void setSpeaker(std::function<void(const QString &)> speakAlert) { m_speakAlert = std::move(speakAlert); }
    void setTexts(std::function<QString(const char *key, const char *italian)> text) { m_text = std::move(text); }

    const std::vector<std::shared_ptr<Annotation>> &cameraAnnotations() const { return m_cameraAnnotations; }
    const std::vector<std::shared_ptr<Annotation>> &fuelAnnotations() const { return m_fuelAnnotations; }
    bool isFuelVisibleDuringNavigation() const { return m_fuelVisible; }
    bool shouldShowFuelStationsOnMap() const;

    void refreshSpeedCamerasForRoute(const std::shared_ptr<RouteInfo> &route);
    void refreshSpeedCamerasAroundCoordinate(const Coordinate &coordinate);
    void updateCameraAnnotationsOnMap();
    void toggleFuelStationsOnMap();
    void updateFuelToggleButtonAppearance();
    void refreshFuelStationsForRoute(const std::shared_ptr<RouteInfo> &route);
    void refreshFuelStationsAroundCoordinate(const Coordinate &coordinate);
    void updateFuelAnnotationsOnMap();
    // A trip starts: the fuel layer off, its button shown.
    void tripStarted();
    // The trip's end: every marker gone, the fuel layer off.
    void clear();

    // The marker of a camera or station; null for other annotations.
    static AnnotationView *viewForAnnotation(const std::shared_ptr<Annotation> &annotation);

private:
    MapView &m_map;
    NavigationSession &m_session;
    SpeedCameraService *m_cameras;
    FuelPriceService *m_fuel;
    QPushButton *m_fuelButton = nullptr;
    std::function<void(const QString &)> m_speakAlert;
    std::function<QString(const char *, const char *)> m_text;
    bool m_fuelVisible = false;
    std::vector<std::shared_ptr<Annotation>> m_cameraAnnotations;
    std::vector<std::shared_ptr<Annotation>> m_fuelAnnotations;
};
