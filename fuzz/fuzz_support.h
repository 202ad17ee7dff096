#pragma once
// What every fuzz target shares: bytes as Qt types, a failed expectation that
// the fuzzer reports as a crash, and (fuzz_support.cpp) quiet Qt warnings.
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vantorel::fuzz {

inline QByteArrayView bytes(const uint8_t *data, size_t size)
{
    return QByteArrayView(reinterpret_cast<const char *>(data), qsizetype(size));
}

[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "expectation failed: %s\n", what);
    std::abort();
}

} // namespace vantorel::fuzz

#define FUZZ_EXPECT(condition)                                                                                         \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::vantorel::fuzz::fail(#condition);                                                                        \
    } while (false)
