// The Peec AI MCP client (requests, answer framings, errors), the result-table
// parsers, the metric formatters and the data service's published state.
#include "peec/mcp_error.h"
#include "peec/metric_format.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "peec/peec_records.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "support/flood_server.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <cmath>
#include <limits>

using namespace vantorel;
using test::RecordedRequest;
using test::ScriptedResponse;
using test::ScriptedServer;

namespace {

// The tests look for this text in two places: the Authorization header, where it must appear, and
// captured log messages, where it must not.
const QString kToken = QStringLiteral("test-token-abc");
// The JSON reader's own wording follows this prefix.
const QString kNotJson = QStringLiteral("The data is not valid JSON (");

// Exact, except that the reader's complaint is matched by its prefix.
bool sameError(const QString &actual, const QString &expected)
{
    // When the expected text is kNotJson, comparing the beginning is enough, since the reader's
    // own complaint follows the bracket. Any other expected text must match in full, so a changed
    // word or number in a message still fails the row.
    return expected == kNotJson ? actual.startsWith(expected) : actual == expected;
}

// Calling the returned source starts a new coroutine each time. The lambda captures nothing, which
// matters for a coroutine: captures live in the lambda object, not in the coroutine frame, and
// would dangle if the lambda were gone when the coroutine resumed.
AccessTokenSource fixedToken()
{
    return []() -> QCoro::Task<QString> { co_return kToken; };
}

// QJsonDocument takes an array or an object, hence the two branches. A scalar ends up in
// toObject(), which yields an empty object, so compact(QJsonValue(42)) gives "{}" and not "42".
QByteArray compact(const QJsonValue &value)
{
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
}

// Text that does not parse, or that holds an array, becomes an empty object without any error. A
// typing mistake in an expected literal therefore shows up as a comparison against {}. The array
// helper below behaves the same way with [].
QJsonObject object(const QByteArray &json) { return QJsonDocument::fromJson(json).object(); }
QJsonArray array(const QByteArray &json) { return QJsonDocument::fromJson(json).array(); }

ScriptedResponse jsonAnswer(const QByteArray &body, int status = 200)
{
    return ScriptedResponse::full(status, "application/json", body);
}

// The id of the request serveMcp is answering: a result carries it back.
qint64 g_answeringId = 1;

// The id is read at the moment of the call, so this has to run inside a handler after
// g_answeringId was set for the request in hand. A result built ahead of time would carry an older
// id, and the client rejects an answer whose id is not the one it sent.
ScriptedResponse rpcResult(const QJsonObject &result)
{
    return jsonAnswer(compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", g_answeringId}, {"result", result}}));
}

// A "tools/call" result whose first content element carries `text`.
QJsonObject textResult(const QString &text)
{
    return {{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", text}}}}};
}

// The table is JSON carried as a string inside the result's JSON, so it is serialised here once
// and escaped again when textResult's object is written. The parsers have to decode twice to reach
// the rows.
QString tableText(const QJsonArray &columns, const QJsonArray &rows)
{
    return QString::fromUtf8(compact(QJsonObject{{"columns", columns}, {"rows", rows}}));
}

// The index counts what the server keeps in requests(). With serveMcp notifications are kept
// apart, so index 0 is the handshake and index 1 the first real call.
QJsonObject requestBody(const ScriptedServer &server, qsizetype index)
{
    return object(server.requests().at(index).body);
}

// Answers notifications with 202, kept apart from the requests.
void acceptNotifications(ScriptedServer &server)
{
    // This matches the raw bytes of the body, without parsing. It relies on the client writing
    // compact JSON: a space after the colon in "method": would make the notification fall through
    // to the ordinary handler.
    server.route([](const RecordedRequest &request) { return request.body.contains("\"method\":\"notifications/"); },
                 [](const RecordedRequest &) { return ScriptedResponse::full(202, "text/plain", ""); });
}

// Answers "initialize" itself and everything else with `answer`.
void serveMcp(ScriptedServer &server, std::function<ScriptedResponse(const QString &, const QJsonObject &)> answer)
{
    // With the notifications routed away, `answer` sees only messages that expect a result, and
    // tests can count requests without adding the notification that follows a handshake.
    acceptNotifications(server);
    server.setHandler([answer](const RecordedRequest &request) {
        const QJsonObject body = object(request.body);
        const QString method = body.value("method").toString();
        // This has to come before either return below, because rpcResult puts the stored id in the
        // reply. Without it the second request, id 2, would be answered with the id of the first.
        g_answeringId = body.value("id").toInteger();
        // The reply repeats the protocol version the client offers and sets no Mcp-Session-Id
        // header, so clients of this server work without a session. The session test has a handler
        // of its own for that reason.
        if (method == QLatin1String("initialize"))
            return rpcResult(QJsonObject{{"protocolVersion", "2025-06-18"}, {"capabilities", QJsonObject()}});
        return answer(method, body.value("params").toObject());
    });
}

// toJson is picked by overload for the record type, so one helper serves projects, brands and
// actions. The list order is kept, which lets the parser tests check order as well as content.
template <typename T> QJsonArray jsonList(const QList<T> &records)
{
    QJsonArray out;
    for (const auto &record : records)
        out.append(toJson(record));
    return out;
}

// What an awaited operation ended with.
struct Outcome {
    QJsonObject result;
    QString text;
    QString error;
    // Set for any caught error and also when the operation did not finish. mcpError is set in
    // addition when the exception was an MCPError, so unreadable JSON gives failed without
    // mcpError, while an HTTP 403 gives both.
    bool failed = false;
    bool mcpError = false;
};

// Runs the operation to its end and turns a thrown error into plain fields, so a test can compare
// results and failures alike. The exceptions are caught inside the coroutine, where co_await
// rethrows them; nothing is left to escape through runCoroutine.
template <typename Operation> Outcome await(Operation operation)
{
    Outcome outcome;
    const bool finished = test::runCoroutine([&]() -> QCoro::Task<> {
        try {
            auto value = co_await operation();
            // The operation's type decides which field is filled: sendRequest yields a
            // QJsonObject, callTool a QString. The test has to be `if constexpr`, because the
            // branch not taken would not compile for the other type.
            if constexpr (std::is_same_v<decltype(value), QJsonObject>)
                outcome.result = value;
            else
                outcome.text = value;
        } catch (const MCPError &error) {
            // The first matching handler wins, so this one stands before the handler for Error. In
            // the reverse order an MCPError that is also an Error would be caught there and
            // mcpError would stay false.
            outcome.failed = outcome.mcpError = true;
            outcome.error = error.description();
        } catch (const Error &error) {
            outcome.failed = true;
            outcome.error = error.description();
        }
    });
    // Whatever was gathered so far is replaced by a failure with its own text, so a stuck
    // operation is not mistaken for a success with an empty result, and a compared error message
    // shows what happened.
    if (!finished)
        outcome = Outcome{{}, {}, QStringLiteral("did not finish"), true, false};
    return outcome;
}

// For the refresh operations, which return nothing and report through lastError and the published
// state. True means that the coroutine finished, not that the refresh worked:
// failedWindowPublishesNothing expects true here and then an error in lastError.
bool run(std::function<QCoro::Task<>()> refresh) { return test::runCoroutine(std::move(refresh)); }

struct LogCapture {
    QList<LogRecord> records;
    LogCapture()
    {
        // The sink holds `this`, so the object must stay where it was built while it is installed.
        // Only records logged after this point are collected, which lets a test do its preparation
        // first and then capture just the step it is about.
        setLogSink([this](const LogRecord &record) { records.append(record); });
    }
    // Removes the sink before the list it writes to goes away. It sets no sink at all instead of
    // restoring an earlier one, so two captures must not overlap: the inner one's end would
    // silence the outer.
    ~LogCapture() { setLogSink(nullptr); }
    // Needs the exact level and the whole message as rendered. Private arguments are already
    // replaced there, so expected messages contain "<private>"; a test that wants the placeholders
    // compares the record's `format` instead.
    bool has(LogLevel level, const QString &message) const
    {
        return std::any_of(records.begin(), records.end(),
                           [&](const LogRecord &r) { return r.level == level && r.message == message; });
    }
    // Searches every level for a part of a message, which suits a check that some text was not
    // logged anywhere.
    bool mentions(const QString &text) const
    {
        return std::any_of(records.begin(), records.end(),
                           [&](const LogRecord &r) { return r.message.contains(text); });
    }
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills a table for the slot without that ending, which then runs once per row, so the two names
// must stay in step. Tests that need a server or a client build their own, so signals, ids and
// published state do not carry over from one to the next.
class TestPeec : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Transport
    void requestsCarryIdsHeadersAndHandshake();
    void answerFraming_data();
    void answerFraming();
    void toolOutputIsFirstContentText_data();
    void toolOutputIsFirstContentText();
    void failedHandshakeIsRetried();
    void serverSessionsAreKeptRenewedAndEnded();
    void tokenSourceFailureSendsNothing();
    void tokenDoesNotFollowRedirectToAnotherOrigin();
    void answersAreReadWithinTheGivenLimits_data();
    void answersAreReadWithinTheGivenLimits();
    void silentAndWithheldAnswersAreNotWaitedFor_data();
    void silentAndWithheldAnswersAreNotWaitedFor();

    // Records and parsers
    void parseProjects_data();
    void parseProjects();
    void parseBrandReport_data();
    void parseBrandReport();
    void parseActions_data();
    void parseActions();
    void parseTool_data();
    void parseTool();

    // Formatters
    void formatters_data();
    void formatters();

    // Data service
    void brandReportWindowsAndDeltas();
    void failedWindowPublishesNothing_data();
    void failedWindowPublishesNothing();
    void actionsEmptiedOrKept_data();
    void actionsEmptiedOrKept();
    void toolsProjectsAndReset();
    void emptyProjectIdSendsNothing();

private:
    // A member, so that it is in place from the construction of the test object until the last
    // slot has run. As a local variable it would cover a single test.
    test::IsolatedHome m_home;
};

// ---------------------------------------------------------------- transport

void TestPeec::requestsCarryIdsHeadersAndHandshake()
{
    ScriptedServer server;
    PeecMCP mcp(fixedToken(), server.url("/mcp"));
    serveMcp(server, [](const QString &, const QJsonObject &) { return rpcResult(textResult("é-table")); });
    LogCapture logs;

    const Outcome first = await([&] { return mcp.callTool("list_projects", QJsonObject{{"include_inactive", true}}); });
    QVERIFY2(!first.failed, qPrintable(first.error));
    QCOMPARE(first.text, QStringLiteral("é-table"));
    QVERIFY(mcp.initialized());

    // One tool call on a fresh client makes two requests: the handshake and the call itself. This
    // server named no session, and both the session header and the protocol version header are
    // absent even from the call that follows the handshake.
    QCOMPARE(server.requests().size(), 2);
    for (const RecordedRequest &request : server.requests()) {
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.path, QByteArray("/mcp"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(request.header("Accept"), QByteArray("application/json, text/event-stream"));
        QVERIFY(request.header("Authorization") == "Bearer " + kToken.toUtf8());
        QVERIFY(request.header("Mcp-Session-Id").isEmpty());
        QVERIFY(request.header("MCP-Protocol-Version").isEmpty());
    }
    // QJsonObject comparison ignores key order and layout, so the line breaks inside the raw
    // string do not matter. Numbers and strings do differ: an id of "1" would not equal 1.
    QCOMPARE(requestBody(server, 0), object(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{
        "protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Vantorel","version":"0.1"}}})"));
    QCOMPARE(requestBody(server, 1), object(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{
        "name":"list_projects","arguments":{"include_inactive":true}}})"));
    QVERIFY(logs.has(LogLevel::Info, "mcp initialized"));
    // The length counts characters, not bytes. The é is one character but two bytes in UTF-8, so
    // "é-table" is 7 characters and 8 bytes, and a count taken from the raw answer would fail
    // here.
    QVERIFY(logs.has(LogLevel::Info, "called tool list_projects — 7 chars"));

    // The handshake is sent once; after a reset it is sent again with the next
    // free id, never 1 again.
    QVERIFY(!await([&] { return mcp.callTool("list_projects", {}); }).failed);
    mcp.reset();
    QVERIFY(!mcp.initialized());
    QVERIFY(!await([&] { return mcp.callTool("list_projects", {}); }).failed);
    // The first call made two requests with ids 1 and 2. The second skipped the handshake and used
    // 3. After the reset came a handshake with 4 and a call with 5, which leaves 6 as the next
    // free id.
    QCOMPARE(server.requests().size(), 5);
    QCOMPARE(requestBody(server, 2).value("id").toInteger(), qint64(3));
    QCOMPARE(requestBody(server, 3).value("method").toString(), QStringLiteral("initialize"));
    QCOMPARE(requestBody(server, 3).value("id").toInteger(), qint64(4));
    QCOMPARE(requestBody(server, 4).value("id").toInteger(), qint64(5));
    QCOMPARE(mcp.nextID(), qint64(6));
    QVERIFY(!logs.mentions(kToken));
}

// Each row is one HTTP answer to request 1 and what the client makes of it. An empty
// expectedResult marks a failure, so a successful empty object has to be written as "{}".
// isMcpError counts only for failing rows.
void TestPeec::answerFraming_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expectedResult"); // compact JSON, empty when it fails
    QTest::addColumn<QString>("expectedError");
    QTest::addColumn<bool>("isMcpError");

    const QByteArray json = "application/json";
    const QByteArray sse = "text/event-stream";
    QTest::newRow("plain json") << 200 << json << QByteArray(R"({"jsonrpc":"2.0","id":1,"result":{"a":1}})")
                                << QByteArray(R"({"a":1})") << "" << false;
    QTest::newRow("empty result object") << 200 << json << QByteArray(R"({"jsonrpc":"2.0","id":1,"result":{}})")
                                         << QByteArray("{}") << "" << false;
    QTest::newRow("event stream")
        << 200 << sse << QByteArray("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\n\n")
        << QByteArray(R"({"a":1})") << "" << false;
    // Several data lines of one event are joined with a newline, which is harmless whitespace
    // between JSON tokens. The split falls after a comma for that reason. The message also has no
    // id, and an answer without one is accepted as ours.
    QTest::newRow("json split over two data lines")
        << 200 << sse
        << QByteArray("event: message\ndata: {\"jsonrpc\":\"2.0\",\ndata: \"result\":{\"a\":\"hello\"}}\n\n")
        << QByteArray(R"({"a":"hello"})") << "" << false;
    // The other forms of the standard: CR or CR LF endings, no space after the colon, a BOM, a comment.
    QTest::newRow("CR line endings")
        << 200 << sse << QByteArray("event: message\rdata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\r\r")
        << QByteArray(R"({"a":1})") << "" << false;
    // CR LF is one line ending, not two, and the space after the colon is optional. The value of
    // "data:{" therefore starts at the brace.
    QTest::newRow("CR LF line endings, data without a space")
        << 200 << sse << QByteArray("event:message\r\ndata:{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\r\n\r\n")
        << QByteArray(R"({"a":1})") << "" << false;
    // The BOM stands directly before the colon, so the first line becomes a comment once the three
    // bytes are removed. Comment and data line belong to the same event, which ends at the blank
    // line.
    QTest::newRow("BOM and a comment first")
        << 200 << sse
        << QByteArray("\xEF\xBB\xBF: hello\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\n\n")
        << QByteArray(R"({"a":1})") << "" << false;
    // A message with a method and no id is a notification. It may arrive in the stream ahead of
    // the answer and has to be passed over instead of being read as an answer without a result.
    const QByteArray notification = "event: message\ndata: "
                                    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
                                    "message\",\"params\":{\"level\":\"info\",\"data\":\"working\"}}\n\n";
    const QByteArray ourAnswer = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\n\n";
    QTest::newRow("notification before the answer")
        << 200 << sse << notification + ourAnswer << QByteArray(R"({"a":1})") << "" << false;
    // This message has an id, but also a method, so it is a request from the server and not an
    // answer. Looking at the id alone would misread it.
    QTest::newRow("request of the server before the answer")
        << 200 << sse << "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"ping\"}\n\n" + ourAnswer
        << QByteArray(R"({"a":1})") << "" << false;
    // Within a stream an answer with a foreign id is skipped as long as ours still follows. The
    // result {"x":0} must not be returned for request 1. The next two rows show what happens when
    // no matching answer comes.
    QTest::newRow("answer to another request before ours")
        << 200 << sse << "data: {\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{\"x\":0}}\n\n" + ourAnswer
        << QByteArray(R"({"a":1})") << "" << false;
    QTest::newRow("answer with another id")
        << 200 << json << QByteArray(R"({"jsonrpc":"2.0","id":2,"result":{}})") << QByteArray()
        << "Malformed response (the answer to request 1 carried id 2)" << true;
    // The text "1" is not the number 1, so ids are compared with their type. The error quotes the
    // id as JSON, which is why the quotation marks appear here and not around the 2 of the row
    // before.
    QTest::newRow("answer with a text id")
        << 200 << sse << QByteArray("data: {\"jsonrpc\":\"2.0\",\"id\":\"1\",\"error\":{}}\n\n") << QByteArray()
        << "Malformed response (the answer to request 1 carried id \"1\")" << true;
    QTest::newRow("only a notification") << 200 << sse << notification << QByteArray()
                                         << "Malformed response (no answer to request 1)" << true;
    QTest::newRow("ids and comments ignored")
        << 200 << sse << QByteArray(": keep-alive\nid: 7\nevent: message\ndata: {\"result\":{\"b\":true}}\n\n")
        << QByteArray(R"({"b":true})") << "" << false;
    // The literal is cut in two after \xff because a hex escape takes as many hex digits as
    // follow: "\xffb" would be read as one escape. The lone 0xFF byte is not valid UTF-8 and
    // becomes U+FFFD, so the rest of the answer stays readable.
    QTest::newRow("invalid utf-8 replaced")
        << 200 << json
        << QByteArray("{\"result\":{\"t\":\"a\xff"
                      "b\"}}")
        << (QStringLiteral(R"({"t":"a)") + QChar(0xFFFD) + QStringLiteral(R"(b"})")).toUtf8() << "" << false;
    QTest::newRow("error with message")
        << 200 << json << QByteArray(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method"}})")
        << QByteArray() << "MCP error: no such method" << true;
    // The message is the number 5, and only a string counts as a message. The error is still
    // reported, with "unknown" in place of its text. The missing id does not prevent that.
    QTest::newRow("error without message") << 200 << json << QByteArray(R"({"error":{"code":-32000,"message":5}})")
                                           << QByteArray() << "MCP error: unknown" << true;
    QTest::newRow("error object beats result") << 200 << json << QByteArray(R"({"error":{"message":"x"},"result":{}})")
                                               << QByteArray() << "MCP error: x" << true;
    // Only an object counts as an error member. A string there is passed over and the result next
    // to it is returned, whereas the object in the row before wins over its result.
    QTest::newRow("error string next to result")
        << 200 << json << QByteArray(R"({"error":"ignored","result":{"ok":1}})") << QByteArray(R"({"ok":1})") << ""
        << false;
    QTest::newRow("neither member") << 200 << json << QByteArray(R"({"jsonrpc":"2.0","id":1})") << QByteArray()
                                    << "Malformed response (no result field)" << true;
    QTest::newRow("result not an object") << 200 << json << QByteArray(R"({"result":[1]})") << QByteArray()
                                          << "Malformed response (no result field)" << true;
    // Valid JSON that is not an object gets the client's own error and is an MCPError. Text that
    // is not JSON at all, two rows down, keeps the reader's complaint and is a plain Error.
    QTest::newRow("top-level array") << 200 << json << QByteArray(R"([{"result":{}}])") << QByteArray()
                                     << "Malformed response (couldn't parse response)" << true;
    QTest::newRow("top-level scalar") << 200 << json << QByteArray("42") << QByteArray()
                                      << "Malformed response (couldn't parse response)" << true;
    QTest::newRow("not json") << 200 << json << QByteArray("<html>oops</html>") << QByteArray() << kNotJson << false;
    // The change from a to b makes the cut visible. The message keeps the first 200 characters of
    // the body: 150 times a and then 50 times b, with the other 100 dropped.
    const QByteArray longBody = QByteArray(150, 'a') + QByteArray(150, 'b');
    QTest::newRow("403 with long body") << 403 << QByteArray("text/plain") << longBody << QByteArray()
                                        << "HTTP 403: " + QString(QByteArray(150, 'a') + QByteArray(50, 'b')) << true;
    // A refused token has one next step, whatever the body says.
    QTest::newRow("401") << 401 << QByteArray("application/json") << QByteArray(R"({"error":"invalid_token"})")
                         << QByteArray() << QString("Peec AI signed you out. Connect again.") << true;
    // The status decides before the body is looked at. The same body with status 200 would give
    // "MCP error: x"; with 500 it is quoted as plain text after the status.
    QTest::newRow("500 json error body is not read")
        << 500 << json << QByteArray(R"({"error":{"message":"x"}})") << QByteArray()
        << R"(HTTP 500: {"error":{"message":"x"}})" << true;
    // A 202 is not treated as a failure status, so the empty body goes to the JSON reader, which
    // rejects it. For a request that expects a result this is an error, while a notification may
    // be answered this way.
    QTest::newRow("202 without body") << 202 << json << QByteArray() << QByteArray() << kNotJson << false;
}

void TestPeec::answerFraming()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expectedResult);
    QFETCH(QString, expectedError);
    QFETCH(bool, isMcpError);

    ScriptedServer server;
    server.enqueue(ScriptedResponse::full(status, contentType, body));
    PeecMCP mcp(fixedToken(), server.url("/mcp"));
    // sendRequest is called directly, with the token passed in, so no handshake comes first and
    // this request has id 1. The ids written into the rows depend on that.
    const Outcome outcome = await([&] { return mcp.sendRequest("tools/list", {}, kToken); });
    if (expectedResult.isEmpty()) {
        QVERIFY(outcome.failed);
        QVERIFY2(sameError(outcome.error, expectedError), qPrintable(outcome.error));
        QCOMPARE(outcome.mcpError, isMcpError);
    } else {
        QVERIFY2(!outcome.failed, qPrintable(outcome.error));
        // The expected text is parsed before comparing, so neither side depends on how the object
        // was written out.
        QCOMPARE(outcome.result, object(expectedResult));
    }
    // No failure touches the handshake flag; the id was spent either way.
    QVERIFY(!mcp.initialized());
    QCOMPARE(mcp.nextID(), qint64(2));
}

void TestPeec::toolOutputIsFirstContentText_data()
{
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("expectedText"); // empty: fails with the no-text detail
    QTest::newRow("text") << QByteArray(R"({"content":[{"type":"text","text":"hello"}]})") << "hello";
    // callTool hands back the text even when the tool reports an error. Turning isError into a
    // failure is left to the parsers, as the "tool error" rows of parseProjects show.
    QTest::newRow("tool error reported as text")
        << QByteArray(R"({"isError":true,"content":[{"type":"text","text":"Unknown tool"}]})") << "Unknown tool";
    QTest::newRow("empty content") << QByteArray(R"({"content":[]})") << "";
    QTest::newRow("no content") << QByteArray(R"({})") << "";
    // Only the first element is looked at. A later element with text does not make up for a first
    // one without.
    QTest::newRow("first element without text")
        << QByteArray(R"({"content":[{"type":"image"},{"type":"text","text":"later"}]})") << "";
    QTest::newRow("text not a string") << QByteArray(R"({"content":[{"text":3}]})") << "";
    // The first element alone would be fine, but one entry that is not an object makes the whole
    // content unusable, wherever it stands.
    QTest::newRow("element not an object") << QByteArray(R"({"content":[{"text":"a"},"b"]})") << "";
}

void TestPeec::toolOutputIsFirstContentText()
{
    QFETCH(QByteArray, result);
    QFETCH(QString, expectedText);
    ScriptedServer server;
    // The row's JSON is parsed again for each call, and rpcResult wraps it with the id of the
    // request being answered, so the rows contain only the inner result.
    serveMcp(server, [&](const QString &, const QJsonObject &) { return rpcResult(object(result)); });
    PeecMCP mcp(fixedToken(), server.url("/mcp"));
    const Outcome outcome = await([&] { return mcp.callTool("get_actions", {}); });
    if (expectedText.isEmpty()) {
        QCOMPARE(outcome.error, QStringLiteral("Malformed response (tool call returned no text content)"));
    } else {
        QVERIFY2(!outcome.failed, qPrintable(outcome.error));
        QCOMPARE(outcome.text, expectedText);
    }
}

void TestPeec::failedHandshakeIsRetried()
{
    ScriptedServer server;
    // A queued answer goes out before the handler is asked. The first request of a fresh client is
    // the handshake, so that is what receives the 502.
    server.enqueue(jsonAnswer("upstream down", 502));
    serveMcp(server, [](const QString &, const QJsonObject &) { return rpcResult(textResult("ok")); });
    PeecMCP mcp(fixedToken(), server.url("/mcp"));

    const Outcome failed = await([&] { return mcp.callTool("list_projects", {}); });
    QCOMPARE(failed.error, QStringLiteral("HTTP 502: upstream down"));
    QVERIFY(!mcp.initialized());
    QCOMPARE(server.requests().size(), 1); // the tool call itself was never sent

    QCOMPARE(await([&] { return mcp.callTool("list_projects", {}); }).text, QStringLiteral("ok"));
    // The failed handshake, a second handshake and then the call. The failed attempt spent id 1,
    // so the new handshake carries 2: an id is not used again, even if its request got no usable
    // answer.
    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(requestBody(server, 1).value("method").toString(), QStringLiteral("initialize"));
    QCOMPARE(requestBody(server, 1).value("id").toInteger(), qint64(2));

    // Errors after the handshake (401 included) leave it in place.
    server.enqueue(jsonAnswer("expired", 401));
    QCOMPARE(await([&] { return mcp.callTool("list_projects", {}); }).error,
             QStringLiteral("Peec AI signed you out. Connect again."));
    QVERIFY(mcp.initialized());
}

// A server that keeps sessions: ids it gave out, the one it forgot, and what it was sent.
void TestPeec::serverSessionsAreKeptRenewedAndEnded()
{
    ScriptedServer server;
    int sessions = 0;
    // The session ids the server currently accepts. Clearing the set makes the server forget its
    // sessions while the client still believes in its own.
    QSet<QByteArray> live;
    // This handler is set without acceptNotifications, so notifications arrive here and are
    // recorded among the requests. That is what allows the test to check their order and their
    // session header.
    server.setHandler([&](const RecordedRequest &request) {
        const QJsonObject body = object(request.body);
        const QString method = body.value("method").toString();
        g_answeringId = body.value("id").toInteger();
        const QByteArray session = request.header("Mcp-Session-Id");
        if (method == QLatin1String("initialize")) {
            const QByteArray id = "s-" + QByteArray::number(++sessions);
            live.insert(id);
            // The server answers with a version other than the 2025-06-18 the client offers. A
            // later request carrying 2025-03-26 in its header thus proves that the client adopted
            // the server's choice and did not repeat its own.
            const QByteArray answer = compact(QJsonObject{
                {"jsonrpc", "2.0"},
                {"id", g_answeringId},
                {"result", QJsonObject{{"protocolVersion", "2025-03-26"}, {"capabilities", QJsonObject()}}}});
            return ScriptedResponse::full(200, "application/json", answer, {{"Mcp-Session-Id", id}});
        }
        // Checked after initialize, which has no session yet, and before everything else,
        // including DELETE and notifications. The error has a null id, so the client has to
        // recognise the lost session by the 404 status, not by matching the answer to its request.
        if (!live.contains(session))
            return jsonAnswer(R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"Session not found"},"id":null})",
                              404);
        if (request.method == "DELETE") {
            live.remove(session);
            return ScriptedResponse::full(200, "text/plain", "");
        }
        if (method.startsWith(QLatin1String("notifications/")))
            return ScriptedResponse::full(202, "text/plain", "");
        return rpcResult(textResult("ok"));
    });
    PeecMCP mcp(fixedToken(), server.url("/mcp"));
    // Lists each request as its method and its session id with a space between. A request whose
    // body names no method, such as DELETE, appears under its HTTP method. Without a session the
    // space remains at the end, hence "initialize " in the expected lists.
    const auto methodsAndSessions = [&server] {
        QStringList seen;
        for (const RecordedRequest &request : server.requests()) {
            const QString method = object(request.body).value("method").toString();
            seen << (method.isEmpty() ? QString::fromLatin1(request.method) : method) + QLatin1Char(' ') +
                        QString::fromLatin1(request.header("Mcp-Session-Id"));
        }
        return seen;
    };

    QCOMPARE(await([&] { return mcp.callTool("list_projects", {}); }).text, QStringLiteral("ok"));
    QCOMPARE(mcp.sessionId(), QByteArray("s-1"));
    QCOMPARE(methodsAndSessions(), (QStringList{"initialize ", "notifications/initialized s-1", "tools/call s-1"}));
    QCOMPARE(server.requests().last().header("MCP-Protocol-Version"), QByteArray("2025-03-26"));

    // The server forgets the session: one new handshake, then the same call again.
    live.clear();
    QCOMPARE(await([&] { return mcp.callTool("get_actions", {}); }).text, QStringLiteral("ok"));
    // mid(3) leaves out the three requests of the first call. The call goes out with s-1 and gets
    // 404, the client shakes hands again without a session header, announces itself under s-2 and
    // repeats the call. The caller sees only the final "ok".
    QCOMPARE(methodsAndSessions().mid(3),
             (QStringList{"tools/call s-1", "initialize ", "notifications/initialized s-2", "tools/call s-2"}));
    QCOMPARE(object(server.requests().last().body).value("params").toObject().value("name").toString(),
             QStringLiteral("get_actions"));

    // Forgotten again right after the new handshake: the second 404 is the answer.
    server.setHandler([&](const RecordedRequest &request) {
        g_answeringId = object(request.body).value("id").toInteger();
        const QString method = object(request.body).value("method").toString();
        // The handshake works and gives out s-9, yet the calls below are answered with 404 all the
        // same. The result is an empty object, so the handshake also has to succeed when the
        // server names no protocol version.
        if (method == QLatin1String("initialize"))
            return ScriptedResponse::full(
                200, "application/json",
                compact(QJsonObject{{"jsonrpc", "2.0"}, {"id", g_answeringId}, {"result", QJsonObject()}}),
                {{"Mcp-Session-Id", "s-9"}});
        if (method.startsWith(QLatin1String("notifications/")))
            return ScriptedResponse::full(202, "text/plain", "");
        return jsonAnswer(R"({"error":"gone"})", 404);
    });
    const qsizetype before = server.requests().size();
    QVERIFY(await([&] { return mcp.callTool("list_projects", {}); }).error.startsWith(QLatin1String("HTTP 404")));
    // The four are the call with s-2, the handshake, its notification and the repeated call with
    // s-9. Renewal is tried once per call; without that bound a server that keeps answering 404
    // would hold the client in a loop.
    QCOMPARE(server.requests().size(), before + 4);

    // Signing out ends the session the server keeps.
    mcp.reset();
    // reset() returns before the DELETE has reached the server, so the check has to let the event
    // loop run and try again until the request shows up.
    QTRY_COMPARE(server.requests().last().method, QByteArray("DELETE"));
    QCOMPARE(server.requests().last().header("Mcp-Session-Id"), QByteArray("s-9"));
    // The DELETE still carries the token and the old session id although the client has already
    // dropped its state, so both have to be taken before they are cleared.
    QCOMPARE(server.requests().last().header("Authorization"), "Bearer " + kToken.toUtf8());
    QVERIFY(mcp.sessionId().isEmpty());
}

