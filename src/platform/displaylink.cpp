/*
 * Calls a callback from a repeating timer at about half the screen's refresh rate and passes it
 * the clock's media time. The timer runs only while the link is started and not paused, so start()
 * during a pause takes effect when the pause ends.
 */
#include "platform/displaylink.h"

#include "platform/clock.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>

DisplayLink::DisplayLink(std::function<void(double)> callback, Clock *clock, QObject *parent)
    : QObject(parent), m_callback(std::move(callback)), m_clock(clock ? clock : &Clock::system())
{
    m_timer.setTimerType(Qt::PreciseTimer);
    const double hz = screenRefreshRate() / 2.0; // every second refresh
    // At 60 Hz, hz is 30 and 1000 / 30 rounds to 33 ms. The rate is read once, here.
    m_timer.setInterval(std::max(1, int(std::lround(1000.0 / hz))));
    connect(&m_timer, &QTimer::timeout, this, &DisplayLink::fire);
}

double DisplayLink::screenRefreshRate()
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            const double rate = screen->refreshRate();
            if (rate >= 20.0 && rate <= 500.0)
                return rate;
        }
    }
    return 60.0;
}

void DisplayLink::start()
{
    m_started = true;
    if (!m_paused)
        m_timer.start();
}

void DisplayLink::invalidate()
{
    m_started = false;
    m_timer.stop();
}

void DisplayLink::setPaused(bool paused)
{
    m_paused = paused;
    if (paused)
        m_timer.stop();
    else if (m_started)
        m_timer.start();
}

void DisplayLink::fire()
{
    if (m_callback)
        m_callback(m_clock->mediaTime());
}
