// The settings window's controllers and list models, over a root built from
// in-memory and scripted parts: what each pane shows, and what its actions do.
#include "app/shell/qml_singletons.h"
#include "app/shell/settings/general_settings_controller.h"
#include "app/shell/settings/peec_settings_controller.h"
#include "app/shell/settings/project_list_model.h"
#include "app/shell/settings/routine_list_model.h"
#include "app/shell/settings/routines_settings_controller.h"
#include "app/shell/settings/tool_policy_list_model.h"
#include "app/shell/theme_controller.h"
#include "conversation/chat_message.h"
#include "conversation/chat_thread.h"
#include "conversation/tool_policy.h"
#include "model/app_context.h"
#include "peec/peec_connection.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notifications.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/settings/settings.h"
#include "platform/store/store.h"
#include "routines/routine.h"
#include "routines/routine_editor.h"
#include "routines/routine_run.h"
#include "routines/routine_scheduler.h"
#include "support/doubles.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace vantorel;
using namespace vantorel::test;

namespace {

// No notification server: briefs would not be shown.
class NoNotifications final : public NotificationService {
public:
    // QCoro tasks start running as soon as they are called, so both answers are ready without the
    // event loop. The 0 stands in for the id of a posted notification, and false makes the
    // scheduler's side see a desktop with no way to show one.
    QCoro::Task<bool> isAvailable() override { co_return false; }
    QCoro::Task<quint32> post(DesktopNotification) override { co_return 0u; }
};

// Unparsable text, or text whose top level is not an object, gives an empty object and no error,
// so a typing slip in a literal shows up later as missing fields.
QJsonObject json(const QByteArray &text) { return QJsonDocument::fromJson(text).object(); }

ScriptedResponse rpcAnswer(const QJsonValue &id, const QJsonObject &result)
{
    return ScriptedResponse::full(
        200, "application/json",
        QJsonDocument(QJsonObject{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}).toJson(QJsonDocument::Compact));
}

// A Peec AI MCP server: its tools and projects, the methods it was asked
// for, and a failure to give for the project list.
struct ScriptedPeec {
    ScriptedServer server;
    // Sent as it stands in every tools/list answer. The handler reads it at the time of the
    // request, so a test may append a tool between two refreshes and see it arrive with the
    // second.
    QJsonArray tools;
    // Each row is an array of three cells in the order id, name, status, for example
    // ["or_1","Acme","active"], matching the columns named in the answer.
    QJsonArray projectRows;
    // One entry for each request, in order of arrival, which lets a test check the sequence as
    // well as the number of calls.
    QStringList calls;
    // Tested after initialize and tools/list have been answered, so switching it on breaks the
    // project list and leaves those two working.
    bool failProjects = false;

    ScriptedPeec()
    {
        server.setHandler([this](const RecordedRequest &request) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            const QString method = body.value("method").toString();
            const QString tool = body.value("params").toObject().value("name").toString();
            calls << (tool.isEmpty() ? method : method + QLatin1Char(' ') + tool);
            if (method == QLatin1String("initialize"))
                return rpcAnswer(body.value("id"),
                                 {{"protocolVersion", "2025-06-18"}, {"capabilities", QJsonObject()}});
            if (method == QLatin1String("tools/list"))
                return rpcAnswer(body.value("id"), {{"tools", tools}});
            if (failProjects)
                return ScriptedResponse::full(500, "application/json", R"({"error":"projects are down"})");
            const QString table = QString::fromUtf8(
                QJsonDocument(QJsonObject{{"columns", QJsonArray{"id", "name", "status"}}, {"rows", projectRows}})
                    .toJson(QJsonDocument::Compact));
            return rpcAnswer(body.value("id"),
                             {{"content", QJsonArray{QJsonObject{{"type", "text"}, {"text", table}}}}});
        });
    }
};

// A root of in-memory and scripted parts, its own clock and its own files.
class Rig {
public:
    IsolatedHome home;
    ScriptedPeec peec;
    ScriptedServer anthropic;
    Gate browser;
    bool browserStarted = false;
    // Set once the fake browser has come past the gate. A test that starts a sign-in waits for
    // this before its rig is destroyed.
    bool browserEnded = false;
    // Fixed, so ages and stored times can be compared exactly. The context gets a function that
    // reads this field at each call, not a copy of the value.
    QDateTime now = QDateTime(QDate(2025, 6, 17), QTime(10, 0), QTimeZone::utc());
    std::unique_ptr<AppContext> context;

    explicit Rig(std::unique_ptr<KeychainBackend> keychain = std::make_unique<MemoryKeychain>())
    {
        AppContextOptions options;
        options.settingsPath = home.path() + QStringLiteral("/config/Vantorel/settings.conf");
        options.keychain = std::move(keychain);
        options.now = [this] { return now; };
        options.peecEndpoint = peec.server.url(QStringLiteral("/mcp"));
        options.anthropicEndpoint = anthropic.url(QStringLiteral("/v1/messages"));
        options.browser = [this](QUrl, QString) -> QCoro::Task<QUrl> {
            browserStarted = true;
            co_await browser.wait();
            browserEnded = true;
            co_return QUrl(QStringLiteral("vantorel://oauth-callback"));
        };
        options.storePath = home.path() + QStringLiteral("/data/store.sqlite");
        options.notifications = [] { return std::make_unique<NoNotifications>(); };
        context = std::make_unique<AppContext>(std::move(options));
    }

    Settings &settings() { return context->settings(); }
    Store &store() { return context->store(); }

    void signIn()
    {
        QCoro::waitFor(context->keychain().keychainSave(QStringLiteral("access-1"), CredentialKey::PeecAccessToken));
        QCoro::waitFor(context->keychain().keychainSave(QStringLiteral("refresh-1"), CredentialKey::PeecRefreshToken));
        settings().setString(SettingsKey::ClientId, QStringLiteral("client-1"));
        context->oauth().setAccessTokenExpiry(now.addSecs(3600));
        context->oauth().setIsConnected(true);
    }

    // Changes what the server will answer and then runs a real refresh, so the projects reach the
    // models the same way as in the application. The tests call signIn() before it.
    void setProjects(const QList<QPair<QString, QString>> &projects)
    {
        peec.projectRows = {};
        for (const auto &[id, name] : projects)
            peec.projectRows.append(QJsonArray{id, name, "active"});
        QVERIFY(runCoroutine([this]() -> QCoro::Task<> { co_await context->mcp().refreshProjects(); }));
    }

    Routine *addRoutine(const QString &name, const QDateTime &createdAt, const QString &projectID = "or_1")
    {
        auto *routine = new Routine(name, QStringLiteral("daily"), 9, 0, 2, QStringLiteral("morningBrief"), QString(),
                                    projectID, true, createdAt);
        store().insert(routine);
        store().save();
        return routine;
    }

    // Without a path the autostart entry goes to a file under the rig's home, so no test touches
    // the login settings of the user who runs it. A test that looks at the entry itself passes its
    // own path.
    std::unique_ptr<GeneralSettingsController> general(const QString &autostartPath = QString())
    {
        return std::make_unique<GeneralSettingsController>(
            settings(), context->keychain(), store(), context->onDeviceModel(),
            Autostart(QStringLiteral("/usr/bin/vantorel"),
                      autostartPath.isEmpty() ? home.path() + QStringLiteral("/config/autostart/x.desktop")
                                              : autostartPath),
            context->anthropicEndpoint());
    }

