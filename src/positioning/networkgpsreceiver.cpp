/*
 * Receives position lines from a phone over UDP, TCP or both and feeds them to one parsing
 * pipeline. A dedicated thread reads datagrams, while a TCP worker runs as a job on a serial queue
 * and dials again after a failure. Accepted fixes leave the pipeline on the transport's thread and
 * are queued to the main thread, where the delegate is called before the notification is posted. A
 * start first stops what runs: the UDP thread is joined, whereas the TCP worker is only superseded
 * through a generation number and leaves at its next check. Wake-up descriptors cut the waits in
 * poll short.
 */
#include "positioning/networkgpsreceiver.h"

#include "platform/deploymentconfig.h"
#include "platform/log.h"
#include "platform/mainqueue.h"
#include "platform/networkinterfaces.h"
#include "platform/notificationcenter.h"
#include "platform/userdefaults.h"
#include "positioning/gpstext.h"

#include <QThread>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kDefaultPort = 8888;
constexpr const char *kAndroidHotspotGateway = "192.168.43.1";
constexpr int kReadLimit = 2047;
// A TCP line longer than this is no position report: it is dropped up to its line break.
constexpr qsizetype kMaxTCPLine = 4096;

const char *kClass = "NetworkGPSReceiver";

void wake(int fd)
{
    if (fd < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

// One read sets the eventfd counter back to zero, so several wakes collapse into one. Without it
// the next poll would return at once, again and again. The descriptor is non-blocking, so a drain
// with nothing pending returns too.
void drain(int fd)
{
    uint64_t value;
    [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof value);
}

bool validPort(int port)
{
    return port >= 1 && port <= 65535;
}
} // namespace

// A serial work queue on its own thread (dispatch_queue_create with a label).
class NetworkGPSReceiver::SerialQueue {
public:
    explicit SerialQueue(const QString &label)
    {
        m_thread.reset(QThread::create([this] { run(); }));
        m_thread->setObjectName(label);
        m_thread->start();
    }
    // Waits for the job in progress and drops the jobs still queued, since run() looks at
    // m_stopping before it takes a job. A job that does not return would block here, so the TCP
    // worker must be superseded first.
    ~SerialQueue()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_cv.notify_all();
        m_thread->wait();
    }
    void async(std::function<void()> job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        m_cv.notify_one();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                m_cv.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_stopping)
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // Runs without the lock, so async() can queue a new worker while the old one is still
            // busy.
            job();
        }
    }

    std::unique_ptr<QThread> m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
};

// The UDP read loop: a high-priority thread waiting on the socket and on a wake-up descriptor.
struct NetworkGPSReceiver::UDPReader {
    int socket = -1;
    int wakeFd = -1;
    std::unique_ptr<QThread> thread;
};

NetworkGPSReceiver::NetworkGPSReceiver(ServiceEnv env) : m_env(env), m_pipeline(*env.clock)
{
    m_tcpWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_tcpQueue = std::make_unique<SerialQueue>(tcpQueueLabel());
    // The pipeline calls this on the UDP or TCP thread with its lock held, so the fix is only
    // queued here. Calling the delegate directly would run its code on that thread and under that
    // lock.
    m_pipeline.setSink([this, receiver = Receiver(m_lifetime)](const NetworkGPSFix &fix) {
        MainQueue::async(receiver, [this, fix] { deliverOnMainThread(fix); });
    });
    readSettings();
}

NetworkGPSReceiver::~NetworkGPSReceiver()
{
    // The order matters: stopListening() supersedes the worker, the queue's destructor waits for
    // it to return, and only then can the descriptor it polls be closed.
    stopListening();
    m_tcpQueue.reset();
    if (m_tcpWakeFd >= 0)
        ::close(m_tcpWakeFd);
}

NetworkGPSReceiver &NetworkGPSReceiver::sharedReceiver()
{
    // Never released: the process ends with it, and no destructor runs after the application.
    static auto *receiver = new NetworkGPSReceiver(ServiceEnv::production());
    return *receiver;
}

QString NetworkGPSReceiver::tcpQueueLabel()
{
    return QStringLiteral("com.vostrel.trevalo.tcp_gps");
}

