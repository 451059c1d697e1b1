/*
 * Runs the command-line tool as a child process that sees a private environment: cliEnvironment()
 * starts from the system's variables and overrides the ones that matter, and runCli() applies it,
 * waits and collects both output streams.
 */
#include "common/clirunner.h"

#include "common/testenv.h"

#include <QJsonDocument>
#include <QProcess>

QJsonObject CliRun::json() const
{
    return QJsonDocument::fromJson(out).object();
}

QProcessEnvironment cliEnvironment(const TestEnv &env)
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), env.dir() + QStringLiteral("/xdg-config"));
    e.insert(QStringLiteral("XDG_CACHE_HOME"), env.dir() + QStringLiteral("/xdg-cache"));
    e.insert(QStringLiteral("XDG_DATA_HOME"), env.dir() + QStringLiteral("/xdg-data"));
    e.insert(QStringLiteral("TREVALO_DEPLOYMENT"), env.writeDeploymentFile());
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The tool's own words follow the locale: the same one on every machine.
    for (const char *variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        e.remove(QString::fromLatin1(variable));
    e.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    return e;
}

CliRun runCli(const TestEnv &env, const QStringList &args, int timeoutMs)
{
    QProcess p;
    p.setProcessEnvironment(cliEnvironment(env));
    p.start(QStringLiteral(TREVALO_CLI_PATH), args);
    // A program that could not be started also ends up here, and is reported as -1 like a
    // time-out.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return {-1, p.readAllStandardOutput(), p.readAllStandardError()};
    }
    // The exit code means something only after a normal exit, so a crash becomes -1.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            p.readAllStandardError()};
}
