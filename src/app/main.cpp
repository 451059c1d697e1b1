/*
 * Takes the program from its command line to the running event loop. A first, tolerant parse
 * settles the language and answers help and version without a display; then the application object
 * is made, which removes the toolkit's options, and a second, strict parse reads the rest. The
 * clock rate and the demo or deployment are set before the delegate starts, because services read
 * them when they are made. The exit status is 2 for a usage error, 1 for a start that failed, and
 * otherwise 0 or what the event loop or the error window returns.
 */
#include "app/appdelegate.h"
#include "app/demomode.h"
#include "app/deploymenterrorwindow.h"

#include "guidance/drivetrack.h"
#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/paths.h"
#include "speech/localizationmanager.h"
#include "ui/uiscale.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QScreen>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
// The program's own words before the interface exists: --lang, else the system locale.
bool g_italian = false;

// The language is chosen at the call and fixed in the returned string: text made before g_italian
// changes stays in the old language.
QString text(const char *italian, const char *english)
{
    return QString::fromUtf8(g_italian ? italian : english);
}

// Only prints and gives back the status 2; the caller has to return it from main to stop the
// program.
int usage(const QString &message)
{
    std::fprintf(stderr, "trevalo: %s\n", qPrintable(message));
    return 2;
}

constexpr qsizetype kHelpColumns = 80;

