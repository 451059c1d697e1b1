/*
 * Draws the annotation views and the callout bubble. A view does not move itself: a new centre
 * offset or a step of the pin's drop emits placementChanged, and the map answers by reading
 * placementOffset. The right accessory belongs to its annotation view but is lent to the callout,
 * which makes it its own child in setContent and lets go of it in takeAccessory. Both hold it
 * through a QPointer, so deleting it leaves neither with a dangling pointer.
 */
#include "mapkit/annotationview.h"

#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVariantAnimation>

namespace {
// The "i" in a circle of the detail-disclosure button.
class DetailDisclosureButton : public QToolButton {
public:
    DetailDisclosureButton()
    {
        setFixedSize(26, 26);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(QStringLiteral("Dettagli"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor blue = isDown() ? QColor(0, 90, 200) : QColor(0, 122, 255);
        p.setPen(QPen(blue, 1.8));
        p.setBrush(Qt::NoBrush);
        // The inset of 3 leaves a circle 20 across in the 26-wide button, with room for the pen.
        const QRectF r = QRectF(rect()).adjusted(3, 3, -3, -3);
        p.drawEllipse(r);
        QFont f = font();
        f.setBold(true);
        f.setPixelSize(13);
        p.setFont(f);
        p.drawText(r, Qt::AlignCenter, QStringLiteral("i"));
    }
};
} // namespace

AnnotationView::AnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier, QWidget *parent)
    : QWidget(parent), m_annotation(std::move(annotation)), m_reuseIdentifier(reuseIdentifier)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // No background is filled, so the map shows around whatever the view paints.
    setAttribute(Qt::WA_NoSystemBackground);
    resize(32, 32);
}

AnnotationView::~AnnotationView()
{
    // While lent out, the accessory is a child of the callout, so Qt's deletion of this view's
    // children would miss it. If it is already gone, the pointer is null and the delete does
    // nothing.
    delete m_rightAccessory.data();
}

void AnnotationView::setAnnotation(std::shared_ptr<Annotation> annotation)
{
    m_annotation = std::move(annotation);
    update();
}

void AnnotationView::setCenterOffset(const QPointF &offset)
{
    // An unchanged offset must not cost a full layout of the map.
    if (offset == m_centerOffset)
        return;
    m_centerOffset = offset;
    emit placementChanged();
}

void AnnotationView::setRightCalloutAccessoryView(QWidget *view)
{
    // Setting the same widget again must return here, or the next step would delete the widget
    // being set.
    if (m_rightAccessory == view)
        return;
    delete m_rightAccessory.data();
    m_rightAccessory = view;
    if (view) {
        view->setParent(this);
        // Stays hidden inside the annotation view; the callout shows it when it borrows it.
        view->hide();
    }
}

QAbstractButton *AnnotationView::makeDetailDisclosureButton()
{
    // Has no parent yet: the caller owns it until it is handed to setRightCalloutAccessoryView.
    return new DetailDisclosureButton;
}

void AnnotationView::setImage(const QImage &image)
{
    m_image = image;
    // Sized in logical units: a 64x64 image with a pixel ratio of 2 gives a 32x32 view. A null
    // image leaves the size as it was.
    if (!image.isNull())
        resize(image.deviceIndependentSize().toSize());
    update();
}

void AnnotationView::setSelected(bool selected)
{
    // Only records the state, with no repaint; a subclass that looks different when selected
    // overrides this.
    m_selected = selected;
}

void AnnotationView::paintEvent(QPaintEvent *)
{
    if (m_image.isNull())
        return;
    QPainter p(this);
    const QSizeF s = m_image.deviceIndependentSize();
    p.drawImage(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), m_image);
}

PinAnnotationView::PinAnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier, QWidget *parent)
    : AnnotationView(std::move(annotation), reuseIdentifier, parent)
{
    resize(28, 40);
    // Half the height of 40, so the bottom edge, not the centre, lies on the point.
    setCenterOffset(QPointF(0, -20)); // the needle's tip on the point
}

