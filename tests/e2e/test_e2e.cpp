// The real vantorel executable against the Node test peer (official MCP SDK:
// OAuth server and MCP endpoint) and the real Secret Service of the test session.
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/settings/settings.h"
#include "routines/routines_support.h"
#include "support/peer_process.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace vantorel;
using namespace vantorel::test;

class TestEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void signInRefreshAndSignOut();
    void dataCommands();
    void connectWhenTheBrowserCannotStart();
    void gettingStartedFromTheReadme();
    void routineRunWithoutTheTray();
    void askOnDeviceUsesDataTools_data();
    void askOnDeviceUsesDataTools();

private:
    struct Run {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    // With `terminalInput`, the command runs on a pseudo-terminal (script(1))
    // that is fed that input; its output then arrives in `out` only.
    Run vantorel(const QStringList &args, const std::optional<QByteArray> &terminalInput = std::nullopt);
    // The same with `input` piped to standard input.
    Run vantorelWithInput(const QStringList &args, const QByteArray &input)
    {
        m_pipedInput = input;
        const Run run = vantorel(args);
        m_pipedInput.clear();
        return run;
    }
    QByteArray m_pipedInput;
    QString settingsPath() const { return m_home->filePath(QStringLiteral("config/Vantorel/settings.conf")); }

    // Replaced in init(); letting go of the old QTemporaryDir deletes its directory, so settings
    // and data don't carry over between tests.
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<PeecPeer> m_peer;
    QByteArray m_logs; // everything the processes wrote to standard error
    // Applied after the variables vantorel() sets itself, so an entry here wins over them. init()
    // empties it.
    QMap<QString, QString> m_extraEnvironment;
    // Created once and kept for the whole run. It talks to the same Secret Service as the child
    // processes, so what a test stores there outlives m_home.
    std::unique_ptr<Keychain> m_keychain;
};

// Checks for the peer and the session bus first, so the Secret Service keychain is only created
// once both requirements have been met.
void TestEndToEnd::initTestCase()
{
    QString why;
    VANTOREL_REQUIRE_PEER(PeecPeer::available(&why), why);
    VANTOREL_REQUIRE_PEER(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
                          QStringLiteral("needs the test session's Secret Service: run through scripts/test"));
    m_keychain = std::make_unique<Keychain>(std::make_unique<SecretServiceKeychain>());
}

void TestEndToEnd::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QDir(m_home->path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(m_home->filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_peer = std::make_unique<PeecPeer>();
    QVERIFY(m_peer->start());
    m_logs.clear();
    m_extraEnvironment.clear();
    for (const QString &key :
         {CredentialKey::PeecAccessToken, CredentialKey::PeecRefreshToken, CredentialKey::PeecClientSecret})
        QCoro::waitFor(m_keychain->keychainDelete(key));
}

void TestEndToEnd::cleanup() { m_peer.reset(); }

TestEndToEnd::Run TestEndToEnd::vantorel(const QStringList &args, const std::optional<QByteArray> &terminalInput)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home->filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("VANTOREL_PEEC_URL"), m_peer->mcpUrl().toString());
    env.insert(QStringLiteral("VANTOREL_BROWSER"), PeecPeer::directory() + QStringLiteral("/browser.sh"));
    env.insert(QStringLiteral("VANTOREL_BIN"), QStringLiteral(VANTOREL_BINARY));
    env.insert(QStringLiteral("VANTOREL_LOG_STDERR"), QStringLiteral("1"));
    env.insert(QStringLiteral("VANTOREL_LOG_LEVEL"), QStringLiteral("debug"));
    env.remove(QStringLiteral("VANTOREL_KEYCHAIN"));
    for (auto it = m_extraEnvironment.cbegin(); it != m_extraEnvironment.cend(); ++it)
        env.insert(it.key(), it.value());
    QProcess process;
    process.setProcessEnvironment(env);
    if (terminalInput) {
        QStringList quoted{QStringLiteral(VANTOREL_BINARY)};
        quoted += args;
        for (QString &arg : quoted)
            arg = QLatin1Char('\'') + arg.replace(QLatin1Char('\''), QLatin1String("'\\''")) + QLatin1Char('\'');
        process.start(QStringLiteral("script"), {"-qec", quoted.join(QLatin1Char(' ')), "/dev/null"});
        process.waitForStarted();
        process.write(*terminalInput);
    } else {
        process.start(QStringLiteral(VANTOREL_BINARY), args);
        process.write(m_pipedInput);
    }
    process.closeWriteChannel();
    // Keep this loop running: a scripted server in this process may be the peer.
    QDeadlineTimer deadline(60'000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(10);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    Run run{process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    m_logs += run.err;
    return run;
}

