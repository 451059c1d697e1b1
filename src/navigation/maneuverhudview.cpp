/*
 * Shows the coming maneuver on a green card, with a smaller card below for the one after it. The
 * constructor makes the child widgets once; resizeEvent places them, updateWithManeuver fills them
 * from two steps and reset puts back the idle texts. The lower card appears only when the
 * following step has a street name. Taps end in handleTap, which calls the stored callback if
 * there is one.
 */
#include "navigation/maneuverhudview.h"

#include "routing/routeinfo.h"
#include "speech/localizationmanager.h"
#include "ui/shadowcaster.h"
#include "ui/uiformat.h"
#include "ui/uiwidgets.h"

#include <QPainter>

ManeuverHUDView::ManeuverHUDView(QWidget *parent, UiContext ctx) : QWidget(parent), m_ctx(std::move(ctx))
{
    m_mainCard = new CardView(this);
    m_mainCard->setCardStyle(CardStyle::card(QColor::fromRgbF(0, 0.53, 0.35, 0.96), 18, QColor::fromRgbF(1, 1, 1, 0.25), 1)
                                 .withShadow(0.55, 10, QPointF(0, 4)));

    m_iconLabel = new TextLabel(m_mainCard);
    m_iconLabel->setFont(UiText::font(42));
    m_iconLabel->setAlignment(Qt::AlignCenter);
    m_iconLabel->setTextColor(Qt::white);
    m_iconLabel->setText(QStringLiteral("↑"));

    m_distanceLabel = new TextLabel(m_mainCard);
    m_distanceLabel->setFont(UiText::bold(26));
    m_distanceLabel->setTextColor(Qt::white);
    m_distanceLabel->setText(QStringLiteral("Trevalo"));

    m_streetLabel = new TextLabel(m_mainCard);
    m_streetLabel->setFont(UiText::bold(17));
    m_streetLabel->setTextColor(QColor::fromRgbF(1, 1, 1, 0.95));
    m_streetLabel->setMinimumScaleFactor(0.85); // a little smaller before it is cut
    m_streetLabel->setText(m_ctx.text("READY_TO_DRIVE", "Pronto per la guida"));

    m_subCard = new CardView(this);
    m_subCard->setCardStyle(CardStyle::card(QColor::fromRgbF(0, 0.42, 0.28, 0.95), 10, QColor::fromRgbF(1, 1, 1, 0.18), 1));
    m_subCard->hide();

    m_subLabel = new TextLabel(m_subCard);
    m_subLabel->setFont(UiText::bold(12));
    m_subLabel->setTextColor(QColor::fromRgbF(1, 1, 1, 0.92));

    new TapRecognizer(this, [this] { handleTap(); });
    new ShadowCaster(this);
}

void ManeuverHUDView::resizeEvent(QResizeEvent *)
{
    const int W = width(), H = height();
    // The main card ends 28 px above the bottom and the lower card starts 32 px above it, so they
    // overlap by 4: at height 108 the first covers 0 to 80, the second 76 to 104.
    m_mainCard->setGeometry(0, 0, W, H - 28);
    m_iconLabel->setGeometry(12, 6, 60, H - 40);
    m_distanceLabel->setGeometry(78, 6, W - 90, 32);
    m_streetLabel->setGeometry(78, 38, W - 90, 26);
    m_subCard->setGeometry(12, H - 32, W - 24, 28);
    m_subLabel->setGeometry(10, 2, W - 44, 24);
}

void ManeuverHUDView::setSubCardVisible(bool visible)
{
    // Hidden and wanted-visible differ exactly when the card is already in the wanted state.
    // isHidden reads the card's own flag, so this also holds while the panel itself is not shown.
    if (m_subCard->isHidden() != visible)
        return;
    m_subCard->setVisible(visible);
}

void ManeuverHUDView::updateWithManeuver(const std::shared_ptr<const ManeuverStep> &step, double distanceToStep,
                                         const std::shared_ptr<const ManeuverStep> &nextStep)
{
    if (!step) {
        reset();
        return;
    }
    m_iconLabel->setText(UiFormat::maneuverArrow(step->type, step->modifier));
    m_distanceLabel->setText(UiFormat::distance(distanceToStep));
    // A step without a street name shows its instruction instead.
    m_streetLabel->setText(step->streetName.isEmpty() ? step->instruction : step->streetName);
    // The hint names the street, so a last step or a following step without a street name hides
    // the card.
    if (nextStep && !nextStep->streetName.isEmpty()) {
        m_subLabel->setText(LocalizationManager::formatText(
            m_ctx.text("THEN_STREET", "Poi %@ su %@"),
            {UiFormat::maneuverArrow(nextStep->type, nextStep->modifier), nextStep->streetName}));
        setSubCardVisible(true);
    } else {
        setSubCardVisible(false);
    }
}

void ManeuverHUDView::reset()
{
    m_iconLabel->setText(QStringLiteral("🧭"));
    m_distanceLabel->setText(QStringLiteral("Trevalo"));
    m_streetLabel->setText(m_ctx.text("TAP_TO_START", "Tocca 'Cerca' o 'POI' per iniziare"));
    setSubCardVisible(false);
}

void ManeuverHUDView::handleTap()
{
    if (m_onTap)
        m_onTap();
}
