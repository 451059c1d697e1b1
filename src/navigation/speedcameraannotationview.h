#pragma once

#include "mapkit/annotationview.h"

struct SpeedCamera;
class CardView;
class TextLabel;

// A speed camera on the map: a dark round bubble with the camera symbol, its rim coloured by
// the camera kind, and a small limit sign when the limit is known.
class SpeedCameraAnnotationView : public AnnotationView {
    Q_OBJECT
public:
    static constexpr auto kReuseIdentifier = "SpeedCameraAnnotationView";

    SpeedCameraAnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier = QString::fromLatin1(kReuseIdentifier),
                              QWidget *parent = nullptr);

    CardView *bubbleView() const { return m_bubble; }
    TextLabel *iconLabel() const { return m_iconLabel; }
    CardView *limitBadge() const { return m_limitBadge; }
    TextLabel *limitLabel() const { return m_limitLabel; }

    void setAnnotation(std::shared_ptr<Annotation> annotation) override;
    // Nothing when the camera is null.
    void updateWithCamera(const std::shared_ptr<const SpeedCamera> &camera);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CardView *m_bubble;
    TextLabel *m_iconLabel;
    CardView *m_limitBadge;
    TextLabel *m_limitLabel;
};
