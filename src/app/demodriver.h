#pragma once

#include "guidance/drivetrack.h"
#include "app/trackplayer.h"
#include "routing/routeinfo.h"

#include <QObject>
#include <QTimer>
#include <vector>

class DemoMode;
class NavigationViewController;

// The phone on the desk of the demo: stands at the demo's start and, once a route is started,
// drives it in real time (or `timeScale` times faster, with the program's clock) to the network
// receiver on 127.0.0.1.
// A drive to the demo trip's destination takes the detour of the data set, so the drive leaves
// the route and the reroute is answered from the recorded route it follows. With `trip` it also
// plays the driver: the destination chosen on the search page, the first route started.
class DemoDriver : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool trip = false;
        double timeScale = 1.0;
        quint16 port = 8888;
    };
    DemoDriver(NavigationViewController &controller, const DemoMode &demo, Options options, QObject *parent = nullptr);
    ~DemoDriver() override;

    void start();

private:
    void chooseDestination();
    void beginTrack();
    std::shared_ptr<RouteInfo> detourRoute() const;
    // A delay of the driver's, in real milliseconds at the trip's pace.
    int realMs(int ms) const;

    NavigationViewController &m_controller;
    const DemoMode &m_demo;
    Options m_options;
    Coordinate m_standingAt;
    std::vector<DriveSample> m_track;
    TrackPlayer *m_phone = nullptr;
    QTimer m_standing;
    bool m_playing = false;
};
