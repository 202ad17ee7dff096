// The on-device model stand-in against a scripted loopback chat-completions
// server: cumulative snapshots, tool rounds through the Peec AI data tools
// (policy, approval, MCP call), failures of the model and the server, and the
// availability probe.
#include "conversation/data_tools.h"
#include "conversation/provider_factory.h"
#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "model/app_context.h"
#include "peec/peec_mcp.h"
#include "platform/http/event_stream.h"
#include "platform/ondevice/language_model_session.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/settings/settings.h"
#include "providers/apple_provider.h"
#include "routines/routine_provider_factory.h"
#include "support/flood_server.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorosignal.h>

using namespace vantorel;
using namespace vantorel::test;

// Runs the provider and the availability probe against loopback servers and checks both the
// requests on the wire and what comes out of the reply stream. A typical stream test loads the
// model server with answers, drives one reply to its end, then compares the snapshots, the error
// text and the recorded requests. Rig joins that server to a tool server, the policies and the
// approvals, so a scripted tool call travels through policy and approval to a recorded MCP call.
// This declaration lets ScriptedResponse values sit in the columns of the data tables.
Q_DECLARE_METATYPE(vantorel::test::ScriptedResponse)

namespace {

const QString kModel = QStringLiteral("test-model");
const QString kInstructions = QStringLiteral("You are a test.");
// The MCP server hands this out for each tools/call, and the tests expect exactly this string
// back. Parsing and re-serialising it on the way would already count as a change.
const QString kReportText = QStringLiteral(R"({"columns":["brand_id","visibility"],"rows":[["b1",0.42]]})");
// Kept as raw text because the tests cut it at arbitrary offsets and expect the joined string back
// character for character. Its key order is the declared one, not the alphabetical one QJsonObject
// would write.
const QString kBrandArgs = QStringLiteral(R"({"projectID":"or_1","startDate":"2025-06-11","endDate":"2025-06-18"})");

// Compact output has no line breaks, so an object fits on the single "data:" line that chunk()
// builds.
QByteArray compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }
// Input that is not a JSON object gives an empty object, so a malformed body shows up as a failed
// comparison in the caller.
QJsonObject parse(const QByteArray &json) { return QJsonDocument::fromJson(json).object(); }

