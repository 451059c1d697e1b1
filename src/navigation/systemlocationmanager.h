#pragma once

#include "platform/coordinate.h"

#include <QObject>
#include <functional>
#include <vector>

class QGeoPositionInfoSource;

// The device's own position service (QtPositioning: GeoClue on a desktop), delivering fixes
// as LocationFix records on the main thread.
class SystemLocationManager : public QObject {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(int status)> authorizationChanged; // 4 = authorized when in use, 2 = denied
        std::function<void(const std::vector<LocationFix> &)> locationsUpdated;
        std::function<void(bool accessDenied)> failed;         // no source, or access refused
    };
    explicit SystemLocationManager(Callbacks callbacks, QObject *parent = nullptr);
    ~SystemLocationManager() override;

    // Creates the platform's default source; false (and `failed`) when there is none.
    bool requestWhenInUseAuthorization();
    void startUpdatingLocation();
    void stopUpdatingLocation();
    bool hasSource() const { return m_source != nullptr; }

private:
    Callbacks m_callbacks;
    QGeoPositionInfoSource *m_source = nullptr;
    bool m_updating = false;
};
