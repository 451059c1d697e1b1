#pragma once

#include "clicommand.h"

#include "routing/routingservice.h"

// `route --gpx FILE [--avoid-tolls] [--avoid-highways]`: the route along a GPX file, printed as a
// route file. `args` are the route command's arguments.
int runRouteFromGpx(CliContext &ctx, QStringList args);

// A completion that prints the routes as a route file and ends with 0, or says the error and ends with 1.
RoutingService::RoutesReportCompletion printRoutesThen(std::function<void(int)> done);