void PinAnnotationView::setPinTintColor(const QColor &c)
{
    m_tint = c;
    update();
}

QPointF PinAnnotationView::placementOffset() const
{
    // Screen y grows downwards, so subtracting lifts the pin: at the start of a drop, 120 on top
    // of the offset's 20 puts the centre 140 above the point.
    return centerOffset() - QPointF(0, m_drop);
}

void PinAnnotationView::didAppearOnMap()
{
    if (!m_animatesDrop)
        return;
    if (!m_dropAnimation) {
        m_dropAnimation = new QVariantAnimation(this);
        m_dropAnimation->setDuration(300);
        // The fall speeds up: halfway, at 150 ms, a quarter of the way is done and m_drop is still
        // 90.
        m_dropAnimation->setEasingCurve(QEasingCurve::InQuad);
        connect(m_dropAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            m_drop = v.toDouble();
            emit placementChanged();
        });
    }
    // The animation object is kept between drops, so a run still in progress is ended before the
    // new one is set up.
    m_dropAnimation->stop();
    m_dropAnimation->setStartValue(120.0);
    m_dropAnimation->setEndValue(0.0);
    m_drop = 120.0;
    m_dropAnimation->start();
}

void PinAnnotationView::prepareForReuse()
{
    if (m_dropAnimation)
        m_dropAnimation->stop();
    // A drop cut short would otherwise leave the next annotation's pin hanging above its point.
    m_drop = 0;
}

void PinAnnotationView::paintEvent(QPaintEvent *)
{
    // Drawn once per colour and size: tens of pins are on screen in every frame.
    static QHash<QString, QImage> cache;
    const qreal dpr = devicePixelRatioF();
    // Everything the picture depends on is in the key; the default tint at normal size and ratio 1
    // gives "#ffff3b30:28x40@1".
    const QString key = QStringLiteral("%1:%2x%3@%4").arg(m_tint.name(QColor::HexArgb)).arg(width()).arg(height()).arg(dpr);
    auto it = cache.find(key);
    if (it == cache.end()) {
        if (cache.size() > 64)
            cache.clear();
        // Allocated in device pixels, 56x80 at ratio 2, while the painting below stays in logical
        // units. A new QImage holds undefined pixels, hence the transparent fill.
        QImage img(QSize(width(), height()) * dpr, QImage::Format_ARGB32_Premultiplied);
        img.setDevicePixelRatio(dpr);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        const double cx = width() / 2.0;
        // Needle, then the head with a light rim.
        p.setPen(QPen(QColor(90, 90, 90), 2.0, Qt::SolidLine, Qt::RoundCap));
        // Starts at the lower edge of the head, whose centre is at 11 with radius 9.
        p.drawLine(QPointF(cx, 20), QPointF(cx, height() - 1));
        QRadialGradient g(QPointF(cx - 3, 7), 12);
        g.setColorAt(0, m_tint.lighter(150));
        g.setColorAt(1, m_tint);
        p.setBrush(g);
        p.setPen(QPen(m_tint.darker(140), 1.0));
        p.drawEllipse(QPointF(cx, 11), 9, 9);
        // The painter must release the image before it is copied into the cache.
        p.end();
        it = cache.insert(key, img);
    }
    QPainter p(this);
    p.drawImage(QPointF(0, 0), *it);
}

UserLocationView::UserLocationView(std::shared_ptr<Annotation> annotation, QWidget *parent)
    : AnnotationView(std::move(annotation), QString::fromLatin1(kReuseIdentifier), parent)
{
    // Leaves room for the shadow, whose lower edge is at 12 + 1 + 10.5 = 23.5.
    resize(24, 24);
}

