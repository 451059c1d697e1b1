/*
 * Presents a camera to the map through the Annotation interface, answering from values copied at
 * construction while sharing ownership of the camera itself.
 */
#pragma once

#include "mapkit/annotation.h"
#include "roaddata/speedcamera.h"

#include <QString>
#include <memory>

// The map's model object for one camera; fixed at creation.
class SpeedCameraAnnotation : public Annotation {
public:
    explicit SpeedCameraAnnotation(std::shared_ptr<SpeedCamera> camera, bool isItalian = true);

    // Null if the annotation was built without a camera.
    std::shared_ptr<SpeedCamera> camera() const { return m_camera; }
    Coordinate coordinate() const override { return m_coordinate; }
    QString title() const override { return m_title; }
    QString subtitle() const override { return m_subtitle; }

private:
    std::shared_ptr<SpeedCamera> m_camera;
    Coordinate m_coordinate{0.0, 0.0};
    QString m_title;
    QString m_subtitle;
};
