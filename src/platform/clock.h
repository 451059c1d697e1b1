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
    // How many seconds of this clock pass in a second of real time (a simulation run faster).
    virtual double rate() const { return 1.0; }

    // The process's clock: real time, unless setSystemRate made it run faster.
    static Clock &system();
    // Real time whatever the rate: watchdogs of outside engines that live in real seconds.
    static Clock &realTime();
    // Before anything reads the clock (the start of `--speed`): from now on system() runs `rate`
    // times faster than real time.
    static void setSystemRate(double rate);
};

class SystemClock final : public Clock {
public:
    double now() const override;
    double mediaTime() const override;
};

// Another clock run `rate` times faster from the moment it was made (or its rate last set).
class ScaledClock final : public Clock {
public:
    explicit ScaledClock(const Clock &base, double rate = 1.0) : m_base(base) { setRate(rate); }
    double now() const override { return m_originNow + (m_base.now() - m_baseNow) * m_rate; }
    double mediaTime() const override { return m_originMedia + (m_base.mediaTime() - m_baseMedia) * m_rate; }
    double rate() const override { return m_rate; }
    // Not thread-safe: set it before other threads read the clock.
    void setRate(double rate);

private:
    const Clock &m_base;
    double m_rate = 1.0;
    double m_baseNow = 0.0, m_baseMedia = 0.0;     // the base's time when the rate was set
    double m_originNow = 0.0, m_originMedia = 0.0; // this clock's time then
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
