#include "guidance/cameraalertmonitor.h"

#include "guidance/voiceguidanceservice.h"
#include "platform/clock.h"
#include "platform/userdefaults.h"
#include "roaddata/speedcameraservice.h"
#include "speech/localizationmanager.h"

#include <cmath>

CameraAlertMonitor::CameraAlertMonitor(ServiceEnv env, SpeedCameraService &cameras, LocalizationManager &localization,
                                       VoiceGuidanceService *voice)
    : m_env(env), m_cameras(cameras), m_localization(localization), m_voice(voice)
{
}

bool CameraAlertMonitor::alertsEnabled() const
{
    // On by default: a missing key reads as true.
    static const QString key = QString::fromLatin1(kPrefSpeedCameraAlertsEnabled);
    return m_env.defaults->boolForKey(key, true);
}

void CameraAlertMonitor::reset()
{
    m_current.reset();
    m_lastAlertedCameraId = 0;
    m_lastAlertTime.reset();
}

int CameraAlertMonitor::limitNearby() const
{
    if (m_current && m_current->camera->speedLimit > 0 && m_current->distance < kLimitDistance)
        return m_current->camera->speedLimit;
    return 0;
}

QString CameraAlertMonitor::warningText(const SpeedCamera &camera, int metres) const
{
    if (camera.speedLimit < 1) {
        return LocalizationManager::formatText(
            m_localization.localizedStringForKey(QStringLiteral("CAMERA_WARNING"),
                                                 QStringLiteral("Attenzione, postazione di controllo velocità a %d metri.")),
            {QString::number(metres)});
    }
    return LocalizationManager::formatText(
        m_localization.localizedStringForKey(
            QStringLiteral("CAMERA_WARNING_LIMIT"),
            QStringLiteral("Attenzione, controllo della velocità a %d metri. Limite %d chilometri orari.")),
        {QString::number(metres), QString::number(camera.speedLimit)});
}

const std::optional<CameraAlert> &CameraAlertMonitor::check(const LocationFix &location, double heading)
{
    if (!alertsEnabled()) {
        m_current.reset();
        return m_current;
    }
    double d = 0;
    std::shared_ptr<SpeedCamera> camera = m_cameras.checkApproachingCameraFromLocation(&location, heading, &d);
    if (!camera) {
        m_current.reset();
        return m_current;
    }
    m_current = CameraAlert{camera, d};
    const double now = m_env.clock->mediaTime();
    const bool due = camera->osmId != m_lastAlertedCameraId || !m_lastAlertTime || now - *m_lastAlertTime > kAnnouncementRepeat;
    if (due && d < kAnnouncementDistance && m_voice) {
        const int metres = std::max(50, int(std::lround(d / 50.0)) * 50);
        // Only a warning the voice took counts as given: a refused one is tried at the next check.
        if (m_voice->speakAlert(warningText(*camera, metres))) {
            m_lastAlertedCameraId = camera->osmId;
            m_lastAlertTime = now;
        }
    }
    return m_current;
}