// Builds one server-sent event; the blank line at its end is what completes the event for the
// reader. text("x") gives data:
// {"choices":[{"delta":{"content":"x"},"finish_reason":null,"index":0}],"id":"chatcmpl-1","object":"chat.completion.chunk"},
// with the keys sorted by QJsonObject.
QByteArray chunk(const QJsonObject &delta, const QJsonValue &finish = QJsonValue::Null)
{
    const QJsonObject event{
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    return "data: " + compact(event) + "\n\n";
}

QByteArray text(const QString &piece) { return chunk({{"content", piece}}); }

// One fragment of a tool call; the first one carries the id and the name.
QByteArray toolCall(int index, const QString &id, const QString &name, const QString &arguments)
{
    QJsonObject function{{"arguments", arguments}};
    QJsonObject call{{"index", index}, {"function", function}};
    // An empty id marks a continuation: the fragment then carries only the index and more argument
    // text, and the index alone links it to the call opened earlier.
    if (!id.isEmpty()) {
        function.insert("name", name);
        call.insert("id", id);
        call.insert("type", "function");
        // QJsonObject stores values by copy, so the object inserted at construction does not see
        // the name added since; it has to be put in again.
        call.insert("function", function);
    }
    return chunk({{"tool_calls", QJsonArray{call}}});
}

const QByteArray kDone = "data: [DONE]\n\n";

// Wraps the events into a complete answer: an assistant chunk with empty content, the events, a
// chunk with an empty delta and the finish reason, then the end marker. The empty opening content
// must not produce a snapshot, which the expected value lists of the callers rely on. Tests of
// broken-off answers go to ScriptedResponse::streamed directly to leave this ending out.
ScriptedResponse stream(QList<QByteArray> events, const QByteArray &finish = "stop")
{
    events.prepend(chunk({{"role", "assistant"}, {"content", ""}}));
    events.append(chunk(QJsonObject(), QString::fromLatin1(finish)));
    events.append(kDone);
    return ScriptedResponse::streamed(200, "text/event-stream", events);
}

// Three fragments: the opening one with empty arguments, then {"projectID":"or_1", (20
// characters), then the rest. None of them is a complete JSON object alone, so the arguments can
// be decoded only after joining.
ScriptedResponse callsBrandReport(const QString &id = QStringLiteral("call_1"))
{
    // The arguments arrive in fragments, as streaming servers send them.
    return stream({toolCall(0, id, "get_peec_brand_report", ""), toolCall(0, {}, {}, kBrandArgs.left(20)),
                   toolCall(0, {}, {}, kBrandArgs.mid(20))},
                  "tool_calls");
}

// The shape of an MCP tool result: a content list with one text item.
QJsonObject textResult(const QString &text)
{
    return {{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
}

// Tells a follow-up request from an opening one by its content. The handler that uses it therefore
// needs no counter, even when two replies are under way on the same server.
bool hasToolMessage(const QJsonObject &body)
{
    for (const auto &message : body.value("messages").toArray()) {
        if (message.toObject().value("role") == QLatin1String("tool"))
            return true;
    }
    return false;
}

// Returns the first user message, or an empty string when there is none. It is enough to tell
// concurrent replies apart, since a session starts with its own prompt.
QString userPrompt(const QJsonObject &body)
{
    for (const auto &message : body.value("messages").toArray()) {
        if (message.toObject().value("role") == QLatin1String("user"))
            return message.toObject().value("content").toString();
    }
    return {};
}

// A port on which nothing listens.
quint16 closedPort()
{
    QTcpServer server;
    // Port 0 lets the system choose a free port.
    server.listen(QHostAddress::LocalHost, 0);
    // Read before close(), because a server that is not listening reports port 0.
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// A model server, a Peec AI MCP server that answers every tool with a fixed
// text, and the policy and approval objects the data tools consult.
struct Rig {
    // The order of these members matters, as they are constructed from top to bottom: settings
    // needs the directory, mcp needs the address of mcpServer, and policies needs both settings
    // and mcp. Destruction runs the other way, so the directory goes last.
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/settings.conf")};
    ScriptedServer model;
    ScriptedServer mcpServer;
    // The token source is a coroutine that finishes with a constant, so the tests involve no
    // sign-in.
    PeecMCP mcp{[]() -> QCoro::Task<QString> { co_return QStringLiteral("token"); }, mcpServer.url("/mcp")};
    ToolPolicyStore policies{settings, &mcp};
    ToolApprovalCoordinator approvals;
    QList<QJsonObject> mcpCalls; // params of each tools/call

    Rig()
    {
        // The handler keeps a pointer to this Rig, so the Rig has to stay at its address while the
        // server can still receive requests.
        mcpServer.setHandler([this](const RecordedRequest &request) {
            const QJsonObject body = parse(request.body);
            // The result for requests other than tools/call, such as the opening handshake. Those
            // are not recorded, so mcpCalls counts tool calls alone.
            QJsonObject result{{"protocolVersion", "2025-06-18"}, {"capabilities", QJsonObject()}};
            if (body.value("method") == QLatin1String("tools/call")) {
                mcpCalls.append(body.value("params").toObject());
                result = textResult(kReportText);
            }
            // The request's id is sent back because JSON-RPC matches a response to its request by
            // it.
            return ScriptedResponse::full(200, "application/json",
                                          compact({{"jsonrpc", "2.0"}, {"id", body.value("id")}, {"result", result}}));
        });
    }

    OnDeviceModelConfig config() const { return {model.url("/v1"), kModel}; }
    // The tools are built from the addresses of Rig's members, so tools and providers made here
    // must not outlive the Rig.
    OnDeviceTools tools() { return makePeecDataTools({&mcp, &policies, &approvals}); }
    AppleProvider provider()
    {
        return AppleProvider(QStringLiteral("Apple on-device"), kInstructions, tools(), config());
    }

    // Decodes the bodies in the order they arrived: after one tool round, index 0 is the opening
    // request and index 1 the one that carries the tool results.
    QList<QJsonObject> chatRequests() const
    {
        QList<QJsonObject> bodies;
        for (const auto &request : model.requests())
            bodies.append(parse(request.body));
        return bodies;
    }
};

// Runs one reply to its end before returning, which is why callers can pass a temporary such as
// rig.provider(). A failure of the stream comes back inside the result instead of being thrown,
// together with the snapshots that arrived before it.
StreamResult streamOnce(const LLMProvider &provider, const QString &prompt = QStringLiteral("How is my brand?"),
                        ReplyStatusHandler onStatus = {})
{
    StreamResult result;
    ReplyStream replies = provider.streamReply(ReplyRequest{.prompt = prompt, .onStatus = std::move(onStatus)});
    // The coroutine refers to locals of this function; that holds because runCoroutine() blocks
    // here while it runs.
    if (!runCoroutine([&]() -> QCoro::Task<> { result = co_await collect(std::move(replies)); }))
        result.error = QStringLiteral("did not finish");
    return result;
}

OnDeviceAvailability probeOnce(OnDeviceModel &model)
{
    // Starts with a text that no expected answer uses, so a probe that does not finish is
    // recognisable in the failed comparison.
    OnDeviceAvailability answer = OnDeviceAvailability::other(QStringLiteral("did not finish"));
    runCoroutine([&]() -> QCoro::Task<> { answer = co_await model.refreshAvailability(); });
    return answer;
}

} // namespace

// Each test builds its own servers and settings, so no test depends on what another left behind.
// Qt Test runs a slot ending in _data first to fill the table for the slot of the same name, then
// calls that slot once per row.
class TestOnDevice : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void snapshotsAreCumulativeAndSessionsIndependent();
    void requestCarriesInstructionsPromptAndOrderedSchemas();
    void toolRoundFeedsMcpTextBack();
    void severalCallsInOneRoundRunInOrder();
    void dataTools_data();
    void dataTools();
    void policyEndsTheStream_data();
    void policyEndsTheStream();
    void secondApprovalWhilePendingIsRefused();
    void modelFailures_data();
    void modelFailures();
    void busyServerIsAskedAgain();
    void unreachableServerFailsTheStream();
    void burstOfChunksInOneWrite();
    void readingLimitsNameTheServer_data();
    void readingLimitsNameTheServer();
    void availability_data();
    void availability();
    void availabilityFollowsSettings();
    void chatTurnsGetTheDataToolsRoutinesNone();

private:
    IsolatedHome m_home; // before anything reaches a process-wide instance
};

void TestOnDevice::snapshotsAreCumulativeAndSessionsIndependent()
{
    Rig rig;
    // Queued answers are used up in order, one per request, so the second prompt receives the
    // second one.
    rig.model.enqueue(stream({text("Visibility "), text("is up "), text("3 points.")}));
    rig.model.enqueue(stream({text("And sentiment is flat.")}));
    // One provider serves both prompts on purpose: with two providers the check for separate
    // sessions would prove nothing.
    const AppleProvider provider = rig.provider();

    const StreamResult first = streamOnce(provider, QStringLiteral("How is visibility?"));
    QVERIFY2(!first.failed, qPrintable(first.error));
    QCOMPARE(first.values, (QStringList{"Visibility ", "Visibility is up ", "Visibility is up 3 points."}));

    // A second prompt starts a new session: the first exchange is not sent.
    const StreamResult second = streamOnce(provider, QStringLiteral("And sentiment?"));
    QCOMPARE(second.values, QStringList{"And sentiment is flat."});
    const QJsonArray messages = rig.chatRequests().at(1).value("messages").toArray();
    // Instructions and the new prompt. If the first exchange were carried over, there would be
    // four messages: system, user, assistant, user.
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages.at(0).toObject(), (QJsonObject{{"role", "system"}, {"content", kInstructions}}));
    QCOMPARE(messages.at(1).toObject(), (QJsonObject{{"role", "user"}, {"content", "And sentiment?"}}));
}

void TestOnDevice::requestCarriesInstructionsPromptAndOrderedSchemas()
{
    Rig rig;
    rig.model.enqueue(stream({text("ok")}));
    rig.model.enqueue(stream({text("ok")}));
    QVERIFY(!streamOnce(rig.provider()).failed);
    // The empty tool list is the only difference from rig.provider(), so any difference between
    // the two request bodies comes from the tools.
    const AppleProvider routine(QStringLiteral("Apple on-device"), kInstructions, {}, rig.config());
    QVERIFY(!streamOnce(routine).failed);

    const RecordedRequest &request = rig.model.requests().at(0);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/v1/chat/completions"));
    // Parsing sorts the keys, so the list below is alphabetical whatever the wire order was.
    // Checks on order therefore search the raw bytes further down.
    const QJsonObject body = parse(request.body);
    // Default generation options: nothing but the model, the answer's cap,
    // the stream flag, the messages and the tools.
    QCOMPARE(body.keys(), (QStringList{"max_tokens", "messages", "model", "stream", "tools"}));
    QCOMPARE(body.value("max_tokens").toInt(), 2048);
    QCOMPARE(body.value("model").toString(), kModel);
    QCOMPARE(body.value("stream"), QJsonValue(true));

    const QJsonArray tools = body.value("tools").toArray();
    QStringList names;
    for (const auto &tool : tools)
        names.append(tool.toObject().value("function").toObject().value("name").toString());
    // The order matters beyond this test: the index column in dataTools_data() picks tools by
    // these positions, 0 to 2.
    QCOMPARE(names, (QStringList{"list_peec_projects", "get_peec_brand_report", "get_peec_actions"}));
    // Properties keep their declared order on the wire; all are required.
    QVERIFY2(request.body.contains(
                 R"("parameters":{"type":"object","properties":{"projectID":{"type":"string","description":)"
                 R"("Peec project ID (starts with 'or_'). Use list_peec_projects to find it."},)"
                 R"("startDate":{"type":"string","description":"Start date in YYYY-MM-DD format."},)"
                 R"("endDate":{"type":"string","description":"End date in YYYY-MM-DD format."}},)"
                 R"("required":["projectID","startDate","endDate"]})"),
             request.body.constData());
    // includeInactive is listed as required although its description speaks of a default, so the
    // model has to state it in each call.
    QVERIFY(request.body.contains(R"("properties":{"includeInactive":{"type":"boolean","description":)"
                                  R"("Set true to include ended or paused projects. Defaults to false."}},)"
                                  R"("required":["includeInactive"]})"));

    // Without tools there is no "tools" member at all.
    QCOMPARE(parse(rig.model.requests().at(1).body).keys(), (QStringList{"max_tokens", "messages", "model", "stream"}));
}

void TestOnDevice::toolRoundFeedsMcpTextBack()
{
    // No policy is set and nothing answers approvals here, so the call has to run under the
    // default policy of fresh settings.
    Rig rig;
    // The cut after 9 characters leaves {"project, the middle of a key, so a reader that tried to
    // parse fragments one by one would fail.
    rig.model.enqueue(stream({text("Checking."), toolCall(0, "call_7", "get_peec_brand_report", ""),
                              toolCall(0, {}, {}, kBrandArgs.left(9)), toolCall(0, {}, {}, kBrandArgs.mid(9))},
                             "tool_calls"));
    rig.model.enqueue(stream({text("Visibility "), text("is 42%.")}));

    const StreamResult result = streamOnce(rig.provider());
    QVERIFY2(!result.failed, qPrintable(result.error));
    // The text keeps growing across the rounds, the rounds kept apart.
    QCOMPARE(result.values, (QStringList{"Checking.", "Checking.\n\nVisibility ", "Checking.\n\nVisibility is 42%."}));

    // Three fragments with one index make one call.
    QCOMPARE(rig.mcpCalls.size(), 1);
    // Both the tool name and the argument names change on the way to the MCP server:
    // get_peec_brand_report becomes get_brand_report, and projectID becomes project_id.
    QCOMPARE(
        rig.mcpCalls.at(0),
        (QJsonObject{{"name", "get_brand_report"},
                     {"arguments",
                      QJsonObject{{"project_id", "or_1"}, {"start_date", "2025-06-11"}, {"end_date", "2025-06-18"}}}}));
    // The second request replays the call and carries the MCP text unchanged.
    const QJsonArray messages = rig.chatRequests().at(1).value("messages").toArray();
    // System, user, the assistant turn with its call, and the tool result.
    QCOMPARE(messages.size(), 4);
    const QJsonObject assistant = messages.at(2).toObject();
    QCOMPARE(assistant.value("content").toString(), QStringLiteral("Checking."));
    // The arguments go back as the string the model produced. Passing them through QJsonObject
    // would move endDate to the front and fail this comparison.
    QCOMPARE(assistant.value("tool_calls").toArray(),
             (QJsonArray{QJsonObject{
                 {"id", "call_7"},
                 {"type", "function"},
                 {"function", QJsonObject{{"name", "get_peec_brand_report"}, {"arguments", kBrandArgs}}}}}));
    // The tool_call_id ties the result to the call above; without it the model could not tell
    // which call was answered.
    QCOMPARE(messages.at(3).toObject(),
             (QJsonObject{{"role", "tool"}, {"tool_call_id", "call_7"}, {"content", kReportText}}));
}

void TestOnDevice::severalCallsInOneRoundRunInOrder()
{
    // Whole calls without an index, one with its arguments as an object, as
    // some servers send them.
    const QJsonObject listCall{
        {"id", "call_a"},
        {"type", "function"},
        {"function", QJsonObject{{"name", "list_peec_projects"}, {"arguments", R"({"includeInactive":true})"}}}};
    // Here the arguments are a JSON object where the other call has a string holding JSON; both
    // forms must decode to the same kind of input.
    const QJsonObject actionsCall{{"id", "call_b"},
                                  {"type", "function"},
                                  {"function", QJsonObject{{"name", "get_peec_actions"},
                                                           {"arguments", QJsonObject{{"projectID", "or_1"},
                                                                                     {"startDate", "2025-06-11"},
                                                                                     {"endDate", "2025-06-18"}}}}}};
    Rig rig;
    // With no index to go by, the second entry must count as a new call. Were both read as index
    // 0, they would merge into one broken call.
    rig.model.enqueue(
        stream({chunk({{"tool_calls", QJsonArray{listCall}}}), chunk({{"tool_calls", QJsonArray{actionsCall}}})},
               "tool_calls"));
    rig.model.enqueue(stream({text("Done.")}));

    const StreamResult result = streamOnce(rig.provider());
    QVERIFY2(!result.failed, qPrintable(result.error));
    // A round without text adds nothing, not even the blank line that otherwise separates the text
    // of two rounds.
    QCOMPARE(result.values, QStringList{"Done."});
    QStringList called;
    for (const auto &call : rig.mcpCalls)
        called.append(call.value("name").toString());
    // MCP calls happen in the order the model listed them.
    QCOMPARE(called, (QStringList{"list_projects", "get_actions"}));
    QCOMPARE(rig.mcpCalls.at(0).value("arguments").toObject(), (QJsonObject{{"include_inactive", true}}));
    const QJsonArray messages = rig.chatRequests().at(1).value("messages").toArray();
    // System, user, one assistant turn holding both calls, then one tool message for each call in
    // the same order.
    QCOMPARE(messages.size(), 5);
    QCOMPARE(messages.at(2).toObject().value("tool_calls").toArray().size(), 2);
    QCOMPARE(messages.at(3).toObject().value("tool_call_id").toString(), QStringLiteral("call_a"));
    QCOMPARE(messages.at(4).toObject().value("tool_call_id").toString(), QStringLiteral("call_b"));
}

void TestOnDevice::dataTools_data()
{
    // The position of the tool in the list Rig::tools() returns. The arguments column is raw text
    // as a model would send it, and mcpArguments is what must reach the MCP server.
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QString>("approval");
    QTest::addColumn<QString>("mcpTool");
    QTest::addColumn<QJsonObject>("mcpArguments");

    // A value equal to the described default must still be passed on explicitly, not dropped.
    QTest::newRow("list projects, includeInactive false still sent")
        << 0 << "list_peec_projects"
        << "List active Peec AI projects. Call this first if the user's question mentions a project\n"
           "whose ID you don't know yet. Returns a small table with id, name, status."
        << R"({"includeInactive":false})"
        << "List your Peec AI projects?"
        << "list_projects" << QJsonObject{{"include_inactive", false}};
    // The approval question names the dates but not the project, so the user reads no internal id.
    QTest::newRow("brand report, dates passed as given")
        << 1 << "get_peec_brand_report"
        << "Fetch brand visibility, sentiment, position, and share-of-voice from Peec AI for a\n"
           "project over a date range. Useful for questions like \"how is our brand doing\" or\n"
           "\"what's our share of voice vs competitors\"."
        << kBrandArgs << "Fetch brand report 2025-06-11 \u2192 2025-06-18?"
        << "get_brand_report"
        << QJsonObject{{"project_id", "or_1"}, {"start_date", "2025-06-11"}, {"end_date", "2025-06-18"}};
    // Neither "last week" nor month 13 is a valid date, yet both reach the question and the MCP
    // call unchanged: the tool checks that they are strings and leaves their meaning to the
    // server.
    QTest::newRow("actions, project id in no message")
        << 2 << "get_peec_actions"
        << "Get opportunity-scored recommendations for improving brand visibility on AI search engines.\n"
           "Use when the user asks \"what should we do\" or \"how can we improve our visibility\"."
        << R"({"projectID":"or_x","startDate":"last week","endDate":"2025-13-40"})"
        << "Fetch recommendations last week \u2192 2025-13-40?"
        << "get_actions"
        << QJsonObject{{"project_id", "or_x"}, {"start_date", "last week"}, {"end_date", "2025-13-40"}};
}

void TestOnDevice::dataTools()
{
    QFETCH(int, index);
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(QString, arguments);
    QFETCH(QString, approval);
    QFETCH(QString, mcpTool);
    QFETCH(QJsonObject, mcpArguments);

    Rig rig;
    // Policies are keyed by the MCP name, not by the name the model sees. Setting "ask" forces the
    // approval step, so the question can be compared.
    rig.policies.setPolicy(ToolPolicy::ask, mcpTool);
    const OnDeviceToolPtr tool = rig.tools().at(index);
    QCOMPARE(tool->name(), name);
    QCOMPARE(tool->description(), description);

    // Answer the banner from inside the announcement; the message is what the user read.
    PendingApproval asked;
    connect(&rig.approvals, &ToolApprovalCoordinator::approvalRequested, &rig.approvals,
            [&](const PendingApproval &pending) {
                // Copied before answering, because answering ends the pending state. The answer
                // comes while the signal is still being emitted, so the coordinator has to cope
                // with a reply that arrives before the caller has begun to wait.
                asked = pending;
                rig.approvals.resolve(true);
            });
    QString output;
    QString failure;
    // Starting from text covers decoding as well as the call, so a row tests the whole way from
    // the model's arguments to the MCP arguments.
    const QJsonObject decoded = LanguageModelSession::decodeArguments(*tool, arguments);
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        try {
            output = co_await tool->call(decoded);
        } catch (const Error &error) {
            // Caught inside the coroutine so that the check below can print the tool's own
            // message.
            failure = error.description();
        }
    }));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QCOMPARE(asked.message, approval);
    QCOMPARE(asked.toolName, mcpTool);
    QCOMPARE(output, kReportText);
    // Comparing the whole list also proves that there was just one call and that its parameters
    // hold nothing besides name and arguments.
    QCOMPARE(rig.mcpCalls, (QList<QJsonObject>{{{"name", mcpTool}, {"arguments", mcpArguments}}}));
}

