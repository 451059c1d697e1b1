#pragma once

// What every fuzz target shares: the set-up in LLVMFuzzerInitialize (fuzzsupport.cpp), the input
// as Qt bytes, a scratch directory and a check that keeps the input when an invariant breaks.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

inline QByteArray bytes(const uint8_t *data, size_t size)
{
    return QByteArray(reinterpret_cast<const char *>(data), qsizetype(size));
}

// A directory of this process for the targets that read and write files (in memory where possible).
const QString &scratchDir();
// Writes `data` to scratchDir()/name and returns the path.
QString writeScratch(const QString &name, const QByteArray &data);

} // namespace fuzz

// A round trip that does not hold is a finding like a crash: abort, and libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                          \
    do {                                                                                               \
        if (!(condition)) {                                                                            \
            std::fprintf(stderr, "FUZZ_CHECK non rispettato: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                              \
        }                                                                                              \
    } while (0)
