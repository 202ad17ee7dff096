// Tool policies and their store, the approval coordinator, and the turn
// controller (states, gate, preamble, triggers) with a scripted provider, a
// real chat store and loopback servers for Peec AI and the model probe; the
// chat store itself (project threads, turns, clearing, what reaches the file).
#include "conversation/chat_message.h"
#include "conversation/chat_store.h"
#include "conversation/provider_factory.h"
#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "conversation/turn_controller.h"
#include "model/app_schema.h"
#include "peec/peec_mcp.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/settings/settings.h"
#include "platform/store/record_list_model.h"
#include "routines/routine.h"
#include "routines/routine_run.h"
#include "support/doubles.h"
#include "support/scripted_server.h"
#include "support/store_support.h"
#include "support/test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <qcoro/qcorosignal.h>

using namespace vantorel;
using namespace vantorel::test;

namespace {

// Compact form has no line breaks. The event-stream builders below rely on that: an event ends at
// a blank line, so each JSON payload has to stay on its one "data:" line.
QByteArray compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// The id is echoed as it came in the request, since JSON-RPC matches an answer to its call by id
// and a different one would leave the client waiting.
ScriptedResponse rpcResult(const QJsonValue &id, const QJsonObject &result)
{
    return ScriptedResponse::full(200, "application/json",
                                  compact({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}));
}

// An MCP server with a fixed tool list and project table.
void serveMcp(ScriptedServer &server, const QJsonArray &tools, const QJsonArray &projectRows)
{
    // Both arrays are captured by value because the handler stays installed after serveMcp
    // returns, and callers pass temporaries. Installing it again replaces the tool list and the
    // table together.
    server.setHandler([tools, projectRows](const RecordedRequest &request) {
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        const QString method = body.value("method").toString();
        if (method == QLatin1String("tools/list"))
            return rpcResult(body.value("id"), {{"tools", tools}});
        if (method == QLatin1String("tools/call")) {
            // The table travels as JSON text inside a text content item, not as a nested object.
            // Each row has to follow the column order id, name, status: QJsonArray{"or_1", "Acme",
            // "active"} is the project or_1 named Acme.
            const QJsonObject table{{"columns", QJsonArray{"id", "name", "status"}}, {"rows", projectRows}};
            return rpcResult(
                body.value("id"),
                {{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", QString::fromUtf8(compact(table))}}}}});
        }
        // Whatever is neither a tool list nor a tool call gets the handshake answer, so initialize
        // works without a case of its own.
        return rpcResult(body.value("id"), {{"protocolVersion", "2025-06-18"}, {"capabilities", QJsonObject()}});
    });
}

// Binding to port 0 lets the system pick a free port, which is then released. A connection to it
// is refused at once instead of timing out, as long as nothing else binds it in the meantime.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// A routine, for checking that chat operations leave other records alone.
Routine *makeRoutine(const QString &name)
{
    // The routine has no owner when it is returned. Callers insert it into a store, which has to
    // happen before anything expects to find it there.
    return new Routine(name, QStringLiteral("daily"), 9, 0, 2, QStringLiteral("morningBrief"), QString(),
                       QStringLiteral("p1"), true, QDateTime::currentDateTime());
}

} // namespace

namespace {

// What the controller showed when the stream was about to hand over a value
// (and once more after the last).
struct Seen {
    // The last stored message is taken along with the two controller values because a turn changes
    // them together: "Thinking…" belongs to an empty answer, an empty status to a first piece of
    // text. Equality is defaulted so that whole lists can go through QCOMPARE.
    QString status;
    bool generating = false;
    QString stored;
    friend bool operator==(const Seen &, const Seen &) = default;
};

// Values are whole snapshots of the answer, not pieces to append: "Visibility" followed by
// "Visibility rose 3 points." ends as the second text alone. The model server helpers further down
// work the other way and send pieces.
struct Script {
    QStringList values;
    QString error; // thrown after the values when not empty
};

// The prompts are behind a pointer of their own because every scripted provider gets a share of
// them, and so they stay valid for a provider that is still running while the popover's other
// state changes.
struct ProviderLog {
    std::shared_ptr<QStringList> prompts = std::make_shared<QStringList>();
    QList<Seen> seen;
};

// A popover's worth of collaborators: settings, a store with the thread of
// "or_1" active, Peec AI data from a loopback MCP server, the on-device
// model (unreachable unless pointed elsewhere) and a scripted provider.
struct Popover {
    // Declaration order matters here. The directory comes first so that it is removed last, after
    // the settings and the store that keep files in it; the store precedes the chat, and the
    // server precedes the Peec AI client that needs its URL. The controller comes last and is
    // therefore destroyed before everything it refers to.
    QTemporaryDir dir;
    Settings settings{dir.path() + QStringLiteral("/settings.conf")};
    std::unique_ptr<Store> store = openModelStore(dir.path() + QStringLiteral("/store.sqlite"));
    ChatStore chat;
    ScriptedServer mcpServer;
    PeecMCP peec{[]() -> QCoro::Task<QString> { co_return QStringLiteral("token"); }, mcpServer.url("/mcp")};
    OnDeviceModel model{settings};
    Gate gate;
    // Read when a provider is made, so it has to be set before the prompt is sent. Providers made
    // while it is true wait on the gate, which the test opens itself; this keeps a turn running
    // for as long as a test needs.
    bool hold = false;
    bool factoryFails = false; // making the provider throws (a locked keyring, say)
    Script script;
    std::shared_ptr<ProviderLog> log = std::make_shared<ProviderLog>();
    std::unique_ptr<TurnController> turn;

    // The starting state lets a plain send() succeed: a cloud provider, which the availability
    // check does not hold up, an active thread to record into, and an on-device endpoint where
    // nobody listens.
    Popover()
    {
        settings.setLlmProvider(QStringLiteral("anthropic"));
        settings.setOnDeviceEndpoint(QStringLiteral("http://127.0.0.1:%1/v1").arg(closedPort()));
        chat.setContext(store.get());
        chat.switchThread(QStringLiteral("or_1"));
        // The factory reads the script, the hold flag and the failure flag at the time of the
        // call, so a test may change them between construction and sending. As this is a
        // coroutine, the exception is kept in the task and reaches the controller when it awaits
        // the provider, not when it calls the factory.
        turn = std::make_unique<TurnController>(settings, peec, model, [this]() -> QCoro::Task<LLMProviderPtr> {
            if (factoryFails)
                throw Error(QStringLiteral("The keyring is locked."));
            auto provider = std::make_shared<ScriptedProvider>();
            provider->values = script.values;
            if (!script.error.isEmpty())
                provider->error = script.error;
            provider->gate = hold ? &gate : nullptr;
            // The hook runs before a value is handed over, so entry n shows the effect of value
            // n-1, and the extra call after the last value shows the effect of that one. Two
            // values therefore give three entries.
            provider->beforeValue = [this] { log->seen.append(seen()); };
            provider->prompts = log->prompts;
            co_return provider;
        });
        turn->setChatStore(&chat);
    }

    // The controller may already be gone when this runs: one test resets it while the provider is
    // still streaming, and the provider's hook still calls here. Hence the null checks and the
    // placeholder text.
    Seen seen() const
    {
        const auto &messages = chat.messages();
        return {turn ? turn->status() : QStringLiteral("(gone)"), turn && turn->isGenerating(),
                messages.isEmpty() ? QStringLiteral("(none)") : messages.last()->content()};
    }

    // role: content, in order.
    QStringList transcript() const
    {
        QStringList lines;
        for (const ChatMessage *message : chat.messages())
            lines.append(ChatMessage::rawValue(message->role()) + QStringLiteral(": ") + message->content());
        return lines;
    }

    // Runs one whole turn and returns when it has ended, so tests can check the outcome straight
    // away. The result is preset, and a turn that does not finish in time shows up as "did not
    // finish" in the text instead of an empty string.
    TurnResult send(const QString &prompt)
    {
        turn->setPrompt(prompt);
        TurnResult result{TurnOutcome::ignored, QStringLiteral("did not finish")};
        runCoroutine([&]() -> QCoro::Task<> { result = co_await turn->sendPrompt(); });
        return result;
    }

    // Installs a handler with an empty tool list, replacing whatever the server answered before,
    // and waits for the refresh. Projects have to be loaded before a send, because the project
    // preamble is only built for a selection found in that list.
    void loadProjects(const QJsonArray &rows)
    {
        serveMcp(mcpServer, {}, rows);
        runCoroutine([this]() -> QCoro::Task<> { co_await peec.refreshProjects(); });
    }
};

// What a model server answers to a request's last user message: "fail"
// at its end gets HTTP 400, anything else "Re: " + its first 12 characters.
QString lastUserText(const QJsonArray &messages)
{
    // Cuts off the project preamble, which ends in a blank line. With no blank line lastIndexOf
    // gives -1, and mid(0) keeps the whole text. With one, "...project.]\n\nFirst?" becomes
    // "\nFirst?", and trimmed() drops the line break left over. The array must not be empty.
    const QString content = messages.last().toObject().value("content").toString();
    return content.mid(content.lastIndexOf(QStringLiteral("\n\n")) + 1).trimmed();
}

// Each piece becomes one text delta that the client has to append to the earlier ones. With end
// false the message_stop event is missing, so the client has to regard the answer as still
// running.
QByteArray anthropicEvents(const QStringList &pieces, bool end)
{
    QByteArray events;
    for (const QString &piece : pieces) {
        events += "event: content_block_delta\ndata: " +
                  compact({{"type", "content_block_delta"},
                           {"delta", QJsonObject{{"type", "text_delta"}, {"text", piece}}}}) +
                  "\n\n";
    }
    return end ? events + "data: {\"type\":\"message_stop\"}\n\n" : events;
}

// The same pieces in the chat completions stream format: text under choices[0].delta.content, then
// an empty delta with a finish reason and the [DONE] line. Without the end part the answer stays
// open, as in the Anthropic variant.
QByteArray localEvents(const QStringList &pieces, bool end)
{
    QByteArray events;
    for (const QString &piece : pieces) {
        events +=
            "data: " +
            compact({{"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", QJsonObject{{"content", piece}}}}}}}) +
            "\n\n";
    }
    return end ? events + "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
                          "data: [DONE]\n\n"
               : events;
}

// A popover whose turns go through the real provider factory to a scripted
// Anthropic or local model server on loopback; each request's messages are
// kept as "role: content" lines (the local model's system line left out).
struct ServedPopover : Popover {
    bool local;
    ScriptedServer modelServer;
    Keychain keychain{std::make_unique<MemoryKeychain>()};
    Clock clock;
    std::unique_ptr<ProviderFactory> factory;
    // One entry for each chat request in the order of arrival, including requests that are then
    // refused or held open. Model list requests are not entered.
    QList<QStringList> sent;
    // When set, answers the next chat request in place of the script above.
    std::optional<ScriptedResponse> next;

