// A Photon geocoder answer (a GeoJSON feature collection), with and without a house number asked.
#include "fuzzsupport.h"

#include "search/searchengine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = fuzz::bytes(data, size);
    SearchEngine::parsePhotonResults(body, std::nullopt, QStringLiteral("via roma"));
    for (const auto &item : SearchEngine::parsePhotonResults(body, QStringLiteral("10"), QStringLiteral("via roma 10")))
        FUZZ_CHECK(item != nullptr);
    return 0;
}