void TestEndToEnd::signInRefreshAndSignOut()
{
    // Sign in through the stand-in browser, which hands the callback to a second process.
    const Run connect = vantorel({QStringLiteral("connect")});
    QVERIFY2(connect.status == 0, connect.err.constData());
    QCOMPARE(connect.out, QByteArray("Connected to Peec AI.\n"));
    // The address is printed too, for a session whose browser is elsewhere.
    const QByteArray address = "If it does not open, visit:\n  " + m_peer->mcpUrl().toString().toUtf8() + "/authorize?";
    QVERIFY2(connect.err.contains(address), connect.err.constData());

    const auto access = QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken));
    const auto refresh = QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken));
    QVERIFY(access && !access->isEmpty());
    QVERIFY(refresh && !refresh->isEmpty());
    QVERIFY(!QCoro::waitFor(
        m_keychain->keychainRead(CredentialKey::PeecClientSecret))); // registered with "none": no secret

    Settings settings(settingsPath());
    const auto clientId = settings.clientId();
    QVERIFY(clientId && !clientId->isEmpty());
    const auto expiry = settings.accessTokenExpiresAt();
    QVERIFY(expiry);
    const qint64 secondsLeft = QDateTime::currentDateTime().secsTo(*expiry);
    QVERIFY2(secondsLeft > 3500 && secondsLeft <= 3570, qPrintable(QString::number(secondsLeft)));

    const Run status = vantorel({QStringLiteral("status")});
    QVERIFY(status.out.contains("Peec AI: connected"));

    // An expired token is refreshed through the peer's token endpoint.
    settings.setDate(SettingsKey::AccessTokenExpiresAt, QDateTime::currentDateTime().addSecs(-5));
    PeecOAuth oauth(settings, *m_keychain, Clock::system(), m_peer->mcpUrl(), nullptr);
    QString refreshed;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { refreshed = co_await oauth.validAccessToken(); }));
    QVERIFY(!refreshed.isEmpty());
    QVERIFY(refreshed != *access);
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)),
             std::optional<QString>(refreshed));
    const QJsonObject stats = QJsonDocument::fromJson(m_peer->get(QStringLiteral("/test/stats"))).object();
    QCOMPARE(stats.value("token_requests").toObject().value("refresh_token").toInt(), 1);
    QCOMPARE(stats.value("token_requests").toObject().value("authorization_code").toInt(), 1);
    const auto rotated = QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken));

    // Signing out removes the tokens and keeps the registration.
    const Run disconnect = vantorel({QStringLiteral("disconnect")});
    QCOMPARE(disconnect.status, 0);
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)));
    Settings after(settingsPath());
    QCOMPARE(after.clientId(), clientId);
    QVERIFY(!after.accessTokenExpiresAt());
    QVERIFY(vantorel({QStringLiteral("status")}).out.contains("Peec AI: not connected"));

    // No token or secret in the settings file or in any log line.
    QFile file(settingsPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray settingsText = file.readAll();
    for (const QString &secret : {*access, *refresh, refreshed, rotated.value_or(QStringLiteral("-"))}) {
        QVERIFY(!settingsText.contains(secret.toUtf8()));
        QVERIFY(!m_logs.contains(secret.toUtf8()));
    }
    QVERIFY2(m_logs.contains("connect() success"), m_logs.constData());
    QVERIFY(!m_logs.contains("code="));
    QVERIFY(!m_logs.contains("code_verifier"));
}

