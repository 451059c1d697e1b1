#pragma once

#include "platform/mainqueue.h"
#include "platform/serviceenv.h"
#include "positioning/gpspayloadpipeline.h"

#include <QString>
#include <atomic>
#include <memory>
#include <optional>

class QThread;

inline constexpr char kNetworkGPSDidReceiveUpdateNotification[] = "NetworkGPSDidReceiveUpdateNotification";
inline constexpr char kPrefGPSPort[] = "GPS_Port";
inline constexpr char kPrefGPSTCPHost[] = "GPS_TCP_Host";
inline constexpr char kPrefGPSIsDualMode[] = "GPS_IsDualMode";
inline constexpr char kPrefGPSIsTCPClientMode[] = "GPS_IsTCPClientMode";

// Receives the receiver's fixes on the main thread. Held weakly: a delegate that is destroyed
// is no longer called.
class NetworkGPSReceiverDelegate {
public:
    virtual ~NetworkGPSReceiverDelegate() = default;
    virtual void networkGPSDidUpdateLocation(const LocationFix &location, double heading) = 0;
    // The same fix with its sender and stream type, for tools that print them.
    virtual void networkGPSDidDeliverFix(const NetworkGPSFix &) {}

private:
    friend class NetworkGPSReceiver;
    Lifetime m_lifetime;
};

// Position reports from a phone on the local network: UDP datagrams, a TCP client connection,
// or both at once. Starts, stops and settings are for the main thread; lines are parsed on the
// transport threads and fixes handed to the main thread.
class NetworkGPSReceiver {
public:
    // Pause lengths of the TCP worker, in milliseconds.
    struct TCPTimings {
        int afterSocketFailureMs = 3000;
        int connectRetryStepMs = 1000;
        int connectRetrySteps = 4;
        int afterDisconnectMs = 3000;
        int readTimeoutMs = 4000;
    };

    explicit NetworkGPSReceiver(ServiceEnv env);
    ~NetworkGPSReceiver();
    NetworkGPSReceiver(const NetworkGPSReceiver &) = delete;
    NetworkGPSReceiver &operator=(const NetworkGPSReceiver &) = delete;

    static NetworkGPSReceiver &sharedReceiver();

    NetworkGPSReceiverDelegate *delegate() const;
    void setDelegate(NetworkGPSReceiverDelegate *delegate);

    bool isRunning() const { return m_isRunning; }
    int port() const { return m_port; }
    void setPort(int port) { m_port = port; }
    QString tcpHost() const { return m_tcpHost; }
    void setTcpHost(const QString &host) { m_tcpHost = host; }
    bool isTCPClientMode() const { return m_isTCPClientMode; }
    void setIsTCPClientMode(bool on) { m_isTCPClientMode = on; }
    bool isDualMode() const { return m_isDualMode; }
    void setIsDualMode(bool on) { m_isDualMode = on; }

    quint32 packetsReceivedCount() const { return m_pipeline.packetsReceivedCount(); }
    std::optional<double> lastPacketTimestamp() const { return m_pipeline.counters().lastPacketTimestamp; }
    QString lastSenderIP() const { return m_pipeline.counters().lastSenderIP; }
    QString lastStreamType() const { return m_pipeline.counters().lastStreamType; }
    std::optional<LocationFix> lastLocation() const { return m_pipeline.lastLocation(); }
    NetworkGPSCounters counters() const { return m_pipeline.counters(); }

    // Diagnostics: the open sockets, -1 when closed.
    int udpSocket() const { return m_udpSocket; }
    int tcpSocket() const { return m_tcpSocket.load(); }
    // True while a TCP worker runs (connecting, reading or pausing).
    bool isTCPWorkerActive() const { return m_tcpWorkerActive.load(); }
    // True while the TCP worker waits because no local interface is on the host's network.
    bool isTCPWaitingForNetwork() const { return m_tcpWaitingForNetwork.load(); }

    void startWithSavedSettings();
    void startDualReceiverOnHost(const QString &host, int port);
    void connectToTCPServer(const QString &host, int port);
    void startListeningOnPort(int port);
    void stopListening();
    void saveSettings();

    // IPv4 address of the Wi-Fi interface named by the deployment settings, or "Disconnesso".
    QString localIPAddress() const;
    // The presumed gateway of that interface: (address AND mask) with the lowest bit set.
    static QString defaultGatewayIP();
    static QString defaultGatewayIP(const QString &interfaceName);
    // The host correction of startWithSavedSettings: the phone is presumed to be the gateway
    // unless the host lies in the gateway's /24 network.
    static QString correctedTCPHost(const QString &host, const QString &gateway);

    void processReceivedPayload(QByteArrayView line, const QString &senderIP = QString(),
                                const QString &streamType = QString())
    {
        m_pipeline.processReceivedPayload(line, senderIP, streamType);
    }
    std::optional<LocationFix> parseNMEASentence(QByteArrayView line, double *outHeading)
    {
        return m_pipeline.parseNMEASentence(line, outHeading);
    }
    std::optional<LocationFix> parseJSONPayload(QByteArrayView line, double *outHeading) const
    {
        return m_pipeline.parseJSONPayload(line, outHeading);
    }
    std::optional<LocationFix> parseCSVPayload(QByteArrayView line, double *outHeading) const
    {
        return m_pipeline.parseCSVPayload(line, outHeading);
    }
    static double calculateHeadingFrom(const Coordinate &from, const Coordinate &to)
    {
        return GPSPayloadPipeline::calculateHeadingFrom(from, to);
    }

    void setTCPTimings(const TCPTimings &timings) { m_timings = timings; }
    // The label of the TCP worker's serial thread.
    static QString tcpQueueLabel();

private:
    class SerialQueue;
    struct UDPReader;

    void readSettings();
    void openUDPSocket();
    void closeUDPSocket();
    void startTCPWorker();
    void runTCPWorker(quint64 generation, const QString &host, int port, TCPTimings timings);
    void handleTCPBytes(QByteArray &buffer, bool &discarding, const QString &host);
    bool tcpWorkerCurrent(quint64 generation) const { return m_tcpGeneration.load() == generation; }
    // Sleeps until `ms` passed or the worker's start was superseded; false when superseded.
    bool tcpPause(quint64 generation, int ms);
    void deliverOnMainThread(const NetworkGPSFix &fix);

    ServiceEnv m_env;
    GPSPayloadPipeline m_pipeline;
    NetworkGPSReceiverDelegate *m_delegate = nullptr;
    std::optional<Receiver> m_delegateReceiver; // the delegate is held weakly
    Lifetime m_lifetime;

    bool m_isRunning = false;
    int m_port = 8888;
    QString m_tcpHost;
    bool m_isTCPClientMode = false;
    bool m_isDualMode = true;
    TCPTimings m_timings;

    int m_udpSocket = -1;
    std::unique_ptr<UDPReader> m_udpReader;

    std::atomic<int> m_tcpSocket{-1};
    std::atomic<bool> m_tcpWorkerActive{false};
    std::atomic<bool> m_tcpWaitingForNetwork{false};
    std::atomic<quint64> m_tcpGeneration{0};
    int m_tcpWakeFd = -1;
    std::unique_ptr<SerialQueue> m_tcpQueue;
};
