// The settings window's powers below the interface: settings that follow
// another process, the launch-at-login entry, the API key check, and
// cancelling a sign-in that waits for the browser.
#include "conversation/tool_policy.h"
#include "peec/peec_oauth.h"
#include "platform/autostart/autostart.h"
#include "platform/browserauth/browser_auth.h"
#include "platform/error.h"
#include "platform/instance/url_handover.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "providers/key_verifier.h"
#include "providers/llm_provider.h"
#include "support/doubles.h"
#include "support/flood_server.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace vantorel;
using namespace vantorel::test;

Q_DECLARE_METATYPE(ScriptedResponse)

namespace {

// Runs the command line (with this process's XDG dirs) and returns its status.
int runVantorel(const QStringList &args)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VANTOREL_KEYCHAIN"), QStringLiteral("memory"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VANTOREL_BINARY), args);
    if (!process.waitForFinished(20'000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitCode();
}

// Makes `dir` unwritable even for root (which ignores permission bits), or
// says why it cannot.
bool makeReadOnly(const QString &dir, QString *why)
{
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
    const auto writable = [&dir] {
        QFile probe(dir + QStringLiteral("/probe"));
        const bool ok = probe.open(QIODevice::WriteOnly);
        if (ok)
            probe.remove();
        return ok;
    };
    if (!writable())
        return true;
    if (!QStandardPaths::findExecutable(QStringLiteral("chattr")).isEmpty())
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), dir});
    if (!writable())
        return true;
    *why = QStringLiteral("cannot make a folder read-only here (root, and no immutable attribute)");
    return false;
}

void makeWritable(const QString &dir)
{
    if (!QStandardPaths::findExecutable(QStringLiteral("chattr")).isEmpty())
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), dir});
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

class TestSettingsCore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void settingsFollowAnotherProcess_data();
    void settingsFollowAnotherProcess();
    void ownWritesSignalOnce();
    void choicesAreTheProvidersOwn();
    void namedPipeAtTheSettingsPath();

    void launchAtLoginEntry();
    void launchAtLoginFailures_data();
    void launchAtLoginFailures();

    void keyCheck_data();
    void keyCheck();
    void keyCheckTransportFailure();
    void keyCheckEndlessAnswerFails();

    void cancelWaitingSignIn();
    void cancelFreesTheBrowserChannel();
};

void TestSettingsCore::settingsFollowAnotherProcess_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value"); // read back through the typed getter; "" for a policy row

    QTest::newRow("theme") << QStringList{"settings", "set", "app.theme", "dark"} << "app.theme"
                           << "dark";
    QTest::newRow("provider") << QStringList{"settings", "set", "llm.provider", "anthropic"} << "llm.provider"
                              << "anthropic";
    QTest::newRow("local model") << QStringList{"settings", "set", "ondevice.model", "qwen3"} << "ondevice.model"
                                 << "qwen3";
    QTest::newRow("chat context") << QStringList{"settings", "set", "chat.context", "off"} << "chat.context"
                                  << "off";
    QTest::newRow("policy") << QStringList{"policy", "set", "get_actions", "block"} << "peec.tool_policies"
                            << "";
}

