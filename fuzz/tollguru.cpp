// A TollGuru origin-destination answer: the costs, lengths and lines of its routes.
#include "fuzzsupport.h"

#include "roaddata/tollguruservice.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    bool quota = false;
    Error error;
    if (auto routes = TollGuruService::parseRoutes(fuzz::bytes(data, size), &quota, &error)) {
        for (const TollGuruRoute &route : *routes) {
            for (const Coordinate &c : route.line)
                FUZZ_CHECK(std::isfinite(c.latitude) && std::isfinite(c.longitude));
        }
    }
    return 0;
}