    // The base constructor has already made a controller with the scripted provider. It is
    // replaced here by one that goes through the real factory, which is why the chat store has to
    // be attached a second time.
    explicit ServedPopover(bool isLocal)
        : local(isLocal)
    {
        settings.setLlmProvider(local ? QStringLiteral("apple") : QStringLiteral("anthropic"));
        settings.setOnDeviceEndpoint(modelServer.url(QStringLiteral("/v1")).toString());
        modelServer.setHandler([this](const RecordedRequest &request) { return answer(request); });
        // Both server addresses point to loopback, and the on-device tools are an empty set, so a
        // local turn is a plain chat request.
        factory = std::make_unique<ProviderFactory>(
            settings, keychain, clock, modelServer.url(QStringLiteral("/v1/messages")),
            mcpServer.url(QStringLiteral("/mcp")), [] { return OnDeviceTools{}; });
        turn = std::make_unique<TurnController>(settings, peec, model, [this] { return factory->makeProvider(); });
        turn->setChatStore(&chat);
        // The project ids match the threads the tests use: or_1 is the thread the base class
        // opened. Selecting or_1 makes every prompt carry the preamble for Acme until a test
        // selects something else.
        loadProjects({QJsonArray{"or_1", "Acme", "active"}, QJsonArray{"or_2", "Borealis", "active"}});
        settings.setSelectedProjectId(QStringLiteral("or_1"));
    }

    ScriptedResponse answer(const RecordedRequest &request)
    {
        // A GET is the client asking which models are installed. It is answered before anything is
        // recorded, so availability probes do not disturb the comparison of chat requests.
        if (request.method == "GET")
            return ScriptedResponse::full(200, "application/json", R"({"data":[{"id":"llama3.2"}]})");
        const QJsonArray messages = QJsonDocument::fromJson(request.body).object().value("messages").toArray();
        QStringList lines;
        // The system line is skipped so that one expected list serves both providers. The content
        // is read as a plain string; a message whose content were a list of blocks would show up
        // here as empty text.
        for (const QJsonValue &value : messages) {
            const QJsonObject message = value.toObject();
            if (message.value("role") != QLatin1String("system"))
                lines << message.value("role").toString() + QStringLiteral(": ") + message.value("content").toString();
        }
        // Recorded before the answer is chosen, so a request that ends in HTTP 400 is in the list
        // too. The tests need this to see what was sent along with a failing prompt.
        sent.append(lines);
        // The exchange empties the slot while taking the response, so it serves one request and
        // the following one gets the normal answer again.
        if (next)
            return *std::exchange(next, std::nullopt);
        const QString text = lastUserText(messages);
        if (text.endsWith(QLatin1String("fail")))
            return ScriptedResponse::full(400, "application/json", R"({"error":{"message":"bad request"}})");
        // Two pieces, so the client has to join them. "First?" is shorter than 12 characters and
        // comes back whole as "Re: First?", while "Borealis one?" has 13 and loses its question
        // mark. The size limit keeps answers to very long prompts at a known 16 characters.
        const QStringList pieces{QStringLiteral("Re: "), text.left(12)};
        return ScriptedResponse::streamed(200, "text/event-stream",
                                          {local ? localEvents(pieces, true) : anthropicEvents(pieces, true)});
    }

    // The streaming reply that sends `first` and then holds the connection open.
    ScriptedResponse heldAfter(const QString &first) const
    {
        // One piece goes in, yet the response holds two chunks before it is rebuilt. Joining them
        // sends the first text right away and puts the one-minute delay between it and "never".
        // That second chunk also carries the end of the stream, so the answer cannot finish while
        // a test looks at it.
        ScriptedResponse response = ScriptedResponse::streamed(
            200, "text/event-stream", {local ? localEvents({first}, false) : anthropicEvents({first}, false)});
        response.chunks = {response.chunks.at(0) + response.chunks.at(1),
                           local ? localEvents({QStringLiteral("never")}, true)
                                 : anthropicEvents({QStringLiteral("never")}, true)};
        response.delayMs = 60'000;
        return response;
    }

    // A copy of the controller's wording, compared character by character, so a change there has
    // to be made here as well. The name fills the first placeholder although it is the second
    // parameter. The two-argument arg() replaces both in one pass, so a percent sign in a name is
    // left alone.
    static QString preamble(const QString &id, const QString &name)
    {
        return QStringLiteral("[Selected Peec AI project: name=\"%1\", project_id=\"%2\". Use this project_id for "
                              "any tool call unless the user asks for a different project.]\n\n")
            .arg(name, id);
    }
};

} // namespace

// Lets TurnOutcome be stored in a QVariant, which is how test data columns pass their values. The
// macro has to stand at global scope, hence its place after the unnamed namespace and before the
// test class.
Q_DECLARE_METATYPE(vantorel::TurnOutcome)

class TestConversation : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void policyDefaultsAndOverrides_data();
    void policyDefaultsAndOverrides();
    void setPolicyWritesThrough();
    void toolsAreListedBeforeOneRuns();
    void badStoredDictionaryIsDiscarded_data();
    void badStoredDictionaryIsDiscarded();
    void approvalsOneAtATime_data();
    void approvalsOneAtATime();
    void approvalWithdrawnWhenTheCoordinatorGoes();

    void turnStates_data();
    void turnStates();
    void blankPromptDoesNothing_data();
    void blankPromptDoesNothing();
    void nothingStartsWhileATurnRuns();
    void providerThatCannotBeMadeEndsTheTurn();
    void availabilityGate_data();
    void availabilityGate();
    void popoverShownStatus();
    void projectPreamble_data();
    void projectPreamble();
    void cannedPrompts_data();
    void cannedPrompts();
    void turnWithoutThread();
    void answerKeepsStreamingAfterControllerIsGone();
    void earlierExchangesAreSent_data();
    void earlierExchangesAreSent();
    void contextKeepsNewestWholeExchanges_data();
    void contextKeepsNewestWholeExchanges();
    void contextFollowsThreadAndSetting();
    void stopKeepsTextSoFar_data();
    void stopKeepsTextSoFar();
    void stopBeforeAnyText();

    // ChatStore
    void switchThreadNeedsContextAndProject_data();
    void switchThreadNeedsContextAndProject();
    void switchingBackAndForthReusesThreads();
    void beginTurnRecordsQuestionAndEmptyAnswer();
    void beginTurnWithoutThreadChangesNothing();
    void messagesAreOrderedByCreation();
    void clearThreadKeepsThreadAndLogs();
    void clearAllHistoryReleasesThreadsEverywhere();
    void clearAllHistoryReportsSaveFailure();
    void failedThreadFetchNeverDuplicatesThread();
    void reopenShowsEverythingPersisted();

private:
    // The counter gives every call its own file name, so no test finds records left by an earlier
    // one, while a test that keeps the returned path can reopen the same store.
    QString freshStorePath() { return m_stores.filePath(QStringLiteral("store%1.sqlite").arg(++m_storeCount)); }
    IsolatedHome m_home;
    QTemporaryDir m_stores;
    int m_storeCount = 0;
};

