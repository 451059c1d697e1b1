// Frame cost of the whole navigating screen at 1024 x 768: a frame of the main screen's loop
// (engine tick, cruising puck, cockpit camera at 56° following the vehicle, heads-up views and
// the voice's decision) and the paint of the screen with every control over the map, against
// the paint of the map alone under the same camera. Tiles come from memory, the route has
// 20,000 points and a maneuver every 400 m, a GPS fix arrives every 30 frames. Prints the median
// and 90th percentile of the process CPU time per frame.
#include "benchsupport.h"

#include "guidance/voiceguidanceservice.h"
#include "navigation/navigationviewcontroller.h"
#include "platform/clock.h"
#include "platform/deploymentconfig.h"
#include "platform/notificationcenter.h"
#include "platform/audioplayer.h"
#include "platform/audiorecorder.h"
#include "platform/paths.h"
#include "platform/speechsynthesizer.h"
#include "platform/userdefaults.h"
#include "roaddata/speedcameraservice.h"
#include "speech/aispeechservice.h"
#include "speech/localizationmanager.h"
#include "tiles/osmtileoverlay.h"

#include <QApplication>
#include <QTemporaryDir>
#include <cstdio>

using namespace bench;

namespace {

// Never reports speech in progress, so no frame has to wait for an utterance to end, and no audio
// work enters the figures.
class QuietSynthesizer final : public SpeechSynthesizer {
public:
    void speak(const SpeechUtterance &) override {}
    void stopSpeaking() override {}
    bool isSpeaking() const override { return false; }
};

// Reports no input and hands out no recorder; the optional error stays untouched, so callers see
// only the null pointer.
class NoRecorders final : public AudioRecorderProvider {
public:
    bool hasAudioInput() const override { return false; }
    std::unique_ptr<AudioRecorder> makeRecorder(const QString &, const AudioRecorderSettings &, std::optional<Error> *) override
    {
        return nullptr;
    }
};
class NoPlayers final : public AudioPlayerProvider {
public:
    std::unique_ptr<AudioPlayer> makePlayer(const QByteArray &, std::optional<Error> *) override { return nullptr; }
};

// Builds a complete route without a routing service. coords must not be empty: back() and size() -
// 1 both depend on it. 20,000 points give 400 steps, starting at points 0, 50 and so on up to
// 19,950.
std::shared_ptr<RouteInfo> makeRouteInfo(const std::vector<Coordinate> &coords)
{
    auto route = std::make_shared<RouteInfo>();
    route->polyline = std::make_shared<RoutePolyline>(coords);
    auto steps = std::make_shared<ManeuverStepList>();
    const std::size_t every = 50; // 8 m apart: a maneuver every 400 m
    for (std::size_t i = 0; i < coords.size(); i += every) {
        auto s = std::make_shared<ManeuverStep>();
        s->type = i == 0 ? QStringLiteral("depart") : QStringLiteral("turn");
        s->modifier = (i / every) % 2 ? QStringLiteral("left") : QStringLiteral("right");
        s->streetName = QStringLiteral("Via numero %1").arg(i / every);
        s->instruction = QStringLiteral("Svolta su Via numero %1").arg(i / every);
        // The last step is shorter: from point 19,950 only 49 gaps remain, so it gets 392 m. The
        // steps then add up to totalDistance, 399 * 400 + 392 = 159,992 m.
        s->distance = 8.0 * double(std::min(every, coords.size() - 1 - i));
        // 13.9 m/s is 50 km/h, matching the limit below and the vehicle's speed in main(). A full
        // step takes about 28.8 s.
        s->duration = s->distance / 13.9;
        s->speedLimit = 50;
        s->coordinate = coords[i];
        steps->push_back(s);
    }
    route->steps = steps;
    route->totalDistance = 8.0 * double(coords.size() - 1);
    route->totalDuration = route->totalDistance / 13.9;
    route->destinationCoordinate = coords.back();
    route->destinationTitle = QStringLiteral("Arrivo");
    route->trafficDescription = QStringLiteral("Scorrevole 🟢");
    return route;
}

// Needs at least one sample. median() and p90() each sort their own copy, so the caller's order is
// kept.
void report(const char *name, const std::vector<double> &cpu)
{
    std::printf("%-44s CPU median %6.2f ms  p90 %6.2f ms\n", name, median(cpu), p90(cpu));
}

} // namespace

