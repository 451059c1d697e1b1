#pragma once

#include <QByteArray>
#include <QString>

// Empty when `userAgent` reads "Trevalo/VERSION (Linux; ARCH; COMPONENT) Qt/QTVERSION" with this
// build's version (or `version` when given), architecture and Qt, and `component`; otherwise
// what differs.
QString userAgentMismatch(const QByteArray &userAgent, const QString &component, const QString &version = QString());
