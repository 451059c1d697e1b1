#pragma once

#include "ui/uicontext.h"

#include <QWidget>
#include <cstdint>

class CardView;
class TextLabel;

// The round speedometer in km/h with the speed-limit sign at its top right; above the limit
// (with 2 km/h of tolerance) it turns red. A tap cycles a manual limit.
class SpeedometerView : public QWidget {
    Q_OBJECT
public:
    explicit SpeedometerView(QWidget *parent = nullptr, UiContext ctx = UiContext::production());

    int32_t speedLimit() const { return m_speedLimit; }
    int32_t currentKmh() const { return m_currentKmh; }
    bool isOverspeed() const;

    CardView *circleContainer() const { return m_circle; }
    TextLabel *speedLabel() const { return m_speedLabel; }
    TextLabel *unitLabel() const { return m_unitLabel; }
    CardView *limitSignView() const { return m_limitSign; }
    TextLabel *limitSignLabel() const { return m_limitSignLabel; }

    // Metres per second; negative = unknown (shown as 0).
    void updateSpeed(double metresPerSecond);
    // km/h; 0 or less hides the sign.
    void setDynamicSpeedLimit(int32_t limit);
    void cycleSpeedLimit();
    void refreshVisualAlert();

    static constexpr int32_t kSpeedLimitCycle[] = {0, 50, 70, 90, 110, 130};

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void applyLimit(int32_t limit);

    UiContext m_ctx;
    int32_t m_speedLimit = 0;
    int32_t m_currentKmh = 0;
    CardView *m_circle;
    TextLabel *m_speedLabel;
    TextLabel *m_unitLabel;
    CardView *m_limitSign;
    TextLabel *m_limitSignLabel;
};
