/*
 * Runs the trevalo-cli program. Static CliCommand objects fill a registry before main() starts;
 * main() reads the global options, looks up the subcommand, sets deployment and language, and
 * returns the command's result as exit status. The Cli helpers serve the subcommands: takeFlag(),
 * takeOption() and takeAll() remove what they match, so that positional arguments remain, while
 * out() and err() keep results and messages on separate streams.
 */
#include "clicommand.h"

#include "platform/deploymentconfig.h"
#include "speech/localizationmanager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <map>
#include <optional>

namespace {
struct Entry {
    QString usage;
    QString summary;
    CliFunction run;
};
std::map<QString, Entry> &registry()
{
    // Built on first use, so CliCommand objects in other source files can register during static
    // initialisation, whatever order those files are initialised in.
    static std::map<QString, Entry> commands;
    return commands;
}

void printHelp()
{
    Cli::out(QStringLiteral("uso: trevalo-cli [--deployment FILE] [--lang it|en] COMANDO [argomenti]\n"));
    for (const auto &[name, entry] : registry())
        Cli::out(QStringLiteral("  %1 %2\n      %3").arg(name, entry.usage, entry.summary));
}
} // namespace

CliCommand::CliCommand(const char *name, const char *usage, const char *summary, CliFunction run)
{
    // Registering a name again replaces the earlier entry.
    registry()[QString::fromUtf8(name)] = {QString::fromUtf8(usage), QString::fromUtf8(summary), std::move(run)};
}

namespace Cli {
void out(const QString &text)
{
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
    // toJson() ends indented output with a newline and out() adds its own, so one is dropped.
    if (bytes.endsWith('\n'))
        bytes.chop(1);
    out(QString::fromUtf8(bytes));
}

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

// Blocks until the callback given to start is called and returns its code; the first call wins and
// repeats are ignored. If start calls it before returning, the loop is not entered, since a quit()
// before exec() would not end it, and processEvents() delivers the queued quit while loop still
// exists. There is no timeout, so every path through start must lead to that call.
int runUntilDone(const std::function<void(std::function<void(int)>)> &start)
{
    QEventLoop loop;
    int status = 0;
    bool finished = false;
    start([&](int code) {
        if (finished)
            return;
        finished = true;
        status = code;
        QTimer::singleShot(0, &loop, [&loop] { loop.quit(); });
    });
    if (!finished)
        loop.exec();
    else
        QCoreApplication::processEvents();
    return status;
}

bool takeFlag(QStringList &args, const QString &name)
{
    return args.removeAll(name) > 0;
}

std::optional<QString> takeOption(QStringList &args, const QString &name)
{
    const qsizetype i = args.indexOf(name);
    // A name in last place has no value and stays in args for the caller to reject. Only the first
    // match is taken: from "a --via 1 --via 2" one call returns 1 and leaves "a --via 2".
    if (i < 0 || i + 1 >= args.size())
        return std::nullopt;
    const QString value = args.at(i + 1);
    args.remove(i, 2);
    return value;
}

QStringList takeAll(QStringList &args, const QString &name)
{
    QStringList values;
    // Each round removes two entries, so the loop ends, and values keep their command-line order.
    while (auto v = takeOption(args, name))
        values << *v;
    return values;
}

// Returns 0 or the usage status 2. *from may already be written when TO is rejected.
int takeFromTo(const QStringList &args, const QString &command, Coordinate *from, Coordinate *to)
{
    if (args.size() != 2)
        return usageError(QStringLiteral("%1 vuole FROM e TO (lat,lon)").arg(command));
    if (!parseLatLon(args[0], &from->latitude, &from->longitude))
        return usageError(QStringLiteral("coordinata di partenza non valida: %1").arg(args[0]));
    if (!parseLatLon(args[1], &to->latitude, &to->longitude))
        return usageError(QStringLiteral("coordinata di arrivo non valida: %1").arg(args[1]));
    return 0;
}

bool parseLatLon(const QString &text, double *lat, double *lon)
{
    // Exactly one comma is allowed, so decimals need a point: "45,07,7,68" splits into four parts
    // and fails. The outputs are written only on success.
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
    // Widgets are only needed by render-map; without a display use the offscreen platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("trevalo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TREVALO_VERSION));

    QStringList args = app.arguments().mid(1);
    CliContext ctx;
    // Global options stand before the subcommand.
    while (!args.isEmpty() && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        // Handled before the value check because --help takes no value.
        if (option == QLatin1String("--help")) {
            printHelp();
            return 0;
        }
        if (args.isEmpty())
            return Cli::usageError(QStringLiteral("manca il valore di %1").arg(option));
        const QString value = args.takeFirst();
        if (option == QLatin1String("--deployment")) {
            ctx.deploymentPath = value;
        } else if (option == QLatin1String("--lang")) {
            if (value != QLatin1String("it") && value != QLatin1String("en"))
                return Cli::usageError(QStringLiteral("--lang vuole it oppure en"));
            ctx.lang = value;
        } else {
            return Cli::usageError(QStringLiteral("opzione sconosciuta %1").arg(option));
        }
    }
    if (args.isEmpty()) {
        printHelp();
        return 2;
    }
    const QString name = args.takeFirst();
    auto it = registry().find(name);
    if (it == registry().end())
        return Cli::usageError(QStringLiteral("comando sconosciuto \"%1\" (trevalo-cli --help)").arg(name));

    QString error;
    auto deployment = DeploymentConfig::loadEffective(ctx.deploymentPath, &error);
    if (!deployment)
        return Cli::failure(QStringLiteral("configurazione non valida: ") + error);
    // Must come before the command runs: the screenshot code, for one, copies
    // DeploymentConfig::current() when it starts.
    DeploymentConfig::setCurrent(*deployment);

    ctx.args = args;
    ctx.env = ServiceEnv::production();
    // --lang holds for this run only; the user's saved preference is left as it is.
    if (!ctx.lang.isEmpty())
        LocalizationManager::sharedManager().setLanguageOverride(ctx.lang);
    return it->second.run(ctx);
}
