/*
 * Holds a TCP connection to gpsd and turns what arrives into fixes and status. connectNow() opens
 * a socket, the watch command goes out once it is connected, and the bytes received are cut into
 * lines, parsed and passed to handleReport(). gpsd counts as reached only when its VERSION report
 * arrives; a silence before that or a socket error ends in handleLost(), which plans the next
 * attempt. m_connection numbers the attempts, and whatever carries an older number is ignored.
 */
#include "positioning/gpsdlocationsource.h"

#include "platform/clock.h"
#include "platform/log.h"
#include "positioning/gpstext.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

namespace {
const char *kClass = "GPSDLocationSource";

QString modeText(int mode)
{
    switch (mode) {
    case 2: return QStringLiteral("Fix 2D");
    case 3: return QStringLiteral("Fix 3D");
    default: return QStringLiteral("Nessun fix");
    }
}
} // namespace

GPSDLocationSource::GPSDLocationSource(Clock &clock, GPSDEndpoint endpoint, Callbacks callbacks, QObject *parent)
    : LocationSource(std::move(callbacks), parent),
      m_clock(clock),
      m_endpoint(std::move(endpoint)),
      m_retryTimer(clock, this),
      m_answerTimer(clock, this)
{
    m_status.endpoint = m_endpoint.text();
}

GPSDLocationSource::~GPSDLocationSource()
{
    // closeSocket() cuts the signals before aborting, so no handler runs while the object is being
    // destroyed.
    m_running = false;
    closeSocket();
}

bool GPSDLocationSource::requestWhenInUseAuthorization()
{
    return true;
}

void GPSDLocationSource::startUpdatingLocation()
{
    if (m_running)
        return;
    m_running = true;
    // Each start may report one failure of its own, even if the previous run already did.
    m_failureReported = false;
    Log::line(kClass, QStringLiteral("Connessione a gpsd su %1...").arg(m_endpoint.text()));
    connectNow();
}

void GPSDLocationSource::stopUpdatingLocation()
{
    if (!m_running)
        return;
    m_running = false;
    // Makes handleReadyRead() drop its remaining lines when a callback stops the source in the
    // middle of a batch.
    ++m_connection;
    m_retryTimer.stop();
    m_answerTimer.stop();
    closeSocket();
    m_devices.clear();
    m_status.deviceCount = 0;
    m_status.mode = 0;
    // Comes after the fields above are reset, so listeners to statusChanged see them already
    // cleared.
    setState(GPSDStatus::State::Stopped);
}

QString GPSDLocationSource::gpsLabelText() const
{
    QString name = m_status.driver;
    // Without a driver name the device file stands in: /dev/ttyUSB0 gives "GPS: gpsd (ttyUSB0)".
    if (name.isEmpty() && !m_status.devicePath.isEmpty())
        name = QFileInfo(m_status.devicePath).fileName();
    return name.isEmpty() ? QStringLiteral("GPS: gpsd") : QStringLiteral("GPS: gpsd (%1)").arg(name);
}

