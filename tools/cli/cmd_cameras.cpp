/*
 * Fetches speed cameras around a point or along a saved route and prints them as JSON. Arguments
 * are fully checked before the shared service is asked, and the answer arrives in a callback that
 * prints and ends the event loop with the exit status.
 */
#include "clicommand.h"

#include "roaddata/speedcameraservice.h"
#include "routing/routefile.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// Keeps an absent text, written as null, distinct from one that is present but empty.
QJsonValue optionalText(const std::optional<QString> &text)
{
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

QJsonObject cameraToJson(const SpeedCamera &c)
{
    // The coordinate is written latitude first, the reverse of GeoJSON's order.
    return QJsonObject{
        {QStringLiteral("coordinate"), QJsonArray{c.coordinate.latitude, c.coordinate.longitude}},
        {QStringLiteral("speedLimit"), c.speedLimit},
        {QStringLiteral("direction"), c.direction},
        {QStringLiteral("type"), c.type},
        {QStringLiteral("roadDescription"), optionalText(c.roadDescription)},
        {QStringLiteral("operatorName"), optionalText(c.operatorName)},
        {QStringLiteral("osmId"), qint64(c.osmId)},
    };
}

int runCameras(CliContext &ctx)
{
    // Worked on as a copy, because each takeOption removes what it finds; whatever is left over is
    // an error.
    QStringList args = ctx.args;
    const auto around = Cli::takeOption(args, QStringLiteral("--around"));
    const auto radius = Cli::takeOption(args, QStringLiteral("--radius"));
    const auto routePath = Cli::takeOption(args, QStringLiteral("--route"));
    if (!args.isEmpty())
        return Cli::usageError(Cli::text("argomento inatteso: %1", "unexpected argument: %1").arg(args.first()));
    // Equal means both given or neither given, and both cases are refused.
    if (bool(around) == bool(routePath))
        return Cli::usageError(Cli::text("cameras vuole --around LAT,LON oppure --route FILE", "cameras wants --around LAT,LON or --route FILE"));
    if (radius && !around)
        return Cli::usageError(Cli::text("--radius vale solo con --around", "--radius only applies with --around"));

    Coordinate point;
    double radiusMeters = 15000.0;
    std::shared_ptr<RouteInfo> route;
    if (around) {
        if (!Cli::parseLatLon(*around, &point.latitude, &point.longitude))
            return Cli::usageError(Cli::text("coordinata non valida: %1", "invalid coordinate: %1").arg(*around));
        if (radius) {
            bool ok = false;
            radiusMeters = radius->toDouble(&ok);
            if (!ok || !std::isfinite(radiusMeters) || radiusMeters <= 0)
                return Cli::usageError(Cli::text("raggio non valido: %1", "invalid radius: %1").arg(*radius));
        }
    } else {
        RouteList routes;
        QString error;
        if (!routefile::readFile(*routePath, &routes, &error))
            return Cli::failure(Cli::text("file di percorso non valido: %1", "invalid route file: %1").arg(error));
        // A file can be read without error and still hold an empty list or a null first entry;
        // both stop here, before the route is used.
        if (routes.empty() || !routes.front())
            return Cli::failure(Cli::text("il file di percorso non contiene percorsi", "the route file holds no routes"));
        // Only the first route in the file counts. A non-null `route` later selects the search
        // along a route.
        route = routes.front();
    }

    SpeedCameraService &service = SpeedCameraService::sharedService();
    // Capturing locals by reference works because runUntilDone returns only after `done` is
    // called, so they outlive the request.
    return Cli::runUntilDone([&](std::function<void(int)> done) {
        // Copies `done` instead of referring to it, since the answer may come after the enclosing
        // function has returned. Both outcomes have to call it, or the event loop would keep
        // running.
        auto print = [done](const SpeedCameraList &cameras, const std::optional<Error> &error) {
            if (error) {
                done(Cli::failure(Cli::text("richiesta Overpass fallita: %1", "Overpass request failed: %1").arg(error->localizedDescription)));
                return;
            }
            QJsonArray list;
            for (const auto &c : cameras)
                if (c)
                    list.append(cameraToJson(*c));
            Cli::printJson(QJsonDocument(QJsonObject{{QStringLiteral("cameras"), list}}));
            done(0);
        };
        if (route)
            service.fetchCamerasAlongRoute(route, print);
        else
            service.fetchCamerasAroundCoordinate(point, radiusMeters, print);
    });
}

CliCommand camerasCommand("cameras", "--around LAT,LON [--radius M] | --route ROUTE_FILE",
                          "scarica gli autovelox da Overpass e stampa l'insieme noto (JSON)",
                          "downloads the speed cameras from Overpass and prints the known set (JSON)", runCameras);

} // namespace
