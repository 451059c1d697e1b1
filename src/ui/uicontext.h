#pragma once

#include <QString>
#include <functional>

class Clock;
class FuelPriceService;
class LocalizationManager;
class NotificationCenter;

// The services a view reads or listens to. Production views use the process-wide ones; tests
// hand in their own so that no view test depends on another's state.
struct UiContext {
    LocalizationManager *localization = nullptr;
    NotificationCenter *notifications = nullptr;
    FuelPriceService *fuelPrices = nullptr;
    Clock *clock = nullptr;
    // Speaks a text with the voice guidance (its `speak`); may be empty (silent).
    std::function<void(const QString &)> speak;

    static UiContext production();

    QString text(const char *key, const char *italianFallback = nullptr) const;
    bool isItalian() const;
};
