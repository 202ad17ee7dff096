// The vantorel executable's command line, run as a real process.
#include "conversation/provider_factory.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace vantorel::test;

// Starts the built program once per command and checks its exit status, its standard output and
// its standard error. QtTest calls init before every test function and every data row, so each
// starts with an empty home and a new environment; within one test, later processes see what
// earlier ones stored there. Tests that need a reply point the program at a ScriptedServer living
// in this process, and these have to keep the event loop turning while the child runs.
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
    void askContinueAnswersInsideTheThread();
    void askContinueNeedsAProject();
    void serverTextCannotDriveTheTerminal();
    void secretThatCannotBeStoredFails();
    void helpAtEveryLevel_data();
    void helpAtEveryLevel();
    void typos_data();
    void typos();
    void invalidValues_data();
    void invalidValues();
    void settingsGetShowsTheDefault();
    void completion_data();
    void completion();
    void askReadsStandardInput_data();
    void askReadsStandardInput();
    void tableKeepsLeadingColumns();
    void firstRunNamesTheNextStep();

private:
    // What one finished process left behind. The -1 marks a result not filled in, as the program's
    // own statuses run from 0 to 3.
    struct Result {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    Result run(const QStringList &args, const QByteArray &input = {});
    // The command table, as the completion script holds it ("chat show", ...).
    static QStringList commandNames();
    // What a shell offers after the words (the last one is being typed).
    static QStringList complete(const QString &shell, const QStringList &words);
    std::unique_ptr<QTemporaryDir> m_home;
    // A test may add or remove variables, since init builds this anew. The static helpers
    // commandNames and complete do not use it.
    QProcessEnvironment m_env;
};

void TestCli::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    m_env = QProcessEnvironment::systemEnvironment();
    // Settings and data go below the temporary home, so the tests neither read nor change those of
    // the user who runs them.
    m_env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    m_env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    // The two tests that deal with the Secret Service itself take this variable out again.
    m_env.insert(QStringLiteral("VANTOREL_KEYCHAIN"), QStringLiteral("memory"));
    QDir(m_home->path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(m_home->filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home->filePath(QStringLiteral("runtime")));
}

// Runs one command to its end and returns its output. waitForFinished does not turn this process's
// event loop, so a ScriptedServer cannot answer in the meantime: commands that call the server
// must be started another way. A child still running after 30 seconds is killed.
TestCli::Result TestCli::run(const QStringList &args, const QByteArray &input)
{
    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), args);
    process.write(input);
    // Closing the pipe gives the child an end of file, even when the input is empty; a command
    // that reads standard input would otherwise wait until the time limit.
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
    QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("Usage: vantorel") << QByteArray();
    QTest::newRow("help lists the exit statuses")
        << QStringList{"--help"} << 0 << QByteArray("Exit status: 0 done, 1 failed, 2 usage error, 3 the selected")
        << QByteArray();
    QTest::newRow("help lists every setting")
        << QStringList{"--help"} << 0 << QByteArray("ondevice.endpoint, ondevice.model") << QByteArray();
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("vantorel ") << QByteArray();
    QTest::newRow("help of one command") << QStringList{"report", "--help"} << 0
                                         << QByteArray("vantorel report [--project ID] [--json]") << QByteArray();
    QTest::newRow("unknown command") << QStringList{"frobnicate"} << 2 << QByteArray()
                                     << QByteArray("unknown command 'frobnicate'");
    QTest::newRow("completion for an unknown shell")
        << QStringList{"completion", "tcsh"} << 2 << QByteArray() << QByteArray("bash, zsh or fish");
    QTest::newRow("argument of a command that takes none")
        << QStringList{"status", "x"} << 2 << QByteArray() << QByteArray("vantorel status: unexpected argument 'x'");
    QTest::newRow("unknown option of a command")
        << QStringList{"projects", "--nope"} << 2 << QByteArray() << QByteArray("vantorel projects: Unknown option");
    QTest::newRow("option value missing")
        << QStringList{"report", "--project"} << 2 << QByteArray() << QByteArray("vantorel report: Missing value");
    QTest::newRow("settings without action")
        << QStringList{"settings"} << 2 << QByteArray() << QByteArray("settings needs get, set or unset");
    QTest::newRow("unknown setting") << QStringList{"settings", "get", "nope"} << 2 << QByteArray()
                                     << QByteArray("unknown key nope");
    QTest::newRow("secret via settings refused")
        << QStringList{"settings", "set", "anthropic.api_key", "sk"} << 2 << QByteArray() << QByteArray("is a secret");
    // The value must not show up in the error either; exitStatuses looks for this text in standard
    // error after every row.
    QTest::newRow("secret value on command line refused")
        << QStringList{"secret", "set", "anthropic.api_key", "sk-visible"} << 2 << QByteArray()
        << QByteArray("the value is read from standard input");
    QTest::newRow("ask without text") << QStringList{"ask", " "} << 2 << QByteArray() << QByteArray("ask needs");
    // Without an argument the question comes from standard input, which run closes at once when no
    // input is given.
    QTest::newRow("ask with nothing piped")
        << QStringList{"ask"} << 2 << QByteArray() << QByteArray("standard input held no question");
    QTest::newRow("policy with a bad value")
        << QStringList{"policy", "set", "get_actions", "sometimes"} << 2 << QByteArray()
        << QByteArray("policy must be allow, ask or block, not 'sometimes'");
}

