/*
 * Runs one-shot timers and animations by polling the injected clock's media time from a repeating
 * Qt timer. The Qt timer only sets how often the clock is looked at; deadlines and progress depend
 * on the clock alone. Starting again replaces the stored functions without calling the old ones.
 */
#include "platform/clocktimer.h"

#include "platform/clock.h"

namespace {
constexpr int kPollMs = 15; // finer than a frame at 60 Hz
}

ClockTimer::ClockTimer(Clock &clock, QObject *parent) : QObject(parent), m_clock(clock)
{
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, &ClockTimer::poll);
}

void ClockTimer::start(double seconds, std::function<void()> fired)
{
    startAt(m_clock.mediaTime() + seconds, std::move(fired));
}

// A deadline already past fires at the next poll, not inside this call.
void ClockTimer::startAt(double deadline, std::function<void()> fired)
{
    m_deadline = deadline;
    m_fired = std::move(fired);
    m_timer.start();
}

void ClockTimer::stop()
{
    m_timer.stop();
    m_fired = nullptr;
}

void ClockTimer::poll()
{
    if (m_clock.mediaTime() < m_deadline)
        return;
    m_timer.stop();
    // Taken out first: the callback may arm the timer again.
    if (auto fn = std::exchange(m_fired, nullptr))
        fn();
}

ClockAnimation::ClockAnimation(Clock &clock, QObject *parent) : QObject(parent), m_clock(clock)
{
    m_timer.setInterval(kPollMs);
    connect(&m_timer, &QTimer::timeout, this, &ClockAnimation::tick);
}

void ClockAnimation::start(double duration, std::function<void(double)> step, std::function<void()> finished)
{
    m_start = m_clock.mediaTime();
    m_duration = duration;
    m_step = std::move(step);
    m_finished = std::move(finished);
    // The first step runs inside start(), so the starting state shows without waiting for a poll.
    if (m_step)
        m_step(0.0);
    m_timer.start();
}

void ClockAnimation::stop()
{
    m_timer.stop();
    m_step = nullptr;
    m_finished = nullptr;
}

void ClockAnimation::tick()
{
    // A duration of 0 or less ends at the first tick. For 2 s, a tick 0.5 s after the start gives
    // 0.25.
    const double t = m_duration > 0 ? (m_clock.mediaTime() - m_start) / m_duration : 1.0;
    if (t < 1.0) {
        if (m_step)
            m_step(std::max(0.0, t));
        return;
    }
    m_timer.stop();
    // Both functions are taken out before either runs, so a callback that starts another animation
    // does not lose its new ones.
    auto step = std::exchange(m_step, nullptr);
    auto finished = std::exchange(m_finished, nullptr);
    if (step)
        step(1.0);
    if (finished)
        finished();
}