void TestOnDevice::policyEndsTheStream_data()
{
    QTest::addColumn<QString>("policy");
    // What the user answers when asked. The blocked row never uses it, because no question is
    // raised.
    QTest::addColumn<bool>("answer");
    QTest::addColumn<QString>("error");

    QTest::newRow("blocked: no question, named by its MCP tool")
        << "block" << false
        << "The user has blocked the 'get_brand_report' tool in Vantorel settings. Tell them this directly "
           "\u2014 do not try again.";
    QTest::newRow("denied by the user")
        << "ask" << false
        << "The user denied the request to use the 'get_brand_report' tool. Acknowledge it and offer a path "
           "that doesn't need this tool.";
}

void TestOnDevice::policyEndsTheStream()
{
    QFETCH(QString, policy);
    QFETCH(bool, answer);
    QFETCH(QString, error);

    Rig rig;
    // Takes the policy as text, the form the table holds, where other tests pass the enum value.
    rig.policies.setPolicyText(policy, QStringLiteral("get_brand_report"));
    rig.model.enqueue(callsBrandReport());
    int asked = 0;
    connect(&rig.approvals, &ToolApprovalCoordinator::approvalRequested, &rig.approvals, [&] {
        ++asked;
        // Answers on the next turn of the event loop, when the tool call is already suspended and
        // waiting. dataTools() covers the other timing, an answer given during the signal.
        QTimer::singleShot(0, &rig.approvals, [&rig, answer] { rig.approvals.resolve(answer); });
    });

    const StreamResult result = streamOnce(rig.provider());
    QVERIFY(result.failed);
    QCOMPARE(result.error, error);
    // A blocked tool must be turned down without bothering the user; "ask" must ask exactly once.
    QCOMPARE(asked, policy == QLatin1String("ask") ? 1 : 0);
    QVERIFY(rig.mcpCalls.isEmpty());
    // The refusal ends the reply as an error. It is not sent to the model as a tool result, which
    // would have taken a second request.
    QCOMPARE(rig.model.requests().size(), 1);
    QVERIFY(!rig.approvals.hasPending());
}

