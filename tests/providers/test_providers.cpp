// The Anthropic streaming client against scripted loopback servers, and the
// two provider factories.
#include "conversation/provider_factory.h"
#include "platform/clock.h"
#include "platform/http/event_stream.h"
#include "platform/http/http.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "providers/anthropic_provider.h"
#include "providers/apple_provider.h"
#include "routines/routine_provider_factory.h"
#include "support/flood_server.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <memory>

using namespace vantorel;
using namespace vantorel::test;

using Chunks = QList<QByteArray>;

Q_DECLARE_METATYPE(vantorel::test::ScriptedResponse)

namespace {

const QString kPeecMcpUrl = QStringLiteral("http://127.0.0.1:9/peec/mcp");
const QString kAnthropicUrl = QStringLiteral("http://127.0.0.1:9/v1/messages");
const QString kCompletionPrefix = QStringLiteral("anthropic stream complete — ");
const QString kCutShort = QStringLiteral("The connection closed before the answer was complete.");

QByteArray delta(const QByteArray &text)
{
    return R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" + text + "\"}}";
}

// An SSE event: the event-name line, the data line and the blank line.
QByteArray sseEvent(const QByteArray &name, const QByteArray &dataLine)
{
    return "event: " + name + "\n" + dataLine + "\n\n";
}

QByteArray textEvent(const QByteArray &text) { return sseEvent("content_block_delta", delta(text)); }

AnthropicProvider providerFor(const QUrl &endpoint, std::optional<QString> token = std::nullopt,
                              const QString &apiKey = QStringLiteral("sk-ant-test"))
{
    std::optional<McpConnector> connector;
    if (token)
        connector = McpConnector{QStringLiteral("peec"), QUrl(kPeecMcpUrl), *token};
    return AnthropicProvider(QStringLiteral("Anthropic · Claude Sonnet 4.6"), apiKey,
                             QStringLiteral("claude-sonnet-4-6"), QStringLiteral("be brief"), std::move(connector),
                             endpoint);
}

struct Run {
    StreamResult result;
    QList<LogRecord> logs;
    bool finished = false;
};

Run runStream(const AnthropicProvider &provider, const QString &prompt = QStringLiteral("hello"),
              ReplyStatusHandler onStatus = {})
{
    Run run;
    setLogSink([&run](const LogRecord &record) {
        if (record.category == LogCategory::Anthropic)
            run.logs.append(record);
    });
    ReplyStream stream = provider.streamReply(ReplyRequest{.prompt = prompt, .onStatus = std::move(onStatus)});
    run.finished = runCoroutine([&]() -> QCoro::Task<> { run.result = co_await collect(std::move(stream)); });
    setLogSink(nullptr);
    return run;
}

QStringList completionLogs(const Run &run)
{
    QStringList messages;
    for (const auto &record : run.logs) {
        if (record.message.startsWith(kCompletionPrefix) && record.level == LogLevel::Info)
            messages.append(record.message);
    }
    return messages;
}

class FakeTool final : public OnDeviceTool {
public:
    explicit FakeTool(QString name)
        : m_name(std::move(name))
    {
    }
    QString name() const override { return m_name; }
    QString description() const override { return m_name; }
    QList<ToolArgument> arguments() const override { return {}; }
    QCoro::Task<QString> call(QJsonObject) const override { co_return QString(); }

private:
    QString m_name;
};

} // namespace

class TestProviders : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void requestWireFormat_data();
    void requestWireFormat();

    void streamRules_data();
    void streamRules();
    void burstOfLinesInOneWrite_data();
    void burstOfLinesInOneWrite();
    void readingLimits_data();
    void readingLimits();
    void answerThatIsNotAnEventStream_data();
    void answerThatIsNotAnEventStream();

    void httpErrors_data();
    void httpErrors();
    void errorBodyStopsBeingReadPast600Characters();
    void redirectIsNotFollowed();
    void largeUnauthorizedBodyIsNotWaitedFor_data();
    void largeUnauthorizedBodyIsNotWaitedFor();
    void busyServerIsAskedAgain_data();
    void busyServerIsAskedAgain();
    void answerEndsAtMessageStopOnAnOpenConnection();

    void transportFailureKeepsYieldedValues_data();
    void transportFailureKeepsYieldedValues();
    void connectionRefusedFails();

    void providerKindAndModel_data();
    void providerKindAndModel();
    void chatToolsOnlyForChatTurns();
    void peecTokenOnlyForChatTurns();
    void routineInstructionsAppendExtraText();
    void instructionsCarryLocalDateOfClock_data();
    void instructionsCarryLocalDateOfClock();
    void systemInstructionsExactText();
    void newestExchangesWithinBudget_data();
    void newestExchangesWithinBudget();

private:
    std::unique_ptr<Settings> freshSettings();
    ProviderFactory factoryFor(Settings &settings, OnDeviceTools chatTools = {});
    QTemporaryDir m_dir;
    std::unique_ptr<Keychain> m_keychain;
    Clock m_clock;
    int m_settingsCounter = 0;
};

void TestProviders::initTestCase()
{
    QVERIFY(m_dir.isValid());
    qputenv("VANTOREL_PEEC_URL", kPeecMcpUrl.toUtf8());
    qputenv("VANTOREL_ANTHROPIC_URL", kAnthropicUrl.toUtf8());
    // A zone without daylight saving whose local date differs from UTC's for
    // nine hours a day.
    qputenv("TZ", "Asia/Tokyo");
    tzset();
}

void TestProviders::init()
{
    m_keychain = std::make_unique<Keychain>(std::make_unique<MemoryKeychain>());
    m_clock = Clock();
}

void TestProviders::cleanup() { setLogSink(nullptr); }

ProviderFactory TestProviders::factoryFor(Settings &settings, OnDeviceTools chatTools)
{
    return ProviderFactory(settings, *m_keychain, m_clock, QUrl(kAnthropicUrl), QUrl(kPeecMcpUrl),
                           [chatTools] { return chatTools; });
}

std::unique_ptr<Settings> TestProviders::freshSettings()
{
    return std::make_unique<Settings>(m_dir.filePath(QStringLiteral("settings%1.conf").arg(++m_settingsCounter)));
}

// ---------------------------------------------------------------- request

