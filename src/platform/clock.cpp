/*
 * Reads wall time and steady time as fractional seconds and converts the wall time to a QDateTime.
 */
#include "platform/clock.h"

#include <chrono>
#include <cmath>

QDateTime Clock::currentDateTime() const
{
    // Rounded rather than cut, so 1.9996 s becomes 2000 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(now() * 1000.0)));
}

Clock &Clock::system()
{
    static SystemClock clock;
    return clock;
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
