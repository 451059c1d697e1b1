#pragma once

#include "gpx/gpxroute.h"

#include <QObject>
#include <QString>
#include <memory>

class NavigationViewController;

// `trevalo FILE.gpx`: the route along the file is offered in the route selector, as if the driver
// had chosen the file's end as destination. While the driver is still choosing (no navigation
// yet), a new request for that destination (avoiding tolls, say) again follows the file; every
// other request, "other routes" and reroutes included, goes to the servers as before.
class GpxLaunch : public QObject {
    Q_OBJECT
public:
    GpxLaunch(NavigationViewController &controller, RoutingService &routing, QString path);

    // Reads the file off the main thread, then offers its route. A file that cannot be read or
    // has nothing to follow is said in a notice (naming the file), and nothing else changes.
    void start();

private:
    void offerRoute();

    NavigationViewController &m_controller;
    GpxRoutePlanner m_planner;
    QString m_path;
    Coordinate m_destination;
    QString m_title;
};