// Checks both streams for each row: the expected text must occur somewhere in its stream, and a
// stream with no expectation must be empty, so a warning printed beside a good result fails the
// row.
void TestCli::exitStatuses()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, stdoutContains);
    QFETCH(QByteArray, stderrContains);
    const Result result = run(args);
    QCOMPARE(result.status, status);
    if (stdoutContains.isEmpty())
        QVERIFY2(result.out.isEmpty(), result.out.constData());
    else
        QVERIFY2(result.out.contains(stdoutContains), result.out.constData());
    if (stderrContains.isEmpty())
        QVERIFY2(result.err.isEmpty(), result.err.constData());
    else
        QVERIFY2(result.err.contains(stderrContains), result.err.constData());
    QVERIFY(!result.err.contains("sk-visible"));
}

// Each call is a process of its own, so a value that comes back has been through the settings
// store and not just through memory.
void TestCli::settingsRoundTrip()
{
    // A key with no value and no default gives status 1. It is checked again after unset, which
    // must bring back this state and not leave an empty value.
    QCOMPARE(run({"settings", "get", "peec.selected_project_id"}).status, 1);
    QCOMPARE(run({"settings", "set", "peec.selected_project_id", "or_acme"}).status, 0);
    QCOMPARE(run({"settings", "get", "peec.selected_project_id"}).out, QByteArray("or_acme\n"));
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);
    QCOMPARE(run({"settings", "get", "llm.provider"}).out, QByteArray("anthropic\n"));
    QCOMPARE(run({"settings", "set", "ondevice.endpoint", "https://models.example:8443/v1"}).status, 0);
    QCOMPARE(run({"settings", "unset", "peec.selected_project_id"}).status, 0);
    QCOMPARE(run({"settings", "get", "peec.selected_project_id"}).status, 1);
}

void TestCli::secretIsReadFromStandardInput()
{
    // Through the test session's real Secret Service, so the stored item can be seen.
    VANTOREL_REQUIRE_PEER(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
                              !QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty(),
                          QStringLiteral("needs the test session's Secret Service and secret-tool"));
    // Without this variable the program talks to the session's Secret Service, the same one that
    // secret-tool reads below.
    m_env.remove(QStringLiteral("VANTOREL_KEYCHAIN"));
    // Reads the stored key with a separate tool, so the check does not depend on the program's own
    // reading. The output is empty when the key is not stored, as the last check of this test
    // expects.
    auto lookup = [this] {
        QProcess tool;
        tool.setProcessEnvironment(m_env);
        tool.start(QStringLiteral("secret-tool"),
                   {"lookup", "service", "app.vantorel.Vantorel", "account", "anthropic.api_key"});
        tool.waitForFinished(10'000);
        return tool.readAllStandardOutput();
    };
    const Result result = run({"secret", "set", "anthropic.api_key"}, "  sk-from-stdin\n");
    QCOMPARE(result.status, 0);
    QVERIFY(result.out.isEmpty());
    QVERIFY(!result.err.contains("sk-from-stdin"));
    QCOMPARE(lookup(), QByteArray("sk-from-stdin")); // trimmed, without the line feed
    // A failed `pass show | vantorel secret set` pipes nothing: the stored key stays.
    for (const QByteArray &nothing : {QByteArray(), QByteArray("\n"), QByteArray("  \n")}) {
        const Result empty = run({"secret", "set", "anthropic.api_key"}, nothing);
        QCOMPARE(empty.status, 2);
        QVERIFY2(empty.err.contains("nothing was read from standard input"), empty.err.constData());
        QCOMPARE(lookup(), QByteArray("sk-from-stdin"));
    }
    QCOMPARE(run({"key", "verify", "--new"}, "\n").status, 2);
    QCOMPARE(lookup(), QByteArray("sk-from-stdin"));
    // The file may not exist, as no setting has been written in this test; if it does, the key
    // must not be in it.
    QFile settings(m_home->filePath(QStringLiteral("config/Vantorel/settings.conf")));
    if (settings.open(QIODevice::ReadOnly))
        QVERIFY(!settings.readAll().contains("sk-from-stdin"));

    QCOMPARE(run({"secret", "delete", "anthropic.api_key"}).status, 0);
    QCOMPARE(lookup(), QByteArray());
}

void TestCli::askStreamsTheReply()
{
    ScriptedServer server;
    // The reply comes in two text events, the first with an event line and the second with data
    // only; both must reach the output, joined with nothing between them. The message_stop event
    // ends the stream.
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
    // The separate words of the command line are joined with single blanks into one question.
    QVERIFY(server.requests().at(0).body.contains("\"content\":\"How are we?\""));
}

// A refused request ends with status 1 and a message made from the HTTP status and the
// error.message field of the body. The whole of standard error is compared, so the advice about
// the key that follows a 401 is fixed to the letter too.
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
    QCOMPARE(process.readAllStandardError(),
             QByteArray("Error: Anthropic HTTP 401: invalid x-api-key\nAnthropic refused the API key: 'vantorel key "
                        "verify' checks it, 'vantorel key verify --new' stores a new one.\n"));
}

