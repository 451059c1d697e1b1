#pragma once

class UserDefaults;
class Clock;
class Paths;
class NotificationCenter;
class HostLimiter;
struct DeploymentConfig;

// The platform pieces every service is built with. Production wiring uses the process-wide
// ones; tests build their own (tests/common/testenv.h).
struct ServiceEnv {
    UserDefaults *defaults = nullptr;
    Clock *clock = nullptr;
    Paths *paths = nullptr;
    const DeploymentConfig *deployment = nullptr;
    NotificationCenter *notifications = nullptr;
    // Shared by the HTTP sessions of the services (holds, pacing, per-host caps); null means
    // HostLimiter::shared().
    HostLimiter *hostLimiter = nullptr;

    static ServiceEnv production();
};
