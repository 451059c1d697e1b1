/*
 * Shows one fuel station as a pill whose width follows its text. The constructor builds card and
 * label first and sets the annotation last; from then on each station goes through
 * updateWithStation, which composes the text, measures it and sizes the view, card and label
 * together. The size must be settled before placementChanged is emitted, since the map centres the
 * view by it.
 */
#include "navigation/fuelstationannotationview.h"

#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstationannotation.h"
#include "ui/uiwidgets.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

FuelStationAnnotationView::FuelStationAnnotationView(std::shared_ptr<Annotation> annotation, const QString &reuseIdentifier,
                                                     QWidget *parent, UiContext ctx)
    : AnnotationView(nullptr, reuseIdentifier, parent), m_ctx(std::move(ctx))
{
    resize(84, 28);
    setCenterOffset(QPointF(0, -14));
    setCanShowCallout(true);
    setRightCalloutAccessoryView(makeDetailDisclosureButton());

    m_pill = new CardView(this);
    m_pill->setGeometry(rect());
    m_pill->setCardStyle(CardStyle::card(QColor::fromRgbF(0.12, 0.12, 0.12, 0.95), 14, QColor::fromRgbF(0.18, 0.8, 0.44, 1.0), 1.8)
                             .withShadow(0.45, 3, QPointF(0, 2)));

    m_titleLabel = new TextLabel(m_pill);
    m_titleLabel->setGeometry(6, 2, 72, 24);
    m_titleLabel->setFont(UiText::bold(11.5));
    m_titleLabel->setTextColor(Qt::white);
    m_titleLabel->setAlignment(Qt::AlignCenter);
    m_titleLabel->setMinimumScaleFactor(0.7);

    // The base was given null because the label did not exist yet; with the widgets built, the
    // first station can fill them.
    setAnnotation(std::move(annotation));
}

void FuelStationAnnotationView::setAnnotation(std::shared_ptr<Annotation> annotation)
{
    AnnotationView::setAnnotation(annotation);
    if (!m_titleLabel)
        return;
    // An annotation of another type, or null, leaves the previous text and width as they are.
    if (auto station = std::dynamic_pointer_cast<FuelStationAnnotation>(annotation))
        updateWithStation(station->station(), station->fuelType());
}

QString FuelStationAnnotationView::shortLabel(const FuelStation &station, bool isItalian)
{
    QString label = isItalian ? QStringLiteral("Distributore") : QStringLiteral("Station");
    if (station.brand && !station.brand->isEmpty())
        label = *station.brand;
    else if (station.name && !station.name->isEmpty())
        label = *station.name;
    // Counts code points, not UTF-16 units, so the cut cannot split a surrogate pair:
    // "Distributore" becomes "Distribu".
    const QList<uint> cps = label.toUcs4();
    if (cps.size() > kMaxShortLabelLength)
        label = QString::fromUcs4(reinterpret_cast<const char32_t *>(cps.constData()), kMaxShortLabelLength);
    return label;
}

void FuelStationAnnotationView::updateWithStation(const std::shared_ptr<const FuelStation> &station, int fuelType)
{
    if (!station || !m_titleLabel)
        return;
    const double price = station->effectivePriceForFuelType(fuelType);
    const QString fuelName = FuelPriceService::nameForFuelType(fuelType, m_ctx.isItalian());
    // A price of 0.1 or less counts as unknown and leaves only the fuel in brackets; 1.799 reads
    // 1.80.
    const QString text = price > 0.1
                             ? QStringLiteral("⛽ %1 • %2 %3€").arg(shortLabel(*station, m_ctx.isItalian()), fuelName, QString::asprintf("%.2f", price))
                             : QStringLiteral("⛽ %1 (%2)").arg(shortLabel(*station, m_ctx.isItalian()), fuelName);
    m_titleLabel->setText(text);
    const int w = int(std::ceil(UiText::width(text, m_titleLabel->font())));
    // Rounded up and given 18 px of air: a 90 px text makes a 108 px pill, a 60 px one stays at
    // 88.
    const int markerWidth = std::max(w + 18, 88);
    resize(markerWidth, 28);
    m_pill->setGeometry(0, 0, markerWidth, 28);
    m_titleLabel->setGeometry(4, 2, markerWidth - 8, 24);
    setCenterOffset(QPointF(0, -14));
    emit placementChanged(); // the map centres the new width
    update();
}

void FuelStationAnnotationView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    CardPainter::paintChildShadows(painter, this);
}
