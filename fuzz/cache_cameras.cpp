// The cameras cache file ("speed_cameras_cache.plist") as the service reads it at start.
#include "recordcache.h"

#include "roaddata/speedcamera.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::readCacheFile<SpeedCamera>(fuzz::bytes(data, size));
    return 0;
}
