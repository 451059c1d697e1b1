#pragma once

#include "demo/demodataset.h"
#include "demo/demoserver.h"

#include <memory>
#include <optional>

class Clock;
class LocalizationManager;
class NavigationViewController;
class UserDefaults;

// `trevalo --demo`: Monaco from the recorded data set, served on 127.0.0.1 by the program
// itself, with settings and caches of its own so the user's are never touched.
class DemoMode {
public:
    // Before any service exists: loads the data set, takes the demo's paths, starts the server
    // and makes its deployment the process's. False with *error when the data set is missing.
    bool start(QString *error);
    // The pieces of start() that touch nothing of the process (tests use these).
    bool load(QString *error);
    bool startServer(QString *error);

    const DemoDataSet &data() const { return m_data; }
    DemoServer *server() const { return m_server.get(); }

    // At the demo's first start the search page lists its destinations as recent ones.
    void seedRecentDestinations(UserDefaults &defaults, Clock &clock) const;
    // The "Demo" badge over the main screen and the data set's attribution on the map's own;
    // destinations chosen lead to the recorded ones.
    void decorate(NavigationViewController &controller, const LocalizationManager &localization) const;

    // A press within this distance of a recorded destination is that destination.
    static constexpr double kAtDestinationMeters = 150.0;
    // The recorded destination nearest to `pressed`, among those a recorded route leads to from
    // `origin` (the car) when there are any; with a notice when it is not at the press.
    struct Choice {
        DemoDataSet::Place place;
        double distance = 0.0;
        QString notice;
    };
    std::optional<Choice> destinationForPress(const Coordinate &pressed, const std::optional<Coordinate> &origin,
                                              const LocalizationManager &localization) const;

private:
    DemoDataSet m_data;
    std::unique_ptr<DemoServer> m_server;
};
