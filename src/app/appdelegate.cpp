/*
 * Starts the program and ties its parts to the main screen. The launch options become a journal, a
 * simulated drive, a demo drive or a GPX offer, and these work on the one controller that the main
 * window hands out. Position fixes go from that controller to the trip recorder, while its signals
 * for the start and end of navigation open and close a recorded trip. The steps that can make
 * start-up fail come before the window is shown, and the drives start only after it.
 */
#include "app/appdelegate.h"

#include "app/demodriver.h"
#include "app/demomode.h"
#include "app/drivesimulator.h"
#include "app/gpxlaunch.h"
#include "gpx/triprecorder.h"
#include "app/mainwindow.h"
#include "app/welcomesound.h"
#include "navigation/navigationviewcontroller.h"
#include "guidance/tripjournal.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "positioning/networkgpsreceiver.h"
#include "speech/localizationmanager.h"

#include <QSoundEffect>
#include <QUrl>

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate()
{
    // Both drives hold a reference to the main screen's controller, so they go before the window
    // it belongs to.
    m_simulator.reset();
    m_demoDriver.reset();
    // The main screen goes first: its route requester may call the GPX launch.
    m_window.reset();
    // Member order alone would destroy this before the window, hence the explicit resets. The
    // recorder and the journal are declared ahead of the window and go after this body has run.
    m_gpx.reset();
}

bool AppDelegate::applicationDidFinishLaunchingWithOptions(const LaunchOptions &options, QString *error)
{
    return applicationDidFinishLaunchingWithOptions(options, NavigationServices::production(), error);
}

bool AppDelegate::applicationDidFinishLaunchingWithOptions(const LaunchOptions &options, NavigationServices services,
                                                           QString *error)
{
    // The screen never dims while the program runs; there is no audio session to set up here.
    m_inhibitor.inhibit(QStringLiteral("Navigazione in corso"));
    Log::line("AppDelegate", QStringLiteral("Sessione audio: nessuna configurazione necessaria su Linux"));

    // Opened before anything is built, so a journal that cannot be written ends start-up with no
    // window made.
    if (!options.journalPath.isEmpty()) {
        m_journal = std::make_unique<TripJournal>(*services.env.clock);
        if (!m_journal->open(options.journalPath, error))
            return false;
    }
    // Filled only when a simulation is asked for; the port is added further down, just before the
    // simulator is made.
    DriveSimulator::Options sim;
    if (!options.simulateFile.isEmpty()) {
        sim.routeFile = options.simulateFile;
        sim.routeIndex = options.simulateRoute;
        sim.track.noise = options.noise;
        sim.track.seed = options.seed;
        if (options.detour)
            sim.track.detour = DriveTrackOptions::Offset{options.detour->first, options.detour->second};
        sim.autostart = options.autostart;
        sim.rate = options.speed;
    }

    // An empty name means there is no sound to play: the pointer stays null and start-up goes on
    // in silence.
    const QString soundFile = welcomesound::ensureFile(services.env.paths->cachesDir());
    if (!soundFile.isEmpty()) {
        m_welcomeSound = new QSoundEffect(this);
        m_welcomeSound->setSource(QUrl::fromLocalFile(soundFile));
        m_welcomeSound->setVolume(0.6f);
    }

    // Seeded before the window exists, so the main screen finds the destinations already in the
    // settings.
    if (options.demo)
        options.demo->seedRecentDestinations(*services.env.defaults, *services.env.clock);
    m_window = std::make_unique<MainWindow>(services);
    NavigationViewController *controller = m_window->navigationViewController();
    if (options.demo) {
        m_window->setWindowTitle(QStringLiteral("Trevalo — Demo"));
        options.demo->decorate(*controller, *services.localization);
        DemoDriver::Options drive;
        drive.trip = options.demoTrip;
        drive.timeScale = options.speed;
        drive.port = quint16(services.receiver->port());
        m_demoDriver = std::make_unique<DemoDriver>(*controller, *options.demo, drive);
    } else {
        controller->setStartDemo([] { DemoMode::restartAsDemo(); });
    }
    // Null when no journal was asked for. The controller gets a bare pointer, and so does the fix
    // observer below: both objects must outlive the window.
    controller->setJournal(m_journal.get());
    m_trips = std::make_unique<TripRecorder>(TripRecorder::defaultDirectory(*services.env.paths), *services.env.defaults,
                                             *services.env.clock);
    controller->setFixObserver([trips = m_trips.get()](const LocationFix &fix) { trips->addFix(fix); });
    m_trips->setStopObserver([controller, localization = services.localization](const QString &) {
        controller->showToastHUD(localization->localizedStringForKey(
                                     QStringLiteral("TRIP_RECORDING_STOPPED"),
                                     QStringLiteral("⚠️ Registrazione del viaggio interrotta: impossibile scrivere sul disco")),
                                 NavigationViewController::kNoticeHoldMs);
    });
    // A start without a current route still records a trip, with an empty title.
    connect(controller, &NavigationViewController::navigationDidStart, this, [this, controller] {
        m_trips->startTrip(controller->currentRoute() ? controller->currentRoute()->destinationTitle : QString());
    });
    connect(controller, &NavigationViewController::navigationDidEnd, this, [this] { m_trips->stopTrip(); });
    connect(m_window.get(), &MainWindow::didBecomeActive, this, &AppDelegate::applicationDidBecomeActive);
    if (m_welcomeSound)
        m_welcomeSound->play();

    // Loaded while the window is still hidden: a bad route file returns false with *error and
    // nothing has appeared on screen.
    if (!options.simulateFile.isEmpty()) {
        sim.port = quint16(services.receiver->port());
        m_simulator = std::make_unique<DriveSimulator>(*controller, sim);
        if (!m_simulator->load(error))
            return false;
    }
    m_window->showOnScreen(options.fullscreen);
    if (m_simulator)
        m_simulator->start();
    if (!options.gpxFile.isEmpty()) {
        // Read off the main thread; a file that cannot be followed is said, and the program opens as usual.
        m_gpx = std::make_unique<GpxLaunch>(*controller, *services.routing, options.gpxFile);
        m_gpx->start();
    }
    if (m_demoDriver)
        m_demoDriver->start();
    return true;
}

// Takes the inhibition again if it was lost in the meantime; the check avoids asking twice while
// it still holds.
void AppDelegate::applicationDidBecomeActive()
{
    if (!m_inhibitor.isInhibited())
        m_inhibitor.inhibit(QStringLiteral("Navigazione in corso"));
}
