#pragma once

#include "platform/clocktimer.h"
#include "positioning/gpsdjson.h"
#include "positioning/locationsource.h"

#include <QByteArray>
#include <QPointer>
#include <map>

class Clock;
class QTcpSocket;

// Positions from gpsd, the GPS daemon that serves the receivers of a Linux machine, read over
// its JSON protocol on a TCP connection (no client library: the protocol is documented and
// stable, a library ties the program to one ABI). TPV reports with a 2-D or 3-D fix become
// fixes; it reconnects whenever gpsd goes away, and logs what it sees once per change.
class GPSDLocationSource final : public LocationSource {
    Q_OBJECT
public:
    struct Timings {
        double reconnectSeconds = 2.0; // after a refused or lost connection
        double answerSeconds = 3.0;    // gpsd greets at once; silence this long is no gpsd
    };

    GPSDLocationSource(Clock &clock, GPSDEndpoint endpoint, Callbacks callbacks, QObject *parent = nullptr);
    ~GPSDLocationSource() override;

    // gpsd asks no permission: always true.
    bool requestWhenInUseAuthorization() override;
    void startUpdatingLocation() override;
    void stopUpdatingLocation() override;
    // "GPS: gpsd (u-blox)": the driver of the receiver in use, or its device name.
    QString gpsLabelText() const override;
    GPSSourceChoice activeSource() const override { return GPSSourceChoice::GPSD; }
    std::optional<GPSDStatus> gpsdStatus() const override { return m_status; }

    const GPSDStatus &status() const { return m_status; }
    // gpsd answered and has at least one receiver active.
    bool servesReceiver() const { return m_status.state == GPSDStatus::State::Connected && m_status.deviceCount > 0; }
    // gpsd is known to give nothing now: unreachable, silent, or without a receiver.
    bool servesNothing() const
    {
        return m_status.state == GPSDStatus::State::Unreachable
            || (m_status.state == GPSDStatus::State::Connected && m_status.devicesKnown && m_status.deviceCount == 0);
    }
    void setTimings(const Timings &timings) { m_timings = timings; }

    // A line longer than this is no report of ours (gpsd's longest, SKY, stays far below).
    static constexpr qsizetype kMaxLine = 64 * 1024;

private:
    void connectNow();
    void handleConnected();
    void handleReadyRead();
    void handleLost(const QString &reason);
    void handleLine(QByteArrayView line);
    void handleReport(const gpsdjson::Report &report);
    void refreshDevice(const QString &preferredPath);
    void setState(GPSDStatus::State state);
    void closeSocket();

    Clock &m_clock;
    GPSDEndpoint m_endpoint;
    Timings m_timings;
    QPointer<QTcpSocket> m_socket;
    ClockTimer m_retryTimer;
    ClockTimer m_answerTimer;
    QByteArray m_buffer;
    bool m_discarding = false;
    bool m_running = false;
    bool m_greeted = false;
    bool m_failureReported = false; // since the last greeting
    bool m_skipLogged = false;      // one log line per connection for skipped lines
    quint64 m_connection = 0;       // bumped by every connect and stop
    GPSDStatus m_status;
    std::map<QString, gpsdjson::Device> m_devices; // active receivers by path
};