void TestProviders::requestWireFormat_data()
{
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<bool>("hasToken");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("expectMcp");
    QTest::newRow("token present") << "sk-ant-123" << true << "peec-token-xyz" << true;
    QTest::newRow("token absent") << "sk-ant-123" << false << "" << false;
    QTest::newRow("token empty") << "sk-ant-123" << true << "" << false;
    QTest::newRow("api key empty") << QStringLiteral("") << true << "peec-token-xyz" << true;
    QTest::newRow("api key null") << QString() << false << "" << false;
}

void TestProviders::requestWireFormat()
{
    QFETCH(QString, apiKey);
    QFETCH(bool, hasToken);
    QFETCH(QString, token);
    QFETCH(bool, expectMcp);

    ScriptedServer server;
    server.enqueue(ScriptedResponse::streamed(200, "text/event-stream", {textEvent("ok")}));
    const QString prompt = QStringLiteral("Project \"Acme\" (id p1): how did we do — this week? ✓");
    const AnthropicProvider provider(
        QStringLiteral("Anthropic · Claude Opus 4.7"), apiKey, QStringLiteral("claude-opus-4-7"),
        QStringLiteral("the instructions\nline 2"),
        hasToken ? std::optional<McpConnector>(McpConnector{QStringLiteral("peec"), QUrl(kPeecMcpUrl), token})
                 : std::nullopt,
        server.url(QStringLiteral("/v1/messages")));
    const Run run = runStream(provider, prompt);
    QVERIFY(run.finished);
    QCOMPARE(run.result.values, QStringList{QStringLiteral("ok")});

    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest &request = server.requests().at(0);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/v1/messages"));

    // Our four headers, with these values, in this relative order.
    const QList<QPair<QByteArray, QByteArray>> expectedHeaders{
        {"content-type", "application/json"},
        {"x-api-key", apiKey.toUtf8()},
        {"anthropic-version", "2023-06-01"},
        {"anthropic-beta", "mcp-client-2025-04-04"},
    };
    qsizetype previous = -1;
    for (const auto &[name, value] : expectedHeaders) {
        qsizetype found = -1;
        for (qsizetype i = 0; i < request.headers.size(); ++i) {
            if (request.headers.at(i).first.compare(name, Qt::CaseInsensitive) == 0) {
                QVERIFY2(found < 0, "header sent twice: " + name);
                found = i;
            }
        }
        QVERIFY2(found >= 0, "header missing: " + name);
        QCOMPARE(request.headers.at(found).second, value);
        QVERIFY2(found > previous, "header out of order: " + name);
        previous = found;
    }

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
    QCOMPARE(parseError.error, QJsonParseError::NoError);
    QVERIFY(document.isObject());
    const QJsonObject body = document.object();
    QStringList expectedKeys{"max_tokens", "messages", "model", "stream", "system"};
    if (expectMcp)
        expectedKeys.append(QStringLiteral("mcp_servers"));
    expectedKeys.sort();
    QCOMPARE(body.keys(), expectedKeys);
    QCOMPARE(body.value("model"), QJsonValue("claude-opus-4-7"));
    QVERIFY(body.value("max_tokens").isDouble());
    QCOMPARE(body.value("max_tokens").toDouble(), 2048.0);
    QCOMPARE(body.value("stream"), QJsonValue(true));
    QCOMPARE(body.value("system"), QJsonValue("the instructions\nline 2"));
    const QJsonArray expectedMessages{QJsonObject{{"role", "user"}, {"content", prompt}}};
    QCOMPARE(body.value("messages"), QJsonValue(expectedMessages));
    if (expectMcp) {
        const QJsonArray expectedServers{
            QJsonObject{{"type", "url"}, {"url", kPeecMcpUrl}, {"name", "peec"}, {"authorization_token", token}}};
        QCOMPARE(body.value("mcp_servers"), QJsonValue(expectedServers));
    }
    // Compact serialisation: no pretty-printing white space between members.
    QVERIFY(!request.body.contains("\n"));
}

// ---------------------------------------------------------------- event stream

