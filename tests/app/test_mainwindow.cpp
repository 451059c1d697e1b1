#include "navigation/navigationrig.h"

#include "common/testregistry.h"

#include "app/mainwindow.h"
#include "app/welcomesound.h"
#include "platform/displaylink.h"

#include <QTemporaryDir>
#include <QtEndian>

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    // Minimised or hidden is the background: painting stops, the guidance tick does not.
    void minimisedIsBackground()
    {
        NavigationRig rig; // its services; the window builds a screen of its own on them
        NavigationServices s;
        s.env = rig.env.env();
        s.localization = &rig.localization;
        s.voice = &rig.voice;
        s.cameras = &rig.cameras;
        s.speech = &rig.speech;
        s.useSystemPositioning = false;
        MainWindow window(s);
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

    void welcomeSoundIsAShortWav()
    {
        const QByteArray wav = welcomesound::wavData(22050);
        QCOMPARE(wav.left(4), QByteArray("RIFF"));
        QCOMPARE(wav.mid(8, 8), QByteArray("WAVEfmt "));
        const quint32 dataBytes = qFromLittleEndian<quint32>(wav.constData() + 40);
        QCOMPARE(int(dataBytes), wav.size() - 44);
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
