// An OSRM /route answer as the routing service receives it from the server.
#include "fuzzsupport.h"

#include "routing/osrmparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = fuzz::bytes(data, size);
    OsrmParser::Context context;
    context.destination = Coordinate(43.7384, 7.4246);
    context.italian = size % 2 == 0;
    Error error;
    if (auto routes = OsrmParser::parseRoutes(body, context, &error)) {
        for (const auto &route : *routes)
            FUZZ_CHECK(route && route->polyline && route->steps);
    }
    return 0;
}
