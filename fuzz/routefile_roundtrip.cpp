// Whatever the route file reader accepts, written again, must read back to the same routes.
#include "fuzzsupport.h"

#include "routing/routefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RouteList routes;
    QString error;
    if (!routefile::read(fuzz::bytes(data, size), &routes, &error))
        return 0;
    const QByteArray written = routefile::write(routes);
    RouteList again;
    const bool readAgain = routefile::read(written, &again, &error);
    if (!readAgain)
        std::fprintf(stderr, "rilettura fallita: %s\n", qPrintable(error));
    FUZZ_CHECK(readAgain);
    FUZZ_CHECK(again.size() == routes.size());
    FUZZ_CHECK(routefile::write(again) == written);
    return 0;
}
