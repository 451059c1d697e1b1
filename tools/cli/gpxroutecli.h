#pragma once

#include "clicommand.h"

// `route --gpx FILE [--avoid-tolls] [--avoid-highways]`: the route along a GPX file, printed as a
// route file. `args` are the route command's arguments.
int runRouteFromGpx(CliContext &ctx, QStringList args);
