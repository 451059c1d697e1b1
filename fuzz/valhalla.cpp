// A Valhalla /route answer, and one trip of it on its own (how a kept route is read again).
#include "fuzzsupport.h"

#include "routing/valhallaparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = fuzz::bytes(data, size);
    ValhallaParser::Context context;
    context.destination = Coordinate(47.141, 9.521);
    Error error;
    if (auto trips = ValhallaParser::parseTrips(body, context, &error)) {
        for (const auto &route : trips->alternates)
            FUZZ_CHECK(route != nullptr);
    }
    ValhallaParser::routeFromTripJson(body, context);
    return 0;
}