void TestPeec::tokenSourceFailureSendsNothing()
{
    ScriptedServer server;
    serveMcp(server, [](const QString &, const QJsonObject &) { return rpcResult(textResult("ok")); });
    Keychain keychain(std::make_unique<MemoryKeychain>());

    // The sign-in's token source reports a missing token before anything is sent.
    QTemporaryDir dir;
    // The settings file lies in the temporary directory. `dir` is declared first and therefore
    // destroyed last, after the settings that use it.
    Settings settings(dir.filePath(QStringLiteral("settings.conf")));
    PeecOAuth oauth(settings, keychain, Clock::system(), server.url("/mcp"), nullptr);
    // The lambda refers to `oauth`, which has to outlive the client. Locals are destroyed in
    // reverse order, so the client goes first.
    PeecMCP mcp([&oauth] { return oauth.validAccessToken(); }, server.url("/mcp"));
    QCOMPARE(await([&] { return mcp.callTool("list_projects", {}); }).error, QStringLiteral("Not signed in to Peec."));
    // The same failure takes two ways out: callTool throws it to its caller, while refreshProjects
    // finishes normally and leaves the text in lastError.
    QVERIFY(run([&] { return mcp.refreshProjects(); }));
    QCOMPARE(mcp.lastError().value_or(QString()), QStringLiteral("Not signed in to Peec."));
    // Not even a handshake was sent: the token is obtained before the first request is made.
    QVERIFY(server.requests().isEmpty());

    // The save has to be complete before the next call asks for a token. The expiry is then set
    // ten minutes ahead, so the stored token is still valid and is sent as it stands.
    QCoro::waitFor(keychain.keychainSave(QStringLiteral("stored-token"), CredentialKey::PeecAccessToken));
    oauth.setAccessTokenExpiry(QDateTime::currentDateTime().addSecs(600));
    QCOMPARE(await([&] { return mcp.callTool("list_projects", {}); }).text, QStringLiteral("ok"));
    QCOMPARE(server.requests().at(0).header("Authorization"), QByteArray("Bearer stored-token"));

    // Any failure of the source is passed on unchanged.
    PeecMCP refused(
        []() -> QCoro::Task<QString> {
            throw Error(QStringLiteral("Token refresh failed: invalid_grant"));
            // Never reached, but needed: co_return is what makes this lambda a coroutine. Without
            // it the exception would leave the call itself instead of being delivered when the
            // returned task is awaited.
            co_return QString();
        },
        server.url("/mcp"));
    QCOMPARE(await([&] { return refused.callTool("list_projects", {}); }).error,
             QStringLiteral("Token refresh failed: invalid_grant"));
    // Still the handshake and the call of the signed-in client above. The refused client shares
    // the server address and added nothing.
    QCOMPARE(server.requests().size(), 2);
}