void TestConversation::policyDefaultsAndOverrides_data()
{
    QTest::addColumn<bool>("toolsFetched");
    QTest::addColumn<QString>("stored"); // the override for the tool, "" for none
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");

    // Taken together the rows give the order of decision: a valid stored override wins, then a
    // listed tool without the read-only hint is asked about, and everything else is allowed. That
    // last group includes tools the server did not list and any tool while no list has been
    // fetched.
    QTest::newRow("tool list never fetched") << false << ""
                                             << "create_prompt"
                                             << "allow";
    QTest::newRow("read-only by the server") << true << ""
                                             << "get_actions"
                                             << "allow";
    QTest::newRow("no read-only hint") << true << ""
                                       << "create_prompt"
                                       << "ask";
    QTest::newRow("not on the server's list") << true << ""
                                              << "get_something"
                                              << "allow";
    QTest::newRow("user's block beats read-only") << true << "block"
                                                  << "get_actions"
                                                  << "block";
    QTest::newRow("user's allow beats the hint") << true << "allow"
                                                 << "create_prompt"
                                                 << "allow";
    // "sometimes" is not a policy, so it must not count as an override. The tool then falls back
    // to its hint, which for create_prompt means being asked about.
    QTest::newRow("unknown stored text reads as absent") << true << "sometimes"
                                                         << "create_prompt"
                                                         << "ask";
}

void TestConversation::policyDefaultsAndOverrides()
{
    QFETCH(bool, toolsFetched);
    QFETCH(QString, stored);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    Settings settings(dir.path() + QStringLiteral("/settings.conf"));
    if (!stored.isEmpty())
        settings.setStringMap(ToolPolicyStore::key, {{name, stored}});
    ScriptedServer server;
    serveMcp(server,
             {QJsonObject{{"name", "get_actions"}, {"annotations", QJsonObject{{"readOnlyHint", true}}}},
              QJsonObject{{"name", "create_prompt"}, {"annotations", QJsonObject{{"readOnlyHint", false}}}}},
             {});
    PeecMCP mcp([]() -> QCoro::Task<QString> { co_return QStringLiteral("token"); }, server.url("/mcp"));
    // Creating the client does not load the tool list, so skipping the refresh leaves it empty.
    // That is the state the first row needs.
    if (toolsFetched) {
        QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await mcp.refreshTools(); }));
        QCOMPARE(mcp.tools().size(), 2);
    }
    ToolPolicyStore store(settings, &mcp);
    // Comparing the text form makes a failure print "ask" or "allow" and lets the data table use
    // plain strings. The loop that follows checks nothing in rows where the tool is not listed.
    QCOMPARE(rawValue(store.policyForName(name)), expected);
    // The settings pane's view of a listed tool agrees.
    for (const MCPTool &tool : mcp.tools()) {
        if (tool.name == name)
            QCOMPARE(rawValue(store.policy(tool)), expected);
    }
}

void TestConversation::setPolicyWritesThrough()
{
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/settings.conf");
    Settings settings(path);
    ToolPolicyStore store(settings, nullptr);
    QSignalSpy changed(&store, &ToolPolicyStore::overridesChanged);
    // A single change must give a single signal, and the value has to be in the file by the time
    // the call returns, since a second Settings object reads it next without any wait.
    store.setPolicy(ToolPolicy::block, QStringLiteral("get_brand_report"));
    QCOMPARE(changed.size(), 1);

    // Another process reading the file sees exactly that entry.
    Settings reread(path);
    // The key is written out here instead of taken from ToolPolicyStore::key. Renaming the
    // constant would lose the choices users have already stored, and this comparison would then
    // fail. The optional tells a missing entry from an empty map.
    QCOMPARE(reread.stringMap(QStringLiteral("peec.tool_policies")),
             (std::optional<QMap<QString, QString>>(QMap<QString, QString>{{"get_brand_report", "block"}})));
    // With no Peec AI client there is no tool list and no hint, so the refusal below can come from
    // nothing but the stored override.
    ToolPolicyStore next(reread, nullptr);
    ToolApprovalCoordinator approvals;
    QString failure;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        try {
            co_await enforcePolicy(QStringLiteral("get_brand_report"), QStringLiteral("Fetch?"), next, approvals);
        } catch (const ToolPolicyError &error) {
            failure = error.description();
        }
    }));
    // The message speaks to the model, which reads it as the tool's result, and tells it not to
    // try again. A blocked tool is refused without a banner, so nothing may be pending afterwards.
    QCOMPARE(failure, QStringLiteral("The user has blocked the 'get_brand_report' tool in Vantorel settings. Tell "
                                     "them this directly \u2014 do not try again."));
    QVERIFY(!approvals.hasPending());
}

// The Peec AI pane was never opened: the first tool to run fetches the list,
// so a tool that is not read-only is asked about, and the list is fetched once.
void TestConversation::toolsAreListedBeforeOneRuns()
{
    QTemporaryDir dir;
    Settings settings(dir.path() + QStringLiteral("/settings.conf"));
    ScriptedServer server;
    serveMcp(server,
             {QJsonObject{{"name", "get_actions"}, {"annotations", QJsonObject{{"readOnlyHint", true}}}},
              QJsonObject{{"name", "create_prompt"}, {"annotations", QJsonObject{{"readOnlyHint", false}}}}},
             {});
    PeecMCP mcp([]() -> QCoro::Task<QString> { co_return QStringLiteral("token"); }, server.url("/mcp"));
    ToolPolicyStore policies(settings, &mcp);
    ToolApprovalCoordinator approvals;
    // The signal comes both when a request appears and when it goes away, and only the first needs
    // an answer. The zero timer puts the answer off until control is back in the event loop, when
    // enforcePolicy is already waiting for it.
    QObject::connect(&approvals, &ToolApprovalCoordinator::pendingChanged, &approvals, [&approvals] {
        if (approvals.hasPending())
            QTimer::singleShot(0, &approvals, [&approvals] { approvals.resolve(false); });
    });
    QStringList outcomes;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        // The tool that is not read-only goes first on purpose. Without a list it would be
        // allowed, as the first row of the policy table shows, so being asked about proves that
        // the list arrived before the decision. The second call then shows that the list is not
        // fetched again.
        for (const char *tool : {"create_prompt", "get_actions"}) {
            try {
                co_await enforcePolicy(QString::fromLatin1(tool), QStringLiteral("Run it?"), policies, approvals);
                outcomes << QStringLiteral("ran");
            } catch (const ToolPolicyError &error) {
                outcomes << error.description();
            }
        }
    }));
    QCOMPARE(outcomes.size(), 2);
    // The denied call must end in an error that names the tool. The extra comparison rules out
    // that it ran.
    QVERIFY2(outcomes.at(0).contains(QLatin1String("create_prompt")) && outcomes.at(0) != QLatin1String("ran"),
             qPrintable(outcomes.at(0)));
    QCOMPARE(outcomes.at(1), QStringLiteral("ran"));
    // Counted from the raw request bodies, with the quotes included, so that only the method name
    // itself matches and not some other text containing it.
    int lists = 0;
    for (const RecordedRequest &request : server.requests())
        lists += request.body.contains("\"tools/list\"") ? 1 : 0;
    QCOMPARE(lists, 1);
}

void TestConversation::badStoredDictionaryIsDiscarded_data()
{
    QTest::addColumn<QVariant>("stored");
    // A single value of the wrong type discards the whole dictionary, including the valid block
    // for get_actions next to it. The second row replaces the dictionary itself with a string.
    QTest::newRow("one value is a number") << QVariant(QVariantMap{{"get_actions", "block"}, {"get_brand_report", 3}});
    QTest::newRow("not a dictionary") << QVariant(QStringLiteral("block"));
}

void TestConversation::badStoredDictionaryIsDiscarded()
{
    QFETCH(QVariant, stored);
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/settings.conf");
    // The temporary Settings object is destroyed at the end of this statement, so the value has
    // been written before the same file is opened again below.
    Settings(path).setValue(ToolPolicyStore::key, stored);

    Settings settings(path);
    ToolPolicyStore store(settings, nullptr);
    QVERIFY(store.overrides().isEmpty());
    // Without a client the default is to allow. If the valid half of the damaged dictionary had
    // been kept, this would be a block instead.
    QCOMPARE(store.policyForName(QStringLiteral("get_actions")), ToolPolicy::allow);
}

void TestConversation::approvalsOneAtATime_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("Allow") << true;
    QTest::newRow("Deny") << false;
}

void TestConversation::approvalWithdrawnWhenTheCoordinatorGoes()
{
    auto approvals = std::make_unique<ToolApprovalCoordinator>();
    QTemporaryDir dir;
    Settings settings(dir.path() + QStringLiteral("/settings.conf"));
    ToolPolicyStore policies(settings, nullptr);
    // An explicit ask is needed because, with no client to supply hints, the default would let the
    // tool run and no approval would ever be waiting.
    policies.setPolicy(ToolPolicy::ask, QStringLiteral("get_actions"));
    QString failure;
    bool ended = false;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        // The timer fires once the coroutine below has suspended inside enforcePolicy, so the
        // coordinator is destroyed while someone waits for its answer. It must end that wait with
        // an error; otherwise the coroutine would hang and the flag would stay false.
        QTimer::singleShot(0, [&approvals] { approvals.reset(); });
        try {
            co_await enforcePolicy(QStringLiteral("get_actions"), QStringLiteral("Fetch?"), policies, *approvals);
        } catch (const Error &error) {
            failure = error.description();
        }
        ended = true;
    }));
    QVERIFY(ended);
    QCOMPARE(failure, QStringLiteral("The approval was withdrawn before an answer."));
}

