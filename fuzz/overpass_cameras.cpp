// An Overpass answer to the speed camera query.
#include "fuzzsupport.h"

#include "roaddata/speedcameraoverpass.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const SpeedCameraOverpass::ParseResult result = SpeedCameraOverpass::parseAnswer(fuzz::bytes(data, size));
    if (result.cameras) {
        for (const auto &camera : *result.cameras)
            FUZZ_CHECK(camera != nullptr);
    }
    return 0;
}
