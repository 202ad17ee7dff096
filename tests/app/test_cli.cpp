// The vantorel executable's command line, run as a real process.
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QFile>
#include <QStandardPaths>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace vantorel::test;

// Each test starts the built program as a child process and judges it by exit status and output.
// init() runs before each test function and each data row, so settings written by one do not reach
// the next. Tests change m_env before they start a child, since a process gets its environment
// when it starts.
class TestCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void exitStatuses_data();
    void exitStatuses();
    void settingsRoundTrip();
    void secretIsReadFromStandardInput();
    void askStreamsTheReply();
    void askReportsStreamErrors();
    void serverTextCannotDriveTheTerminal();
    void secretThatCannotBeStoredFails();

private:
    // What a finished child left behind: its exit status and both output streams, kept apart so
    // that a test can tell on which one a text appeared.
    struct Result {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    // Blocks until the child ends, without running this process's event loop. It therefore suits
    // only commands that need no answer from a ScriptedServer in the test.
    Result run(const QStringList &args, const QByteArray &input = {});
    std::unique_ptr<QTemporaryDir> m_home;
    QProcessEnvironment m_env;
};

void TestCli::init()
{
    // Replacing the pointer deletes the previous test's folder with all its files.
    m_home = std::make_unique<QTemporaryDir>();
    m_env = QProcessEnvironment::systemEnvironment();
    // Both folders lie in the temporary home, so the user's own settings and data are neither read
    // nor changed.
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    // Keeps the desktop's Secret Service out of the tests; the two that need it remove the
    // variable again.
    m_env.insert(QStringLiteral("VANTOREL_KEYCHAIN"), QStringLiteral("memory"));
}

TestCli::Result TestCli::run(const QStringList &args, const QByteArray &input)
{
    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), args);
    process.write(input);
    // Gives the child its end of file. A command that reads standard input to the end would
    // otherwise wait for more until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(30'000))
        process.kill();
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

void TestCli::exitStatuses_data()
{
    // An empty expectation means the stream must stay empty.
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("stdoutContains");
    QTest::addColumn<QByteArray>("stderrContains");
    // Help and version are results: they go to standard output with status 0. The mistakes further
    // down go to standard error with status 2 and must leave standard output empty, so that a
    // script reading it gets no message as data.
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("Usage: vantorel") << QByteArray();
    QTest::newRow("help lists the exit statuses")
        << QStringList{"--help"} << 0 << QByteArray("Exit status: 0 done, 1 failed, 2 usage error, 3 the selected")
        << QByteArray();
    QTest::newRow("help lists every setting")
        << QStringList{"--help"} << 0 << QByteArray("ondevice.endpoint, ondevice.model") << QByteArray();
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("vantorel ") << QByteArray();
    QTest::newRow("help of one command")
        << QStringList{"report", "--help"} << 0 << QByteArray("vantorel report [--project ID] [--json]")
        << QByteArray();
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2 << QByteArray()
                                     << QByteArray("unknown command 'frobnicate'");
    QTest::newRow("argument of a command that takes none")
        << QStringList{"status", "x"} << 2 << QByteArray() << QByteArray("vantorel status: unexpected argument 'x'");
    QTest::newRow("unknown option of a command")
        << QStringList{"projects", "--nope"} << 2 << QByteArray() << QByteArray("vantorel projects: Unknown option");
    QTest::newRow("option value missing")
        << QStringList{"report", "--project"} << 2 << QByteArray() << QByteArray("vantorel report: Missing value");
    QTest::newRow("settings without action") << QStringList{"settings"} << 2 << QByteArray()
                                             << QByteArray("settings needs get, set or unset");
    QTest::newRow("unknown setting") << QStringList{"settings", "get", "nope"} << 2 << QByteArray()
                                     << QByteArray("unknown key nope");
    // Settings are kept in a plain file, so a key that names a secret is turned away here whatever
    // its value.
    QTest::newRow("secret via settings refused")
        << QStringList{"settings", "set", "anthropic.api_key", "sk"} << 2 << QByteArray() << QByteArray("is a secret");
    // Arguments show up in process listings and shell history, so a value given there is refused.
    // exitStatuses() looks for this same value in the error output.
    QTest::newRow("secret value on command line refused")
        << QStringList{"secret", "set", "anthropic.api_key", "sk-visible"} << 2 << QByteArray()
        << QByteArray("the value is read from standard input");
    QTest::newRow("ask without text") << QStringList{"ask"} << 2 << QByteArray() << QByteArray("ask needs");
    QTest::newRow("policy with a bad value")
        << QStringList{"policy", "set", "get_actions", "sometimes"} << 2 << QByteArray()
        << QByteArray("policy must be allow, ask or block, not 'sometimes'");
}

