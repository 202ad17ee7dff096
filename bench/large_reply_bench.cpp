// Streams replies of 1 to 16 MB through both providers from a loopback server,
// consumed as the chat does (each value replaces the one kept before), and
// prints the time per size: doubling the size should about double the time.
#include "bench_support.h"
#include "providers/anthropic_provider.h"
#include "providers/apple_provider.h"
#include "support/scripted_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <cstdio>

using namespace vantorel;
using namespace vantorel::bench;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::ScriptedServer;

namespace {

constexpr int kDeltaChars = 256;
// Bytes per socket write.
constexpr qsizetype kWriteBytes = 64 * 1024;

QString deltaText(int index) { return QString(kDeltaChars - 1, QLatin1Char('a' + index % 26)) + QLatin1Char(' '); }

QByteArray anthropicEvent(int index)
{
    return R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
           deltaText(index).toUtf8() + "\"}}\n\n";
}

QByteArray chatChunk(int index)
{
    const QJsonObject delta{{"content", deltaText(index)}};
    const QJsonObject chunk{{"object", "chat.completion.chunk"},
                            {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", delta}}}}};
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

// The body in socket-sized writes.
ScriptedResponse streamOf(int deltas, QByteArray (*event)(int), const QByteArray &end)
{
    QList<QByteArray> writes;
    QByteArray piece;
    for (int i = 0; i < deltas; ++i) {
        piece += event(i);
        if (piece.size() >= kWriteBytes)
            writes.append(std::exchange(piece, QByteArray()));
    }
    writes.append(piece + end);
    return ScriptedResponse::streamed(200, "text/event-stream", writes);
}

// Like the chat: every value replaces the one kept before.
QCoro::Task<Outcome> keepLast(const LLMProvider &provider)
{
    Outcome outcome;
    QElapsedTimer timer;
    timer.start();
    QString reply;
    try {
        ReplyStream stream = provider.streamReply(QStringLiteral("benchmark"));
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            ++outcome.values;
            reply = *it;
        }
    } catch (const Error &error) {
        outcome.error = error.description();
    }
    outcome.chars = reply.size();
    outcome.nanoseconds = timer.nsecsElapsed();
    co_return outcome;
}

QCoro::Task<int> measure(const char *name, ScriptedServer &server, const LLMProvider &provider,
                         ScriptedResponse (*response)(int))
{
    double previous = 0;
    for (int megabytes = 1; megabytes <= 16; megabytes *= 2) {
        const int deltas = megabytes * 1024 * 1024 / kDeltaChars;
        server.enqueue(response(deltas));
        const Outcome outcome = co_await keepLast(provider);
        if (!outcome.error.isEmpty() || outcome.values != deltas) {
            std::printf("%s %d MB failed: %d values, error \"%s\"\n", name, megabytes, outcome.values,
                        qPrintable(outcome.error));
            co_return 1;
        }
        const double ms = double(outcome.nanoseconds) / 1e6;
        std::printf("%s: %2d MB reply, %6d deltas in %8.1f ms = %5.1f ns per char", name, megabytes, deltas, ms,
                    double(outcome.nanoseconds) / double(outcome.chars));
        if (previous > 0)
            std::printf(", %.2fx the previous size's time", ms / previous);
        std::printf("\n");
        previous = ms;
    }
    co_return 0;
}

ScriptedResponse anthropicReply(int deltas)
{
    return streamOf(deltas, anthropicEvent, "data: {\"type\":\"message_stop\"}\n\n");
}

ScriptedResponse onDeviceReply(int deltas)
{
    const QJsonObject finish{
        {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", QJsonObject()}, {"finish_reason", "stop"}}}}};
    return streamOf(deltas, chatChunk,
                    "data: " + QJsonDocument(finish).toJson(QJsonDocument::Compact) + "\n\ndata: [DONE]\n\n");
}

QCoro::Task<int> runBenchmark()
{
    ScriptedServer server;
    const AnthropicProvider anthropic(QStringLiteral("Anthropic · Claude Sonnet 4.6"), QStringLiteral("sk-bench"),
                                      QStringLiteral("claude-sonnet-4-6"), QStringLiteral("instructions"), std::nullopt,
                                      server.url(QStringLiteral("/v1/messages")));
    const AppleProvider onDevice(QStringLiteral("Apple on-device"), QStringLiteral("instructions"), {},
                                 OnDeviceModelConfig{server.url(QStringLiteral("/v1")), QStringLiteral("bench")});
    std::printf("large_reply_bench: %d characters per delta, the last value kept\n", kDeltaChars);
    if (co_await measure("anthropic", server, anthropic, anthropicReply) != 0)
        co_return 1;
    if (co_await measure("on-device", server, onDevice, onDeviceReply) != 0)
        co_return 1;
    std::printf("peak memory (VmHWM): %ld KiB\n", peakResidentKiB());
    co_return 0;
}

QCoro::Task<> runAndExit(int *code)
{
    *code = co_await runBenchmark();
    QCoreApplication::exit(*code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int exitCode = 1;
    QTimer::singleShot(0, &app, [&exitCode] { runAndExit(&exitCode); });
    app.exec();
    return exitCode;
}
