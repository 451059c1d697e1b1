#pragma once

#include <QSize>
#include <QSizeF>

class QScreen;

// Layouts are drawn in points; this says how many device pixels a point takes on a screen. A
// point is 1/160 inch (rounded up to an eighth of a pixel), so a control keeps its size in
// millimetres from a 7-inch to a 10-inch panel. The scale never goes below one pixel a point (text stays sharp on coarse screens) nor
// so high that less than the smallest layout, 800 × 480 points, is left on the screen. A screen
// that does not tell its physical size gets one pixel a point.
class UiScale {
public:
    static constexpr double kPointsPerInch = 160.0;
    // Every touch target is at least this many points in both directions (7.6 mm).
    static constexpr int kMinimumTouchTarget = 48;
    static constexpr QSize kSmallestLayout{800, 480};

    // `pixels`: the screen's resolution; `millimetres`: its physical size (empty when unknown).
    static double forScreen(QSize pixels, QSizeF millimetres);
    static double forScreen(const QScreen &screen);
};