void TestOnDevice::secondApprovalWhilePendingIsRefused()
{
    Rig rig;
    rig.policies.setPolicy(ToolPolicy::ask, QStringLiteral("get_brand_report"));
    // A handler instead of queued answers, because two replies share this server and their
    // requests interleave. The answer depends on the body alone: no tool message yet means ask for
    // the report, otherwise finish with the prompt's text.
    rig.model.setHandler([](const RecordedRequest &request) {
        const QJsonObject body = parse(request.body);
        if (!hasToolMessage(body))
            return callsBrandReport();
        return stream({text("Answer for " + userPrompt(body) + ".")});
    });
    const AppleProvider provider = rig.provider();

    StreamResult first;
    StreamResult second;
    std::optional<PendingApproval> banner;
    std::optional<PendingApproval> bannerAfterSecond;
    // This and the flag below start with values the checks reject, so a step that never ran cannot
    // pass as a success.
    qsizetype mcpCallsBeforeAllow = -1;
    bool pendingAfterAllow = true;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        // A QCoro task starts at once and runs to its first suspension. Keeping it without
        // awaiting it leaves the first reply in progress while the second is made.
        QCoro::Task<StreamResult> waiting = collect(provider.streamReply(QStringLiteral("first")));
        // The signal cannot be missed: it depends on the model's answer, which arrives through the
        // event loop, and that runs only once this coroutine suspends.
        co_await qCoro(&rig.approvals, &ToolApprovalCoordinator::approvalRequested);
        banner = rig.approvals.pending();

        // Another call needing approval fails at once; the first banner stays.
        second = co_await collect(provider.streamReply(QStringLiteral("second")));
        bannerAfterSecond = rig.approvals.pending();
        // Taken before the answer, to show that neither the waiting call nor the refused one has
        // reached the MCP server.
        mcpCallsBeforeAllow = rig.mcpCalls.size();

        // "Allow" resumes the waiting call, which goes on to the MCP server.
        rig.approvals.resolve(true);
        // Read with no co_await in between, so the pending approval has to be cleared by the time
        // resolve() returns.
        pendingAfterAllow = rig.approvals.hasPending();
        first = co_await std::move(waiting);
    }));
    QVERIFY(banner);
    QCOMPARE(banner->message, QStringLiteral("Fetch brand report 2025-06-11 \u2192 2025-06-18?"));
    // Compares the complete approval, so a second call that replaced the first banner would be
    // noticed even if a banner was still there.
    QCOMPARE(bannerAfterSecond, banner);
    QCOMPARE(mcpCallsBeforeAllow, 0);
    QVERIFY(!pendingAfterAllow);
    QVERIFY(second.failed);
    // Being refused for a banner already on screen reads the same as a denial by the user.
    QCOMPARE(second.error, ToolPolicyError::denied(QStringLiteral("get_brand_report")).description());
    QVERIFY2(!first.failed, qPrintable(first.error));
    QCOMPARE(first.values, QStringList{"Answer for first."});
    // Two replies asked for the report, but only the approved one fetched it.
    QCOMPARE(rig.mcpCalls.size(), 1);
}