void TestConversation::approvalsOneAtATime()
{
    QFETCH(bool, answer);
    ToolApprovalCoordinator approvals;
    QSignalSpy pendingChanged(&approvals, &ToolApprovalCoordinator::pendingChanged);

    std::optional<bool> first;
    std::optional<bool> second;
    std::optional<PendingApproval> shown;
    std::optional<PendingApproval> stillShown;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        // A QCoro task starts running when it is called, so the request is already pending on the
        // next line although nothing has awaited it yet. Awaiting it here would block, as nobody
        // has answered.
        auto waiting =
            approvals.requestApproval(QStringLiteral("get_actions"), QStringLiteral("Fetch recommendations?"));
        shown = approvals.pending();
        // Refused at once, not queued; the first banner stays.
        second = co_await approvals.requestApproval(QStringLiteral("list_projects"), QStringLiteral("List?"));
        stillShown = approvals.pending();
        // The answer has to be scheduled before the await, because that line suspends the
        // coroutine and nothing after it runs until someone resolves the request.
        QTimer::singleShot(0, &approvals, [&approvals, answer] { approvals.resolve(answer); });
        first = co_await std::move(waiting);
    }));
    QVERIFY(shown);
    QCOMPARE(shown->toolName, QStringLiteral("get_actions"));
    QCOMPARE(shown->message, QStringLiteral("Fetch recommendations?"));
    QVERIFY(!shown->id.isNull());
    // Compares the whole approval, id included, so the refused request cannot have replaced the
    // banner with one that merely looks the same.
    QCOMPARE(stillShown, shown);
    QCOMPARE(second, std::optional<bool>(false));
    QCOMPARE(first, std::optional<bool>(answer));
    QVERIFY(!approvals.hasPending());
    // One signal when the first request appeared and one when it was answered. The refused second
    // request must not announce anything, since the pending approval did not change.
    QCOMPARE(pendingChanged.size(), 2);

    // Answering while idle does nothing; the next request gets a fresh id.
    approvals.resolve(true);
    QCOMPARE(pendingChanged.size(), 2);
    // The task is kept but not awaited. Resolving it at the end leaves no request open when the
    // coordinator is destroyed.
    auto next = approvals.requestApproval(QStringLiteral("get_actions"), QStringLiteral("Again?"));
    QVERIFY(approvals.pending()->id != shown->id);
    approvals.resolve(false);
}

void TestConversation::turnStates_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<TurnOutcome>("outcome");

    // The status is cleared once text has arrived, whereas a stream that ends without any leaves
    // "Thinking…" in place and puts a marker into the answer. An error replaces partial text, so
    // the third row loses its "Visibility", and shows in the status as well as in the answer.
    QTest::newRow("finished with text") << QStringList{"Visibility", "Visibility rose 3 points."} << ""
                                        << ""
                                        << "Visibility rose 3 points." << TurnOutcome::answered;
    QTest::newRow("finished empty") << QStringList{} << ""
                                    << "Thinking\u2026"
                                    << "_(empty response)_" << TurnOutcome::empty;
    QTest::newRow("failed after partial text") << QStringList{"Visibility"} << "Anthropic HTTP 529: Overloaded"
                                               << "Error: Anthropic HTTP 529: Overloaded"
                                               << "Error: Anthropic HTTP 529: Overloaded" << TurnOutcome::failed;
    QTest::newRow("failed at once") << QStringList{} << "No answer from the local model server"
                                    << "Error: No answer from the local model server"
                                    << "Error: No answer from the local model server" << TurnOutcome::failed;
}

void TestConversation::turnStates()
{
    QFETCH(QStringList, values);
    QFETCH(QString, error);
    QFETCH(QString, status);
    QFETCH(QString, answer);
    QFETCH(TurnOutcome, outcome);

    Popover popover;
    popover.script = {values, error};
    QSignalSpy generating(popover.turn.get(), &TurnController::isGeneratingChanged);
    QSignalSpy replies(popover.turn.get(), &TurnController::replyChanged);

    // The padding is there to be removed: the recorded question has to be the trimmed text.
    const TurnResult result = popover.send(QStringLiteral("  How is my brand?\n"));
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.text, answer);

    // Waiting for the first value, then each value shown as it streams in.
    QList<Seen> expected{{QStringLiteral("Thinking\u2026"), true, QString()}};
    // For the first row this gives three entries: "Thinking…" with an empty answer, then
    // "Visibility", then the full sentence, the last two with an empty status. All still count as
    // generating, so the turn must not end before the stream does.
    for (const QString &value : values)
        expected.append({QString(), true, value});
    QCOMPARE(popover.log->seen, expected);
    // One signal for each streamed value. The empty marker and the error text are final results
    // and are not announced as replies, so the rows without values expect none.
    QCOMPARE(replies.size(), values.size());

    QCOMPARE(popover.turn->status(), status);
    QVERIFY(!popover.turn->isGenerating());
    // Once on and once off, also when the turn fails. A missing second change would leave the
    // interface waiting for an answer that has already ended.
    QCOMPARE(generating.size(), 2);
    QCOMPARE(popover.turn->prompt(), QString());
    QCOMPARE(popover.transcript(), (QStringList{"user: How is my brand?", "assistant: " + answer}));
}

void TestConversation::blankPromptDoesNothing_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::newRow("empty") << "";
    QTest::newRow("spaces and line breaks") << "   \n\r\n\t  ";
    // Neither character is ASCII whitespace, so a check limited to that range would send this
    // prompt. QString::trimmed() counts both as spaces.
    QTest::newRow("no-break and ideographic spaces") << "\u00a0\u3000";
}

void TestConversation::blankPromptDoesNothing()
{
    QFETCH(QString, prompt);
    Popover popover;
    popover.settings.setLlmProvider(QStringLiteral("apple")); // not even the gate runs
    QSignalSpy status(popover.turn.get(), &TurnController::statusChanged);
    const TurnResult result = popover.send(prompt);
    // With the on-device provider and no server, a prompt that reached the availability check
    // would be refused and set a status. Ignored with no status signal shows that the blank check
    // comes first. The field keeps its blanks untouched.
    QCOMPARE(result.outcome, TurnOutcome::ignored);
    QCOMPARE(popover.turn->prompt(), prompt);
    QCOMPARE(status.size(), 0);
    QVERIFY(popover.log->prompts->isEmpty());
    QVERIFY(popover.chat.messages().isEmpty());
}

void TestConversation::providerThatCannotBeMadeEndsTheTurn()
{
    Popover popover;
    popover.factoryFails = true;
    const TurnResult result = popover.send(QStringLiteral("How are we doing?"));
    // A provider that cannot be made ends a turn the same way as an error in the stream: the text
    // goes to the result, the status and the recorded answer, and the controller is free for the
    // next prompt.
    QCOMPARE(result.outcome, TurnOutcome::failed);
    QCOMPARE(result.text, QStringLiteral("Error: The keyring is locked."));
    QVERIFY(!popover.turn->isGenerating());
    QCOMPARE(popover.turn->status(), QStringLiteral("Error: The keyring is locked."));
    QCOMPARE(popover.chat.messages().last()->content(), QStringLiteral("Error: The keyring is locked."));
}

void TestConversation::nothingStartsWhileATurnRuns()
{
    Popover popover;
    popover.hold = true;
    popover.script = {{QStringLiteral("First answer.")}, {}};
    popover.turn->setPrompt(QStringLiteral("First question"));

    TurnResult first;
    TurnResult second;
    QString fieldWhileRunning;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        // The call runs up to the closed gate and comes back with the turn in progress. It has
        // already taken its prompt, so the field is free for new text, and the task is awaited
        // further down once the gate is open.
        auto running = popover.turn->sendPrompt();
        // The user types the next question; nothing sends it yet.
        popover.turn->setPrompt(QStringLiteral("Second question"));
        second = co_await popover.turn->sendPrompt();
        // All ways of starting a turn are tried while one runs: the field, a canned prompt and a
        // recommended action. None may start a turn or overwrite what the user has typed, so the
        // field is read after the three calls.
        popover.turn->submit();
        popover.turn->sendChip(0);
        popover.turn->askAboutActionTitle(QStringLiteral("Publish a comparison page"));
        fieldWhileRunning = popover.turn->prompt();
        popover.gate.open();
        first = co_await std::move(running);
    }));
    QCOMPARE(second.outcome, TurnOutcome::ignored);
    QCOMPARE(fieldWhileRunning, QStringLiteral("Second question"));
    QCOMPARE(first.outcome, TurnOutcome::answered);
    // Checked after the first turn has ended, so a prompt that had been queued instead of ignored
    // would have a chance to show up here and in the transcript.
    QCOMPARE(*popover.log->prompts, QStringList{"First question"});
    QCOMPARE(popover.transcript(), (QStringList{"user: First question", "assistant: First answer."}));
    QCOMPARE(popover.turn->prompt(), QStringLiteral("Second question"));
}