void TestEndToEnd::dataCommands()
{
    QCOMPARE(vantorel({QStringLiteral("connect")}).status, 0);

    const Run projects = vantorel({QStringLiteral("projects")});
    QCOMPARE(projects.status, 0);
    QVERIFY2(projects.out.contains("or_acme") && projects.out.contains("Acme Analytics"), projects.out.constData());
    QVERIFY(projects.out.contains("or_borealis"));
    QVERIFY(!projects.out.contains("or_cobalt")); // inactive projects are not listed

    const Run tools = vantorel({QStringLiteral("tools"), QStringLiteral("--json")});
    QCOMPARE(tools.status, 0);
    const QJsonArray toolList = QJsonDocument::fromJson(tools.out).array();
    QMap<QString, bool> readOnly;
    for (const auto &tool : toolList)
        readOnly.insert(tool.toObject().value("name").toString(), tool.toObject().value("readOnly").toBool());
    QCOMPARE(readOnly.value("get_brand_report"), true);
    QCOMPARE(readOnly.value("create_prompt", true), false);

    // No project selected: the first one is used. The rings' texts, aligned.
    const Run report = vantorel({QStringLiteral("report")});
    QVERIFY2(report.status == 0, report.err.constData());
    static const QRegularExpression acmeRow(
        QStringLiteral("Acme Analytics\\s+42%\\s+\\+2\\.0pp\\s+31%\\s+-2\\.0pp\\s+68\\s+\\+3\\s+128"));
    QVERIFY2(acmeRow.match(QString::fromUtf8(report.out)).hasMatch(), report.out.constData());

    const Run json = vantorel({QStringLiteral("report"), QStringLiteral("--project"), QStringLiteral("or_borealis"),
                               QStringLiteral("--json")});
    const QJsonObject borealis = QJsonDocument::fromJson(json.out).object();
    QCOMPARE(borealis.value("projectID").toString(), QStringLiteral("or_borealis"));
    const QJsonObject own = borealis.value("brands").toArray().at(0).toObject();
    QCOMPARE(own.value("brandName").toString(), QStringLiteral("Borealis Coffee"));
    QVERIFY(qAbs(own.value("visibilityDelta").toDouble() + 0.06) < 1e-9);

    const Run actions = vantorel({QStringLiteral("actions"), QStringLiteral("--json")});
    const QJsonArray actionList = QJsonDocument::fromJson(actions.out).array();
    QCOMPARE(actionList.size(), 4);
    QCOMPARE(actionList.at(0).toObject().value("id").toString(), QStringLiteral("rec_101"));
    QCOMPARE(actionList.at(0).toObject().value("score").toDouble(), 0.87);
    QCOMPARE(actionList.at(2).toObject().value("id").toString(), QStringLiteral("row-2"));
    QVERIFY(vantorel({QStringLiteral("actions")}).out.contains("87"));

    // A failure the tool reports is the server's message and a failed command, not data.
    for (const QString &command : {QStringLiteral("report"), QStringLiteral("actions")}) {
        const Run unknown = vantorel({command, QStringLiteral("--project"), QStringLiteral("or_nope")});
        QCOMPARE(unknown.status, 1);
        QVERIFY2(unknown.out.isEmpty(), unknown.out.constData());
        const QList<QByteArray> lines = unknown.err.split('\n');
        QVERIFY2(lines.contains("Project not found: or_nope"), unknown.err.constData());
    }

    // The selected project's marker column: every row keeps it, aligned with the header.
    QCOMPARE(vantorel({"settings", "set", "peec.selected_project_id", "or_borealis"}).status, 0);
    const QList<QByteArray> rows = vantorel({QStringLiteral("projects")}).out.split('\n');
    const qsizetype idColumn = rows.at(0).indexOf("ID");
    QCOMPARE(idColumn, qsizetype(3));
    for (const QByteArray &row : rows.mid(1)) {
        if (row.isEmpty())
            continue;
        QCOMPARE(row.indexOf("or_"), idColumn);
        QCOMPARE(row.startsWith('*'), row.contains("or_borealis"));
    }

    // A policy for a tool the server does not offer is refused; an offered one is stored.
    const Run misspelt = vantorel({"policy", "set", "get_action", "block"});
    QCOMPARE(misspelt.status, 2);
    QVERIFY2(misspelt.err.contains("Peec AI offers no tool 'get_action'; did you mean 'get_actions'?"),
             misspelt.err.constData());
    QCOMPARE(vantorel({"policy", "set", "create_prompt", "block"}).status, 0);
    QVERIFY(vantorel({"policy", "list"}).out.contains("create_prompt"));

    // A revoked grant: said plainly; the command ends the session before it
    // exits, keeping what the next sign-in reuses.
    m_peer->post(QStringLiteral("/test/revoke?refresh=1"));
    const Run refused = vantorel({QStringLiteral("projects")});
    QCOMPARE(refused.status, 1);
    // (Log lines share standard error in this test; the error is a line of its own.)
    QVERIFY2(refused.err.split('\n').contains("Peec AI signed you out. Connect again. Run 'vantorel connect'."),
             refused.err.constData());
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)));
    QVERIFY(Settings(settingsPath()).clientId());
    QVERIFY(vantorel({QStringLiteral("status")}).out.contains("Peec AI: not connected\n"));
    const Run again = vantorel({QStringLiteral("connect")});
    QVERIFY2(again.status == 0, again.err.constData());
    const QJsonObject stats = QJsonDocument::fromJson(m_peer->get(QStringLiteral("/test/stats"))).object();
    QCOMPARE(stats.value("registrations").toInt(), 1);
    // Revoked while nothing asked: `status` asks the service instead of trusting the stored tokens.
    m_peer->post(QStringLiteral("/test/revoke?refresh=1"));
    const Run status = vantorel({QStringLiteral("status")});
    QVERIFY2(status.out.contains("Peec AI: not connected (Peec AI signed you out. Connect again.)\n"),
             status.out.constData());
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
    QCOMPARE(vantorel({QStringLiteral("connect")}).status, 0);
    // Without a sign-in, a policy is stored with a warning that it was not checked.
    QCOMPARE(vantorel({QStringLiteral("disconnect")}).status, 0);
    const Run unchecked = vantorel({"policy", "set", "get_actions", "ask"});
    QCOMPARE(unchecked.status, 0);
    QVERIFY2(unchecked.err.contains("Warning: the tool name was not checked (not connected to Peec AI)."),
             unchecked.err.constData());
}

