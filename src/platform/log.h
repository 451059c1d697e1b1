#pragma once

#include <QString>
#include <QUrl>
#include <functional>

// One line per event to standard error: "[Class] message".
namespace Log {

void line(const char *className, const QString &message);

// Replaces the sink (tests capture lines); an empty function restores stderr.
using Sink = std::function<void(const QString &line)>;
void setSink(Sink sink);

// The URL with credentials and key-like query values replaced by "***".
QString redactedUrl(const QUrl &url);
// A secret shown as its length only, e.g. "<chiave di 32 caratteri>".
QString maskedSecret(const QString &secret);

} // namespace Log