void TestPeec::tokenDoesNotFollowRedirectToAnotherOrigin()
{
    // A second server listens on its own port, and a different port is a different origin even on
    // the same host.
    ScriptedServer elsewhere;
    ScriptedServer server;
    // A 307 asks for the same method and body to be sent again to the new address, so a client
    // that followed it would post there with its headers. The handshake is the request that meets
    // it.
    server.enqueue(
        ScriptedResponse::full(307, "text/plain", "moved", {{"Location", elsewhere.url("/mcp").toString().toUtf8()}}));
    PeecMCP mcp(fixedToken(), server.url("/mcp"));
    QVERIFY(await([&] { return mcp.callTool("list_projects", {}); }).failed);
    QVERIFY(elsewhere.requests().isEmpty());
}

void TestPeec::answersAreReadWithinTheGivenLimits_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QString>("error");
    // With no pause between the 1 KiB blocks the size limit is reached after about 64 of them,
    // long before 400 ms have passed.
    QTest::newRow("an answer that never ends") << 0 << "The answer was larger than the limit of 64 KiB.";
    // One block every 50 ms makes about 8 KiB in 400 ms, far below 64 KiB, so the time limit is
    // the one that ends it. The data keeps coming, which means that a limit on silence alone would
    // not help.
    QTest::newRow("an answer that trickles") << 50 << "The answer took longer than the limit of 400 ms.";
}

