// Whatever the stations cache reader accepts, written as the service writes it, reads back the same.
#include "recordcache.h"

#include "roaddata/fuelstation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::roundTripCacheFile<FuelStation>(fuzz::bytes(data, size));
    return 0;
}