void TestEndToEnd::connectWhenTheBrowserCannotStart()
{
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_BROWSER"), QStringLiteral("/bin/false"));
    QElapsedTimer elapsed;
    elapsed.start();
    const Run connect = vantorel({QStringLiteral("connect")});
    QCOMPARE(connect.status, 1);
    QVERIFY2(elapsed.elapsed() < 30'000, "waited for the sign-in time limit");
    const QList<QByteArray> lines = connect.err.split('\n');
    const QByteArray failure = "Could not open the browser (/bin/false exited with status 1). Open " +
                               m_peer->mcpUrl().toString().toUtf8() + "/authorize?";
    QVERIFY2(std::any_of(lines.cbegin(), lines.cend(), [&](const QByteArray &l) { return l.startsWith(failure); }),
             connect.err.constData());
    QVERIFY(vantorel({QStringLiteral("status")}).out.contains("Peec AI: not connected"));
}

void TestEndToEnd::gettingStartedFromTheReadme()
{
    QFile readme(QStringLiteral(VANTOREL_README));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const qsizetype start = text.indexOf(QStringLiteral("\n## Getting started\n"));
    QVERIFY(start >= 0);
    const QString section = text.mid(start, text.indexOf(QStringLiteral("\n## "), start + 1) - start);

    ScriptedServer anthropic;
    anthropic.enqueue(ScriptedResponse::full(200, "application/json", R"({"type":"message","content":[]})"));
    anthropic.enqueue(ScriptedResponse::streamed(
        200, "text/event-stream",
        {"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"Up 2 points.\"}}\n\n",
         "data: {\"type\":\"message_stop\"}\n\n"}));
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"),
                              anthropic.url(QStringLiteral("/v1/messages")).toString());

    // Each command as the user types it, in the README's order; a piped key is a test key.
    static const QRegularExpression command(QStringLiteral("^ {4,}(echo -n \"\\$\\w+\" \\| )?vantorel (.+)$"),
                                            QRegularExpression::MultilineOption);
    static const QRegularExpression word(QStringLiteral("\"([^\"]*)\"|(\\S+)"));
    QStringList ran;
    Run last;
    for (const QRegularExpressionMatch &line : command.globalMatch(section)) {
        QStringList args;
        for (const QRegularExpressionMatch &w : word.globalMatch(line.captured(2)))
            args << (w.hasCaptured(1) ? w.captured(1) : w.captured(2));
        const bool piped = line.hasCaptured(1) && !line.captured(1).isEmpty();
        last = piped ? vantorelWithInput(args, "sk-ant-test") : vantorel(args);
        QVERIFY2(last.status == 0,
                 qPrintable(args.join(QLatin1Char(' ')) + QStringLiteral(": ") + QString::fromUtf8(last.err)));
        ran << args.first();
        if (args.first() == QLatin1String("status"))
            QVERIFY2(last.out.contains("Ready: "), last.out.constData());
    }
    QCOMPARE(ran, (QStringList{"connect", "projects", "settings", "settings", "settings", "settings", "settings", "key",
                               "status", "ask"}));
    QCOMPARE(last.out, QByteArray("Up 2 points.\n"));
    QCOMPARE(anthropic.requests().size(), 2);
    QVERIFY(anthropic.requests().at(1).body.contains("or_acme"));
    QCoro::waitFor(m_keychain->keychainDelete(CredentialKey::AnthropicApiKey));
}

