// What the phone sends: bytes cut into lines as the UDP reader (one datagram) or the TCP reader
// (a stream in reads of any size) does, each line through the receiver's pipeline.
#include "fuzzsupport.h"

#include "platform/clock.h"
#include "positioning/gpspayloadpipeline.h"
#include "positioning/gpstext.h"

namespace {
// The receiver's limits (networkgpsreceiver.cpp).
constexpr qsizetype kReadLimit = 2047;
constexpr qsizetype kMaxTCPLine = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte chooses the transport and the read size, the rest is what arrives.
    const uint8_t control = data[0];
    const QByteArray input = fuzz::bytes(data + 1, size - 1);
    FakeClock clock;
    GPSPayloadPipeline pipeline(clock);
    int delivered = 0;
    pipeline.setSink([&](const NetworkGPSFix &fix) {
        FUZZ_CHECK(fix.location.coordinate.isValid());
        ++delivered;
    });
    auto process = [&](QByteArrayView line) {
        clock.advance(0.25 * (control >> 4));
        pipeline.processReceivedPayload(line, QStringLiteral("127.0.0.1"), QStringLiteral("TCP"));
    };
    if (control & 1) {
        const QByteArrayView datagram = QByteArrayView(input).first(std::min(input.size(), kReadLimit));
        if (gpstext::isValidUtf8(datagram))
            gpstext::forEachLine(datagram, process);
    } else {
        const qsizetype chunk = 1 + ((control >> 1) & 7) * 97;
        QByteArray buffer;
        bool discarding = false;
        for (qsizetype at = 0; at < input.size(); at += chunk) {
            buffer.append(input.mid(at, chunk));
            gpstext::takeLines(buffer, discarding, kMaxTCPLine, process);
            FUZZ_CHECK(buffer.size() <= kMaxTCPLine);
        }
    }
    FUZZ_CHECK(pipeline.counters().deliveredCount == quint32(delivered));
    return 0;
}
