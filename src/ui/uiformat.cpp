#include "ui/uiformat.h"

#include "routing/instructiontext.h"

#include <QDateTime>
#include <cmath>

namespace UiFormat {
QString maneuverArrow(const QString &type, const QString &modifier)
{
    // One table with the instruction texts, so that the arrow goes the way the words say.
    return RouteText::maneuverArrow(type, modifier);
}

QString distance(double metres)
{
    // Exactly 1000 still reads "1000 m"; 1260 gives "1.3 km".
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