void TestProviders::streamRules_data()
{
    QTest::addColumn<Chunks>("chunks");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("error");

    const QByteArray start = sseEvent("message_start", R"(data: {"type":"message_start","message":{"id":"m1"}})");
    const QByteArray stop = sseEvent("message_stop", R"(data: {"type":"message_stop"})");

    QTest::newRow("values are cumulative")
        << Chunks{start + textEvent("A") + textEvent("B") + stop} << QStringList{"A", "AB"} << "";
    QTest::newRow("no text yields nothing")
        << Chunks{start + sseEvent("ping", R"(data: {"type":"ping"})") + stop} << QStringList{} << "";
    QTest::newRow("empty body is cut short") << Chunks{} << QStringList{} << kCutShort;
    QTest::newRow("[DONE] ends the reading")
        << Chunks{textEvent("A") + "data: [DONE]\n\n" + textEvent("B")} << QStringList{"A"} << "";
    QTest::newRow("[DONE] first ends with nothing")
        << Chunks{"data: [DONE]\n\n" + textEvent("A")} << QStringList{} << "";
    QTest::newRow("data:[DONE] without space is the marker too")
        << Chunks{textEvent("A") + "data:[DONE]\n\n" + textEvent("B"), stop} << QStringList{"A"} << "";
    QTest::newRow("[DONE] with trailing text is not the marker")
        << Chunks{textEvent("A") + "data: [DONE] \n\n" + textEvent("B"), stop} << QStringList{"A", "AB"} << "";
    // The server may keep the connection open after it: the answer is whole all the same.
    QTest::newRow("message_stop ends the answer")
        << Chunks{textEvent("A") + stop, textEvent("B")} << QStringList{"A"} << "";
    QTest::newRow("unusable lines are skipped")
        << Chunks{start +
                  "data: {not json\n"
                  "data: [1,2]\n"
                  "data: \"text\"\n"
                  "data: \n"
                  "data: {\"delta\":{\"type\":\"text_delta\",\"text\":\"no type\"}}\n"
                  "data: {\"type\":5,\"delta\":{\"type\":\"text_delta\",\"text\":\"numeric type\"}}\n"
                  "data: "
                  "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}"
                  "\n"
                  "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"thinking_delta\",\"text\":\"hmm\"}}\n"
                  "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":7}}\n"
                  "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\"}}\n"
                  "data: {\"type\":\"content_block_delta\",\"delta\":\"text_delta\"}\n"
                  "data: {\"type\":\"content_block_delta\",\"text\":\"no delta\"}\n"
                  "data: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"mcp_tool_use\"}}\n"
                  "\n"
                  " data: "
                  "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"indented\"}}\n"
                  "\n"
                  ": a comment\n"
                  "event: content_block_delta\n" +
                  delta("kept") + "\n\n" + stop}
        << QStringList{"kept"} << "";
    // Each line above is part of one event whose joined data is not JSON; one by one, each is skipped too.
    QTest::newRow("unusable events are skipped")
        << Chunks{"data: {not json\n\ndata: [1,2]\n\ndata:\n\ndata: {\"type\":5}\n\n"
                  "data: "
                  "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"thinking_delta\",\"text\":\"hmm\"}}\n\n"
                  "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":7}}\n\n" +
                  textEvent("kept") + stop}
        << QStringList{"kept"} << "";
    QTest::newRow("data without a space, BOM first")
        << Chunks{"\xEF\xBB\xBF"
                  "event:content_block_delta\n"
                  "data:{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"A\"}}\n\n" +
                  stop}
        << QStringList{"A"} << "";
    QTest::newRow("data over several lines joined with a line feed")
        << Chunks{"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\ndata: \"delta\":{\"type\":"
                  "\"text_delta\",\ndata:\"text\":\"A\"}}\n\n" +
                  stop}
        << QStringList{"A"} << "";
    QTest::newRow("comments, ids and retry fields between events")
        << Chunks{": keep-alive\nid: 1\nretry: 100\n\n" + textEvent("A") + ": x\n\n" + textEvent("B") + stop}
        << QStringList{"A", "AB"} << "";
    QTest::newRow("an event the stream leaves unfinished is dropped")
        << Chunks{textEvent("A") + delta("B") + "\n" + R"(data: {"type":"message_stop"})"} << QStringList{"A"}
        << kCutShort;
    QTest::newRow("error event ends the stream")
        << Chunks{textEvent("A") +
                  sseEvent("error",
                           R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})") +
                  textEvent("B")}
        << QStringList{"A"} << "Anthropic API error: Overloaded";
    const QByteArray longMessage = QByteArray(150, 'x') + "0123456789" + QByteArray(140, 'y');
    QTest::newRow("error message cut to 160")
        << Chunks{sseEvent("error", R"(data: {"type":"error","error":{"message":")" + longMessage + "\"}}")}
        << QStringList{} << "Anthropic API error: " + QString(150, 'x') + "0123456789";
    QTest::newRow("error events without a message are ignored")
        << Chunks{sseEvent("error", R"(data: {"type":"error"})") +
                      sseEvent("error", R"(data: {"type":"error","error":"overloaded"})") +
                      sseEvent("error", R"(data: {"type":"error","error":{"type":"overloaded_error"}})") +
                      sseEvent("error", R"(data: {"type":"error","error":{"message":42}})") +
                      sseEvent("error", R"(data: {"type":"error","message":"top level"})") + textEvent("A"),
                  stop}
        << QStringList{"A"} << "";
    QTest::newRow("CR LF line endings") << Chunks{"event: content_block_delta\r\n" + delta("A") + "\r\n\r\n" +
                                                  delta("B") + "\r\n\r\ndata: [DONE]\r\n\r\n" + delta("C") + "\r\n\r\n"}
                                        << QStringList{"A", "AB"} << "";
    QTest::newRow("bare CR line endings") << Chunks{"event: content_block_delta\r" + delta("A") + "\r\r" + delta("B") +
                                                    "\r\rdata: [DONE]\r\r" + delta("C") + "\r\r"}
                                          << QStringList{"A", "AB"} << "";
    QTest::newRow("data line split across reads") << Chunks{R"(data: {"type":"content_block_delta","delta":{"ty)",
                                                            R"(pe":"text_delta","text":"A"}})"
                                                            "\n\n",
                                                            stop}
                                                  << QStringList{"A"} << "";
    QTest::newRow("CR LF pair split across reads") << Chunks{delta("A") + "\r", "\n\r", "\n" + delta("B") + "\r\n\r",
                                                             "\ndata: [DONE]\r\n\r\n" + delta("C") + "\n\n"}
                                                   << QStringList{"A", "AB"} << "";
    QTest::newRow("multi-byte character split across reads")
        << Chunks{R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"h)"
                  "\xc3",
                  "\xa9\xe2\x9c", "\x93\"}}\n\n", stop}
        << QStringList{QString::fromUtf8("h\xc3\xa9\xe2\x9c\x93")} << "";
    QTest::newRow("escaped and astral text")
        << Chunks{textEvent(R"(line\n\"q\" \u00e9)") + textEvent(R"(\ud83d\ude00)"), stop}
        << QStringList{QString::fromUtf8("line\n\"q\" \xc3\xa9"),
                       QString::fromUtf8("line\n\"q\" \xc3\xa9\xf0\x9f\x98\x80")}
        << "";
    QTest::newRow("closed after text without an end marker")
        << Chunks{start + textEvent("A") + textEvent("B")} << QStringList{"A", "AB"} << kCutShort;
    QTest::newRow("invalid UTF-8 in a delta")
        << Chunks{textEvent("A") +
                  R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":")"
                  "\xc3\x28"
                  "\"}}\n\n" +
                  stop}
        << QStringList{"A"} << "The answer holds text that is not valid UTF-8.";
    QTest::newRow("end marker without its blank line")
        << Chunks{textEvent("A") + delta("B") + "\n\ndata: [DONE]"} << QStringList{"A", "AB"} << kCutShort;
}

void TestProviders::streamRules()
{
    QFETCH(Chunks, chunks);
    QFETCH(QStringList, values);
    QFETCH(QString, error);

    ScriptedServer server;
    // A pause between chunks so each arrives in its own read.
    server.enqueue(ScriptedResponse::streamed(200, "text/event-stream", chunks, 30));
    const Run run = runStream(providerFor(server.url(QStringLiteral("/v1/messages"))));
    QVERIFY(run.finished);
    QCOMPARE(run.result.values, values);
    QCOMPARE(run.result.error, error);
    QCOMPARE(run.result.failed, !error.isEmpty());

    // A normal end logs the length of the whole reply; a failure logs no completion.
    QStringList expectedLogs;
    if (error.isEmpty()) {
        const QString reply = values.isEmpty() ? QString() : values.last();
        expectedLogs.append(kCompletionPrefix + QString::number(reply.toUcs4().size()) + QStringLiteral(" chars"));
    }
    QCOMPARE(completionLogs(run), expectedLogs);
}