    std::unique_ptr<PeecSettingsController> peecPane()
    {
        return std::make_unique<PeecSettingsController>(context->oauth(), context->mcp(), context->policies());
    }

    std::unique_ptr<RoutinesSettingsController> routinesPane()
    {
        return std::make_unique<RoutinesSettingsController>(store(), context->oauth(), context->mcp(),
                                                            context->scheduler(), context->clock());
    }
};

// Reads one key from each option map as text. An option without the key gives an empty string
// instead of being skipped, so positions stay comparable, and numbers become text: weekday 1 is
// read as "1".
QStringList labels(const QVariantList &options, const char *key = "title")
{
    QStringList out;
    for (const QVariant &option : options)
        out << option.toMap().value(QLatin1String(key)).toString();
    return out;
}

// Reads a role through data(), the way a view does, from the first row to the last. Booleans come
// out as "true" and "false".
QStringList column(const QAbstractItemModel &model, int role)
{
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.index(row, 0).data(role).toString();
    return out;
}

} // namespace

class TestSettingsUi : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void generalPaneChoices();
    void launchAtLoginShowsTheRealState();
    void keyStatusFollowsTheCheck();
    void keyFieldWaitsForTheKeyring_data();
    void keyFieldWaitsForTheKeyring();
    void clearAllHistory();
    void themeChangeStartsThePaneOver();

    void peecPaneBeforeConnecting();
    void cancelWhileWaitingForTheBrowser();
    void terminalRequestsDuringASignIn();
    void routinesPaneLoadsProjectsWhenConnected();
    void toolGroupsAndPolicies();
    void loadOnAppearAndFailedRefresh();
    void disconnectEffects();

    void editorDefaults();
    void weekdayPicker();
    void canSave_data();
    void canSave();
    void scheduleChangeRule_data();
    void scheduleChangeRule();
    void cancelLeavesTheRoutineUnchanged();
    void addThroughTheSheet();

    void routineListFollowsTheStore();
    void relativeTime_data();
    void relativeTime();

    void windowDrivesTheControllers();
};

// ---------------------------------------------------------------- general

void TestSettingsUi::generalPaneChoices()
{
    Rig rig;
    auto pane = rig.general();
    QCOMPARE(labels(pane->themeOptions()), (QStringList{"System", "Light", "Dark"}));
    QCOMPARE(labels(pane->trayIconOptions(), "value"), (QStringList{"automatic", "light", "dark"}));
    QCOMPARE(pane->trayIcon(), QStringLiteral("automatic"));
    QSignalSpy trayIcon(pane.get(), &GeneralSettingsController::trayIconChanged);
    pane->setTrayIcon(QStringLiteral("light"));
    QCOMPARE(trayIcon.size(), 1);
    QCOMPARE(rig.settings().trayIcon(), QStringLiteral("light"));
    QCOMPARE(labels(pane->providerOptions()), (QStringList{"On-device (local model)", "Anthropic (cloud)"}));
    QCOMPARE(labels(pane->providerOptions(), "value"), (QStringList{"apple", "anthropic"}));
    QCOMPARE(labels(pane->modelOptions()), (QStringList{"Claude Opus 4.7", "Claude Sonnet 4.6", "Claude Haiku 4.5"}));
    QCOMPARE(pane->providerKind(), QStringLiteral("apple"));
    QVERIFY(!pane->usesAnthropic());
    QCOMPARE(pane->onDeviceModelLabel(), QStringLiteral("On-device \u00b7 llama3.2"));

    QSignalSpy provider(pane.get(), &GeneralSettingsController::providerKindChanged);
    pane->setProviderKind(QStringLiteral("anthropic"));
    QCOMPARE(rig.settings().llmProvider(), QStringLiteral("anthropic"));
    QVERIFY(pane->usesAnthropic());
    QCOMPARE(provider.size(), 1);
    pane->setAnthropicModel(QStringLiteral("claude-opus-4-7"));
    QCOMPARE(rig.settings().anthropicModel(), QStringLiteral("claude-opus-4-7"));

    // Earlier messages are sent unless turned off; the switch writes "off" and "on".
    QVERIFY(pane->chatContext());
    QSignalSpy context(pane.get(), &GeneralSettingsController::chatContextChanged);
    pane->setChatContext(false);
    QCOMPARE(rig.settings().string(SettingsKey::ChatContext), std::optional<QString>(QStringLiteral("off")));
    QVERIFY(!pane->chatContext());
    rig.settings().setString(SettingsKey::ChatContext, QStringLiteral("on"));
    QVERIFY(pane->chatContext());
    QCOMPARE(context.size(), 2);

    // A setting changed elsewhere shows here too.
    QSignalSpy label(pane.get(), &GeneralSettingsController::onDeviceModelChanged);
    rig.settings().setOnDeviceModel(QStringLiteral("qwen3"));
    QCOMPARE(label.size(), 1);
    QCOMPARE(pane->onDeviceModelLabel(), QStringLiteral("On-device \u00b7 qwen3"));
    // ...and the server is asked again once typing pauses.
    QTRY_VERIFY(pane->onDeviceAvailabilityText().contains(QLatin1String("qwen3")) ||
                pane->onDeviceAvailabilityText().contains(QLatin1String("no local model server")));
}

void TestSettingsUi::launchAtLoginShowsTheRealState()
{
    Rig rig;
    const QString folder = rig.home.path() + QStringLiteral("/config/autostart");
    const QString entry = folder + QStringLiteral("/app.vantorel.Vantorel.desktop");
    QFile blocker(folder); // the folder cannot be made: a file has its name
    // Opening for writing creates the empty file, which needs the config folder above it to exist
    // already. A file in the way stops the folder from being made for every user, root included,
    // which taking away write permission would not.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto pane = rig.general(entry);
    QVERIFY(!pane->launchAtLogin());

    QSignalSpy toggled(pane.get(), &GeneralSettingsController::launchAtLoginChanged);
    // The attempt fails while creating the entry, so the value read back is still false. A switch
    // in the window has already flipped by then and needs the signal to go back; the error must
    // name the folder that could not be made.
    pane->setLaunchAtLogin(true);
    QVERIFY(!pane->launchAtLogin()); // back to the real state
    QCOMPARE(toggled.size(), 1);     // announced although unchanged, so the switch returns
    QVERIFY2(pane->error().contains(folder), qPrintable(pane->error()));
    QVERIFY(pane->hasError());

    // With the file out of the way the same call can create both the folder and the entry. The
    // success also clears the earlier error.
    QVERIFY(QFile::remove(folder));
    pane->setLaunchAtLogin(true);
    QVERIFY(pane->launchAtLogin());
    QVERIFY(QFile::exists(entry));
    QCOMPARE(pane->error(), QString());
    pane->setLaunchAtLogin(false);
    QVERIFY(!pane->launchAtLogin());
    QVERIFY(!QFile::exists(entry));

    // Written by someone else (`vantorel autostart on`): the switch follows.
    Autostart(QStringLiteral("/usr/bin/vantorel"), entry).setEnabled(true);
    // The pane is not told of this change by a call, so it notices only when events are processed.
    // QTRY_VERIFY keeps running the event loop until the value turns or the time is up.
    QTRY_VERIFY(pane->launchAtLogin());
    QVERIFY(QFile::remove(entry));
    QTRY_VERIFY(!pane->launchAtLogin());
}

