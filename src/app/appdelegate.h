#pragma once

#include "platform/screensaver.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class DemoDriver;
class DemoMode;
class DriveSimulator;
class GpxLaunch;
class TripRecorder;
class MainWindow;
class QSoundEffect;
class TripJournal;
struct DriveTrackOptions;
struct NavigationServices;

// Start-up: keeps the screen on, builds the one window with the main screen, records the trips,
// and on request opens the trip journal, starts a simulated drive or offers the route of a GPX file.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct LaunchOptions {
        bool fullscreen = false;
        QString journalPath;
        QString simulateFile;
        int simulateRoute = 0;
        double noise = 0.0;
        long long seed = 1;
        std::optional<std::pair<double, double>> detour; // at seconds, metres
        bool autostart = false;
        QString gpxFile; // a route or track to offer at once
        // The offline demo (started before any service) and its trip played by itself.
        const DemoMode *demo = nullptr;
        bool demoTrip = false;
        // How much faster than real time a simulated or demo drive runs (--speed); the services'
        // clock must run as fast.
        double speed = 1.0;
    };
    AppDelegate();
    ~AppDelegate() override;

    // False with *error when the journal or the simulation cannot be set up. The main screen
    // works with `services` (the shared ones in production).
    bool applicationDidFinishLaunchingWithOptions(const LaunchOptions &options, QString *error);
    bool applicationDidFinishLaunchingWithOptions(const LaunchOptions &options, NavigationServices services, QString *error);
    void applicationDidBecomeActive();
    void applicationWillResignActive() {}
    MainWindow *window() const { return m_window.get(); }

private:
    ScreenSaverInhibitor m_inhibitor;
    std::unique_ptr<TripJournal> m_journal;
    std::unique_ptr<TripRecorder> m_trips; // fed by the window's main screen: outlives it
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<GpxLaunch> m_gpx;
    std::unique_ptr<DriveSimulator> m_simulator;
    std::unique_ptr<DemoDriver> m_demoDriver;
    QSoundEffect *m_welcomeSound = nullptr;
};