// The command line's options with their descriptions, which take the language in force when the
// object is made. main therefore makes a new one once --lang has been read.
struct Options {
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, text("Mostra le opzioni ed esce.", "Shows the options and exits.")};
    QCommandLineOption helpAll{QStringLiteral("help-all"),
                               text("Mostra anche le opzioni del toolkit Qt ed esce.", "Shows the Qt toolkit's options too and exits.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")}, text("Mostra la versione ed esce.", "Shows the version and exits.")};
    QCommandLineOption lang{QStringLiteral("lang"),
                            text("Lingua dell'interfaccia per questa esecuzione (la scelta delle impostazioni resta com'è).",
                                 "Interface language for this run (the choice in the settings stays as it is)."),
                            QStringLiteral("it|en")};
    QCommandLineOption deployment{QStringLiteral("deployment"), text("File di configurazione dei servizi.", "Deployment file of the services."),
                                  QStringLiteral("FILE")};
    QCommandLineOption fullscreen{QStringLiteral("fullscreen"), text("A schermo intero.", "Full screen.")};
    QCommandLineOption quitAfter{QStringLiteral("quit-after"), text("Esce dopo N millisecondi (prove).", "Quits after N milliseconds (tests)."),
                                 QStringLiteral("MS")};
    QCommandLineOption journal{QStringLiteral("journal"),
                               text("Diario del viaggio, un oggetto JSON per riga.", "Trip journal, one JSON object a line."),
                               QStringLiteral("FILE")};
    QCommandLineOption simulate{QStringLiteral("simulate"),
                                text("Simula un viaggio lungo un itinerario del file.", "Simulates a trip along a route of the file."),
                                QStringLiteral("ROUTE_FILE")};
    QCommandLineOption route{QStringLiteral("route"), text("Itinerario del file da guidare (0).", "Route of the file to drive (0)."),
                             QStringLiteral("N")};
    QCommandLineOption noise{QStringLiteral("noise"), text("Rumore GPS in metri.", "GPS noise in metres."), QStringLiteral("M")};
    QCommandLineOption seed{QStringLiteral("seed"), text("Seme del rumore.", "Seed of the noise."), QStringLiteral("S")};
    QCommandLineOption detour{QStringLiteral("detour"),
                              text("Esce dal percorso al secondo AT_S di METRES metri.", "Leaves the route at second AT_S by METRES metres."),
                              QStringLiteral("AT_S:METRES")};
    QCommandLineOption autostart{QStringLiteral("autostart"), text("Avvia la navigazione dopo 2 s.", "Starts the navigation after 2 s.")};
    QCommandLineOption demo{QStringLiteral("demo"), text("Demo senza rete: Monaco da dati registrati, serviti su 127.0.0.1.",
                                                         "Offline demo: Monaco from recorded data, served on 127.0.0.1.")};
    QCommandLineOption demoTrip{QStringLiteral("demo-trip"), text("Con --demo: il viaggio dimostrativo si svolge da solo.",
                                                                  "With --demo: the demo trip plays by itself.")};
    QCommandLineOption speed{QStringLiteral("speed"),
                             text("Con --simulate o --demo-trip: il viaggio FACTOR volte più veloce, timer compresi.",
                                  "With --simulate or --demo-trip: the trip FACTOR times faster, timers included."),
                             QStringLiteral("FACTOR")};
    QString fileArgument = text("Un percorso o una traccia GPX da seguire.", "A GPX route or track to follow.");

    // The one list behind both parsing and help: an option left out of it is neither recognised
    // nor shown. The order is that of the help, and the pointers last only as long as this object.
    QList<const QCommandLineOption *> all() const
    {
        return {&help, &helpAll, &version, &lang, &deployment, &fullscreen, &quitAfter, &journal, &simulate, &route,
                &noise, &seed, &detour, &autostart, &demo, &demoTrip, &speed};
    }

    void addTo(QCommandLineParser &parser) const
    {
        // Our own help, in the program's language; the toolkit's would be English.
        for (const QCommandLineOption *option : all())
            parser.addOption(*option);
        parser.addPositionalArgument(QStringLiteral("FILE.gpx"), fileArgument, QStringLiteral("[FILE.gpx]"));
    }

    // Works in two passes, because the description column depends on the widest left part: the
    // first collects the rows and measures them, the second writes them. The widest is "--simulate
    // <ROUTE_FILE>" with 23 characters, so descriptions start after 27 and have 53 columns.
    void printHelp(bool withToolkit) const
    {
        QString out = text("uso: trevalo [opzioni] [FILE.gpx]\nTrevalo, navigatore stradale\n\nOpzioni:\n",
                           "usage: trevalo [options] [FILE.gpx]\nTrevalo, car navigator\n\nOptions:\n");
        QList<QPair<QString, QString>> rows;
        qsizetype width = 0;
        for (const QCommandLineOption *option : all()) {
            QStringList names;
            // One dash for a one-letter name, two for the others: the help option becomes "-h,
            // --help".
            for (const QString &name : option->names())
                names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
            QString left = names.join(QStringLiteral(", "));
            if (!option->valueName().isEmpty())
                left += QStringLiteral(" <%1>").arg(option->valueName());
            width = std::max(width, left.size());
            rows.append({left, option->description()});
        }
        // An empty left part is no option but a mark: the loop below prints the arguments heading
        // in its place.
        rows.append({QString(), QString()});
        rows.append({QStringLiteral("FILE.gpx"), fileArgument});
        for (const auto &[left, description] : rows) {
            if (left.isEmpty()) {
                out += text("\nArgomenti:\n", "\nArguments:\n");
                continue;
            }
            // Descriptions wrap at 80 columns under their own start.
            const QString indent(width + 4, QLatin1Char(' '));
            QString line = QStringLiteral("  %1  ").arg(left.leftJustified(width));
            // Two spaces, the padded left part and two more make exactly indent.size(), so `used`
            // equal to that means that no word stands on this line yet.
            qsizetype used = line.size();
            for (const QString &word : description.split(QLatin1Char(' '))) {
                // The space before the word counts too: with 74 columns used, a word of 5 letters
                // reaches 80 and stays, one of 6 would reach 81 and wraps. The first test keeps a
                // word too long for any line from leaving an empty line before it.
                if (used > indent.size() && used + 1 + word.size() > kHelpColumns) {
                    line += QLatin1Char('\n') + indent;
                    used = indent.size();
                } else if (used > indent.size()) {
                    line += QLatin1Char(' ');
                    ++used;
                }
                line += word;
                used += word.size();
            }
            out += line + QLatin1Char('\n');
        }
        if (withToolkit)
            out += text("\nValgono anche le opzioni del toolkit Qt (-platform NOME, -display DISPLAY,\n"
                        "-qwindowgeometry LxA+X+Y, -qwindowtitle TITOLO, -style STILE, -reverse...):\n"
                        "vedi la documentazione di Qt.\n",
                        "\nThe Qt toolkit's options apply as well (-platform NAME, -display DISPLAY,\n"
                        "-qwindowgeometry WxH+X+Y, -qwindowtitle TITLE, -style STYLE, -reverse...):\n"
                        "see the Qt documentation.\n");
        // Written as UTF-8 whatever the locale, since the Italian text has accented letters.
        std::fputs(out.toUtf8().constData(), stdout);
    }
};