void TestPeec::answersAreReadWithinTheGivenLimits()
{
    QFETCH(int, intervalMs);
    QFETCH(QString, error);
    http::StreamLimits limits;
    limits.maxBodyBytes = 64 * 1024;
    limits.maxAnswerDuration = std::chrono::milliseconds(400);
    // The body opens an object and then sends spaces without end. That is valid JSON so far, so
    // the client cannot give up on a syntax error and has to stop at a limit.
    test::FloodServer flood("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", "{", QByteArray(1024, ' '),
                            intervalMs);
    PeecMCP mcp(fixedToken(), flood.url("/mcp"), {}, limits);
    QCOMPARE(await([&] { return mcp.callTool("list_projects", {}); }).error, error);
}

void TestPeec::silentAndWithheldAnswersAreNotWaitedFor_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("repeat");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QString>("error");
    // A comment every 20 ms keeps the connection busy, yet the 300 ms limit for silence still
    // applies: comments are not data, and bytes arriving do not reset the wait.
    QTest::newRow("keep-alive comments only")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n") << QByteArray(": ping\n\n") << 20
        << "The server sent no data for 300 ms, the limit for a silent stream.";
    // The status line and headers arrive at once, but the body has no end. The result is the
    // message of the header wait limit, not the sign-out text of a 401, so the call ends although
    // the answer was never completed.
    QTest::newRow("a 401 whose body never ends")
        << QByteArray("HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\n") << QByteArray(4096, 'x') << 10
        << "No answer from the server began within 300 ms.";
}

void TestPeec::silentAndWithheldAnswersAreNotWaitedFor()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, repeat);
    QFETCH(int, intervalMs);
    QFETCH(QString, error);
    http::StreamLimits limits;
    // Both limits are short so that either row ends quickly. The remaining fields keep their
    // defaults, and the error text tells which limit took effect.
    limits.maxIdle = std::chrono::milliseconds(300);
    limits.maxHeaderWait = std::chrono::milliseconds(300);
    test::FloodServer flood(head, QByteArray(), repeat, intervalMs);
    PeecMCP mcp(fixedToken(), flood.url("/mcp"), {}, limits);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(await([&] { return mcp.sendRequest("tools/list", {}, kToken); }).error, error);
    // The bound is far above the 300 ms limits to leave room for a slow machine. It shows that the
    // call ended by a limit set here and not by some much longer wait.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

// ---------------------------------------------------------------- parsers

