#pragma once

#include "platform/coordinate.h"
#include "routing/routeinfo.h"

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A simulated GPS track along a route: what `trevalo-cli drive` prints and what the app plays
// to its network receiver with --simulate.
struct DriveSample {
    double time = 0.0; // seconds from the start of the track
    Coordinate position;
    double speed = 0.0;   // m/s
    double course = -1.0; // degrees, negative = unknown (standing)
    double accuracy = 5.0;
};

struct DriveTrackOptions {
    struct Window {
        double from = 0.0;
        double to = 0.0;
    };
    struct Offset {
        double at = 0.0;
        double meters = 0.0;
    };
    double noise = 0.0; // metres, standard deviation
    double rate = 1.0;  // samples per second
    double speed = 0.0; // m/s, one constant speed; 0: each stretch at its own average speed
    long long seed = 1;
    std::vector<Window> dropouts;
    std::vector<Offset> jumps;
    // Leaves the route sideways at `at` seconds, `meters` off the line, and drives on away for 30 s.
    std::optional<Offset> detour;
    // No fix while the route runs through one of its tunnels (off the detour).
    bool tunnelDropouts = false;
};

namespace drivetrack {
// Calls `sink` for every sample in time order. False with *error when the route has fewer than
// two points or the track would last more than a day.
bool generate(const std::shared_ptr<RouteInfo> &route, const DriveTrackOptions &options,
              const std::function<void(const DriveSample &)> &sink, QString *error);
// "A:B" with two finite numbers (the command lines' FROM_S:TO_S and AT_S:METRES).
bool parsePair(const QString &text, double *a, double *b);
} // namespace drivetrack
