// An encoded polyline (Valhalla's shape) at both precisions the answers use.
#include "fuzzsupport.h"

#include <cmath>

#include "platform/geo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray encoded = fuzz::bytes(data, size);
    for (double precision : {1e5, 1e6}) {
        for (const Coordinate &c : geo::decodePolyline(encoded, precision))
            FUZZ_CHECK(std::isfinite(c.latitude) && std::isfinite(c.longitude));
    }
    return 0;
}