void TestPeec::parseProjects_data()
{
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<QByteArray>("expected"); // JSON array of records, or empty when it fails
    QTest::addColumn<QString>("error");

    const QJsonArray columns{"id", "name", "status"};
    // The rows keep the server's order, inactive projects included. The last row is kept too: an
    // empty string is still a string, unlike a null or a number.
    QTest::newRow("in server order")
        << textResult(tableText(columns, array(R"([["or_2","Beta","inactive"],["or_1","Alpha","active"],["","",""]])")))
        << QByteArray(R"([{"id":"or_2","name":"Beta","status":"inactive"},
            {"id":"or_1","name":"Alpha","status":"active"},{"id":"","name":"","status":""}])")
        << "";
    // The four direction characters are removed without a replacement, so the ordinary spaces
    // between the words remain and the letters keep their stored order.
    QTest::newRow("direction overrides in a name are dropped")
        << textResult(tableText(columns, array("[[\"or_1\",\"Acme \u202egnp.exe\u202c \u2067x\u2069\",\"active\"]]")))
        << QByteArray(R"([{"id":"or_1","name":"Acme gnp.exe x","status":"active"}])") << "";
    // The status of the first row is null, so that row is left out while the table stays valid.
    // Columns the parser does not know are passed over.
    QTest::newRow("null status cell, extra column")
        << textResult(tableText({"id", "name", "status", "created_at"},
                                array(R"([["or_1","A",null,"2025"],["or_2","B","active","2025"]])")))
        << QByteArray(R"([{"id":"or_2","name":"B","status":"active"}])") << "";
    // The first row ends before its status and the second has a number as id; both are skipped.
    // The third has one cell too many, which does no harm because cells are found by column
    // position.
    QTest::newRow("short row and number cell")
        << textResult(tableText(columns, array(R"([["or_1","A"],[7,"B","active"],["or_3","C","active",1]])")))
        << QByteArray(R"([{"id":"or_3","name":"C","status":"active"}])") << "";
    // The status column appears twice and the first one counts, so the result is "active" and not
    // "old". The cells are looked up by name, whatever order the columns come in.
    QTest::newRow("first of duplicate columns")
        << textResult(tableText({"status", "id", "name", "status"}, array(R"([["active","or_1","A","old"]])")))
        << QByteArray(R"([{"id":"or_1","name":"A","status":"active"}])") << "";
    QTest::newRow("no status column") << textResult(tableText({"id", "name"}, array(R"([["or_1","A"]])")))
                                      << QByteArray() << "Malformed response (missing project columns)";
    // The columns are checked even when there are no rows; an empty table with wrong names is an
    // error and not an empty list.
    QTest::newRow("column names are case-sensitive") << textResult(tableText({"id", "Name", "status"}, array("[]")))
                                                     << QByteArray() << "Malformed response (missing project columns)";
    QTest::newRow("empty content") << object(R"({"content":[]})") << QByteArray()
                                   << "Malformed response (unexpected list_projects payload)";
    QTest::newRow("text not a string") << object(R"({"content":[{"text":{"columns":[]}}]})") << QByteArray()
                                       << "Malformed response (unexpected list_projects payload)";
    QTest::newRow("content element not an object") << object(R"({"content":[{"text":"{}"},1]})") << QByteArray()
                                                   << "Malformed response (unexpected list_projects payload)";
    QTest::newRow("table is an array") << textResult("[]") << QByteArray()
                                       << "Malformed response (unexpected list_projects payload)";
    QTest::newRow("a column name not a string")
        << textResult(tableText({"id", "name", "status", 4}, array("[]"))) << QByteArray()
        << "Malformed response (unexpected list_projects payload)";
    // A row that is too short is only skipped, but a row that is not an array fails the whole
    // table, including the good row before it. The same holds for a column name that is not a
    // string.
    QTest::newRow("a row not an array") << textResult(tableText(columns, array(R"([["or_1","A","active"],{}])")))
                                        << QByteArray() << "Malformed response (unexpected list_projects payload)";
    QTest::newRow("rows missing") << textResult(R"({"columns":["id","name","status"]})") << QByteArray()
                                  << "Malformed response (unexpected list_projects payload)";
    QTest::newRow("text not json") << textResult("Project list unavailable") << QByteArray() << kNotJson;
    // A failure the tool reports is its message, even when the text would parse as a table.
    QTest::newRow("tool error")
        << object(R"({"isError":true,"content":[{"type":"text","text":"Project not found: or_x"}]})") << QByteArray()
        << "Project not found: or_x";
    QTest::newRow("tool error with table text")
        << object(
               R"({"isError":true,"content":[{"type":"text","text":"{\"columns\":[\"id\",\"name\",\"status\"],\"rows\":[]}"}]})")
        << QByteArray() << R"({"columns":["id","name","status"],"rows":[]})";
    QTest::newRow("tool error without text")
        << object(R"({"isError":true,"content":[]})") << QByteArray() << "The Peec AI tool reported an error.";
    QTest::newRow("isError false is data")
        << QJsonObject{{"isError", false}, {"content", textResult(tableText(columns, array("[]"))).value("content")}}
        << QByteArray("[]") << "";
}

void TestPeec::parseProjects()
{
    QFETCH(QJsonObject, result);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);
    try {
        // The namespace has to be written out: inside the class the plain name finds the test slot
        // of the same name, which hides the function under test.
        const QJsonArray parsed = jsonList(vantorel::parseProjects(result));
        // Reaching this line in a row that expects an error means nothing was thrown. The reverse
        // case is caught below, where a thrown description does not equal the empty string of a
        // row that should succeed.
        QVERIFY2(error.isEmpty(), "expected a failure");
        QCOMPARE(parsed, array(expected));
    } catch (const Error &e) {
        QVERIFY2(sameError(e.description(), error), qPrintable(e.description()));
    }
}

void TestPeec::parseBrandReport_data()
{
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("error");

    const QJsonArray columns{"brand_id", "brand_name", "visibility", "share_of_voice", "sentiment", "mention_count"};
    // Values are taken by JSON type, with no conversion: "0.5", true and {} give no number. Counts
    // are cut toward zero, 12.9 to 12 and -3.7 to -3, and 1e300 is held at the largest 64-bit
    // integer. A missing count becomes 0, while a missing metric stays null. The row with the
    // number 5 as id is dropped.
    QTest::newRow("numbers and coercions") << textResult(tableText(columns, array(R"([
            ["b1","Acme",0.42,0.3,71,12],
            ["b2","Beta","0.5",null,60.5,12.9],
            ["b3","Gamma",0.1,0.2],
            ["b4","Delta",1,true,{},-3.7],
            ["b5","",0,0,0,1e300],
            [5,"Skipped",0.1,0.1,1,1]
        ])"))) << QByteArray(R"([
            {"brandID":"b1","brandName":"Acme","visibility":0.42,"shareOfVoice":0.3,"sentiment":71,"mentionCount":12,
             "visibilityDelta":null,"shareOfVoiceDelta":null,"sentimentDelta":null},
            {"brandID":"b2","brandName":"Beta","visibility":null,"shareOfVoice":null,"sentiment":60.5,"mentionCount":12,
             "visibilityDelta":null,"shareOfVoiceDelta":null,"sentimentDelta":null},
            {"brandID":"b3","brandName":"Gamma","visibility":0.1,"shareOfVoice":0.2,"sentiment":null,"mentionCount":0,
             "visibilityDelta":null,"shareOfVoiceDelta":null,"sentimentDelta":null},
            {"brandID":"b4","brandName":"Delta","visibility":1,"shareOfVoice":null,"sentiment":null,"mentionCount":-3,
             "visibilityDelta":null,"shareOfVoiceDelta":null,"sentimentDelta":null},
            {"brandID":"b5","brandName":"","visibility":0,"shareOfVoice":0,"sentiment":0,"mentionCount":9223372036854775807,
             "visibilityDelta":null,"shareOfVoiceDelta":null,"sentimentDelta":null}
        ])") << "";
    // Only the id and name columns are required. The second row has a null id and is dropped. The
    // deltas are null here because one table covers one time window; refreshBrandReport fills them
    // by comparing two.
    QTest::newRow("only the required columns")
        << textResult(tableText({"brand_name", "brand_id"}, array(R"([["Acme","b1"],["Beta",null]])")))
        << QByteArray(R"([{"brandID":"b1","brandName":"Acme","visibility":null,"shareOfVoice":null,"sentiment":null,
            "mentionCount":0,"visibilityDelta":null,"shareOfVoiceDelta":null,"sentimentDelta":null}])")
        << "";
    QTest::newRow("no brand_name column") << textResult(tableText({"brand_id", "visibility"}, array("[]")))
                                          << QByteArray() << "Malformed response (missing brand columns)";
    QTest::newRow("empty content") << object(R"({"content":[]})") << QByteArray()
                                   << "Malformed response (unexpected brand_report payload)";
}

void TestPeec::parseBrandReport()
{
    QFETCH(QJsonObject, result);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);
    try {
        const QList<BrandMetrics> brands = vantorel::parseBrandReport(result);
        QVERIFY2(error.isEmpty(), "expected a failure");
        QCOMPARE(jsonList(brands), array(expected));
    } catch (const Error &e) {
        QVERIFY2(sameError(e.description(), error), qPrintable(e.description()));
    }
}

