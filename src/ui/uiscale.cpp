#include "ui/uiscale.h"

#include <QScreen>
#include <algorithm>
#include <cmath>

namespace {
constexpr double kMillimetresPerInch = 25.4;
// Steps of an eighth keep most layout sizes on whole device pixels; a density up to 1 % over a
// step stays on it.
constexpr double kStep = 0.125;
constexpr double kStepTolerance = 0.01;
// Outside these densities the reported size is not a real panel's (0 mm, or a size made up by
// a driver).
constexpr double kLowestDensity = 40.0;
constexpr double kHighestDensity = 600.0;
} // namespace

double UiScale::forScreen(QSize pixels, QSizeF millimetres)
{
    if (pixels.isEmpty() || !(millimetres.width() > 0) || !(millimetres.height() > 0))
        return 1.0;
    const double dpiX = pixels.width() / (millimetres.width() / kMillimetresPerInch);
    const double dpiY = pixels.height() / (millimetres.height() / kMillimetresPerInch);
    const double dpi = (dpiX + dpiY) / 2.0;
    if (!std::isfinite(dpi) || dpi < kLowestDensity || dpi > kHighestDensity)
        return 1.0;
    const double fit = std::min(double(pixels.width()) / kSmallestLayout.width(),
                                double(pixels.height()) / kSmallestLayout.height());
    // Rounded up: a touch target never gets smaller than its millimetres.
    double scale = std::ceil(dpi / kPointsPerInch / kStep - kStepTolerance / kStep) * kStep;
    if (scale > fit)
        scale = std::floor(fit / kStep) * kStep;
    return std::max(1.0, scale);
}

double UiScale::forScreen(const QScreen &screen)
{
    // The toolkit's own factor is undone: the resolution in device pixels is what counts.
    const QSize pixels = screen.geometry().size() * screen.devicePixelRatio();
    return forScreen(pixels, screen.physicalSize());
}
