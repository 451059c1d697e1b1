/*
 * Checks a User-Agent header in two stages: its overall form first, then each captured field
 * against this build, so that a failing test can show what is wrong.
 */
#include "common/useragent.h"

#include <QRegularExpression>
#include <QSysInfo>

QString userAgentMismatch(const QByteArray &userAgent, const QString &component, const QString &version)
{
    // Anchored at both ends, so extra text before or after counts as a wrong form.
    static const QRegularExpression form(
        QStringLiteral(R"(^Trevalo/([0-9]+\.[0-9]+\.[0-9]+) \(Linux; ([^;()]+); ([A-Za-z]+)\) Qt/([0-9]+\.[0-9]+\.[0-9]+)$)"));
    const QString text = QString::fromUtf8(userAgent);
    const auto m = form.match(text);
    if (!m.hasMatch())
        return QStringLiteral("not of the form: \"%1\"").arg(text);
    const QString expectedVersion = version.isEmpty() ? QStringLiteral(TREVALO_VERSION) : version;
    // Differences are gathered, not returned one at a time; an empty list joins to the empty
    // string that means a match.
    QStringList wrong;
    if (m.captured(1) != expectedVersion)
        wrong << QStringLiteral("version %1, not %2").arg(m.captured(1), expectedVersion);
    if (m.captured(2) != QSysInfo::buildCpuArchitecture())
        wrong << QStringLiteral("architecture %1, not %2").arg(m.captured(2), QSysInfo::buildCpuArchitecture());
    if (m.captured(3) != component)
        wrong << QStringLiteral("component %1, not %2").arg(m.captured(3), component);
    // qVersion() is the Qt loaded at run time, which may differ from the one compiled against.
    if (m.captured(4) != QLatin1String(qVersion()))
        wrong << QStringLiteral("Qt %1, not %2").arg(m.captured(4), QLatin1String(qVersion()));
    return wrong.join(QStringLiteral("; "));
}
