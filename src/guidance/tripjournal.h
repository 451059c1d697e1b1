#pragma once

#include <QFile>
#include <QJsonObject>
#include <QString>

class Clock;

// The trip journal (--journal FILE): one JSON object a line, appended, each with "t" (seconds
// since the journal was opened, 3 decimals) and "event", then the event's own fields. Written
// and flushed line by line so that a crash keeps everything up to it.
class TripJournal {
public:
    explicit TripJournal(Clock &clock);
    bool open(const QString &path, QString *error);
    bool isOpen() const { return m_file.isOpen(); }
    void record(const QString &event, const QJsonObject &fields = {});
    // The line `record` writes, for tests.
    QByteArray line(double t, const QString &event, const QJsonObject &fields) const;

private:
    Clock &m_clock;
    double m_start = 0.0;
    QFile m_file;
};