// Follows four turns in two projects and looks at them from both sides: what the server was sent
// and what chat show has recorded. The two differ after a failed turn, which stays in the thread
// but is left out of later requests.
void TestCli::askContinueAnswersInsideTheThread()
{
    // Answers "Re: " + the question; a question ending in "fail" gets HTTP 400.
    ScriptedServer server;
    server.setHandler([](const RecordedRequest &request) {
        const QJsonArray messages = QJsonDocument::fromJson(request.body).object().value("messages").toArray();
        const QString question = messages.last().toObject().value("content").toString();
        if (question.endsWith(QLatin1String("fail")))
            return ScriptedResponse::full(400, "application/json", R"({"error":{"message":"bad request"}})");
        const QJsonObject delta{{"type", "content_block_delta"},
                                {"delta", QJsonObject{{"type", "text_delta"}, {"text", "Re: " + question}}}};
        return ScriptedResponse::streamed(200, "text/event-stream",
                                          {"data: " + QJsonDocument(delta).toJson(QJsonDocument::Compact) +
                                           "\n\ndata: {\"type\":\"message_stop\"}\n\n"});
    });
    m_env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), server.url(QStringLiteral("/v1/messages")).toString());
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);
    QCOMPARE(run({"settings", "set", "peec.selected_project_id", "or_acme"}).status, 0);
    // Does the work of run for commands that reach the server: qWaitFor handles events while it
    // waits, for at most 20 seconds, where waitForFinished would leave the server silent.
    const auto ask = [this](const QStringList &args) {
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.start(QStringLiteral(VANTOREL_BINARY), QStringList{"ask"} + args);
        // The server lives in this process: keep the loop running while the child waits on it.
        if (!QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 20'000))
            process.kill();
        return Result{process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    };
    // Lists the messages of one recorded request as "role: content" lines; the index is the place
    // of the request in the server's record, from 0.
    const auto messagesOf = [&server](qsizetype request) {
        QStringList lines;
        for (const QJsonValue &value :
             QJsonDocument::fromJson(server.requests().at(request).body).object().value("messages").toArray())
            lines << value.toObject().value("role").toString() + ": " + value.toObject().value("content").toString();
        return lines;
    };

    // Four turns, in this order: a good one, a failing one, a good one after the failure, and one
    // in another project. The requests checked below are numbered 0 to 3 to match.
    QCOMPARE(ask({"-c", "First?"}).out, QByteArray("Re: First?\n"));
    QCOMPARE(ask({"--continue", "Second", "fail"}).status, 1);
    QCOMPARE(ask({"--continue", "Third?"}).status, 0);
    QCOMPARE(ask({"--project", "or_other", "-c", "Elsewhere?"}).status, 0);
    QCOMPARE(messagesOf(0), QStringList{"user: First?"});
    QCOMPARE(messagesOf(1), (QStringList{"user: First?", "assistant: Re: First?", "user: Second fail"}));
    // Neither the question that failed nor its error text is sent again: the thread goes from the
    // first answer straight to "Third?".
    QCOMPARE(messagesOf(2), (QStringList{"user: First?", "assistant: Re: First?", "user: Third?"}));
    QCOMPARE(messagesOf(3), QStringList{"user: Elsewhere?"});

    // Both messages of every turn are in the thread, the failed answer as the popover keeps it.
    const QJsonArray shown =
        QJsonDocument::fromJson(run({"chat", "show", "--json"}).out).object().value("messages").toArray();
    QStringList transcript;
    for (const QJsonValue &value : shown)
        transcript << value.toObject().value("role").toString() + ": " + value.toObject().value("content").toString();
    QCOMPARE(transcript, (QStringList{"user: First?", "assistant: Re: First?", "user: Second fail",
                                      "assistant: Error: Anthropic HTTP 400: bad request", "user: Third?",
                                      "assistant: Re: Third?"}));
    QVERIFY(run({"chat", "show", "--project", "or_other"}).out.contains("Assistant: Re: Elsewhere?"));

    // Without --continue: one-shot, the same bytes as ever, and nothing recorded.
    QCOMPARE(ask({"Alone?"}).status, 0);
    // The body is compared byte for byte. The keys stand in alphabetical order because that is how
    // QJsonObject writes them. To get the system text as a JSON string, it is put in an array,
    // written as ["text"], and the brackets are cut off with chopped(1) and mid(1).
    const QByteArray expected =
        R"({"max_tokens":2048,"messages":[{"content":"Alone?","role":"user"}],"model":"claude-sonnet-4-6",)"
        R"("stream":true,"system":)" +
        QJsonDocument(QJsonArray{vantorel::systemInstructions(QDate::currentDate())})
            .toJson(QJsonDocument::Compact)
            .chopped(1)
            .mid(1) +
        "}";
    QCOMPARE(server.requests().last().body, expected);
    // Still the three turns of two messages each from before: "Alone?" and its answer have not
    // been added.
    QCOMPARE(QJsonDocument::fromJson(run({"chat", "show", "--json"}).out).object().value("messages").toArray().size(),
             6);
}

void TestCli::askContinueNeedsAProject()
{
    const Result result = run({"ask", "-c", "Hello?"});
    QCOMPARE(result.status, 2);
    QVERIFY2(result.err.contains("no project is selected: give --project ID"), result.err.constData());
    QVERIFY(run({"ask", "--help"}).out.contains("ask [--continue|-c] [--project ID] TEXT"));
}

void TestCli::serverTextCannotDriveTheTerminal()
{
    ScriptedServer server;
    // A reply that would clear the screen and flip the text direction, then
    // an error message that would retitle the terminal.
    server.enqueue(
        ScriptedResponse::streamed(200, "text/event-stream",
                                   {"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\","
                                    "\"text\":\"Up\\u001b[2J\\nnext \\u202eline\"}}\n\n",
                                    "data: {\"type\":\"message_stop\"}\n\n"}));
    server.enqueue(
        ScriptedResponse::full(400, "application/json", R"({"error":{"message":"bad\u001b]0;owned\u0007 key"}})"));
    m_env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), server.url(QStringLiteral("/v1/messages")).toString());
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);

    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), {"ask", "hi"});
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 0);
    // A control character is shown as its picture from U+2400 on: escape, 0x1B, becomes U+241B.
    // The line feed is kept, so a reply can still have several lines, and the direction override
    // U+202E becomes the replacement character U+FFFD.
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), QStringLiteral("Up\u241b[2J\nnext \ufffdline\n"));

    process.start(QStringLiteral(VANTOREL_BINARY), {"ask", "hi"});
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 1);
    // Error text gets the same treatment as the reply: bell, 0x07, becomes U+2407.
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
             QStringLiteral("Error: Anthropic HTTP 400: bad\u241b]0;owned\u2407 key\n"));
}