int main(int argc, char **argv)
{
    // Must precede QApplication, which picks the platform plugin when constructed. A value already
    // in the environment wins, so the benchmark can also run on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    Paths paths(dir.path() + "/config", dir.path() + "/caches", dir.path() + "/tmp");
    DeploymentConfig deployment;
    for (QString *url : {&deployment.osmTileURL, &deployment.esriTileURL, &deployment.esriImageryURL,
                         &deployment.overpassURL, &deployment.mimitURL, &deployment.osrmPrimaryURL,
                         &deployment.osrmSecondaryURL, &deployment.valhallaURL, &deployment.tomTomTrafficURL,
                         &deployment.speechDefaultURL, &deployment.tollGuruURL})
        *url = QStringLiteral("http://127.0.0.1:9");
    deployment.wifiInterface = QStringLiteral("lo");
    FakeClock clock;
    UserDefaults defaults(paths.defaultsFile());
    // Stored before any service or the controller is built, so a reader of the setting at start-up
    // already finds it off.
    defaults.setBool(QStringLiteral("TrafficEnabled"), false);
    NotificationCenter notifications;
    ServiceEnv env{&defaults, &clock, &paths, &deployment, &notifications};

    LocalizationManager localization(env, [] { return QStringList{QStringLiteral("it-IT")}; });
    NoRecorders recorders;
    NoPlayers players;
    AISpeechService speech(env, localization, recorders, players);
    VoiceGuidanceService voice(env, localization, speech, std::make_unique<QuietSynthesizer>());
    SpeedCameraService cameras(env);
    NavigationServices services;
    services.env = env;
    services.localization = &localization;
    services.voice = &voice;
    services.cameras = &cameras;
    services.speech = &speech;
    services.useSystemPositioning = false;

    NavigationViewController controller(services);
    controller.resize(1024, 768);
    controller.viewDidLoad();
    // Takes the card away so that it isn't part of the painted screen.
    delete controller.welcomeCard();
    MapView *map = controller.mapView();
    // Swaps the network tiles for the ones in memory, at index 0 of the same level, so that no
    // download affects the timing.
    map->removeOverlay(MapOverlay(std::static_pointer_cast<TileOverlay>(controller.osmOverlay())));
    map->insertOverlay(MapOverlay(std::make_shared<MemoryTileOverlay>()), 0, OverlayLevel::AboveRoads);

    const auto coords = makeRoute(Coordinate(45.4642, 9.19), 20000, 11);
    const auto route = makeRouteInfo(coords);
    // Answers at once with the prepared route, whatever is asked. It has to be installed before
    // the destination is selected below, and the selection has to come before the start is
    // confirmed.
    controller.setRouteRequester([route](const Coordinate &, const Coordinate &, const QString &, bool, bool, double,
                                         NavigationViewController::RoutesCompletion done) { done(RouteList{route}, std::nullopt, {}); });
    controller.searchViewControllerDidSelectLocation(route->destinationCoordinate, route->destinationTitle);
    controller.routeSelectorViewDidConfirmStartRoute(controller.routeSelector(), route);

    // The vehicle at 50 km/h along the line, a fix a second.
    const double speed = 13.9;
    std::size_t point = 0;
    const auto fixAt = [&](std::size_t i) {
        LocationFix f;
        f.coordinate = coords[i];
        f.horizontalAccuracy = 5;
        f.speed = speed;
        // The course points at the next point; the min() keeps the index in range at the end of
        // the line, where both points coincide.
        f.course = geo::initialBearing(coords[i], coords[std::min(i + 1, coords.size() - 1)]);
        f.timestamp = clock.now();
        controller.networkGPSDidUpdateLocation(f, f.course);
    };
    QImage target(controller.size(), QImage::Format_ARGB32_Premultiplied);
    // The clock moves first, so the fix and the display-link tick of one frame see the same time.
    const auto frame = [&](int k) {
        clock.advance(1.0 / 30.0);
        if (k % 30 == 0) {
            // 13.9 / 8 + 0.5 truncates to 2, so each fix moves two points, 16 m. The 18 fixes of
            // the whole run reach point 36, 288 m along and still short of the first turn at 400
            // m. The cap leaves a following point for the course.
            point = std::min(point + std::size_t(speed / 8.0 + 0.5), coords.size() - 2);
            fixAt(point);
        }
        controller.handleDisplayLink();
    };
    // Warm-up: cruising, tiles decoded, the camera following.
    for (int k = 0; k < 240; ++k) {
        frame(k);
        // Painting eight times in the 240 frames is what requests the tiles, and the event loop
        // then lets pending work finish before anything is measured.
        if (k % 30 == 0) {
            controller.render(&target);
            QCoreApplication::processEvents();
        }
    }
    // Only warns and goes on, so figures taken without a moving vehicle can be recognised by this
    // message.
    if (!controller.isCruisingWithVehiclePuck())
        std::fprintf(stderr, "avviso: il veicolo non è in crociera\n");

    std::vector<double> loop, screen, whole, mapOnly;
    // k continues from the warm-up, which keeps the rhythm of the fixes. They fall on 10 of the
    // 300 frames, too few to set the 90th percentile by themselves.
    for (int k = 240; k < 240 + 300; ++k) {
        const double c0 = cpuMs();
        frame(k);
        const double c1 = cpuMs();
        controller.render(&target);
        const double c2 = cpuMs();
        loop.push_back(c1 - c0);
        screen.push_back(c2 - c1);
        // In each frame this is exactly loop plus screen, but the printed medians are taken
        // separately and needn't add up.
        whole.push_back(c2 - c0);
        // The map alone, same camera, nudged so that it draws anew.
        MapCamera cam = map->camera();
        cam.heading += 0.001;
        const double m0 = cpuMs();
        map->setCamera(cam);
        map->render(&target);
        mapOnly.push_back(cpuMs() - m0);
        // Outside every timed span, so queued events are not charged to any of the four figures.
        QCoreApplication::processEvents();
    }
    if (!qEnvironmentVariableIsEmpty("BENCH_PNG_DIR")) {
        // The target last held the map alone, so the whole screen is painted again before saving.
        controller.render(&target);
        target.save(qEnvironmentVariable("BENCH_PNG_DIR") + "/navigating.png");
    }
    std::printf("Navigating screen, 1024 x 768, cockpit camera 56 deg, 20000-point route, tiles in memory\n");
    report("frame loop (engine, puck, camera, heads-up)", loop);
    report("paint of the screen (map and controls)", screen);
    report("whole navigating frame", whole);
    report("map alone, same camera", mapOnly);
    return 0;
}
