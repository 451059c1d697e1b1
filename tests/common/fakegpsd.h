#pragma once

#include "positioning/locationsource.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>

class QTcpServer;
class QTcpSocket;

// A gpsd of the test's own on 127.0.0.1 and a free port, on the test's thread: it greets every
// client as gpsd does, answers ?WATCH with its receivers, then sends the lines the test gives.
class FakeGPSD : public QObject {
public:
    explicit FakeGPSD(QObject *parent = nullptr);
    ~FakeGPSD() override;

    quint16 port() const { return m_port; }
    GPSDEndpoint endpoint() const;

    // gpsd's DEVICES line in answer to ?WATCH: one u-blox on /dev/ttyACM0 unless the test sets it.
    QByteArray devicesLine;
    bool greets = true;  // false: accepts and says nothing, as a stranger on gpsd's port would

    int connectionCount() const { return m_connectionCount; }
    int watcherCount() const;
    QByteArray received() const { return m_received; } // everything clients sent

    // One line to every watching client ("\r\n" added).
    void send(const QByteArray &line);
    void sendRaw(const QByteArray &bytes);
    // Closes every client connection; the port keeps listening.
    void dropClients();
    // Stops listening (the port refuses), and listens again on the same port.
    void stop();
    bool restart();

    static QByteArray deviceLine(const QByteArray &path, const QByteArray &driver, bool active = true);
    static QByteArray tpv(double lat, double lon, double speed = 12.5, double track = 90.0, int mode = 3,
                          const QByteArray &path = "/dev/ttyACM0");

private:
    void accept();

    QTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    int m_connectionCount = 0;
    QList<QPointer<QTcpSocket>> m_clients;
    QList<QPointer<QTcpSocket>> m_watchers;
    QByteArray m_received;
};