void TestOnDevice::modelFailures_data()
{
    QTest::addColumn<QList<ScriptedResponse>>("responses");
    QTest::addColumn<int>("callsPerRound"); // every request is answered with that many calls
    // The snapshots that must have arrived before the failure; text already shown is not
    // withdrawn.
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("error"); // "%1" stands for the endpoint; a trailing "…" matches a prefix
    // Counting requests shows whether a failure was retried or sent back to the model, and
    // counting MCP calls shows how much work was done before it.
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("mcpCalls");

    const QByteArray partial = text("Let me look.");
    // The arguments break off after a comma. The parser's own wording follows the bracket, so the
    // row compares only the part before it.
    QTest::newRow("tool arguments that are not JSON")
        << QList<ScriptedResponse>{stream(
               {partial, toolCall(0, "c1", "get_peec_brand_report", R"({"projectID": "or_1", )")}, "tool_calls")}
        << 0 << QStringList{"Let me look."}
        << "The model called 'get_peec_brand_report' with arguments that are not a JSON object (…" << 1 << 0;
    // Valid JSON is not enough: the arguments must be an object.
    QTest::newRow("tool arguments that are a JSON array")
        << QList<ScriptedResponse>{stream({toolCall(0, "c1", "get_peec_actions", "[1,2]")}, "tool_calls")} << 0
        << QStringList{}
        << "The model called 'get_peec_actions' with arguments that are not a JSON object (not an object): [1,2]" << 1
        << 0;
    // Both dates are absent, but the error names startDate, the first one in the declared order.
    QTest::newRow("required argument missing")
        << QList<ScriptedResponse>{stream({toolCall(0, "c1", "get_peec_brand_report", R"({"projectID":"or_1"})")},
                                          "tool_calls")}
        << 0 << QStringList{} << "The model called 'get_peec_brand_report' without its required argument 'startDate'."
        << 1 << 0;
    QTest::newRow("argument of the wrong type")
        << QList<ScriptedResponse>{stream({toolCall(0, "c1", "list_peec_projects", R"({"includeInactive":"maybe"})")},
                                          "tool_calls")}
        << 0 << QStringList{}
        << "The model called 'list_peec_projects' with argument 'includeInactive' that is not a Boolean." << 1 << 0;
    QTest::newRow("a tool it was not given")
        << QList<ScriptedResponse>{stream({toolCall(0, "c1", "drop_tables", "{}")}, "tool_calls")} << 0 << QStringList{}
        << "The model called a tool named 'drop_tables', which it was not given." << 1 << 0;
    // The server's own explanation is taken out of error.message in the body and added to the
    // status.
    QTest::newRow("model not installed (HTTP 404)")
        << QList<ScriptedResponse>{ScriptedResponse::full(
               404, "application/json",
               R"({"error":{"message":"model \"test-model\" not found, try pulling it first","type":"api_error"}})")}
        << 0 << QStringList{}
        << "The local model server at %1 answered HTTP 404: model \"test-model\" not found, try pulling it first" << 1
        << 0;
    // The status was already 200 when the error came, so it has to be recognised inside the
    // stream.
    QTest::newRow("error event after some text")
        << QList<ScriptedResponse>{ScriptedResponse::streamed(
               200, "text/event-stream",
               {text("Half"), R"(data: {"error":{"message":"the model ran out of memory"}})"
                              "\n\n"})}
        << 0 << QStringList{"Half"} << "The local model server at %1 reported an error: the model ran out of memory"
        << 1 << 0;
    // A retry-after of 0 asks for no waiting, which keeps the repeated attempts quick.
    const ScriptedResponse loading = ScriptedResponse::full(
        503, "application/json", R"({"error":{"message":"loading model"}})", {{"retry-after", "0"}});
    // Three attempts are the limit: the first and two repeats. The fourth queued answer would
    // succeed, so a client that asked once more would fail this row.
    QTest::newRow("busy three times") << QList<ScriptedResponse>{loading, loading, loading, stream({text("late")})} << 0
                                      << QStringList{}
                                      << "The local model server at %1 answered HTTP 503: loading model" << 3 << 0;
    // Status 200 and a readable message do not help; the provider accepts streamed answers alone.
    QTest::newRow("an answer that is not an event stream")
        << QList<ScriptedResponse>{ScriptedResponse::full(200, "application/json",
                                                          R"({"choices":[{"message":{"content":"hi"}}]})")}
        << 0 << QStringList{} << "The local model server at %1 did not stream its answer" << 1 << 0;
    // Each answer asks for one call. Eight rounds run, giving 8 MCP calls; the ninth answer asks
    // for another round and is stopped, hence 9 requests.
    QTest::newRow("more than eight tool rounds")
        << QList<ScriptedResponse>{} << 1 << QStringList{}
        << "The model asked for more than 8 rounds of tool calls in one answer; stopped there." << 9 << 8;
    // Neither a finish reason nor the end marker follows, so the text cannot be taken for a
    // complete answer.
    QTest::newRow("closed before a finish reason")
        << QList<ScriptedResponse>{ScriptedResponse::streamed(200, "text/event-stream", {text("Half")})} << 0
        << QStringList{"Half"} << "The local model server at %1 closed the connection before the answer was complete."
        << 1 << 0;
    // The byte 0xFF never occurs in UTF-8. The reply must stop there instead of showing
    // replacement characters, although a regular ending follows.
    QTest::newRow("text that is not UTF-8")
        << QList<ScriptedResponse>{stream(
               {text("Half"), "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n\n"})}
        << 0 << QStringList{"Half"}
        << "Stopped reading the local model server at %1: the answer holds text that is not valid UTF-8." << 1 << 0;
    // 17 calls are one over the limit, and the round is refused as a whole: none of them runs.
    QTest::newRow("more than 16 tool calls in one round")
        << QList<ScriptedResponse>{} << 17 << QStringList{}
        << "The model asked for more than 16 tool calls in one round; stopped there." << 1 << 0;
    // Nine calls a round make 27 after three rounds. The fourth would bring the total to 36, over
    // 32, so it is refused before any of its calls run: 4 requests and 27 MCP calls.
    QTest::newRow("more than 32 tool calls in one answer")
        << QList<ScriptedResponse>{} << 9 << QStringList{}
        << "The model asked for more than 32 tool calls in one answer; stopped there." << 4 << 27;
}