void TestCli::secretThatCannotBeStoredFails()
{
    // No Secret Service answers on this bus: nothing is stored, and the
    // command says so instead of succeeding.
    m_env.remove(QStringLiteral("VANTOREL_KEYCHAIN"));
    // A socket path in the temporary home where nothing listens, so the connection to the bus
    // fails.
    m_env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                 QStringLiteral("unix:path=") + m_home->filePath(QStringLiteral("no-bus")));
    const Result result = run({"secret", "set", "anthropic.api_key"}, "sk-from-stdin\n");
    QCOMPARE(result.status, 1);
    QVERIFY2(result.err.contains("Could not save anthropic.api_key in the Secret Service: "), result.err.constData());
    QVERIFY(!result.err.contains("sk-from-stdin"));
}

// Reads the command names out of the bash completion script, so the tests that loop over them
// cover a new command without being changed. It depends on the layout of that script: if the
// pattern does not match, the result is a list with one empty name, which helpAtEveryLevel_data
// catches by looking for two known commands.
QStringList TestCli::commandNames()
{
    QProcess process;
    process.start(QStringLiteral(VANTOREL_BINARY), {"completion", "bash"});
    process.waitForFinished(10'000);
    const QString script = QString::fromUtf8(process.readAllStandardOutput());
    // The one case of `_vantorel_is_command`: 'ask' | 'chat show' | ...
    static const QRegularExpression line(
        QStringLiteral("_vantorel_is_command\\(\\)\\n\\{\\n    case \\$1 in\\n        (.*)\\) return 0"));
    const QRegularExpressionMatch match = line.match(script);
    QStringList names;
    for (QString name : match.captured(1).split(QStringLiteral(" | ")))
        names << name.remove(QLatin1Char('\''));
    return names;
}

// Loads the program's completion script into a real shell, sets up the state that shell would have
// when Tab is pressed, and returns the words it offers. The script is written to a file because
// all three shells read it with source. An empty list can also mean that the script was empty or
// could not be written.
QStringList TestCli::complete(const QString &shell, const QStringList &words)
{
    QProcess script;
    script.start(QStringLiteral(VANTOREL_BINARY), {"completion", shell});
    script.waitForFinished(10'000);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("completion")));
    if (!file.open(QIODevice::WriteOnly) || file.write(script.readAllStandardOutput()) <= 0)
        return {};
    file.close();
    // The quotes keep the empty last word as a word of its own. The words themselves must not hold
    // a single quote, which would end the quoting early.
    QStringList quoted;
    for (const QString &word : words)
        quoted << QLatin1Char('\'') + word + QLatin1Char('\'');
    QProcess shellProcess;
    if (shell == QLatin1String("bash")) {
        // bash counts words from 0: for vantorel and an empty word COMP_CWORD is 1. zsh counts
        // from 1, so CURRENT is 2 for the same words.
        shellProcess.start(QStringLiteral("bash"),
                           {"-c", QStringLiteral("source '%1'; COMP_WORDS=(%2); COMP_CWORD=%3; _vantorel; "
                                                 "printf '%s\\n' \"${COMPREPLY[@]}\"")
                                      .arg(file.fileName(), quoted.join(QLatin1Char(' ')))
                                      .arg(words.size() - 1)});
    } else if (shell == QLatin1String("zsh")) {
        // The completion system's builtin stood in for: print what would be offered.
        shellProcess.start(QStringLiteral("zsh"),
                           {"-fc", QStringLiteral("compadd() { [[ $1 == -- ]] && shift; print -l -- \"$@\" }; "
                                                  "words=(%1); CURRENT=%2; source '%3'")
                                       .arg(quoted.join(QLatin1Char(' ')))
                                       .arg(words.size())
                                       .arg(file.fileName())});
    } else {
        // fish takes the command line as one text. An empty last word makes it end in a blank,
        // which tells fish that a new word begins.
        shellProcess.start(
            QStringLiteral("fish"),
            {"--no-config", "-c",
             QStringLiteral("source '%1'; complete -C'%2'").arg(file.fileName(), words.join(QLatin1Char(' ')))});
    }
    shellProcess.waitForFinished(10'000);
    QStringList offered;
    // fish puts a description after a tab, which is cut off. Blank lines are dropped as well: bash
    // prints one when COMPREPLY is empty, and it must not count as an offer.
    for (const QString &line : QString::fromUtf8(shellProcess.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QString word = line.section(QLatin1Char('\t'), 0, 0).trimmed();
        if (!word.isEmpty())
            offered << word;
    }
    return offered;
}

// Makes one row for the top level, one for each command and one for each group. "chat show" gives
// the arguments chat show --help, and the first command of the chat group also adds the row "chat
// (group)".
void TestCli::helpAtEveryLevel_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("top") << QStringList{"--help"};
    QStringList groups;
    const QStringList names = commandNames();
    // Stops here if the names could not be read from the script, instead of going on with a single
    // empty name.
    QVERIFY(names.contains("routines add") && names.contains("ask"));
    for (const QString &name : names) {
        QTest::newRow(qPrintable(name)) << (name.split(QLatin1Char(' ')) << QStringLiteral("--help"));
        const QString group = name.section(QLatin1Char(' '), 0, 0);
        if (name.contains(QLatin1Char(' ')) && !groups.contains(group)) {
            groups << group;
            QTest::newRow(qPrintable(group + QStringLiteral(" (group)")))
                << QStringList{group, QStringLiteral("--help")};
        }
    }
}

void TestCli::helpAtEveryLevel()
{
    QFETCH(QStringList, args);
    const Result result = run(args);
    QCOMPARE(result.status, 0);
    QVERIFY(result.err.isEmpty());
    // Only the top-level help has to begin with "Usage"; for the help of a command or group this
    // line accepts any beginning.
    QVERIFY(result.out.startsWith(args.size() > 1 && !result.out.startsWith("Usage") ? "" : "Usage"));
    for (const QByteArray &line : result.out.split('\n'))
        QVERIFY2(QString::fromUtf8(line).size() <= 80, line.constData());
    // The help names its command's forms.
    if (args.size() > 1)
        QVERIFY2(result.out.contains("vantorel " + args.mid(0, args.size() - 1).join(QLatin1Char(' ')).toUtf8()),
                 result.out.constData());
}

// Each row fixes the whole message, so it shows when a name is suggested: for one missing letter
// and for two swapped ones, but not for a word that resembles no command. Inside a group the
// message starts with the group's name and the suggestion comes from that group.
void TestCli::typos_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("error"); // the whole of standard error
    QTest::newRow("command") << QStringList{"projcts"}
                             << QByteArray("vantorel: unknown command 'projcts'; did you mean 'projects'?\n");
    QTest::newRow("swapped letters") << QStringList{"stauts"}
                                     << QByteArray("vantorel: unknown command 'stauts'; did you mean 'status'?\n");
    QTest::newRow("nothing close")
        << QStringList{"frobnicate"}
        << QByteArray("vantorel: unknown command 'frobnicate' (run 'vantorel --help' for the commands)\n");
    QTest::newRow("command of a group") << QStringList{"chat", "shwo"}
                                        << QByteArray("vantorel chat: unknown command 'shwo'; did you mean 'show'?\n");
    QTest::newRow("group without a command")
        << QStringList{"history"} << QByteArray("vantorel history: needs a command (clear)\n");
}

void TestCli::typos()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, error);
    const Result result = run(args);
    QCOMPARE(result.status, 2);
    QCOMPARE(result.err, error);
    QVERIFY(result.out.isEmpty());
}

