#pragma once
// What the streaming benchmarks share: reading one reply and the peak memory.
#include "providers/llm_provider.h"

#include <QString>

#include <qcoro/qcorotask.h>

namespace vantorel::bench {

// The process's peak resident memory (VmHWM) in KiB, or -1.
long peakResidentKiB();

struct Outcome {
    int values = 0;
    qsizetype chars = 0;
    qint64 nanoseconds = 0;
    QString error;
};

// Consumes one whole reply of `provider`, timing it.
QCoro::Task<Outcome> streamOnce(const LLMProvider &provider);

// Streams `runs` replies of `expectedValues` values each and prints each run
// (with `runNote` after the character count), the median rate and the peak
// memory. Returns the process exit status: 1 when a run fails.
QCoro::Task<int> measureStreams(const LLMProvider &provider, int runs, int expectedValues, const char *runNote);

} // namespace vantorel::bench
