/*
 * Checks the scale chosen for a screen from its pixels and physical size, row by row against a
 * table. Beyond the expected value, each row with pixels must leave room for the smallest layout,
 * and where density decides the scale a touch target must keep its physical size.
 */
#include "common/testregistry.h"

#include "ui/uiscale.h"

#include <QTest>
#include <cmath>

class UiScaleTest : public QObject {
    Q_OBJECT
private slots:
    void scaleFollowsTheScreen_data()
    {
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QSizeF>("millimetres");
        QTest::addColumn<double>("scale");
        QTest::newRow("161 dpi stays at one pixel") << QSize(1280, 800) << QSizeF(202, 126) << 1.0;
        QTest::newRow("7-inch 800x480, 133 dpi") << QSize(800, 480) << QSizeF(154, 86) << 1.0;
        QTest::newRow("7-inch 1024x600, 170 dpi") << QSize(1024, 600) << QSizeF(154, 90) << 1.125;
        QTest::newRow("10-inch 1280x800, 150 dpi") << QSize(1280, 800) << QSizeF(217, 136) << 1.0;
        // 1920 pixels over 217 mm is about 225 dpi. Divided by 160 that is 1.40, and the expected
        // scale is the next eighth up, 1.5.
        QTest::newRow("10-inch 1920x1200, 225 dpi") << QSize(1920, 1200) << QSizeF(217, 136) << 1.5;
        QTest::newRow("10-inch 1920x1080, 218 dpi") << QSize(1920, 1080) << QSizeF(224, 126) << 1.375;
        QTest::newRow("7-inch 1920x1200, 323 dpi") << QSize(1920, 1200) << QSizeF(151, 94) << 2.125;
        QTest::newRow("24-inch monitor, 92 dpi") << QSize(1920, 1080) << QSizeF(531, 299) << 1.0;
        QTest::newRow("5-inch 800x480: the layout must fit") << QSize(800, 480) << QSizeF(110, 66) << 1.0;
        // Density alone would ask for about 1.67, but 1280/800 is 1.6 and 720/480 is 1.5; the
        // smaller ratio is the cap.
        QTest::newRow("5.5-inch 1280x720: capped to fit 800x480") << QSize(1280, 720) << QSizeF(122, 68) << 1.5;
        QTest::newRow("no physical size") << QSize(1920, 1080) << QSizeF(0, 0) << 1.0;
        QTest::newRow("made-up size, 610 dpi") << QSize(3840, 2160) << QSizeF(160, 90) << 1.0;
        QTest::newRow("no pixels") << QSize(0, 0) << QSizeF(100, 60) << 1.0;
    }
    void scaleFollowsTheScreen()
    {
        QFETCH(QSize, pixels);
        QFETCH(QSizeF, millimetres);
        QFETCH(double, scale);
        const double s = UiScale::forScreen(pixels, millimetres);
        QCOMPARE(s, scale);
        if (pixels.isEmpty())
            return;
        // The smallest layout always fits in points.
        QVERIFY(pixels.width() / s >= UiScale::kSmallestLayout.width() - 1e-9 || pixels.width() < 800);
        // The 1e-9 absorbs rounding in the division. A screen smaller than the layout itself
        // passes, as it could not fit at a scale of 1 either.
        QVERIFY(pixels.height() / s >= UiScale::kSmallestLayout.height() - 1e-9 || pixels.height() < 480);
        // On a panel finer than 160 dpi a touch target keeps its 7.6 mm, or a little more.
        const double dpi = pixels.width() / (millimetres.width() / 25.4);
        // Leaves out screens without a width, where dpi is infinite, and those whose claimed
        // density is not believable.
        if (millimetres.width() > 0 && dpi >= UiScale::kPointsPerInch && dpi < 600) {
            const double mm = UiScale::kMinimumTouchTarget * s / dpi * 25.4;
            const double fitted = std::min(pixels.width() / 800.0, pixels.height() / 480.0);
            // Where the fit sets the cap, targets may come out smaller than the range, so only
            // rows ruled by density are measured.
            if (dpi / UiScale::kPointsPerInch < fitted)
                QVERIFY2(mm > 7.5 && mm < 8.6, qPrintable(QString::number(mm)));
        }
    }
};

TREVALO_TEST(UiScaleTest)
#include "test_uiscale.moc"
