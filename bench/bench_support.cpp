/*
 * Times whole replies from a provider and reports their rate and the process's peak memory.
 * measureStreams awaits one streamOnce after another, so replies never overlap, and gives up at
 * the first run with an error or a wrong value count. The peak is read once at the end and covers
 * the whole process, including a server running inside it.
 */
#include "bench_support.h"

#include "platform/error.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>

namespace vantorel::bench {

long peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // "VmHWM:" is six characters; "VmHWM:   5120 kB" leaves "5120 kB", and the first word
        // gives 5120.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

QCoro::Task<Outcome> streamOnce(const LLMProvider &provider)
{
    Outcome outcome;
    QElapsedTimer timer;
    timer.start();
    try {
        ReplyStream stream = provider.streamReply(QStringLiteral("benchmark"));
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            ++outcome.values;
            // Assigned rather than added, so this ends as the size of the last value.
            outcome.chars = (*it).size();
        }
    } catch (const Error &error) {
        outcome.error = error.description();
    }
    outcome.nanoseconds = timer.nsecsElapsed();
    co_return outcome;
}

QCoro::Task<int> measureStreams(const LLMProvider &provider, int runs, int expectedValues, const char *runNote)
{
    QList<double> rates;
    for (int run = 0; run < runs; ++run) {
        const Outcome outcome = co_await streamOnce(provider);
        if (!outcome.error.isEmpty() || outcome.values != expectedValues) {
            std::printf("run %d failed: %d values, error \"%s\"\n", run + 1, outcome.values, qPrintable(outcome.error));
            co_return 1;
        }
        const double seconds = double(outcome.nanoseconds) / 1e9;
        rates.append(expectedValues / seconds);
        std::printf("run %d: %d deltas, %lld chars%s in %.1f ms = %.0f deltas/s\n", run + 1, outcome.values,
                    static_cast<long long>(outcome.chars), runNote, seconds * 1000, expectedValues / seconds);
    }
    std::sort(rates.begin(), rates.end());
    // Index 2 of five sorted rates; an even count would take the upper of the middle two.
    std::printf("median: %.0f deltas/s (best %.0f, worst %.0f)\n", rates.at(rates.size() / 2), rates.last(),
                rates.first());
    std::printf("peak memory (VmHWM): %ld KiB\n", peakResidentKiB());
    co_return 0;
}

} // namespace vantorel::bench