NetworkGPSReceiverDelegate *NetworkGPSReceiver::delegate() const
{
    // m_delegate is a raw pointer and is not cleared when its object goes; the lifetime token
    // taken in setDelegate() tells whether it may still be used.
    return m_delegateReceiver && m_delegateReceiver->isAlive() ? m_delegate : nullptr;
}

void NetworkGPSReceiver::setDelegate(NetworkGPSReceiverDelegate *delegate)
{
    m_delegate = delegate;
    m_delegateReceiver.reset();
    if (delegate)
        m_delegateReceiver.emplace(delegate->m_lifetime);
}

void NetworkGPSReceiver::readSettings()
{
    UserDefaults &defaults = *m_env.defaults;
    const qlonglong port = defaults.integerForKey(QString::fromLatin1(kPrefGPSPort), kDefaultPort);
    // Clamped before the narrowing to int, which could turn a huge number into a valid port:
    // 4294967376 would become 80. Clamped to 65536 it is refused, and the default 8888 is used.
    m_port = validPort(int(std::clamp<qlonglong>(port, -1, 65536))) ? int(port) : kDefaultPort;
    m_tcpHost = defaults.stringForKey(QString::fromLatin1(kPrefGPSTCPHost));
    if (m_tcpHost.isEmpty()) {
        const QString gw = defaultGatewayIP(m_env.deployment->wifiInterface);
        m_tcpHost = gw.isEmpty() ? QString::fromLatin1(kAndroidHotspotGateway) : gw;
    }
    m_isDualMode = defaults.boolForKey(QString::fromLatin1(kPrefGPSIsDualMode), true);
    m_isTCPClientMode = defaults.boolForKey(QString::fromLatin1(kPrefGPSIsTCPClientMode), false);
}

void NetworkGPSReceiver::saveSettings()
{
    UserDefaults &defaults = *m_env.defaults;
    defaults.setInteger(QString::fromLatin1(kPrefGPSPort), m_port);
    if (!m_tcpHost.isEmpty())
        defaults.setString(QString::fromLatin1(kPrefGPSTCPHost), m_tcpHost);
    defaults.setBool(QString::fromLatin1(kPrefGPSIsTCPClientMode), m_isTCPClientMode);
    defaults.setBool(QString::fromLatin1(kPrefGPSIsDualMode), m_isDualMode);
    defaults.synchronize();
}

QString NetworkGPSReceiver::correctedTCPHost(const QString &host, const QString &gateway)
{
    if (host.isEmpty() || host == QLatin1String("127.0.0.1") || host == QLatin1String("0.0.0.0"))
        return gateway.isEmpty() ? host : gateway;
    // The hotspot address wins over any host, also when defaultGatewayIP() returned it as its
    // fallback.
    if (gateway == QLatin1String(kAndroidHotspotGateway))
        return gateway;
    if (!gateway.isEmpty()) {
        const QStringList g = gateway.split(QLatin1Char('.'));
        const QStringList h = host.split(QLatin1Char('.'));
        if (g.size() == 4 && h.size() == 4) {
            for (int i = 0; i < 3; ++i) {
                if (g[i] != h[i])
                    return gateway;
            }
        }
    }
    return host;
}

void NetworkGPSReceiver::startWithSavedSettings()
{
    // Each of the three starts below saves the settings, so the corrected host is stored as well.
    m_tcpHost = correctedTCPHost(m_tcpHost, defaultGatewayIP(m_env.deployment->wifiInterface));
    if (m_isDualMode)
        startDualReceiverOnHost(m_tcpHost, m_port);
    else if (m_isTCPClientMode)
        connectToTCPServer(m_tcpHost, m_port);
    else
        startListeningOnPort(m_port);
}

void NetworkGPSReceiver::startDualReceiverOnHost(const QString &host, int port)
{
    stopListening();
    m_isDualMode = true;
    m_port = port;
    if (!host.isEmpty())
        m_tcpHost = host;
    saveSettings();
    openUDPSocket();
    if (!m_tcpHost.isEmpty())
        startTCPWorker();
    m_isRunning = true;
    Log::line(kClass, QStringLiteral("Avviata modalità duale: UDP %1 + TCP %2:%3").arg(m_port).arg(m_tcpHost).arg(m_port));
}

