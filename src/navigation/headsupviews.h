#pragma once

// The heads-up views and the route selector as the main screen uses them.
#include "navigation/maneuverhudview.h"
#include "navigation/moderntripbarview.h"
#include "navigation/speedometerview.h"
#include "routeviews/routeselectorview.h"
