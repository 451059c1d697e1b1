#pragma once

#include "common/jsonlines.h"
#include "platform/speechsynthesizer.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonObject>
#include <QUdpSocket>

// Pieces the whole-application tests share.

// Records what it is asked to say and is done at once, so no sentence waits for another.
class InstantSynthesizer final : public SpeechSynthesizer {
public:
    void speak(const SpeechUtterance &u) override { texts << u.text; }
    void stopSpeaking() override {}
    bool isSpeaking() const override { return false; }
    QStringList texts;
};

inline quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

inline QList<QJsonObject> readJournal(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? jsonLines(f.readAll()) : QList<QJsonObject>{};
}
