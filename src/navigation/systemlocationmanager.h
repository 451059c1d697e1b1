#pragma once

#include "platform/serviceenv.h"
#include "positioning/locationsource.h"

#include <QPointer>
#include <memory>

class GPSDLocationSource;
class QGeoPositionInfoSource;

// The device's own position service (QtPositioning: GeoClue on a desktop), delivering fixes
// as LocationFix records on the main thread.
class SystemLocationManager final : public LocationSource {
    Q_OBJECT
public:
    using LocationSource::Callbacks;
    explicit SystemLocationManager(Callbacks callbacks, QObject *parent = nullptr);
    ~SystemLocationManager() override;

    // Creates the platform's default source; false (and `failed`) when there is none.
    bool requestWhenInUseAuthorization() override;
    void startUpdatingLocation() override;
    void stopUpdatingLocation() override;
    QString gpsLabelText() const override { return QStringLiteral("GPS: Interno/Hotspot"); }
    GPSSourceChoice activeSource() const override { return GPSSourceChoice::System; }
    bool hasSource() const { return m_source != nullptr; }

private:
    QGeoPositionInfoSource *m_source = nullptr;
    bool m_updating = false;
};

// The main screen's internal source as the "GPS_Source" setting picks it: gpsd, the system
// service, nothing (phone only), or Automatic: gpsd at the stored address (127.0.0.1:2947 unless
// changed) while it serves a receiver, the system service otherwise (gpsd stays watched, so a
// receiver plugged in later takes over). A new choice in the settings takes effect at once.
class InternalLocationSource final : public LocationSource {
    Q_OBJECT
public:
    // Makes the system service's source; tests give their own.
    using SystemFactory = std::function<std::unique_ptr<LocationSource>(Callbacks)>;

    InternalLocationSource(ServiceEnv env, Callbacks callbacks, SystemFactory systemFactory = {}, QObject *parent = nullptr);
    ~InternalLocationSource() override;

    bool requestWhenInUseAuthorization() override;
    void startUpdatingLocation() override;
    void stopUpdatingLocation() override;
    QString gpsLabelText() const override;
    GPSSourceChoice activeSource() const override;
    std::optional<GPSDStatus> gpsdStatus() const override;

    GPSSourceChoice choice() const { return m_choice; }
    GPSDLocationSource *gpsd() const { return m_gpsd.get(); }
    LocationSource *system() const { return m_system.get(); }

private:
    void rebuild();
    void updateAutomatic();
    void useSystem(bool on);
    Callbacks forwarding(GPSSourceChoice from);

    ServiceEnv m_env;
    SystemFactory m_systemFactory;
    GPSSourceChoice m_choice = GPSSourceChoice::Automatic;
    GPSDEndpoint m_endpoint;
    std::unique_ptr<GPSDLocationSource> m_gpsd;
    std::unique_ptr<LocationSource> m_system;
    bool m_systemActive = false;  // Automatic: the system service delivers now
    bool m_requested = false;
    bool m_started = false;
};