void TestSettingsUi::keyStatusFollowsTheCheck()
{
    Rig rig;
    QCoro::waitFor(rig.context->keychain().keychainSave(QStringLiteral("sk-stored"), CredentialKey::AnthropicApiKey));
    auto pane = rig.general();
    QCOMPARE(pane->anthropicKey(), QStringLiteral("sk-stored"));
    QCOMPARE(pane->keyStatus(), QStringLiteral("idle"));
    QCOMPARE(pane->keyStatusText(), QString());

    pane->setAnthropicKey(QString());
    QVERIFY(!pane->canVerify());
    pane->setAnthropicKey(QStringLiteral("  "));
    QVERIFY(pane->canVerify()); // untrimmed: spaces count

    // A slow answer keeps the check under way.
    ScriptedResponse slow = ScriptedResponse::full(401, "application/json", "{}");
    slow.delayMs = 300;
    rig.anthropic.enqueue(slow);
    pane->setAnthropicKey(QStringLiteral("sk-new\n"));
    pane->saveAndVerify();
    QCOMPARE(pane->keyStatus(), QStringLiteral("verifying"));
    QCOMPARE(pane->keyStatusText(), QStringLiteral("Verifying\u2026"));
    QVERIFY(!pane->canVerify());
    QCOMPARE(QCoro::waitFor(rig.context->keychain().keychainRead(CredentialKey::AnthropicApiKey)).value_or(QString()),
             QStringLiteral("sk-new")); // stored before the answer
    QTRY_COMPARE(pane->keyStatus(), QStringLiteral("invalid"));
    QCOMPARE(pane->keyStatusText(), QStringLiteral("Invalid API key"));
    QCOMPARE(pane->anthropicKey(), QStringLiteral("sk-new\n")); // the field keeps what was typed

    // An edit resets the status at once; a check under way still reports when it ends.
    rig.anthropic.enqueue(slow);
    pane->saveAndVerify();
    pane->setAnthropicKey(QStringLiteral("sk-newer"));
    QCOMPARE(pane->keyStatus(), QStringLiteral("idle"));
    QTRY_COMPARE(pane->keyStatus(), QStringLiteral("invalid"));

    rig.anthropic.enqueue(ScriptedResponse::full(200, "application/json", "{}"));
    pane->saveAndVerify();
    QTRY_COMPARE(pane->keyStatusText(), QStringLiteral("Connected"));
}

void TestSettingsUi::clearAllHistory()
{
    Rig rig;
    auto *thread = new ChatThread(QStringLiteral("or_1"), rig.now);
    rig.store().insert(thread);
    rig.store().insert(new ChatMessage(ChatMessage::Role::User, QStringLiteral("hi"), thread, rig.now));
    rig.store().save();
    auto pane = rig.general();

    rig.store().setFaultHook([](Store::Operation operation) -> std::optional<QString> {
        return operation == Store::Operation::Save ? std::optional<QString>(QStringLiteral("disk full")) : std::nullopt;
    });
    pane->clearAllHistory();
    QVERIFY2(pane->error().startsWith(QLatin1String("Couldn't clear history: ")), qPrintable(pane->error()));
    QVERIFY(pane->error().contains(QLatin1String("disk full")));

    rig.store().setFaultHook(nullptr);
    pane->clearAllHistory();
    QVERIFY(rig.store().fetch<ChatThread>().isEmpty());
    QVERIFY(rig.store().fetch<ChatMessage>().isEmpty());
    // Success leaves the error line as it was.
    QVERIFY(pane->hasError());
}

void TestSettingsUi::keyFieldWaitsForTheKeyring_data()
{
    QTest::addColumn<QString>("typed"); // null: nothing typed while the keyring is busy
    QTest::addColumn<QString>("shown");
    QTest::newRow("untouched") << QString() << "sk-stored";
    QTest::newRow("typed meanwhile") << "sk-typed"
                                     << "sk-typed";
    QTest::newRow("cleared meanwhile") << ""
                                       << "";
}

// The pane opens at once with the keyring busy; the stored key fills the
// field when it arrives, unless the user typed first.
void TestSettingsUi::keyFieldWaitsForTheKeyring()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    // Declared before the rig because the keychain inside the rig keeps a pointer to it.
    Gate keyring;
    auto backend = std::make_unique<GatedKeychain>(&keyring);
    // Copied before the backend is moved into the rig, since the test can no longer reach the
    // backend afterwards. The shared counter stays readable from here.
    const std::shared_ptr<int> answered = backend->answered;
    // Saving finishes although the gate is still closed; only reading waits for it. Otherwise this
    // line would never return.
    QCoro::waitFor(backend->save(CredentialKey::AnthropicApiKey, QStringLiteral("sk-stored")));
    Rig rig(std::move(backend));
    auto pane = rig.general();
    QCOMPARE(pane->anthropicKey(), QString());
    QVERIFY(!pane->canVerify());

    if (!typed.isNull())
        pane->setAnthropicKey(typed);
    keyring.open();
    // Waiting for the answered read is what gives the next check its meaning. Before the read has
    // ended, "sk-typed" would be in the field anyway, whether or not the late key is going to
    // overwrite it.
    QTRY_COMPARE(*answered, 1);
    QCOMPARE(pane->anthropicKey(), shown);
    QCOMPARE(pane->canVerify(), !shown.isEmpty());
}

