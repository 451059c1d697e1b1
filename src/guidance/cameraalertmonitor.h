#pragma once

#include "platform/coordinate.h"
#include "platform/serviceenv.h"
#include "roaddata/speedcamera.h"

#include <memory>
#include <optional>

class LocalizationManager;
class SpeedCameraService;
class VoiceGuidanceService;

// The camera the driver is being warned of, and how far ahead it is.
struct CameraAlert {
    std::shared_ptr<SpeedCamera> camera;
    double distance = 0.0; // metres
};

// The speed-camera alert policy of a navigation: which camera ahead is shown and when its
// warning is spoken. A warning the voice did not take is tried again at the next check, for
// as long as the camera is still ahead and near. Main thread only; no widgets.
class CameraAlertMonitor {
public:
    static constexpr double kAnnouncementRepeat = 45.0;   // s before the same camera is said again
    static constexpr double kAnnouncementDistance = 600.0; // m
    static constexpr double kLimitDistance = 500.0;        // m: closer, the camera's limit is the limit

    CameraAlertMonitor(ServiceEnv env, SpeedCameraService &cameras, LocalizationManager &localization,
                       VoiceGuidanceService *voice);

    // One check from the fix and heading; returns the alert in force afterwards (none: no
    // camera ahead, or alerts switched off in the settings).
    const std::optional<CameraAlert> &check(const LocationFix &location, double heading);
    const std::optional<CameraAlert> &current() const { return m_current; }
    // The camera's limit while one with a limit is nearer than kLimitDistance, else 0.
    int limitNearby() const;
    // Whether the settings switched the alerts off (absent means on).
    bool alertsEnabled() const;
    qint64 lastAlertedCameraId() const { return m_lastAlertedCameraId; }
    // A new trip: nothing shown, nothing remembered as said.
    void reset();

    // The spoken warning for a camera at `metres` (already rounded), in the language in force.
    QString warningText(const SpeedCamera &camera, int metres) const;

private:
    ServiceEnv m_env;
    SpeedCameraService &m_cameras;
    LocalizationManager &m_localization;
    VoiceGuidanceService *m_voice;
    std::optional<CameraAlert> m_current;
    qint64 m_lastAlertedCameraId = 0;
    std::optional<double> m_lastAlertTime; // media time
};
