// The route file (`trevalo-cli route --output`, read by `drive` and `track`).
#include "fuzzsupport.h"

#include "routing/routefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RouteList routes;
    QString error;
    if (!routefile::read(fuzz::bytes(data, size), &routes, &error))
        FUZZ_CHECK(!error.isEmpty());
    return 0;
}