// The order matters: the member is cleared and the signals are cut before abort(), so that closing
// cannot call back into this object. deleteLater() is needed because this may run inside one of
// the socket's own signals.
void GPSDLocationSource::closeSocket()
{
    if (!m_socket)
        return;
    QTcpSocket *socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void GPSDLocationSource::connectNow()
{
    closeSocket();
    // The lambdas below capture this number and do nothing once m_connection has moved on.
    const quint64 connection = ++m_connection;
    // Half a line left from the previous connection would otherwise be joined to the first line of
    // this one.
    m_buffer.clear();
    m_discarding = false;
    m_greeted = false;
    m_skipLogged = false;
    m_status.devicesKnown = false;
    setState(GPSDStatus::State::Connecting);

    auto *socket = new QTcpSocket(this);
    // Straight to gpsd: never through a proxy from the environment.
    socket->setProxy(QNetworkProxy::NoProxy);
    m_socket = socket;
    connect(socket, &QTcpSocket::connected, this, [this, connection] {
        if (connection == m_connection)
            handleConnected();
    });
    connect(socket, &QTcpSocket::readyRead, this, [this, connection] {
        if (connection == m_connection)
            handleReadyRead();
    });
    connect(socket, &QTcpSocket::errorOccurred, this, [this, connection, socket](QAbstractSocket::SocketError error) {
        if (connection != m_connection)
            return;
        switch (error) {
        case QAbstractSocket::RemoteHostClosedError: handleLost(QStringLiteral("gpsd ha chiuso la connessione")); break;
        case QAbstractSocket::ConnectionRefusedError: handleLost(QStringLiteral("connessione rifiutata")); break;
        default: handleLost(socket->errorString());
        }
    });
    // Runs from before the connection is made until VERSION arrives, so it covers both a
    // connection attempt that hangs and a server that accepts but says nothing.
    m_answerTimer.start(m_timings.answerSeconds, [this, connection] {
        if (connection == m_connection)
            handleLost(QStringLiteral("nessuna risposta entro %1 s").arg(m_timings.answerSeconds));
    });
    // QHostAddress only parses numeric addresses and looks up no names, so the endpoint's host
    // must be an IP address.
    socket->connectToHost(QHostAddress(m_endpoint.host), m_endpoint.port);
}

void GPSDLocationSource::handleConnected()
{
    if (m_socket)
        m_socket->write(gpsdjson::watchCommand());
}

void GPSDLocationSource::handleReadyRead()
{
    if (!m_socket)
        return;
    // A read can end in the middle of a line, so new bytes are added to what earlier reads left.
    m_buffer += m_socket->readAll();
    // Lines are taken out first: a callback may stop this source while they are handled.
    std::vector<QByteArray> lines;
    gpstext::takeLines(m_buffer, m_discarding, kMaxLine,
                       [&](QByteArrayView line) { lines.push_back(gpstext::trimmed(line).toByteArray()); });
    const quint64 connection = m_connection;
    for (const QByteArray &line : lines) {
        // Comparing numbers also catches a callback that stops and starts the source again, when
        // m_running would be true as before.
        if (connection != m_connection)
            return;
        if (!line.isEmpty())
            handleLine(line);
    }
}

void GPSDLocationSource::handleLine(QByteArrayView line)
{
    const std::optional<gpsdjson::Report> report = gpsdjson::parseLine(line, m_clock.now());
    if (!report) {
        ++m_status.skippedLines;
        // Each bad line is counted, but only the first of a connection is logged, and by its size
        // alone.
        if (!m_skipLogged) {
            m_skipLogged = true;
            Log::line(kClass, QStringLiteral("Riga non valida da gpsd ignorata (%1 byte)").arg(line.size()));
        }
        return;
    }
    handleReport(*report);
}

void GPSDLocationSource::handleReport(const gpsdjson::Report &report)
{
    using Kind = gpsdjson::Report::Kind;
    switch (report.kind) {
    case Kind::Version:
        // The greeting ends the wait for an answer. It also clears m_failureReported, so a later
        // loss is reported to the callback again.
        m_answerTimer.stop();
        m_greeted = true;
        m_failureReported = false;
        m_status.release = report.release;
        Log::line(kClass, QStringLiteral("Connesso a gpsd %1 su %2").arg(report.release, m_endpoint.text()));
        setState(GPSDStatus::State::Connected);
        break;
    case Kind::Devices:
        // DEVICES is the full list, so it replaces what was known and then shares the loop with
        // DEVICE, which only updates the receivers it names.
        m_devices.clear();
        m_status.devicesKnown = true;
        [[fallthrough]];
    case Kind::Device:
        for (const gpsdjson::Device &d : report.devices) {
            if (d.path.isEmpty())
                continue;
            const auto known = m_devices.find(d.path);
            if (d.active) {
                if (known == m_devices.end())
                    Log::line(kClass, QStringLiteral("Ricevitore %1 attivo%2")
                                          .arg(d.path, d.driver.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(d.driver)));
                gpsdjson::Device merged = d;
                // A later notice may name no driver: the one identified before stays.
                if (merged.driver.isEmpty() && known != m_devices.end())
                    merged.driver = known->second.driver;
                m_devices[d.path] = merged;
            } else if (known != m_devices.end()) {
                Log::line(kClass, QStringLiteral("Ricevitore %1 rilasciato da gpsd").arg(d.path));
                m_devices.erase(known);
            }
        }
        // Keeps the current receiver if it is still known; otherwise another one takes its place.
        refreshDevice(m_status.devicePath);
        emit statusChanged();
        break;
    case Kind::TPV: {
        // Position reports keep coming, so only a change of mode is logged and signalled.
        if (report.mode != m_status.mode) {
            m_status.mode = report.mode;
            Log::line(kClass, m_status.satellitesUsed >= 0
                                  ? QStringLiteral("%1 (satelliti usati: %2)").arg(modeText(report.mode)).arg(m_status.satellitesUsed)
                                  : modeText(report.mode));
            emit statusChanged();
        }
        if (!report.device.isEmpty() && report.device != m_status.devicePath)
            refreshDevice(report.device);
        if (report.fix) {
            ++m_status.fixCount;
            // Left to the end, with nothing touched afterwards, as its callback may stop this
            // source.
            deliver(*report.fix, report.magneticTrack);
        }
        break;
    }
    case Kind::SKY:
        // A count of -1 means not told, so the earlier number stays.
        if (report.satellitesUsed >= 0)
            m_status.satellitesUsed = report.satellitesUsed;
        if (report.satellitesVisible >= 0)
            m_status.satellitesVisible = report.satellitesVisible;
        break;
    case Kind::Error:
        Log::line(kClass, QStringLiteral("gpsd segnala un errore: %1").arg(report.message));
        break;
    case Kind::Other:
        break;
    }
}

// Picks the preferred receiver if it is known, else the first in m_devices. preferredPath may be a
// reference to m_status.devicePath itself, so that field must not be changed before the lookup.
void GPSDLocationSource::refreshDevice(const QString &preferredPath)
{
    m_status.deviceCount = int(m_devices.size());
    auto it = m_devices.find(preferredPath);
    if (it == m_devices.end())
        it = m_devices.begin();
    if (it == m_devices.end()) {
        // A report may name a receiver before its notice arrives.
        m_status.devicePath = preferredPath;
        m_status.driver.clear();
        return;
    }
    m_status.devicePath = it->first;
    m_status.driver = it->second.driver;
}

void GPSDLocationSource::handleLost(const QString &reason)
{
    if (!m_running)
        return;
    // Saved before the reset below, because it decides which message is logged.
    const bool wasGreeted = m_greeted;
    ++m_connection;
    m_answerTimer.stop();
    closeSocket();
    m_greeted = false;
    m_devices.clear();
    m_status.deviceCount = 0;
    m_status.devicesKnown = false;
    m_status.mode = 0;
    m_status.satellitesUsed = -1;
    m_status.satellitesVisible = -1;
    const QString retry = QString::number(m_timings.reconnectSeconds, 'g', 3);
    // Losing a working connection is logged each time. Failed attempts are logged only once, so a
    // gpsd that stays down does not fill the log at every retry.
    if (wasGreeted) {
        Log::line(kClass, QStringLiteral("Connessione a gpsd persa (%1): nuovo tentativo tra %2 s").arg(reason, retry));
    } else if (!m_failureReported) {
        Log::line(kClass, QStringLiteral("gpsd non raggiungibile su %1 (%2): nuovo tentativo ogni %3 s")
                              .arg(m_endpoint.text(), reason, retry));
    }
    setState(GPSDStatus::State::Unreachable);
    // Started before the failure callback, so that a callback that stops the source also stops
    // this timer.
    m_retryTimer.start(m_timings.reconnectSeconds, [this] {
        if (m_running)
            connectNow();
    });
    // Called once per outage: the flag is cleared by the next VERSION report or a new start, not
    // by a retry.
    if (!m_failureReported) {
        m_failureReported = true;
        if (m_callbacks.failed)
            m_callbacks.failed(false);
    }
}

// Signals real changes only; callers update the other status fields first, so that one signal
// covers them all.
void GPSDLocationSource::setState(GPSDStatus::State state)
{
    if (m_status.state == state)
        return;
    m_status.state = state;
    emit statusChanged();
}