void TestEndToEnd::routineRunWithoutTheTray()
{
    ScriptedNotificationServer notifications(QDBusConnection::sessionBus());
    QVERIFY(notifications.registerOnBus());
    const auto unregister = qScopeGuard(
        [] { QDBusConnection::sessionBus().unregisterService(QStringLiteral("org.freedesktop.Notifications")); });
    ScriptedServer anthropic;
    const auto delta = [](const QByteArray &text) {
        return "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"" + text +
               "\"}}\n\n";
    };
    anthropic.enqueue(ScriptedResponse::streamed(
        200, "text/event-stream",
        {delta("Visibility held at 42%.\\u001b[2J \\u202egnp.exe"), "data: {\"type\":\"message_stop\"}\n\n"}));
    anthropic.enqueue(ScriptedResponse::streamed(200, "text/event-stream", {"data: {\"type\":\"message_stop\"}\n\n"}));
    // The third run never ends on its own.
    anthropic.enqueue(ScriptedResponse::streamed(200, "text/event-stream", {delta("Never")}, 120'000));
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"),
                              anthropic.url(QStringLiteral("/v1/messages")).toString());
    QCOMPARE(vantorel({QStringLiteral("connect")}).status, 0);
    QCOMPARE(vantorel({"settings", "set", "llm.provider", "anthropic"}).status, 0);
    QCOMPARE(vantorel({"routines", "add", "--name", "Weekly", "--project", "or_acme"}).status, 0);
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("sk-test"), CredentialKey::AnthropicApiKey));

    // The brief is printed and posted as the tray would post it; escapes and
    // direction overrides of the reply drive neither the terminal nor the text.
    const Run ran = vantorel({"routines", "run", "Weekly"});
    QVERIFY2(ran.status == 0, ran.err.constData());
    QCOMPARE(QString::fromUtf8(ran.out), QStringLiteral("Visibility held at 42%.\u241b[2J \ufffdgnp.exe\n"));
    QCOMPARE(notifications.calls.size(), 1);
    QVERIFY2(notifications.calls.at(0).body.startsWith("Visibility held at 42%."),
             qPrintable(notifications.calls.at(0).body));
    QVERIFY(!notifications.calls.at(0).body.contains(QChar(0x202e)));

    // An empty reply is a finished run, not one still running; nothing is posted.
    const Run empty = vantorel({"routines", "run", "Weekly"});
    QCOMPARE(empty.status, 0);
    QVERIFY(empty.err.contains("The model gave an empty reply."));
    QCOMPARE(
        QJsonDocument::fromJson(vantorel({"routines", "--json"}).out).array().at(0).toObject().value("lastRunStatus"),
        QJsonValue(QStringLiteral("empty")));
    QVERIFY(vantorel({"routines"}).out.contains("empty "));
    QCOMPARE(notifications.calls.size(), 1);

    // Interrupted while the model streams: the run is recorded as stopped, not running for ever.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home->filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("VANTOREL_PEEC_URL"), m_peer->mcpUrl().toString());
    env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), anthropic.url(QStringLiteral("/v1/messages")).toString());
    env.remove(QStringLiteral("VANTOREL_KEYCHAIN"));
    QProcess running;
    running.setProcessEnvironment(env);
    running.start(QStringLiteral(VANTOREL_BINARY), {"routines", "run", "Weekly"});
    QTRY_COMPARE_WITH_TIMEOUT(anthropic.requests().size(), 3, 20'000);
    ::kill(pid_t(running.processId()), SIGINT);
    QTRY_VERIFY_WITH_TIMEOUT(running.state() == QProcess::NotRunning, 10'000);
    QCOMPARE(running.exitStatus(), QProcess::NormalExit);
    QCOMPARE(running.exitCode(), 128 + SIGINT);
    QVERIFY(running.readAllStandardError().contains("Stopped before it finished."));
    const Run listed = vantorel({"routines", "--json"});
    const QJsonObject row = QJsonDocument::fromJson(listed.out).array().at(0).toObject();
    QCOMPARE(row.value("lastRunStatus").toString(), QStringLiteral("failed"));
    QVERIFY(row.value("latestRunStartedAt").isString());
    QVERIFY(!row.contains("lastRunAt"));
    QCOMPARE(notifications.calls.size(), 1);
    QCoro::waitFor(m_keychain->keychainDelete(CredentialKey::AnthropicApiKey));
}

namespace {
QByteArray chatChunk(const QJsonObject &delta, const QJsonValue &finish = QJsonValue::Null)
{
    const QJsonObject event{
        {"id", "c"},
        {"object", "chat.completion.chunk"},
        {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    return "data: " + QJsonDocument(event).toJson(QJsonDocument::Compact) + "\n\n";
}

// A local model server that asks for the brand report, then answers with
// what the tool returned about the own brand.
ScriptedResponse modelAnswer(const RecordedRequest &request)
{
    if (request.method == "GET")
        return ScriptedResponse::full(200, "application/json", R"({"object":"list","data":[{"id":"llama3.2"}]})");
    const QJsonArray messages = QJsonDocument::fromJson(request.body).object().value("messages").toArray();
    const QJsonObject last = messages.last().toObject();
    if (last.value("role").toString() == QLatin1String("tool")) {
        const QString output = last.value("content").toString();
        const QString reply = output.contains(QLatin1String("Acme Analytics"))
                                  ? QStringLiteral("Acme Analytics leads with 0.42 visibility.")
                                  : QStringLiteral("The report was empty.");
        return ScriptedResponse::streamed(200, "text/event-stream",
                                          {chatChunk({{"role", "assistant"}, {"content", reply}}),
                                           chatChunk(QJsonObject(), QStringLiteral("stop")), "data: [DONE]\n\n"});
    }
    const QJsonObject call{
        {"index", 0},
        {"id", "call_1"},
        {"type", "function"},
        {"function",
         QJsonObject{{"name", "get_peec_brand_report"},
                     {"arguments", R"({"projectID":"or_acme","startDate":"2025-06-11","endDate":"2025-06-18"})"}}}};
    return ScriptedResponse::streamed(200, "text/event-stream",
                                      {chatChunk({{"role", "assistant"}, {"tool_calls", QJsonArray{call}}}),
                                       chatChunk(QJsonObject(), QStringLiteral("tool_calls")), "data: [DONE]\n\n"});
}
} // namespace

void TestEndToEnd::askOnDeviceUsesDataTools_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QByteArray>("terminal"); // the user's answer on a terminal; null: no terminal
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("expected"); // on standard output when answered, else on standard error
    QTest::newRow("allowed") << "allow" << QByteArray() << 0
                             << QByteArray("Acme Analytics leads with 0.42 visibility.\n");
    QTest::newRow("blocked") << "block" << QByteArray() << 1
                             << QByteArray("Error: The user has blocked the 'get_brand_report' tool");
    // Not a terminal: a tool that needs approval is denied.
    QTest::newRow("ask without a terminal")
        << "ask" << QByteArray() << 1
        << QByteArray("Error: The user denied the request to use the 'get_brand_report' tool");
    QTest::newRow("ask on a terminal, approved")
        << "ask" << QByteArray("y\n") << 0 << QByteArray("Acme Analytics leads with 0.42 visibility.");
    QTest::newRow("ask on a terminal, refused")
        << "ask" << QByteArray("n\n") << 1
        << QByteArray("Error: The user denied the request to use the 'get_brand_report' tool");
}

void TestEndToEnd::askOnDeviceUsesDataTools()
{
    QFETCH(QString, policy);
    QFETCH(QByteArray, terminal);
    QFETCH(int, status);
    QFETCH(QByteArray, expected);
    if (!terminal.isNull() && QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        QSKIP("script(1) is not installed");
    QCOMPARE(vantorel({QStringLiteral("connect")}).status, 0);
    ScriptedServer model;
    model.setHandler(modelAnswer);
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_LOG_LEVEL"), QStringLiteral("error"));
    QCOMPARE(vantorel({"settings", "set", "ondevice.endpoint", model.url(QStringLiteral("/v1")).toString()}).status, 0);
    QCOMPARE(vantorel({"policy", "set", "get_brand_report", policy}).status, 0);
    m_peer->post(QStringLiteral("/test/reset-stats"));

    const QStringList askArgs{QStringLiteral("ask"), QStringLiteral("How is Acme doing this week?")};
    const Run ask = terminal.isNull() ? vantorel(askArgs) : vantorel(askArgs, terminal);
    QVERIFY2(ask.status == status, (ask.out + ask.err).constData());
    if (!terminal.isNull()) {
        // One stream on a terminal: the question (with the tool), then the outcome.
        const QString screen = QString::fromUtf8(ask.out);
        QVERIFY2(screen.contains(
                     QStringLiteral("Fetch brand report 2025-06-11 \u2192 2025-06-18? (get_brand_report) [y/N]")),
                 ask.out.constData());
        QVERIFY2(ask.out.contains(expected), ask.out.constData());
    } else if (status == 0) {
        QCOMPARE(ask.out, expected);
    } else {
        QVERIFY2(ask.err.contains("\n" + expected) || ask.err.startsWith(expected), ask.err.constData());
    }
    const QJsonArray calls = QJsonDocument::fromJson(m_peer->get(QStringLiteral("/test/calls"))).array();
    bool reportFetched = false;
    for (const auto &call : calls)
        reportFetched |= QJsonDocument(call.toObject()).toJson().contains("get_brand_report");
    QCOMPARE(reportFetched, status == 0);
    // The instructions and the tools reached the model.
    const auto post = std::find_if(model.requests().cbegin(), model.requests().cend(),
                                   [](const RecordedRequest &r) { return r.method == "POST"; });
    QVERIFY(post != model.requests().cend());
    QCOMPARE(post->path, QByteArray("/v1/chat/completions"));
    const QJsonObject first = QJsonDocument::fromJson(post->body).object();
    QVERIFY(first.value("messages")
                .toArray()
                .at(0)
                .toObject()
                .value("content")
                .toString()
                .startsWith(QLatin1String("You are an assistant inside the Vantorel")));
    QCOMPARE(first.value("tools").toArray().size(), 3);
}

// Creates a QCoreApplication without a GUI, which provides the event loop that waitFor() and
// qWait() rely on and needs no display. The .moc include follows because the Q_OBJECT class is
// defined in this source file.
QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_e2e.moc"
