// A recorded stream file for `trevalo-cli gps send` and `gps replay`: NMEA, JSON lines, CSV or a
// drive track, the track converted into each of the three line formats.
#include "fuzzsupport.h"

#include <cmath>

#include "positioning/gpsstreamfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray file = fuzz::bytes(data, size);
    for (GPSLineFormat format : {GPSLineFormat::NMEA, GPSLineFormat::JSON, GPSLineFormat::CSV}) {
        QString error;
        const auto stream = GPSStreamFile::parse(file, format, &error);
        if (!stream) {
            FUZZ_CHECK(!error.isEmpty());
            continue;
        }
        for (const GPSEpoch &epoch : stream->epochs)
            FUZZ_CHECK(std::isfinite(epoch.time));
        if (stream->kind != GPSStream::Kind::DriveTrack)
            break; // the format matters for tracks only
    }
    return 0;
}
