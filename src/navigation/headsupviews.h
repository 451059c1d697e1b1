#pragma once

// The heads-up views and the route selector as the main screen uses them.
#include "navigation/provisionalviews.h"

using ManeuverHUDView = provisional::ManeuverHUDView;
using ModernTripBarView = provisional::ModernTripBarView;
using SpeedometerView = provisional::SpeedometerView;
using RouteSelectorView = provisional::RouteSelectorView;
using RouteSelectorViewDelegate = provisional::RouteSelectorViewDelegate;