void TestConversation::availabilityGate_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<bool>("refused");

    QTest::newRow("on-device, no server") << "apple" << false << true;
    QTest::newRow("on-device, model installed") << "apple" << true << false;
    // On Linux the on-device model is an optional local server: it does not
    // stand in the way of cloud answers.
    QTest::newRow("cloud, no local server") << "anthropic" << false << false;
}

void TestConversation::availabilityGate()
{
    QFETCH(QString, provider);
    QFETCH(bool, serverUp);
    QFETCH(bool, refused);

    Popover popover;
    ScriptedServer server;
    server.setHandler([](const RecordedRequest &) {
        return ScriptedResponse::full(200, "application/json", R"({"data":[{"id":"llama3.2:latest"}]})");
    });
    if (serverUp)
        popover.settings.setOnDeviceEndpoint(server.url("/v1").toString());
    popover.settings.setLlmProvider(provider);
    popover.script = {{QStringLiteral("Fine.")}, {}};
    // Read after the endpoint may have been changed, because the message names the address in use
    // at the time of the turn.
    const QString unavailable =
        QStringLiteral("Model unavailable: no local model server answers at ") + popover.settings.onDeviceEndpoint();

    // Setting the endpoint is probed on its own; let that probe arrive first.
    if (serverUp)
        QTRY_COMPARE(server.requests().size(), 1);

    const TurnResult result = popover.send(QStringLiteral("How is my brand?"));
    if (refused) {
        // A refusal happens before anything is recorded or sent. The question stays in the field
        // so that the user can send it again without retyping it.
        QCOMPARE(result.outcome, TurnOutcome::refused);
        QCOMPARE(popover.turn->status(), unavailable);
        QCOMPARE(popover.turn->prompt(), QStringLiteral("How is my brand?"));
        QVERIFY(popover.chat.messages().isEmpty());
        QVERIFY(popover.log->prompts->isEmpty());
    } else {
        QCOMPARE(result.outcome, TurnOutcome::answered);
        QCOMPARE(popover.transcript().size(), 2);
    }
    // Before every on-device turn the server is asked afresh.
    if (serverUp)
        QCOMPARE(server.requests().size(), provider == QLatin1String("apple") ? 2 : 1);
}

void TestConversation::popoverShownStatus()
{
    Popover popover;
    popover.settings.setLlmProvider(QStringLiteral("apple"));
    const QString unavailable =
        QStringLiteral("Model unavailable: no local model server answers at ") + popover.settings.onDeviceEndpoint();
    // At once from the cached answer, then from a fresh probe.
    popover.turn->popoverShown();
    QTRY_COMPARE(popover.turn->status(), unavailable);

    // With the cloud provider the local server is nobody's concern.
    popover.settings.setLlmProvider(QStringLiteral("anthropic"));
    popover.turn->popoverShown();
    // A plain comparison without waiting: with the cloud provider the message has to be cleared
    // within the call itself, with no probe to wait for.
    QCOMPARE(popover.turn->status(), QString());
}

void TestConversation::projectPreamble_data()
{
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("modelPrompt");

    // The name goes into the preamble as it is, with its inner quotes not escaped. The other two
    // rows have no matching project in the list, and the prompt then goes out alone rather than
    // with an id the server would not know.
    QTest::newRow("selected project is listed")
        << "or_2"
        << "[Selected Peec AI project: name=\"Acme \"Prime\"\", project_id=\"or_2\". Use this project_id for any "
           "tool call unless the user asks for a different project.]\n\nWhat changed?";
    QTest::newRow("stale selection") << "or_9"
                                     << "What changed?";
    QTest::newRow("no selection") << ""
                                  << "What changed?";
}

void TestConversation::projectPreamble()
{
    QFETCH(QString, selected);
    QFETCH(QString, modelPrompt);

    Popover popover;
    popover.loadProjects({QJsonArray{"or_1", "Other", "active"}, QJsonArray{"or_2", "Acme \"Prime\"", "active"}});
    QCOMPARE(popover.peec.projects().size(), 2);
    popover.settings.setSelectedProjectId(selected);
    popover.script = {{QStringLiteral("Not much.")}, {}};

    popover.send(QStringLiteral("\n What changed? "));
    // The model gets the preamble and the trimmed question, but the transcript keeps only the
    // question. The preamble is therefore added for sending and does not reach the stored chat.
    QCOMPARE(*popover.log->prompts, QStringList{modelPrompt});
    QCOMPARE(popover.transcript().value(0), QStringLiteral("user: What changed?"));
}

void TestConversation::cannedPrompts_data()
{
    QTest::addColumn<int>("chip"); // -1: the recommended-action row
    QTest::addColumn<QString>("prompt");

    QTest::newRow("Morning Brief")
        << 0
        << "Give me a morning brief for my brand: visibility, share of voice, and sentiment for this week vs "
           "last week. 3\u20135 bullets max.";
    QTest::newRow("Top Movers") << 1
                                << "What are the biggest changes this week? Top 3 movers across brands or "
                                   "topics, with the direction and magnitude.";
    QTest::newRow("recommended action")
        << -1
        << "Tell me more about this action: Publish a comparison page. What's the rationale and how should I "
           "act on it?";
}

void TestConversation::cannedPrompts()
{
    QFETCH(int, chip);
    QFETCH(QString, prompt);

    Popover popover;
    popover.script = {{QStringLiteral("Here you go.")}, {}};
    // Text already in the field shows how canned prompts treat it: the prompt sent is the canned
    // one alone, and the field is empty afterwards.
    popover.turn->setPrompt(QStringLiteral("half-typed"));
    QSignalSpy generating(popover.turn.get(), &TurnController::isGeneratingChanged);
    if (chip >= 0) {
        popover.turn->sendChip(chip);
    } else {
        Action action;
        action.id = QStringLiteral("a1");
        action.title = QStringLiteral("Publish a comparison page");
        popover.turn->askAboutAction(action);
    }
    // These calls return without a result to await, so the second change of the generating flag is
    // taken as the end of the turn. The spy has to be in place before the call, or the first
    // change would be missed.
    QTRY_COMPARE(generating.size(), 2);
    QCOMPARE(*popover.log->prompts, QStringList{prompt});
    QCOMPARE(popover.turn->prompt(), QString());
    QCOMPARE(popover.transcript(), (QStringList{"user: " + prompt, "assistant: Here you go."}));
    if (chip >= 0) {
        // The prompt shown for a chip and the prompt sent for it have to be the same text.
        const QVariantMap shown = popover.turn->chipList().at(chip).toMap();
        QCOMPARE(shown.value("prompt").toString(), prompt);
    }
}

void TestConversation::turnWithoutThread()
{
    Popover popover;
    // Detaches the store the fixture attached. That store still has its thread for or_1 open, so
    // an empty message list at the end shows that the turn did not write to it behind the
    // controller's back.
    popover.turn->setChatStore(nullptr);
    popover.script = {{QStringLiteral("One"), QStringLiteral("One two")}, {}};
    QSignalSpy replies(popover.turn.get(), &TurnController::replyChanged);

    const TurnResult result = popover.send(QStringLiteral("Count"));
    QCOMPARE(result.outcome, TurnOutcome::answered);
    QCOMPARE(result.text, QStringLiteral("One two"));
    QCOMPARE(replies.size(), 2);
    // The signal carries the whole text so far, not the latest piece. Without a store it is the
    // way the answer gets out while streaming, and a receiver can simply replace what it shows.
    QCOMPARE(replies.at(1).at(0).toString(), QStringLiteral("One two"));
    QCOMPARE(popover.turn->status(), QString());
    QVERIFY(popover.chat.messages().isEmpty());
}

void TestConversation::earlierExchangesAreSent_data()
{
    QTest::addColumn<bool>("local");
    QTest::newRow("Anthropic") << false;
    QTest::newRow("local model") << true;
}

void TestConversation::earlierExchangesAreSent()
{
    QFETCH(bool, local);
    ServedPopover popover(local);
    const QString acme = ServedPopover::preamble("or_1", "Acme");

    QCOMPARE(popover.send(QStringLiteral("First?")).outcome, TurnOutcome::answered);
    QCOMPARE(popover.send(QStringLiteral("Second, fail")).outcome, TurnOutcome::failed);
    // An answer the program never finished (it quit while it streamed).
    ChatMessage *cut = popover.chat.beginTurn(QStringLiteral("Interrupted?"));
    // Going through the chat store directly gives the exchange some text but no controller to
    // finish it. It has to be left out of later requests even though its answer is not empty.
    popover.chat.setContent(cut, QStringLiteral("Half an"));
    QCOMPARE(popover.send(QStringLiteral("Third?")).outcome, TurnOutcome::answered);
    QCOMPARE(popover.send(QStringLiteral("Fourth?")).outcome, TurnOutcome::answered);

    // Only exchanges that were answered are repeated, and question and answer go or stay together,
    // so the roles keep alternating. Past questions appear without the preamble; the newest one
    // alone has it. The failed and the interrupted exchange are missing from the third and fourth
    // request.
    const QList<QStringList> expected{
        {"user: " + acme + "First?"},
        {"user: First?", "assistant: Re: First?", "user: " + acme + "Second, fail"},
        {"user: First?", "assistant: Re: First?", "user: " + acme + "Third?"},
        {"user: First?", "assistant: Re: First?", "user: Third?", "assistant: Re: Third?", "user: " + acme + "Fourth?"},
    };
    QCOMPARE(popover.sent, expected);
}

