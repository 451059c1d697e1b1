#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QStringList>

class TestEnv;

// One run of trevalo-cli as a child process.
struct CliRun {
    int status = -1; // exit status; -1 when it crashed or did not end in time
    QByteArray out;
    QByteArray err;

    // Standard output as one JSON object (empty when it is not one).
    QJsonObject json() const;
};

// The child's environment: the TestEnv's deployment file, private XDG dirs (no user file is
// touched), the offscreen platform and the C locale (English messages).
QProcessEnvironment cliEnvironment(const TestEnv &env);

// Runs trevalo-cli with `args` and waits for it (killed after timeoutMs).
CliRun runCli(const TestEnv &env, const QStringList &args, int timeoutMs = 60000);
