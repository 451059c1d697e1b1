// Whatever the cameras cache reader accepts, written as the service writes it, reads back the same.
#include "recordcache.h"

#include "roaddata/speedcamera.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::roundTripCacheFile<SpeedCamera>(fuzz::bytes(data, size));
    return 0;
}
