#include "navigation/systemlocationmanager.h"

#include "platform/log.h"

#include <QGeoPositionInfoSource>

SystemLocationManager::SystemLocationManager(Callbacks callbacks, QObject *parent)
    : QObject(parent), m_callbacks(std::move(callbacks))
{
}

SystemLocationManager::~SystemLocationManager() = default;

bool SystemLocationManager::requestWhenInUseAuthorization()
{
    if (!m_source)
        m_source = QGeoPositionInfoSource::createDefaultSource(this);
    if (!m_source) {
        Log::line("NavigationViewController", QStringLiteral("Nessun servizio di posizione del sistema disponibile"));
        if (m_callbacks.failed)
            m_callbacks.failed(false);
        return false;
    }
    m_source->setPreferredPositioningMethods(QGeoPositionInfoSource::SatellitePositioningMethods);
    m_source->setUpdateInterval(1000);
    connect(m_source, &QGeoPositionInfoSource::positionUpdated, this, [this](const QGeoPositionInfo &info) {
        if (!info.isValid())
            return;
        LocationFix fix;
        fix.coordinate = Coordinate(info.coordinate().latitude(), info.coordinate().longitude());
        fix.altitude = std::isfinite(info.coordinate().altitude()) ? info.coordinate().altitude() : 0.0;
        fix.horizontalAccuracy = info.hasAttribute(QGeoPositionInfo::HorizontalAccuracy)
            ? info.attribute(QGeoPositionInfo::HorizontalAccuracy) : -1.0;
        fix.verticalAccuracy = info.hasAttribute(QGeoPositionInfo::VerticalAccuracy)
            ? info.attribute(QGeoPositionInfo::VerticalAccuracy) : -1.0;
        fix.speed = info.hasAttribute(QGeoPositionInfo::GroundSpeed) ? info.attribute(QGeoPositionInfo::GroundSpeed) : -1.0;
        fix.course = info.hasAttribute(QGeoPositionInfo::Direction) ? info.attribute(QGeoPositionInfo::Direction) : -1.0;
        fix.timestamp = double(info.timestamp().toMSecsSinceEpoch()) / 1000.0;
        if (m_callbacks.locationsUpdated)
            m_callbacks.locationsUpdated({fix});
    });
    connect(m_source, &QGeoPositionInfoSource::errorOccurred, this, [this](QGeoPositionInfoSource::Error error) {
        if (error == QGeoPositionInfoSource::NoError || error == QGeoPositionInfoSource::UpdateTimeoutError)
            return;
        m_updating = false; // a failed source has stopped; it may be started again
        const bool denied = error == QGeoPositionInfoSource::AccessError;
        Log::line("NavigationViewController",
                  denied ? QStringLiteral("Accesso alla posizione del sistema negato")
                         : QStringLiteral("Servizio di posizione del sistema non disponibile (%1)").arg(int(error)));
        if (m_callbacks.authorizationChanged)
            m_callbacks.authorizationChanged(2);
        if (m_callbacks.failed)
            m_callbacks.failed(denied);
    });
    if (m_callbacks.authorizationChanged)
        m_callbacks.authorizationChanged(4);
    return true;
}

void SystemLocationManager::startUpdatingLocation()
{
    // Asked again when the authorization arrives; the source complains about a second start.
    if (!m_source || m_updating)
        return;
    m_updating = true;
    m_source->startUpdates();
}

void SystemLocationManager::stopUpdatingLocation()
{
    if (!m_source)
        return;
    m_updating = false;
    m_source->stopUpdates();
}