void TestCli::invalidValues_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("theme") << QStringList{"settings", "set", "app.theme", "purple"}
                           << QByteArray("app.theme must be one of system, light, dark, not 'purple'");
    QTest::newRow("model") << QStringList{"settings", "set", "anthropic.model", "bogus"}
                           << QByteArray("anthropic.model must be one of claude-opus-4-7, claude-sonnet-4-6, "
                                         "claude-haiku-4-5-20251001, not 'bogus'");
    QTest::newRow("provider") << QStringList{"settings", "set", "llm.provider", "foo"}
                              << QByteArray("llm.provider must be one of apple, anthropic, not 'foo'");
    QTest::newRow("endpoint not a URL") << QStringList{"settings", "set", "ondevice.endpoint", "notaurl"}
                                        << QByteArray("ondevice.endpoint must be an http:// or https:// address");
    QTest::newRow("endpoint of another scheme")
        << QStringList{"settings", "set", "ondevice.endpoint", "ftp://127.0.0.1/v1"}
        << QByteArray("ondevice.endpoint must be an http:// or https:// address");
    QTest::newRow("chat context") << QStringList{"settings", "set", "chat.context", "yes"}
                                  << QByteArray("chat.context must be one of on, off, not 'yes'");
    QTest::newRow("context budget") << QStringList{"settings", "set", "ondevice.context_chars", "many"}
                                    << QByteArray(
                                           "ondevice.context_chars must be a whole number of characters above 0");
    QTest::newRow("blank model") << QStringList{"settings", "set", "ondevice.model", " "}
                                 << QByteArray("ondevice.model needs a value");
    QTest::newRow("misspelt key") << QStringList{"settings", "get", "app.them"}
                                  << QByteArray("unknown key app.them; did you mean app.theme?");
    QTest::newRow("empty routine name") << QStringList{"routines", "add", "--name", "", "--project", "or_acme"}
                                        << QByteArray("--name needs a name");
    QTest::newRow("custom routine without its question")
        << QStringList{"routines", "add", "--preset", "custom", "--project", "or_acme"}
        << QByteArray("a custom routine needs --prompt TEXT");
    QTest::newRow("bad time") << QStringList{"routines", "add", "--time", "25:00"}
                              << QByteArray("--time must be HH:MM");
}

