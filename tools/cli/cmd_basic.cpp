/*
 * Prints the version, or the settings in force as JSON. Each command registers itself through a
 * static object at the end.
 */
#include "clicommand.h"

#include "platform/deploymentconfig.h"
#include "platform/paths.h"

#include <QJsonObject>

namespace {
int runVersion(CliContext &)
{
    Cli::out(QStringLiteral("trevalo %1").arg(QStringLiteral(TREVALO_VERSION)));
    return 0;
}

int runConfig(CliContext &ctx)
{
    if (!ctx.args.isEmpty())
        return Cli::usageError(Cli::text("config non vuole argomenti", "config takes no arguments"));
    QString used;
    QString error;
    // Called only to learn which file is used; the printed settings come from the context's own
    // deployment.
    DeploymentConfig::loadEffective(ctx.deploymentPath, &error, &used);
    QJsonObject root = ctx.env.deployment->toJson(true);
    Cli::printJson(QJsonDocument(root));
    // Goes to stderr so that stdout holds nothing but the JSON and can be piped.
    Cli::err(Cli::text("file di configurazione: %1", "deployment file: %1").arg(used.isEmpty() ? Cli::text("(valori predefiniti)", "(defaults)") : used));
    return 0;
}

CliCommand versionCommand("version", "", "stampa la versione", "prints the version", runVersion);
CliCommand configCommand("config", "", "stampa la configurazione effettiva (JSON, chiavi mascherate)",
                           "prints the settings in force (JSON, keys masked)", runConfig);
} // namespace
