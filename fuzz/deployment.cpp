// The deployment file (--deployment FILE, $TREVALO_DEPLOYMENT or the installed one).
#include "fuzzsupport.h"

#include "platform/deploymentconfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QString error;
    if (!DeploymentConfig::loadFile(fuzz::writeScratch(QStringLiteral("deployment.json"), fuzz::bytes(data, size)), &error))
        FUZZ_CHECK(!error.isEmpty());
    return 0;
}
