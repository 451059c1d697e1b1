#pragma once

#include "ui/uicontext.h"

#include <QWidget>
#include <functional>
#include <memory>

struct ManeuverStep;
class CardView;
class TextLabel;

// The maneuver panel at the top of the map: arrow, distance to the maneuver, street, and a
// "then" hint for the following one. Transparent itself; a tap anywhere calls onTapBlock.
class ManeuverHUDView : public QWidget {
    Q_OBJECT
public:
    explicit ManeuverHUDView(QWidget *parent = nullptr, UiContext ctx = UiContext::production());

    const std::function<void()> &onTapBlock() const { return m_onTap; }
    void setOnTapBlock(std::function<void()> block) { m_onTap = std::move(block); }

    CardView *mainCard() const { return m_mainCard; }
    TextLabel *iconLabel() const { return m_iconLabel; }
    TextLabel *distanceLabel() const { return m_distanceLabel; }
    TextLabel *streetLabel() const { return m_streetLabel; }
    CardView *subCard() const { return m_subCard; }
    TextLabel *subLabel() const { return m_subLabel; }

    // A null step resets the panel.
    void updateWithManeuver(const std::shared_ptr<const ManeuverStep> &step, double distanceToStep,
                            const std::shared_ptr<const ManeuverStep> &nextStep);
    void reset();
    void handleTap();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void setSubCardVisible(bool visible);

    UiContext m_ctx;
    std::function<void()> m_onTap;
    CardView *m_mainCard;
    TextLabel *m_iconLabel;
    TextLabel *m_distanceLabel;
    TextLabel *m_streetLabel;
    CardView *m_subCard;
    TextLabel *m_subLabel;
};
