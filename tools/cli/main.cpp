/*
 * Finds the subcommand named on the command line and runs it, and holds the output, argument and
 * waiting helpers that the commands share. CliCommand objects fill a table of commands while
 * static objects are built, before main starts. main reads the leading options twice: from the raw
 * arguments, so that help and usage errors are answered without a QApplication, and again from
 * what QApplication leaves. It then loads the deployment configuration, makes it current, and
 * returns the command's result as the exit status.
 */
#include "clicommand.h"

#include "platform/deploymentconfig.h"
#include "platform/paths.h"
#include "speech/localizationmanager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <map>
#include <optional>

namespace {
// Both summaries are kept because commands register before main has chosen a language; printHelp
// picks one of them.
struct Entry {
    QString usage;
    QString summaryItalian;
    QString summaryEnglish;
    CliFunction run;
};
// The table is a static inside a function, so it is built on first use. Commands register from
// static objects in several source files, whose order of construction is not defined. Being a map,
// it also lists the help by name.
std::map<QString, Entry> &registry()
{
    static std::map<QString, Entry> commands;
    return commands;
}

// Until main sets this, Cli::text gives the English wording.
bool g_italian = false;

void printHelp()
{
    Cli::out(Cli::text("uso: trevalo-cli [--deployment FILE] [--lang it|en] COMANDO [argomenti]\n",
                       "usage: trevalo-cli [--deployment FILE] [--lang it|en] COMMAND [arguments]\n"));
    for (const auto &[name, entry] : registry())
        Cli::out(QStringLiteral("  %1 %2\n      %3").arg(name, entry.usage, g_italian ? entry.summaryItalian : entry.summaryEnglish));
}

// The options before the subcommand; the first problem found ends the reading.
struct GlobalOptions {
    bool help = false;
    QString deploymentPath;
    QString lang;
    QString error; // a usage error, in the tool's language
    QStringList rest; // the subcommand and its arguments
};

// Reads pairs of option and value up to the first argument without two leading dashes; the
// remainder goes to `rest` untouched, so options after the subcommand belong to it. "--lang it
// track a b" gives lang "it" and rest "track a b". After --help or an error `rest` stays empty, so
// callers look at `help` and `error` first.
GlobalOptions takeGlobalOptions(QStringList args)
{
    GlobalOptions g;
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        if (option == QLatin1String("--help")) {
            g.help = true;
            return g;
        }
        // Tested before the option's name is, so an unknown option at the very end is reported as
        // lacking its value.
        if (args.isEmpty()) {
            g.error = Cli::text("manca il valore di %1", "missing value of %1").arg(option);
            return g;
        }
        const QString value = args.takeFirst();
        if (option == QLatin1String("--deployment")) {
            g.deploymentPath = value;
        } else if (option == QLatin1String("--lang")) {
            if (!LocalizationManager::isLanguageCode(value)) {
                g.error = Cli::text("--lang vuole it oppure en", "--lang wants it or en");
                return g;
            }
            g.lang = value;
        } else {
            g.error = Cli::text("opzione sconosciuta %1", "unknown option %1").arg(option);
            return g;
        }
    }
    g.rest = args;
    return g;
}

// --lang among the leading options, read before anything is said.
QString leadingLanguage(const QStringList &args)
{
    // Steps over option and value together, as takeGlobalOptions does, so a value is never taken
    // for an option. The result is not validated here; takeGlobalOptions refuses a bad code
    // afterwards, in the language chosen from it.
    for (qsizetype i = 0; i + 1 < args.size() && args.at(i).startsWith(QLatin1String("--")); i += 2) {
        if (args.at(i) == QLatin1String("--help"))
            break;
        if (args.at(i) == QLatin1String("--lang"))
            return args.at(i + 1);
    }
    return {};
}
} // namespace

// Constructing a static CliCommand is all a command needs to be found by main. Registering a name
// twice replaces the earlier entry.
CliCommand::CliCommand(const char *name, const char *usage, const char *summaryItalian, const char *summaryEnglish,
                       CliFunction run)
{
    registry()[QString::fromUtf8(name)] = {QString::fromUtf8(usage), QString::fromUtf8(summaryItalian),
                                           QString::fromUtf8(summaryEnglish), std::move(run)};
}

