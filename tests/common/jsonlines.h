#pragma once

#include <QByteArray>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

// Event streams of one JSON object a line (trevalo-cli track, the trip journal).
inline QList<QJsonObject> jsonLines(const QByteArray &text)
{
    QList<QJsonObject> lines;
    for (const QByteArray &line : text.split('\n')) {
        if (line.isEmpty())
            continue;
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &pe);
        if (pe.error != QJsonParseError::NoError || !doc.isObject()) {
            qWarning() << "not a JSON line:" << line;
            return {};
        }
        lines << doc.object();
    }
    return lines;
}

// The lines whose "event" is `kind`, in order.
inline QList<QJsonObject> events(const QList<QJsonObject> &lines, const QString &kind)
{
    QList<QJsonObject> found;
    for (const QJsonObject &o : lines) {
        if (o.value(QStringLiteral("event")).toString() == kind)
            found << o;
    }
    return found;
}
