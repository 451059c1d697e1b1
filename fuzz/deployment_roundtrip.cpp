// A deployment file that loads, written back (as `trevalo-cli config` shows it), loads the same.
#include "fuzzsupport.h"

#include "platform/deploymentconfig.h"

#include <QJsonDocument>
#include <QJsonObject>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString error;
    const auto config = DeploymentConfig::loadFile(fuzz::writeScratch(QStringLiteral("deployment.json"), fuzz::bytes(data, size)), &error);
    if (!config)
        return 0;
    // The comparison is between two toJson results and not with the input's bytes, so spacing or
    // key order in the input cannot fail the check.
    const QJsonObject written = config->toJson(false);
    const QString path = fuzz::writeScratch(QStringLiteral("written.json"), QJsonDocument(written).toJson());
    const auto again = DeploymentConfig::loadFile(path, &error);
    // Printed before the check, because FUZZ_CHECK aborts and names only its condition, not the
    // reason the reader gave.
    if (!again)
        std::fprintf(stderr, "rilettura rifiutata: %s\n", qPrintable(error));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->toJson(false) == written);
    return 0;
}