void TestOnDevice::modelFailures()
{
    QFETCH(QList<ScriptedResponse>, responses);
    QFETCH(int, callsPerRound);
    QFETCH(QStringList, values);
    QFETCH(QString, error);
    QFETCH(int, requests);
    QFETCH(int, mcpCalls);

    Rig rig;
    for (const auto &response : responses)
        rig.model.enqueue(response);
    // A row uses either queued answers or this handler. The handler repeats the same round without
    // end, so a reply stops only at one of the provider's limits.
    if (callsPerRound > 0) {
        rig.model.setHandler([callsPerRound](const RecordedRequest &) {
            QList<QByteArray> calls;
            for (int i = 0; i < callsPerRound; ++i)
                calls.append(
                    toolCall(i, QStringLiteral("c%1").arg(i), "list_peec_projects", R"({"includeInactive":false})"));
            return stream(calls, "tool_calls");
        });
    }
    const StreamResult result = streamOnce(rig.provider());
    QVERIFY(result.failed);
    QCOMPARE(result.values, values);
    // replace() leaves rows without "%1" untouched, where arg() would warn about a missing marker.
    const QString expected = QString(error).replace(QStringLiteral("%1"), rig.config().endpointText());
    // U+2026 is the ellipsis that marks a prefix row; chopped(1) removes it, so "…object (…" is
    // compared up to and including the bracket.
    if (expected.endsWith(QChar(0x2026)))
        QVERIFY2(result.error.startsWith(expected.chopped(1)), qPrintable(result.error));
    else
        QCOMPARE(result.error, expected);
    QCOMPARE(rig.model.requests().size(), requests);
    QCOMPARE(rig.mcpCalls.size(), mcpCalls);
}

void TestOnDevice::busyServerIsAskedAgain()
{
    Rig rig;
    // No retry-after header this time, so the client must choose the delay itself.
    rig.model.enqueue(ScriptedResponse::full(503, "application/json", R"({"error":{"message":"loading model"}})"));
    rig.model.enqueue(stream({text("Hi")}));
    const auto provider = rig.provider();
    QStringList statuses;
    const StreamResult result = streamOnce(provider, QStringLiteral("How is my brand?"),
                                           [&statuses](const QString &status) { statuses << status; });
    QVERIFY2(!result.failed, qPrintable(result.error));
    QCOMPARE(result.values, QStringList{"Hi"});
    QCOMPARE(rig.model.requests().size(), 2);
    // The empty status afterwards matters: it clears the notice, which would otherwise stay on
    // screen beside the finished answer.
    QCOMPARE(statuses,
             (QStringList{QStringLiteral("The local model server is busy \u2014 retrying\u2026"), QString()}));
}

