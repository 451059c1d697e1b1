#include "navigation/navigationrig.h"

#include "common/testregistry.h"

#include "app/mainwindow.h"
#include "app/welcomesound.h"
#include "platform/displaylink.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTemporaryDir>
#include <QtEndian>

namespace {
// The rig's services for a window that builds a screen of its own on them.
NavigationServices windowServices(NavigationRig &rig)
{
    NavigationServices s;
    s.env = rig.env.env();
    s.localization = &rig.localization;
    s.voice = &rig.voice;
    s.cameras = &rig.cameras;
    s.speech = &rig.speech;
    s.useSystemPositioning = false;
    return s;
}
} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Minimised or hidden is the background: painting stops, the guidance tick does not.
    void minimisedIsBackground()
    {
        NavigationRig rig;
        MainWindow window(windowServices(rig));
        NavigationViewController *c = window.navigationViewController();
        const RouteList routes = NavigationRig::alternatives(1);
        c->setRouteRequester([routes](const Coordinate &, const Coordinate &, const QString &, bool, bool, double,
                                      NavigationViewController::RoutesCompletion done) { done(routes, std::nullopt, {}); });
        window.show();
        c->searchViewControllerDidSelectLocation(routes.front()->destinationCoordinate, QStringLiteral("Arrivo"));
        c->routeSelectorViewDidConfirmStartRoute(c->routeSelector(), routes.front());
        QVERIFY(c->hasDisplayLink());

        window.setWindowState(Qt::WindowMinimized);
        QVERIFY(window.isInBackground());
        QVERIFY(!c->isPainting());
        QVERIFY(c->displayLink()->isRunning());
        window.setWindowState(Qt::WindowNoState);
        QVERIFY(!window.isInBackground());
        QVERIFY(c->isPainting());

        window.hide();
        QVERIFY(window.isInBackground());
        QVERIFY(!c->isPainting());
        QVERIFY(c->displayLink()->isRunning());
    }

    // The window takes the screen's available area, or the whole screen, by itself: a car PC
    // often has no window manager to do it; the welcome card stands in the middle of it.
    void opensOverTheScreen_data()
    {
        QTest::addColumn<bool>("fullScreen");
        QTest::newRow("maximised") << false;
        QTest::newRow("full screen") << true;
    }
    void opensOverTheScreen()
    {
        QFETCH(bool, fullScreen);
        NavigationRig rig;
        MainWindow window(windowServices(rig));
        // No painted map: its tile sessions would outlive the rig's env.
        window.navigationViewController()->mapView()->hide();
        window.showOnScreen(fullScreen);
        const QScreen *screen = QGuiApplication::primaryScreen();
        const QRect area = fullScreen ? screen->geometry() : screen->availableGeometry();
        // Maximised, a window manager's frame stands inside the area.
        QTRY_COMPARE(fullScreen ? window.geometry() : window.frameGeometry(), area);
        NavigationViewController *c = window.navigationViewController();
        QCOMPARE(c->size(), window.size());
        QVERIFY(c->welcomeCard());
        QCOMPARE(c->welcomeCard()->geometry().center().x(), c->rect().center().x());
    }

    void welcomeSoundIsAShortWav()
    {
        const QByteArray wav = welcomesound::wavData(22050);
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        // With a 44-byte header the little-endian size of the data chunk sits at offset 40, so it
        // must equal the whole size minus 44.
        const quint32 dataBytes = qFromLittleEndian<quint32>(wav.constData() + 40);
        QCOMPARE(int(dataBytes), wav.size() - 44);
        // Two bytes a sample at 22050 samples a second: 22050 data bytes would last 0.5 s.
        const double seconds = dataBytes / 2.0 / 22050.0;
        QVERIFY(seconds > 0.2 && seconds < 1.0);
        QTemporaryDir dir;
        const QString path = welcomesound::ensureFile(dir.path());
        QVERIFY(!path.isEmpty());
        QCOMPARE(QFileInfo(path).size(), qint64(wav.size()));
        QCOMPARE(welcomesound::ensureFile(dir.path()), path); // written once
    }
};

TREVALO_TEST(MainWindowTest)
#include "test_mainwindow.moc"