void UserLocationView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(width() / 2.0, height() / 2.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 50));
    p.drawEllipse(c + QPointF(0, 1), 10.5, 10.5);
    p.setBrush(Qt::white);
    p.drawEllipse(c, 10, 10);
    p.setBrush(QColor(0, 122, 255));
    p.drawEllipse(c, 7, 7);
}

CalloutView::CalloutView(QWidget *parent)
    : QWidget(parent), m_title(new QLabel(this)), m_subtitle(new QLabel(this))
{
    QFont tf = font();
    tf.setBold(true);
    tf.setPixelSize(15);
    m_title->setFont(tf);
    QFont sf = font();
    sf.setPixelSize(12);
    m_subtitle->setFont(sf);
    QPalette pal = palette();
    // Fixed dark colours, because the bubble is painted nearly white whatever the palette says.
    pal.setColor(QPalette::WindowText, QColor(20, 20, 20));
    m_title->setPalette(pal);
    pal.setColor(QPalette::WindowText, QColor(100, 100, 100));
    m_subtitle->setPalette(pal);
}

void CalloutView::setContent(const QString &title, const QString &subtitle, QWidget *rightAccessory)
{
    m_title->setText(title);
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
    // Replaces the pointer without returning an earlier accessory, so that one has to be taken out
    // with takeAccessory first.
    m_accessory = rightAccessory;
    if (rightAccessory) {
        rightAccessory->setParent(this);
        // setParent hides a widget, so it has to be shown again.
        rightAccessory->show();
    }
    relayout();
}

QWidget *CalloutView::takeAccessory()
{
    // The widget remains a child of the callout until the caller gives it another parent.
    QWidget *a = m_accessory;
    m_accessory = nullptr;
    return a;
}

QString CalloutView::title() const
{
    return m_title->text();
}

QString CalloutView::subtitle() const
{
    return m_subtitle->text();
}

void CalloutView::relayout()
{
    const int pad = 10;
    const QSize ts = m_title->sizeHint();
    // Asks whether the subtitle would show with the callout, as the callout itself may still be
    // hidden.
    const QSize ss = m_subtitle->isVisibleTo(this) ? m_subtitle->sizeHint() : QSize(0, 0);
    const int textW = std::min(260, std::max(ts.width(), ss.width()));
    const int textH = ts.height() + (ss.height() ? ss.height() + 2 : 0);
    const QSize as = m_accessory ? m_accessory->size() : QSize(0, 0);
    const int bodyH = std::max(textH, as.height()) + 2 * pad - 4;
    // A 100x18 title, a 140x15 subtitle and a 26x26 accessory give textW 140, textH 35, bodyH 51
    // and w = 10 + 140 + 8 + 26 + 10 = 194; the pointer makes the widget 61 high.
    const int w = pad + textW + (as.width() ? 8 + as.width() : 0) + pad;
    resize(std::max(w, 60), bodyH + kPointerHeight);
    const int textTop = (bodyH - textH) / 2;
    m_title->setGeometry(pad, textTop, textW, ts.height());
    m_subtitle->setGeometry(pad, textTop + ts.height() + 2, textW, ss.height());
    if (m_accessory)
        m_accessory->move(w - pad - as.width(), (bodyH - as.height()) / 2);
}

void CalloutView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double bodyH = height() - kPointerHeight;
    QPainterPath path;
    path.addRoundedRect(QRectF(0.5, 0.5, width() - 1, bodyH - 1), 10, 10);
    QPainterPath pointer;
    const double cx = width() / 2.0;
    // The pointer's base lies 1 inside the rounded body, so the two shapes overlap and united
    // leaves a single outline with no line across the join.
    pointer.moveTo(cx - 9, bodyH - 1.5);
    pointer.lineTo(cx, height() - 0.5);
    pointer.lineTo(cx + 9, bodyH - 1.5);
    pointer.closeSubpath();
    path = path.united(pointer);
    p.setPen(QPen(QColor(0, 0, 0, 40), 1));
    p.setBrush(QColor(255, 255, 255, 245));
    p.drawPath(path);
}