void TestProviders::burstOfLinesInOneWrite_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("values");
    QTest::addColumn<int>("lastLength");

    // Each line handed over once nested a coroutine resume inside the one
    // before: a few thousand lines in one read overflowed the stack.
    QByteArray deltas;
    for (int i = 0; i < 20'000; ++i)
        deltas += delta("x") + "\n\n";
    QByteArray comments;
    for (int i = 0; i < 20'000; ++i)
        comments += ": keep-alive\n";
    const QByteArray stop = "data: {\"type\":\"message_stop\"}\n\n";
    QTest::newRow("20,000 text deltas") << deltas + stop << 20'000 << 20'000;
    QTest::newRow("20,000 skipped lines, then text") << comments + delta("y") + "\n\n" + stop << 1 << 1;
}

void TestProviders::burstOfLinesInOneWrite()
{
    QFETCH(QByteArray, body);
    QFETCH(int, values);
    QFETCH(int, lastLength);

    ScriptedServer server;
    server.enqueue(ScriptedResponse::streamed(200, "text/event-stream", {body}));
    const AnthropicProvider provider = providerFor(server.url(QStringLiteral("/v1/messages")));
    StreamTally result;
    ReplyStream stream = provider.streamReply(QStringLiteral("hello"));
    // runCoroutine also fails when the event loop was held up meanwhile.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { result = co_await tally(std::move(stream)); }));
    QVERIFY2(!result.failed, qPrintable(result.error));
    QCOMPARE(result.count, values);
    QCOMPARE(result.last.size(), lastLength);
}

void TestProviders::readingLimits_data()
{
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("repeat");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("maxLineBytes"); // 0: the limits as shipped
    QTest::addColumn<int>("maxBodyBytes");
    QTest::addColumn<int>("maxIdleMs");
    QTest::addColumn<int>("maxDurationMs");
    QTest::addColumn<int>("minValues");
    QTest::addColumn<QString>("error");

    const QByteArray openDelta = R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":")";
    QTest::newRow("a line that never ends")
        << textEvent("A") + openDelta << QByteArray(4096, 'x') << 0 << 64 * 1024 << 0 << 0 << 0 << 1
        << "A line of the answer was longer than the limit of 64 KiB.";
    QTest::newRow("a line past the shipped limit")
        << QByteArray("data: ") << QByteArray(64 * 1024, 'y') << 0 << 0 << 0 << 0 << 0 << 0
        << "A line of the answer was longer than the limit of 1 MiB.";
    QTest::newRow("a body that never ends") << QByteArray() << textEvent("x") << 0 << 0 << 1 << 0 << 0 << 100
                                            << "The answer was larger than the limit of 1 MiB.";
    QTest::newRow("keep-alive comments only")
        << textEvent("A") << QByteArray(": ping\n\n") << 20 << 0 << 0 << 300 << 0 << 1
        << "The server sent no data for 300 ms, the limit for a silent stream.";
    QTest::newRow("text that keeps trickling") << QByteArray() << textEvent("x") << 40 << 0 << 0 << 0 << 600 << 1
                                               << "The answer took longer than the limit of 600 ms.";
}

void TestProviders::readingLimits()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, repeat);
    QFETCH(int, intervalMs);
    QFETCH(int, maxLineBytes);
    QFETCH(int, maxBodyBytes);
    QFETCH(int, maxIdleMs);
    QFETCH(int, maxDurationMs);
    QFETCH(int, minValues);
    QFETCH(QString, error);

    http::StreamLimits limits;
    if (maxLineBytes)
        limits.maxLineBytes = maxLineBytes;
    if (maxBodyBytes)
        limits.maxBodyBytes = qint64(maxBodyBytes) << 20;
    if (maxIdleMs)
        limits.maxIdle = std::chrono::milliseconds(maxIdleMs);
    if (maxDurationMs)
        limits.maxStreamDuration = std::chrono::milliseconds(maxDurationMs);

    // The factory hands its limits to the provider it makes.
    FloodServer server(FloodServer::eventStreamHead(), prefix, repeat, intervalMs);
    const auto settings = freshSettings();
    settings->setLlmProvider(QStringLiteral("anthropic"));
    const ProviderFactory factory(*settings, *m_keychain, m_clock, server.url(QStringLiteral("/v1/messages")),
                                  QUrl(kPeecMcpUrl), {}, limits);
    const LLMProviderPtr provider = QCoro::waitFor(factory.makeProvider());
    StreamTally result;
    ReplyStream stream = provider->streamReply(QStringLiteral("hello"));
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { result = co_await tally(std::move(stream)); }));
    QVERIFY(result.failed);
    QCOMPARE(result.error, error);
    QVERIFY2(result.count >= minValues, qPrintable(QString::number(result.count)));
}

void TestProviders::answerThatIsNotAnEventStream_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("error");

    QTest::newRow("JSON") << QByteArray("Content-Type: application/json\r\n") << QStringList{}
                          << "The answer was not an event stream (Content-Type: application/json).";
    QTest::newRow("no Content-Type") << QByteArray() << QStringList{}
                                     << "The answer was not an event stream (Content-Type: none).";
    QTest::newRow("event stream with parameters, any case")
        << QByteArray("Content-Type: Text/Event-Stream; charset=utf-8\r\n") << QStringList{"A"} << "";
}

void TestProviders::answerThatIsNotAnEventStream()
{
    QFETCH(QByteArray, head);
    QFETCH(QStringList, values);
    QFETCH(QString, error);

    const QByteArray body = textEvent("A") + "data: [DONE]\n\n";
    ScriptedServer server;
    server.enqueue(ScriptedResponse{{"HTTP/1.1 200 OK\r\n" + head + "Content-Length: " +
                                     QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body},
                                    0,
                                    true});
    const Run run = runStream(providerFor(server.url(QStringLiteral("/v1/messages"))));
    QVERIFY(run.finished);
    QCOMPARE(run.result.values, values);
    QCOMPARE(run.result.error, error);
}

// ---------------------------------------------------------------- HTTP errors

