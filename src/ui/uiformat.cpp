#include "ui/uiformat.h"

#include <QDateTime>
#include <cmath>

namespace UiFormat {
QString maneuverArrow(const QString &type, const QString &modifier)
{
    if (type == QLatin1String("arrive"))
        return QStringLiteral("🏁");
    if (type == QLatin1String("roundabout"))
        return QStringLiteral("🔄");
    struct Entry {
        const char *modifier;
        const char *arrow;
    };
    static const Entry table[] = {
        {"left", "↰"},        {"right", "↱"},        {"sharp left", "⮡"}, {"sharp right", "⮠"},
        {"slight left", "↖"}, {"slight right", "↗"}, {"uturn", "↺"},
    };
    for (const Entry &e : table)
        if (modifier == QLatin1String(e.modifier))
            return QString::fromUtf8(e.arrow);
    return QStringLiteral("↑");
}

QString distance(double metres)
{
    if (metres > 1000)
        return QString::asprintf("%.1f km", metres / 1000);
    return QString::asprintf("%d m", int(std::lround(metres)));
}

int minutesUp(double seconds)
{
    return int(std::ceil(seconds / 60));
}

QString arrivalTime(double now, double seconds)
{
    const QDateTime arrival = QDateTime::fromMSecsSinceEpoch(qint64(std::llround((now + seconds) * 1000)));
    return arrival.toLocalTime().toString(QStringLiteral("HH:mm"));
}
} // namespace UiFormat
