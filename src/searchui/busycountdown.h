#pragma once

#include <QObject>
#include <QString>

class Clock;
class ClockTimer;
class LocalizationManager;

// "Servizio occupato, riprovo tra N s": the whole seconds left until a service that asked to
// be left alone is asked again, counted down on the clock, for a screen that waits for it.
// Main thread only.
class BusyCountdown : public QObject {
    Q_OBJECT
public:
    BusyCountdown(Clock &clock, const LocalizationManager &localization, QObject *parent = nullptr);

    // Seconds > 0 starts (or restarts) the count; 0 ends it.
    void setSeconds(double seconds);
    bool isActive() const { return m_active; }
    // The notice now; empty when not counting.
    QString text() const;

signals:
    // Each second while counting; empty when the count ends.
    void textChanged(const QString &text);

private:
    void tick();
    int secondsShown() const;

    Clock &m_clock;
    const LocalizationManager &m_localization;
    ClockTimer *m_timer = nullptr;
    double m_deadline = 0; // media time
    bool m_active = false;
};
