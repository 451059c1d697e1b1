#pragma once

#include "platform/coordinate.h"
#include "roaddata/speedcamera.h"

#include <QString>
#include <memory>

// The map's model object for one camera; fixed at creation.
class SpeedCameraAnnotation {
public:
    explicit SpeedCameraAnnotation(std::shared_ptr<SpeedCamera> camera, bool isItalian = true);

    std::shared_ptr<SpeedCamera> camera() const { return m_camera; }
    Coordinate coordinate() const { return m_coordinate; }
    QString title() const { return m_title; }
    QString subtitle() const { return m_subtitle; }

private:
    std::shared_ptr<SpeedCamera> m_camera;
    Coordinate m_coordinate;
    QString m_title;
    QString m_subtitle;
};
