#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

// One replay through a real gpsd: gpsfake starts gpsd on a private loopback port (gpsd listens
// on loopback only and reads nothing but gpsfake's pseudo-terminal) and feeds it the log one
// sentence per line the test lets through (-i), so nothing is fed before every client watches.
// gpspipe -w is the reference client. Only processes this object started are ever ended.
class GpsfakeRun {
public:
    // Empty when gpsd, gpsfake and gpspipe are installed, else what is missing.
    static QString missingTools();

    // `workDir` holds gpsfake's control socket and the copies of the logs.
    explicit GpsfakeRun(QString workDir);
    ~GpsfakeRun();
    GpsfakeRun(const GpsfakeRun &) = delete;
    GpsfakeRun &operator=(const GpsfakeRun &) = delete;

    // Starts gpsfake on `port` with the lines of `log` and waits (bounded) until gpsd listens.
    // gpsfake reads a log as text only when its first sentence is clean NMEA: the copy it gets
    // starts with one $GPTXT sentence, which gpsd reports nowhere.
    bool start(const QByteArray &log, quint16 port);
    // gpspipe -w on the same port; true once gpsd has answered its watch.
    bool startPipe();
    // Lets `lines` more sentences of the log through; feedAll() the rest.
    void feed(int lines);
    void feedAll();
    // gpsfake ends gpsd a second after the last sentence; true when both it and gpspipe ended.
    bool waitFinished(int timeoutMs = 20000);
    // Kills the gpsd that gpsfake started (a crash), then gpsfake itself.
    bool killGpsd();

    // The addresses on which something listens on TCP `port` in this network namespace.
    static QStringList listeningAddresses(quint16 port);
    // The devices gpsd has open (/dev/...).
    QStringList gpsdDevices() const;

    // gpspipe's reports of the run, one object per line.
    QList<QJsonObject> pipeReports() const;
    QString gpsfakeErrors() const;
    quint16 port() const { return m_port; }

private:
    qint64 gpsdPid() const;
    void stopAll();
    void removeSharedMemory();

    QString m_dir;
    quint16 m_port = 0;
    int m_lines = 0;
    std::unique_ptr<QProcess> m_gpsfake;
    std::unique_ptr<QProcess> m_pipe;
    QByteArray m_pipeOut;
    QByteArray m_fakeOut;
};
