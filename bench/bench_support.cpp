#include "bench_support.h"

#include "platform/error.h"

#include <QElapsedTimer>
#include <QFile>

namespace vantorel::bench {

long peakResidentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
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
            outcome.chars = (*it).size();
        }
    } catch (const Error &error) {
        outcome.error = error.description();
    }
    outcome.nanoseconds = timer.nsecsElapsed();
    co_return outcome;
}

} // namespace vantorel::bench