void TestPeec::parseActions_data()
{
    QTest::addColumn<QJsonObject>("result");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<QString>("error");

    // Each field is found under another name: recommendation_id for the id, headline for the
    // title, rationale for the summary, priority for the score and type for the category.
    QTest::newRow("alias columns")
        << textResult(tableText({"recommendation_id", "headline", "rationale", "priority", "type"},
                                array(R"([["r1","Write a comparison page","Competitors rank",0.8,"content"]])")))
        << QByteArray(R"([{"id":"r1","title":"Write a comparison page",
            "summary":"Competitors rank","category":"content","score":0.8}])")
        << "";
    // When several names for a field are present, a fixed preference decides and not the column
    // order: title before name, id before action_id, summary before details, and opportunity_score
    // with 2 before impact with 1.
    QTest::newRow("preferred aliases win")
        << textResult(
               tableText({"name", "action_id", "title", "id", "impact", "opportunity_score", "details", "summary"},
                         array(R"([["from name","a1","from title","i1",1,2,"d","s"]])")))
        << QByteArray(R"([{"id":"i1","title":"from title","summary":"s","category":null,"score":2}])") << "";
    // A missing or empty id is replaced by the row's position in the table, counted from 0. The
    // row at position 1 is dropped for its empty title but still counts, so the next ones become
    // row-2 and row-3. Empty or non-string summaries and the string score "0.7" become null.
    QTest::newRow("positions count skipped rows") << textResult(
                                                         tableText({"id", "title", "summary", "score"}, array(R"([
            ["a0","First","",1],
            ["a1","",null,2],
            [null,"Third",5,"0.7"],
            ["","Fourth","Why",null]
        ])"))) << QByteArray(R"([
            {"id":"a0","title":"First","summary":null,"category":null,"score":1},
            {"id":"row-2","title":"Third","summary":null,"category":null,"score":null},
            {"id":"row-3","title":"Fourth","summary":"Why","category":null,"score":null}
        ])") << "";
    QTest::newRow("short rows") << textResult(tableText({"title", "id", "score"}, array(R"([["Only title"],[]])")))
                                << QByteArray(R"([{"id":"row-0","title":"Only title","summary":null,
            "category":null,"score":null}])")
                                << "";
    // Without a title column no row can have a title, so the list is empty. That is not an error,
    // unlike missing project or brand columns.
    QTest::newRow("no title column") << textResult(tableText({"id", "summary"}, array(R"([["a1","text"]])")))
                                     << QByteArray("[]") << "";
    QTest::newRow("empty content") << object(R"({"content":[]})") << QByteArray()
                                   << "Malformed response (unexpected get_actions payload)";
    QTest::newRow("table without rows") << textResult(R"({"columns":["title"],"rows":null})") << QByteArray()
                                        << "Malformed response (unexpected get_actions payload)";
}

void TestPeec::parseActions()
{
    QFETCH(QJsonObject, result);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);
    try {
        const QList<Action> actions = vantorel::parseActions(result);
        QVERIFY2(error.isEmpty(), "expected a failure");
        QCOMPARE(jsonList(actions), array(expected));
    } catch (const Error &e) {
        QVERIFY2(sameError(e.description(), error), qPrintable(e.description()));
    }
}

void TestPeec::parseTool_data()
{
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<QByteArray>("expected"); // empty: no tool
    // The title comes from the top level; the one inside annotations is not used. The next rows
    // show that it does not serve as a fallback either and the title stays null.
    QTest::newRow("read-only") << QByteArray(R"({"name":"list_projects","title":"List","description":"Lists",
        "annotations":{"readOnlyHint":true,"title":"Other"}})")
                               << QByteArray(R"({"name":"list_projects","title":"List","description":"Lists",
        "readOnly":true})");
    QTest::newRow("no annotations, no description")
        << QByteArray(R"({"name":"delete_project"})")
        << QByteArray(R"({"name":"delete_project","title":null,"description":"","readOnly":false})");
    QTest::newRow("title only in annotations")
        << QByteArray(R"({"name":"t","annotations":{"title":"Annotated","readOnlyHint":false}})")
        << QByteArray(R"({"name":"t","title":null,"description":"","readOnly":false})");
    // Only a real boolean true inside annotations marks a tool as read-only. A string, a hint in
    // the wrong place or no hint at all leaves it as one that may change things.
    QTest::newRow("hint as a string") << QByteArray(R"({"name":"t","annotations":{"readOnlyHint":"true"}})")
                                      << QByteArray(R"({"name":"t","title":null,"description":"","readOnly":false})");
    QTest::newRow("hint outside annotations")
        << QByteArray(R"({"name":"t","readOnlyHint":true,"description":7})")
        << QByteArray(R"({"name":"t","title":null,"description":"","readOnly":false})");
    // Any string is a name, the empty one too (found by fuzzing: the rule is "a string", not "non-empty").
    QTest::newRow("empty name") << QByteArray(R"({"name":""})")
                                << QByteArray(R"({"name":"","title":null,"description":"","readOnly":false})");
    QTest::newRow("no name") << QByteArray(R"({"title":"Nameless"})") << QByteArray();
    QTest::newRow("name not a string") << QByteArray(R"({"name":1})") << QByteArray();
}

void TestPeec::parseTool()
{
    QFETCH(QByteArray, element);
    QFETCH(QByteArray, expected);
    const std::optional<MCPTool> tool = vantorel::parseTool(object(element));
    // An empty `expected` stands for no tool. Checking presence in both directions also catches a
    // tool that is returned although the name was unusable.
    QCOMPARE(tool.has_value(), !expected.isEmpty());
    if (tool)
        QCOMPARE(toJson(*tool), object(expected));
}

// ---------------------------------------------------------------- formatters

void TestPeec::formatters_data()
{
    // One input through every formatter; "none" stands for no text at all.
    QTest::addColumn<QVariant>("value"); // invalid: absent
    QTest::addColumn<QString>("percent");
    QTest::addColumn<QString>("pointsDelta");
    QTest::addColumn<QString>("sentiment");
    QTest::addColumn<QString>("sentimentDelta");
    QTest::addColumn<DeltaSign>("sign");
    QTest::addColumn<DeltaSign>("sentimentSign");
    QTest::addColumn<QString>("score");

    const QString dash = QStringLiteral("\u2014");
    QTest::newRow("absent") << QVariant() << dash << "none" << dash << "none" << DeltaSign::zero << DeltaSign::zero
                            << "none";
    // Shares are scaled by 100, sentiment is not. 0.426 is 43% and +42.6pp, but rounds to 0 as a
    // sentiment value. The sentiment sign follows the rounded value, so it is zero although the
    // plain sign is up.
    QTest::newRow("0.426") << QVariant(0.426) << "43%"
                           << "+42.6pp"
                           << "0"
                           << "+0" << DeltaSign::up << DeltaSign::zero << "43";
    QTest::newRow("0.004") << QVariant(0.004) << "0%"
                           << "+0.4pp"
                           << "0"
                           << "+0" << DeltaSign::up << DeltaSign::zero << "0";
    // The sign is neutral although the text has a plus: the text shows the direction of any value
    // above zero, while the sign needs a change of some size. At 0.004, one row up, it is already
    // up.
    QTest::newRow("0.00005 below the sign threshold") << QVariant(0.00005) << "0%"
                                                      << "+0.0pp"
                                                      << "0"
                                                      << "+0" << DeltaSign::zero << DeltaSign::zero << "0";
    // The percent text drops the minus of a value that rounds to zero, while the two delta texts
    // keep it.
    QTest::newRow("-0.00005") << QVariant(-0.00005) << "0%"
                              << "-0.0pp"
                              << "0"
                              << "-0" << DeltaSign::zero << DeltaSign::zero << "0";
    // Exactly zero gets neither plus nor minus, which sets it apart from a small change that
    // merely rounds to zero.
    QTest::newRow("zero") << QVariant(0.0) << "0%"
                          << "0.0pp"
                          << "0"
                          << "0" << DeltaSign::zero << DeltaSign::zero << "0";
    // A sentiment change shown as "-0" carries the neutral sign.
    QTest::newRow("-0.4 keeps its sign") << QVariant(-0.4) << "-40%"
                                         << "-40.0pp"
                                         << "0"
                                         << "-0" << DeltaSign::down << DeltaSign::zero << "-40";
    // Scaled by 100 this is -1.5, which becomes -2 as a percentage and as a score. The points text
    // has one decimal place and shows -1.5.
    QTest::newRow("-0.015") << QVariant(-0.015) << "-2%"
                            << "-1.5pp"
                            << "0"
                            << "-0" << DeltaSign::down << DeltaSign::zero << "-2";
    QTest::newRow("0.023") << QVariant(0.023) << "2%"
                           << "+2.3pp"
                           << "0"
                           << "+0" << DeltaSign::up << DeltaSign::zero << "2";
    QTest::newRow("0.87 score as fraction") << QVariant(0.87) << "87%"
                                            << "+87.0pp"
                                            << "1"
                                            << "+1" << DeltaSign::up << DeltaSign::up << "87";
    // 1 is the last value taken as a fraction, so it becomes the score 100. Above it the score is
    // used as it is: 3.4 further down gives 3, not 340.
    QTest::newRow("1 is still a fraction") << QVariant(1.0) << "100%"
                                           << "+100.0pp"
                                           << "1"
                                           << "+1" << DeltaSign::up << DeltaSign::up << "100";
    QTest::newRow("87 score as is") << QVariant(87.0) << "8700%"
                                    << "+8700.0pp"
                                    << "87"
                                    << "+87" << DeltaSign::up << DeltaSign::up << "87";
    QTest::newRow("3.4") << QVariant(3.4) << "340%"
                         << "+340.0pp"
                         << "3"
                         << "+3" << DeltaSign::up << DeltaSign::up << "3";
    // The test for a fraction has only an upper bound. A negative value is at most 1 and is scaled
    // as well, so -2.6 gives the score -260.
    QTest::newRow("-2.6") << QVariant(-2.6) << "-260%"
                          << "-260.0pp"
                          << "-3"
                          << "-3" << DeltaSign::down << DeltaSign::down << "-260";
    // Rounded integers take halves away from zero; "%.0f" rounds as printf does.
    QTest::newRow("2.5") << QVariant(2.5) << "250%"
                         << "+250.0pp"
                         << "3"
                         << "+2" << DeltaSign::up << DeltaSign::up << "3";
    QTest::newRow("-2.5") << QVariant(-2.5) << "-250%"
                          << "-250.0pp"
                          << "-3"
                          << "-2" << DeltaSign::down << DeltaSign::down << "-250";
    QTest::newRow("NaN") << QVariant(std::nan("")) << dash << "none" << dash << "none" << DeltaSign::zero
                         << DeltaSign::zero << "none";
    QTest::newRow("infinity") << QVariant(std::numeric_limits<double>::infinity()) << dash << "none" << dash << "none"
                              << DeltaSign::zero << DeltaSign::zero << "none";
    // Too large for a 64-bit integer, so these values cannot pass through an integer conversion.
    // They are written with an exponent instead, 1e+302 after scaling by 100.
    QTest::newRow("1e300 beyond 64-bit integers") << QVariant(1e300) << "1e+302%"
                                                  << "+1e+302pp"
                                                  << "1e+300"
                                                  << "+1e+300" << DeltaSign::up << DeltaSign::up << "1e+300";
    // Scaling by 100 exceeds the range of double and gives infinity, which is treated like a
    // missing value. Sentiment is not scaled and still has a text, and the score is above 1 and
    // stays as it is.
    QTest::newRow("1e308 overflows when scaled") << QVariant(1e308) << dash << "none"
                                                 << "1e+308"
                                                 << "+1e+308" << DeltaSign::up << DeltaSign::up << "1e+308";
}

