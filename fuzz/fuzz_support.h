#pragma once
// What every fuzz target shares: bytes as Qt types, quiet Qt warnings, and a
// failed expectation that the fuzzer reports as a crash.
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

// Qt's own warnings about odd input would flood the fuzzer's output.
inline void quietQt()
{
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
}

[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "expectation failed: %s\n", what);
    std::abort();
}

} // namespace vantorel::fuzz

#define FUZZ_EXPECT(condition)                                                                                \
    do {                                                                                                      \
        if (!(condition))                                                                                     \
            ::vantorel::fuzz::fail(#condition);                                                               \
    } while (false)