void TestCli::exitStatuses()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, stdoutContains);
    QFETCH(QByteArray, stderrContains);
    const Result result = run(args);
    QCOMPARE(result.status, status);
    // Each byte array contains the empty one, so contains() alone would accept any output; an
    // empty expectation needs a check of its own.
    if (stdoutContains.isEmpty())
        QVERIFY2(result.out.isEmpty(), result.out.constData());
    else
        QVERIFY2(result.out.contains(stdoutContains), result.out.constData());
    if (stderrContains.isEmpty())
        QVERIFY2(result.err.isEmpty(), result.err.constData());
    else
        QVERIFY2(result.err.contains(stderrContains), result.err.constData());
    // Checked for each row, but it matters for the one that passes this value: the refusal must
    // not repeat it.
    QVERIFY(!result.err.contains("sk-visible"));
}

void TestCli::settingsRoundTrip()
{
    // Each run() is a new process, so a value that is read back must have been stored on disk.
    // Reading a known key that is not set is a failure, status 1, and not a usage error, status 2
    // like the unknown key above.
    QCOMPARE(run({"settings", "get", "llm.provider"}).status, 1);
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);
    QCOMPARE(run({"settings", "get", "llm.provider"}).out, QByteArray("anthropic\n"));
    QCOMPARE(run({"settings", "unset", "llm.provider"}).status, 0);
    QCOMPARE(run({"settings", "get", "llm.provider"}).status, 1);
}

void TestCli::secretIsReadFromStandardInput()
{
    // Through the test session's real Secret Service, so the stored item can be seen.
    VANTOREL_REQUIRE_PEER(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
                              !QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty(),
                          QStringLiteral("needs the test session's Secret Service and secret-tool"));
    m_env.remove(QStringLiteral("VANTOREL_KEYCHAIN"));
    // Asks the service through another program, independently of the one under test. Without a
    // matching item nothing is printed, which is what the last check expects.
    auto lookup = [this] {
        QProcess tool;
        tool.setProcessEnvironment(m_env);
        tool.start(QStringLiteral("secret-tool"),
                   {"lookup", "service", "app.vantorel.Vantorel", "account", "anthropic.api_key"});
        tool.waitForFinished(10'000);
        return tool.readAllStandardOutput();
    };
    // The spaces in front and the line feed behind are there to be trimmed.
    const Result result = run({"secret", "set", "anthropic.api_key"}, "  sk-from-stdin\n");
    QCOMPARE(result.status, 0);
    QVERIFY(result.out.isEmpty());
    QVERIFY(!result.err.contains("sk-from-stdin"));
    QCOMPARE(lookup(), QByteArray("sk-from-stdin")); // trimmed, without the line feed
    QFile settings(m_home->filePath(QStringLiteral("config/Vantorel/settings.conf")));
    // If there is no settings file, the secret cannot be in it, so a failed open also passes.
    if (settings.open(QIODevice::ReadOnly))
        QVERIFY(!settings.readAll().contains("sk-from-stdin"));

    // Also needed as cleanup: the item lives in the session's service and would outlast the
    // temporary home.
    QCOMPARE(run({"secret", "delete", "anthropic.api_key"}).status, 0);
    QCOMPARE(lookup(), QByteArray());
}

void TestCli::askStreamsTheReply()
{
    ScriptedServer server;
    // The text is split over two deltas, the first with an event line and the second without, so
    // both forms must be understood. "Visibility " and "is up." join to the one line expected
    // below, and the command adds the line feed.
    server.enqueue(ScriptedResponse::streamed(
        200, "text/event-stream",
        {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
         "\"text\":\"Visibility \"}}\n\n",
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"is up.\"}}\n\n",
         "data: {\"type\":\"message_stop\"}\n\n"},
        20));
    m_env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), server.url(QStringLiteral("/v1/messages")).toString());
    // run() stops the event loop while it waits, which does no harm here because storing a setting
    // asks nothing of the server.
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);

    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), {"ask", "How", "are", "we?"});
    // The server lives in this process: keep the loop running while the child waits on it.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("Visibility is up.\n"));
    QCOMPARE(server.requests().size(), 1);
    // The three words arrive as separate arguments and must reach the provider as one message,
    // joined by single spaces.
    QVERIFY(server.requests().at(0).body.contains("\"content\":\"How are we?\""));
}