void TestSettingsCore::settingsFollowAnotherProcess()
{
    QFETCH(QStringList, command);
    QFETCH(QString, key);
    QFETCH(QString, value);

    IsolatedHome home;
    Settings settings(Settings::defaultFilePath());
    settings.setSelectedProjectId(QStringLiteral("or_1")); // the file exists and holds another key
    ToolPolicyStore policies(settings, nullptr);
    QSignalSpy changed(&settings, &Settings::changed);
    QSignalSpy theme(&settings, &Settings::appThemeChanged);
    QSignalSpy overrides(&policies, &ToolPolicyStore::overridesChanged);

    QCOMPARE(runVantorel(command), 0);
    QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 1, 5000);
    QCOMPARE(changed.at(0).at(0).toString(), key);
    QCOMPARE(theme.size(), key == QLatin1String("app.theme") ? 1 : 0);
    if (key == QLatin1String("peec.tool_policies")) {
        QCOMPARE(overrides.size(), 1);
        QCOMPARE(policies.policyForName(QStringLiteral("get_actions")), ToolPolicy::block);
    } else {
        QCOMPARE(settings.string(key).value_or(QString()), value);
    }
    // Keys nobody touched keep quiet.
    QCOMPARE(settings.selectedProjectId(), QStringLiteral("or_1"));

    // Removed by the other process: signalled again.
    if (key != QLatin1String("peec.tool_policies")) {
        QCOMPARE(runVantorel({"settings", "unset", key}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(changed.size(), 2, 5000);
        QVERIFY(!settings.contains(key));
    }
}

void TestSettingsCore::ownWritesSignalOnce()
{
    IsolatedHome home;
    Settings settings(Settings::defaultFilePath());
    Settings other(Settings::defaultFilePath());
    QSignalSpy theme(&settings, &Settings::appThemeChanged);
    settings.setAppTheme(QStringLiteral("light"));
    QCOMPARE(theme.size(), 1);
    // The file's change comes back through the watcher: it changes nothing new.
    QTest::qWait(400);
    QCOMPARE(theme.size(), 1);
    // The same value written again is no change.
    settings.setAppTheme(QStringLiteral("light"));
    QTest::qWait(200);
    QCOMPARE(theme.size(), 1);
}

void TestSettingsCore::launchAtLoginEntry()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("autostart/app.vantorel.Vantorel.desktop"));
    Autostart autostart(QStringLiteral("/opt/my apps/$vantorel"), path);
    QVERIFY(!autostart.isEnabled());

    autostart.setEnabled(true);
    QVERIFY(autostart.isEnabled());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    // Quoted, with $ escaped, and the backslash doubled for the string value.
    QVERIFY2(text.contains("\nExec=\"/opt/my apps/\\\\$vantorel\" --hidden\n"), text.constData());
    QVERIFY(text.contains("\nType=Application\n"));

    // The file decides, whoever wrote it.
    QVERIFY(file.open(QIODevice::Append));
    file.write("Hidden=true\n");
    file.close();
    QVERIFY(!autostart.isEnabled());

    autostart.setEnabled(false);
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(!autostart.isEnabled());
    autostart.setEnabled(false); // nothing to remove is no failure

    // An entry of an earlier version gains --hidden; one edited by hand stays as it is.
    QByteArray earlier = Autostart::entryText(autostart.program());
    earlier.replace(" --hidden\n", "\n");
    for (const QByteArray &written : {earlier, earlier + "X-Mine=true\n"}) {
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(written);
        file.close();
        QCOMPARE(autostart.upgradeEarlierEntry(), written == earlier);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), written == earlier ? Autostart::entryText(autostart.program()) : written);
        file.close();
    }
}

void TestSettingsCore::launchAtLoginFailures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("autostart is a file") << "file";
    QTest::newRow("read-only folder") << "read-only";
}

void TestSettingsCore::launchAtLoginFailures()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("autostart"));
    const QString path = folder + QStringLiteral("/app.vantorel.Vantorel.desktop");
    Autostart autostart(QStringLiteral("/usr/bin/vantorel"), path);
    if (kind == QLatin1String("file")) {
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else {
        QVERIFY(QDir().mkpath(folder));
        QString why;
        if (!makeReadOnly(folder, &why))
            QSKIP(qPrintable(why));
    }
    auto cleanup = qScopeGuard([&] {
        if (kind != QLatin1String("file"))
            makeWritable(folder);
    });

    try {
        autostart.setEnabled(true);
        QFAIL("writing into an unwritable place succeeded");
    } catch (const Error &error) {
        QVERIFY2(error.description().contains(folder), qPrintable(error.description()));
    }
    QVERIFY(!autostart.isEnabled());

    if (kind == QLatin1String("read-only")) {
        // An entry that is there stays there, and says so.
        makeWritable(folder);
        autostart.setEnabled(true);
        QString why;
        QVERIFY2(makeReadOnly(folder, &why), qPrintable(why));
        QVERIFY_THROWS_EXCEPTION(Error, autostart.setEnabled(false));
        QVERIFY(autostart.isEnabled());
    }
}

void TestSettingsCore::keyCheck_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::newRow("200") << 200 << "valid"
                         << "Connected";
    QTest::newRow("401") << 401 << "invalid"
                         << "Invalid API key";
    QTest::newRow("429") << 429 << "invalid"
                         << "Rate limited \u2014 try again";
    QTest::newRow("500") << 500 << "invalid"
                         << "HTTP 500";
    QTest::newRow("201 is not 200") << 201 << "invalid"
                                    << "HTTP 201";
}