void TestSettingsUi::themeChangeStartsThePaneOver()
{
    Rig rig;
    QCoro::waitFor(rig.context->keychain().keychainSave(QStringLiteral("sk-stored"), CredentialKey::AnthropicApiKey));
    auto pane = rig.general(rig.home.path() + QStringLiteral("/config/autostart/app.vantorel.Vantorel.desktop"));
    QFile blocker(rig.home.path() + QStringLiteral("/config/autostart"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    pane->setLaunchAtLogin(true);
    QVERIFY(pane->hasError());
    rig.anthropic.enqueue(ScriptedResponse::full(429, "application/json", "{}"));
    pane->setAnthropicKey(QStringLiteral("sk-typed"));
    pane->saveAndVerify();
    QTRY_COMPARE(pane->keyStatusText(), QStringLiteral("Rate limited \u2014 try again"));
    pane->setAnthropicKey(QStringLiteral("sk-unsaved"));

    QSignalSpy theme(pane.get(), &GeneralSettingsController::themeChanged);
    pane->setTheme(QStringLiteral("dark"));
    QCOMPARE(theme.size(), 1);
    QCOMPARE(rig.settings().appTheme(), QStringLiteral("dark"));
    QCOMPARE(pane->anthropicKey(), QStringLiteral("sk-typed")); // the stored key
    QCOMPARE(pane->keyStatus(), QStringLiteral("idle"));
    QVERIFY(!pane->hasError());
}

// ---------------------------------------------------------------- Peec AI

void TestSettingsUi::peecPaneBeforeConnecting()
{
    Rig rig;
    auto pane = rig.peecPane();
    QVERIFY(!pane->isConnected());
    QCOMPARE(pane->connectionText(), QStringLiteral("Not connected"));
    QCOMPARE(pane->connectButtonText(), QStringLiteral("Connect to Peec AI"));
    QVERIFY(!pane->property("toolsButtonEnabled").toBool());
    QVERIFY(!pane->projectsButtonEnabled());
    QCOMPARE(pane->toolsMessage(), QStringLiteral("Connect to Peec AI first."));
    QVERIFY(!pane->toolsMessageIsError());
    QCOMPARE(pane->projectsMessage(), QStringLiteral("Connect to Peec AI first."));
    QCOMPARE(pane->toolsButtonText(), QStringLiteral("Load"));
    QCOMPARE(labels(pane->policyOptions()), (QStringList{"Always allow", "Needs approval", "Blocked"}));
    QCOMPARE(labels(pane->policyOptions(), "symbol"), (QStringList{"checkmark.circle", "hand.raised", "nosign"}));
    // Opening the pane while not connected sends nothing.
    pane->loadOnAppear();
    QTest::qWait(50);
    QVERIFY(rig.peec.calls.isEmpty());

    rig.signIn();
    QCOMPARE(pane->connectionText(), QStringLiteral("Connected"));
    // Signed in while the pane is shown: its lists load without reopening it.
    QTRY_COMPARE(rig.peec.calls,
                 (QStringList{"initialize", "notifications/initialized", "tools/list", "tools/call list_projects"}));
    // Out of view, a new connection loads nothing; closing one empties the lists.
    pane->hidden();
    rig.context->oauth().setIsConnected(false);
    QVERIFY(rig.context->mcp().tools().isEmpty() && rig.context->mcp().projects().isEmpty());
    rig.peec.calls.clear();
    rig.context->oauth().setIsConnected(true);
    QTest::qWait(50);
    QVERIFY(rig.peec.calls.isEmpty());
    QCOMPARE(pane->toolsMessage(), QStringLiteral("Click Load to fetch tools."));
    QCOMPARE(pane->projectsMessage(), QStringLiteral("Click Load to fetch projects."));
    QVERIFY(pane->projectsButtonEnabled());
}

void TestSettingsUi::cancelWhileWaitingForTheBrowser()
{
    Rig rig;
    rig.settings().setString(SettingsKey::ClientId, QStringLiteral("client-1"));
    auto pane = rig.peecPane();
    QSignalSpy state(pane.get(), &PeecSettingsController::stateChanged);
    pane->connectPeec();
    QVERIFY(pane->isConnecting());
    QCOMPARE(pane->connectButtonText(), QStringLiteral("Connecting\u2026"));
    QVERIFY(!state.isEmpty());
    // The stored client is checked before the browser opens.
    QTRY_VERIFY(rig.browserStarted);
    pane->cancelSignIn();
    QTRY_VERIFY(!pane->isConnecting());
    QCOMPARE(pane->authError(), QStringLiteral("Sign-in cancelled."));
    QCOMPARE(pane->connectButtonText(), QStringLiteral("Connect to Peec AI"));
    // The fake browser resumes from the event loop: let it end before the
    // rig goes, or its coroutine is never freed.
    rig.browser.open();
    QTRY_VERIFY(rig.browserEnded);
}

// What a terminal asks of the tray while its own sign-in waits for the
// browser: a second sign-in is refused with a message, a sign-out cancels the
// waiting one first, so no token arrives after it.
void TestSettingsUi::terminalRequestsDuringASignIn()
{
    Rig rig;
    rig.settings().setString(SettingsKey::ClientId, QStringLiteral("client-1"));
    auto pane = rig.peecPane();
    pane->connectPeec();
    QTRY_VERIFY(rig.browserStarted);
    PeecOAuth &auth = rig.context->oauth();
    PeecMCP &mcp = rig.context->mcp();

    QJsonObject answer;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { answer = co_await answerConnectionRequest(auth, mcp, "connect"); }));
    QCOMPARE(answer.value("ok").toBool(), false);
    QVERIFY2(answer.value("error").toString().startsWith(QLatin1String("A sign-in is already under way")),
             qPrintable(answer.value("error").toString()));
    QVERIFY(pane->isConnecting());
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { answer = co_await answerConnectionRequest(auth, mcp, "status"); }));
    QCOMPARE(answer.value("connecting").toBool(), true);

    QVERIFY(
        runCoroutine([&]() -> QCoro::Task<> { answer = co_await answerConnectionRequest(auth, mcp, "disconnect"); }));
    QCOMPARE(answer.value("ok").toBool(), true);
    QCOMPARE(answer.value("connected").toBool(), false);
    QCOMPARE(answer.value("connecting").toBool(), false);
    QCOMPARE(pane->authError(), QStringLiteral("Sign-in cancelled."));
    QVERIFY(!QCoro::waitFor(rig.context->keychain().keychainRead(CredentialKey::PeecAccessToken)));
    rig.browser.open();
    QTRY_VERIFY(rig.browserEnded);
    QTest::qWait(50);
    QVERIFY(!auth.isConnected());
}

// The Routines pane needs the projects: shown while connected, or connected
// while shown, it fetches them (its add button depends on them).
void TestSettingsUi::routinesPaneLoadsProjectsWhenConnected()
{
    Rig rig;
    rig.peec.projectRows = QJsonDocument::fromJson(R"([["or_1","Acme","active"]])").array();
    auto pane = rig.routinesPane();
    pane->shown();
    QTest::qWait(50);
    QVERIFY(rig.peec.calls.isEmpty());
    QVERIFY(!pane->canAdd());
    QCOMPARE(pane->addHelp(), QStringLiteral("Connect Peec AI to create routines"));
    rig.signIn();
    QTRY_VERIFY(pane->canAdd());
    QCOMPARE(pane->addHelp(), QStringLiteral("Add a routine"));
    // Hidden, a new connection fetches nothing.
    pane->hidden();
    rig.context->oauth().setIsConnected(false);
    QVERIFY(!pane->canAdd());
    rig.peec.calls.clear();
    rig.context->oauth().setIsConnected(true);
    QTest::qWait(50);
    QVERIFY(rig.peec.calls.isEmpty());
    pane->shown();
    QTRY_VERIFY(pane->canAdd());
}

