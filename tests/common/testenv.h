#pragma once

#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/httpsession.h"
#include "platform/notificationcenter.h"
#include "platform/paths.h"
#include "platform/serviceenv.h"
#include "platform/userdefaults.h"

#include <QStringList>
#include <QTemporaryDir>
#include <memory>

// Everything a service needs, private to one test: a temp dir with fresh defaults and caches,
// a fake clock, an own notification center, and a loopback deployment.
class TestEnv {
public:
    // All service addresses point at `baseUrl` (a fixture server), or at a closed loopback port.
    explicit TestEnv(const QString &baseUrl = QString());

    ServiceEnv env();
    UserDefaults &defaults() { return *m_defaults; }
    FakeClock &clock() { return m_clock; }
    Paths &paths() { return *m_paths; }
    DeploymentConfig &deployment() { return m_deployment; }
    NotificationCenter &notifications() { return m_notifications; }
    // The test's own, on its fake clock.
    HostLimiter &hostLimiter() { return m_hostLimiter; }
    QString dir() const { return m_dir.path(); }
    // Flushes and re-reads the defaults file (as a restarted program would); the object stays the same.
    void reloadDefaults();

    // A deployment whose every address is `baseUrl` (loopback) and Wi-Fi interface "lo".
    static DeploymentConfig loopbackDeployment(const QString &baseUrl);
    // Writes the deployment as a JSON file in the temp dir and returns its path.
    QString writeDeploymentFile() const;
    // Writes `content` as the file `name` in the temp dir and returns its path.
    QString writeFile(const QString &name, const QByteArray &content) const;

private:
    QTemporaryDir m_dir;
    FakeClock m_clock;
    std::unique_ptr<Paths> m_paths;
    std::unique_ptr<UserDefaults> m_defaults;
    DeploymentConfig m_deployment;
    NotificationCenter m_notifications;
    HostLimiter m_hostLimiter{m_clock};
};

// Captures log lines for the life of the object.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QStringList lines() const;
    bool contains(const QString &fragment) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Path of a file under tests/fixtures.
QString fixturePath(const QString &relative);
// The bytes of a file under tests/fixtures; a missing one ends the test run.
QByteArray readFixture(const QString &relative);
// Path under ../shared (real data read in place); empty when that folder is absent.
QString sharedPath(const QString &relative);
