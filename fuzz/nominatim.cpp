// A Nominatim search answer (a JSON array of places).
#include "fuzzsupport.h"

#include "search/searchengine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = fuzz::bytes(data, size);
    SearchEngine::parseNominatimResults(body, std::nullopt);
    if (auto items = SearchEngine::parseNominatimResults(body, QStringLiteral("10"))) {
        for (const auto &item : *items)
            FUZZ_CHECK(item != nullptr);
    }
    return 0;
}