void TestOnDevice::unreachableServerFailsTheStream()
{
    const QUrl endpoint(QStringLiteral("http://127.0.0.1:%1/v1").arg(closedPort()));
    const AppleProvider provider(QStringLiteral("Apple on-device"), kInstructions, OnDeviceTools{},
                                 OnDeviceModelConfig{endpoint, kModel});
    const StreamResult result = streamOnce(provider);
    QVERIFY(result.failed);
    QVERIFY(result.values.isEmpty());
    // What follows the colon is the network layer's own reason, which can differ between systems,
    // so only the beginning is compared.
    QVERIFY2(result.error.startsWith(QStringLiteral("No answer from the local model server at ") + endpoint.toString() +
                                     QStringLiteral(": ")),
             qPrintable(result.error));
}

void TestOnDevice::burstOfChunksInOneWrite()
{
    // Each line handed over once nested a coroutine resume inside the one
    // before: a few thousand chunks in one read overflowed the stack.
    QByteArray body = chunk({{"role", "assistant"}, {"content", ""}});
    for (int i = 0; i < 20'000; ++i)
        body += text("x");
    body += chunk(QJsonObject(), QStringLiteral("stop")) + kDone;
    Rig rig;
    // All events form a single list element here. stream() would pass them as separate elements
    // and so lose the burst.
    rig.model.enqueue(ScriptedResponse::streamed(200, "text/event-stream", {body}));
    const AppleProvider provider = rig.provider();
    // A tally keeps only the count and the last snapshot. Since snapshots are cumulative, keeping
    // all of them would hold 1 + 2 + … + 20,000 = 200,010,000 characters.
    StreamTally result;
    ReplyStream stream = provider.streamReply(QStringLiteral("hello"));
    // runCoroutine also fails when the event loop was held up meanwhile.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { result = co_await tally(std::move(stream)); }));
    QVERIFY2(!result.failed, qPrintable(result.error));
    // One snapshot per text chunk: none merged, none lost, and none for the empty opening chunk.
    QCOMPARE(result.count, 20'000);
    QCOMPARE(result.last, QString(20'000, QLatin1Char('x')));
}

void TestOnDevice::readingLimitsNameTheServer_data()
{
    // Sent once, before the repeated part. Both rows begin with a complete "A" event, to show that
    // text read before the limit is kept.
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QByteArray>("repeat");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QString>("error"); // "%1" stands for the endpoint

    // The JSON string is opened but never closed. Sixteen pieces of 4096 bytes make 65,536, so
    // with the start of the line the 16th piece crosses the limit.
    QTest::newRow("a line that never ends")
        << text("A") + R"(data: {"choices":[{"delta":{"content":")" << QByteArray(4096, 'x') << 0
        << "Stopped reading the local model server at %1: a line of the answer was longer than the limit of 64 KiB.";
    // A comment arrives every 20 ms, about 15 within the 300 ms allowed. Bytes keep coming, yet
    // comments must not count as data, or a stuck server could hold the reply open for ever.
    QTest::newRow("keep-alive comments only")
        << text("A") << QByteArray(": ping\n\n") << 20
        << "Stopped reading the local model server at %1: the server sent no data for 300 ms, the limit for a "
           "silent stream.";
}

void TestOnDevice::readingLimitsNameTheServer()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QByteArray, repeat);
    QFETCH(int, intervalMs);
    QFETCH(QString, error);

    // Small limits are passed in so that both are reached quickly; the error texts in the table
    // quote these same values, 64 KiB and 300 ms.
    http::StreamLimits limits;
    limits.maxLineBytes = 64 * 1024;
    limits.maxIdle = std::chrono::milliseconds(300);
    FloodServer server(FloodServer::eventStreamHead(), prefix, repeat, intervalMs);
    const OnDeviceModelConfig config{server.url("/v1"), kModel};
    const AppleProvider provider(QStringLiteral("Apple on-device"), kInstructions, OnDeviceTools{}, config, limits);
    const StreamResult result = streamOnce(provider);
    QVERIFY(result.failed);
    QCOMPARE(result.values, QStringList{"A"});
    QCOMPARE(result.error, QString(error).replace(QStringLiteral("%1"), config.endpointText()));
}

void TestOnDevice::availability_data()
{
    QTest::addColumn<QString>("server"); // "closed", "silent", "flood" or "scripted"
    QTest::addColumn<ScriptedResponse>("response");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("text"); // empty when available; "%1" is the endpoint

    // Wraps the entries into the model list that a server returns for GET /v1/models.
    const auto list = [](const QByteArray &ids) {
        return ScriptedResponse::full(200, "application/json", R"({"object":"list","data":[)" + ids + "]}");
    };
    QTest::newRow("nothing listens") << "closed" << ScriptedResponse() << "llama3.2"
                                     << "no local model server answers at %1";
    // A server that stays silent reads the same as no server at all, so the probe must give up
    // waiting by itself.
    QTest::newRow("accepts but never answers") << "silent" << ScriptedResponse() << "llama3.2"
                                               << "no local model server answers at %1";
    // llama3.1:latest is close but not equal: a similar name or a shared tag is not a match.
    QTest::newRow("model missing")
        << "scripted" << list(R"({"id":"qwen2.5:7b","object":"model"},{"id":"llama3.1:latest","object":"model"})")
        << "llama3.2"
        << "the model 'llama3.2' is not installed on the local model server at %1";
    QTest::newRow("model listed") << "scripted" << list(R"({"id":"mistral"},{"id":"llama3.2"})") << "llama3.2"
                                  << "";
    // A name without a tag means the tag "latest", so llama3.2 finds llama3.2:latest, but not
    // llama3.2:1b in the next row.
    QTest::newRow("untagged name matches :latest") << "scripted" << list(R"({"id":"llama3.2:latest"})") << "llama3.2"
                                                   << "";
    QTest::newRow("other tag does not match")
        << "scripted" << list(R"({"id":"llama3.2:1b"})") << "llama3.2"
        << "the model 'llama3.2' is not installed on the local model server at %1";
    // The list never closes, so the probe has to stop at its size limit instead of collecting the
    // answer without end.
    QTest::newRow("endless answer") << "flood" << ScriptedResponse() << "llama3.2"
                                    << "the server at %1 did not answer with a model list (the answer was larger "
                                       "than the limit of 1 MiB)";
    QTest::newRow("not a model server") << "scripted" << ScriptedResponse::full(404, "text/html", "<h1>Not Found</h1>")
                                        << "llama3.2"
                                        << "the server at %1 did not answer with a model list (HTTP 404)";
}

void TestOnDevice::availability()
{
    QFETCH(QString, server);
    QFETCH(ScriptedResponse, response);
    QFETCH(QString, model);
    // This local hides the text() helper for the rest of the function.
    QFETCH(QString, text);

    ScriptedServer scripted;
    QTcpServer silent;
    std::unique_ptr<FloodServer> flood;
    // Begins as the "closed" case; the branches below replace it for the other kinds of server.
    QUrl endpoint = QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(closedPort()));
    if (server == QLatin1String("scripted")) {
        scripted.enqueue(response);
        endpoint = scripted.url("/v1");
    } else if (server == QLatin1String("silent")) {
        // The server takes connections, but nothing here writes a reply.
        silent.listen(QHostAddress::LocalHost, 0);
        endpoint = QUrl(QStringLiteral("http://127.0.0.1:%1/v1").arg(silent.serverPort()));
    } else if (server == QLatin1String("flood")) {
        // The head and the start of the list are sent once, then the same entry over and over. No
        // Content-Length is given, so the size cannot be known in advance.
        flood = std::make_unique<FloodServer>("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n",
                                              R"({"object":"list","data":[)", R"({"id":"other"},)");
        endpoint = flood->url("/v1");
    }
    QTemporaryDir dir;
    Settings settings(dir.path() + QStringLiteral("/settings.conf"));
    settings.setOnDeviceEndpoint(endpoint.toString());
    settings.setOnDeviceModel(model);
    OnDeviceModel onDevice(settings);
    QVERIFY(!onDevice.isAvailable()); // not checked yet

    const OnDeviceAvailability answer = probeOnce(onDevice);
    // An empty text in the table stands for the available state; otherwise the endpoint is filled
    // in as the settings hold it.
    const OnDeviceAvailability expected =
        text.isEmpty() ? OnDeviceAvailability::available() : OnDeviceAvailability::other(text.arg(endpoint.toString()));
    QCOMPARE(answer.text, expected.text);
    QCOMPARE(answer.reason, expected.reason);
    // The cached answer is the probe's, given at once from now on.
    QCOMPARE(onDevice.availability(), expected);
    if (server == QLatin1String("scripted")) {
        QCOMPARE(scripted.requests().at(0).method, QByteArray("GET"));
        QCOMPARE(scripted.requests().at(0).path, QByteArray("/v1/models"));
    }
}

