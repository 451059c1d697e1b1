// An Overpass answer to the fuel station query.
#include "fuzzsupport.h"

#include "roaddata/fuelstationparser.h"

#include <QDateTime>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
    // Position, prices and time are constants, so the bytes are the only argument that changes
    // from one input to the next.
    const double prices[3] = {1.829, 1.719, 0.729};
    const auto answer = FuelStationOverpass::parseAnswer(fuzz::bytes(data, size), Coordinate(45.4642, 9.19), prices, now);
    for (const auto &station : answer.stations)
        FUZZ_CHECK(station != nullptr);
    return 0;
}
