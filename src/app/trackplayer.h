#pragma once

#include "guidance/drivetrack.h"
#include "routing/routeinfo.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <vector>

class QUdpSocket;

// The phone on the desk: sends drive samples as JSON fixes over UDP to the network receiver on
// 127.0.0.1, one at a time or a whole track in real time.
class TrackPlayer : public QObject {
    Q_OBJECT
public:
    explicit TrackPlayer(quint16 port, QObject *parent = nullptr);

    void send(const DriveSample &sample);
    // Seconds of the track played per real second (a trip watched faster).
    void setRate(double rate) { m_rate = rate > 0 ? rate : 1.0; }
    double rate() const { return m_rate; }
    // Plays the track from its start, each sample at its time; replaces a track still playing.
    void play(std::vector<DriveSample> track);
    // A drive along `route` from its start, played at once; false with *error when none can be made.
    bool playAlong(const std::shared_ptr<RouteInfo> &route, const DriveTrackOptions &options, QString *error);
    void stop();
    bool isPlaying() const { return m_timer.isActive() || (m_next > 0 && m_next < m_track.size()); }
    const std::vector<DriveSample> &track() const { return m_track; }

private:
    void sendNext();

    quint16 m_port;
    QUdpSocket *m_socket;
    std::vector<DriveSample> m_track;
    QTimer m_timer;
    QElapsedTimer m_clock;
    std::size_t m_next = 0;
    double m_rate = 1.0;
};
