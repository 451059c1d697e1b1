/*
 * Registers two small commands, one printing the program's version and one the configuration in
 * effect.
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
        return Cli::usageError(QStringLiteral("config non vuole argomenti"));
    QString used;
    QString error;
    // Called for the path it leaves in used; the values printed come from ctx.env.
    DeploymentConfig::loadEffective(ctx.deploymentPath, &error, &used);
    QJsonObject root = ctx.env.deployment->toJson(true);
    Cli::printJson(QJsonDocument(root));
    // Goes to standard error so that standard output holds nothing but the JSON.
    Cli::err(QStringLiteral("file di configurazione: %1").arg(used.isEmpty() ? QStringLiteral("(valori predefiniti)") : used));
    return 0;
}

CliCommand versionCommand("version", "", "stampa la versione", runVersion);
CliCommand configCommand("config", "", "stampa la configurazione effettiva (JSON, chiavi mascherate)", runConfig);
} // namespace