void NetworkGPSReceiver::connectToTCPServer(const QString &host, int port)
{
    stopListening();
    m_isDualMode = false;
    m_isTCPClientMode = true;
    m_tcpHost = host;
    m_port = port;
    saveSettings();
    startTCPWorker();
    m_isRunning = true;
}

void NetworkGPSReceiver::startListeningOnPort(int port)
{
    stopListening();
    m_isDualMode = false;
    m_isTCPClientMode = false;
    m_port = port;
    saveSettings();
    openUDPSocket();
    m_isRunning = true;
}

void NetworkGPSReceiver::stopListening()
{
    m_isRunning = false;
    // Supersedes the running TCP worker, which closes its socket at its next check.
    ++m_tcpGeneration;
    // Comes after the new generation: a worker woken earlier would find itself still current and
    // go back to waiting. Nothing here waits for the worker to leave.
    wake(m_tcpWakeFd);
    closeUDPSocket();
}

void NetworkGPSReceiver::openUDPSocket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log::line(kClass, QStringLiteral("Impossibile creare socket UDP"));
        return;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // An invalid port is never bound: the check below short-circuits before bind(), which would
    // take port 0 as a request for an arbitrary one.
    addr.sin_port = htons(uint16_t(validPort(m_port) ? m_port : 0));
    if (!validPort(m_port) || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        Log::line(kClass, QStringLiteral("Impossibile effettuare bind UDP sulla porta %1").arg(m_port));
        ::close(fd);
        m_udpSocket = -1;
        return;
    }
    m_udpSocket = fd;

    auto reader = std::make_unique<UDPReader>();
    reader->socket = fd;
    reader->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int wakeFd = reader->wakeFd;
    // The thread gets both descriptors by value and leaves them open on return; closeUDPSocket()
    // closes them once it has ended.
    reader->thread.reset(QThread::create([this, fd, wakeFd] {
        char buffer[kReadLimit + 1];
        QString sender;
        in_addr_t senderAddress = 0;
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // The wake-up is looked at before the data, so a steady sender cannot delay a stop.
            // POLLNVAL would come back at every poll.
            if (fds[1].revents || (fds[0].revents & POLLNVAL))
                return;
            if (!(fds[0].revents & POLLIN)) {
                // A pending socket error would wake every poll at once: take it off.
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                continue;
            }
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // MSG_TRUNC makes the result the datagram's real length.
            const ssize_t n = ::recvfrom(fd, buffer, kReadLimit, MSG_DONTWAIT | MSG_TRUNC,
                                         reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (n < 1)
                continue;
            // n can exceed the buffer: a 3000-byte datagram gives n = 3000 with 2047 bytes stored.
            // If the last line break is at offset 1990, the first 1990 bytes are kept; without a
            // break nothing is.
            QByteArrayView text(buffer, std::min<ssize_t>(n, kReadLimit));
            if (n > kReadLimit) {
                // The cut-off last line would parse into a wrong position: keep whole lines only.
                qsizetype lastBreak = -1;
                for (qsizetype i = text.size() - 1; i >= 0; --i) {
                    if (buffer[i] == '\n' || buffer[i] == '\r') {
                        lastBreak = i;
                        break;
                    }
                }
                text = text.first(lastBreak < 0 ? 0 : lastBreak);
            }
            if (!gpstext::isValidUtf8(text))
                continue;
            // The address is formatted again only when the sender changes, not for every datagram.
            if (sender.isEmpty() || from.sin_addr.s_addr != senderAddress) {
                char ip[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
                sender = QString::fromLatin1(ip);
                senderAddress = from.sin_addr.s_addr;
            }
            static const QString udp = QStringLiteral("UDP");
            gpstext::forEachLine(text, [&](QByteArrayView line) { m_pipeline.processReceivedPayload(line, sender, udp); });
        }
    }));
    reader->thread->setObjectName(QStringLiteral("com.vostrel.trevalo.udp_gps"));
    reader->thread->start(QThread::HighestPriority);
    m_udpReader = std::move(reader);
    Log::line(kClass, QStringLiteral("In ascolto su UDP %1 (Broadcast & Unicast)").arg(m_port));
}

