#pragma once

#include <QDateTime>
#include <atomic>

// Wall clock and media time; injectable so tests and virtual-time tools drive time by hand.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the Unix epoch.
    virtual double now() const = 0;
    // Monotonic seconds, for frame times and intervals that must not jump with the wall clock.
    virtual double mediaTime() const = 0;
    QDateTime currentDateTime() const;

    static Clock &system();
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double mediaTime() const override;
};

// A clock that only moves when told to; now() and mediaTime() advance together.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double start = 1.8e9) : m_now(start) {}
    double now() const override { return m_now.load(); }
    double mediaTime() const override { return m_now.load() - m_origin; }
    void advance(double seconds) { m_now.store(m_now.load() + seconds); }
    void set(double secondsSinceEpoch) { m_now.store(secondsSinceEpoch); }
    // Steps the wall clock alone, as a clock set by the network does; media time keeps going.
    void stepWallClock(double seconds)
    {
        m_origin.store(m_origin.load() + seconds);
        m_now.store(m_now.load() + seconds);
    }

private:
    std::atomic<double> m_now;
    std::atomic<double> m_origin{1.0e9};
};