void TestConversation::contextKeepsNewestWholeExchanges_data()
{
    QTest::addColumn<bool>("local");
    QTest::addColumn<int>("budget");
    QTest::addColumn<QString>("setting");
    // The cloud budget is fixed here, while the local one can be set in characters. Text that is
    // not a number falls back to the default of 8000.
    QTest::newRow("Anthropic") << false << 100'000 << QString();
    QTest::newRow("local model, default") << true << 8000 << QString();
    QTest::newRow("local model, set") << true << 3000 << QStringLiteral("3000");
    QTest::newRow("local model, not a number") << true << 8000 << QStringLiteral("lots");
}

void TestConversation::contextKeepsNewestWholeExchanges()
{
    QFETCH(bool, local);
    QFETCH(int, budget);
    QFETCH(QString, setting);
    ServedPopover popover(local);
    if (!setting.isEmpty())
        popover.settings.setString(SettingsKey::OnDeviceContextChars, setting);

    // Answers are "Re: " + 12 characters. The two newest exchanges fill the
    // budget exactly; the oldest does not fit beside them.
    const QString oldest = QStringLiteral("A") + QString(budget / 2, QLatin1Char('a'));
    // With a budget of 8000 the middle prompt has 2000 characters and the newest 5968; two answers
    // of 16 bring the sum to exactly 8000. The oldest has 4001, so it would fit alone but not
    // beside them. One character more in either prompt would push the middle exchange out too.
    const QString middle = QStringLiteral("B") + QString(budget / 4 - 1, QLatin1Char('b'));
    const QString newest = QStringLiteral("C") + QString(budget - budget / 4 - 2 * 16 - 1, QLatin1Char('c'));
    QCOMPARE(middle.size() + newest.size() + 2 * 16, budget);
    for (const QString &prompt : {oldest, middle, newest})
        QCOMPARE(popover.send(prompt).outcome, TurnOutcome::answered);
    QCOMPARE(popover.send(QStringLiteral("Now?")).outcome, TurnOutcome::answered);

    // Two exchanges of two messages and the new question make five. The leading letters B and C
    // identify the exchanges, and comparing the full text shows that they are sent whole and not
    // shortened to fit. The new question is not counted against the budget, which the two
    // exchanges already use up.
    const QStringList last = popover.sent.last();
    QCOMPARE(last.size(), 5);
    QCOMPARE(last.at(0), "user: " + middle);
    QCOMPARE(last.at(1), "assistant: Re: " + middle.left(12));
    QCOMPARE(last.at(2), "user: " + newest);
    QCOMPARE(last.at(3), "assistant: Re: " + newest.left(12));
}

void TestConversation::contextFollowsThreadAndSetting()
{
    ServedPopover popover(false);
    const QString acme = ServedPopover::preamble("or_1", "Acme");
    const QString borealis = ServedPopover::preamble("or_2", "Borealis");
    QSignalSpy changed(&popover.settings, &Settings::chatContextChanged);

    popover.send(QStringLiteral("Acme one?"));
    // Selection and thread are separate: the setting decides the preamble, the thread decides
    // which earlier exchanges go along. Both have to be switched, or a question about one project
    // would carry the history of the other.
    popover.settings.setSelectedProjectId(QStringLiteral("or_2"));
    popover.chat.switchThread(QStringLiteral("or_2"));
    popover.send(QStringLiteral("Borealis one?"));
    popover.settings.setSelectedProjectId(QStringLiteral("or_1"));
    popover.chat.switchThread(QStringLiteral("or_1"));
    popover.send(QStringLiteral("Acme two?"));
    popover.chat.clearThread();
    popover.send(QStringLiteral("After clear?"));
    // The thread still holds the exchange "After clear?" at this point, so the single message in
    // the last request is due to the setting and not to an empty history.
    popover.settings.setChatContext(false);
    popover.send(QStringLiteral("Context off?"));

    const QList<QStringList> expected{
        {"user: " + acme + "Acme one?"},
        {"user: " + borealis + "Borealis one?"},
        {"user: Acme one?", "assistant: Re: Acme one?", "user: " + acme + "Acme two?"},
        {"user: " + acme + "After clear?"},
        {"user: " + acme + "Context off?"},
    };
    QCOMPARE(popover.sent, expected);
    QCOMPARE(changed.size(), 1);
    // Stored as the text "off", which anything else reading the settings has to expect.
    QCOMPARE(popover.settings.string(SettingsKey::ChatContext), std::optional<QString>(QStringLiteral("off")));
}

void TestConversation::stopKeepsTextSoFar_data()
{
    QTest::addColumn<bool>("local");
    QTest::newRow("Anthropic") << false;
    QTest::newRow("local model") << true;
}

void TestConversation::stopKeepsTextSoFar()
{
    QFETCH(bool, local);
    ServedPopover popover(local);
    QCOMPARE(popover.send(QStringLiteral("Before?")).outcome, TurnOutcome::answered);
    // Set after the first turn, because the next chat request uses it up. The earlier "Before?"
    // has to get its normal answer to be available as history later.
    popover.next = popover.heldAfter(QStringLiteral("Visibility rose"));
    QSignalSpy generating(popover.turn.get(), &TurnController::isGeneratingChanged);

    popover.turn->setPrompt(QStringLiteral("Long one?"));
    // Started without awaiting, as this turn will not end by itself. The wait that follows runs
    // the event loop until the first piece has been stored.
    popover.turn->submit();
    QTRY_COMPARE(popover.chat.messages().last()->content(), QStringLiteral("Visibility rose"));
    QVERIFY(popover.turn->isGenerating());
    // The server's ends of the connections, collected while the answer is still open. Watching
    // them from this side shows whether the client really hung up or merely stopped listening.
    const auto streaming = popover.modelServer.findChildren<QTcpSocket *>();
    QVERIFY(!streaming.isEmpty());

    popover.turn->stop();
    // At once: the text so far, marked stopped, and no error.
    QVERIFY(!popover.turn->isGenerating());
    // No event loop runs between stop() and these checks, so everything they see was done within
    // the call. A user can type the next prompt without waiting for the connection to go away.
    QCOMPARE(popover.turn->status(), QString());
    ChatMessage *stopped = popover.chat.messages().last();
    QCOMPARE(stopped->content(), QStringLiteral("Visibility rose\n\n_(stopped)_"));
    QCOMPARE(stopped->state(), ChatMessage::State::Stopped);
    // The client closed the connection; the server's next piece is a minute away.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(streaming.begin(), streaming.end(),
                    [](QTcpSocket *socket) { return socket->state() == QAbstractSocket::UnconnectedState; }),
        5000);

    // The next prompt goes at once, without the stopped exchange.
    QCOMPARE(popover.send(QStringLiteral("Next?")).outcome, TurnOutcome::answered);
    // The stopped exchange is still visible in the transcript below but is not sent to the model,
    // neither its question nor its partial answer.
    QCOMPARE(popover.sent.last(), (QStringList{"user: Before?", "assistant: Re: Before?",
                                               "user: " + ServedPopover::preamble("or_1", "Acme") + "Next?"}));
    QCOMPARE(popover.transcript(),
             (QStringList{"user: Before?", "assistant: Re: Before?", "user: Long one?",
                          "assistant: Visibility rose\n\n_(stopped)_", "user: Next?", "assistant: Re: Next?"}));
    QCOMPARE(stopped->state(), ChatMessage::State::Stopped);
    // On and off for the stopped turn, on and off for the next one; the spy was created after the
    // first. A fifth change would mean the cancelled stream had ended its turn a second time.
    QCOMPARE(generating.size(), 4);
    // Stopping with nothing running does nothing.
    popover.turn->stop();
    QCOMPARE(generating.size(), 4);
}

void TestConversation::stopBeforeAnyText()
{
    // Stopped before the first value: the answer holds the mark alone, and
    // what the stream brings afterwards is dropped.
    Popover popover;
    popover.hold = true;
    popover.script = {{QStringLiteral("late")}, {}};
    TurnResult result;
    popover.turn->setPrompt(QStringLiteral("Quick?"));
    bool done = false;
    // The closure holds the references the coroutine uses, so it needs a name that outlives the
    // run; a temporary lambda would be gone at the first suspension. The flag lets the test wait
    // for the end without awaiting the task.
    auto task = [&]() -> QCoro::Task<> {
        result = co_await popover.turn->sendPrompt();
        done = true;
    };
    task();
    QTRY_VERIFY(popover.turn->isGenerating());
    popover.turn->stop();
    // With no text before it the mark stands alone, without the blank line that separates it from
    // a partial answer in the other test.
    QCOMPARE(popover.transcript(), (QStringList{"user: Quick?", "assistant: _(stopped)_"}));
    // Opening the gate now lets the provider deliver "late" to a turn that has already been
    // stopped. Waiting for the coroutine to finish makes sure that value has had its chance before
    // the transcript is compared again.
    popover.gate.open();
    QTRY_VERIFY(done);
    QCOMPARE(result.outcome, TurnOutcome::stopped);
    // The value that arrived after the stop is not written.
    QCOMPARE(popover.transcript(), (QStringList{"user: Quick?", "assistant: _(stopped)_"}));
}