void TestProviders::httpErrors_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");

    QTest::newRow("401 with message")
        << 401 << QByteArray("application/json")
        << QByteArray(R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})")
        << "Anthropic HTTP 401: invalid x-api-key";
    QTest::newRow("500 with HTML") << 500 << QByteArray("text/html")
                                   << QByteArray("<html>\n<body><h1>Internal Server Error</h1></body>\n</html>\n")
                                   << "Anthropic HTTP 500: (api error)";
    const QByteArray longMessage = QByteArray(160, 'm') + QByteArray(140, 'z');
    QTest::newRow("message cut to 160")
        << 429 << QByteArray("application/json")
        << QByteArray(R"({"type":"error","error":{"type":"rate_limit_error","message":")" + longMessage + "\"}}")
        << "Anthropic HTTP 429: " + QString(160, 'm');
    // 160 user-visible characters: an astral character at the edge stays whole.
    QTest::newRow("cut counts code points")
        << 400 << QByteArray("application/json")
        << QByteArray(R"({"error":{"message":")" + QByteArray(159, 'a') +
                      "\xf0\x9f\x98\x80"
                      "bcd\"}}")
        << "Anthropic HTTP 400: " + QString(159, 'a') + QString::fromUtf8("\xf0\x9f\x98\x80");
    QTest::newRow("multi-line JSON body")
        << 400 << QByteArray("application/json")
        << QByteArray("{\r\n  \"error\": {\r\n    \"message\": \"bad request\"\r\n  }\r\n}\r\n")
        << "Anthropic HTTP 400: bad request";
    QTest::newRow("message not text") << 403 << QByteArray("application/json")
                                      << QByteArray(R"({"error":{"message":["no"]}})")
                                      << "Anthropic HTTP 403: (api error)";
    QTest::newRow("error not an object") << 404 << QByteArray("application/json")
                                         << QByteArray(R"({"error":"not_found"})") << "Anthropic HTTP 404: (api error)";
    QTest::newRow("top level not an object")
        << 400 << QByteArray("application/json") << QByteArray(R"([{"error":{"message":"x"}}])")
        << "Anthropic HTTP 400: (api error)";
    QTest::newRow("empty body") << 503 << QByteArray("text/plain") << QByteArray() << "Anthropic HTTP 503: (api error)";
    QTest::newRow("overloaded 529") << 529 << QByteArray("application/json")
                                    << QByteArray(R"({"error":{"type":"overloaded_error","message":"Overloaded"}})")
                                    << "Anthropic HTTP 529: Overloaded";
    QTest::newRow("redirect status") << 302 << QByteArray("text/plain") << QByteArray("moved")
                                     << "Anthropic HTTP 302: (api error)";
    // One line over 600 characters is read whole; the reading stops after it.
    QTest::newRow("single long line is read whole")
        << 400 << QByteArray("application/json")
        << QByteArray(R"({"error":{"message":"long )" + QByteArray(700, 'q') + "\"}}\nnot json")
        << "Anthropic HTTP 400: long " + QString(155, 'q');
    // The message sits after 600 characters of other lines: it is never read.
    QTest::newRow("message beyond the cap")
        << 400 << QByteArray("application/json")
        << QByteArray("{\n  \"padding\": \"" + QByteArray(620, 'p') + "\",\n  \"error\": {\"message\": \"late\"}\n}\n")
        << "Anthropic HTTP 400: (api error)";
    QTest::newRow("events in an error body are not read")
        << 500 << QByteArray("text/event-stream") << QByteArray(delta("A") + "\n\n")
        << "Anthropic HTTP 500: (api error)";
}

void TestProviders::httpErrors()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);

    ScriptedServer server;
    // A busy status is asked again twice: the same answer each time, without a wait.
    for (int i = 0; i < 3; ++i)
        server.enqueue(ScriptedResponse::full(status, contentType, body, {{"retry-after-ms", "0"}}));
    const Run run = runStream(providerFor(server.url(QStringLiteral("/v1/messages"))));
    QVERIFY(run.finished);
    QVERIFY(run.result.failed);
    QCOMPARE(run.result.error, error);
    QCOMPARE(server.requests().size(), http::isBusyStatus(status) ? 3 : 1);
    QVERIFY(run.result.values.isEmpty());
    QVERIFY(completionLogs(run).isEmpty());
}

void TestProviders::redirectIsNotFollowed()
{
    // Following it would send the API key and the Peec AI token to another origin.
    ScriptedServer elsewhere;
    ScriptedServer server;
    server.enqueue(ScriptedResponse::full(
        307, "text/plain", "moved", {{"Location", elsewhere.url(QStringLiteral("/v1/messages")).toString().toUtf8()}}));
    const Run run = runStream(providerFor(server.url(QStringLiteral("/v1/messages"))));
    QVERIFY(run.finished);
    QVERIFY(run.result.failed);
    QCOMPARE(run.result.error, QStringLiteral("Anthropic HTTP 307: (api error)"));
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(elsewhere.requests().isEmpty());
}

void TestProviders::largeUnauthorizedBodyIsNotWaitedFor_data()
{
    QTest::addColumn<bool>("endless");
    QTest::newRow("an endless body") << true;
    QTest::newRow("5 MB with its length") << false;
}

void TestProviders::largeUnauthorizedBodyIsNotWaitedFor()
{
    QFETCH(bool, endless);
    // Qt keeps all of a 401 answer from the reader until it is complete.
    const QByteArray head = "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n";
    std::unique_ptr<FloodServer> flood;
    ScriptedServer scripted;
    QUrl url;
    if (endless) {
        flood = std::make_unique<FloodServer>(head + "\r\n", R"({"error":{"message":")", QByteArray(4096, 'x'), 10);
        url = flood->url(QStringLiteral("/v1/messages"));
    } else {
        scripted.enqueue(ScriptedResponse::full(401, "application/json",
                                                R"({"error":{"message":")" + QByteArray(5 << 20, 'x') + "\"}}"));
        url = scripted.url(QStringLiteral("/v1/messages"));
    }
    http::StreamLimits limits;
    limits.maxHeaderWait = std::chrono::milliseconds(500);
    const AnthropicProvider provider(QStringLiteral("Anthropic"), QStringLiteral("k"), QStringLiteral("m"),
                                     QStringLiteral("i"), std::nullopt, url, limits);
    QElapsedTimer clock;
    clock.start();
    const Run run = runStream(provider);
    QVERIFY(run.finished);
    QCOMPARE(run.result.error, endless ? QStringLiteral("No answer from the server began within 500 ms.")
                                       : QStringLiteral("Anthropic HTTP 401: (api error)"));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

