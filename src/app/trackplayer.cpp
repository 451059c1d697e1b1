/*
 * Sends a list of drive samples in step with a running clock. play() stores the track and restarts
 * the clock; sendNext() sends what is due and sets a single-shot timer for the next sample, until
 * the track runs out.
 */
#include "app/trackplayer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUdpSocket>

TrackPlayer::TrackPlayer(quint16 port, QObject *parent) : QObject(parent), m_port(port), m_socket(new QUdpSocket(this))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &TrackPlayer::sendNext);
}

void TrackPlayer::play(std::vector<DriveSample> track)
{
    m_track = std::move(track);
    m_next = 0;
    m_clock.start();
    sendNext();
}

bool TrackPlayer::playAlong(const std::shared_ptr<RouteInfo> &route, const DriveTrackOptions &options, QString *error)
{
    std::vector<DriveSample> track;
    if (!drivetrack::generate(route, options, [&track](const DriveSample &s) { track.push_back(s); }, error))
        return false;
    play(std::move(track));
    return true;
}

void TrackPlayer::stop()
{
    m_timer.stop();
    // isPlaying() looks at m_next too, so stopping the timer alone would leave a half-played track
    // counted as playing.
    m_next = m_track.size();
}

void TrackPlayer::sendNext()
{
    // Track seconds: 10 real seconds at rate 2 make 20, and samples up to 20.001 are due.
    const double elapsed = double(m_clock.nsecsElapsed()) / 1e9 * m_rate;
    while (m_next < m_track.size() && m_track[m_next].time <= elapsed + 0.001)
        send(m_track[m_next++]);
    if (m_next >= m_track.size())
        return;
    // Back to real milliseconds: 0.5 s of track at rate 2 waits 250 ms.
    m_timer.start(std::max(1, int((m_track[m_next].time - elapsed) / m_rate * 1000.0)));
}

void TrackPlayer::send(const DriveSample &s)
{
    QJsonObject o{{"lat", s.position.latitude}, {"lon", s.position.longitude}, {"speed", s.speed}, {"acc", s.accuracy}};
    if (s.course >= 0)
        o.insert(QStringLiteral("bearing"), s.course);
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    m_socket->writeDatagram(line, QHostAddress::LocalHost, m_port);
}