void TestConversation::answerKeepsStreamingAfterControllerIsGone()
{
    Popover popover;
    // Nothing may be streamed before the controller is gone, so both values arrive after its
    // destruction and the whole answer has to be written without it.
    popover.hold = true;
    popover.script = {{QStringLiteral("Still"), QStringLiteral("Still arriving.")}, {}};
    popover.turn->setPrompt(QStringLiteral("Long question"));
    TurnResult result;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        auto running = popover.turn->sendPrompt();
        popover.turn.reset(); // the popover closed
        popover.gate.open();
        result = co_await std::move(running);
    }));
    // The turn writes through the chat store and returns its result to whoever awaits it, so
    // neither depends on the controller. Code that runs after a suspension in a turn must
    // therefore not reach back into the controller without checking that it still exists.
    QCOMPARE(result.outcome, TurnOutcome::answered);
    QCOMPARE(popover.transcript(), (QStringList{"user: Long question", "assistant: Still arriving."}));
}

// ----------------------------------------------------------------- ChatStore

void TestConversation::switchThreadNeedsContextAndProject_data()
{
    QTest::addColumn<bool>("withContext");
    QTest::addColumn<QString>("projectID");
    QTest::newRow("no context") << false << "p1";
    QTest::newRow("empty project") << true << "";
}

void TestConversation::switchThreadNeedsContextAndProject()
{
    QFETCH(bool, withContext);
    QFETCH(QString, projectID);
    auto store = openModelStore(freshStorePath());
    ChatStore chat;
    if (withContext)
        chat.setContext(store.get());
    QSignalSpy active(&chat, &ChatStore::activeProjectIDChanged);
    chat.switchThread(projectID);
    // A refused switch leaves no trace: no signal, no active project and no thread in the store.
    // The last part matters because switching to a new project otherwise creates and saves one.
    QCOMPARE(active.size(), 0);
    QVERIFY(!chat.activeProjectID().has_value());
    QVERIFY(!chat.thread());
    QVERIFY(chat.messages().isEmpty());
    QCOMPARE(store->fetch<ChatThread>().size(), 0);

    // With a thread active, an empty selection keeps it.
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    ChatThread *thread = chat.thread();
    chat.switchThread(QString());
    QCOMPARE(chat.thread(), thread);
    QCOMPARE(chat.activeProjectIDText(), QStringLiteral("p1"));
}

void TestConversation::switchingBackAndForthReusesThreads()
{
    const QString path = freshStorePath();
    auto store = openModelStore(path);
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    ChatThread *first = chat.thread();
    QVERIFY(first);
    QCOMPARE(first->projectID(), QStringLiteral("p1"));
    QVERIFY(first->storeId() != 0); // created and saved
    chat.beginTurn(QStringLiteral("hello"));

    chat.switchThread(QStringLiteral("p2"));
    QVERIFY(chat.thread() != first);
    QVERIFY(chat.messages().isEmpty());
    chat.switchThread(QStringLiteral("p1"));
    // Compares pointers, not contents: within one open store a record is a single object, and
    // switching back finds that object again. The repeated switch to the active project must not
    // add a thread either, hence the count of two.
    QCOMPARE(chat.thread(), first);
    QCOMPARE(chat.messages().size(), 2);
    QCOMPARE(chat.messages().first()->content(), QStringLiteral("hello"));
    chat.switchThread(QStringLiteral("p1"));
    QCOMPARE(store->fetch<ChatThread>().size(), 2);

    // A second popover on the same context finds the same thread, and a turn
    // recorded there shows in the first one too.
    ChatStore other;
    other.setContext(store.get());
    other.switchThread(QStringLiteral("p1"));
    QCOMPARE(other.thread(), first);
    other.beginTurn(QStringLiteral("from the other popover"));
    // Two messages from this chat and two from the other. The list is updated without any call on
    // the first chat, because both show the same thread record.
    QCOMPARE(chat.messages().size(), 4);
    QCOMPARE(chat.messages()[2]->content(), QStringLiteral("from the other popover"));

    // Closing the store takes its records: nothing of them is kept.
    RecordListModel model(store.get(), ChatThread::entityDescriptor(), QStringLiteral("projectID"));
    QCOMPARE(model.count(), 2);
    // The store is closed while two chats and a list model still refer to it. They have to let go
    // by themselves; a pointer kept here would dangle, since the records go with the store.
    store.reset();
    QVERIFY(!chat.thread() && chat.messages().isEmpty() && !chat.context());
    QCOMPARE(model.count(), 0);
}

void TestConversation::beginTurnRecordsQuestionAndEmptyAnswer()
{
    FixedClock clock;
    auto store = openModelStore(freshStorePath());
    ChatStore chat(clock);
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    const QDateTime before = chat.thread()->updatedAt();
    QCOMPARE(chat.thread()->createdAt(), before);
    // Time stands still unless moved, so without this step the update time of the thread could not
    // become later than the one noted before.
    clock.advance(250);

    QSignalSpy published(&chat, &ChatStore::messagesChanged);
    ChatMessage *answer = chat.beginTurn(QStringLiteral("How is my brand doing?"));
    QVERIFY(answer);
    // Question and answer are published together with one signal, so a view does not see a
    // question without its answer.
    QCOMPARE(published.size(), 1);
    QCOMPARE(chat.messages().size(), 2);
    QCOMPARE(chat.messages()[0]->role(), ChatMessage::Role::User);
    QCOMPARE(chat.messages()[0]->content(), QStringLiteral("How is my brand doing?"));
    QCOMPARE(chat.messages()[1], answer);
    QCOMPARE(answer->role(), ChatMessage::Role::Assistant);
    QCOMPARE(answer->content(), QString());
    QCOMPARE(answer->thread(), chat.thread());
    QVERIFY(chat.thread()->updatedAt() > before);
    // Nothing pending means that beginTurn has saved. An exchange is thus in the file before the
    // first text arrives, even if the program ends early.
    QVERIFY(!store->hasChanges());

    // Streaming replaces the answer and saves every value.
    QSignalSpy contentSpy(answer, &ChatMessage::contentChanged);
    chat.setContent(answer, QStringLiteral("Vis"));
    chat.setContent(answer, QStringLiteral("Visibility is up."));
    QCOMPARE(contentSpy.size(), 2);
    QVERIFY(!store->hasChanges());
    QCOMPARE(published.size(), 1); // same messages, nothing to republish
}

void TestConversation::beginTurnWithoutThreadChangesNothing()
{
    auto store = openModelStore(freshStorePath());
    ChatStore chat;
    // Callers get a null pointer when there is nowhere to record, both without a context and
    // without a project, and have to check it before writing an answer.
    QVERIFY(!chat.beginTurn(QStringLiteral("no context")));
    chat.setContext(store.get());
    QVERIFY(!chat.beginTurn(QStringLiteral("no project")));
    QVERIFY(chat.messages().isEmpty());
    QVERIFY(!store->hasChanges());
    QCOMPARE(store->fetch<ChatMessage>().size(), 0);
    QCOMPARE(store->fetch<ChatThread>().size(), 0);
    chat.clearThread(); // nothing to clear
    QVERIFY(!store->hasChanges());
}

void TestConversation::messagesAreOrderedByCreation()
{
    FixedClock clock;
    const QString path = freshStorePath();
    auto store = openModelStore(path);
    ChatStore chat(clock);
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    ChatThread *thread = chat.thread();
    // Created out of order: the clock goes back and forth.
    const QDateTime base = clock.now();
    // Inserted straight into the store so that the times can be chosen freely. The list has to
    // sort them as 100, 200, 300 whatever the order of insertion.
    for (int offset : {300, 100, 200}) {
        clock.moment = base.addMSecs(offset);
        store->insert(new ChatMessage(ChatMessage::Role::User, QString::number(offset), thread, clock.now()));
    }
    clock.moment = base.addMSecs(150); // a whole turn within one millisecond
    chat.beginTurn(QStringLiteral("150"));
    QStringList order;
    for (ChatMessage *message : chat.messages())
        order << message->content() + QLatin1Char('/') + ChatMessage::rawValue(message->role());
    // Question and answer of the turn at 150 share a timestamp, so time alone cannot order them.
    // The question still has to come first, and the same must hold after reopening, when the order
    // of the objects in memory is no longer there to help.
    const QStringList expected{"100/user", "150/user", "/assistant", "200/user", "300/user"};
    QCOMPARE(order, expected);

    // The same order after reopening.
    chat.setContext(nullptr);
    store.reset();
    store = openModelStore(path);
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    order.clear();
    for (ChatMessage *message : chat.messages())
        order << message->content() + QLatin1Char('/') + ChatMessage::rawValue(message->role());
    QCOMPARE(order, expected);
}

