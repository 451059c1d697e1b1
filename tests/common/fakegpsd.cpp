/*
 * Plays the server side of gpsd's line protocol for one or more clients. A new connection is
 * greeted with VERSION; once it sends ?WATCH it gets the DEVICES and WATCH lines and joins
 * m_watchers, and from then on send() reaches it. Clients that have not asked to watch receive
 * nothing from send(), so a test should wait for watcherCount() to rise first. deviceLine() and
 * tpv() build the JSON to send.
 */
#include "common/fakegpsd.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

FakeGPSD::FakeGPSD(QObject *parent) : QObject(parent)
{
    devicesLine = "{\"class\":\"DEVICES\",\"devices\":[" + deviceLine("/dev/ttyACM0", "u-blox") + "]}";
    m_server = new QTcpServer(this);
    m_server->listen(QHostAddress::LocalHost, 0);
    // Port 0 lets the system choose; the number is kept because restart() must reopen the same
    // one.
    m_port = m_server->serverPort();
    connect(m_server, &QTcpServer::newConnection, this, &FakeGPSD::accept);
}

FakeGPSD::~FakeGPSD()
{
    dropClients();
}

GPSDEndpoint FakeGPSD::endpoint() const
{
    GPSDEndpoint e;
    e.host = QStringLiteral("127.0.0.1");
    e.port = m_port;
    return e;
}

int FakeGPSD::watcherCount() const
{
    int n = 0;
    for (const auto &w : m_watchers)
        n += w && w->state() == QAbstractSocket::ConnectedState;
    return n;
}

void FakeGPSD::accept()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *client = m_server->nextPendingConnection()) {
        ++m_connectionCount;
        m_clients << client;
        if (greets)
            client->write("{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"3.22\",\"proto_major\":3,\"proto_minor\":14}\r\n");
        connect(client, &QTcpSocket::readyRead, this, [this, client] {
            const QByteArray bytes = client->readAll();
            m_received += bytes;
            // A repeated ?WATCH must not add the client twice, or it would get each later line
            // twice.
            if (greets && bytes.contains("?WATCH={\"enable\":true") && !m_watchers.contains(client)) {
                m_watchers << client;
                client->write(devicesLine + "\r\n");
                client->write("{\"class\":\"WATCH\",\"enable\":true,\"json\":true,\"nmea\":false}\r\n");
            }
        });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    }
}

void FakeGPSD::send(const QByteArray &line)
{
    sendRaw(line + "\r\n");
}

void FakeGPSD::sendRaw(const QByteArray &bytes)
{
    for (const auto &w : std::as_const(m_watchers)) {
        if (w)
            w->write(bytes);
    }
}

void FakeGPSD::dropClients()
{
    for (const auto &c : std::as_const(m_clients)) {
        if (c)
            c->disconnectFromHost();
    }
    m_clients.clear();
    m_watchers.clear();
}

void FakeGPSD::stop()
{
    dropClients();
    m_server->close();
}

bool FakeGPSD::restart()
{
    // listen() fails on a server that is already listening, so stop() comes first.
    return m_server->listen(QHostAddress::LocalHost, m_port);
}

QByteArray FakeGPSD::deviceLine(const QByteArray &path, const QByteArray &driver, bool active)
{
    return "{\"class\":\"DEVICE\",\"path\":\"" + path + "\",\"driver\":\"" + driver + "\",\"activated\":"
        + (active ? QByteArray("\"2026-01-02T10:00:00.000Z\"") : QByteArray("0")) + ",\"native\":0,\"bps\":9600}";
}

QByteArray FakeGPSD::tpv(double lat, double lon, double speed, double track, int mode, const QByteArray &path)
{
    // Fixed decimals keep the position fine enough: by default number() keeps six significant
    // digits, and 45.0703393 would become 45.0703.
    return "{\"class\":\"TPV\",\"device\":\"" + path + "\",\"mode\":" + QByteArray::number(mode)
        + ",\"time\":\"2026-01-02T10:00:00.000Z\",\"lat\":" + QByteArray::number(lat, 'f', 9) + ",\"lon\":"
        + QByteArray::number(lon, 'f', 9) + ",\"altMSL\":120.5,\"eph\":4.2,\"epv\":9.1,\"track\":"
        + QByteArray::number(track, 'f', 4) + ",\"speed\":" + QByteArray::number(speed, 'f', 3) + "}";
}
