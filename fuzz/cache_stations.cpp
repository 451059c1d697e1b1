// The stations cache file ("fuel_stations_cache.plist") as the service reads it at start.
#include "recordcache.h"

#include "roaddata/fuelstation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::readCacheFile<FuelStation>(fuzz::bytes(data, size));
    return 0;
}
