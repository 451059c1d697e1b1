#pragma once

#include "platform/geo.h"
#include "platform/mainqueue.h"
#include "platform/networkinterfaces.h"
#include "positioning/networkgpsreceiver.h"

#include <QByteArray>
#include <QTcpServer>
#include <QUdpSocket>
#include <vector>

namespace gpstest {

// Points `meters` east of a fixed origin, as the phone would send them.
inline Coordinate pointAt(double meters)
{
    return geo::destinationPoint({45.0, 7.6}, 90.0, meters);
}

inline QByteArray csvAt(double meters)
{
    const Coordinate c = pointAt(meters);
    return QByteArray::number(c.latitude, 'f', 8) + ',' + QByteArray::number(c.longitude, 'f', 8);
}

inline QByteArray jsonAt(double meters, const QByteArray &extra = QByteArray())
{
    const Coordinate c = pointAt(meters);
    return "{\"lat\":" + QByteArray::number(c.latitude, 'f', 8) + ",\"lon\":" + QByteArray::number(c.longitude, 'f', 8) + extra
        + "}";
}

inline QByteArray rmcAt(double meters)
{
    const Coordinate c = pointAt(meters);
    const int lonDeg = int(c.longitude);
    const double lonMin = (c.longitude - lonDeg) * 60.0;
    return QByteArray("$GPRMC,120000,A,4500.00000,N,") + QString::asprintf("%03d%08.5f", lonDeg, lonMin).toLatin1()
        + ",E,10.0,90.0,181226,,";
}

// The position index of a delivered fix (metres east of the origin).
inline double metersOf(const LocationFix &fix)
{
    return geo::distance({45.0, 7.6}, fix.coordinate);
}

// The injected interface list: loopback only, so the computed gateway is 127.0.0.1.
inline void injectLoopback()
{
    NetworkInterfaces::setProvider([] {
        InterfaceAddress lo;
        lo.name = QStringLiteral("lo");
        lo.address = QHostAddress(QStringLiteral("127.0.0.1"));
        lo.netmask = QHostAddress(QStringLiteral("255.0.0.0"));
        lo.isUp = true;
        lo.isLoopback = true;
        return QList<InterfaceAddress>{lo};
    });
}

struct Recorder : NetworkGPSReceiverDelegate {
    std::vector<NetworkGPSFix> fixes;
    std::vector<double> headings;
    bool allOnMainThread = true;
    void networkGPSDidUpdateLocation(const LocationFix &, double heading) override
    {
        headings.push_back(heading);
        allOnMainThread = allOnMainThread && MainQueue::isMainThread();
    }
    void networkGPSDidDeliverFix(const NetworkGPSFix &fix) override { fixes.push_back(fix); }
};

// A loopback TCP port that nothing listens on right now.
inline quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// A loopback UDP port that nothing listens on right now.
inline quint16 freeUdpPort()
{
    QUdpSocket probe;
    probe.bind(QHostAddress::LocalHost, 0);
    return probe.localPort();
}

inline void sendDatagram(quint16 port, const QByteArray &bytes)
{
    QUdpSocket s;
    s.writeDatagram(bytes, QHostAddress::LocalHost, port);
}

} // namespace gpstest