void TestPeec::formatters()
{
    QFETCH(QVariant, value);
    QFETCH(QString, percent);
    QFETCH(QString, pointsDelta);
    QFETCH(QString, sentiment);
    QFETCH(QString, sentimentDelta);
    QFETCH(DeltaSign, sign);
    QFETCH(DeltaSign, sentimentSign);
    QFETCH(QString, score);

    const std::optional<double> input = value.isValid() ? std::optional(value.toDouble()) : std::nullopt;
    // Three of the formatters return no text at all when there is nothing to show, while
    // percentText and sentimentText always return a string and use the dash. "none" makes the
    // missing text comparable in the table.
    const auto orNone = [](const std::optional<QString> &text) { return text.value_or(QStringLiteral("none")); };
    QCOMPARE(percentText(input), percent);
    QCOMPARE(orNone(pointsDeltaText(input)), pointsDelta);
    QCOMPARE(sentimentText(input), sentiment);
    QCOMPARE(orNone(sentimentDeltaText(input)), sentimentDelta);
    QCOMPARE(deltaSign(input), sign);
    QCOMPARE(sentimentDeltaSign(input), sentimentSign);
    QCOMPARE(orNone(scoreText(input)), score);
}

// ---------------------------------------------------------------- data service

namespace {

// The columns are fixed, so each row has to list id, name, visibility, share of voice, sentiment
// and mention count in this order.
QString brandTable(const QByteArray &rows)
{
    return tableText({"brand_id", "brand_name", "visibility", "share_of_voice", "sentiment", "mention_count"},
                     array(rows));
}

// 20:00 on 17 June 2025 at UTC-8, which is already 18 June in UTC.
QDateTime eveningInCalifornia() { return QDateTime(QDate(2025, 6, 17), QTime(20, 0), Qt::OffsetFromUTC, -8 * 3600); }

} // namespace

void TestPeec::brandReportWindowsAndDeltas()
{
    ScriptedServer server;
    serveMcp(server, [](const QString &, const QJsonObject &params) {
        const QString start = params.value("arguments").toObject().value("start_date").toString();
        // The two windows are told apart by their start date alone: 11 June is the current week,
        // any other start gets the previous one.
        if (start == QLatin1String("2025-06-11"))
            return rpcResult(textResult(brandTable(R"([
                ["acme","Acme",0.5,0.25,70,10],
                ["new","Newcomer",0.1,0.05,50,2],
                ["beta","Beta",0.3,null,40,4]
            ])")));
        // The earlier week holds a brand that has since gone, and a second row for acme with
        // zeros. If the last match were used, the visibility delta would be 0.5 instead of 0.1.
        return rpcResult(textResult(brandTable(R"([
            ["gone","Gone",0.9,0.9,90,9],
            ["acme","Acme",0.4,0.5,null,99],
            ["beta","Beta",0.35,0.1,42,1],
            ["acme","Acme again",0,0,0,0]
        ])")));
    });
    // Counts how often the client asks for the time. Both windows have to come from one reading;
    // with two, a refresh across midnight could leave a gap or an overlap between them.
    int clockReadings = 0;
    PeecMCP mcp(fixedToken(), server.url("/mcp"), [&] {
        ++clockReadings;
        return eveningInCalifornia();
    });
    QSignalSpy loading(&mcp, &PeecMCP::isLoadingMetricsChanged);
    QSignalSpy published(&mcp, &PeecMCP::brandReportChanged);
    LogCapture logs;

    QVERIFY(run([&] { return mcp.refreshBrandReport("or_1"); }));

    QCOMPARE(clockReadings, 1);
    QCOMPARE(server.requests().size(), 3);
    // The end is 18 June, the date in UTC, although the clock given to the client still shows the
    // 17th. The start lies seven days earlier, on the 11th.
    QCOMPARE(requestBody(server, 1).value("params").toObject(),
             object(R"({"name":"get_brand_report","arguments":{"project_id":"or_1",
                 "start_date":"2025-06-11","end_date":"2025-06-18"}})"));
    // The previous window ends on the day the current one starts and is just as long, from 4 to 11
    // June.
    QCOMPARE(requestBody(server, 2).value("params").toObject(),
             object(R"({"name":"get_brand_report","arguments":{"project_id":"or_1",
                 "start_date":"2025-06-04","end_date":"2025-06-11"}})"));

    QVERIFY(mcp.brandReport());
    const BrandReport &report = *mcp.brandReport();
    QCOMPARE(report.projectID, QStringLiteral("or_1"));
    QCOMPARE(report.startDate, QStringLiteral("2025-06-11"));
    QCOMPARE(report.endDate, QStringLiteral("2025-06-18"));
    // The brands and their order come from the current week. "gone" exists only in the previous
    // one and does not appear.
    QCOMPARE(report.brands.size(), 3);
    // Differences in the values' own units, against the first previous brand
    // with the same id; missing on either side gives no delta.
    const BrandMetrics &acme = report.brands.at(0);
    // The count is the current week's 10, not the 99 of the week before.
    QCOMPARE(acme.mentionCount, qint64(10));
    // 0.5 minus 0.4 is not exactly 0.1 in binary, hence the fuzzy comparison. The share of voice
    // goes from 0.5 to 0.25, and the sentiment has no previous value to compare with.
    QVERIFY(acme.visibilityDelta && qFuzzyCompare(*acme.visibilityDelta, 0.1));
    QVERIFY(acme.shareOfVoiceDelta && qFuzzyCompare(*acme.shareOfVoiceDelta, -0.25));
    QVERIFY(!acme.sentimentDelta);
    const BrandMetrics &newcomer = report.brands.at(1);
    QCOMPARE(newcomer.brandID, QStringLiteral("new"));
    QVERIFY(!newcomer.visibilityDelta && !newcomer.shareOfVoiceDelta && !newcomer.sentimentDelta);
    const BrandMetrics &beta = report.brands.at(2);
    QVERIFY(beta.visibilityDelta && qFuzzyCompare(*beta.visibilityDelta, -0.05));
    QVERIFY(!beta.shareOfVoiceDelta);
    QVERIFY(beta.sentimentDelta == -2.0);

    // One change to loading and one back. The report itself is announced once, after both windows
    // have been read, so listeners do not see a report without its deltas.
    QCOMPARE(loading.size(), 2);
    QVERIFY(!mcp.isLoadingMetrics());
    QCOMPARE(published.size(), 1);
    QVERIFY(!mcp.lastError());
    QVERIFY(logs.has(LogLevel::Info, "fetched brand report — 3 brands with deltas"));
    QVERIFY(mcp.property("brandReport").value<BrandReport>() == report);
}

void TestPeec::failedWindowPublishesNothing_data()
{
    QTest::addColumn<QString>("failingStart"); // the window whose answer is bad
    QTest::addColumn<QByteArray>("badBody");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");
    QTest::newRow("previous window HTTP error")
        << "2025-06-04" << QByteArray("overloaded") << 503 << "HTTP 503: overloaded";
    // The answer arrives with status 200 and only its table is unusable. A failure while reading
    // has to stop the report just as a failed request does.
    QTest::newRow("previous window unreadable")
        << "2025-06-04" << compact(QJsonObject{{"result", textResult(tableText({"brand"}, {}))}}) << 200
        << "Malformed response (missing brand columns)";
    QTest::newRow("current window rpc error")
        << "2025-06-11" << QByteArray(R"({"error":{"code":-32602,"message":"bad project"}})") << 200
        << "MCP error: bad project";
}

void TestPeec::failedWindowPublishesNothing()
{
    QFETCH(QString, failingStart);
    QFETCH(QByteArray, badBody);
    QFETCH(int, status);
    QFETCH(QString, error);

    ScriptedServer server;
    bool failNow = false;
    serveMcp(server, [&](const QString &, const QJsonObject &params) {
        const QString start = params.value("arguments").toObject().value("start_date").toString();
        // Until failNow is set both windows are answered well, so the first refresh publishes a
        // report that the second must leave alone. Afterwards the window named by the row is the
        // bad one.
        if (failNow && start == failingStart)
            return jsonAnswer(badBody, status);
        return rpcResult(textResult(brandTable(R"([["acme","Acme",0.5,0.25,70,10]])")));
    });
    PeecMCP mcp(fixedToken(), server.url("/mcp"), [] { return eveningInCalifornia(); });
    QVERIFY(run([&] { return mcp.refreshBrandReport("or_1"); }));
    QVERIFY(mcp.brandReport());
    const BrandReport before = *mcp.brandReport();

    failNow = true;
    QSignalSpy published(&mcp, &PeecMCP::brandReportChanged);
    LogCapture logs;
    QVERIFY(run([&] { return mcp.refreshBrandReport("or_2"); }));
    QCOMPARE(mcp.lastError().value_or(QString()), error);
    QVERIFY(mcp.brandReport() == before); // still the other project's report
    QCOMPARE(published.size(), 0);
    QVERIFY(!mcp.isLoadingMetrics());
    // The log names the operation that failed but hides the error text, which the client does
    // offer through lastError.
    QVERIFY(logs.has(LogLevel::Error, "refreshBrandReport failed — <private>"));
}

