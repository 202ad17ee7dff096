// Streams an on-device answer from a loopback chat-completions server: one
// tool round, then 2,000 content deltas (about 8 KB of text), through
// AppleProvider and the session loop. Prints deltas per second and peak memory.
#include "bench_support.h"
#include "platform/error.h"
#include "providers/apple_provider.h"
#include "support/scripted_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>

using namespace vantorel;
using namespace vantorel::bench;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::ScriptedServer;

namespace {

constexpr int kDeltas = 2000;
constexpr int kRuns = 5;
// Events per socket write: a real reply arrives in many small reads.
constexpr int kEventsPerWrite = 10;

QByteArray event(const QJsonObject &delta)
{
    const QJsonObject chunk{{"object", "chat.completion.chunk"},
                            {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", delta}}}}};
    return "data: " + QJsonDocument(chunk).toJson(QJsonDocument::Compact) + "\n\n";
}

ScriptedResponse toolRound()
{
    const QJsonObject call{{"index", 0},
                           {"id", "call_1"},
                           {"type", "function"},
                           {"function", QJsonObject{{"name", "get_peec_brand_report"},
                                                    {"arguments", R"({"projectID":"or_1","startDate":"2025-06-11",)"
                                                                  R"("endDate":"2025-06-18"})"}}}};
    return ScriptedResponse::streamed(200, "text/event-stream",
                                      {event({{"tool_calls", QJsonArray{call}}}), "data: [DONE]\n\n"});
}

ScriptedResponse textRound()
{
    QList<QByteArray> writes;
    for (int i = 0; i < kDeltas; i += kEventsPerWrite) {
        QByteArray piece;
        for (int j = i; j < std::min(kDeltas, i + kEventsPerWrite); ++j) {
            // Four characters per delta: 2,000 deltas make 8,000 characters.
            const QString text = QString::number(j % 1000).rightJustified(3, QLatin1Char('0')) + QLatin1Char(' ');
            piece += event({{"content", text}});
        }
        writes.append(piece);
    }
    writes.append("data: [DONE]\n\n");
    return ScriptedResponse::streamed(200, "text/event-stream", writes);
}

// Stands in for the Peec AI data tool: the model's round trip is what is measured.
class ReportTool final : public OnDeviceTool {
public:
    QString name() const override { return QStringLiteral("get_peec_brand_report"); }
    QString description() const override { return QStringLiteral("Brand report."); }
    QList<ToolArgument> arguments() const override
    {
        return {{"projectID", "string", "Project."}, {"startDate", "string", "Start."}, {"endDate", "string", "End."}};
    }
    QCoro::Task<QString> call(QJsonObject) const override
    {
        co_return QStringLiteral(R"({"columns":["brand_id","visibility"],"rows":[["b1",0.42]]})");
    }
};

QCoro::Task<int> runBenchmark()
{
    ScriptedServer server;
    server.setHandler([](const RecordedRequest &request) {
        return request.body.contains(R"("role":"tool")") ? textRound() : toolRound();
    });
    const AppleProvider provider(QStringLiteral("Apple on-device"), QStringLiteral("instructions"),
                                 {std::make_shared<ReportTool>()}, OnDeviceModelConfig{server.url("/v1"), "bench"});
    std::printf("ondevice_stream_bench: one tool round, then %d deltas per answer, %d runs\n", kDeltas, kRuns);
    co_return co_await measureStreams(provider, kRuns, kDeltas, ", 2 requests");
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