void TestProviders::busyServerIsAskedAgain_data()
{
    QTest::addColumn<QList<ScriptedResponse>>("answers");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("minimumMs"); // the waits between them
    const auto status = [](int code, QList<QPair<QByteArray, QByteArray>> headers = {}) {
        return ScriptedResponse::full(code, "application/json",
                                      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
                                      headers);
    };
    const ScriptedResponse answer = ScriptedResponse::streamed(
        200, "text/event-stream", {textEvent("A") + sseEvent("message_stop", R"(data: {"type":"message_stop"})")});
    const QString busy = QStringLiteral("Anthropic is busy \u2014 retrying\u2026");
    QTest::newRow("529, then an answer") << QList<ScriptedResponse>{status(529), answer} << QStringList{"A"} << "" << 2
                                         << 500;
    QTest::newRow("429 with retry-after: 1, then an answer")
        << QList<ScriptedResponse>{status(429, {{"retry-after", "1"}}), answer} << QStringList{"A"} << "" << 2 << 1000;
    QTest::newRow("retry-after past 10 s is not waited for")
        << QList<ScriptedResponse>{status(503, {{"retry-after", "3600"}}), answer} << QStringList{"A"} << "" << 2
        << 500;
    QTest::newRow("408, 504, then an answer")
        << QList<ScriptedResponse>{status(408), status(504), answer} << QStringList{"A"} << "" << 3 << 1500;
    QTest::newRow("three 529s end in the error")
        << QList<ScriptedResponse>{status(529), status(529), status(529), answer} << QStringList{}
        << "Anthropic HTTP 529: Overloaded" << 3 << 1500;
    QTest::newRow("401 is sent once") << QList<ScriptedResponse>{status(401), answer} << QStringList{}
                                      << "Anthropic HTTP 401: Overloaded" << 1 << 0;
    QTest::newRow("a failure after text is not retried")
        << QList<ScriptedResponse>{ScriptedResponse::streamed(200, "text/event-stream", {textEvent("A")}), answer}
        << QStringList{"A"} << kCutShort << 1 << 0;
}