void TestOnDevice::availabilityFollowsSettings()
{
    ScriptedServer server;
    // A handler instead of a queued answer, since the probe runs again when a setting changes.
    server.setHandler([](const RecordedRequest &) {
        return ScriptedResponse::full(200, "application/json", R"({"data":[{"id":"llama3.2:latest"}]})");
    });
    QTemporaryDir dir;
    Settings settings(dir.path() + QStringLiteral("/settings.conf"));
    // Blank values read as the defaults.
    settings.setOnDeviceEndpoint(QStringLiteral("  "));
    // Two spaces count as blank. The model was never set, so it shows its default too.
    QCOMPARE(settings.onDeviceEndpoint(), QStringLiteral("http://127.0.0.1:11434/v1"));
    QCOMPARE(settings.onDeviceModel(), QStringLiteral("llama3.2"));
    QVERIFY(Settings::stringKeys().contains(QStringLiteral("ondevice.endpoint")));
    QVERIFY(Settings::stringKeys().contains(QStringLiteral("ondevice.model")));

    settings.setOnDeviceEndpoint(server.url("/v1/").toString()); // a trailing slash is harmless
    OnDeviceModel model(settings);
    // The default model llama3.2 is matched by llama3.2:latest in the list.
    QVERIFY(probeOnce(model).isAvailable());
    // The slash at the end of the endpoint must not turn into /v1//models.
    QCOMPARE(server.requests().at(0).path, QByteArray("/v1/models"));

    // A changed setting is probed again on its own.
    QSignalSpy changed(&model, &OnDeviceModel::availabilityChanged);
    // Changed only after the spy is connected, so the signal cannot slip by. No probe is requested
    // here: the model must react to the setting itself.
    settings.setOnDeviceModel(QStringLiteral("phi4"));
    QVERIFY(changed.wait(5000));
    // The cached answer now belongs to the new model. The message shows the endpoint as
    // configured, trailing slash included.
    QCOMPARE(model.availability().text,
             QStringLiteral("the model 'phi4' is not installed on the local model server at %1")
                 .arg(server.url("/v1/").toString()));
}

void TestOnDevice::chatTurnsGetTheDataToolsRoutinesNone()
{
    QTemporaryDir dir;
    AppContextOptions options;
    options.settingsPath = dir.path() + QStringLiteral("/settings.conf");
    // An in-memory keychain and a settings file in a temporary directory keep the user's own data
    // out of the test.
    options.keychain = std::make_unique<MemoryKeychain>();
    AppContext context(std::move(options));
    // The cast gives null for any other kind of provider, so the check below also proves that
    // untouched settings lead to the on-device one.
    const auto chat =
        std::dynamic_pointer_cast<const AppleProvider>(QCoro::waitFor(context.providers().makeProvider()));
    QVERIFY(chat);
    QStringList names;
    QStringList mcpNames;
    for (const auto &tool : chat->tools()) {
        names.append(tool->name());
        const auto *data = dynamic_cast<const DataTool *>(tool.get());
        // Checked before use, because a tool of another type would leave the pointer null.
        QVERIFY(data);
        mcpNames.append(data->mcpToolName());
    }
    QCOMPARE(names, (QStringList{"list_peec_projects", "get_peec_brand_report", "get_peec_actions"}));
    QCOMPARE(mcpNames, (QStringList{"list_projects", "get_brand_report", "get_actions"}));

    const auto routine = std::dynamic_pointer_cast<const AppleProvider>(
        QCoro::waitFor(makeRoutineProvider(context.providers(), nullptr, QStringLiteral("data"))));
    QVERIFY(routine);
    // Made from the same provider source as the chat one, yet without tools, so requests from a
    // routine carry no "tools" member.
    QVERIFY(routine->tools().isEmpty());
}

// Starts a QCoreApplication without a display; the event loop is still there, and the sockets,
// timers and coroutines depend on it.
QTEST_GUILESS_MAIN(TestOnDevice)
#include "test_ondevice.moc"