void TestSettingsCore::keyCheck()
{
    QFETCH(int, status);
    QFETCH(QString, kind);
    QFETCH(QString, text);

    ScriptedServer server;
    server.enqueue(ScriptedResponse::full(status, "application/json", R"({"id":"msg"})"));
    Keychain keychain(std::make_unique<MemoryKeychain>());
    KeyVerifier verifier(keychain, server.url(QStringLiteral("/v1/messages")));
    APIKeyStatus outcome;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { outcome = co_await verifier.saveAndVerify(" sk-ant-test\n"); }));
    QCOMPARE(outcome.rawValue(), kind);
    QCOMPARE(outcome.text(), text);

    // Stored and sent without the white space around it.
    QCOMPARE(QCoro::waitFor(keychain.keychainRead(CredentialKey::AnthropicApiKey)).value_or(QString()),
             QStringLiteral("sk-ant-test"));
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest &request = server.requests().at(0);
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/v1/messages"));
    QCOMPARE(request.header("x-api-key"), QByteArray("sk-ant-test"));
    QCOMPARE(request.header("anthropic-version"), QByteArray("2023-06-01"));
    QCOMPARE(request.header("content-type"), QByteArray("application/json"));
    QVERIFY(request.header("anthropic-beta").isEmpty());
    QCOMPARE(QJsonDocument::fromJson(request.body).object(),
             QJsonDocument::fromJson(R"({"model":"claude-haiku-4-5-20251001","max_tokens":1,
                                         "messages":[{"role":"user","content":"hi"}]})")
                 .object());
}

void TestSettingsCore::keyCheckTransportFailure()
{
    // A port nobody listens on.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();

    Keychain keychain(std::make_unique<MemoryKeychain>());
    KeyVerifier verifier(keychain, QUrl(QStringLiteral("http://127.0.0.1:%1/v1/messages").arg(port)));
    APIKeyStatus outcome;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { outcome = co_await verifier.saveAndVerify("   "); }));
    QCOMPARE(outcome.kind, APIKeyStatus::Kind::invalid);
    QCOMPARE(outcome.text(), QStringLiteral("Connection refused"));
    // A key of spaces is stored as an empty item.
    QCOMPARE(QCoro::waitFor(keychain.keychainRead(CredentialKey::AnthropicApiKey)), std::optional<QString>(QString()));
}

void TestSettingsCore::keyCheckEndlessAnswerFails()
{
    // The status is good, the body never ends: it is read within a bound
    // instead of piling up unread.
    FloodServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", "{\"pad\":\"",
                       QByteArray(64 * 1024, 'x'));
    Keychain keychain(std::make_unique<MemoryKeychain>());
    KeyVerifier verifier(keychain, server.url(QStringLiteral("/v1/messages")));
    APIKeyStatus outcome;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { outcome = co_await verifier.saveAndVerify("sk-ant-test"); }));
    QCOMPARE(outcome.kind, APIKeyStatus::Kind::invalid);
    QCOMPARE(outcome.text(), QStringLiteral("The answer was larger than the limit of 1 MiB."));
    QVERIFY2(server.bytesWritten() < 8 * 1024 * 1024, QByteArray::number(server.bytesWritten()));
}

void TestSettingsCore::cancelWaitingSignIn()
{
    IsolatedHome home;
    Settings settings(Settings::defaultFilePath());
    settings.setString(SettingsKey::ClientId, QStringLiteral("client-1")); // no registration request
    Keychain keychain(std::make_unique<MemoryKeychain>());
    const Clock clock;
    Gate browserReturns;
    int browserCancels = 0;
    PeecOAuth auth(settings, keychain, clock, QUrl(QStringLiteral("http://127.0.0.1:9/mcp")),
                   [&browserReturns](QUrl, QString) -> QCoro::Task<QUrl> {
                       co_await browserReturns.wait();
                       co_return QUrl(QStringLiteral("vantorel://oauth-callback?code=late"));
                   });
    auth.setBrowserCanceller([&browserCancels] { ++browserCancels; });

    // Nothing to cancel: nothing happens.
    auth.cancelSignIn();
    QVERIFY(!auth.hasLastError());
    QCOMPARE(browserCancels, 0);

    QSignalSpy connecting(&auth, &PeecOAuth::isConnectingChanged);
    auth.connect();
    QVERIFY(auth.isConnecting());
    auth.cancelSignIn();
    QTRY_VERIFY(!auth.isConnecting());
    QCOMPARE(auth.lastErrorText(), QStringLiteral("Sign-in cancelled."));
    QVERIFY(!auth.isConnected());
    QCOMPARE(browserCancels, 1);
    QCOMPARE(connecting.size(), 2);

    // The browser coming back afterwards changes nothing.
    browserReturns.open();
    QTest::qWait(50);
    QCOMPARE(auth.lastErrorText(), QStringLiteral("Sign-in cancelled."));
    QVERIFY(!QCoro::waitFor(keychain.keychainRead(CredentialKey::PeecAccessToken)));
}

