/*
 * Builds each JSON line by splicing compact Qt fragments and appends it to a file, timed against
 * the media clock reading that a successful open takes.
 */
#include "guidance/tripjournal.h"

#include "platform/clock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>

TripJournal::TripJournal(Clock &clock) : m_clock(clock), m_start(clock.mediaTime()) {}

bool TripJournal::open(const QString &path, QString *error)
{
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        if (error)
            *error = m_file.errorString();
        return false;
    }
    m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Replaces the constructor's reading; a file appended to over several runs therefore has "t"
    // starting again near 0 at each open.
    m_start = m_clock.mediaTime();
    return true;
}

QByteArray TripJournal::line(double t, const QString &event, const QJsonObject &fields) const
{
    // "t" and "event" lead every line; QJsonObject would sort them among the fields.
    const QByteArray name = QJsonDocument(QJsonArray{event}).toJson(QJsonDocument::Compact); // ["name"]
    QByteArray out = "{\"t\":" + QByteArray::number(std::max(0.0, t), 'f', 3) + ",\"event\":" + name.mid(1, name.size() - 2);
    const QByteArray rest = QJsonDocument(fields).toJson(QJsonDocument::Compact);
    // An empty object is just "{}", 2 bytes, and adds no comma; {"a":1} becomes ,"a":1 and the
    // brace below closes it.
    if (rest.size() > 2)
        out += ',' + rest.mid(1, rest.size() - 2);
    out += "}\n";
    return out;
}

void TripJournal::record(const QString &event, const QJsonObject &fields)
{
    // Without a successful open, events are dropped silently, so callers need no check.
    if (!m_file.isOpen())
        return;
    m_file.write(line(m_clock.mediaTime() - m_start, event, fields));
    m_file.flush();
}
