#pragma once

#include "platform/coordinate.h"
#include "platform/serviceenv.h"

#include <QJsonDocument>
#include <QString>
#include <QStringList>
#include <functional>

// What a subcommand gets: its own arguments (after the subcommand name), the global options
// already applied, and the production service environment.
struct CliContext {
    QStringList args;
    QString lang; // "it", "en" or empty (the saved preference)
    QString deploymentPath;
    ServiceEnv env;
};

using CliFunction = std::function<int(CliContext &)>;

// Subcommands register themselves from their own file, with their summary in both languages:
//   static CliCommand routeCommand("route", "FROM TO [--title T] ...", "calcola gli itinerari",
//                                  "computes the routes", runRoute);
struct CliCommand {
    CliCommand(const char *name, const char *usage, const char *summaryItalian, const char *summaryEnglish, CliFunction run);
};

namespace Cli {
// The tool's own words (help, usage, errors) are Italian or English: --lang when given, else
// the system locale. Set once in main before any command runs.
void setItalian(bool italian);
bool isItalian();
// The Italian or the English text, by that language.
QString text(const char *italian, const char *english);

// Standard output / standard error, UTF-8, one call per line or document.
void out(const QString &text);
void err(const QString &text);
void printJson(const QJsonDocument &doc, bool compact = false);
// Error message to stderr, returns the exit status 2 (usage) or 1 (failure).
int usageError(const QString &message);
int failure(const QString &message);

// Runs the event loop until `start`'s `done(status)` is called; returns that status.
int runUntilDone(const std::function<void(std::function<void(int)> done)> &start);

// Option parsing helpers over ctx.args: "--name value".
bool takeFlag(QStringList &args, const QString &name);
std::optional<QString> takeOption(QStringList &args, const QString &name);
// Every value of a repeatable option.
QStringList takeAll(QStringList &args, const QString &name);
// "lat,lon" → coordinate; false when malformed or out of range.
bool parseLatLon(const QString &text, double *lat, double *lon);
// Exactly two arguments FROM TO as lat,lon; 0, or the usage-error status already reported.
int takeFromTo(const QStringList &args, const QString &command, Coordinate *from, Coordinate *to);
} // namespace Cli
