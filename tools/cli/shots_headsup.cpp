// Screenshot states of the heads-up views, the route cards, the route summary and the map markers.
#include "screenshot.h"

#include "navigation/fuelstationannotationview.h"
#include "navigation/maneuverhudview.h"
#include "navigation/moderntripbarview.h"
#include "navigation/speedcameraannotationview.h"
#include "navigation/speedometerview.h"
#include "roaddata/fuelpriceservice.h"
#include "roaddata/fuelstationannotation.h"
#include "roaddata/speedcameraannotation.h"
#include "routeviews/routeselectorview.h"
#include "routeviews/routesummaryviewcontroller.h"
#include "routing/routefile.h"
#include "speech/localizationmanager.h"

#include <QPainter>
#include <memory>

namespace {
using Stage = ScreenshotStage;

// Used by onStage for the position and the image size, and again by routeSelector, which has to
// place its view exactly as onStage will.
constexpr int kMargin = 20;

// Renders `view` at `size` on a stage with a margin around it.
QImage onStage(std::unique_ptr<QWidget> stage, QWidget *view, QSize size, const ScreenshotRequest &request)
{
    // The requested size is the view's, and the image is larger by the margin on every side: 380
    // by 108 gives 420 by 148 before scaling. The stage is owned by this function and view must be
    // its child, so both are gone when it returns and the caller's pointer must not be used again.
    view->setGeometry(kMargin, kMargin, size.width(), size.height());
    return Screenshot::grab(stage.get(), size + QSize(2 * kMargin, 2 * kMargin), request.scale);
}

QSize sizeOr(const ScreenshotRequest &request, QSize fallback)
{
    // For views shown through onStage this is the size of the view alone. For the marker shots and
    // the route summary it is the size of the whole image.
    return request.size.isValid() ? request.size : fallback;
}

std::shared_ptr<ManeuverStep> step(const char *type, const char *modifier, const QString &street, const QString &instruction,
                                   double distance)
{
    auto s = std::make_shared<ManeuverStep>();
    s->type = QString::fromUtf8(type);
    s->modifier = QString::fromUtf8(modifier);
    s->streetName = street;
    s->instruction = instruction;
    s->distance = distance;
    // The duration is derived from the distance at a constant 12 per second: 420 gives 35, and the
    // arrival step with 0 gives 0.
    s->duration = distance / 12;
    return s;
}

// Three routes from the centre of Milan to Monza, for when no --routes file is given.
RouteList builtInRoutes(bool italian)
{
    // One list is shared by all three routes, so a change made to it through one route would show
    // in the others.
    auto steps = std::make_shared<ManeuverStepList>();
    // Only the instruction exists in two languages; street names are the same in both. The strings
    // go through fromUtf8 because they may hold characters outside ASCII.
    const auto add = [&](const char *type, const char *modifier, const char *street, const char *it, const char *en, double d) {
        steps->push_back(step(type, modifier, QString::fromUtf8(street), QString::fromUtf8(italian ? it : en), d));
    };
    // The steps mix many types and modifiers, so that one summary shows as many kinds of row as
    // possible.
    add("depart", "", "Piazza del Duomo", "Parti verso nord", "Head north", 180);
    add("turn", "right", "Via Orefici", "Svolta a destra su Via Orefici", "Turn right onto Via Orefici", 420);
    add("turn", "left", "Via Dante", "Svolta a sinistra su Via Dante", "Turn left onto Via Dante", 650);
    add("roundabout", "right", "Largo Cairoli", "Alla rotonda prendi la seconda uscita", "At the roundabout take the second exit", 300);
    add("turn", "slight right", "Corso Sempione", "Mantieni la destra su Corso Sempione", "Keep right onto Corso Sempione", 2400);
    add("turn", "sharp left", "Viale Certosa", "Svolta decisamente a sinistra su Viale Certosa", "Turn sharp left onto Viale Certosa", 1800);
    add("on ramp", "slight left", "A4", "Prendi la rampa per A4", "Take the ramp onto A4", 9200);
    // The one step with an empty street, for rows that have only their instruction to show.
    add("off ramp", "slight right", "", "Esci verso Monza", "Take the exit towards Monza", 1200);
    // 999.6 is below 1000 but rounds to it, a border case for text that changes from metres to
    // kilometres.
    add("turn", "sharp right", "Viale Cesare Battisti", "Svolta decisamente a destra", "Turn sharp right", 999.6);
    add("continue", "uturn", "Via Italia", "Fai inversione a U", "Make a U-turn", 240);
    add("arrive", "left", "Via Italia", "Sei arrivato a destinazione", "You have arrived", 0);

    // The totals are given for each route and are not summed from the shared steps, which add up
    // to 17389.6. Only the trip cost is computed: 2.63 for fuel and 1.90 for tolls give 4.53.
    const auto make = [&](double distance, double duration, double fuel, double toll, const char *summary, const char *badge) {
        auto r = std::make_shared<RouteInfo>();
        r->steps = steps;
        r->totalDistance = distance;
        r->totalDuration = duration;
        r->fuelCost = fuel;
        r->tollCost = toll;
        r->totalTripCost = fuel + toll;
        r->routeSummary = QString::fromUtf8(summary);
        r->badgeTitle = QString::fromUtf8(badge);
        r->destinationTitle = QStringLiteral("Villa Reale, Monza");
        return r;
    };
    // The badges fit the numbers: the first has the shortest duration, and the second the lowest
    // trip cost, 2.21 against 4.53 and 3.01. The third has no badge, a long summary and a duration
    // of 3599 s, one second short of an hour. Keep them in step when changing a value.
    return {make(21400, 1710, 2.63, 1.90, "via A4, Viale Certosa", italian ? "⚡ Più veloce" : "⚡ Fastest"),
            make(18900, 2280, 2.21, 0, "via Viale Fulvio Testi, SS36", italian ? "💰 Più economico" : "💰 Cheapest"),
            make(24800, 3599, 2.95, 0.06, "via Tangenziale Nord, Corso Sempione, Viale Lombardia", "")};
}

// On true the list holds at least one route, which lets the callers use front() and resize(1)
// without a check. On false the reason is in *error.
bool loadRoutes(const ScreenshotRequest &request, RouteList *routes, QString *error)
{
    // The built-in routes stand in only when no file was named. A named file that cannot be read,
    // or that is empty, is an error and does not fall back to them.
    if (request.routesFile.isEmpty()) {
        *routes = builtInRoutes(LocalizationManager::sharedManager().isItalian());
        return true;
    }
    if (!routefile::readFile(request.routesFile, routes, error))
        return false;
    if (routes->empty()) {
        *error = Cli::text("screenshot: nessun itinerario in %1", "screenshot: no route in %1").arg(request.routesFile);
        return false;
    }
    return true;
}

QImage maneuver(const ScreenshotRequest &request, bool hint)
{
    auto stage = std::make_unique<Stage>();
    // Created with the stage as parent, which deletes it. The other views made with a stage as
    // parent in these functions are owned the same way.
    auto *view = new ManeuverHUDView(stage.get());
    const bool it = LocalizationManager::sharedManager().isItalian();
    // A next step is passed in both cases. Without the hint it has neither street nor instruction,
    // so the view has no text for what follows.
    auto next = step("turn", "left", hint ? QStringLiteral("Corso Magenta") : QString(), QString(), 400);
    view->updateWithManeuver(step("turn", "right", QStringLiteral("Via Dante"),
                                  it ? QStringLiteral("Svolta a destra") : QStringLiteral("Turn right"), 350),
                             350, next);
    return onStage(std::move(stage), view, sizeOr(request, {380, 108}), request);
}

QImage maneuverIdle(const ScreenshotRequest &request, QString *)
{
    auto stage = std::make_unique<Stage>();
    auto *view = new ManeuverHUDView(stage.get());
    // Puts the view into its resting state explicitly, through the same call that clears it, with
    // no manoeuvre shown before.
    view->reset();
    return onStage(std::move(stage), view, sizeOr(request, {380, 108}), request);
}

QImage tripBar(const ScreenshotRequest &request, QString *)
{
    auto stage = std::make_unique<Stage>();
    auto *view = new ModernTripBarView(stage.get());
    // The same distance and duration as the first built-in route, 28 min 30 s, so the pictures
    // tell one story.
    view->updateRemainingDistance(21400, 1710, std::nullopt);
    return onStage(std::move(stage), view, sizeOr(request, {440, 68}), request);
}

QImage speedometer(const ScreenshotRequest &request, int limit, double kmh)
{
    auto stage = std::make_unique<Stage>();
    auto *view = new SpeedometerView(stage.get());
    view->setDynamicSpeedLimit(limit);
    // The view takes metres per second while the shots are described in km/h: 47 becomes about
    // 13.06. The limit is set first, so the speed is judged against it when it arrives.
    view->updateSpeed(kmh / 3.6);
    return onStage(std::move(stage), view, sizeOr(request, {96, 96}), request);
}

QImage routeSelector(const ScreenshotRequest &request, QString *error, bool onlyOne)
{
    RouteList routes;
    if (!loadRoutes(request, &routes, error))
        return {};
    // loadRoutes has made sure of at least one entry, so this can only shorten the list and never
    // add a null route.
    if (onlyOne)
        routes.resize(1);
    auto stage = std::make_unique<Stage>();
    auto *view = new RouteSelectorView(stage.get());
    const QSize size = sizeOr(request, {984, 230});
    // The view gets its final geometry before the routes, so they are laid out for the width that
    // will be seen. onStage sets the same rectangle again. The default width of 984 plus two
    // margins makes an image 1024 wide.
    view->setGeometry(kMargin, kMargin, size.width(), size.height());
    view->setRoutes(routes);
    return onStage(std::move(stage), view, size, request);
}

QImage routeSummary(const ScreenshotRequest &request, QString *error)
{
    RouteList routes;
    if (!loadRoutes(request, &routes, error))
        return {};
    auto window = std::make_unique<Stage>();
    const QSize size = sizeOr(request, {1024, 768});
    // The window gets its size before the summary is presented over it, as the summary has to
    // cover the image that is grabbed. No margin is added here.
    window->resize(size);
    auto *screen = new RouteSummaryViewController;
    screen->setRoute(routes.front());
    // Starts partway through the trip when the route is long enough: in the built-in list index 2
    // is the left turn onto Via Dante. A route of two steps or fewer starts at 0, so the index
    // stays within the list.
    screen->setCurrentStepIndex(routes.front()->stepCount() > 2 ? 2 : 0);
    screen->presentOver(window.get(), false);
    return Screenshot::grab(window.get(), size, request.scale);
}

QImage cameraMarkers(const ScreenshotRequest &request, QString *)
{
    auto stage = std::make_unique<Stage>();
    const struct {
        int32_t type;
        int32_t limit;
    } cameras[] = {{SpeedCameraTypeFixed, 50}, {SpeedCameraTypeAverageSpeed, 130}, {SpeedCameraTypeRedLight, 0}, {SpeedCameraTypeMobile, 90}};
    // Markers stand 52 pixels apart, at x 16, 68, 120 and 172. The loop leaves x at 224, so the
    // default image is 228 wide and grows by itself when a camera is added to the table.
    int x = 16;
    for (const auto &c : cameras) {
        auto camera = std::make_shared<SpeedCamera>();
        camera->type = c.type;
        camera->speedLimit = c.limit;
        auto *view = new SpeedCameraAnnotationView(std::make_shared<SpeedCameraAnnotation>(camera), QString(), stage.get());
        view->move(x, 16);
        x += 52;
    }
    return Screenshot::grab(stage.get(), sizeOr(request, {x + 4, 72}), request.scale);
}

QImage fuelMarkers(const ScreenshotRequest &request, QString *)
{
    auto stage = std::make_unique<Stage>();
    // A null brand or name leaves that field as a new FuelStation has it. This gives two stations
    // known by brand and one known only by name.
    const auto station = [](const char *brand, const char *name, double petrol) {
        auto s = std::make_shared<FuelStation>();
        if (brand)
            s->brand = QString::fromUtf8(brand);
        if (name)
            s->name = QString::fromUtf8(name);
        s->petrolPriceSelf = petrol;
        return s;
    };
    // The last station has a price of 0 and stands for the marker without a price.
    const std::shared_ptr<FuelStation> stations[] = {station("Eni", nullptr, 1.859), station("Tamoil Italia", nullptr, 1.799),
                                                     station(nullptr, "Stazione di servizio", 0)};
    // Rows are 40 pixels apart, at y 14, 54 and 94, and y ends at 134 for an image 136 high. A
    // marker's width is known only once it is built, so the widest is remembered and the image
    // gets 16 pixels on each side of it.
    int y = 14;
    int widest = 0;
    for (const auto &s : stations) {
        auto annotation = std::make_shared<FuelStationAnnotation>(s, FuelTypePetrol, LocalizationManager::sharedManager().isItalian());
        auto *view = new FuelStationAnnotationView(annotation, QString(), stage.get());
        view->move(16, y);
        widest = std::max(widest, view->width());
        y += 40;
    }
    return Screenshot::grab(stage.get(), sizeOr(request, {widest + 32, y + 2}), request.scale);
}

ScreenshotShot maneuverShot("maneuver", "pannello di manovra: svolta a destra tra 350 m, senza indicazione successiva",
                            [](const ScreenshotRequest &r, QString *) { return maneuver(r, false); });
ScreenshotShot maneuverHintShot("maneuver-hint", "pannello di manovra con l'indicazione della manovra successiva",
                                [](const ScreenshotRequest &r, QString *) { return maneuver(r, true); });
ScreenshotShot maneuverIdleShot("maneuver-idle", "pannello di manovra a riposo", maneuverIdle);
ScreenshotShot tripBarShot("tripbar", "barra del viaggio durante la navigazione", tripBar);
ScreenshotShot speedometerShot("speedometer", "tachimetro a 47 km/h senza limite",
                               [](const ScreenshotRequest &r, QString *) { return speedometer(r, 0, 47); });
ScreenshotShot speedometerLimitShot("speedometer-limit", "tachimetro a 48 km/h con limite 50",
                                    [](const ScreenshotRequest &r, QString *) { return speedometer(r, 50, 48); });
ScreenshotShot speedometerOverspeedShot("speedometer-overspeed", "tachimetro a 68 km/h oltre il limite 50",
                                        [](const ScreenshotRequest &r, QString *) { return speedometer(r, 50, 68); });
ScreenshotShot routeSelectorShot("route-selector", "scelta dell'itinerario (--routes, o tre itinerari di esempio)",
                                 [](const ScreenshotRequest &r, QString *e) { return routeSelector(r, e, false); });
// The cut to one route applies to a --routes file as well: its first route is the one shown.
ScreenshotShot routeSelectorOneShot("route-selector-one", "scelta dell'itinerario con un solo itinerario",
                                    [](const ScreenshotRequest &r, QString *e) { return routeSelector(r, e, true); });
ScreenshotShot routeSummaryShot("route-summary", "riepilogo dell'itinerario sopra la finestra", routeSummary);
ScreenshotShot cameraMarkerShot("camera-marker", "autovelox sulla mappa: fisso, tutor, semaforo, mobile", cameraMarkers);
ScreenshotShot fuelMarkerShot("fuel-marker", "distributori sulla mappa, con e senza prezzo", fuelMarkers);
} // namespace
