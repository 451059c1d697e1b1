#pragma once

#include "ui/uicontext.h"
#include "ui/uiwidgets.h"

#include <QWidget>
#include <functional>
#include <optional>


class ClockTimer;

// The trip bar at the bottom of the map: arrival time, remaining time and distance, traffic,
// and the button that ends the navigation. The view is the card. A trip is not ended by a
// stray touch: the first tap on ✕ widens it to "tap again to end", a second one within three
// seconds (on the context's clock) ends it.
class ModernTripBarView : public QWidget, public CardSurface {
    Q_OBJECT
public:
    static constexpr double kConfirmSeconds = 3.0;

    explicit ModernTripBarView(QWidget *parent = nullptr, UiContext ctx = UiContext::production());

    const std::function<void()> &onExitBlock() const { return m_onExit; }
    void setOnExitBlock(std::function<void()> block) { m_onExit = std::move(block); }

    TextLabel *etaLabel() const { return m_etaLabel; }
    TextLabel *statsLabel() const { return m_statsLabel; }
    TextLabel *trafficLabel() const { return m_trafficLabel; }
    CardButton *exitButton() const { return m_exitButton; }

    // Metres, seconds, and the traffic text or none (smooth flow).
    void updateRemainingDistance(double distance, double duration, const std::optional<QString> &trafficStatus = std::nullopt);
    void handleExit();
    // Between the first tap on ✕ and the second one (or the end of the three seconds).
    bool isConfirmingExit() const { return m_armedAt.has_value(); }

    // "%d min" below an hour, else "%dh %02dmin", of the minutes rounded up.
    static QString durationText(double seconds);

    const CardStyle &cardStyle() const override { return m_style; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void layoutExitButton();
    void disarmExit();

    UiContext m_ctx;
    CardStyle m_style;
    std::function<void()> m_onExit;
    TextLabel *m_etaLabel;
    TextLabel *m_statsLabel;
    TextLabel *m_trafficLabel;
    CardButton *m_exitButton;
    ClockTimer *m_confirmTimer;
    std::optional<double> m_armedAt; // media time of the first tap
};