void TestConversation::clearThreadKeepsThreadAndLogs()
{
    QList<LogRecord> logged;
    setLogSink([&](const LogRecord &r) { logged.append(r); });
    // A failed QCOMPARE returns from the function at once. The guard removes the sink on that path
    // too; otherwise later log calls would write into a list that no longer exists.
    const auto unhook = qScopeGuard([] { setLogSink(nullptr); });
    const QString path = freshStorePath();
    auto store = openModelStore(path);
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("other"));
    chat.beginTurn(QStringLiteral("stays"));
    chat.switchThread(QStringLiteral("proj-42"));
    ChatThread *thread = chat.thread();
    chat.beginTurn(QStringLiteral("one"));
    chat.beginTurn(QStringLiteral("two"));
    // Drops what the setup may have logged, so the count of one below belongs to clearThread
    // alone.
    logged.clear();

    chat.clearThread();
    QVERIFY(chat.messages().isEmpty());
    QCOMPARE(chat.thread(), thread);
    QVERIFY(!thread->isDeleted());
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged[0].category, QStringLiteral("Chat"));
    QCOMPARE(logged[0].level, LogLevel::Info);
    QCOMPARE(logged[0].message, QStringLiteral("cleared thread for project proj-42"));
    // The store is closed before the file is read directly, so the query sees what was saved and
    // not what was in memory.
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatThread")).toInt(), 2);
    // What is left is the other project's turn: its question "stays" and its empty answer, joined
    // by a comma. The four messages of the cleared thread are gone, and both threads remain.
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(content) FROM ChatMessage")).toString(),
             QStringLiteral("stays,"));
}

void TestConversation::clearAllHistoryReleasesThreadsEverywhere()
{
    const QString path = freshStorePath();
    auto store = openModelStore(path);
    store->insert(makeRoutine(QStringLiteral("untouched")));
    ChatStore popover, second;
    popover.setContext(store.get());
    second.setContext(store.get());
    popover.switchThread(QStringLiteral("p1"));
    second.switchThread(QStringLiteral("p2"));
    ChatMessage *answer = popover.beginTurn(QStringLiteral("q"));
    second.beginTurn(QStringLiteral("q2"));
    ChatThread *old = popover.thread();

    QSignalSpy threadSpy(&popover, &ChatStore::threadChanged);
    // Called on the class with the store, not on a chat, so both chats have to learn of the
    // deletion from the store and release their threads themselves.
    ChatStore::clearAllHistory(*store);
    QVERIFY(!popover.thread() && !second.thread());
    QVERIFY(popover.messages().isEmpty() && second.messages().isEmpty());
    QCOMPARE(threadSpy.size(), 1);
    // The deleted objects can still be asked about their state while the store is open. The
    // streaming check below relies on that, as it writes into one of them.
    QVERIFY(old->isDeleted() && answer->isDeleted());
    // The project stays active although its thread is gone. This is what allows the next beginTurn
    // to create a thread without another switch.
    QCOMPARE(popover.activeProjectIDText(), QStringLiteral("p1"));

    // A reply still streaming into the deleted answer changes nothing stored.
    popover.setContent(answer, QStringLiteral("late"));
    QVERIFY(popover.messages().isEmpty());
    QVERIFY(!store->hasChanges());

    // The next turn finds the project's thread again (a new one).
    ChatMessage *next = popover.beginTurn(QStringLiteral("after clearing"));
    QVERIFY(next);
    QVERIFY(popover.thread() && popover.thread() != old);
    QCOMPARE(popover.messages().size(), 2);
    store.reset();
    RawDb raw(path);
    // Only p1 is back, because only that chat started a new turn; p2 would be created again when
    // it is needed. The routine shows that clearing is limited to chat records.
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(projectID) FROM ChatThread")).toString(),
             QStringLiteral("p1"));
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatMessage")).toInt(), 2);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Routine")).toInt(), 1);
}

void TestConversation::clearAllHistoryReportsSaveFailure()
{
    auto store = openModelStore(freshStorePath());
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    // The hook makes an operation fail by returning a text, which becomes the reason in the error.
    // Only saves are affected, so the threads can still be found and deleted, and the failure
    // comes at the last step.
    store->setFaultHook([](Store::Operation op) -> std::optional<QString> {
        return op == Store::Operation::Save ? std::optional<QString>(QStringLiteral("read-only medium")) : std::nullopt;
    });
    try {
        ChatStore::clearAllHistory(*store);
        QFAIL("no failure reported");
    } catch (const StoreError &error) {
        QVERIFY(error.description().endsWith(QLatin1String("cannot be saved (read-only medium)")));
    }
    QVERIFY(store->hasChanges()); // written by the next successful save
    // Removed before saving again, so the deletions still held in memory can reach the file.
    store->setFaultHook(nullptr);
    store->save();
    QCOMPARE(store->fetch<ChatThread>().size(), 0);
}

void TestConversation::failedThreadFetchNeverDuplicatesThread()
{
    const QString path = freshStorePath();
    auto store = openModelStore(path);
    {
        ChatStore earlier;
        earlier.setContext(store.get());
        earlier.switchThread(QStringLiteral("p1"));
        earlier.beginTurn(QStringLiteral("before"));
    }
    store.reset();
    store = openModelStore(path); // the stored thread is not in memory

    // One failure for each counter, then everything works. The fetch that looks for the thread
    // fails, and so does the save of the new thread made in its place, while the save in the
    // following beginTurn is let through.
    int failFetches = 1, failSaves = 1;
    store->setFaultHook([&](Store::Operation op) -> std::optional<QString> {
        int &left = op == Store::Operation::Fetch ? failFetches : failSaves;
        if (left == 0)
            return std::nullopt;
        --left;
        return QStringLiteral("busy");
    });
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1")); // fetch fails: a new thread, whose save fails too
    ChatThread *provisional = chat.thread();
    // A store id of 0 marks a record that has not reached the file. The chat is usable all the
    // same, so a question asked during the failure is not lost.
    QVERIFY(provisional && provisional->storeId() == 0);
    ChatMessage *answer = chat.beginTurn(QStringLiteral("during the failure"));
    // That save went through and merged the new thread into the stored one.
    QVERIFY(provisional->isDeleted());
    ChatThread *stored = chat.thread();
    QVERIFY(stored && stored != provisional && stored->storeId() != 0);
    // The new answer has to move to the stored thread along with its question. Left on the
    // provisional one, both would belong to a deleted record.
    QCOMPARE(answer->thread(), stored);
    // Two messages from the earlier session and two from this one, ordered by creation, so
    // "before" comes first.
    QCOMPARE(chat.messages().size(), 4);
    QCOMPARE(chat.messages().first()->content(), QStringLiteral("before"));
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatThread")).toInt(), 1);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(DISTINCT thread) FROM ChatMessage")).toInt(), 1);
}

void TestConversation::reopenShowsEverythingPersisted()
{
    FixedClock clock;
    const QString path = freshStorePath();
    QDateTime created;
    {
        auto store = openModelStore(path);
        ChatStore chat(clock);
        chat.setContext(store.get());
        chat.switchThread(QStringLiteral("p1"));
        created = chat.thread()->createdAt();
        // One millisecond separates creating the thread from its first turn, enough to see after
        // reopening that the two times are stored separately and to the millisecond.
        clock.advance(1);
        ChatMessage *answer = chat.beginTurn(QStringLiteral("question"));
        chat.setContent(answer, QStringLiteral("full answer"));
        auto *routine = makeRoutine(QStringLiteral("brief"));
        // Only the routine is inserted. The run is attached to it through setRoutine, and finding
        // it after reopening shows that the link alone is enough to have it saved.
        store->insert(routine);
        auto *run = new RoutineRun(clock.now());
        run->setRoutine(routine);
        run->setContent(QStringLiteral("run reply"));
        store->save();
    }
    auto store = openModelStore(path);
    ChatStore chat(clock);
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    // The clock has not moved since the first session, and reopening must not touch the stored
    // times. The update time lies one millisecond after creation, which is when the turn was
    // recorded.
    QCOMPARE(chat.thread()->createdAt(), created);
    QCOMPARE(chat.thread()->updatedAt(), created.addMSecs(1));
    QCOMPARE(chat.messages().size(), 2);
    QCOMPARE(chat.messages()[1]->content(), QStringLiteral("full answer"));
    QCOMPARE(store->fetch<ChatThread>().size(), 1);
    const auto routines = store->fetch<Routine>();
    QCOMPARE(routines.size(), 1);
    QCOMPARE(routines[0]->runs().size(), 1);
    QCOMPARE(routines[0]->runs()[0]->content(), QStringLiteral("run reply"));
}

// Provides an application object and event loop without a GUI, which the timers, sockets and
// coroutines need. The moc file is included because the class with Q_OBJECT is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestConversation)
#include "test_conversation.moc"