void TestSettingsUi::toolGroupsAndPolicies()
{
    Rig rig;
    rig.signIn();
    rig.settings().setStringMap(SettingsKey::ToolPolicies, {{"get_actions", "never"}}); // names no policy
    rig.peec.tools = QJsonDocument::fromJson(R"([
        {"name":"list_projects","title":"List projects","description":"Lists","annotations":{"readOnlyHint":true}},
        {"name":"get_actions","description":"Actions","annotations":{"readOnlyHint":true}}])")
                         .array();
    auto pane = rig.peecPane();
    ToolPolicyListModel &readOnly = *pane->readOnlyTools();
    ToolPolicyListModel &writes = *pane->writeTools();
    QAbstractItemModelTester readOnlyTester(&readOnly, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester writesTester(&writes, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(readOnly.title(), QStringLiteral("Read-only tools"));
    QCOMPARE(writes.title(), QStringLiteral("Write/delete tools"));

    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await rig.context->mcp().refreshTools(); }));
    // All read-only: only that group, with its count.
    QVERIFY(pane->showReadOnlyTools());
    QVERIFY(!pane->showWriteTools());
    QCOMPARE(readOnly.countText(), QStringLiteral("2"));
    QCOMPARE(pane->toolsButtonText(), QStringLiteral("Refresh"));
    QCOMPARE(pane->toolsMessage(), QString());
    // A tool without a title is listed by its name; a stored value that names no policy gives the default.
    QCOMPARE(column(readOnly, ToolPolicyListModel::TitleRole), (QStringList{"List projects", "get_actions"}));
    QCOMPARE(column(readOnly, ToolPolicyListModel::PolicyRole), (QStringList{"allow", "allow"}));

    rig.peec.tools.append(json(R"({"name":"delete_project","description":"Deletes"})"));
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await rig.context->mcp().refreshTools(); }));
    QVERIFY(pane->showWriteTools());
    QCOMPARE(writes.countText(), QStringLiteral("1"));
    QCOMPARE(column(writes, ToolPolicyListModel::PolicyLabelRole), QStringList{"Needs approval"});

    // A choice is written through at once.
    QSignalSpy changed(&readOnly, &QAbstractItemModel::dataChanged);
    QVERIFY(readOnly.setData(readOnly.index(0), QStringLiteral("block"), ToolPolicyListModel::PolicyRole));
    QCOMPARE(rig.settings().toolPolicies().value_or(QMap<QString, QString>()).value("list_projects"),
             QStringLiteral("block"));
    QCOMPARE(readOnly.index(0).data(ToolPolicyListModel::PolicySymbolRole).toString(), QStringLiteral("nosign"));
    QVERIFY(!changed.isEmpty());
    QVERIFY(writes.setData(writes.index(0), 0, ToolPolicyListModel::PolicyIndexRole));
    QCOMPARE(rig.context->policies().policyForName(QStringLiteral("delete_project")), ToolPolicy::allow);
    QVERIFY(!readOnly.setPolicy(0, QStringLiteral("sometimes")));
    QVERIFY(!readOnly.setPolicy(7, QStringLiteral("ask")));
    // The pane's pickers name the tool: found in whichever group holds it.
    QVERIFY(pane->setToolPolicy(QStringLiteral("delete_project"), QStringLiteral("block")));
    QCOMPARE(rig.context->policies().policyForName(QStringLiteral("delete_project")), ToolPolicy::block);
    QVERIFY(!pane->setToolPolicy(QStringLiteral("no_such_tool"), QStringLiteral("ask")));
}

void TestSettingsUi::loadOnAppearAndFailedRefresh()
{
    Rig rig;
    rig.signIn();
    rig.peec.tools = QJsonDocument::fromJson(R"([{"name":"delete_project"}])").array();
    rig.peec.projectRows = QJsonDocument::fromJson(R"([["or_1","Acme","active"]])").array();
    auto pane = rig.peecPane();
    QAbstractItemModelTester projectsTester(pane->projects(), QAbstractItemModelTester::FailureReportingMode::QtTest);

    // Tools first, then projects, one after the other.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await pane->loadMissing(); }));
    QCOMPARE(rig.peec.calls,
             (QStringList{"initialize", "notifications/initialized", "tools/list", "tools/call list_projects"}));
    QVERIFY(pane->showProjects());
    QCOMPARE(pane->projects()->countText(), QStringLiteral("1"));
    QCOMPARE(pane->projects()->title(), QStringLiteral("Active projects"));
    QCOMPARE(column(*pane->projects(), ProjectListModel::NameRole), QStringList{"Acme"});
    QCOMPARE(pane->projectsButtonText(), QStringLiteral("Refresh"));
    // Both lists filled: opening the pane again sends nothing.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await pane->loadMissing(); }));
    QCOMPARE(rig.peec.calls.size(), 4);

    // A failed project refresh shows in the tools section, in place of the groups.
    rig.peec.failProjects = true;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await rig.context->mcp().refreshProjects(); }));
    QVERIFY(pane->toolsMessageIsError());
    QVERIFY2(pane->toolsMessage().contains(QLatin1String("projects are down")), qPrintable(pane->toolsMessage()));
    QVERIFY(!pane->showWriteTools());
    QCOMPARE(pane->projectsMessage(), QString()); // the projects section keeps its list
    rig.peec.failProjects = false;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await rig.context->mcp().refreshTools(); }));
    QVERIFY(!pane->toolsMessageIsError());
    QVERIFY(pane->showWriteTools());
}

void TestSettingsUi::disconnectEffects()
{
    Rig rig;
    rig.signIn();
    rig.settings().setSelectedProjectId(QStringLiteral("or_1"));
    QCoro::waitFor(rig.context->keychain().keychainSave(QStringLiteral("secret-1"), CredentialKey::PeecClientSecret));
    rig.context->policies().setPolicy(ToolPolicy::block, QStringLiteral("get_actions"));
    rig.peec.tools = QJsonDocument::fromJson(R"([{"name":"get_actions"}])").array();
    rig.peec.projectRows = QJsonDocument::fromJson(R"([["or_1","Acme","active"]])").array();
    auto pane = rig.peecPane();
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await pane->loadMissing(); }));
    QVERIFY(pane->showProjects());
    const qsizetype requests = rig.peec.server.requests().size();

    pane->disconnectPeec();
    Keychain &keychain = rig.context->keychain();
    QVERIFY(!QCoro::waitFor(keychain.keychainRead(CredentialKey::PeecAccessToken)));
    QVERIFY(!QCoro::waitFor(keychain.keychainRead(CredentialKey::PeecRefreshToken)));
    QVERIFY(!rig.settings().accessTokenExpiresAt());
    QVERIFY(!pane->isConnected());
    QVERIFY(rig.context->mcp().tools().isEmpty());
    QVERIFY(rig.context->mcp().projects().isEmpty());
    QVERIFY(!rig.context->mcp().initialized());
    QCOMPARE(pane->readOnlyTools()->count() + pane->writeTools()->count(), 0);
    QCOMPARE(pane->projects()->count(), 0);
    QCOMPARE(pane->toolsMessage(), QStringLiteral("Connect to Peec AI first."));
    QCOMPARE(pane->projectsMessage(), QStringLiteral("Connect to Peec AI first."));
    QCOMPARE(pane->connectButtonText(), QStringLiteral("Connect to Peec AI"));
    // Kept: the registration, the selected project and the policies. Nothing is sent.
    QCOMPARE(rig.settings().clientId().value_or(QString()), QStringLiteral("client-1"));
    QCOMPARE(QCoro::waitFor(keychain.keychainRead(CredentialKey::PeecClientSecret)).value_or(QString()),
             QStringLiteral("secret-1"));
    QCOMPARE(rig.settings().selectedProjectId(), QStringLiteral("or_1"));
    QCOMPARE(rig.context->policies().policyForName(QStringLiteral("get_actions")), ToolPolicy::block);
    QCOMPARE(rig.peec.server.requests().size(), requests);
}

// ---------------------------------------------------------------- routine editor

