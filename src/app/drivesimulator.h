#pragma once

#include "guidance/drivetrack.h"
#include "app/trackplayer.h"
#include "routing/routeinfo.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <vector>

class NavigationViewController;

// `trevalo --simulate`: offers the routes of a route file as if they had just been found,
// optionally starts one after 2 s, and plays that route's drive track in real time (or `rate`
// times faster, with the program's clock) to the network receiver on 127.0.0.1, as a phone on
// the desk would. When the navigator changes the route under way (a reroute after the detour),
// the car follows the new route to its end, as a driver follows new instructions.
class DriveSimulator : public QObject {
    Q_OBJECT
public:
    struct Options {
        QString routeFile;
        int routeIndex = 0;
        DriveTrackOptions track;
        bool autostart = false;
        quint16 port = 8888;
        double rate = 1.0;
    };
    DriveSimulator(NavigationViewController &controller, Options options, QObject *parent = nullptr);
    ~DriveSimulator() override;

    // Reads the file and builds the track; false with *error when either fails.
    bool load(QString *error);
    void start();
    const RouteList &routes() const { return m_routes; }
    const std::vector<DriveSample> &track() const { return m_track; }

private:
    void offerRoutes();
    void beginTrack();
    void followNewRoute();
    int realMs(int ms) const { return std::max(1, int(ms / m_options.rate)); }

    NavigationViewController &m_controller;
    Options m_options;
    RouteList m_routes;
    std::vector<DriveSample> m_track;
    TrackPlayer *m_phone = nullptr;
    QTimer m_standing; // the start position, once a second, until the route is started
    bool m_playing = false;
};