void TestPeec::actionsEmptiedOrKept_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<QString>("logFormat");
    QTest::addColumn<bool>("payloadLogged");

    const QString previousError = QStringLiteral("HTTP 500: earlier failure");
    // A successful refresh of the actions does not clear an earlier error. refreshProjects does,
    // as toolsProjectsAndReset checks.
    QTest::newRow("readable answer replaces, lastError kept")
        << compact(QJsonObject{{"result", textResult(tableText({"title"}, array(R"([["New one"]])")))}}) << 200
        << QStringList{"New one"} << previousError << "fetched %{public}ld actions" << true;
    // The call worked but its table cannot be read: the list is emptied, and the problem goes to
    // the log and not to lastError. The text had arrived, so the payload was logged before parsing
    // failed.
    QTest::newRow("unreadable table empties, lastError kept")
        << compact(QJsonObject{{"result", textResult(R"({"columns":"title"})")}}) << 200 << QStringList{}
        << previousError << "parseActions failed — %{private}s" << true;
    // Without a text element there is no payload to log, but the list is emptied just the same.
    QTest::newRow("empty content empties, lastError kept")
        << QByteArray(R"({"result":{"content":[]}})") << 200 << QStringList{} << previousError
        << "parseActions failed — %{private}s" << false;
    // When the call itself fails there is no new answer, so the old actions stay and lastError
    // takes the new message.
    QTest::newRow("failed call keeps actions")
        << QByteArray("gateway") << 502 << QStringList{"Old one", "Old two"} << "HTTP 502: gateway"
        << "refreshActions failed — %{private}s" << false;
    QTest::newRow("rpc error keeps actions") << QByteArray(R"({"error":{"message":"denied"}})") << 200
                                             << QStringList{"Old one", "Old two"} << "MCP error: denied"
                                             << "refreshActions failed — %{private}s" << false;
}

void TestPeec::actionsEmptiedOrKept()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QStringList, titles);
    QFETCH(QString, lastError);
    QFETCH(QString, logFormat);
    QFETCH(bool, payloadLogged);

    ScriptedServer server;
    int actionCalls = 0;
    serveMcp(server, [&](const QString &, const QJsonObject &params) {
        const QString tool = params.value("name").toString();
        // This tool always fails, which gives the test a way to put a known message into lastError
        // without touching the actions.
        if (tool == QLatin1String("list_projects"))
            return jsonAnswer("earlier failure", 500);
        // The first call fills the list with two actions; the following ones return the row's
        // answer. The old titles are needed to tell a kept list from an emptied one.
        if (++actionCalls == 1)
            return rpcResult(textResult(tableText({"title", "id"}, array(R"([["Old one","a1"],["Old two","a2"]])"))));
        return jsonAnswer(answer, status);
    });
    PeecMCP mcp(fixedToken(), server.url("/mcp"), [] { return eveningInCalifornia(); });
    QVERIFY(run([&] { return mcp.refreshActions("or_1"); }));
    QCOMPARE(mcp.actions().size(), 2);
    QVERIFY(run([&] { return mcp.refreshProjects(); }));
    QCOMPARE(mcp.lastError().value_or(QString()), QStringLiteral("HTTP 500: earlier failure"));

    // The capture starts after the preparation, so the payload logged by the first refresh cannot
    // satisfy the check for the second.
    LogCapture logs;
    QSignalSpy loading(&mcp, &PeecMCP::isLoadingActionsChanged);
    QVERIFY(run([&] { return mcp.refreshActions("or_1"); }));
    QStringList actual;
    for (const Action &action : mcp.actions())
        actual.append(action.title);
    QCOMPARE(actual, titles);
    QCOMPARE(mcp.lastError().value_or(QString()), lastError);
    QCOMPARE(loading.size(), 2);
    QVERIFY(!mcp.isLoadingActions());
    // The format is compared and not the message, because it still shows which arguments are
    // marked public and which private.
    QVERIFY(std::any_of(logs.records.begin(), logs.records.end(),
                        [&](const LogRecord &r) { return r.format == logFormat; }));
    // The answer's text is logged (privately) before it is parsed.
    QCOMPARE(std::any_of(logs.records.begin(), logs.records.end(),
                         [](const LogRecord &r) {
                             return r.level == LogLevel::Debug && r.message == "get_actions payload — <private>";
                         }),
             payloadLogged);
    QCOMPARE(requestBody(server, server.requests().size() - 1).value("params").toObject(),
             object(R"({"name":"get_actions","arguments":{"project_id":"or_1",
                 "start_date":"2025-06-11","end_date":"2025-06-18"}})"));
}

void TestPeec::toolsProjectsAndReset()
{
    ScriptedServer server;
    bool brokenTools = false;
    serveMcp(server, [&](const QString &method, const QJsonObject &params) {
        if (method == QLatin1String("tools/list")) {
            // The entry "b" is not an object, and that rejects the whole list. An object without a
            // name, as in the good answer below, is merely skipped.
            if (brokenTools)
                return rpcResult(object(R"({"tools":[{"name":"a"},"b"]})"));
            return rpcResult(object(R"({"tools":[
                {"name":"list_projects","annotations":{"readOnlyHint":true}},
                {"description":"nameless"},
                {"name":"delete_project","description":"Deletes"}]})"));
        }
        const QString tool = params.value("name").toString();
        if (tool == QLatin1String("list_projects"))
            return rpcResult(textResult(tableText({"id", "name", "status"}, array(R"([["or_1","A","active"]])"))));
        if (tool == QLatin1String("get_actions"))
            return rpcResult(textResult(tableText({"title"}, array(R"([["Do"]])"))));
        return rpcResult(textResult(brandTable(R"([["acme","Acme",0.5,0.25,70,10]])")));
    });
    PeecMCP mcp(fixedToken(), server.url("/mcp"), [] { return eveningInCalifornia(); });
    QSignalSpy loading(&mcp, &PeecMCP::isLoadingChanged);
    QSignalSpy toolsChanged(&mcp, &PeecMCP::toolsChanged);
    LogCapture logs;

    QVERIFY(run([&] { return mcp.refreshTools(); }));
    QCOMPARE(mcp.tools().size(), 2);
    QVERIFY(mcp.tools().at(0).readOnly);
    QCOMPARE(mcp.tools().at(1).name, QStringLiteral("delete_project"));
    QVERIFY(!mcp.tools().at(1).readOnly);
    QVERIFY(logs.has(LogLevel::Info, "fetched 2 tools"));
    QCOMPARE(requestBody(server, 1).value("params").toObject(), QJsonObject());

    brokenTools = true;
    QVERIFY(run([&] { return mcp.refreshTools(); }));
    QCOMPARE(mcp.lastError().value_or(QString()), QStringLiteral("Malformed response (tools array missing)"));
    // The failed refresh kept the earlier list: two tools, since the nameless entry was not
    // counted.
    QCOMPARE(mcp.tools().size(), 2);
    QVERIFY(logs.has(LogLevel::Error, "refreshTools failed — <private>"));

    QVERIFY(run([&] { return mcp.refreshProjects(); }));
    QCOMPARE(jsonList(mcp.projects()), array(R"([{"id":"or_1","name":"A","status":"active"}])"));
    QVERIFY(!mcp.lastError()); // a successful refresh clears it
    QVERIFY(logs.has(LogLevel::Info, "fetched 1 projects"));
    // Three refreshes so far, two for tools and one for projects, each switching loading on and
    // off. The failed one counts too, so loading also ends after an error.
    QCOMPARE(loading.size(), 6);
    // Announced once, by the first refresh. The failed one changed nothing and sent no signal.
    QCOMPARE(toolsChanged.size(), 1);
    QCOMPARE(mcp.property("projects").toList().value(0).value<Project>().id, QStringLiteral("or_1"));

    // Fills the report and the actions as well, so that the reset below has something to clear in
    // each part of the state.
    QVERIFY(run([&] { return mcp.refreshBrandReport("or_1"); }));
    QVERIFY(run([&] { return mcp.refreshActions("or_1"); }));
    QVERIFY(mcp.brandReport() && !mcp.actions().isEmpty() && mcp.initialized());
    const qint64 nextID = mcp.nextID();

    QSignalSpy projectsChanged(&mcp, &PeecMCP::projectsChanged);
    mcp.reset();
    QVERIFY(mcp.tools().isEmpty() && mcp.projects().isEmpty() && mcp.actions().isEmpty());
    QVERIFY(!mcp.brandReport() && !mcp.lastError() && !mcp.initialized());
    // The id counter survives a reset, so an answer that belongs to an earlier request cannot
    // match a new one.
    QCOMPARE(mcp.nextID(), nextID);
    // With no report the property is a null variant and not an empty BrandReport, so a reader of
    // the property can tell the two apart.
    QVERIFY(mcp.property("brandReport").isNull());
    QCOMPARE(projectsChanged.size(), 1);
}

void TestPeec::emptyProjectIdSendsNothing()
{
    ScriptedServer server;
    PeecMCP mcp(fixedToken(), server.url("/mcp"));
    QSignalSpy metrics(&mcp, &PeecMCP::isLoadingMetricsChanged);
    QSignalSpy actions(&mcp, &PeecMCP::isLoadingActionsChanged);
    QVERIFY(run([&] { return mcp.refreshBrandReport(QString()); }));
    QVERIFY(run([&] { return mcp.refreshActions(QString()); }));
    // An empty project id ends the refresh before a token or a handshake is needed. The loading
    // flags do not change either, as the two signal counts below confirm.
    QVERIFY(server.requests().isEmpty());
    QCOMPARE(metrics.size() + actions.size(), 0);
}

// Creates a QCoreApplication without a GUI, whose event loop the network calls, coroutines and
// QTRY checks depend on. The moc file included below is needed because the Q_OBJECT class is
// defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestPeec)
#include "test_peec.moc"