// After the refusal the key is read back. In a settings row args holds the key at index 2 and the
// value at 3: for app.theme and purple, settings get app.theme must not print purple. When no
// settings file exists, nothing can have been stored there and the get is skipped.
void TestCli::invalidValues()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, error);
    const Result result = run(args);
    QCOMPARE(result.status, 2);
    QVERIFY2(result.err.contains(error), result.err.constData());
    // Nothing was stored.
    QVERIFY(!QFile::exists(m_home->filePath(QStringLiteral("config/Vantorel/settings.conf"))) ||
            !run({"settings", "get", args.value(2)}).out.contains(args.value(3).toUtf8() + '\n'));
}

// No setting has been written in this home, so the values come from the program's defaults. A key
// with a default prints it, unlike the project id in settingsRoundTrip, for which get fails.
void TestCli::settingsGetShowsTheDefault()
{
    QCOMPARE(run({"settings", "get", "llm.provider"}).out, QByteArray("apple\n"));
    QCOMPARE(run({"settings", "get", "ondevice.endpoint"}).out, QByteArray("http://127.0.0.1:11434/v1\n"));
    const Result help = run({"settings", "--help"});
    QVERIFY2(help.out.contains("app.theme: system, light, dark (default: system)"), help.out.constData());
}

void TestCli::completion_data()
{
    QTest::addColumn<QString>("shell");
    for (const char *shell : {"bash", "zsh", "fish"})
        QTest::newRow(shell) << QString::fromLatin1(shell);
}