void NetworkGPSReceiver::closeUDPSocket()
{
    if (m_udpReader) {
        // Wake, join, then close: closing first would let the system give the same numbers to
        // other files while the thread still polls them.
        wake(m_udpReader->wakeFd);
        m_udpReader->thread->wait();
        ::close(m_udpReader->wakeFd);
        m_udpReader.reset();
    }
    if (m_udpSocket >= 0) {
        ::close(m_udpSocket);
        m_udpSocket = -1;
    }
}

void NetworkGPSReceiver::startTCPWorker()
{
    // The worker gets copies of the settings, so a later start can change the members meanwhile.
    // The queue is serial: a new worker begins after the old one has returned, and of several
    // queued in a row the outdated ones return at their first check.
    const quint64 generation = ++m_tcpGeneration;
    const QString host = m_tcpHost;
    const int port = m_port;
    const TCPTimings timings = m_timings;
    m_tcpQueue->async([this, generation, host, port, timings] { runTCPWorker(generation, host, port, timings); });
}

// Sleeps in poll for ms milliseconds; true when the time is up, false once the generation is
// outdated. The deadline is fixed at the start, so a stale wake-up costs one more round but does
// not lengthen the pause.
bool NetworkGPSReceiver::tcpPause(quint64 generation, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (tcpWorkerCurrent(generation)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return true;
        pollfd fd{m_tcpWakeFd, POLLIN, 0};
        if (::poll(&fd, 1, int(left.count())) > 0)
            drain(m_tcpWakeFd);
    }
    return false;
}

// One worker serves one start: it waits for a local interface on the phone's network, connects,
// reads until the connection ends and begins again. It returns only when its generation is
// outdated, so each wait inside has a time limit and watches m_tcpWakeFd.
void NetworkGPSReceiver::runTCPWorker(quint64 generation, const QString &host, int port, TCPTimings timings)
{
    if (!tcpWorkerCurrent(generation))
        return;
    m_tcpWorkerActive.store(true);
    const QByteArray hostBytes = host.toLatin1();
    // A dotted-quad literal only: no name lookup, and nothing is sent for anything else.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    const bool addressOk = validPort(port) && ::inet_pton(AF_INET, hostBytes.constData(), &addr.sin_addr) == 1;
    addr.sin_port = htons(uint16_t(addressOk ? port : 0));
    const QHostAddress target(ntohl(addr.sin_addr.s_addr));
    while (tcpWorkerCurrent(generation)) {
        // The phone is dialled only from a network it can be on; a machine elsewhere waits.
        if (addressOk) {
            if (!NetworkInterfaces::interfaceOnNetworkOf(target)) {
                // exchange() returns the old value, so the log gets one line when the waiting
                // begins and one when the network is back, not one per retry.
                if (!m_tcpWaitingForNetwork.exchange(true))
                    Log::line(kClass, QStringLiteral("Nessuna interfaccia locale sulla rete di %1: la connessione TCP attende").arg(host));
                for (int i = 0; i < timings.connectRetrySteps && tcpWorkerCurrent(generation); ++i)
                    tcpPause(generation, timings.connectRetryStepMs);
                continue;
            }
            if (m_tcpWaitingForNetwork.exchange(false))
                Log::line(kClass, QStringLiteral("Rete di %1 presente: la connessione TCP riprende").arg(host));
        }
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            tcpPause(generation, timings.afterSocketFailureMs);
            continue;
        }
        timeval timeout{timings.readTimeoutMs / 1000, (timings.readTimeoutMs % 1000) * 1000};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        Log::line(kClass, QStringLiteral("Connessione TCP a %1:%2...").arg(host).arg(port));

        bool connected = false;
        if (addressOk) {
            ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
            if (::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                connected = true;
            } else if (errno == EINPROGRESS) {
                // Waits for the handshake while the start is still current.
                while (tcpWorkerCurrent(generation)) {
                    pollfd fds[2] = {{s, POLLOUT, 0}, {m_tcpWakeFd, POLLIN, 0}};
                    const int r = ::poll(fds, 2, 1000);
                    if (r < 0 && errno != EINTR)
                        break;
                    if (r > 0 && fds[1].revents)
                        drain(m_tcpWakeFd);
                    if (r > 0 && fds[0].revents) {
                        // poll reports the socket for success and refusal alike; SO_ERROR tells
                        // them apart, with 0 for an established connection.
                        int error = 0;
                        socklen_t length = sizeof error;
                        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
                        connected = error == 0;
                        break;
                    }
                }
            }
        }
        if (!connected || !tcpWorkerCurrent(generation)) {
            ::close(s);
            for (int i = 0; i < timings.connectRetrySteps && tcpWorkerCurrent(generation); ++i)
                tcpPause(generation, timings.connectRetryStepMs);
            continue;
        }

        m_tcpSocket.store(s);
        Log::line(kClass, QStringLiteral("Connesso con successo al server TCP %1:%2").arg(host).arg(port));
        // Both start afresh with each connection, so a half line left by a lost one is not joined
        // to the first bytes of the next.
        QByteArray buffer;
        bool discarding = false;
        char chunk[kReadLimit];
        while (tcpWorkerCurrent(generation)) {
            pollfd fds[2] = {{s, POLLIN, 0}, {m_tcpWakeFd, POLLIN, 0}};
            const int r = ::poll(fds, 2, timings.readTimeoutMs);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (r == 0)
                continue; // the read time-out: re-check the start
            // Bytes that arrived together with the wake-up stay in the socket and are read in the
            // next round if the start is still current.
            if (fds[1].revents) {
                drain(m_tcpWakeFd);
                continue;
            }
            // Any event on the socket leads here, hang-up and error too: once no data is left,
            // recv() returns 0 or fails, and the loop ends.
            const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, n);
                handleTCPBytes(buffer, discarding, host);
                continue;
            }
            if (n == 0)
                break; // the server closed
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            break;
        }
        // Withdrawn before the close, so that the stored number does not stand for a closed
        // descriptor.
        m_tcpSocket.store(-1);
        ::close(s);
        if (tcpWorkerCurrent(generation)) {
            Log::line(kClass, QStringLiteral("Disconnesso da TCP. Riconnessione tra 3s..."));
            tcpPause(generation, timings.afterDisconnectMs);
        }
    }
    m_tcpWaitingForNetwork.store(false);
    m_tcpWorkerActive.store(false);
}

