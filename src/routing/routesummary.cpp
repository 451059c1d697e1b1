/*
 * Turns the metres gathered per street into a short "via" text, sorting a copy so that the
 * positions held in m_index stay valid.
 */
#include "routing/routesummary.h"

#include <algorithm>

QString StreetTotals::summary(const QString &fallback) const
{
    if (m_totals.empty())
        return fallback;
    std::vector<Total> sorted = m_totals;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Total &a, const Total &b) { return a.metres > b.metres; });
    if (sorted.size() >= 2)
        return QStringLiteral("via %1 / %2").arg(sorted[0].name, sorted[1].name);
    return QStringLiteral("via %1").arg(sorted[0].name);
}