void TestCli::askReportsStreamErrors()
{
    ScriptedServer server;
    // The command has to take the message out of the nested error object. The usage was right, so
    // the status is 1.
    server.enqueue(ScriptedResponse::full(401, "application/json",
                                          R"({"type":"error","error":{"type":"authentication_error",)"
                                          R"("message":"invalid x-api-key"}})"));
    m_env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), server.url(QStringLiteral("/v1/messages")).toString());
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);

    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), {"ask", "hi"});
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(process.readAllStandardError(), QByteArray("Error: Anthropic HTTP 401: invalid x-api-key\n"));
}

void TestCli::serverTextCannotDriveTheTerminal()
{
    ScriptedServer server;
    // A reply that would clear the screen and flip the text direction, then
    // an error message that would retitle the terminal.
    server.enqueue(ScriptedResponse::streamed(
        200, "text/event-stream",
        {"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
         "\"text\":\"Up\\u001b[2J\\nnext \\u202eline\"}}\n\n",
         "data: {\"type\":\"message_stop\"}\n\n"}));
    // Answers are served in the order they were queued: this one goes to the second ask below.
    server.enqueue(ScriptedResponse::full(400, "application/json",
                                          R"({"error":{"message":"bad\u001b]0;owned\u0007 key"}})"));
    m_env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), server.url(QStringLiteral("/v1/messages")).toString());
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);

    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), {"ask", "hi"});
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 0);
    // The escape character U+001B comes out as its visible symbol U+241B and the direction
    // override U+202E as U+FFFD, while the line feed within the reply is kept.
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), QStringLiteral("Up\u241b[2J\nnext \ufffdline\n"));

    // A QProcess can be started again once the earlier child has ended.
    process.start(QStringLiteral(VANTOREL_BINARY), {"ask", "hi"});
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 1);
    // Errors get the same treatment: escape and bell, U+0007, appear as U+241B and U+2407, so the
    // title sequence is printed instead of obeyed.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             QStringLiteral("Error: Anthropic HTTP 400: bad\u241b]0;owned\u2407 key\n"));
}

void TestCli::secretThatCannotBeStoredFails()
{
    // No Secret Service answers on this bus: nothing is stored, and the
    // command says so instead of succeeding.
    m_env.remove(QStringLiteral("VANTOREL_KEYCHAIN"));
    // The path lies in the new home, where nothing has made a socket, so connecting fails.
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                 QStringLiteral("unix:path=") + m_home->filePath(QStringLiteral("no-bus")));
    const Result result = run({"secret", "set", "anthropic.api_key"}, "sk-from-stdin\n");
    QCOMPARE(result.status, 1);
    // Only the start is compared, because the reason that follows comes from the D-Bus side.
    QVERIFY2(result.err.contains("Could not save anthropic.api_key in the Secret Service: "), result.err.constData());
    QVERIFY(!result.err.contains("sk-from-stdin"));
}

// No window system is needed, but there must be an application object, as ScriptedServer depends
// on the event loop.
QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
