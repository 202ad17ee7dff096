// The vantorel executable's command line, run as a real process.
#include "support/scripted_server.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace vantorel::test;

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
    struct Result {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    Result run(const QStringList &args, const QByteArray &input = {});
    std::unique_ptr<QTemporaryDir> m_home;
    QProcessEnvironment m_env;
};

void TestCli::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    m_env.insert(QStringLiteral("VANTOREL_KEYCHAIN"), QStringLiteral("memory"));
}

TestCli::Result TestCli::run(const QStringList &args, const QByteArray &input)
{
    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), args);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30'000))
        process.kill();
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

void TestCli::exitStatuses_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("stdoutContains");
    QTest::addColumn<QByteArray>("stderrContains");
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("Usage: vantorel") << QByteArray();
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("vantorel ") << QByteArray();
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2 << QByteArray()
                                     << QByteArray("unknown command 'frobnicate'");
    QTest::newRow("settings without action") << QStringList{"settings"} << 2 << QByteArray() << QByteArray("Usage");
    QTest::newRow("unknown setting") << QStringList{"settings", "get", "nope"} << 2 << QByteArray()
                                     << QByteArray("unknown key nope");
    QTest::newRow("secret via settings refused")
        << QStringList{"settings", "set", "anthropic.api_key", "sk"} << 2 << QByteArray() << QByteArray("is a secret");
    QTest::newRow("secret value on command line refused")
        << QStringList{"secret", "set", "anthropic.api_key", "sk-visible"} << 2 << QByteArray() << QByteArray("usage");
    QTest::newRow("ask without text") << QStringList{"ask"} << 2 << QByteArray() << QByteArray("ask needs");
}

void TestCli::exitStatuses()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, stdoutContains);
    QFETCH(QByteArray, stderrContains);
    const Result result = run(args);
    QCOMPARE(result.status, status);
    QVERIFY2(result.out.contains(stdoutContains), result.out.constData());
    QVERIFY2(result.err.contains(stderrContains), result.err.constData());
}

void TestCli::settingsRoundTrip()
{
    QCOMPARE(run({"settings", "get", "llm.provider"}).status, 1);
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);
    QCOMPARE(run({"settings", "get", "llm.provider"}).out, QByteArray("anthropic\n"));
    QCOMPARE(run({"settings", "unset", "llm.provider"}).status, 0);
    QCOMPARE(run({"settings", "get", "llm.provider"}).status, 1);
}

void TestCli::secretIsReadFromStandardInput()
{
    // The in-memory keychain lives for one process: what matters here is that
    // the value never reaches the settings file and the command succeeds.
    const Result result = run({"secret", "set", "anthropic.api_key"}, "sk-from-stdin\n");
    QCOMPARE(result.status, 0);
    QFile settings(m_home->filePath(QStringLiteral("config/Vantorel/settings.conf")));
    if (settings.open(QIODevice::ReadOnly))
        QVERIFY(!settings.readAll().contains("sk-from-stdin"));
    QCOMPARE(run({"secret", "delete", "peec.access_token"}).status, 0);
}

void TestCli::askStreamsTheReply()
{
    ScriptedServer server;
    server.enqueue(ScriptedResponse::streamed(
        200, "text/event-stream",
        {"event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
         "\"text\":\"Visibility \"}}\n\n",
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"is up.\"}}\n\n",
         "data: {\"type\":\"message_stop\"}\n\n"},
        20));
    m_env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), server.url(QStringLiteral("/v1/messages")).toString());
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);

    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), {"ask", "How", "are", "we?"});
    // The server lives in this process: keep the loop running while the child waits on it.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("Visibility is up.\n"));
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(server.requests().at(0).body.contains("\"content\":\"How are we?\""));
}

void TestCli::askReportsStreamErrors()
{
    ScriptedServer server;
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
    server.enqueue(ScriptedResponse::full(400, "application/json",
                                          R"({"error":{"message":"bad\u001b]0;owned\u0007 key"}})"));
    m_env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), server.url(QStringLiteral("/v1/messages")).toString());
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);

    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), {"ask", "hi"});
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), QStringLiteral("Up\u241b[2J\nnext \ufffdline\n"));

    process.start(QStringLiteral(VANTOREL_BINARY), {"ask", "hi"});
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             QStringLiteral("Error: Anthropic HTTP 400: bad\u241b]0;owned\u2407 key\n"));
}

void TestCli::secretThatCannotBeStoredFails()
{
    // No Secret Service answers on this bus: nothing is stored, and the
    // command says so instead of succeeding.
    m_env.remove(QStringLiteral("VANTOREL_KEYCHAIN"));
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                 QStringLiteral("unix:path=") + m_home->filePath(QStringLiteral("no-bus")));
    const Result result = run({"secret", "set", "anthropic.api_key"}, "sk-from-stdin\n");
    QCOMPARE(result.status, 1);
    QVERIFY2(result.err.contains("Could not save anthropic.api_key in the Secret Service: "), result.err.constData());
    QVERIFY(!result.err.contains("sk-from-stdin"));
}

QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
