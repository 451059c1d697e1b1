// A MIMIT fuel price zone answer.
#include "fuzzsupport.h"

#include <cmath>

#include "roaddata/fuelstationparser.h"

#include <QDateTime>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A fixed time in place of the clock, so that a kept input meets the same `now` whenever it is
    // run again.
    static const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    const auto answer = FuelStationMimit::parseZoneAnswer(fuzz::bytes(data, size), now);
    for (const auto &station : answer.stations)
        FUZZ_CHECK(station != nullptr);
    // isfinite refuses NaN as well as infinity, so 0.0 / 0.0 in an average would be caught here.
    for (double average : {answer.averages.petrol, answer.averages.diesel, answer.averages.lpg})
        FUZZ_CHECK(std::isfinite(average));
    return 0;
}