void TestProviders::busyServerIsAskedAgain()
{
    QFETCH(QList<ScriptedResponse>, answers);
    QFETCH(QStringList, values);
    QFETCH(QString, error);
    QFETCH(int, requests);
    QFETCH(int, minimumMs);
    ScriptedServer server;
    for (const ScriptedResponse &response : answers)
        server.enqueue(response);
    const AnthropicProvider provider = providerFor(server.url(QStringLiteral("/v1/messages")));
    QStringList statuses;
    QElapsedTimer clock;
    clock.start();
    const Run run =
        runStream(provider, QStringLiteral("hello"), [&statuses](const QString &status) { statuses << status; });
    QVERIFY(run.finished);
    QCOMPARE(run.result.values, values);
    QCOMPARE(run.result.error, error);
    QCOMPARE(server.requests().size(), requests);
    // Qt's coarse timers may fire 5 % early; a wait past 10 s is never taken.
    QVERIFY2(clock.elapsed() >= minimumMs * 9 / 10 && clock.elapsed() < minimumMs + 5000,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(server.requests().constFirst().body, server.requests().constLast().body);
    QStringList expected(requests - 1, QStringLiteral("Anthropic is busy \u2014 retrying\u2026"));
    if (requests > 1 && !values.isEmpty())
        expected << QString();
    QCOMPARE(statuses, expected);
}

void TestProviders::answerEndsAtMessageStopOnAnOpenConnection()
{
    ScriptedServer server;
    ScriptedResponse response = ScriptedResponse::streamed(
        200, "text/event-stream", {textEvent("A") + sseEvent("message_stop", R"(data: {"type":"message_stop"})")});
    response.closeAfter = false;
    server.enqueue(response);
    http::StreamLimits limits;
    limits.maxIdle = std::chrono::seconds(20);
    const AnthropicProvider provider(QStringLiteral("Anthropic"), QStringLiteral("k"), QStringLiteral("m"),
                                     QStringLiteral("i"), std::nullopt, server.url(QStringLiteral("/v1/messages")),
                                     limits);
    QElapsedTimer clock;
    clock.start();
    const Run run = runStream(provider);
    QVERIFY(run.finished);
    QCOMPARE(run.result.values, QStringList{"A"});
    QVERIFY2(!run.result.failed, qPrintable(run.result.error));
    QVERIFY(clock.elapsed() < 10'000);
}

void TestProviders::errorBodyStopsBeingReadPast600Characters()
{
    // An error page that keeps coming and is never closed: the stream must end
    // once 600 characters are in hand, not wait for the body's end.
    ScriptedServer server;
    Chunks lines;
    for (int i = 0; i < 10; ++i)
        lines.append(QByteArray(99, char('a' + i)) + "\n");
    ScriptedResponse response = ScriptedResponse::streamed(400, "text/html", lines, 20);
    response.closeAfter = false;
    server.enqueue(response);
    const Run run = runStream(providerFor(server.url(QStringLiteral("/v1/messages"))));
    QVERIFY2(run.finished, "the error body was read to its end");
    QVERIFY(run.result.failed);
    QCOMPARE(run.result.error, QStringLiteral("Anthropic HTTP 400: (api error)"));
}

// ---------------------------------------------------------------- transport

void TestProviders::transportFailureKeepsYieldedValues_data()
{
    QTest::addColumn<Chunks>("chunks");
    const QByteArray events = textEvent("A") + textEvent("B");
    QTest::newRow("short of Content-Length")
        << Chunks{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 100000\r\n\r\n", events};
    QTest::newRow("chunked encoding unfinished")
        << Chunks{"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                  QByteArray::number(events.size(), 16) + "\r\n" + events + "\r\n"};
}

void TestProviders::transportFailureKeepsYieldedValues()
{
    QFETCH(Chunks, chunks);
    ScriptedServer server;
    server.enqueue(ScriptedResponse{chunks, 30, true});
    const Run run = runStream(providerFor(server.url(QStringLiteral("/v1/messages"))));
    QVERIFY(run.finished);
    QCOMPARE(run.result.values, (QStringList{"A", "AB"}));
    QVERIFY(run.result.failed);
    QVERIFY(!run.result.error.isEmpty());
    QVERIFY2(!run.result.error.startsWith(QStringLiteral("Anthropic")), qPrintable(run.result.error));
    QVERIFY(completionLogs(run).isEmpty());
}

void TestProviders::connectionRefusedFails()
{
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    const Run run = runStream(providerFor(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/messages").arg(port))));
    QVERIFY(run.finished);
    QVERIFY(run.result.failed);
    QVERIFY(run.result.values.isEmpty());
    QVERIFY(!run.result.error.isEmpty());
}

// ---------------------------------------------------------------- factories

void TestProviders::providerKindAndModel_data()
{
    QTest::addColumn<QVariant>("storedKind");
    QTest::addColumn<QVariant>("storedModel");
    QTest::addColumn<bool>("anthropic");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("displayName");

    QTest::newRow("nothing stored") << QVariant() << QVariant() << false << ""
                                    << "On-device · llama3.2";
    QTest::newRow("apple") << QVariant("apple") << QVariant("claude-opus-4-7") << false << ""
                           << "On-device · llama3.2";
    QTest::newRow("unrecognised kind") << QVariant("openai") << QVariant() << false << ""
                                       << "On-device · llama3.2";
    QTest::newRow("kind in other case") << QVariant("Anthropic") << QVariant() << false << ""
                                        << "On-device · llama3.2";
    QTest::newRow("anthropic, no model") << QVariant("anthropic") << QVariant() << true << "claude-sonnet-4-6"
                                         << "Anthropic · Claude Sonnet 4.6";
    QTest::newRow("opus") << QVariant("anthropic") << QVariant("claude-opus-4-7") << true << "claude-opus-4-7"
                          << "Anthropic · Claude Opus 4.7";
    QTest::newRow("haiku") << QVariant("anthropic") << QVariant("claude-haiku-4-5-20251001") << true
                           << "claude-haiku-4-5-20251001"
                           << "Anthropic · Claude Haiku 4.5";
    QTest::newRow("unrecognised model") << QVariant("anthropic") << QVariant("claude-2") << true << "claude-sonnet-4-6"
                                        << "Anthropic · Claude Sonnet 4.6";
    QTest::newRow("display name as model")
        << QVariant("anthropic") << QVariant("Claude Opus 4.7") << true << "claude-sonnet-4-6"
        << "Anthropic · Claude Sonnet 4.6";
    QTest::newRow("empty model") << QVariant("anthropic") << QVariant("") << true << "claude-sonnet-4-6"
                                 << "Anthropic · Claude Sonnet 4.6";
}

void TestProviders::providerKindAndModel()
{
    QFETCH(QVariant, storedKind);
    QFETCH(QVariant, storedModel);
    QFETCH(bool, anthropic);
    QFETCH(QString, model);
    QFETCH(QString, displayName);

    auto settings = freshSettings();
    settings->setValue(SettingsKey::LlmProvider, storedKind);
    settings->setValue(SettingsKey::AnthropicModel, storedModel);
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("sk-ant-stored"), CredentialKey::AnthropicApiKey));

    const ProviderFactory factory = factoryFor(*settings);
    const LLMProviderPtr providers[] = {QCoro::waitFor(factory.makeProvider()),
                                        QCoro::waitFor(makeRoutineProvider(factory, nullptr, QString()))};
    for (const auto &provider : providers) {
        QVERIFY(provider);
        QCOMPARE(provider->displayName(), displayName);
        const auto *cloud = dynamic_cast<const AnthropicProvider *>(provider.get());
        const auto *local = dynamic_cast<const AppleProvider *>(provider.get());
        QCOMPARE(cloud != nullptr, anthropic);
        QCOMPARE(local != nullptr, !anthropic);
        if (cloud) {
            QCOMPARE(cloud->model(), model);
            QCOMPARE(cloud->apiKey(), QStringLiteral("sk-ant-stored"));
            QCOMPARE(cloud->endpoint(), QUrl(kAnthropicUrl));
        }
    }
    // Fallbacks are not written back.
    QCOMPARE(settings->value(SettingsKey::LlmProvider), storedKind);
    QCOMPARE(settings->value(SettingsKey::AnthropicModel), storedModel);
}

void TestProviders::chatToolsOnlyForChatTurns()
{
    const OnDeviceTools tools{std::make_shared<FakeTool>(QStringLiteral("list_peec_projects")),
                              std::make_shared<FakeTool>(QStringLiteral("get_peec_brand_report")),
                              std::make_shared<FakeTool>(QStringLiteral("get_peec_actions"))};
    auto settings = freshSettings();
    const ProviderFactory factory = factoryFor(*settings, tools);

    const auto chat = std::dynamic_pointer_cast<const AppleProvider>(QCoro::waitFor(factory.makeProvider()));
    QVERIFY(chat);
    QCOMPARE(chat->tools(), tools);

    const auto routine = std::dynamic_pointer_cast<const AppleProvider>(
        QCoro::waitFor(makeRoutineProvider(factory, nullptr, QStringLiteral("data"))));
    QVERIFY(routine);
    QVERIFY(routine->tools().isEmpty());
}

void TestProviders::peecTokenOnlyForChatTurns()
{
    auto settings = freshSettings();
    settings->setLlmProvider(QStringLiteral("anthropic"));
    const ProviderFactory factory = factoryFor(*settings);

    // Nothing stored: no key (sent as empty) and no token.
    auto chat = std::dynamic_pointer_cast<const AnthropicProvider>(QCoro::waitFor(factory.makeProvider()));
    QVERIFY(chat);
    QCOMPARE(chat->apiKey(), QString());
    QVERIFY(!chat->connector());

    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("peec-access"), CredentialKey::PeecAccessToken));
    chat = std::dynamic_pointer_cast<const AnthropicProvider>(QCoro::waitFor(factory.makeProvider()));
    QVERIFY(chat);
    QVERIFY(chat->connector());
    QCOMPARE(chat->connector()->authorizationToken, QStringLiteral("peec-access"));
    QCOMPARE(chat->connector()->url, QUrl(kPeecMcpUrl));
    QCOMPARE(chat->connector()->name, QStringLiteral("peec"));

    const auto routine = std::dynamic_pointer_cast<const AnthropicProvider>(
        QCoro::waitFor(makeRoutineProvider(factory, nullptr, QStringLiteral("data"))));
    QVERIFY(routine);
    QVERIFY(!routine->connector());
    QVERIFY(!routine->requestBody(QStringLiteral("q")).contains("mcp_servers"));
}

void TestProviders::routineInstructionsAppendExtraText()
{
    m_clock.setNow([] { return QDateTime(QDate(2025, 3, 7), QTime(9, 30)); });
    const QString extra = QStringLiteral("Brand report (last 7 days):\nAcme | 0.42");
    for (const QString &kind : {QStringLiteral("apple"), QStringLiteral("anthropic")}) {
        auto settings = freshSettings();
        settings->setLlmProvider(kind);
        const LLMProviderPtr provider = QCoro::waitFor(makeRoutineProvider(factoryFor(*settings), nullptr, extra));
        QString instructions;
        if (const auto *cloud = dynamic_cast<const AnthropicProvider *>(provider.get()))
            instructions = cloud->instructions();
        else if (const auto *local = dynamic_cast<const AppleProvider *>(provider.get()))
            instructions = local->instructions();
        QCOMPARE(instructions, systemInstructions(QDate(2025, 3, 7)) + QStringLiteral("\n\n") + extra);
        QVERIFY(
            instructions.endsWith(QStringLiteral("not the raw table.\n\nBrand report (last 7 days):\nAcme | 0.42")));
    }
}

void TestProviders::instructionsCarryLocalDateOfClock_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("date");
    // The process runs in Asia/Tokyo (UTC+9).
    QTest::newRow("just after local midnight")
        << QDateTime(QDate(2025, 3, 7), QTime(0, 0, 1), Qt::LocalTime) << "2025-03-07";
    QTest::newRow("just before local midnight")
        << QDateTime(QDate(2025, 3, 6), QTime(23, 59, 59), Qt::LocalTime) << "2025-03-06";
    QTest::newRow("UTC still on the previous day")
        << QDateTime(QDate(2025, 3, 6), QTime(15, 0, 1), Qt::UTC) << "2025-03-07";
    QTest::newRow("UTC already on the next day") << QDateTime(QDate(2025, 3, 8), QTime(0, 30), Qt::UTC) << "2025-03-08";
    QTest::newRow("new year") << QDateTime(QDate(2025, 12, 31), QTime(15, 0), Qt::UTC) << "2026-01-01";
}

void TestProviders::instructionsCarryLocalDateOfClock()
{
    QFETCH(QDateTime, now);
    QFETCH(QString, date);
    m_clock.setNow([now] { return now; });

    auto settings = freshSettings();
    const ProviderFactory factory = factoryFor(*settings);
    const QString marker = QStringLiteral("Today is ") + date + QStringLiteral(". Default date window");
    QVERIFY2(factory.instructions().contains(marker), qPrintable(factory.instructions().mid(140, 40)));

    const auto apple = std::dynamic_pointer_cast<const AppleProvider>(QCoro::waitFor(factory.makeProvider()));
    QVERIFY(apple);
    QVERIFY(apple->instructions().contains(marker));
    settings->setLlmProvider(QStringLiteral("anthropic"));
    const auto cloud = std::dynamic_pointer_cast<const AnthropicProvider>(QCoro::waitFor(factory.makeProvider()));
    QVERIFY(cloud);
    QVERIFY(cloud->instructions().contains(marker));
}

void TestProviders::systemInstructionsExactText()
{
    const QString expected = QString::fromUtf8(
        R"TEXT(You are an assistant inside the Vantorel macOS menubar app. The user is a marketer
monitoring their brand's visibility on AI search engines via Peec AI.

Today is 2025-03-07. Default date window is the last 7 days unless the user specifies otherwise.

You have three read-only Peec AI tools:
• list_peec_projects — discover available projects
• get_peec_brand_report — visibility / sentiment / share-of-voice per brand for a date range
• get_peec_actions — opportunity-scored recommendations for a date range

When a question needs live data, call a tool rather than guessing. If you don't
know the project_id yet, call list_peec_projects first and pick the first active one.

IMPORTANT: zero is a valid answer. When a tool returns visibility 0, mention_count 0,
or null sentiment, that means "no mentions recorded in this window" — NOT "data
missing" or "project not found." Report zero honestly ("no mentions this week
across X tracked brands"). Never claim you couldn't find data if the tool
returned rows.

If the user asks what tools or capabilities you have, just list them in plain
text — do NOT call a tool to answer that.

Keep answers concise and specific; marketers want the headline, not the raw table.)TEXT");
    QCOMPARE(systemInstructions(QDate(2025, 3, 7)), expected);
    m_clock.setNow([] { return QDateTime(QDate(2025, 3, 7), QTime(12, 0), Qt::LocalTime); });
    auto settings = freshSettings();
    QCOMPARE(factoryFor(*settings).instructions(), expected);
}

void TestProviders::newestExchangesWithinBudget_data()
{
    // Exchanges "p<i>"/"a<i>" whose prompt and answer take `sizes[i]` characters together.
    QTest::addColumn<QList<int>>("sizes");
    QTest::addColumn<int>("budget");
    QTest::addColumn<QList<int>>("kept");
    QTest::newRow("all fit") << QList<int>{10, 20, 30} << 60 << QList<int>{0, 1, 2};
    QTest::newRow("oldest dropped") << QList<int>{10, 20, 30} << 59 << QList<int>{1, 2};
    QTest::newRow("exactly the newest") << QList<int>{10, 20, 30} << 30 << QList<int>{2};
    QTest::newRow("newest too large: none") << QList<int>{10, 20, 30} << 29 << QList<int>{};
    // A large one in the middle ends the walk: the older small one is not kept past it.
    QTest::newRow("no gaps") << QList<int>{4, 50, 10} << 20 << QList<int>{2};
    QTest::newRow("zero budget") << QList<int>{2} << 0 << QList<int>{};
    QTest::newRow("nothing earlier") << QList<int>{} << 100 << QList<int>{};
}

void TestProviders::newestExchangesWithinBudget()
{
    QFETCH(QList<int>, sizes);
    QFETCH(int, budget);
    QFETCH(QList<int>, kept);
    QList<ChatExchange> exchanges;
    for (qsizetype i = 0; i < sizes.size(); ++i)
        exchanges.append({QString(sizes[i] / 2, QLatin1Char('p')), QString(sizes[i] - sizes[i] / 2, QLatin1Char('a'))});
    QList<ChatExchange> expected;
    for (const int index : kept)
        expected.append(exchanges.at(index));
    QCOMPARE(newestWithin(exchanges, budget), expected);
}

QTEST_GUILESS_MAIN(TestProviders)
#include "test_providers.moc"
