/*
 * Looks for one circle that holds the point, its rim included; without circles, nothing is
 * covered.
 */
#include "roaddata/answercoverage.h"

#include "platform/geo.h"

bool AnswerCoverage::covers(const Coordinate &c) const
{
    for (const auto &[centre, radius] : circles) {
        if (c.isValid() && centre.isValid() && geo::distance(centre, c) <= radius)
            return true;
    }
    return false;
}