// The buffer carries the unfinished line from one read to the next. The sender given to the
// pipeline is the host that was dialled.
void NetworkGPSReceiver::handleTCPBytes(QByteArray &buffer, bool &discarding, const QString &host)
{
    static const QString tcp = QStringLiteral("TCP");
    gpstext::takeLines(buffer, discarding, kMaxTCPLine,
                       [&](QByteArrayView line) { m_pipeline.processReceivedPayload(line, host, tcp); });
}

void NetworkGPSReceiver::deliverOnMainThread(const NetworkGPSFix &fix)
{
    if (NetworkGPSReceiverDelegate *d = delegate()) {
        d->networkGPSDidUpdateLocation(fix.location, fix.heading);
        // Asked again because the first call may have replaced or destroyed the delegate.
        if (NetworkGPSReceiverDelegate *again = delegate())
            again->networkGPSDidDeliverFix(fix);
    }
    m_env.notifications->post(QString::fromLatin1(kNetworkGPSDidReceiveUpdateNotification), this);
}

QString NetworkGPSReceiver::defaultGatewayIP()
{
    return defaultGatewayIP(DeploymentConfig::current().wifiInterface);
}

QString NetworkGPSReceiver::defaultGatewayIP(const QString &interfaceName)
{
    for (const InterfaceAddress &entry : NetworkInterfaces::list()) {
        if (entry.name != interfaceName || entry.address.protocol() != QAbstractSocket::IPv4Protocol)
            continue;
        if (entry.netmask.protocol() != QAbstractSocket::IPv4Protocol)
            break;
        const quint32 network = entry.address.toIPv4Address() & entry.netmask.toIPv4Address();
        return QHostAddress(network | 1u).toString();
    }
    return QString::fromLatin1(kAndroidHotspotGateway);
}

QString NetworkGPSReceiver::localIPAddress() const
{
    for (const InterfaceAddress &entry : NetworkInterfaces::list()) {
        if (entry.name == m_env.deployment->wifiInterface && entry.address.protocol() == QAbstractSocket::IPv4Protocol)
            return entry.address.toString();
    }
    return QStringLiteral("Disconnesso");
}
