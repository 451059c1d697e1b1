#pragma once

#include <QString>

// Texts shared by the heads-up views, the route cards and the route summary.
namespace UiFormat {
// The arrow of a maneuver: type first ("arrive" 🏁, "roundabout" 🔄), then the modifier
// (exact, case-sensitive); "↑" for anything else.
QString maneuverArrow(const QString &type, const QString &modifier);
// "%.1f km" above 1000 m, else "%d m" in whole metres (999.6 → "1000 m", 1000.1 → "1.0 km").
QString distance(double metres);
// Whole minutes, rounded up (3541 s → 60).
int minutesUp(double seconds);
// The local clock time ("HH:mm") `seconds` after `now` (seconds since the epoch): an arrival.
QString arrivalTime(double now, double seconds);
} // namespace UiFormat
