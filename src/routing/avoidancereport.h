#pragma once

#include <QString>
#include <optional>

class LocalizationManager;

// Whether the routes handed over keep the driver's avoid wishes. A member is present only when
// the request asked for that avoidance; false means the routes shown are regular ones for it
// (the avoiding server failed, refused or found no such route).
struct AvoidanceReport {
    std::optional<bool> avoidTollsHonoured;
    std::optional<bool> avoidHighwaysHonoured;

    bool tollsDropped() const { return avoidTollsHonoured == false; }
    bool highwaysDropped() const { return avoidHighwaysHonoured == false; }
    bool allHonoured() const { return !tollsDropped() && !highwaysDropped(); }
    bool operator==(const AvoidanceReport &) const = default;
};

// The short notice shown and spoken when a wish was dropped, in the language in force;
// empty when every wish asked for was kept.
QString avoidanceNotice(const AvoidanceReport &report, const LocalizationManager &localization);