// The toolkit takes what it wants from argc and argv; each application object gets a fresh copy.
struct Arguments {
    // Copies the array of pointers, not the strings, which stay those of main. The null pointer at
    // the end is what argv[argc] has to be; `count` leaves it out.
    explicit Arguments(int argc, char **argv) : count(argc), values(argv, argv + argc) { values.push_back(nullptr); }
    int count;
    std::vector<char *> values;
};

// The toolkit reads its scale factor once, when the application object is made: when this
// screen wants another scale than one pixel a point, the object is made again with it. A scale
// set by the user (QT_SCALE_FACTOR...) or by the desktop is left as it is.
std::unique_ptr<QApplication> makeApplication(int argc, char **argv, std::unique_ptr<Arguments> &arguments)
{
    // Handed back through the reference because the toolkit keeps referring to count and values:
    // they have to live as long as the application object.
    arguments = std::make_unique<Arguments>(argc, argv);
    auto app = std::make_unique<QApplication>(arguments->count, arguments->values.data());
    if (!qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR") || !qEnvironmentVariableIsEmpty("QT_SCREEN_SCALE_FACTORS")
        || !qEnvironmentVariableIsEmpty("QT_ENABLE_HIGHDPI_SCALING"))
        return app;
    // Without a screen there is nothing to measure, and a ratio other than 1 means that the
    // platform already scales.
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || screen->devicePixelRatio() != 1.0)
        return app;
    const double scale = UiScale::forScreen(*screen);
    if (scale == 1.0)
        return app;
    // Only one application object may exist at a time, so the first goes before the second is
    // made. It also has to go before `arguments` is replaced, as it still refers to the old copy.
    app.reset();
    // Has to be set before the new object is made. A scale of 1.5 is written as "1.5".
    qputenv("QT_SCALE_FACTOR", QByteArray::number(scale));
    arguments = std::make_unique<Arguments>(argc, argv);
    return std::make_unique<QApplication>(arguments->count, arguments->values.data());
}

// Whether the toolkit has somewhere to open a window: a display, or a platform chosen by hand.
bool hasDisplay(const QStringList &arguments)
{
    // Asked before the application object is made, because the toolkit aborts the process when it
    // finds no display to open; main can then end with a message and status 1 instead.
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || arguments.contains(QLatin1String("-platform"))
        || arguments.contains(QLatin1String("--platform"));
}
} // namespace

