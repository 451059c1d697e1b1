/*
 * Implements the real clock and the scaled one layered on it. system() hands out a single scaled
 * clock, which follows real time until setSystemRate changes its pace.
 */
#include "platform/clock.h"

#include <chrono>
#include <cmath>

QDateTime Clock::currentDateTime() const
{
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(now() * 1000.0)));
}

Clock &Clock::realTime()
{
    static SystemClock clock;
    return clock;
}

namespace {
ScaledClock &scaledSystem()
{
    static ScaledClock clock(Clock::realTime());
    return clock;
}
} // namespace

Clock &Clock::system()
{
    return scaledSystem();
}

void Clock::setSystemRate(double rate)
{
    scaledSystem().setRate(rate);
}

void ScaledClock::setRate(double rate)
{
    // Time goes on from where it stands: no jump when the rate changes.
    const bool first = m_baseNow == 0.0;
    // On the first call, from the constructor, this clock has no time of its own and takes the
    // base's. Later the old rate must still be in force here, so m_rate is assigned last. Media
    // time 110 switched to rate 5 reads 120 two base seconds later.
    const double now = first ? m_base.now() : this->now();
    const double media = first ? m_base.mediaTime() : mediaTime();
    m_baseNow = m_base.now();
    m_baseMedia = m_base.mediaTime();
    m_originNow = now;
    m_originMedia = media;
    m_rate = rate > 0 && std::isfinite(rate) ? rate : 1.0;
}

double SystemClock::now() const
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double SystemClock::mediaTime() const
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}