void TestCli::completion()
{
    QFETCH(QString, shell);
    VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(shell).isEmpty(),
                          shell + QStringLiteral(" is not installed (scripts/install-deps --test)"));
    const QStringList names = commandNames();
    // Every command word completes, at the top and within its group.
    const QStringList top = complete(shell, {"vantorel", ""});
    // For "chat show", chat must be offered at the top and show after chat; section with index 1
    // takes everything after the first blank.
    for (const QString &name : names) {
        QVERIFY2(top.contains(name.section(QLatin1Char(' '), 0, 0)), qPrintable(name));
        if (name.contains(QLatin1Char(' ')))
            QVERIFY2(complete(shell, {"vantorel", name.section(QLatin1Char(' '), 0, 0), ""})
                         .contains(name.section(QLatin1Char(' '), 1)),
                     qPrintable(name));
    }
    // Every flag that a command's help lists completes for that command.
    static const QRegularExpression flag(QStringLiteral("^  (?:-\\w, )?(--[\\w-]+)"));
    // The flags come from the help text, so the completion is held to what the help promises. A
    // line such as "  -c, --continue" gives --continue; lines with a deeper or smaller indent are
    // passed over.
    for (const QString &name : names) {
        const QStringList words = name.split(QLatin1Char(' '));
        const Result help = run(words + QStringList{"--help"});
        const QStringList offered = complete(shell, QStringList{"vantorel"} + words + QStringList{"--"});
        // Counted because the pattern could match no line at all, and the loop would then pass
        // without comparing anything.
        int flags = 0;
        for (const QString &line : QString::fromUtf8(help.out).split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = flag.match(line);
            if (!match.hasMatch())
                continue;
            ++flags;
            QVERIFY2(offered.contains(match.captured(1)),
                     qPrintable(name + QStringLiteral(": ") + match.captured(1) + QStringLiteral(" not in ") +
                                offered.join(QLatin1Char(' '))));
        }
        QVERIFY2(flags > 0, qPrintable(name)); // at least --help
    }
    // Values: fixed choices, and a setting's values after its key.
    QCOMPARE(complete(shell, {"vantorel", "settings", "set", "app.theme", ""}),
             (QStringList{"system", "light", "dark"}));
    QCOMPARE(complete(shell, {"vantorel", "routines", "add", "--name", "x", "--cadence", ""}),
             (QStringList{"daily", "weekly"}));
    QVERIFY(complete(shell, {"vantorel", "policy", "set", "get_actions", ""}).contains("block"));
    // A project id has no fixed choices, so nothing is offered, not even the flags.
    QVERIFY(complete(shell, {"vantorel", "chat", "clear", "--project", ""}).isEmpty());
}

// With no argument or with a dash, the question is read from standard input, and both must send
// the same question.
void TestCli::askReadsStandardInput_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("piped") << QStringList{"ask"};
    QTest::newRow("dash") << QStringList{"ask", "-"};
}

