/*
 * Copies the camera's position and its texts in the given language; a null camera leaves them
 * unset.
 */
#include "roaddata/speedcameraannotation.h"

SpeedCameraAnnotation::SpeedCameraAnnotation(std::shared_ptr<SpeedCamera> camera, bool isItalian)
    : m_camera(std::move(camera))
{
    if (!m_camera)
        return;
    m_coordinate = m_camera->coordinate;
    m_title = m_camera->formattedTitle(isItalian);
    m_subtitle = m_camera->formattedSubtitle(isItalian);
}
