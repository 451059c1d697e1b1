#include "searchui/busycountdown.h"

#include "platform/clock.h"
#include "platform/clocktimer.h"
#include "speech/localizationmanager.h"

#include <cmath>

namespace {
// The clock's sums round: a second boundary this close counts as reached, and the next tick
// is armed this much early.
constexpr double kSlack = 1e-3;
} // namespace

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

int BusyCountdown::secondsShown() const
{
    // Never "0 s": the request goes out at the end of the last second.
    return std::max(1, int(std::ceil(m_deadline - m_clock.mediaTime() - kSlack)));
}

QString BusyCountdown::text() const
{
    if (!m_active)
        return QString();
    const int left = secondsShown();
    return LocalizationManager::formatText(
        m_localization.localizedStringForKey(QStringLiteral("SERVICE_BUSY_RETRY"), QStringLiteral("Servizio occupato, riprovo tra %@ s")),
        {QString::number(left)});
}

void BusyCountdown::tick()
{
    emit textChanged(text());
    const int shown = secondsShown();
    if (shown <= 1)
        return; // the answer's notice ends it
    // When the count shows one second less.
    const double left = m_deadline - m_clock.mediaTime();
    m_timer->start(std::max(0.0, left - (shown - 1) - kSlack), [this] { tick(); });
}
