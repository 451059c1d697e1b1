// trevalo-cli render-map: one frame of the map view to a PNG, from the tile caches and the
// deployment's tile servers, with an optional route file drawn as on the main screen.
#include "clicommand.h"

#include "mapkit/mapview.h"
#include "navigation/routestyles.h"
#include "platform/geo.h"
#include "routing/routefile.h"
#include "tiles/osmtileoverlay.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

namespace {

// Limit for the whole wait for tiles, in milliseconds; the closing warning prints it as 20 s.
constexpr int kTileWaitMs = 20000;


// An absent option counts as success and leaves *out as it was, so the camera keeps its default.
// Infinity and NaN are refused, and on failure *out is untouched too.
bool parseNumber(const std::optional<QString> &text, double *out)
{
    if (!text)
        return true;
    bool ok = false;
    const double v = text->toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return false;
    *out = v;
    return true;
}

int runRenderMap(CliContext &ctx)
{
    QStringList args = ctx.args;
    const auto center = Cli::takeOption(args, QStringLiteral("--center"));
    const auto altitudeText = Cli::takeOption(args, QStringLiteral("--altitude"));
    const auto pitchText = Cli::takeOption(args, QStringLiteral("--pitch"));
    const auto headingText = Cli::takeOption(args, QStringLiteral("--heading"));
    const auto sizeText = Cli::takeOption(args, QStringLiteral("--size"));
    const auto routePath = Cli::takeOption(args, QStringLiteral("--route"));
    const auto themeText = Cli::takeOption(args, QStringLiteral("--theme"));
    const auto outPath = Cli::takeOption(args, QStringLiteral("--out"));
    if (!args.isEmpty())
        return Cli::usageError(Cli::text("argomenti sconosciuti: %1", "unknown arguments: %1").arg(args.join(QLatin1Char(' '))));
    if (!center || !altitudeText || !outPath)
        return Cli::usageError(Cli::text("servono --center LAT,LON, --altitude M e --out FILE.png", "--center LAT,LON, --altitude M and --out FILE.png are needed"));

    MapCamera camera;
    if (!Cli::parseLatLon(*center, &camera.centerCoordinate.latitude, &camera.centerCoordinate.longitude))
        return Cli::usageError(Cli::text("--center non valido: %1", "invalid --center: %1").arg(*center));
    if (!parseNumber(altitudeText, &camera.altitude) || camera.altitude < kMapMinimumAltitude
        || camera.altitude > kMapMaximumAltitude)
        return Cli::usageError(Cli::text("--altitude deve essere tra %1 e %2 metri", "--altitude must be between %1 and %2 metres").arg(kMapMinimumAltitude).arg(kMapMaximumAltitude));
    if (!parseNumber(pitchText, &camera.pitch) || camera.pitch < 0 || camera.pitch > kMapMaximumPitch)
        return Cli::usageError(Cli::text("--pitch deve essere tra 0 e %1 gradi", "--pitch must be between 0 and %1 degrees").arg(kMapMaximumPitch));
    // A heading may be any finite number, as no range is checked here; the JSON at the end shows
    // the value the map holds.
    if (!parseNumber(headingText, &camera.heading))
        return Cli::usageError(Cli::text("--heading non valido", "invalid --heading"));
    int width = 1024, height = 768;
    if (sizeText) {
        // At most four digits a side means toInt cannot overflow; 9999x9999 passes the pattern and
        // is stopped by the 4096 limit.
        const auto m = QRegularExpression(QStringLiteral("^(\\d{1,4})x(\\d{1,4})$")).match(*sizeText);
        if (!m.hasMatch())
            return Cli::usageError(Cli::text("--size vuole LARGHEZZAxALTEZZA, per esempio 1024x768", "--size wants WIDTHxHEIGHT, for example 1024x768"));
        width = m.captured(1).toInt();
        height = m.captured(2).toInt();
        if (width < 16 || height < 16 || width > 4096 || height > 4096)
            return Cli::usageError(Cli::text("--size: da 16 a 4096 punti per lato", "--size: 16 to 4096 points a side"));
    }
    int theme = 0;
    if (themeText) {
        bool ok = false;
        theme = themeText->toInt(&ok);
        if (!ok || theme < 0 || theme > 2)
            return Cli::usageError(Cli::text("--theme vuole 0 (giorno), 1 (notte) o 2 (satellite)", "--theme wants 0 (day), 1 (night) or 2 (satellite)"));
    }
    RouteList routes;
    if (routePath) {
        QString error;
        if (!routefile::readFile(*routePath, &routes, &error))
            return Cli::failure(Cli::text("file di percorso non leggibile: %1", "route file not readable: %1").arg(error));
    }

    MapView map(ctx.env);
    map.resize(width, height);
    map.setSmoothTilesWhileMoving(true); // one still frame: always the smooth one
    RouteStyles styles;
    map.setDelegate(&styles);
    std::shared_ptr<OSMTileOverlay> base;
    // Satellite uses the map's own Hybrid type and leaves base null. Day and night instead put a
    // tile overlay at index 0 of the AboveRoads level, and night also darkens the sky.
    if (theme == 2) {
        map.setMapType(MapView::MapType::Hybrid);
    } else {
        base = std::make_shared<OSMTileOverlay>(ctx.env, theme);
        map.insertOverlay(MapOverlay(std::static_pointer_cast<TileOverlay>(base)), 0, OverlayLevel::AboveRoads);
        if (theme == 1)
            map.setSkyColor(QColor(24, 30, 40));
    }

    // Alternatives first, the active route last and so on top.
    std::vector<std::shared_ptr<Polyline>> lines;
    for (const auto &route : routes) {
        // A line needs two points; routes without that are skipped, so lines can be shorter than
        // routes.
        if (!route || !route->polyline || route->polyline->pointCount() < 2)
            continue;
        lines.push_back(std::make_shared<Polyline>(route->polyline->coordinates(), route->polyline->points()));
    }
    if (!lines.empty()) {
        styles.active = lines.front();
        for (std::size_t i = lines.size(); i-- > 0;)
            map.addOverlay(MapOverlay(lines[i]), OverlayLevel::AboveLabels);
        const auto &first = routes.front();
        Coordinate destination = first->destinationCoordinate;
        // 0,0 is treated as an unset destination, like an invalid one; the pin then goes to the
        // last point of the active line.
        if (!destination.isValid() || (destination.latitude == 0 && destination.longitude == 0))
            destination = lines.front()->coordinates().back();
        map.addAnnotation(std::make_shared<PointAnnotation>(
            destination, first->destinationTitle.isEmpty() ? QStringLiteral("Destinazione") : first->destinationTitle));
        // The line's first point stands in for the user's position; the other fields of the fix
        // keep their defaults.
        LocationFix start;
        start.coordinate = lines.front()->coordinates().front();
        map.setShowsUserLocation(true);
        map.updateUserLocation(start);
    }
    // Set after the overlays and the user position, so the requested view is the last word before
    // rendering.
    map.setCamera(camera);

    // Frames until no tile is on its way (each frame may ask for tiles it found missing).
    QImage frame;
    bool complete = false;
    Cli::runUntilDone([&](std::function<void(int)> done) {
        auto *timer = new QTimer(&map);
        auto started = std::make_shared<QElapsedTimer>();
        started->start();
        // A render before the timer starts lets the map ask for its first tiles, so they are
        // already on their way at the first tick.
        frame = map.renderImage();
        // frame, map and complete are captured by reference and belong to runRenderMap, which is
        // waiting; timer, started and done are copied because the enclosing lambda returns before
        // the first tick.
        QObject::connect(timer, &QTimer::timeout, &map, [&, timer, started, done] {
            if (map.pendingTileLoads() > 0 && started->elapsed() < kTileWaitMs)
                return;
            frame = map.renderImage();
            // The count is checked again because the render just made may have asked for more
            // tiles, for instance 4 new ones after the first set arrived; then the timer goes on.
            // At 20 s the wait ends with the frame as it is, and complete is true only if nothing
            // is pending.
            if (map.pendingTileLoads() == 0 || started->elapsed() >= kTileWaitMs) {
                complete = map.pendingTileLoads() == 0;
                timer->stop();
                done(0);
            }
        });
        timer->start(30);
    });

    if (!frame.save(*outPath, "PNG"))
        return Cli::failure(Cli::text("impossibile scrivere %1", "cannot write %1").arg(*outPath));
    // A timeout is not a failure: the PNG is saved, complete is false in the JSON and the exit
    // code is 0.
    if (!complete)
        Cli::err(Cli::text("attenzione: alcuni tile non sono arrivati entro %1 s", "warning: some tiles did not arrive within %1 s").arg(kTileWaitMs / 1000));
    // Read back from the map, so the JSON gives the camera in use and not the one asked for. Its
    // routes value counts the lines drawn, not the entries of the file.
    const MapCamera used = map.camera();
    QJsonObject out{
        {QStringLiteral("out"), *outPath},
        {QStringLiteral("width"), width},
        {QStringLiteral("height"), height},
        {QStringLiteral("latitude"), used.centerCoordinate.latitude},
        {QStringLiteral("longitude"), used.centerCoordinate.longitude},
        {QStringLiteral("altitude"), used.altitude},
        {QStringLiteral("pitch"), used.pitch},
        {QStringLiteral("heading"), used.heading},
        {QStringLiteral("routes"), int(lines.size())},
        {QStringLiteral("complete"), complete},
        {QStringLiteral("metersPerPoint"), map.projection().metersPerPoint()},
    };
    Cli::printJson(QJsonDocument(out));
    return 0;
}

CliCommand renderMapCommand("render-map",
                            "--center LAT,LON --altitude M [--pitch D] [--heading D] [--size WxH] [--route FILE] "
                            "[--theme 0|1|2] --out FILE.png",
                            "disegna un fotogramma della mappa in un PNG",
                            "draws one frame of the map into a PNG", runRenderMap);
} // namespace
