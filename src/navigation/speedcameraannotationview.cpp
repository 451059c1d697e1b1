/*
 * Builds a round map marker for a speed camera and restyles it from the camera's data. The
 * constructor creates the bubble and the limit badge, then setAnnotation passes the camera to
 * updateWithCamera, which sets symbol, rim and limit. The shadows of both cards are painted by the
 * marker itself, beneath its children.
 */
#include "navigation/speedcameraannotationview.h"

#include "roaddata/speedcameraannotation.h"
#include "ui/uiwidgets.h"

#include <QPainter>

namespace {
CardStyle bubbleStyle(const QColor &border)
{
    return CardStyle::card(QColor::fromRgbF(0.18, 0.22, 0.28, 0.95), 16, border, 2).withShadow(0.45, 3.5, QPointF(0, 2));
}
} // namespace

SpeedCameraAnnotationView::SpeedCameraAnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier,
                                                     QWidget *parent)
    : AnnotationView(nullptr, reuseIdentifier, parent)
{
    resize(40, 40);
    setCenterOffset(QPointF(0, -8));
    setCanShowCallout(true);

    m_bubble = new CardView(this);
    m_bubble->setGeometry(2, 4, 32, 32);
    // The radius of 16 set in bubbleStyle is half of this 32 pixel square, which makes it a
    // circle.
    m_bubble->setCardStyle(bubbleStyle(QColor::fromRgbF(1.0, 0.45, 0.1, 1.0)));
    m_iconLabel = new TextLabel(m_bubble);
    m_iconLabel->setGeometry(0, 0, 32, 32);
    m_iconLabel->setFont(UiText::font(16));
    m_iconLabel->setAlignment(Qt::AlignCenter);
    m_iconLabel->setText(QStringLiteral("📷"));

    m_limitBadge = new CardView(this);
    m_limitBadge->setGeometry(20, 0, 18, 18);
    m_limitBadge->setCardStyle(
        CardStyle::card(Qt::white, 9, QColor::fromRgbF(0.9, 0.1, 0.1, 1.0), 1.8).withShadow(0.35, 2, QPointF(0, 1)));
    m_limitBadge->hide();
    m_limitLabel = new TextLabel(m_limitBadge);
    m_limitLabel->setGeometry(2, 0, 14, 18); // inside the rim, so that "130" does not touch it
    m_limitLabel->setFont(UiText::bold(8.5));
    m_limitLabel->setAlignment(Qt::AlignCenter);
    m_limitLabel->setTextColor(Qt::black);
    m_limitLabel->setMinimumScaleFactor(0.7);

    setAnnotation(std::move(annotation));
}

void SpeedCameraAnnotationView::setAnnotation(std::shared_ptr<Annotation> annotation)
{
    AnnotationView::setAnnotation(annotation);
    // An annotation of another kind, or null, leaves the present look unchanged.
    if (auto camera = std::dynamic_pointer_cast<SpeedCameraAnnotation>(annotation))
        updateWithCamera(camera->camera());
}

void SpeedCameraAnnotationView::updateWithCamera(const std::shared_ptr<const SpeedCamera> &camera)
{
    if (!camera)
        return;
    // Camera, orange rim: used for every type not singled out below.
    QString icon = QStringLiteral("📷");
    QColor border = QColor::fromRgbF(1.0, 0.55, 0.0, 1.0);
    if (camera->type == SpeedCameraTypeAverageSpeed) {
        icon = QStringLiteral("⏱️");
        border = QColor::fromRgbF(0.2, 0.6, 1.0, 1.0);
    } else if (camera->type == SpeedCameraTypeRedLight) {
        icon = QStringLiteral("🚦");
        border = QColor::fromRgbF(1.0, 0.25, 0.2, 1.0);
    }
    m_iconLabel->setText(icon);
    m_bubble->setCardStyle(bubbleStyle(border));
    if (camera->speedLimit > 0) {
        m_limitLabel->setText(QString::number(camera->speedLimit));
        m_limitBadge->show();
    } else {
        m_limitBadge->hide();
    }
    // The badge's shadow is drawn by this view, so showing or hiding the badge needs a repaint
    // here too.
    update();
}

// A child widget cannot paint outside its own rectangle, so the parent draws the shadows, before
// the children are painted over them.
void SpeedCameraAnnotationView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CardPainter::paintChildShadows(painter, this);
}