void TestSettingsUi::editorDefaults()
{
    const QList<Project> projects{{"or_1", "Acme", "active"}, {"or_2", "Beta", "active"}};
    RoutineEditor editor(nullptr, projects, QLocale(QLocale::English, QLocale::UnitedStates));
    QVERIFY(!editor.isEditing());
    QCOMPARE(editor.saveTitle(), QStringLiteral("Add"));
    QCOMPARE(editor.name(), QStringLiteral("Morning Brief"));
    QCOMPARE(editor.cadence(), QStringLiteral("daily"));
    QVERIFY(!editor.isWeekly());
    QCOMPARE(editor.weekday(), 2);
    QCOMPARE(editor.hour(), 9);
    QCOMPARE(editor.minute(), 0);
    QCOMPARE(editor.timeText(), QStringLiteral("9:00 AM"));
    QVERIFY(editor.twelveHourClock());
    QCOMPARE(editor.meridiemOptions(), (QVariantList{QVariantMap{{"value", "am"}, {"title", "AM"}},
                                                     QVariantMap{{"value", "pm"}, {"title", "PM"}}}));
    // A 24-hour locale has the time fields and the text of its own clock.
    RoutineEditor german(nullptr, projects, QLocale(QLocale::German, QLocale::Germany));
    QVERIFY(!german.twelveHourClock());
    german.setHour(18);
    QCOMPARE(german.timeText(), QStringLiteral("18:00"));
    QCOMPARE(editor.preset(), QStringLiteral("morningBrief"));
    QCOMPARE(editor.presetPrompt(), prompt(RoutinePreset::morningBrief));
    QCOMPARE(editor.customPrompt(), QString());
    QCOMPARE(editor.projectID(), QStringLiteral("or_1"));
    QCOMPARE(editor.projectIndex(), 0);
    QVERIFY(editor.isEnabled());
    QVERIFY(editor.canSave());
    QCOMPARE(labels(editor.cadenceOptions()), (QStringList{"Daily", "Weekly"}));
    QCOMPARE(labels(editor.presetOptions()),
             (QStringList{"Morning Brief", "Postmortem", "Top Movers", "Custom prompt"}));
    QCOMPARE(labels(editor.presetOptions(), "prompt").at(1), prompt(RoutinePreset::postmortem));
    QCOMPARE(labels(editor.projectOptions()), (QStringList{"Acme", "Beta"}));

    // A missing hour or minute is saved as 9 and 0.
    editor.setHour(-1);
    editor.setMinute(-1);
    std::unique_ptr<Routine> added(editor.save(QDateTime::currentDateTimeUtc()));
    QVERIFY(added);
    QCOMPARE(added->hour(), 9);
    QCOMPARE(added->minute(), 0);
    QCOMPARE(added->projectID(), QStringLiteral("or_1"));
    QVERIFY(!added->lastRunAt());

    // Without projects there is nothing to choose.
    RoutineEditor none(nullptr, {});
    QVERIFY(!none.hasProjects());
    QCOMPARE(none.projectID(), QString());
    QVERIFY(!none.canSave());
    QCOMPARE(none.saveProblem(), QStringLiteral("no project is chosen"));
}

