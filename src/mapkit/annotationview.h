#pragma once

#include "mapkit/annotation.h"

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QWidget>
#include <memory>

class QAbstractButton;
class QLabel;
class QVariantAnimation;

// The widget that draws an annotation. The map places it so that its centre
// lies on the annotation's point plus `centerOffset`, and keeps it when it scrolls away only to
// hand it out again through dequeueReusableAnnotationViewWithIdentifier. Touches go to the
// map (which reports taps as selection); only the callout takes clicks.
class AnnotationView : public QWidget {
    Q_OBJECT
public:
    AnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier, QWidget *parent = nullptr);
    ~AnnotationView() override;

    std::shared_ptr<Annotation> annotation() const { return m_annotation; }
    virtual void setAnnotation(std::shared_ptr<Annotation> annotation);
    QString reuseIdentifier() const { return m_reuseIdentifier; }

    QPointF centerOffset() const { return m_centerOffset; }
    void setCenterOffset(const QPointF &offset);
    bool canShowCallout() const { return m_canShowCallout; }
    void setCanShowCallout(bool v) { m_canShowCallout = v; }
    // Shown at the right of the callout; the view takes ownership. A button's click is reported
    // to the map's delegate as mapViewAnnotationViewCalloutAccessoryControlTapped.
    QWidget *rightCalloutAccessoryView() const { return m_rightAccessory; }
    void setRightCalloutAccessoryView(QWidget *view);
    // The round "i" button that opens an annotation's details.
    static QAbstractButton *makeDetailDisclosureButton();

    // Drawn centred when set; the view takes the image's size.
    QImage image() const { return m_image; }
    void setImage(const QImage &image);

    bool isSelected() const { return m_selected; }
    // Called before the map hands the view out again.
    virtual void prepareForReuse() {}

    // Where the map puts the centre relative to the annotation's point (the centre offset plus
    // any animation of the view's own).
    virtual QPointF placementOffset() const { return m_centerOffset; }
    // The map placed the view for a newly shown annotation.
    virtual void didAppearOnMap() {}

signals:
    void placementChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    virtual void setSelected(bool selected);

private:
    friend class MapView;
    std::shared_ptr<Annotation> m_annotation;
    QString m_reuseIdentifier;
    QPointF m_centerOffset;
    bool m_canShowCallout = false;
    bool m_selected = false;
    QPointer<QWidget> m_rightAccessory;
    QImage m_image;
};

// A round-headed pin whose needle stands on the point.
class PinAnnotationView : public AnnotationView {
    Q_OBJECT
public:
    PinAnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier, QWidget *parent = nullptr);

    QColor pinTintColor() const { return m_tint; }
    void setPinTintColor(const QColor &c);
    bool animatesDrop() const { return m_animatesDrop; }
    void setAnimatesDrop(bool v) { m_animatesDrop = v; }

    QPointF placementOffset() const override;
    void didAppearOnMap() override;
    void prepareForReuse() override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_tint = QColor(255, 59, 48);
    bool m_animatesDrop = false;
    double m_drop = 0; // points above the resting place during the drop
    QVariantAnimation *m_dropAnimation = nullptr;
};

// The platform's blue position dot.
class UserLocationView : public AnnotationView {
    Q_OBJECT
public:
    explicit UserLocationView(std::shared_ptr<Annotation> annotation, QWidget *parent = nullptr);
    static constexpr auto kReuseIdentifier = "UserLocation";

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The bubble over a selected annotation: title, subtitle and the right accessory.
class CalloutView : public QWidget {
    Q_OBJECT
public:
    explicit CalloutView(QWidget *parent = nullptr);
    void setContent(const QString &title, const QString &subtitle, QWidget *rightAccessory);
    // Takes the accessory back out (it returns to its annotation view).
    QWidget *takeAccessory();
    QString title() const;
    QString subtitle() const;
    QWidget *accessory() const { return m_accessory; }
    static constexpr int kPointerHeight = 10;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void relayout();
    QLabel *m_title;
    QLabel *m_subtitle;
    QPointer<QWidget> m_accessory;
};