void TestCli::askReadsStandardInput()
{
    QFETCH(QStringList, args);
    ScriptedServer server;
    server.enqueue(ScriptedResponse::streamed(
        200, "text/event-stream",
        {"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Fine.\"}}\n\n",
         "data: {\"type\":\"message_stop\"}\n\n"}));
    m_env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), server.url(QStringLiteral("/v1/messages")).toString());
    QCOMPARE(run({"settings", "set", "llm.provider", "anthropic"}).status, 0);

    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(QStringLiteral(VANTOREL_BINARY), args);
    // The second line looks like an option but is part of the question, because it comes from
    // standard input and not from the arguments.
    process.write("Summarise this:\n--json is a flag\n");
    process.closeWriteChannel();
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray("Fine.\n"));
    QCOMPARE(server.requests().size(), 1);
    // The line feed inside the question is kept and the one at its end is dropped. In the raw
    // string the \n is a backslash and an n, which is how JSON writes a line feed.
    QVERIFY2(server.requests().at(0).body.contains(R"("content":"Summarise this:\n--json is a flag")"),
             server.requests().at(0).body.constData());
}

void TestCli::tableKeepsLeadingColumns()
{
    // A name that starts with a blank, and one without: both rows line up with the header.
    QCOMPARE(run({"routines", "add", "--name", " Lead", "--project", "or_acme"}).status, 0);
    QCOMPARE(run({"routines", "add", "--name", "Plain", "--project", "or_acme"}).status, 0);
    const Result listed = run({"routines"});
    QCOMPARE(listed.status, 0);
    const QList<QByteArray> lines = listed.out.split('\n');
    // One header, two rows and the empty piece after the last line feed make 4.
    QCOMPARE(lines.size(), 4);
    const qsizetype column = lines.at(0).indexOf("SCHEDULE");
    QVERIFY(column > 0);
    // mid(1, 2) takes the two rows without the header. Daily is the schedule of a routine added
    // without --cadence, and it must start exactly below the heading; had the blank before Lead
    // been trimmed from the finished line, that row would be one column off.
    for (const QByteArray &row : lines.mid(1, 2)) {
        QCOMPARE(row.indexOf("Daily"), column);
        QVERIFY(!row.endsWith(' '));
    }
    QVERIFY(lines.at(1).startsWith("Plain") || lines.at(2).startsWith("Plain"));
    QVERIFY(lines.at(1).startsWith(" Lead") || lines.at(2).startsWith(" Lead"));
}

void TestCli::firstRunNamesTheNextStep()
{
    // A fresh profile whose local model server does not run.
    QCOMPARE(run({"settings", "set", "ondevice.endpoint", "http://127.0.0.1:9/v1"}).status, 0);
    // status succeeds even though nothing is set up: it reports what is missing and names the
    // command that puts it right.
    const Result status = run({"status"});
    QCOMPARE(status.status, 0);
    // The escaped bytes are the UTF-8 form of the arrow U+2192. Each text is looked for by itself,
    // so the order of the sections is not checked, but the line breaks inside them are.
    for (const QByteArray &expected :
         {QByteArray("Peec AI: not connected\n  \xe2\x86\x92 run 'vantorel connect'\n"),
          QByteArray(
              "Provider: On-device (local model)\n  \xe2\x86\x92 'vantorel settings set llm.provider anthropic'"),
          QByteArray("Anthropic API key: not stored\n  \xe2\x86\x92 run 'vantorel key verify --new'"),
          QByteArray("On-device model: Model unavailable: no local model server answers at\n"
                     "  http://127.0.0.1:9/v1\n  \xe2\x86\x92 start a local model server"),
          QByteArray("\nNext: run 'vantorel connect'.\n")})
        QVERIFY2(status.out.contains(expected), status.out.constData());
    for (const QByteArray &line : status.out.split('\n'))
        QVERIFY2(line.size() <= 80 + 2, line.constData()); // the arrow is three bytes

    // The unavailable model names the provider in use and the way to the other one.
    const Result ask = run({"ask", "hi"});
    // Status 3 is kept apart from 1, so a script can tell a model that is not available from a
    // request that failed.
    QCOMPARE(ask.status, 3);
    QVERIFY2(ask.err.startsWith("Model unavailable: no local model server answers at http://127.0.0.1:9/v1\n"
                                "The provider in use is On-device (local model)."),
             ask.err.constData());
    QVERIFY(ask.err.contains("\n  vantorel settings set llm.provider anthropic\n"));
}

// Runs the tests with a QCoreApplication: the servers need its event loop, and no display is
// required. The .moc file is included below because the Q_OBJECT class is declared in this source
// file and not in a header.
QTEST_GUILESS_MAIN(TestCli)
#include "test_cli.moc"