namespace {

// The process ids of this process's living children, from /proc.
QStringList childProcesses()
{
    QStringList children;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(tasks.filePath(task + QStringLiteral("/children")));
        if (file.open(QIODevice::ReadOnly))
            children += QString::fromLatin1(file.readAll()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    }
    return children;
}

} // namespace

void TestSettingsCore::cancelFreesTheBrowserChannel()
{
    IsolatedHome home;
    qputenv("VANTOREL_BROWSER", QStandardPaths::findExecutable(QStringLiteral("true")).toUtf8());
    auto restore = qScopeGuard([] { qunsetenv("VANTOREL_BROWSER"); });
    Settings settings(Settings::defaultFilePath());
    settings.setString(SettingsKey::ClientId, QStringLiteral("client-1"));
    Keychain keychain(std::make_unique<MemoryKeychain>());
    const Clock clock;
    const BrowserSignIn browser = defaultBrowserSignIn(std::chrono::seconds(30));
    PeecOAuth auth(settings, keychain, clock, QUrl(QStringLiteral("http://127.0.0.1:9/mcp")), browser.authenticate);
    auth.setBrowserCanceller(browser.cancel);

    auth.connect();
    QVERIFY(auth.isConnecting());
    // The sign-in holds the callback channel while it waits (once its client
    // check has answered). Everything runs on this thread, so a probe that
    // wins the channel gives it back before the sign-in asks for it.
    UrlHandoverReceiver other;
    QString error;
    QTRY_VERIFY([&] {
        if (!other.start(&error))
            return true;
        other.stop();
        return false;
    }());

    auth.cancelSignIn();
    QTRY_VERIFY(!auth.isConnecting());
    QCOMPARE(auth.lastErrorText(), QStringLiteral("Sign-in cancelled."));
    // The next sign-in can wait for its own callback.
    QTRY_VERIFY(other.start(&error));
    other.stop();
    // The browser process outlives the sign-in on purpose; let it end and be
    // deleted before the test goes, so nothing is left behind.
    QTRY_VERIFY(childProcesses().isEmpty());
    QTest::qWait(20);
}

QTEST_GUILESS_MAIN(TestSettingsCore)
void TestSettingsCore::namedPipeAtTheSettingsPath()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("settings.conf"));
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    QList<LogRecord> logs;
    setLogSink([&logs](const LogRecord &record) { logs.append(record); });
    // Opening it to read would wait for a writer for ever.
    Settings settings(path);
    setLogSink(nullptr);
    QVERIFY(!logs.isEmpty());
    QCOMPARE(logs.first().message,
             path + QStringLiteral(" is a named pipe, not a settings file: settings are not kept until it is removed"));
    settings.setLlmProvider(QStringLiteral("anthropic"));
    QCOMPARE(settings.llmProvider(), QStringLiteral("anthropic"));
    QVERIFY(QFileInfo(path).isFile() == false);
}

// The words the settings accept for the provider and the model are the
// providers' own, and what an unknown stored word reads as is the default.
void TestSettingsCore::choicesAreTheProvidersOwn()
{
    QStringList kinds;
    for (const LLMProviderKind kind : allProviderKinds())
        kinds << rawValue(kind);
    QCOMPARE(Settings::choices(SettingsKey::LlmProvider), kinds);
    QStringList models;
    for (const AnthropicModel model : allAnthropicModels())
        models << rawValue(model);
    QCOMPARE(Settings::choices(SettingsKey::AnthropicModel), models);
    QCOMPARE(Settings::defaultValue(SettingsKey::LlmProvider), std::optional(rawValue(LLMProviderKind::apple)));
    QCOMPARE(Settings::defaultValue(SettingsKey::AnthropicModel), std::optional(rawValue(AnthropicModel::sonnet46)));

    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.conf")));
    settings.setAnthropicModel(QStringLiteral("claude-2"));
    settings.setTrayIcon(QStringLiteral("purple"));
    QCOMPARE(settings.anthropicModel(), rawValue(AnthropicModel::sonnet46));
    QCOMPARE(settings.trayIcon(), QStringLiteral("automatic"));
}

#include "test_settings_core.moc"
