/*
 * Formats log lines and hands them to one process-wide sink, or to stderr when none is set, and
 * offers helpers that hide secrets before text is logged. A single mutex guards the sink and stays
 * held while it runs, so lines from several threads do not mix, and a sink must not itself call
 * line or setSink.
 */
#include "platform/log.h"

#include <QMutex>
#include <QUrlQuery>
#include <cstdio>

namespace Log {

namespace {
QMutex &sinkMutex()
{
    // Built on first use, so logging also works while other files' globals are being initialised.
    static QMutex m;
    return m;
}
Sink &currentSink()
{
    static Sink s;
    return s;
}

// Matches parts of names, except "auth", which must be the whole name so that "author" stays
// readable.
bool isSecretName(const QString &name)
{
    const QString n = name.toLower();
    return n.contains(QLatin1String("key")) || n.contains(QLatin1String("token")) || n.contains(QLatin1String("secret"))
        || n.contains(QLatin1String("password")) || n == QLatin1String("auth") || n.contains(QLatin1String("signature"));
}
} // namespace

void line(const char *className, const QString &message)
{
    const QString text = QStringLiteral("[%1] %2").arg(QLatin1String(className), message);
    QMutexLocker lock(&sinkMutex());
    if (currentSink()) {
        currentSink()(text);
        return;
    }
    const QByteArray bytes = text.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
    std::fflush(stderr);
}

void setSink(Sink sink)
{
    QMutexLocker lock(&sinkMutex());
    currentSink() = std::move(sink);
}

QString redactedUrl(const QUrl &url)
{
    QUrl copy = url;
    if (!copy.password().isEmpty())
        copy.setPassword(QStringLiteral("***"));
    if (copy.hasQuery()) {
        QUrlQuery query(copy);
        // Items are read and put back encoded, so an escaped "&" inside a value does not turn into
        // a separator.
        auto items = query.queryItems(QUrl::FullyEncoded);
        for (auto &item : items) {
            if (isSecretName(item.first))
                item.second = QStringLiteral("***");
        }
        query.setQueryItems(items);
        copy.setQuery(query);
    }
    return copy.toString(QUrl::FullyEncoded);
}

QString maskedSecret(const QString &secret)
{
    if (secret.isEmpty())
        return QString();
    return QStringLiteral("<chiave di %1 caratteri>").arg(secret.size());
}

} // namespace Log