void TestSettingsUi::weekdayPicker()
{
    RoutineEditor editor(nullptr, {{"or_1", "Acme", "active"}}, QLocale(QLocale::English, QLocale::UnitedStates));
    QCOMPARE(labels(editor.weekdayOptions()),
             (QStringList{"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}));
    QCOMPARE(labels(editor.weekdayOptions(), "value"), (QStringList{"1", "2", "3", "4", "5", "6", "7"}));
    QSignalSpy cadence(&editor, &RoutineEditor::cadenceChanged);
    editor.setCadence(QStringLiteral("weekly"));
    QVERIFY(editor.isWeekly());
    QCOMPARE(editor.weekday(), 2); // Monday
    editor.setWeekday(6);
    editor.setCadence(QStringLiteral("daily"));
    QVERIFY(!editor.isWeekly());
    QCOMPARE(editor.weekday(), 6); // hidden, not reset
    editor.setCadence(QStringLiteral("hourly"));
    QCOMPARE(editor.cadence(), QStringLiteral("daily"));
    QCOMPARE(cadence.size(), 2);
}

void TestSettingsUi::canSave_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("projectID");
    QTest::addColumn<QString>("preset");
    QTest::addColumn<QString>("customPrompt");
    QTest::addColumn<bool>("canSave");

    QTest::newRow("defaults") << "Morning Brief"
                              << "or_1"
                              << "morningBrief"
                              << "" << true;
    QTest::newRow("name of spaces") << "   "
                                    << "or_1"
                                    << "morningBrief"
                                    << "" << false;
    QTest::newRow("name of a tab") << "\t"
                                   << "or_1"
                                   << "morningBrief"
                                   << "" << false;
    // Blank names are refused, but a name with text in it is stored exactly as typed, with its
    // leading space.
    QTest::newRow("leading space kept") << " Daily"
                                        << "or_1"
                                        << "morningBrief"
                                        << "" << true;
    QTest::newRow("no project") << "Brief"
                                << ""
                                << "morningBrief"
                                << "" << false;
    // Only an empty project id is refused. A single space passes, although no project has that id:
    // the rule looks at the text and not at the project list.
    QTest::newRow("project of spaces counts") << "Brief"
                                              << " "
                                              << "morningBrief"
                                              << "" << true;
    QTest::newRow("custom without prompt") << "Brief"
                                           << "or_1"
                                           << "custom"
                                           << "" << false;
    QTest::newRow("custom with blank prompt") << "Brief"
                                              << "or_1"
                                              << "custom"
                                              << " \t " << false;
    QTest::newRow("custom with prompt") << "Brief"
                                        << "or_1"
                                        << "custom"
                                        << "What moved?" << true;
    // A blank prompt matters only for the "custom" preset; any prompt field content is left aside
    // for the others.
    QTest::newRow("preset ignores the prompt") << "Brief"
                                               << "or_1"
                                               << "topMovers"
                                               << " " << true;
}

void TestSettingsUi::canSave()
{
    QFETCH(QString, name);
    QFETCH(QString, projectID);
    QFETCH(QString, preset);
    QFETCH(QString, customPrompt);
    QFETCH(bool, canSave);

    RoutineEditor editor(nullptr, {{"or_1", "Acme", "active"}});
    QSignalSpy changed(&editor, &RoutineEditor::canSaveChanged);
    // The setters run one at a time, so the editor passes through states in between. With "custom
    // with prompt" it cannot be saved after setPreset() and can be again after setCustomPrompt().
    editor.setName(name);
    editor.setProjectID(projectID);
    editor.setPreset(preset);
    editor.setCustomPrompt(customPrompt);
    QCOMPARE(editor.canSave(), canSave);
    QCOMPARE(editor.saveProblem().isEmpty(), canSave);
    // The editor starts out savable, so an odd number of signals means that it ended unsavable.
    // "Custom without prompt" flips once, giving 1; "custom with prompt" flips there and back,
    // giving 2, which is even and matches a result of true.
    QCOMPARE(changed.size() % 2 == 1, !canSave); // announced whenever it flips
    // save() checks the rule itself and returns null when it is not met, so a caller that has not
    // asked canSave() first gets no half-filled routine.
    std::unique_ptr<Routine> saved(editor.save(QDateTime::currentDateTimeUtc()));
    QCOMPARE(bool(saved), canSave);
    if (saved) {
        QCOMPARE(saved->name(), name); // untrimmed
        QCOMPARE(saved->customPrompt(), customPrompt);
    }
}

void TestSettingsUi::scheduleChangeRule_data()
{
    // The name of a property of the editor; the test sets it by that name, and an empty one means
    // that nothing is changed.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("rescheduled");
    QTest::newRow("name") << "name" << QVariant("Renamed") << false;
    QTest::newRow("preset") << "preset" << QVariant("postmortem") << false;
    QTest::newRow("prompt") << "customPrompt" << QVariant("Anything new?") << false;
    QTest::newRow("project") << "projectID" << QVariant("or_2") << false;
    QTest::newRow("enabled") << "isEnabled" << QVariant(false) << false;
    QTest::newRow("hour") << "hour" << QVariant(7) << true;
    QTest::newRow("minute") << "minute" << QVariant(30) << true;
    // The weekday counts as part of the schedule even while the cadence is daily and does not use
    // it.
    QTest::newRow("weekday of a daily routine") << "weekday" << QVariant(5) << true;
    QTest::newRow("cadence") << "cadence" << QVariant("weekly") << true;
    QTest::newRow("nothing") << "" << QVariant() << false;
}

void TestSettingsUi::scheduleChangeRule()
{
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    QFETCH(bool, rescheduled);

    Rig rig;
    Routine *routine = rig.addRoutine(QStringLiteral("Brief"), rig.now.addDays(-3));
    // One day before the save, 16 June at 10:00, so a kept value and a reset one cannot be
    // confused.
    const QDateTime ranAt = rig.now.addDays(-1);
    routine->setLastRunAt(ranAt);
    RoutineEditor editor(routine, {{"or_1", "Acme", "active"}, {"or_2", "Beta", "active"}});
    QVERIFY(editor.isEditing());
    QCOMPARE(editor.saveTitle(), QStringLiteral("Save"));
    // setProperty() returns false for a name that is not declared on the editor, so a misspelt row
    // fails here instead of passing as "nothing changed".
    if (!field.isEmpty())
        QVERIFY(editor.setProperty(field.toLatin1().constData(), value));
    QCOMPARE(editor.save(rig.now), routine);
    // A change to the schedule sets the last run to the time of saving; other changes keep it.
    // Moving the hour from 9 to 7 gives 17 June 10:00, while renaming leaves 16 June 10:00.
    QCOMPARE(*routine->lastRunAt(), rescheduled ? rig.now : ranAt);
    // The preset and the cadence are left out because this comparison relies on the routine having
    // a property with the same name and the same kind of value as the editor.
    if (!field.isEmpty() && field != QLatin1String("preset") && field != QLatin1String("cadence"))
        QCOMPARE(routine->property(field.toLatin1().constData()), value);
}

void TestSettingsUi::cancelLeavesTheRoutineUnchanged()
{
    Rig rig;
    Routine *routine = rig.addRoutine(QStringLiteral("Brief"), rig.now.addDays(-3));
    auto pane = rig.routinesPane();
    QSignalSpy sheet(pane.get(), &RoutinesSettingsController::editorChanged);
    pane->beginEdit(0);
    QVERIFY(pane->editor());
    // Belongs to the pane and is good only until the sheet closes; it is not used after cancel().
    RoutineEditor *editor = pane->editor();
    editor->setName(QStringLiteral("Changed"));
    editor->setHour(17);
    editor->setCadence(QStringLiteral("weekly"));
    editor->setIsEnabled(false);
    pane->cancel();
    QVERIFY(!pane->editor());
    // One signal for opening the sheet and one for closing it. The four edits in between concern
    // the editor and are not announced by the pane.
    QCOMPARE(sheet.size(), 2);
    QCOMPARE(routine->name(), QStringLiteral("Brief"));
    QCOMPARE(routine->hour(), 9);
    QCOMPARE(routine->cadenceRaw(), QStringLiteral("daily"));
    QVERIFY(routine->isEnabled());
    QVERIFY(!routine->lastRunAt());
    // The routine was saved when it was added, so a pending change here could only come from the
    // editor writing to the record before being asked to save.
    QVERIFY(!rig.store().hasChanges());
}

void TestSettingsUi::addThroughTheSheet()
{
    Rig rig;
    rig.signIn();
    auto pane = rig.routinesPane();
    QVERIFY(pane->isEmpty());
    QVERIFY(!pane->canAdd());
    QCOMPARE(pane->addHelp(), QStringLiteral("Connect Peec AI to create routines"));
    pane->beginAdd();
    QVERIFY(!pane->editor());                  // nothing to add to
    QVERIFY(pane->showNotificationsWarning()); // nobody said notifications may be shown

    rig.setProjects({{"or_1", "Acme"}, {"or_2", "Beta"}});
    QVERIFY(pane->canAdd());
    QCOMPARE(pane->addHelp(), QStringLiteral("Add a routine"));
    QSignalSpy empty(pane.get(), &RoutinesSettingsController::isEmptyChanged);
    pane->beginAdd();
    QVERIFY(pane->editor());
    pane->editor()->setName(QStringLiteral("  "));
    pane->save(); // not allowed: nothing happens
    QVERIFY(pane->editor());
    pane->editor()->setName(QStringLiteral("Weekly wrap"));
    pane->editor()->setCadence(QStringLiteral("weekly"));
    pane->editor()->setProjectID(QStringLiteral("or_2"));
    pane->save();
    QVERIFY(!pane->editor());
    QVERIFY(!pane->isEmpty());
    QCOMPARE(empty.size(), 1);
    QVERIFY(!rig.store().hasChanges()); // saved
    const QList<Routine *> stored = rig.store().fetch<Routine>();
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.at(0)->name(), QStringLiteral("Weekly wrap"));
    QCOMPARE(stored.at(0)->weekday(), 2);
    QCOMPARE(stored.at(0)->createdAt(), rig.now);
    QCOMPARE(pane->routines()->index(0, 0).data(RoutineListModel::ProjectNameRole).toString(), QStringLiteral("Beta"));
}

// ---------------------------------------------------------------- routine list

void TestSettingsUi::routineListFollowsTheStore()
{
    Rig rig;
    rig.store().setAutosaveInterval(10);
    Routine *older = rig.addRoutine(QStringLiteral("Older"), rig.now.addDays(-2));
    rig.addRoutine(QStringLiteral("Newer"), rig.now.addDays(-1), QStringLiteral("or_gone"));
    RoutineListModel model(rig.store(), rig.context->mcp(), rig.context->scheduler(), rig.context->clock());
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

    QCOMPARE(column(model, RoutineListModel::NameRole), (QStringList{"Newer", "Older"}));
    QCOMPARE(column(model, RoutineListModel::ScheduleTextRole).at(0).left(9), QStringLiteral("Daily at "));
    QCOMPARE(column(model, RoutineListModel::ProjectNameRole), (QStringList{"Unknown project", "Unknown project"}));
    QCOMPARE(column(model, RoutineListModel::HasRunRole), (QStringList{"false", "false"}));

    rig.signIn();
    rig.setProjects({{"or_1", "Acme"}});
    QCOMPARE(column(model, RoutineListModel::ProjectNameRole), (QStringList{"Unknown project", "Acme"}));

    // A run under way, then its end, show on the routine's row.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    auto *run = new RoutineRun(rig.now.addSecs(-300));
    run->setRoutine(older);
    rig.store().insert(run);
    QVERIFY(!changed.isEmpty());
    QModelIndex row = model.index(1, 0);
    QCOMPARE(row.data(RoutineListModel::LastRunStatusRole).toString(), QStringLiteral("pending"));
    QCOMPARE(row.data(RoutineListModel::LastRunStatusTextRole).toString(), QStringLiteral("Running"));
    QCOMPARE(row.data(RoutineListModel::LastRunIconRole).toString(), QStringLiteral("clock"));
    QCOMPARE(row.data(RoutineListModel::LastRunColorRole).toString(), QStringLiteral("secondary"));
    QCOMPARE(row.data(RoutineListModel::LastRunTextRole).toString(), QStringLiteral("5 minutes ago"));
    run->setContent(QStringLiteral("All good."));
    QCOMPARE(row.data(RoutineListModel::LastRunIconRole).toString(), QStringLiteral("checkmark.circle.fill"));
    QCOMPARE(row.data(RoutineListModel::LastRunColorRole).toString(), QStringLiteral("green"));
    QCOMPARE(row.data(RoutineListModel::LastRunStatusTextRole).toString(), QStringLiteral("Last run succeeded"));
    auto *failed = new RoutineRun(rig.now.addSecs(-60));
    failed->setRoutine(older);
    failed->setErrorText(QStringLiteral("Provider not configured."));
    rig.store().insert(failed);
    QCOMPARE(row.data(RoutineListModel::LastRunStatusRole).toString(), QStringLiteral("failed"));
    QCOMPARE(row.data(RoutineListModel::LastRunStatusTextRole).toString(), QStringLiteral("Last run failed"));
    QCOMPARE(row.data(RoutineListModel::LastRunIconRole).toString(), QStringLiteral("exclamationmark.circle.fill"));
    QCOMPARE(row.data(RoutineListModel::LastRunErrorRole).toString(), QStringLiteral("Provider not configured."));
    QCOMPARE(row.data(RoutineListModel::LastRunTextRole).toString(), QStringLiteral("1 minute ago"));

    // The switch writes the record; the store saves it by itself.
    QVERIFY(model.setData(row, false, RoutineListModel::IsEnabledRole));
    QVERIFY(!older->isEnabled());
    QCOMPARE(row.data(RoutineListModel::IsEnabledRole).toBool(), false);
    QTRY_VERIFY(!rig.store().hasChanges());

    // Run now, on a switched-off routine too.
    model.runNow(1);
    QVERIFY(rig.context->scheduler().inFlight().contains(older->id()));

    // A routine added elsewhere appears on top; deleted ones go.
    rig.addRoutine(QStringLiteral("Newest"), rig.now);
    QCOMPARE(column(model, RoutineListModel::NameRole), (QStringList{"Newest", "Newer", "Older"}));
    model.removeRoutines({0, 2});
    QCOMPARE(column(model, RoutineListModel::NameRole), QStringList{"Newer"});
    QVERIFY(!rig.store().hasChanges());
    QVERIFY(rig.store().fetch<RoutineRun>().isEmpty()); // the runs went with their routine
}

void TestSettingsUi::relativeTime_data()
{
    QTest::addColumn<qint64>("secondsAgo");
    QTest::addColumn<QString>("text");
    QTest::newRow("now") << qint64(0) << "just now";
    // Negative means a time 30 seconds after now, as when the clock has been set back. It reads as
    // "just now" and not as a negative age.
    QTest::newRow("clock behind") << qint64(-30) << "just now";
    QTest::newRow("59 s") << qint64(59) << "just now";
    QTest::newRow("1 min") << qint64(60) << "1 minute ago";
    // Units are whole and rounded down: 3599 / 60 is 59.98 and gives 59 minutes, and the next
    // second starts the hours. The same holds for 86399 seconds, which are still 23 hours.
    QTest::newRow("59 min") << qint64(3599) << "59 minutes ago";
    QTest::newRow("1 h") << qint64(3600) << "1 hour ago";
    QTest::newRow("23 h") << qint64(86399) << "23 hours ago";
    QTest::newRow("1 day") << qint64(86400) << "1 day ago";
    // Days are the largest unit: nine of them are not turned into a week, and the five extra
    // seconds are dropped.
    QTest::newRow("9 days") << qint64(9 * 86400 + 5) << "9 days ago";
}

void TestSettingsUi::relativeTime()
{
    QFETCH(qint64, secondsAgo);
    QFETCH(QString, text);
    const QDateTime now = QDateTime(QDate(2025, 6, 17), QTime(10, 0), QTimeZone::utc());
    QCOMPARE(RoutineListModel::relativeTime(now.addSecs(-secondsAgo), now), text);
}

// ---------------------------------------------------------------- window

// The real window over the controllers: what a pane reports reaches them,
// and a theme change rebuilds the content.
void TestSettingsUi::windowDrivesTheControllers()
{
    Rig rig;
    rig.signIn();
    rig.setProjects({{"or_1", "Acme"}});
    rig.addRoutine(QStringLiteral("Morning Brief"), rig.now.addDays(-1));
    auto general = rig.general();
    auto peec = rig.peecPane();
    auto routines = rig.routinesPane();
    ThemeController theme(rig.settings());
    provideQmlSingletons({nullptr, nullptr, &theme, general.get(), peec.get(), routines.get()});

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/"));
    QStringList warnings;
    engine.setOutputWarningsToStandardError(false);
    connect(&engine, &QQmlEngine::warnings, this, [&warnings](const QList<QQmlError> &errors) {
        for (const QQmlError &error : errors)
            warnings << error.toString();
    });
    engine.load(QUrl::fromLocalFile(QStringLiteral(VANTOREL_SOURCE_DIR "/src/app/qml/SettingsWindow.qml")));
    QCOMPARE(engine.rootObjects().size(), 1);
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    QVERIFY(window);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));

    const auto child = [window](const char *name) { return window->findChild<QObject *>(QLatin1String(name)); };
    QPointer<QObject> generalPane = child("generalPane");
    QVERIFY(generalPane);
    QCOMPARE(generalPane->property("theme").toString(), QStringLiteral("system"));

    QObject *routinesPane = child("routinesPane");
    QTRY_COMPARE(routinesPane->property("count").toInt(), 1);
    QVERIFY(QMetaObject::invokeMethod(routinesPane, "enabledToggled", Q_ARG(int, 0), Q_ARG(bool, false)));
    QVERIFY(!routines->routines()->routineAt(0)->isEnabled());

    // Adding opens the sheet over the window; Cancel closes it and adds nothing.
    QVERIFY(QMetaObject::invokeMethod(routinesPane, "addRequested"));
    auto *sheet = window->findChild<QQuickWindow *>(QStringLiteral("routineEditorWindow"));
    QVERIFY(sheet);
    QTRY_VERIFY(sheet->isVisible());
    QCOMPARE(sheet->title(), QStringLiteral("Add Routine"));
    QVERIFY(routines->editor());
    routines->cancel();
    QTRY_VERIFY(!sheet->isVisible());
    QCOMPARE(routines->routines()->count(), 1);

    QVERIFY(QMetaObject::invokeMethod(generalPane, "themeSelected", Q_ARG(QString, QStringLiteral("dark"))));
    QCOMPARE(rig.settings().appTheme(), QStringLiteral("dark"));
    QTRY_VERIFY(!generalPane); // built afresh
    QCOMPARE(child("generalPane")->property("theme").toString(), QStringLiteral("dark"));
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(QLatin1Char('\n'))));
}

// Supplies main() with an application object and runs the slots. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(TestSettingsUi)
#include "test_settings_ui.moc"
