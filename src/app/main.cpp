#include "app/appdelegate.h"
#include "app/demomode.h"
#include "app/deploymenterrorwindow.h"

#include "guidance/drivetrack.h"
#include "platform/clock.h"
#include "platform/deploymentconfig.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cmath>
#include <cstdio>

namespace {
int usage(const QString &message)
{
    std::fprintf(stderr, "trevalo: %s\n", qPrintable(message));
    return 2;
}
} // namespace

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
    QCommandLineOption journalOption(QStringLiteral("journal"), QStringLiteral("Diario del viaggio, un oggetto JSON per riga."),
                                     QStringLiteral("FILE"));
    QCommandLineOption simulateOption(QStringLiteral("simulate"),
                                      QStringLiteral("Simula un viaggio lungo un itinerario del file."), QStringLiteral("ROUTE_FILE"));
    QCommandLineOption routeOption(QStringLiteral("route"), QStringLiteral("Itinerario del file da guidare (0)."), QStringLiteral("N"));
    QCommandLineOption noiseOption(QStringLiteral("noise"), QStringLiteral("Rumore GPS in metri."), QStringLiteral("M"));
    QCommandLineOption seedOption(QStringLiteral("seed"), QStringLiteral("Seme del rumore."), QStringLiteral("S"));
    QCommandLineOption detourOption(QStringLiteral("detour"), QStringLiteral("Esce dal percorso al secondo AT_S di METRES metri."),
                                    QStringLiteral("AT_S:METRES"));
    QCommandLineOption autostartOption(QStringLiteral("autostart"), QStringLiteral("Avvia la navigazione dopo 2 s."));
    QCommandLineOption demoOption(QStringLiteral("demo"),
                                  QStringLiteral("Demo senza rete: Monaco da dati registrati, serviti su 127.0.0.1."));
    QCommandLineOption demoTripOption(QStringLiteral("demo-trip"),
                                      QStringLiteral("Con --demo: il viaggio dimostrativo si svolge da solo."));
    QCommandLineOption speedOption(QStringLiteral("speed"),
                                   QStringLiteral("Con --simulate o --demo-trip: il viaggio FACTOR volte più veloce, timer compresi."),
                                   QStringLiteral("FACTOR"));
    parser.addOptions({deploymentOption, fullscreenOption, quitAfterOption, journalOption, simulateOption, routeOption,
                       noiseOption, seedOption, detourOption, autostartOption, demoOption, demoTripOption, speedOption});
    parser.addPositionalArgument(QStringLiteral("FILE.gpx"), QStringLiteral("Un percorso o una traccia GPX da seguire."),
                                 QStringLiteral("[FILE.gpx]"));
    parser.process(app);

    // The clock runs faster before anything reads it: every service times its rules on it.
    double speed = 1.0;
    if (parser.isSet(speedOption)) {
        bool ok = false;
        speed = parser.value(speedOption).toDouble(&ok);
        if (!ok || !std::isfinite(speed) || speed < 0.1 || speed > 10.0)
            return usage(QStringLiteral("--speed vuole un fattore da 0.1 a 10, non \"%1\"").arg(parser.value(speedOption)));
        if (!parser.isSet(simulateOption) && !parser.isSet(demoTripOption))
            return usage(QStringLiteral("--speed vale con --simulate o --demo-trip"));
        Clock::setSystemRate(speed);
    }

    QString error;
    DemoMode demo;
    const bool demoMode = parser.isSet(demoOption);
    if (parser.isSet(demoTripOption) && !demoMode)
        return usage(QStringLiteral("--demo-trip vale con --demo"));
    if (demoMode && (parser.isSet(deploymentOption) || parser.isSet(simulateOption)))
        return usage(QStringLiteral("--demo usa i propri servizi e la propria guida: non con --deployment o --simulate"));
    if (demoMode) {
        // Before any service: they read the paths and the deployment once.
        if (!demo.start(&error)) {
            std::fprintf(stderr, "trevalo: %s\n", qPrintable(error));
            return 1;
        }
    } else {
        DeploymentProblem problem;
        auto deployment = DeploymentConfig::loadEffective(parser.value(deploymentOption), &error, nullptr, &problem);
        if (!deployment) {
            std::fprintf(stderr, "trevalo: configurazione non valida: %s\n", qPrintable(error));
            // Not a silent exit: a window says what is wrong and offers the demo.
            return DeploymentErrorWindow::run(problem, parser.value(quitAfterOption).toInt());
        }
        DeploymentConfig::setCurrent(*deployment);
    }

    AppDelegate::LaunchOptions options;
    options.speed = speed;
    options.fullscreen = parser.isSet(fullscreenOption);
    options.journalPath = parser.value(journalOption);
    options.simulateFile = parser.value(simulateOption);
    options.autostart = parser.isSet(autostartOption);
    if (parser.isSet(routeOption)) {
        bool ok = false;
        options.simulateRoute = parser.value(routeOption).toInt(&ok);
        if (!ok || options.simulateRoute < 0)
            return usage(QStringLiteral("--route vuole un indice intero da 0"));
    }
    if (parser.isSet(noiseOption)) {
        bool ok = false;
        options.noise = parser.value(noiseOption).toDouble(&ok);
        if (!ok || !std::isfinite(options.noise) || options.noise < 0)
            return usage(QStringLiteral("--noise vuole i metri di deviazione standard (0 o più)"));
    }
    if (parser.isSet(seedOption)) {
        bool ok = false;
        options.seed = parser.value(seedOption).toLongLong(&ok);
        if (!ok)
            return usage(QStringLiteral("--seed vuole un intero"));
    }
    if (parser.isSet(detourOption)) {
        double at = 0, meters = 0;
        if (!drivetrack::parsePair(parser.value(detourOption), &at, &meters))
            return usage(QStringLiteral("--detour vuole AL_S:METRI, non \"%1\"").arg(parser.value(detourOption)));
        options.detour = std::make_pair(at, meters);
    }
    if (options.simulateFile.isEmpty()
        && (parser.isSet(routeOption) || parser.isSet(noiseOption) || parser.isSet(seedOption) || parser.isSet(detourOption)
            || options.autostart))
        return usage(QStringLiteral("--route, --noise, --seed, --detour e --autostart valgono con --simulate"));

    const QStringList files = parser.positionalArguments();
    if (files.size() > 1)
        return usage(QStringLiteral("un solo file GPX alla volta"));
    if (!files.isEmpty() && !options.simulateFile.isEmpty())
        return usage(QStringLiteral("un file GPX e --simulate non vanno insieme"));
    options.gpxFile = files.value(0);
    if (demoMode) {
        options.demo = &demo;
        options.demoTrip = parser.isSet(demoTripOption);
    }

    AppDelegate delegate;
    if (!delegate.applicationDidFinishLaunchingWithOptions(options, &error)) {
        std::fprintf(stderr, "trevalo: %s\n", qPrintable(error));
        return 1;
    }
    if (parser.isSet(quitAfterOption))
        QTimer::singleShot(parser.value(quitAfterOption).toInt(), &app, &QApplication::quit);
    return app.exec();
}