int main(int argc, char **argv)
{
    // Includes argv[0], since the parser takes the first entry as the program's name and skips it.
    QStringList raw;
    for (int i = 0; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);

    // Help, version and usage errors first: they need no display. The toolkit's own options
    // (-platform ...) are not known yet and are let through.
    g_italian = LocalizationManager::prefersItalian(LocalizationManager::systemLanguages());
    {
        QCommandLineParser early;
        // By default a single dash starts a row of one-letter options, and the toolkit's -reverse
        // would then switch on -v through its "v". Read as one long name, it is merely unknown.
        early.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        Options().addTo(early);
        // The result is ignored on purpose: it is false for the toolkit's options as well. Wrong
        // options are reported by the second parse.
        early.parse(raw);
        const QString lang = early.value(QStringLiteral("lang"));
        if (early.isSet(QStringLiteral("lang")) && !LocalizationManager::isLanguageCode(lang))
            return usage(text("--lang vuole it oppure en", "--lang wants it or en"));
        // Set before help is printed, so that "--lang en --help" answers in English on an Italian
        // system. The options added to `early` still carry the system's language, hence the new
        // Options below.
        g_italian = LocalizationManager::italianFor(lang);
        // Help comes before the strict parse, so it is shown even next to an unknown option.
        if (early.isSet(QStringLiteral("help")) || early.isSet(QStringLiteral("help-all"))) {
            Options().printHelp(early.isSet(QStringLiteral("help-all")));
            return 0;
        }
        if (early.isSet(QStringLiteral("version"))) {
            std::printf("trevalo %s\n", TREVALO_VERSION);
            return 0;
        }
    }
    if (!hasDisplay(raw)) {
        std::fprintf(stderr, "trevalo: %s\n",
                     qPrintable(text("nessuno schermo: DISPLAY e WAYLAND_DISPLAY non sono impostati "
                                     "(QT_QPA_PLATFORM sceglie un'altra piattaforma, per esempio eglfs)",
                                     "no display: DISPLAY and WAYLAND_DISPLAY are not set "
                                     "(QT_QPA_PLATFORM chooses another platform, for example eglfs)")));
        return 1;
    }

    Paths::ensureRuntimeDir();
    // Declared before `app` and so destroyed after it, as the toolkit needs the arguments until
    // its object is gone.
    std::unique_ptr<Arguments> arguments;
    const std::unique_ptr<QApplication> app = makeApplication(argc, argv, arguments);
    QApplication::setApplicationName(QStringLiteral("trevalo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Trevalo"));
    QApplication::setApplicationVersion(QStringLiteral(TREVALO_VERSION));

    // Made after g_italian is settled; its members also serve as the keys for the lookups below.
    const Options o;
    QCommandLineParser parser;
    o.addTo(parser);
    // QApplication::arguments() no longer holds the options the toolkit took, so an option unknown
    // here belongs to nobody.
    if (!parser.parse(QApplication::arguments())) {
        // A parse can fail with no unknown name, as when --route comes last without its value; the
        // two cases get different messages.
        const QStringList unknown = parser.unknownOptionNames();
        return usage(unknown.isEmpty() ? text("manca il valore di un'opzione (trevalo --help)",
                                              "an option lacks its value (trevalo --help)")
                                       : text("opzione sconosciuta: %1 (trevalo --help)", "unknown option: %1 (trevalo --help)")
                                             .arg((unknown.first().size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + unknown.first()));
    }
    // The clock runs faster before anything reads it: every service times its rules on it.
    double speed = 1.0;
    if (parser.isSet(o.speed)) {
        bool ok = false;
        speed = parser.value(o.speed).toDouble(&ok);
        if (!ok || !std::isfinite(speed) || speed < 0.1 || speed > 10.0)
            return usage(text("--speed vuole un fattore da 0.1 a 10, non \"%1\"", "--speed wants a factor from 0.1 to 10, not \"%1\"")
                             .arg(parser.value(o.speed)));
        // Refused before the clock is touched: a real trip has to run at real time.
        if (!parser.isSet(o.simulate) && !parser.isSet(o.demoTrip))
            return usage(text("--speed vale con --simulate o --demo-trip", "--speed applies with --simulate or --demo-trip"));
        Clock::setSystemRate(speed);
    }

    QString error;
    // Lives until main ends, because the launch options hold a pointer to it; declared before the
    // delegate, it is destroyed after it.
    DemoMode demo;
    const bool demoMode = parser.isSet(o.demo);
    if (parser.isSet(o.demoTrip) && !demoMode)
        return usage(text("--demo-trip vale con --demo", "--demo-trip applies with --demo"));
    // Checked before demo.start, so that a refused combination starts nothing.
    if (demoMode && (parser.isSet(o.deployment) || parser.isSet(o.simulate)))
        return usage(text("--demo usa i propri servizi e la propria guida: non con --deployment o --simulate",
                          "--demo brings its own services and its own drive: not with --deployment or --simulate"));
    if (demoMode) {
        // Before any service: they read the paths and the deployment once.
        if (!demo.start(&error)) {
            std::fprintf(stderr, "trevalo: %s\n", qPrintable(error));
            return 1;
        }
    } else {
        DeploymentProblem problem;
        auto deployment = DeploymentConfig::loadEffective(parser.value(o.deployment), &error, nullptr, &problem);
        if (!deployment) {
            // The Italian message is the one in `error`. In English the problem gives its own
            // text, unless its kind is None, when only `error` says what happened.
            std::fprintf(stderr, "trevalo: %s%s\n", qPrintable(text("configurazione non valida: ", "invalid configuration: ")),
                         qPrintable(g_italian || problem.kind == DeploymentProblem::Kind::None ? error : problem.text(false)));
            // Not a silent exit: a window says what is wrong, in the chosen language, and offers the demo.
            if (parser.isSet(o.lang))
                LocalizationManager::sharedManager().setLanguageOverride(parser.value(o.lang));
            // Without --quit-after the empty value becomes 0, and the window then stays until it
            // is closed. The language is set just above because this return never reaches the
            // later place that sets it.
            return DeploymentErrorWindow::run(problem, parser.value(o.quitAfter).toInt());
        }
        // Has to come before the delegate is made and launched, since the shared services read the
        // deployment when first made.
        DeploymentConfig::setCurrent(*deployment);
    }

    AppDelegate::LaunchOptions options;
    options.speed = speed;
    options.fullscreen = parser.isSet(o.fullscreen);
    options.journalPath = parser.value(o.journal);
    options.simulateFile = parser.value(o.simulate);
    options.autostart = parser.isSet(o.autostart);
    if (parser.isSet(o.route)) {
        bool ok = false;
        // toInt gives 0 for "abc" as well as for "0"; only `ok` tells them apart. The upper limit
        // depends on the file, which has not been read yet: DriveSimulator::load compares the
        // index with the number of routes.
        options.simulateRoute = parser.value(o.route).toInt(&ok);
        if (!ok || options.simulateRoute < 0)
            return usage(text("--route vuole un indice intero da 0", "--route wants an integer index from 0"));
    }
    if (parser.isSet(o.noise)) {
        bool ok = false;
        options.noise = parser.value(o.noise).toDouble(&ok);
        // isfinite stops "inf" and "nan", which the test against 0 would let through. Zero is
        // valid and means no noise.
        if (!ok || !std::isfinite(options.noise) || options.noise < 0)
            return usage(text("--noise vuole i metri di deviazione standard (0 o più)",
                              "--noise wants the standard deviation in metres (0 or more)"));
    }
    if (parser.isSet(o.seed)) {
        bool ok = false;
        // Negative seeds are accepted; only text that is not a whole number, or one too large for
        // 64 bits, is refused.
        options.seed = parser.value(o.seed).toLongLong(&ok);
        if (!ok)
            return usage(text("--seed vuole un intero", "--seed wants an integer"));
    }
    if (parser.isSet(o.detour)) {
        double at = 0, meters = 0;
        // "60:400" leaves the route at second 60 by 400 metres.
        if (!drivetrack::parsePair(parser.value(o.detour), &at, &meters))
            return usage(text("--detour vuole AL_S:METRI, non \"%1\"", "--detour wants AT_S:METRES, not \"%1\"").arg(parser.value(o.detour)));
        options.detour = std::make_pair(at, meters);
    }
    // Options that only shape a simulated trip are refused without one, rather than silently
    // ignored. With --demo they are refused too, as it excludes --simulate.
    if (options.simulateFile.isEmpty()
        && (parser.isSet(o.route) || parser.isSet(o.noise) || parser.isSet(o.seed) || parser.isSet(o.detour) || options.autostart))
        return usage(text("--route, --noise, --seed, --detour e --autostart valgono con --simulate",
                          "--route, --noise, --seed, --detour and --autostart apply with --simulate"));

    const QStringList files = parser.positionalArguments();
    if (files.size() > 1)
        return usage(text("un solo file GPX alla volta", "one GPX file at a time"));
    if (!files.isEmpty() && !options.simulateFile.isEmpty())
        return usage(text("un file GPX e --simulate non vanno insieme", "a GPX file and --simulate do not go together"));
    // value(0) gives an empty string when no file was named, where first() would need a list that
    // is not empty.
    options.gpxFile = files.value(0);
    if (demoMode) {
        options.demo = &demo;
        options.demoTrip = parser.isSet(o.demoTrip);
    }

    // --lang holds for this run only; a choice made in the settings ends it. Only now: the
    // shared services read the paths and the deployment (the demo's own) when first made.
    if (parser.isSet(o.lang))
        LocalizationManager::sharedManager().setLanguageOverride(parser.value(o.lang));

    // Made after `app` and `demo`, so it is destroyed before them, while the application object it
    // depends on still exists.
    AppDelegate delegate;
    if (!delegate.applicationDidFinishLaunchingWithOptions(options, &error)) {
        std::fprintf(stderr, "trevalo: %s\n", qPrintable(error));
        return 1;
    }
    // The time counts from here, after the launch has succeeded, not from the start of the
    // process.
    if (parser.isSet(o.quitAfter))
        QTimer::singleShot(parser.value(o.quitAfter).toInt(), app.get(), &QApplication::quit);
    return QApplication::exec();
}
