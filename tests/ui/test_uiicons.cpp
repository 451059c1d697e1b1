/*
 * Renders icons through UiIcons and judges them by counting the pixels that inked finds opaque.
 * One test runs through the names the controls use, the shipped set and an unknown name; the other
 * compares a tinted icon with one that keeps its own colours.
 */
#include "common/testregistry.h"

#include "ui/uiicons.h"

#include <QImage>
#include <QPainter>
#include <QTest>

namespace {
// Pixels that are not transparent, and whether any of them strays from `color`.
int inked(const QImage &picture, QRgb color, bool *otherColour)
{
    // This format is not premultiplied, so a half-transparent edge pixel is compared by its own
    // colour, not one darkened by its alpha.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    int n = 0;
    *otherColour = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            // Faint edge pixels are left out: at low alpha a premultiplied channel has few levels,
            // so the colour recovered from it can be far off.
            if (qAlpha(p) < 128)
                continue;
            ++n;
            if (qAbs(qRed(p) - qRed(color)) > 8 || qAbs(qGreen(p) - qGreen(color)) > 8 || qAbs(qBlue(p) - qBlue(color)) > 8)
                *otherColour = true;
        }
    return n;
}
} // namespace

class UiIconsTest : public QObject {
    Q_OBJECT
private slots:
    // The names the controls ask for are all shipped, and each draws something at any ratio.
    void everyIconTheControlsUseDraws()
    {
        const QStringList used{"recenter", "chevron-left", "chevron-right", "traffic", "traffic-off", "theme-day",
                               "theme-night", "theme-satellite", "voice-full", "voice-alerts", "voice-muted",
                               "voice-unavailable", "settings", "fuel", "restaurant", "parking", "cafe", "pharmacy",
                               "close", "camera", "pin", "mic", "stop", "search"};
        for (const QString &name : used)
            QVERIFY2(UiIcons::names().contains(name), qPrintable(name));
        // Walks the shipped names rather than `used`, so an icon added later is covered without
        // touching this test.
        for (const QString &name : UiIcons::names()) {
            for (qreal ratio : {1.0, 1.5, 2.0}) {
                const QPixmap p = UiIcons::pixmap(name, QSize(24, 24), ratio);
                // QPixmap::size() counts device pixels: 24 points at ratio 1.5 must give 36.
                QCOMPARE(p.size(), QSize(24, 24) * ratio);
                bool other = false;
                // Only the count matters here; `other` is not read, because some icons have
                // colours of their own.
                QVERIFY2(inked(p.toImage(), qRgb(255, 255, 255), &other) > 20, qPrintable(name));
            }
        }
        QVERIFY(!UiIcons::exists(QStringLiteral("no-such-icon")));
        // The pixel must lie inside the picture, so an unknown name has to give a transparent
        // pixmap of at least 13 x 13, not a null one.
        QVERIFY(UiIcons::pixmap(QStringLiteral("no-such-icon"), QSize(24, 24), 1).toImage().pixel(12, 12) == 0);
    }

    void tintPaintsTheWholeIcon()
    {
        const QColor blue(51, 179, 255);
        // Starts as true, so the check below holds only if inked has cleared it.
        bool other = true;
        QVERIFY(inked(UiIcons::pixmap(QStringLiteral("pin"), QSize(32, 32), 2, blue).toImage(), blue.rgb(), &other) > 0);
        QVERIFY(!other);
        // The traffic light keeps its three colours untinted.
        inked(UiIcons::pixmap(QStringLiteral("traffic"), QSize(32, 32), 2).toImage(), qRgb(255, 255, 255), &other);
        QVERIFY(other);
    }
};

TREVALO_TEST(UiIconsTest)
#include "test_uiicons.moc"
