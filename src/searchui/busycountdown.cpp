#include "searchui/busycountdown.h"

#include "platform/clock.h"
#include "platform/clocktimer.h"
#include "speech/localizationmanager.h"

#include <cmath>

BusyCountdown::BusyCountdown(Clock &clock, const LocalizationManager &localization, QObject *parent)
    : QObject(parent), m_clock(clock), m_localization(localization), m_timer(new ClockTimer(clock, this))
{
}

void BusyCountdown::setSeconds(double seconds)
{
    if (!(seconds > 0)) {
        m_timer->stop();
        if (m_active) {
            m_active = false;
            emit textChanged(QString());
        }
        return;
    }
    m_active = true;
    m_deadline = m_clock.mediaTime() + seconds;
    tick();
}

QString BusyCountdown::text() const
{
    if (!m_active)
        return QString();
    // Never "0 s": the request goes out at the end of the last second.
    const int left = std::max(1, int(std::ceil(m_deadline - m_clock.mediaTime() - 1e-6)));
    return LocalizationManager::formatText(
        m_localization.localizedStringForKey(QStringLiteral("SERVICE_BUSY_RETRY"), QStringLiteral("Servizio occupato, riprovo tra %@ s")),
        {QString::number(left)});
}

void BusyCountdown::tick()
{
    emit textChanged(text());
    const double left = m_deadline - m_clock.mediaTime();
    if (left <= 1.0)
        return; // the answer's notice ends it
    // The next whole second of the count.
    const double next = left - std::floor(left - 1e-6);
    m_timer->start(next > 1e-3 ? next : 1.0, [this] { tick(); });
}