namespace Cli {
void setItalian(bool italian)
{
    g_italian = italian;
}

bool isItalian()
{
    return g_italian;
}

QString text(const char *italian, const char *english)
{
    return QString::fromUtf8(g_italian ? italian : english);
}

void out(const QString &text)
{
    // Written as UTF-8 whatever the locale is, and flushed after each call, so a program reading
    // through a pipe gets each JSON line at once.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void err(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void printJson(const QJsonDocument &doc, bool compact)
{
    QByteArray bytes = doc.toJson(compact ? QJsonDocument::Compact : QJsonDocument::Indented);
    // The indented form ends with a newline and out() adds its own; without this a blank line
    // would follow.
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    out(QString::fromUtf8(bytes));
}

// Status 2 stands for a call written wrongly, while failure() below gives 1 for one that was
// understood but did not succeed. Both return the status, so a command can print and leave in one
// statement.
int usageError(const QString &message)
{
    err(QStringLiteral("trevalo-cli: ") + message);
    return 2;
}

int failure(const QString &message)
{
    err(QStringLiteral("trevalo-cli: ") + message);
    return 1;
}

// Makes an asynchronous request look like a blocking call that returns the exit status. It needs
// the application object, and `start` must lead to a call of the function it receives, or the wait
// does not end. That function refers to locals of this frame, so it must not be called after the
// return.
int runUntilDone(const std::function<void(std::function<void(int)>)> &start)
{
    QEventLoop loop;
    int status = 0;
    bool finished = false;
    start([&](int code) {
        // The first status wins; later calls are ignored.
        if (finished)
            return;
        finished = true;
        status = code;
        QTimer::singleShot(0, &loop, [&loop] { loop.quit(); });
    });
    // If the status came while start() was still running there is nothing to wait for, and a
    // single pass over the pending events replaces the loop.
    if (!finished)
        loop.exec();
    else
        QCoreApplication::processEvents();
    return status;
}

bool takeFlag(QStringList &args, const QString &name)
{
    // Removes each occurrence, so a repeated flag leaves nothing behind to be mistaken for a
    // positional argument.
    return args.removeAll(name) > 0;
}

// Takes the first occurrence together with its value, whatever that value looks like. An option
// standing last without a value gives nullopt too, but stays in args, where the caller's check of
// the remaining arguments can still see it.
std::optional<QString> takeOption(QStringList &args, const QString &name)
{
    const qsizetype i = args.indexOf(name);
    if (i < 0 || i + 1 >= args.size())
        return std::nullopt;
    const QString value = args.at(i + 1);
    args.remove(i, 2);
    return value;
}

QStringList takeAll(QStringList &args, const QString &name)
{
    QStringList values;
    // Ends because each round removes a pair from args: "--alert a --alert b" gives a, b in that
    // order.
    while (auto v = takeOption(args, name))
        values << *v;
    return values;
}

// Returns 0 when both points are read, otherwise the status of the usage error it has printed.
// *from may already be filled when TO is the one refused.
int takeFromTo(const QStringList &args, const QString &command, Coordinate *from, Coordinate *to)
{
    if (args.size() != 2)
        return usageError(text("%1 vuole FROM e TO (lat,lon)", "%1 wants FROM and TO (lat,lon)").arg(command));
    if (!parseLatLon(args[0], &from->latitude, &from->longitude))
        return usageError(text("coordinata di partenza non valida: %1", "invalid start coordinate: %1").arg(args[0]));
    if (!parseLatLon(args[1], &to->latitude, &to->longitude))
        return usageError(text("coordinata di arrivo non valida: %1", "invalid destination coordinate: %1").arg(args[1]));
    return 0;
}

// Latitude comes first, and spaces around the numbers are allowed: "45.07, 7.69" as one argument
// gives 45.07 and 7.69. The limits themselves are accepted. The outputs are written only on
// success.
bool parseLatLon(const QString &text, double *lat, double *lon)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return false;
    bool ok1 = false;
    bool ok2 = false;
    const double a = parts[0].trimmed().toDouble(&ok1);
    const double b = parts[1].trimmed().toDouble(&ok2);
    if (!ok1 || !ok2 || a < -90 || a > 90 || b < -180 || b > 180)
        return false;
    *lat = a;
    *lon = b;
    return true;
}
} // namespace Cli

int main(int argc, char **argv)
{
    QStringList raw;
    for (int i = 1; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);
    // Comes before the options are checked, because their error messages are worded while they are
    // read.
    Cli::setItalian(LocalizationManager::italianFor(leadingLanguage(raw)));
    // Help and usage errors need no display and no toolkit.
    const GlobalOptions early = takeGlobalOptions(raw);
    if (early.help) {
        printHelp();
        return 0;
    }
    if (!early.error.isEmpty())
        return Cli::usageError(early.error);
    if (early.rest.isEmpty()) {
        printHelp();
        return 2;
    }
    const auto unknownCommand = [](const QString &name) {
        return Cli::usageError(
            Cli::text("comando sconosciuto \"%1\" (trevalo-cli --help)", "unknown command \"%1\" (trevalo-cli --help)").arg(name));
    };
    // Checked before QApplication exists, so a mistyped command is reported even where no display
    // is available.
    if (registry().count(early.rest.first()) == 0)
        return unknownCommand(early.rest.first());

    Paths::ensureRuntimeDir();
    // Widgets are only needed by render-map; without a display use the offscreen platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform variable has to be set before this line, since QApplication chooses its
    // platform plugin while it is constructed.
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("trevalo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TREVALO_VERSION));

    // The toolkit has taken its own options out of the arguments by now.
    const GlobalOptions globals = takeGlobalOptions(app.arguments().mid(1));
    // Looked up again because QApplication may have removed arguments; value(0) copes with an
    // empty list, where first() would not.
    const auto it = registry().find(globals.rest.value(0));
    if (it == registry().end())
        return unknownCommand(globals.rest.value(0));
    CliContext ctx;
    ctx.deploymentPath = globals.deploymentPath;
    ctx.lang = globals.lang;
    QString error;
    auto deployment = DeploymentConfig::loadEffective(ctx.deploymentPath, &error);
    if (!deployment)
        return Cli::failure(Cli::text("configurazione non valida: ", "invalid configuration: ") + error);
    // Made current before the service environment is built and the command runs, so both find the
    // loaded configuration in place.
    DeploymentConfig::setCurrent(*deployment);

    ctx.args = globals.rest.mid(1);
    ctx.env = ServiceEnv::production();
    // --lang holds for this run only; the user's saved preference is left as it is.
    if (!ctx.lang.isEmpty())
        LocalizationManager::sharedManager().setLanguageOverride(ctx.lang);
    return it->second.run(ctx);
}
