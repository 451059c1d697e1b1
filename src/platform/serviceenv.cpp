/*
 * Bundles pointers to the process-wide platform objects; building it calls Paths::standard(), so
 * Paths::setStandard has to come before it.
 */
#include "platform/serviceenv.h"

#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/userdefaults.h"

ServiceEnv ServiceEnv::production()
{
    return ServiceEnv{&UserDefaults::standard(), &Clock::system(), &Paths::standard(), &DeploymentConfig::current(),
                      &NotificationCenter::defaultCenter(), &HostLimiter::shared()};
}
