#pragma once

#include <QString>
#include <functional>
#include <optional>

class Clock;
class FuelPriceService;
class LocalizationManager;
class NotificationCenter;
struct RouteInfo;

// The services a view reads or listens to. Production views use the process-wide ones; tests
// hand in their own so that no view test depends on another's state.
struct UiContext {
    LocalizationManager *localization = nullptr;
    NotificationCenter *notifications = nullptr;
    FuelPriceService *fuelPrices = nullptr;
    Clock *clock = nullptr;
    // Speaks a text with the voice guidance (its `speak`); may be empty (silent).
    std::function<void(const QString &)> speak;
    // True while a traffic service answers (its tiles arrive); may be empty (none configured).
    std::function<bool()> trafficAnswered;

    static UiContext production();

    QString text(const char *key, const char *italianFallback = nullptr) const;
    bool isItalian() const;
    // The route's traffic in the interface's language, only while a traffic service answers and
    // the route knows its traffic; none otherwise, and then nothing is said of it.
    std::optional<QString> routeTraffic(const RouteInfo &route) const;
};
