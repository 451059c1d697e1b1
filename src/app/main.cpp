#include "app/demomode.h"
#include "app/mainwindow.h"

#include "platform/deploymentconfig.h"
#include "platform/log.h"
#include "platform/screensaver.h"
#include "platform/serviceenv.h"
#include "platform/clock.h"
#include "platform/userdefaults.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("trevalo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Trevalo"));
    QApplication::setApplicationVersion(QStringLiteral(TREVALO_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Trevalo, navigatore stradale"));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption deploymentOption(QStringLiteral("deployment"), QStringLiteral("File di configurazione dei servizi."),
                                        QStringLiteral("FILE"));
    QCommandLineOption fullscreenOption(QStringLiteral("fullscreen"), QStringLiteral("A schermo intero."));
    QCommandLineOption quitAfterOption(QStringLiteral("quit-after"), QStringLiteral("Esce dopo N millisecondi (prove)."),
                                       QStringLiteral("MS"));
    QCommandLineOption demoOption(QStringLiteral("demo"),
                                  QStringLiteral("Demo senza rete: Monaco da dati registrati, serviti su 127.0.0.1."));
    parser.addOptions({deploymentOption, fullscreenOption, quitAfterOption, demoOption});
    parser.process(app);

    QString error;
    DemoMode demo;
    if (parser.isSet(demoOption)) {
        if (parser.isSet(deploymentOption)) {
            std::fprintf(stderr, "trevalo: --demo usa i propri servizi, non --deployment\n");
            return 2;
        }
        if (!demo.start(&error)) {
            std::fprintf(stderr, "trevalo: %s\n", qPrintable(error));
            return 1;
        }
    } else {
        auto deployment = DeploymentConfig::loadEffective(parser.value(deploymentOption), &error);
        if (!deployment) {
            std::fprintf(stderr, "trevalo: configurazione non valida: %s\n", qPrintable(error));
            return 1;
        }
        DeploymentConfig::setCurrent(*deployment);
    }

    // Keep the screen on while navigating; there is no audio session to set up on Linux.
    ScreenSaverInhibitor inhibitor;
    inhibitor.inhibit(QStringLiteral("Navigazione in corso"));
    Log::line("AppDelegate", QStringLiteral("Sessione audio: nessuna configurazione necessaria su Linux"));

    MainWindow window(ServiceEnv::production());
    if (demo.server()) {
        demo.seedRecentDestinations(UserDefaults::standard(), Clock::system());
        MapCamera camera = window.mapView()->camera();
        camera.centerCoordinate = demo.data().start().coordinate;
        window.mapView()->setCamera(camera);
        window.setWindowTitle(QStringLiteral("Trevalo — Demo"));
        demo.decorate(&window);
    }
    if (parser.isSet(fullscreenOption))
        window.showFullScreen();
    else
        window.show();

    if (parser.isSet(quitAfterOption))
        QTimer::singleShot(parser.value(quitAfterOption).toInt(), &app, &QApplication::quit);
    return app.exec();
}
