#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

class Clock;

// A one-shot timer measured on an injectable clock, so tests step it with a fake clock instead
// of waiting. It looks at the clock's media time every few milliseconds while armed.
class ClockTimer : public QObject {
    Q_OBJECT
public:
    explicit ClockTimer(Clock &clock, QObject *parent = nullptr);

    // (Re)arms the timer: `fired` runs once, on this thread, `seconds` from now.
    void start(double seconds, std::function<void()> fired);
    // The same at a media time: a deadline worked out earlier keeps, however late this runs.
    void startAt(double deadline, std::function<void()> fired);
    void stop();
    bool isActive() const { return m_timer.isActive(); }

private:
    void poll();

    Clock &m_clock;
    QTimer m_timer;
    double m_deadline = 0;
    std::function<void()> m_fired;
};

// An animation of `duration` seconds on the injectable clock: `step` gets the progress 0…1
// (linear; callers ease it), the last call is always 1, then `finished` runs.
class ClockAnimation : public QObject {
    Q_OBJECT
public:
    explicit ClockAnimation(Clock &clock, QObject *parent = nullptr);

    void start(double duration, std::function<void(double progress)> step, std::function<void()> finished = {});
    // Stops where it is; neither the last step nor `finished` runs.
    void stop();
    bool isRunning() const { return m_timer.isActive(); }

private:
    void tick();

    Clock &m_clock;
    QTimer m_timer;
    double m_start = 0;
    double m_duration = 0;
    std::function<void(double)> m_step;
    std::function<void()> m_finished;
};
