// The popover's controllers against the Peec AI test peer: appearance work,
// project rules, rings, top action, turn controls and approvals; the chat
// list model; inline markdown; the theme with a scripted desktop portal.
#include "app/shell/chat_message_model.h"
#include "app/shell/inline_markdown.h"
#include "app/shell/popover_controller.h"
#include "app/shell/popover_placement.h"
#include "app/shell/qml_singletons.h"
#include "app/shell/settings/peec_settings_controller.h"
#include "app/shell/theme_controller.h"
#include "app/shell/window_lifecycle.h"
#include "conversation/chat_message.h"
#include "conversation/chat_store.h"
#include "conversation/provider_factory.h"
#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "model/app_context.h"
#include "model/app_schema.h"
#include "model/store_requests.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/settings/settings.h"
#include "support/doubles.h"
#include "support/peer_process.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QAbstractItemModelTester>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPalette>
#include <QPointer>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace vantorel;
using namespace vantorel::test;

// org.freedesktop.portal.Settings answered in-process, as a current portal
// (ReadOne) or an older one that only knows Read.
class ScriptedPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    // The value answer() hands out and change() overwrites; the theme table uses 0 for no
    // preference, 1 for dark and 2 for light. The type has to stay uint: QVariant::fromValue()
    // takes the D-Bus type from it, and an int would go out with another signature.
    uint colorScheme = 0;
    // Set to false, ReadOne() replies UnknownMethod while Read() still answers, which is how the
    // "older" rows are made. Set it before a ThemeController is built, since the controller starts
    // reading the portal when it is constructed.
    bool readOneKnown = true;

    // Plays a change on the desktop. The stored value follows only for the appearance/color-scheme
    // pair, so a later read agrees with the signal, while the signal goes out for whatever pair
    // was passed. Sending accent-color with 2 therefore announces a 2 but leaves colorScheme as it
    // was, which lets a test check that foreign settings are ignored.
    void change(const QString &group, const QString &key, uint value)
    {
        if (group == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
            colorScheme = value;
        // Emitting the Qt signal is enough to put it on the bus, because the tests register the
        // object with ExportAllSignals. The value is wrapped in one variant, as in ReadOne().
        Q_EMIT SettingChanged(group, key, QDBusVariant(QVariant::fromValue(value)));
    }

public Q_SLOTS:
    // Exported as a D-Bus method through ExportAllSlots, so the slot's name and its argument and
    // return types are the wire interface; renaming it or changing a type changes what a client
    // can call.
    QDBusVariant ReadOne(const QString &group, const QString &key)
    {
        if (!readOneKnown) {
            // sendErrorReply() answers the caller itself and marks the reply as handled, so the
            // empty value returned next is not sent as a second reply. It relies on QDBusContext,
            // so this path works only when the slot was called over the bus.
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method 'ReadOne'"));
            return {};
        }
        return answer(group, key);
    }
    // The older call wraps its result once more than ReadOne(): answer() already returns a variant
    // holding the uint, and this puts that variant into another. With colorScheme 1, ReadOne()
    // gives variant(1) and Read() gives variant(variant(1)), so a client has to unwrap twice here.
    QDBusVariant Read(const QString &group, const QString &key)
    {
        return QDBusVariant(QVariant::fromValue(answer(group, key)));
    }

Q_SIGNALS:
    void SettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    // Shared by both read methods, so they cannot disagree on which setting exists. Any pair but
    // appearance/color-scheme gets the portal's NotFound error, and the empty value returned after
    // it is dropped because the error was already the reply.
    QDBusVariant answer(const QString &group, const QString &key)
    {
        if (group != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("not found"));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(colorScheme));
    }
};

namespace {

// The title the test peer gives as the top action of or_acme. Tests compare it as shown in the
// popover, look for it inside the tool's answer and build the expected question from it, so it has
// to match the peer's data letter for letter.
const QString kAcmeAction = QStringLiteral("Publish a comparison page: Acme vs Northwind");
// Has to equal the id in the /models answer that Rig::start() scripts, otherwise the availability
// probe would not find the configured model in the list.
const QString kModelName = QStringLiteral("test-model");

// Compact output matters for the stream: it holds no line breaks, so a whole event fits on the
// single "data:" line that server-sent events expect.
QByteArray compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// One event of a chat-completions stream.
QByteArray completionChunk(const QJsonObject &delta, const QJsonValue &finish = QJsonValue::Null)
{
    // `finish` stays null for every chunk but the closing one, where completionStream() passes
    // "stop" or "tool_calls". One choice with index 0 is enough, as each scripted answer has a
    // single candidate.
    const QJsonObject event{
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"choices", QJsonArray{QJsonObject{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    // The blank line ends the event; without the second line break a reader of the stream would go
    // on collecting lines into the same event.
    return "data: " + compact(event) + "\n\n";
}

// Frames the given events as a whole answer: an opening chunk with the assistant role and empty
// text, the events, a chunk with an empty delta that carries the finish reason, then the [DONE]
// marker. One text event with finish "stop" therefore becomes four pieces on the wire. Callers
// pass only the middle part and must choose the finish reason that fits it, "tool_calls" when the
// events contain a tool call.
ScriptedResponse completionStream(const QList<QByteArray> &events, const QString &finish)
{
    QList<QByteArray> all{completionChunk({{"role", "assistant"}, {"content", ""}})};
    all += events;
    all << completionChunk(QJsonObject(), finish) << "data: [DONE]\n\n";
    return ScriptedResponse::streamed(200, "text/event-stream", all);
}

// A dbus-daemon of our own with no activatable services, so a missing portal stays missing.
class PrivateBus {
public:
    // Drops the named connections before stopping the daemon, so Qt does not see its peer vanish
    // under a live connection. The daemon gets five seconds to end by itself and is killed after
    // that. Tests declare the bus before the connections and controllers that use it, so those are
    // gone by the time this runs.
    ~PrivateBus()
    {
        for (const QString &name : std::as_const(m_connections))
            QDBusConnection::disconnectFromBus(name);
        if (m_daemon.state() != QProcess::NotRunning) {
            m_daemon.terminate();
            if (!m_daemon.waitForFinished(5000))
                m_daemon.kill();
        }
    }

    // Writes a configuration whose socket lies in the temporary folder, starts the daemon on it
    // and reads the address it prints. Returns false when the file cannot be written, the daemon
    // does not start, or no address arrives. It has to succeed before connect(), which uses the
    // address found here.
    bool start()
    {
        const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:dir=" +
                   m_dir.path().toUtf8() +
                   "</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // Closing flushes the text to disk; the daemon started next reads the file from its own
        // process and would otherwise find it empty or cut short.
        file.close();
        // With --nofork the daemon stays the direct child of this QProcess, so the destructor's
        // terminate() and kill() reach it. With --print-address it writes the socket's address to
        // standard output, which is where m_address comes from.
        m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config,
                                                       QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!m_daemon.waitForStarted(10'000))
            return false;
        QByteArray output;
        // The address may arrive in pieces, so reading goes on until a line break is seen. A
        // daemon that exits or stays silent for ten seconds makes waitForReadyRead() return false,
        // which ends the loop; with nothing read, the address is empty and start() fails.
        while (!output.contains('\n') && m_daemon.waitForReadyRead(10'000))
            output += m_daemon.readAllStandardOutput();
        m_address = QString::fromUtf8(output.trimmed());
        return !m_address.isEmpty();
    }

    // Opens a separate connection for each name, so a portal and a client in the same process talk
    // through the daemon like two programs.
    QDBusConnection connect(const QString &name)
    {
        // Qt keeps connections in a process-wide table and hands back the existing one when a name
        // is taken. The object's address in the name keeps "portal" on one bus apart from "portal"
        // on another that is alive at the same time.
        const QString unique = name + QLatin1Char('-') + QString::number(quintptr(this), 16);
        m_connections.append(unique);
        return QDBusConnection::connectToBus(m_address, unique);
    }

private:
    // Holds the configuration and the daemon's socket. Members are destroyed in reverse order, so
    // declaring it before m_daemon keeps the folder in place until the process object is gone.
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    // The full names as registered with Qt, suffix included, because disconnectFromBus() in the
    // destructor finds a connection by exactly that name.
    QStringList m_connections;
};

// The popover over a composition root of its own: the test peer for Peec AI,
// an in-memory keychain, a store and settings in a temporary folder, and a
// local model server for the availability probe and on-device turns. Turns
// use a scripted provider unless told otherwise.
struct Rig {
    // Declared first and so destroyed last: the settings file and the database that the context
    // works on lie in here. It exists before start(), which lets a test put a fixture file into it
    // for the peer to read.
    QTemporaryDir dir;
    PeecPeer peer;
    ScriptedServer modelServer;
    QList<ScriptedResponse> completions;   // answers to /v1/chat/completions, in order
    QList<QJsonObject> completionRequests; // their bodies
    // Null until start() has run, so settings(), mcp(), connect() and the rest must not be used
    // earlier. The popover keeps references to the services inside, so the context has to outlive
    // it.
    std::unique_ptr<AppContext> context;
    Gate gate;
    bool hold = false; // replies wait for the gate
    // The states the scripted answer goes through, each one the whole text so far and not a piece
    // to append. With these two values a finished turn reads "assistant: Fine, thanks." in the
    // transcript.
    QStringList replyValues{QStringLiteral("Fine."), QStringLiteral("Fine, thanks.")};
    // Shared with every provider that provider() makes, so the prompts of all turns collect in one
    // list and can still be read after a provider is gone. Its size also tells how many turns
    // really reached a provider.
    std::shared_ptr<QStringList> prompts = std::make_shared<QStringList>();
    // For each turn, the earlier exchanges handed to the provider along with the prompt. One entry
    // is added per turn, so first() is the context of the first question, and an entry may itself
    // be an empty list.
    std::shared_ptr<QList<QList<ChatExchange>>> earlier = std::make_shared<QList<QList<ChatExchange>>>();
    bool realProviders = false; // the root's provider factory (the selected backend)
    // Last member, so it is destroyed before the gate, the model server and the context it refers
    // to. Keep new members that the popover depends on above it.
    std::unique_ptr<PopoverController> popover;

    Settings &settings() { return context->settings(); }
    PeecMCP &mcp() { return context->mcp(); }

    // `selected` is the stored project before the popover exists.
    bool start(const QStringList &peerArguments = {}, const QString &selected = {})
    {
        // The peer has to be up first, because the address it listens on goes into the options
        // from which the context is built.
        if (!peer.start(peerArguments))
            return false;
        // Everything that would touch the user's own data is replaced here: settings and database
        // go to the temporary folder, credentials to memory, and the sign-in page to the peer's
        // own function instead of a browser, so connect() can complete with nobody present.
        AppContextOptions options;
        options.settingsPath = dir.filePath(QStringLiteral("settings.conf"));
        options.storePath = dir.filePath(QStringLiteral("store.sqlite"));
        options.keychain = std::make_unique<MemoryKeychain>();
        options.peecEndpoint = peer.mcpUrl();
        options.browser = PeecPeer::followAuthorize;
        // The options own the keychain through a unique_ptr, so they have to be moved in and must
        // not be used afterwards.
        context = std::make_unique<AppContext>(std::move(options));
        // Set before the popover is built so that it starts from a known provider. As long as
        // realProviders is false this does not decide who answers a turn, since provider() does,
        // but it does affect the status line, as the test for the unavailable model shows.
        settings().setLlmProvider(QStringLiteral("anthropic"));
        // The endpoint ends in /v1, so the model list is asked for under /v1/models and turns go
        // to /v1/chat/completions; the handler below tells the two apart by the end of the path.
        settings().setOnDeviceEndpoint(modelServer.url(QStringLiteral("/v1")).toString());
        settings().setOnDeviceModel(kModelName);
        // An empty argument leaves the setting untouched instead of storing an empty id, so the
        // popover meets a store in which no project was ever chosen.
        if (!selected.isEmpty())
            settings().setSelectedProjectId(selected);
        modelServer.setHandler([this](const RecordedRequest &request) {
            if (request.path.endsWith("/models")) {
                return ScriptedResponse::full(200, "application/json",
                                              R"({"object":"list","data":[{"id":"test-model"}]})");
            }
            // The body is recorded before an answer is looked for, so a request that gets the 500
            // below still counts. Everything whose path does not end in /models is taken for a
            // completion, which is why tests can compare completionRequests.size() with the number
            // of requests they expect.
            completionRequests.append(QJsonDocument::fromJson(request.body).object());
            if (completions.isEmpty())
                return ScriptedResponse::full(500, "text/plain", "no more answers scripted");
            // Each answer is used once and in order. The check for an empty list before it
            // matters: takeFirst() needs an element, and the 500 turns an unexpected extra request
            // into a failed turn with a readable text.
            return completions.takeFirst();
        });
        // Bound by reference and captured that way in the lambda below. The factory belongs to the
        // context, which outlives the popover that stores the lambda.
        const ProviderFactory &factory = context->providers();
        // The popover gets its provider through a function that is asked when one is needed, so
        // realProviders, hold and replyValues are read at that moment. Tests can therefore change
        // them after start(), as long as they do so before sending.
        popover = std::make_unique<PopoverController>(settings(), context->oauth(), mcp(), context->approvals(),
                                                      context->onDeviceModel(), context->store(), context->clock(),
                                                      [this, &factory]() -> QCoro::Task<LLMProviderPtr> {
                                                          if (realProviders)
                                                              co_return co_await factory.makeProvider();
                                                          co_return provider();
                                                      });
        return true;
    }

    // Makes a new provider on every call and fills it from the rig's current fields; the lists for
    // prompts and earlier exchanges are shared, the reply texts and the gate are fixed at this
    // point. Setting `hold` after a turn has its provider does not hold that turn.
    LLMProviderPtr provider()
    {
        auto scripted = std::make_shared<ScriptedProvider>();
        scripted->values = replyValues;
        scripted->gate = hold ? &gate : nullptr;
        scripted->prompts = prompts;
        scripted->earlier = earlier;
        return scripted;
    }

    // Signs in for real against the peer and waits for the end. Both conditions count: the
    // coroutine has to finish successfully, and the sign-in has to have left the client connected.
    // It may be called again after a refused token, as one test does.
    bool connect()
    {
        PeecOAuth &oauth = context->oauth();
        if (!runCoroutine([&oauth]() -> QCoro::Task<> { co_await oauth.connectAndWait(); }))
            return false;
        return oauth.isConnected();
    }

    // Waits for appear() to finish, so callers can compare projects, rings and the top action
    // right after it without polling. popover->shown() starts the same kind of load without
    // waiting, which is what the tests for late answers use.
    bool show()
    {
        return runCoroutine([this]() -> QCoro::Task<> { co_await popover->appear(); });
    }

    // Every tools/call the peer received since the last reset: "name project_id".
    QStringList peerCalls()
    {
        // Built from the peer's log in the order of arrival. A call without a project_id leaves a
        // trailing space that trimmed() removes, so it appears as its bare name; one with an id
        // reads like "get_actions or_acme".
        QStringList calls;
        const QJsonArray log = QJsonDocument::fromJson(peer.get(QStringLiteral("/test/calls"))).array();
        for (const auto &entry : log) {
            const QJsonObject call = entry.toObject();
            calls.append((call.value("name").toString() + QLatin1Char(' ') +
                          call.value("arguments").toObject().value("project_id").toString())
                             .trimmed());
        }
        return calls;
    }

    // Counts requests as the peer saw them, so a zero shows that nothing was fetched whatever the
    // popover claims. Signing in does not add to it: dataFollowsTheConnection() expects zero right
    // after a sign-in made while the popover is hidden.
    int peerRequests()
    {
        return QJsonDocument::fromJson(peer.get(QStringLiteral("/test/stats"))).object().value("mcp_requests").toInt();
    }

    bool finishTurn()
    {
        // The spy is set up before the state is looked at and no events run in between, so the end
        // of the turn cannot slip past. An idle popover returns true at once, so call this after
        // the turn has begun. Otherwise the first change of state has to come within 20 seconds
        // and has to be the one to idle.
        QSignalSpy generating(popover.get(), &PopoverController::isGeneratingChanged);
        return popover->isGenerating() ? generating.wait(20'000) && !popover->isGenerating() : true;
    }

    // The thread the popover shows now, one "role: text" line per message. After a project switch
    // it describes the other thread, and an answer that has not begun yet appears as "assistant: "
    // with nothing behind it.
    QStringList transcript() const
    {
        QStringList lines;
        for (const ChatMessage *message : popover->chatStore()->messages())
            lines.append(ChatMessage::rawValue(message->role()) + QStringLiteral(": ") + message->content());
        return lines;
    }
};

// Pulls one field out of every ring as text, so a whole row of rings can be compared with a list.
// Flags come out as "true" or "false", and a missing field as an empty string, which then shows up
// in the comparison.
QStringList ringField(const QVariantList &rings, const QString &field)
{
    QStringList values;
    for (const QVariant &ring : rings)
        values.append(ring.toMap().value(field).toString());
    return values;
}

// Removes the span that the converter puts around each non-empty result, so expectations state
// only the content. An empty input stays empty, because there is no span in that case. When the
// wrapper is missing the text is returned with a note in front, and the comparison fails with the
// reason visible.
QString bodyOf(const QString &html)
{
    const QString open = QStringLiteral("<span style=\"white-space: pre-wrap\">");
    const QString close = QStringLiteral("</span>");
    if (html.isEmpty())
        return html;
    if (!html.startsWith(open) || !html.endsWith(close))
        return QStringLiteral("(no pre-wrap span) ") + html;
    return html.mid(open.size(), html.size() - open.size() - close.size());
}

} // namespace

// Qt Test runs every private slot as a test, and a slot ending in _data fills the table for the
// one it is named after. Tests build their own Rig, store or bus as local variables, so nothing
// carries over from one row to the next. Order matters only for initTestCase(), which Qt Test runs
// before the others.
class TestPopover : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();

    void placementBesideThePanel_data();
    void placementBesideThePanel();
    void anchoringForTheLayerShell_data();
    void anchoringForTheLayerShell();

    void appearance_data();
    void appearance();
    void ringsFollowTheReport();
    void dataFollowsTheConnection_data();
    void dataFollowsTheConnection();
    void lateKeychainReadLoads();
    void refusedTokenClosesTheConnection();
    void selectingProject_data();
    void selectingProject();
    void controlsFollowTheTurn_data();
    void controlsFollowTheTurn();
    void topActionAsksAboutIt();
    void unavailableModelNamesTheProvider();
    void clearingReturnsToTheEmptyLayout();
    void approvalResolvesWaitingToolCall_data();
    void approvalResolvesWaitingToolCall();

    void chatModelFollowsTheStore();
    void turnRecordedElsewhereJoinsTheContext();
    void longOneLineReplyLeavesTheLoopFree();
    void inlineMarkdown_data();
    void inlineMarkdown();
    void markdownReadsAsPlainText_data();
    void markdownReadsAsPlainText();

    void themeFromSettingAndDesktop_data();
    void themeFromSettingAndDesktop();
    void themeFollowsLiveChanges();

    void windowsAreBuiltWhenNeededAndGivenBack();

private:
    // Constructed together with the test object, hence before initTestCase() and any test, and
    // kept until the last one has run.
    IsolatedHome m_home;
};

void TestPopover::initTestCase()
{
    // Both outside programs are checked once, before any test: the peer that every Rig starts, and
    // dbus-daemon, which PrivateBus needs for the theme tests. available() fills `why` with the
    // reason when the peer cannot be used.
    QString why;
    const bool peer = PeecPeer::available(&why);
    VANTOREL_REQUIRE_PEER(peer, why);
    VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty(),
                          QStringLiteral("dbus-daemon is not installed (scripts/install-deps installs it)"));
}

// Each row describes a state before the first show and everything the popover should display after
// it. The columns from "selected" on are expectations; an index of -1 means that no entry of the
// picker is checked.
void TestPopover::appearance_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("noProjects"); // the peer serves an empty project table
    QTest::addColumn<QString>("stored");  // "peec.selected_project_id" before the first show
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QStringList>("picker"); // project names
    QTest::addColumn<int>("checkedIndex");
    QTest::addColumn<QString>("projectName");
    QTest::addColumn<QStringList>("ringCentres");
    QTest::addColumn<QString>("topAction");
    QTest::addColumn<QString>("topScore");
    QTest::addColumn<QString>("connection");

    const QStringList both{"Acme Analytics", "Borealis Coffee"};
    // With no connection the popover still has a complete, empty look: placeholder name, no rings,
    // no action and an offer to connect. The test also checks for this row that the peer received
    // no request.
    QTest::newRow("not connected: nothing fetched") << false << false << ""
                                                    << "" << QStringList{} << -1 << "No project" << QStringList{} << ""
                                                    << ""
                                                    << "Click to connect";
    QTest::newRow("no projects: no picker, connection shown")
        << true << true << ""
        << "" << QStringList{} << -1 << "No project" << QStringList{} << ""
        << ""
        << "Peec AI";
    // Nothing is stored, yet "or_acme" is expected as the selection: the first project of the list
    // is taken, and the test compares the stored setting too, so the choice must have been written
    // back.
    QTest::newRow("first project selected when none is")
        << true << false << ""
        << "or_acme" << both << 0 << "Acme Analytics" << QStringList{"42%", "31%", "68"} << kAcmeAction << "87"
        << "Peec AI";
    // The stored id is the second project, so this row tells a kept selection from the fallback to
    // the first: index 1, and the rings and action of or_borealis.
    QTest::newRow("stored selection kept")
        << true << false << "or_borealis"
        << "or_borealis" << both << 1 << "Borealis Coffee" << QStringList{"55%", "44%", "72"}
        << "Pitch a home-brewing guide to food bloggers"
        << "66"
        << "Peec AI";
    // The name falls back to the first project; the report fails, so no rings.
    QTest::newRow("stale selection") << true << false << "or_gone"
                                     << "or_gone" << both << -1 << "Acme Analytics" << QStringList{} << ""
                                     << ""
                                     << "Peec AI";
}

void TestPopover::appearance()
{
    QFETCH(bool, connected);
    QFETCH(bool, noProjects);
    QFETCH(QString, stored);
    QFETCH(QString, selected);
    QFETCH(QStringList, picker);
    QFETCH(int, checkedIndex);
    QFETCH(QString, projectName);
    QFETCH(QStringList, ringCentres);
    QFETCH(QString, topAction);
    QFETCH(QString, topScore);
    QFETCH(QString, connection);

    Rig rig;
    // The empty project table goes to the peer as a fixture file. It has to be written before
    // start(), because the peer gets its path as a start argument; the file is closed first so
    // that the other process sees all of it.
    QStringList peerArguments;
    if (noProjects) {
        const QString fixture = rig.dir.filePath(QStringLiteral("fixture.json"));
        QFile file(fixture);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"projects":{"columns":["id","name","status"],"rows":[]},"brand_reports":{},"actions":{}})");
        file.close();
        peerArguments << QStringLiteral("--fixture") << fixture;
    }
    // The stored id goes in through start(), which writes it before the popover is constructed, as
    // if left over from an earlier run.
    QVERIFY(rig.start(peerArguments, stored));
    if (connected)
        QVERIFY(rig.connect());
    PopoverController &popover = *rig.popover;
    QVERIFY(rig.show());

    // Popover and setting have to agree. For "or_gone" both keep the unknown id: the popover does
    // not silently store another project when the chosen one has disappeared.
    QCOMPARE(popover.selectedProjectId(), selected);
    QCOMPARE(rig.settings().selectedProjectId(), selected);
    QCOMPARE(popover.projectNames(), picker);
    QCOMPARE(popover.checkedIndex(), checkedIndex);
    QCOMPARE(popover.currentProjectName(), projectName);
    QCOMPARE(popover.connectionText(), connection);
    QCOMPARE(popover.connectionState(), connected ? QStringLiteral("connected") : QStringLiteral("disconnected"));
    QCOMPARE(ringField(popover.rings(), QStringLiteral("centerText")), ringCentres);
    // Holds for every row, including those without rings: placeholders belong to a running load,
    // and once show() returns the load is over, even if the report failed.
    QVERIFY(!popover.ringPlaceholders());
    QCOMPARE(popover.hasTopAction(), !topAction.isEmpty());
    QCOMPARE(popover.topActionTitle(), topAction);
    QCOMPARE(popover.topActionScoreText(), topScore);
    // The chips depend on the connection alone, not on there being a project. The row with an
    // empty project table is connected and expects them enabled.
    QCOMPARE(popover.chipsEnabled(), connected);
    // The chat shows the selected project's thread.
    QCOMPARE(popover.chatStore()->activeProjectIDText(), selected);
    QCOMPARE(popover.chatStore()->context(), &rig.context->store());
    if (!connected)
        QCOMPARE(rig.peerRequests(), 0);
    // The report for an id the peer does not know fails, and that failure has to stay readable in
    // lastError(); the empty rings alone would look the same as a project without data.
    if (selected == QLatin1String("or_gone"))
        QVERIFY(rig.mcp().lastError().has_value());
}

// The ring centres the peer's report gives for or_acme, in display order: visibility, share of
// voice, sentiment.
QStringList acmeRings() { return {"42%", "31%", "68"}; }

void TestPopover::dataFollowsTheConnection_data()
{
    QTest::addColumn<QString>("from"); // where the sign-in starts
    QTest::addColumn<bool>("shown");   // the popover is open meanwhile
    QTest::newRow("the popover's button") << "popover" << true;
    QTest::newRow("the settings pane beside it") << "pane" << true;
    QTest::newRow("while hidden") << "pane" << false;
}

// Signed in while the popover is open: projects, rings and the top action
// come without reopening it; while hidden, nothing is fetched until it shows.
void TestPopover::dataFollowsTheConnection()
{
    QFETCH(QString, from);
    QFETCH(bool, shown);
    Rig rig;
    QVERIFY(rig.start());
    PopoverController &popover = *rig.popover;
    // The pane works on the same sign-in object and Peec client as the popover. Starting the
    // sign-in here therefore checks that the popover reacts to the shared connection, not just to
    // its own button.
    PeecSettingsController pane(rig.context->oauth(), rig.mcp(), rig.context->policies());
    QVERIFY(rig.show());
    // The popover was shown once and then hidden, so it has been through a load without a
    // connection; the later sign-in has to be noticed while it is out of sight.
    if (!shown)
        popover.hidden();
    QVERIFY(popover.connectOffered());
    QCOMPARE(popover.connectionText(), QStringLiteral("Click to connect"));

    // Listening starts before the sign-in, because the refresh follows by itself and could be over
    // before the checks at the end are reached.
    QSignalSpy refreshed(&popover, &PopoverController::dataRefreshed);
    if (from == QLatin1String("popover"))
        popover.connectPeec();
    else
        pane.connectPeec();
    // Checked straight after the call, without running the event loop: the connecting state must
    // be set at once, and the offer withdrawn with it, so that a second press has nothing to
    // start.
    QVERIFY(popover.isConnecting());
    QCOMPARE(popover.connectionState(), QStringLiteral("connecting"));
    QCOMPARE(popover.connectionText(), QStringLiteral("Connecting\u2026"));
    QVERIFY(!popover.connectOffered());
    QTRY_VERIFY_WITH_TIMEOUT(popover.isConnected(), 20'000);
    QCOMPARE(popover.connectionText(), QStringLiteral("Peec AI"));
    QVERIFY(popover.chipsEnabled());
    if (!shown) {
        // An unwanted fetch gets 200 ms to reach the peer before the zero is checked; without the
        // pause the check could pass simply by being early. Only the show() that follows may start
        // the load.
        QTest::qWait(200);
        QCOMPARE(rig.peerRequests(), 0);
        QVERIFY(rig.show());
    }
    // For a popover that stays open the data arrives some time after the connection, hence the
    // polling. In the hidden case show() has already waited for it.
    QTRY_COMPARE_WITH_TIMEOUT(popover.projectNames(), (QStringList{"Acme Analytics", "Borealis Coffee"}), 10'000);
    QTRY_COMPARE_WITH_TIMEOUT(ringField(popover.rings(), QStringLiteral("centerText")), acmeRings(), 10'000);
    QTRY_COMPARE_WITH_TIMEOUT(popover.topActionTitle(), kAcmeAction, 10'000);
    QTRY_VERIFY(!refreshed.isEmpty());
}

// Shown before the keyring answers: not connected at first, and the data
// comes once the stored token is known.
void TestPopover::lateKeychainReadLoads()
{
    // The rig serves here only to obtain a token the peer accepts. That token moves into a second
    // context whose keychain answers reads late, as a locked keyring would.
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.connect());
    const auto access = QCoro::waitFor(rig.context->keychain().keychainRead(CredentialKey::PeecAccessToken));
    QVERIFY(access);

    // Declared before the keychain and the context that use it, so it is destroyed after them; the
    // keychain holds only a pointer to it.
    Gate gate;
    auto slow = std::make_unique<GatedKeychain>(&gate);
    // Saved and waited for while the gate is still shut, so the token is in place before the
    // second context exists. From then on only the reading is held back.
    QCoro::waitFor(slow->save(CredentialKey::PeecAccessToken, *access));
    AppContextOptions options;
    // The settings file is the rig's, but the database is a separate one, since the rig's context
    // is still alive and has its own open.
    options.settingsPath = rig.dir.filePath(QStringLiteral("settings.conf"));
    options.storePath = rig.dir.filePath(QStringLiteral("late.sqlite"));
    options.keychain = std::move(slow);
    options.peecEndpoint = rig.peer.mcpUrl();
    AppContext late(std::move(options));
    // This popover runs no turn, so its provider function may return a null pointer.
    PopoverController popover(late.settings(), late.oauth(), late.mcp(), late.approvals(), late.onDeviceModel(),
                              late.store(), late.clock(),
                              []() -> QCoro::Task<LLMProviderPtr> { co_return LLMProviderPtr(); });
    // shown() returns at once, whereas Rig::show() would wait for a load that depends on the gate.
    // During the next 100 ms the popover has to look unconnected instead of blocking on the
    // keychain.
    popover.shown();
    QTest::qWait(100);
    QVERIFY(!popover.isConnected());
    QVERIFY(popover.projectNames().isEmpty());

    // Nothing is shown again after this point. Connection and data have to come from the stored
    // token becoming known while the popover is open.
    gate.open();
    QTRY_VERIFY(popover.isConnected());
    QTRY_COMPARE_WITH_TIMEOUT(popover.projectNames(), (QStringList{"Acme Analytics", "Borealis Coffee"}), 10'000);
    QTRY_COMPARE_WITH_TIMEOUT(ringField(popover.rings(), QStringLiteral("centerText")), acmeRings(), 10'000);
    QTRY_COMPARE_WITH_TIMEOUT(popover.topActionTitle(), kAcmeAction, 10'000);
}

// A grant revoked at Peec AI: the next fetch shows not connected with a
// plain message, the data goes, and the registration stays for the next sign-in.
void TestPopover::refusedTokenClosesTheConnection()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.connect());
    PopoverController &popover = *rig.popover;
    QVERIFY(rig.show());
    QCOMPARE(popover.topActionTitle(), kAcmeAction);
    QCOMPARE(popover.connectionMessage(), QString());

    // The popover is not told about the revocation. It learns of it when the next show() fetches
    // something and the peer refuses the token.
    rig.peer.post(QStringLiteral("/test/revoke?refresh=1"));
    QVERIFY(rig.show());
    QTRY_VERIFY(!popover.isConnected());
    QCOMPARE(popover.connectionState(), QStringLiteral("disconnected"));
    QVERIFY(popover.connectOffered());
    QCOMPARE(popover.connectionMessage(), QStringLiteral("Peec AI signed you out. Connect again."));
    // The data is cleared as a consequence of the lost connection and may follow it by a moment,
    // so the project list is polled; rings, action and chips are expected to be gone by the time
    // it is empty.
    QTRY_VERIFY(popover.projectNames().isEmpty());
    QVERIFY(popover.rings().isEmpty());
    QVERIFY(!popover.hasTopAction());
    QVERIFY(!popover.chipsEnabled());
    // Both tokens have to leave the keychain, or the next start would take the dead grant for a
    // connection. The removal runs as a task of its own, hence the polling for the first; the
    // client id must remain, because it belongs to the registration and not to the grant.
    QTRY_VERIFY(!QCoro::waitFor(rig.context->keychain().keychainRead(CredentialKey::PeecAccessToken)));
    QVERIFY(!QCoro::waitFor(rig.context->keychain().keychainRead(CredentialKey::PeecRefreshToken)));
    QVERIFY(rig.settings().clientId());

    // Connecting again clears the message and brings the data back.
    QVERIFY(rig.connect());
    QCOMPARE(popover.connectionMessage(), QString());
    // The popover counts as open since the last show(), so the data returns without showing it
    // again. The peer's count of one registration after two sign-ins shows that the stored client
    // id was used a second time.
    QTRY_COMPARE_WITH_TIMEOUT(popover.topActionTitle(), kAcmeAction, 10'000);
    const QJsonObject stats = QJsonDocument::fromJson(rig.peer.get(QStringLiteral("/test/stats"))).object();
    QCOMPARE(stats.value("registrations").toInt(), 1);
}

void TestPopover::ringsFollowTheReport()
{
    Rig rig;
    QVERIFY(rig.start({}, QStringLiteral("or_acme")));
    QVERIFY(rig.connect());
    PopoverController &popover = *rig.popover;
    // Each ringsChanged adds one pair of flag and rings, so the list is the sequence of states a
    // view would have drawn. The order can then be checked, not just the end result.
    QList<QPair<bool, QVariantList>> shown; // placeholders, rings
    QObject::connect(&popover, &PopoverController::ringsChanged, &popover, [&] {
        shown.append({popover.ringPlaceholders(), popover.rings()});
    });
    QVERIFY(rig.show());

    // Three placeholders while the first report loads, then the report's first brand.
    QVERIFY(shown.size() >= 2);
    // The first state is placeholders with no rings and the last is the report without
    // placeholders. States in between are left open, which is why only the ends and a minimum of
    // two are checked.
    QCOMPARE(shown.constFirst(), (QPair<bool, QVariantList>{true, {}}));
    QCOMPARE(shown.constLast(), (QPair<bool, QVariantList>{false, popover.rings()}));
    const QVariantList rings = popover.rings();
    QCOMPARE(ringField(rings, "label"), (QStringList{"Visibility", "Share of Voice", "Sentiment"}));
    QCOMPARE(ringField(rings, "tint"), (QStringList{"cyan", "pink", "green"}));
    QCOMPARE(ringField(rings, "centerText"), (QStringList{"42%", "31%", "68"}));
    // Percentages change in percentage points and carry "pp", while sentiment is a score and shows
    // a bare number. The sign is also given as a word, so a view need not parse the text.
    QCOMPARE(ringField(rings, "deltaText"), (QStringList{"+2.0pp", "-2.0pp", "+3"}));
    QCOMPARE(ringField(rings, "deltaSign"), (QStringList{"up", "down", "up"}));
    QCOMPARE(ringField(rings, "hasDelta"), (QStringList{"true", "true", "true"}));
    // The ring's fill runs from 0 to 1: 42% becomes 0.42, and the sentiment score of 68 becomes
    // 0.68, being out of 100. QCOMPARE compares doubles approximately, so rounding in the division
    // does no harm.
    QCOMPARE(rings.at(0).toMap().value("progress").toDouble(), 0.42);
    QCOMPARE(rings.at(1).toMap().value("progress").toDouble(), 0.31);
    QCOMPARE(rings.at(2).toMap().value("progress").toDouble(), 0.68);

    // A refresh that keeps the same report redraws nothing, and shows no placeholders.
    shown.clear();
    // Goes straight to the client instead of through show(). The peer serves the same report
    // again, so even a ringsChanged with equal content would be caught by the empty list.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await rig.mcp().refreshBrandReport(QStringLiteral("or_acme")); }));
    QVERIFY(shown.isEmpty());
}

void TestPopover::selectingProject_data()
{
    QTest::addColumn<int>("row"); // in the picker
    QTest::addColumn<QString>("choice");
    QTest::addColumn<bool>("changes");
    QTest::newRow("another project") << 1 << "or_borealis" << true;
    QTest::newRow("the selected project") << 0 << "or_acme" << false;
}

void TestPopover::selectingProject()
{
    QFETCH(int, row);
    QFETCH(QString, choice);
    QFETCH(bool, changes);

    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.connect());
    QVERIFY(rig.show()); // or_acme, the first project
    PopoverController &popover = *rig.popover;
    QCOMPARE(popover.selectedProjectId(), QStringLiteral("or_acme"));
    // Starts a turn in the store alone, with no provider involved. The thread of or_acme now holds
    // a question and an empty answer, enough to recognise it when the selection comes back.
    popover.chatStore()->beginTurn(QStringLiteral("How is Acme doing?"));
    QVERIFY(popover.hasMessages());
    // Forgets the requests of the first show, so everything the peer reports later was caused by
    // the selection.
    rig.peer.post(QStringLiteral("/test/reset-stats"));

    QSignalSpy projects(&popover, &PopoverController::projectsChanged);
    QSignalSpy rings(&popover, &PopoverController::ringsChanged);
    QSignalSpy refreshed(&popover, &PopoverController::dataRefreshed);
    QSignalSpy thread(popover.chatStore(), &ChatStore::threadChanged);
    popover.selectProjectAt(row);

    // Choosing what is already selected must have no effect at all: no signal, no load begun, no
    // request, and the thread keeps its messages. The loading flags are read before events run, so
    // a load just started would show in them.
    if (!changes) {
        QCOMPARE(projects.size(), 0);
        QCOMPARE(thread.size(), 0);
        QVERIFY(!rig.mcp().isLoadingMetrics());
        QVERIFY(!rig.mcp().isLoadingActions());
        QCOMPARE(popover.chatStore()->activeProjectIDText(), QStringLiteral("or_acme"));
        QVERIFY(popover.hasMessages());
        QCOMPARE(rings.size(), 0);
        QCOMPARE(rig.peerRequests(), 0);
        return;
    }
    // The report and the actions are under way side by side.
    QVERIFY(rig.mcp().isLoadingMetrics());
    QVERIFY(rig.mcp().isLoadingActions());
    // Read before the event loop has run again: the switch of thread, name and picker is immediate
    // and does not wait for the new project's data. The thread of or_borealis has never been used,
    // so there are no messages.
    QCOMPARE(popover.chatStore()->activeProjectIDText(), choice);
    QVERIFY(!popover.hasMessages());
    QCOMPARE(popover.selectedProjectId(), choice);
    QCOMPARE(popover.currentProjectName(), QStringLiteral("Borealis Coffee"));
    QCOMPARE(popover.checkedIndex(), 1);
    QVERIFY(projects.size() >= 1);

    QVERIFY(refreshed.wait(20'000));
    QStringList calls = rig.peerCalls();
    // The report and the actions are loaded at the same time, so their order at the peer is not
    // fixed; sorting makes the list comparable. Loading the report takes two calls, hence three
    // entries and not two.
    calls.sort();
    QCOMPARE(calls,
             (QStringList{"get_actions or_borealis", "get_brand_report or_borealis", "get_brand_report or_borealis"}));
    QCOMPARE(ringField(popover.rings(), "centerText"), (QStringList{"55%", "44%", "72"}));
    QCOMPARE(popover.topActionTitle(), QStringLiteral("Pitch a home-brewing guide to food bloggers"));

    // Back to the first project: its thread comes back with its messages.
    popover.selectProject(QStringLiteral("or_acme"));
    // The empty answer from the unfinished turn is there again, which shows that the thread was
    // kept and not built anew.
    QCOMPARE(rig.transcript(), (QStringList{"user: How is Acme doing?", "assistant: "}));
    // Going back starts a load too. Waiting for it lets it finish before the rig and its peer are
    // taken down.
    QVERIFY(refreshed.wait(20'000));
}

void TestPopover::controlsFollowTheTurn_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("generating");
    QTest::addColumn<QString>("prompt");
    QTest::addColumn<bool>("chips");
    QTest::addColumn<bool>("input");
    QTest::addColumn<bool>("canSend");

    // The rows show that the three controls follow different rules: chips need a connection and no
    // running turn, the input field needs no running turn, and sending needs, besides that, a
    // prompt with more than white space. A question can therefore be sent without a connection.
    QTest::newRow("idle, a question typed") << true << false << "How are we doing?" << true << true << true;
    QTest::newRow("idle, only white space") << true << false << " \n\t" << true << true << false;
    QTest::newRow("not connected") << false << false << "How are we doing?" << false << true << true;
    QTest::newRow("answering") << true << true << "Next question" << false << false << false;
    QTest::newRow("answering, not connected") << false << true << "" << false << false << false;
}

void TestPopover::controlsFollowTheTurn()
{
    QFETCH(bool, connected);
    QFETCH(bool, generating);
    QFETCH(QString, prompt);
    QFETCH(bool, chips);
    QFETCH(bool, input);
    QFETCH(bool, canSend);

    Rig rig;
    QVERIFY(rig.start({}, QStringLiteral("or_acme")));
    if (connected)
        QVERIFY(rig.connect());
    QVERIFY(rig.show());
    PopoverController &popover = *rig.popover;
    // Set before send(), since provider() hands out the gate when the turn asks for its provider.
    // The answer then stays open until gate.open(), which keeps the popover in the generating
    // state during the checks.
    rig.hold = true;
    if (generating) {
        popover.setPrompt(QStringLiteral("First question"));
        popover.send();
        QTRY_VERIFY(popover.isGenerating());
    }
    // Comes after the first question was sent, so that the field holds the row's text while the
    // earlier turn is being answered.
    popover.setPrompt(prompt);

    QCOMPARE(popover.chipsEnabled(), chips);
    QCOMPARE(popover.inputEnabled(), input);
    QCOMPARE(popover.canSend(), canSend);

    // Disabled controls do nothing even when called.
    const QStringList transcript = rig.transcript();
    // The calls are made directly, as a key press or a late click might. A refused chip must leave
    // the typed text alone, and a running turn must not be cleared away or followed by a second
    // question.
    if (!chips) {
        popover.sendChip(0);
        QCOMPARE(popover.prompt(), prompt);
    }
    if (!input) {
        popover.clearChat();
        popover.askAboutTopAction();
        QCOMPARE(rig.transcript(), transcript);
    }
    // Opened in every row; where no turn was started nothing is waiting on it and finishTurn()
    // returns at once.
    rig.gate.open();
    QVERIFY(rig.finishTurn());
    // Counts what reached a provider: just the first question where one was sent, so none of the
    // refused calls started a turn. Afterwards only the connection decides about the chips again.
    QCOMPARE(rig.prompts->size(), generating ? 1 : 0);
    QCOMPARE(popover.chipsEnabled(), connected);
    QCOMPARE(popover.inputEnabled(), true);
}

void TestPopover::topActionAsksAboutIt()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.connect());
    QVERIFY(rig.show());
    PopoverController &popover = *rig.popover;
    QCOMPARE(popover.topActionTitle(), kAcmeAction);

    popover.askAboutTopAction();
    QTRY_COMPARE(rig.prompts->size(), 1);
    QVERIFY(rig.finishTurn());
    // The action's title is set into a fixed sentence with a full stop of the sentence's own after
    // it, so the title is expected without one.
    const QString question = QStringLiteral("Tell me more about this action: ") + kAcmeAction +
                             QStringLiteral(". What's the rationale and how should I act on it?");
    // The provider receives a line naming the selected project and its id, then a blank line and
    // the question. The transcript below shows the question alone, so that line must not be stored
    // or displayed as the user's words.
    QCOMPARE(rig.prompts->constFirst(),
             QStringLiteral("[Selected Peec AI project: name=\"Acme Analytics\", project_id=\"or_acme\". Use this "
                            "project_id for any tool call unless the user asks for a different project.]\n\n") +
                 question);
    QCOMPARE(rig.transcript(), (QStringList{"user: " + question, "assistant: Fine, thanks."}));
}

void TestPopover::unavailableModelNamesTheProvider()
{
    Rig rig;
    QVERIFY(rig.start());
    // "apple" is the stored value for the on-device provider, the one whose availability depends
    // on the local server. The handler set next replaces the rig's, so the model configured there
    // is missing from the list.
    rig.settings().setLlmProvider(QStringLiteral("apple"));
    // The local server knows no models: the model is not installed there.
    rig.modelServer.setHandler([](const RecordedRequest &) {
        return ScriptedResponse::full(200, "application/json", R"({"object":"list","data":[]})");
    });
    QVERIFY(rig.show());
    PopoverController &popover = *rig.popover;
    // A second probe on top of the one from show(), so that two answers may be on their way when
    // the status line is read.
    popover.shown();
    const QString hint = QStringLiteral("\nThe provider in use is On-device (local model). Start a local model server, "
                                        "or choose Anthropic (cloud) in Settings \u2192 General.");
    // Several probes may be answered out of order: the line settles on the last one.
    QTRY_VERIFY2_WITH_TIMEOUT(popover.status().contains(QLatin1String("is not installed")) &&
                                  popover.status().endsWith(hint),
                              qPrintable(popover.status()), 10'000);
    // Polling stopped as soon as the text held; this looks at the whole form again, with the
    // prefix, and prints the actual line when it differs.
    QVERIFY2(popover.status().startsWith(QLatin1String("Model unavailable: ")) && popover.status().endsWith(hint),
             qPrintable(popover.status()));
    // Anthropic chosen: the line no longer points at it.
    QSignalSpy changed(&popover, &PopoverController::statusChanged);
    // The status has to change within this call, without a new probe and without running the event
    // loop, hence the plain check on the spy right after it.
    rig.settings().setLlmProvider(QStringLiteral("anthropic"));
    QVERIFY(!changed.isEmpty());
    QVERIFY2(!popover.status().contains(QLatin1String("The provider in use")), qPrintable(popover.status()));
}

void TestPopover::clearingReturnsToTheEmptyLayout()
{
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.connect());
    QVERIFY(rig.show());
    PopoverController &popover = *rig.popover;
    QVERIFY(!popover.hasMessages());
    QCOMPARE(popover.messages()->count(), 0);

    popover.setPrompt(QStringLiteral("Anything new?"));
    popover.send();
    QTRY_VERIFY(popover.hasMessages());
    QVERIFY(rig.finishTurn());
    // One finished turn is two rows, the question and the answer.
    QCOMPARE(popover.messages()->count(), 2);

    QSignalSpy layout(&popover, &PopoverController::hasMessagesChanged);
    popover.clearChat();
    // Exactly one change of layout: removing two messages must not be announced twice, or the view
    // would switch more than once.
    QCOMPARE(layout.size(), 1);
    QVERIFY(!popover.hasMessages());
    QCOMPARE(popover.messages()->count(), 0);
}

void TestPopover::turnRecordedElsewhereJoinsTheContext()
{
    // What `vantorel ask --continue` hands the running tray.
    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.connect());
    QVERIFY(rig.show());
    PopoverController &popover = *rig.popover;
    const QString project = popover.selectedProjectId();
    QVERIFY(!project.isEmpty());
    // Works on the same store and clock as the popover but not through it, so whatever appears in
    // the transcript came by way of the stored data.
    StoreRequests requests(rig.context->store(), rig.context->clock());
    // Returns the "ok" field of the reply, so a refused request is an ordinary false and no error.
    const auto record = [&](const QString &prompt, const QString &answer, const QString &state) {
        return requests
            .handle({{"op", StoreOp::RecordTurn},
                     {"project", project},
                     {"prompt", prompt},
                     {"answer", answer},
                     {"state", state}})
            .value("ok")
            .toBool();
    };
    QVERIFY(record(QStringLiteral("From the terminal?"), QStringLiteral("Yes."), QStringLiteral("complete")));
    QVERIFY(record(QStringLiteral("Broken?"), QStringLiteral("Error: no"), QStringLiteral("failed")));
    // A turn can be recorded as complete or failed, but one still streaming is refused, since
    // whoever reports it from outside could not go on updating it. The transcript check that
    // follows also shows that the refused turn left no message.
    QVERIFY(!record(QStringLiteral("Odd?"), QStringLiteral("..."), QStringLiteral("streaming")));
    QTRY_COMPARE(rig.transcript(),
                 (QStringList{"user: From the terminal?", "assistant: Yes.", "user: Broken?", "assistant: Error: no"}));
    const QJsonObject context = requests.handle({{"op", StoreOp::ChatContext}, {"project", project}});
    // Two turns were recorded but one exchange comes back: the failed turn is visible in the chat,
    // yet its error text is not given to a model as context.
    QCOMPARE(context.value("exchanges").toArray().size(), 1);
    // With a budget of 5 the exchange does not fit and is left out whole; it is not cut down to
    // the budget.
    QCOMPARE(requests.handle({{"op", StoreOp::ChatContext}, {"project", project}, {"budget", 5}})
                 .value("exchanges")
                 .toArray()
                 .size(),
             0);

    popover.setPrompt(QStringLiteral("And here?"));
    popover.send();
    QVERIFY(rig.finishTurn());
    // One turn ran, so there is one entry, and it holds the completed exchange alone. The failed
    // turn is absent, and the question being asked goes in the prompt and not in this list.
    QCOMPARE(rig.earlier->size(), 1);
    QCOMPARE(rig.earlier->first(),
             (QList<ChatExchange>{{QStringLiteral("From the terminal?"), QStringLiteral("Yes.")}}));
}

// The answers are what the transcript should end with in each case. Allow lets the second scripted
// completion through; the other two rows end the turn without asking the model again.
void TestPopover::approvalResolvesWaitingToolCall_data()
{
    QTest::addColumn<bool>("allow");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<QString>("answer");
    QTest::newRow("Allow") << true << false << "Publish the comparison page first.";
    // The refusal ends the on-device turn with its text.
    QTest::newRow("Deny") << false << false
                          << "Error: The user denied the request to use the 'get_actions' tool. Acknowledge it and "
                             "offer a path that doesn't need this tool.";
    // Stopping while the banner asks: the call is refused, the answer stopped, not failed.
    QTest::newRow("Stop") << false << true << "_(stopped)_";
}

void TestPopover::approvalResolvesWaitingToolCall()
{
    QFETCH(bool, allow);
    QFETCH(bool, stop);
    QFETCH(QString, answer);

    Rig rig;
    QVERIFY(rig.start());
    QVERIFY(rig.connect());
    QVERIFY(rig.show());
    // The root's own provider: the local model server with the data tools.
    rig.settings().setLlmProvider(QStringLiteral("apple"));
    // Read when the turn asks for its provider, so setting it after start() works. From here on
    // the answers come from the context's factory and the model server, no longer from
    // replyValues.
    rig.realProviders = true;
    // The policy uses the name of the tool at the peer, get_actions, while the model calls it
    // get_peec_actions in the scripted reply below. The banner and the peer's log use the first
    // name as well.
    rig.context->policies().setPolicy(ToolPolicy::ask, QStringLiteral("get_actions"));
    // A chat completion carries a tool's arguments as a string with JSON inside, so this is text
    // and not a QJsonObject. The dates return in the banner's question and the project id in the
    // call the peer receives.
    const QString arguments =
        QStringLiteral(R"({"projectID":"or_acme","startDate":"2025-06-11","endDate":"2025-06-18"})");
    // Two answers in order: first the tool call, ended with "tool_calls", then the text the model
    // gives once it has the result. When the user denies or stops, the second one stays in the
    // list unused.
    rig.completions << completionStream(
                           {completionChunk(
                               {{"tool_calls",
                                 QJsonArray{QJsonObject{{"index", 0},
                                                        {"id", "call_1"},
                                                        {"type", "function"},
                                                        {"function", QJsonObject{{"name", "get_peec_actions"},
                                                                                 {"arguments", arguments}}}}}}})},
                           QStringLiteral("tool_calls"))
                    << completionStream({completionChunk({{"content", "Publish the comparison page first."}})},
                                        QStringLiteral("stop"));
    // Showing the popover already fetched data, the actions among them. Resetting leaves just the
    // calls of this turn in the log, so an empty list really means that the tool has not run.
    rig.peer.post(QStringLiteral("/test/reset-stats"));
    PopoverController &popover = *rig.popover;
    QSignalSpy banner(&popover, &PopoverController::pendingApprovalChanged);

    popover.setPrompt(QStringLiteral("What should we do?"));
    popover.send();
    QTRY_VERIFY_WITH_TIMEOUT(popover.hasPendingApproval(), 20'000);
    QCOMPARE(popover.approvalToolName(), QStringLiteral("get_actions"));
    QCOMPARE(popover.approvalMessage(), QStringLiteral("Fetch recommendations 2025-06-11 \u2192 2025-06-18?"));
    QVERIFY(popover.isGenerating());
    QVERIFY(rig.peerCalls().isEmpty()); // the call waits for the answer

    // Stopping takes effect within the call: the turn is over and the status line empty before any
    // event is processed, unlike an approval, after which the turn goes on.
    QVERIFY(popover.canStop());
    if (stop) {
        popover.stop();
        QVERIFY(!popover.isGenerating());
        QVERIFY(!popover.canStop());
        QCOMPARE(popover.status(), QString());
    } else {
        popover.resolveApproval(allow);
    }
    QVERIFY(!popover.hasPendingApproval());
    // Two changes in every row, the banner appearing and going away. A third would mean that it
    // flickered or that the question was put twice.
    QCOMPARE(banner.size(), 2);
    QVERIFY(rig.finishTurn());
    QCOMPARE(rig.transcript(), (QStringList{"user: What should we do?", "assistant: " + answer}));
    // A refused or stopped call must not reach the peer at all. The number of completions agrees
    // with that: two when the tool's result was sent back to the model, one when the turn ended at
    // the question.
    QCOMPARE(rig.peerCalls(), allow ? QStringList{"get_actions or_acme"} : QStringList{});
    QCOMPARE(rig.completionRequests.size(), allow ? 2 : 1);
    if (allow) {
        // The model got the tool's answer.
        QString toolAnswer;
        // The second request repeats the conversation with the tool's result added as a message of
        // role "tool". Finding the action's title in it shows that the peer's data was passed on
        // to the model.
        for (const auto &message : rig.completionRequests.at(1).value("messages").toArray()) {
            if (message.toObject().value("role") == QLatin1String("tool"))
                toolAnswer = message.toObject().value("content").toString();
        }
        QVERIFY2(toolAnswer.contains(kAcmeAction), qPrintable(toolAnswer));
        // The next question carries the answer's text, not the tool call or its result.
        rig.completions << completionStream({completionChunk({{"content", "Then the pricing page."}})},
                                            QStringLiteral("stop"));
        popover.setPrompt(QStringLiteral("And then?"));
        popover.send();
        QTRY_COMPARE_WITH_TIMEOUT(rig.completionRequests.size(), 3, 20'000);
        QVERIFY(rig.finishTurn());
        QStringList roles;
        // Keeps just the last line of each message, because a question may be preceded by the line
        // about the selected project. "[Selected ...]", a blank line and "And then?" reduce to
        // "And then?".
        for (const auto &message : rig.completionRequests.last().value("messages").toArray())
            roles << message.toObject().value("role").toString() + ": " +
                         message.toObject().value("content").toString().section(QLatin1Char('\n'), -1);
        // The first message of the request is left out of the comparison. In the rest neither the
        // assistant's tool call nor the message with its result may appear, just questions and
        // final answers.
        QCOMPARE(roles.mid(1), (QStringList{"user: What should we do?", "assistant: " + answer, "user: And then?"}));
    } else if (!stop) {
        // After a refusal the status line repeats the error from the transcript; after a stop it
        // is empty, since stopping is the user's wish and not a failure.
        QCOMPARE(popover.status(), answer);
    } else {
        QCOMPARE(popover.status(), QString());
    }
}

void TestPopover::chatModelFollowsTheStore()
{
    QTemporaryDir dir;
    auto store = openModelStore(dir.filePath(QStringLiteral("store.sqlite")));
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("or_1"));
    ChatMessageModel model;
    // Checks the model's own consistency on every signal, such as row counts against the
    // insertions and removals announced, and reports a breach as a test failure. It is attached
    // before the store is set, so the first filling is checked too.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setChatStore(&chat);
    QSignalSpy last(&model, &ChatMessageModel::lastMessageChanged);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    // Builds the index anew on each call, so it stays usable after rows were added or removed.
    auto roleAt = [&](int row, int role) { return model.data(model.index(row), role); };

    QCOMPARE(model.roleNames().value(ChatMessageModel::HtmlRole), QByteArray("html"));

    // A turn adds two rows; the last message is new.
    ChatMessage *answer = chat.beginTurn(QStringLiteral("Is *Acme* up?"));
    QCOMPARE(model.rowCount(), 2);
    // Both rows come in one insertion and with one lastMessageChanged, so a view scrolls once per
    // turn and not once per row.
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(last.size(), 1);
    QCOMPARE(roleAt(0, ChatMessageModel::RoleRole).toString(), QStringLiteral("user"));
    QCOMPARE(roleAt(0, ChatMessageModel::TextRole).toString(), QStringLiteral("Is *Acme* up?"));
    QCOMPARE(bodyOf(roleAt(0, ChatMessageModel::HtmlRole).toString()), QStringLiteral("Is <em>Acme</em> up?"));
    QCOMPARE(roleAt(1, ChatMessageModel::RoleRole).toString(), QStringLiteral("assistant"));
    QCOMPARE(roleAt(0, ChatMessageModel::IsLastRole).toBool(), false);
    QCOMPARE(roleAt(1, ChatMessageModel::IsLastRole).toBool(), true);

    // The answer streams in: that row changes (pieces that come together, in
    // one update), nothing scrolls.
    changed.clear();
    chat.setContent(answer, QStringLiteral("Yes"));
    chat.setContent(answer, QStringLiteral("Yes, **up** 2pp."));
    // Polled, because the model may pass on a changed text at a later turn of the event loop
    // instead of inside setContent().
    QTRY_COMPARE(changed.size(), 2);
    for (const auto &signal : std::as_const(changed)) {
        QCOMPARE(signal.at(0).toModelIndex().row(), 1);
        QCOMPARE(signal.at(1).toModelIndex().row(), 1);
    }
    // Still the one signal from the start of the turn: a longer answer is the same last message,
    // and a view that follows this signal stays where the user has scrolled.
    QCOMPARE(last.size(), 1);
    QCOMPARE(bodyOf(roleAt(1, ChatMessageModel::HtmlRole).toString()), QStringLiteral("Yes, <strong>up</strong> 2pp."));

    // The next turn: the former last row is told it is no longer last.
    changed.clear();
    chat.beginTurn(QStringLiteral("Why?"));
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(last.size(), 2);
    // The single change concerns row 1 and names only IsLastRole, so a view need not convert that
    // message's text again. The two new rows are announced as an insertion instead.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.constFirst().at(0).toModelIndex().row(), 1);
    QCOMPARE(changed.constFirst().at(2).value<QList<int>>(), QList<int>{ChatMessageModel::IsLastRole});
    QCOMPARE(roleAt(1, ChatMessageModel::IsLastRole).toBool(), false);

    // Another project's empty thread: the list empties, nothing scrolls.
    chat.switchThread(QStringLiteral("or_2"));
    // An empty thread has no last message, so lastMessageChanged keeps its count of two; returning
    // to a thread with four rows raises it to three.
    QCOMPARE(model.rowCount(), 0);
    QCOMPARE(last.size(), 2);
    // Back again: a different last message.
    chat.switchThread(QStringLiteral("or_1"));
    QCOMPARE(model.rowCount(), 4);
    QCOMPARE(last.size(), 3);
    QCOMPARE(roleAt(3, ChatMessageModel::IsLastRole).toBool(), true);

    // Clearing empties it without scrolling.
    removed.clear();
    chat.clearThread();
    QCOMPARE(model.rowCount(), 0);
    // All four rows go in a single removal.
    QCOMPARE(removed.size(), 1);
    QCOMPARE(last.size(), 3);

    // The store going away takes the rows with it.
    chat.beginTurn(QStringLiteral("Still there?"));
    QCOMPARE(model.rowCount(), 2);
    // Destroys the database store while the chat still has it as its context. The model has to be
    // empty straight away, before any view could ask for a message that no longer exists.
    store.reset();
    QCOMPARE(model.rowCount(), 0);
    // Detaching is allowed with no store left, and the model then reports no rows.
    model.setChatStore(nullptr);
    QCOMPARE(model.count(), 0);
}

// A reply of 5 MB with no space in it, streamed into the real chat view: the
// thread never stops for long, and the bubble lays out only what it shows.
void TestPopover::longOneLineReplyLeavesTheLoopFree()
{
    QTemporaryDir dir;
    auto store = openModelStore(dir.filePath(QStringLiteral("store.sqlite")));
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("or_1"));
    ChatMessageModel model;
    model.setChatStore(&chat);
    ChatMessage *answer = chat.beginTurn(QStringLiteral("Say it all"));
    QVERIFY(answer);

    Settings settings(dir.filePath(QStringLiteral("settings.conf")));
    ThemeController theme(settings);
    // Only the theme is supplied; the view is loaded by itself and the other singletons stay null.
    // This has to happen before the component is created, because its bindings look the theme up
    // at that point.
    provideQmlSingletons({nullptr, nullptr, &theme, nullptr, nullptr, nullptr});
    QQmlEngine engine;
    // The QML modules are built into the program's resources, and without this path the import of
    // Vantorel.Popover in the inline source would not be found.
    engine.addImportPath(QStringLiteral("qrc:/"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Vantorel.Popover\nChatView { width: 336; height: 400 }", QUrl());
    std::unique_ptr<QObject> object(component.create());
    QVERIFY2(object, qPrintable(component.errorString()));
    auto *view = qobject_cast<QQuickItem *>(object.get());
    QQuickWindow window;
    window.resize(336, 400);
    // Sets the visual parent only, which puts the view into the window's scene. The object itself
    // still belongs to the unique_ptr.
    view->setParentItem(window.contentItem());
    // Passed as a plain QObject pointer, a type QML knows without the model's class being
    // registered.
    view->setProperty("model", QVariant::fromValue(static_cast<QObject *>(&model)));
    window.show();
    // Laying out and painting need an exposed window. Without this wait the measurement below
    // could cover a view that does no work.
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // The longest stretch between two turns of the event loop, while the reply streams.
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer tick;
    tick.setInterval(5);
    // Fires on every turn of the loop that is at least 5 ms after the last. The time since the
    // clock was last restarted is how long the loop was busy or waiting, and the largest value is
    // kept.
    QObject::connect(&tick, &QTimer::timeout, [&] { longest = std::max(longest, sinceTick.restart()); });
    sinceTick.start();
    tick.start();
    QString content;
    const QString piece(50'000, QLatin1Char('x'));
    // A hundred pieces of 50,000 characters make 5,000,000. The whole text so far is passed each
    // time, as a streaming answer does, so work proportional to the full length would add up
    // quickly.
    for (int i = 0; i < 100; ++i) {
        content += piece;
        // Restarted so that elapsed() below measures the call alone. The clock then runs on, so
        // the next tick records the call together with the layout that follows it in the event
        // loop.
        sinceTick.restart();
        chat.setContent(answer, content);
        longest = std::max(longest, sinceTick.elapsed());
        QTest::qWait(2);
    }
    // Gives updates that were put off during the stream time to run while the tick still measures
    // them.
    QTest::qWait(100);
    tick.stop();
    QVERIFY2(longest < 400, qPrintable(QStringLiteral("the loop stood still for %1 ms").arg(longest)));

    // What is shown is the start of the reply and a word about the rest.
    const QString plain = model.data(model.index(1), ChatMessageModel::PlainTextRole).toString();
    QVERIFY(plain.startsWith(QString(100, QLatin1Char('x'))));
    // 5,000,000 characters less the 4,980,000 named in the note leaves 20,000 shown. The number is
    // written with thousands separators, and the note is part of the plain text as well.
    QVERIFY2(
        plain.endsWith(QStringLiteral("[The rest of this reply, 4,980,000 more characters, is too long to show.]")),
        qPrintable(plain.right(120)));
    // The 20,000 characters kept need no escaping, so this leaves under 10,000 for the wrapper and
    // the note. It would fail at once if the whole reply were converted.
    QVERIFY(model.data(model.index(1), ChatMessageModel::HtmlRole).toString().size() < 30'000);

    // A direction override in a reply reorders nothing: each paragraph keeps its own direction.
    chat.setContent(answer, QStringLiteral("Open \u202egnp.exe\n\n\u2067second\u2069 paragraph"));
    QTRY_COMPARE(model.data(model.index(1), ChatMessageModel::PlainTextRole).toString(),
                 QStringLiteral("Open gnp.exe\n\nsecond paragraph"));
    QVERIFY(!model.data(model.index(1), ChatMessageModel::HtmlRole).toString().contains(QChar(0x202e)));
}

void TestPopover::inlineMarkdown_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("html"); // inside the pre-wrap span

    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("plain text") << "Visibility rose."
                                << "Visibility rose.";
    QTest::newRow("white space and line breaks kept") << "a  b\n\n\tc "
                                                      << "a  b\n\n\tc ";
    // Markup in a reply is escaped and not interpreted, so text from a model cannot add elements
    // to the bubble or make it load an image.
    QTest::newRow("HTML is text") << "<b>bold</b> & <img src=x onerror=alert(1)>"
                                  << "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;img src=x onerror=alert(1)&gt;";
    // Decoding comes first and escaping after it, so each character ends up escaped once. The
    // numeric forms 38 and x3C turn into an ampersand and a less-than sign and leave as their
    // named entities.
    QTest::newRow("entities are decoded, then escaped") << "&lt;script&gt; R&amp;D &quot;x&quot; &#38; &#x3C;"
                                                        << "&lt;script&gt; R&amp;D &quot;x&quot; &amp; &lt;";
    QTest::newRow("named entities a model writes") << "a&nbsp;b &mdash; c&hellip; &euro;5"
                                                   << "a\u00a0b \u2014 c\u2026 \u20ac5";
    // Without a semicolon or without digits nothing is decoded, and the ampersand is escaped like
    // any other. The number 12345678 stays as well: it has eight digits, and Markdown allows at
    // most seven in a decimal reference.
    QTest::newRow("unknown or unfinished entities stay")
        << "&bogus; &amp &#; &#xZZ; &#12345678; AT&T"
        << "&amp;bogus; &amp;amp &amp;#; &amp;#xZZ; &amp;#12345678; AT&amp;T";
    // These three are well formed but name no character: zero, a surrogate half, and the first
    // value beyond the Unicode range. Unlike unknown names they are replaced and not left as
    // written.
    QTest::newRow("a bad code point is the replacement character") << "&#0;&#xD800;&#x110000;"
                                                                   << "\ufffd\ufffd\ufffd";
    // Number 42 is an asterisk. Markers are recognised in the source and not in the decoded text,
    // so writing one as an entity is a way to show it literally.
    QTest::newRow("a decoded marker is no marker") << "&#42;not&#42;"
                                                   << "*not*";
    QTest::newRow("no decoding in code") << "`&amp;`"
                                         << "<code>&amp;amp;</code>";
    QTest::newRow("strikethrough") << "~~gone~~ and ~one~"
                                   << "<s>gone</s> and <s>one</s>";
    // The opening and closing runs must have the same length, one or two tildes. Two against one
    // does not match, and a run of three is no marker at all.
    QTest::newRow("strike runs must match") << "~~a~ ~~~c~~~"
                                            << "~~a~ ~~~c~~~";
    QTest::newRow("strike with emphasis") << "~~**old** price~~"
                                          << "<s><strong>old</strong> price</s>";
    // The first tilde has white space on both sides and the second finds no partner, so neither
    // strikes anything out.
    QTest::newRow("tilde between words stays") << "approx ~ 5 and a~b"
                                               << "approx ~ 5 and a~b";
    QTest::newRow("emphasis *") << "*up*"
                                << "<em>up</em>";
    QTest::newRow("emphasis _") << "_up_"
                                << "<em>up</em>";
    QTest::newRow("strong **") << "**up**"
                               << "<strong>up</strong>";
    QTest::newRow("strong __") << "__up__"
                               << "<strong>up</strong>";
    // A run of three is used up as one and two, with the emphasis outside and the strong text
    // inside.
    QTest::newRow("both") << "***up***"
                          << "<em><strong>up</strong></em>";
    QTest::newRow("nested") << "**bold *and* more**"
                            << "<strong>bold <em>and</em> more</strong>";
    QTest::newRow("inside a word with *") << "un*frigging*believable"
                                          << "un<em>frigging</em>believable";
    // An underscore between letters opens nothing, which keeps tool and field names readable. The
    // asterisk differs: the row above it shows emphasis in the middle of a word.
    QTest::newRow("snake_case stays") << "use get_brand_report_v2"
                                      << "use get_brand_report_v2";
    QTest::newRow("arithmetic stays") << "2 * 3 * 4"
                                      << "2 * 3 * 4";
    QTest::newRow("unbalanced strong") << "**bold"
                                       << "**bold";
    QTest::newRow("one pair and a stray") << "*a* and *b"
                                          << "<em>a</em> and *b";
    QTest::newRow("markers alone") << "** __ *"
                                   << "** __ *";
    QTest::newRow("escaped markers") << "\\*not\\* \\_this\\_"
                                     << "*not* _this_";
    QTest::newRow("code span") << "run `a < b && c`"
                               << "run <code>a &lt; b &amp;&amp; c</code>";
    QTest::newRow("no emphasis in code") << "`*x*` *y*"
                                         << "<code>*x*</code> <em>y</em>";
    // A longer fence lets a single backtick stand inside the code. One space next to each fence is
    // removed, since it is there just to separate the two.
    QTest::newRow("double backticks") << "`` a ` b ``"
                                      << "<code>a ` b</code>";
    // A backtick without a partner is ordinary text, and the rest is parsed as usual, so the
    // emphasis after it still works.
    QTest::newRow("unclosed backtick") << "`open *it*"
                                       << "`open <em>it</em>";
    QTest::newRow("link") << "[Peec](https://peec.ai)"
                          << "<a href=\"https://peec.ai\">Peec</a>";
    // The entity in the address is decoded and then escaped for the attribute. Escaping without
    // decoding would double it and change the address that is opened.
    QTest::newRow("entity in a link target") << "[r](https://a.example/?b=1&amp;c=2)"
                                             << "<a href=\"https://a.example/?b=1&amp;c=2\">r</a>";
    QTest::newRow("link with query and emphasis")
        << "[**report**](http://example.com/a?b=1&c=2)"
        << "<a href=\"http://example.com/a?b=1&amp;c=2\"><strong>report</strong></a>";
    // Parentheses in the target are counted, so the first closing one belongs to "Foo_(bar" and
    // the second ends the link.
    QTest::newRow("link target with parentheses") << "[wiki](https://en.wikipedia.org/wiki/Foo_(bar))"
                                                  << "<a href=\"https://en.wikipedia.org/wiki/Foo_(bar)\">wiki</a>";
    // A quotation mark could end the attribute and begin another one. Such a target is refused and
    // just the label remains.
    QTest::newRow("a quote in the target is no address") << "[x](https://a.example/\"onmouseover=\"alert(1))"
                                                         << "x";
    // This row and the next three fix what may become a link: an http or https address with a
    // host. For the rest the label stays as text, so the reader loses the address but not the
    // words, and capitals in the scheme make no difference.
    QTest::newRow("javascript: link is its text") << "[click me](javascript:alert(1))"
                                                  << "click me";
    QTest::newRow("JavaScript: in capitals") << "[click](JavaScript:alert(1))"
                                             << "click";
    QTest::newRow("file: link is its text") << "[passwords](file:///etc/passwd)"
                                            << "passwords";
    QTest::newRow("link without a host") << "[x](https:nohost)"
                                         << "x";
    QTest::newRow("space before the target") << "[Peec] (https://peec.ai)"
                                             << "[Peec] (https://peec.ai)";
    QTest::newRow("unclosed target") << "[Peec](https://peec.ai"
                                     << "[Peec](https://peec.ai";
    // The outer pair becomes the link, and the inner one remains literal text inside its label.
    QTest::newRow("links do not nest") << "[a [b](https://b.example)](https://a.example)"
                                       << "<a href=\"https://a.example\">a [b](https://b.example)</a>";
    QTest::newRow("autolink") << "see <https://peec.ai/x>"
                              << "see <a href=\"https://peec.ai/x\">https://peec.ai/x</a>";
    QTest::newRow("javascript: autolink is text") << "<javascript:alert(1)>"
                                                  << "&lt;javascript:alert(1)&gt;";
    QTest::newRow("bare address stays text") << "https://peec.ai"
                                             << "https://peec.ai";
    // Every bracket could begin a link and none does. Searching the remaining text anew from each
    // one would take some 20,000 times 20,000 steps, so the row passes in reasonable time only if
    // the work is limited. The expected output is the input.
    const QString brackets = QString(20'000, u'[') + QStringLiteral("x") + QString(20'000, u'(');
    QTest::newRow("many open brackets") << brackets << brackets;
    // Each asterisk follows a letter and precedes a space, so it can close emphasis but not open
    // it. The 5,000 of them check that a closer without a partner does not search back over the
    // whole text each time.
    QString stars;
    for (int i = 0; i < 5'000; ++i)
        stars += QStringLiteral("a* ");
    QTest::newRow("many closers without openers") << stars << stars;
}

void TestPopover::inlineMarkdown()
{
    QFETCH(QString, markdown);
    QFETCH(QString, html);
    // The comparison leaves out the outer span, which bodyOf() checks and removes, so a result
    // without it fails in every row but the empty one.
    QCOMPARE(bodyOf(inlineMarkdownToHtml(markdown)), html);
}

// The same syntax as in the HTML table, read as text: markers and addresses behind labels
// disappear, and nothing is escaped. An autolink has no label, so its address is what remains.
void TestPopover::markdownReadsAsPlainText_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("plain");

    QTest::newRow("emphasis and strike") << "**up** *a lot* ~~not~~ __x__"
                                         << "up a lot not x";
    // Inside code neither the asterisks nor the entity are touched; only the backticks go.
    QTest::newRow("code keeps its text") << "run `a *b* &amp;`"
                                         << "run a *b* &amp;";
    QTest::newRow("link and autolink") << "[the **report**](https://a.example) <https://b.example/x>"
                                       << "the report https://b.example/x";
    QTest::newRow("a refused link reads as its text") << "[click](javascript:alert(1))"
                                                      << "click";
    QTest::newRow("entities and escapes") << "R&amp;D \\*x\\* &lt;b&gt;"
                                          << "R&D *x* <b>";
    QTest::newRow("stray markers stay") << "2 * 3 and **open"
                                        << "2 * 3 and **open";
    QTest::newRow("white space kept") << "a  b\n\tc"
                                      << "a  b\n\tc";
}

void TestPopover::markdownReadsAsPlainText()
{
    QFETCH(QString, markdown);
    QFETCH(QString, plain);
    QCOMPARE(inlineMarkdownToPlainText(markdown), plain);
}

void TestPopover::themeFromSettingAndDesktop_data()
{
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("portal"); // "current", "older" (Read only), "absent", "no bus"
    QTest::addColumn<uint>("scheme");    // 0 no preference, 1 dark, 2 light
    QTest::addColumn<bool>("dark");

    QTest::newRow("light ignores a dark desktop") << "light"
                                                  << "current" << 1u << false;
    QTest::newRow("dark ignores a light desktop") << "dark"
                                                  << "current" << 2u << true;
    QTest::newRow("system, desktop prefers dark") << "system"
                                                  << "current" << 1u << true;
    QTest::newRow("system, desktop prefers light") << "system"
                                                   << "current" << 2u << false;
    // Here ReadOne fails with UnknownMethod, so the dark result can only come from the fallback to
    // Read and from unwrapping its doubled variant.
    QTest::newRow("system, older portal prefers dark") << "system"
                                                       << "older" << 1u << true;
    // The offscreen palette is light.
    QTest::newRow("system, no preference: the palette") << "system"
                                                        << "current" << 0u << false;
    QTest::newRow("system, no portal: the palette") << "system"
                                                    << "absent" << 0u << false;
    // Differs from the row above it in that there is no bus to ask at all, so the controller must
    // come to a result without any reply arriving.
    QTest::newRow("system, no bus: the palette") << "system"
                                                 << "no bus" << 0u << false;
    QTest::newRow("unknown stored theme reads as system") << "sepia"
                                                          << "current" << 1u << true;
}

void TestPopover::themeFromSettingAndDesktop()
{
    QFETCH(QString, theme);
    QFETCH(QString, portal);
    QFETCH(uint, scheme);
    QFETCH(bool, dark);

    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.conf")));
    // Stored before the controller exists, so the controller meets the value as one left by an
    // earlier run, including "sepia", which is no theme it knows.
    settings.setAppTheme(theme);
    PrivateBus bus;
    QVERIFY(bus.start());
    QDBusConnection portalBus = bus.connect(QStringLiteral("portal"));
    ScriptedPortal scripted;
    scripted.colorScheme = scheme;
    scripted.readOneKnown = portal != QLatin1String("older");
    if (portal == QLatin1String("current") || portal == QLatin1String("older")) {
        // The object goes up before the service name is taken, so that a client seeing the name
        // finds something that answers. In the "absent" rows both steps are left out and the name
        // has no owner on the bus.
        QVERIFY(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &scripted,
                                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    }
    // Asking Qt for a connection name that was never opened gives a disconnected one, which stands
    // for a session without a bus. Otherwise the client gets a connection separate from the
    // portal's, so its calls pass through the daemon.
    const QDBusConnection clientBus = portal == QLatin1String("no bus")
                                          ? QDBusConnection(QStringLiteral("not connected"))
                                          : bus.connect(QStringLiteral("client"));

    ThemeController controller(settings, clientBus);
    // The scripted portal answers from this thread's event loop, so the loop has to run for the
    // reply to come. The colour is compared only after the reading is over, because until then it
    // may be provisional.
    QTRY_VERIFY_WITH_TIMEOUT(!controller.readingPortal(), 10'000);
    QCOMPARE(controller.dark(), dark);
    QCOMPARE(controller.theme(), theme == QLatin1String("sepia") ? QStringLiteral("system") : theme);
}

void TestPopover::themeFollowsLiveChanges()
{
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.conf")));
    PrivateBus bus;
    QVERIFY(bus.start());
    QDBusConnection portalBus = bus.connect(QStringLiteral("portal"));
    ScriptedPortal scripted;
    // Begins with a light desktop, so each later change to dark can be put down to the step before
    // it.
    scripted.colorScheme = 2;
    QVERIFY(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &scripted,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    ThemeController controller(settings, bus.connect(QStringLiteral("client")));
    QTRY_VERIFY_WITH_TIMEOUT(!controller.readingPortal(), 10'000);
    QCOMPARE(controller.theme(), QStringLiteral("system"));
    QVERIFY(!controller.dark());
    QSignalSpy dark(&controller, &ThemeController::darkChanged);
    QSignalSpy theme(&controller, &ThemeController::themeChanged);

    // The desktop turns dark.
    scripted.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 1);
    QVERIFY(dark.wait(10'000));
    QVERIFY(controller.dark());
    // Other settings of the portal are not ours.
    scripted.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"), 2);
    // Both foreign changes carry the value 2, which would turn the theme light if group or key
    // were not compared. They differ from the real setting in one part each, the key in the first
    // and the group in the second.
    scripted.change(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"), 2);
    QTest::qWait(200);
    QVERIFY(controller.dark());

    // The setting wins over the desktop, at once, and gives it back.
    settings.setAppTheme(QStringLiteral("light"));
    // One signal per change of the setting, sent before setAppTheme() returns.
    QCOMPARE(theme.size(), 1);
    QVERIFY(!controller.dark());
    settings.setAppTheme(QStringLiteral("system"));
    QCOMPARE(theme.size(), 2);
    // The desktop's last answer is still known from before, so the theme is dark again at once,
    // with no new question to the portal and no waiting.
    QVERIFY(controller.dark());

    // The desktop states no preference: the palette decides, and is followed.
    scripted.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), 0);
    QTRY_VERIFY(!controller.dark());
    // The palette belongs to the whole application, so the original is kept and set again at the
    // end, where it doubles as the check for the way back to light.
    const QPalette before = QGuiApplication::palette();
    QPalette night = before;
    // The window colour alone is made nearly black; the other colours stay as they were, and that
    // is enough for the palette to count as dark.
    night.setColor(QPalette::Window, QColor(30, 30, 30));
    QGuiApplication::setPalette(night);
    QTRY_VERIFY(controller.dark());
    QGuiApplication::setPalette(before);
    QTRY_VERIFY(!controller.dark());
}

// Where the popover goes when the panel gave no click, or gave one the
// reserved strips do not explain.
void TestPopover::placementBesideThePanel_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("click"); // null: none
    QTest::addColumn<QSize>("preferred");
    QTest::addColumn<QRect>("expected");
    const QRect screen(0, 0, 1280, 800);
    // The strip missing from the available area is 30 high at the bottom, so the panel is there.
    // With a margin of 8, x is 1280 - 8 - 360 = 912 and y is 770 - 8 - 320 = 442.
    QTest::newRow("no click, bottom panel: its right end")
        << screen << QRect(0, 0, 1280, 770) << QPoint() << QSize(360, 320) << QRect(912, 442, 360, 320);
    // The available area begins at x = 48, so the panel is on the left: x is 48 + 8 = 56, and the
    // lower end gives y = 800 - 8 - 320 = 472.
    QTest::newRow("no click, left panel: its lower end")
        << screen << QRect(48, 0, 1232, 800) << QPoint() << QSize(360, 320) << QRect(56, 472, 360, 320);
    QTest::newRow("no click, no panel: top right")
        << screen << screen << QPoint() << QSize(360, 320) << QRect(912, 8, 360, 320);
    // No window manager reserved the strip: a corner click is a horizontal panel's.
    QTest::newRow("bottom-right corner, nothing reserved")
        << screen << screen << QPoint(1268, 785) << QSize(360, 320) << QRect(912, 445, 360, 320);
    // The top panel leaves 370 of 400, and a margin of 8 on both sides leaves 354 for a popover
    // that wanted 520. It starts at 30 + 8 = 38. Centred on the click at 600 it would pass the
    // right edge, so x is held at 640 - 8 - 360 = 272.
    QTest::newRow("taller than the screen: shrunk") << QRect(0, 0, 640, 400) << QRect(0, 30, 640, 370)
                                                    << QPoint(600, 15) << QSize(360, 520) << QRect(272, 38, 360, 354);
}

void TestPopover::placementBesideThePanel()
{
    QFETCH(QRect, screen);
    QFETCH(QRect, available);
    QFETCH(QPoint, click);
    QFETCH(QSize, preferred);
    QFETCH(QRect, expected);
    // A null point in the table stands for "no click" and becomes an empty optional here. QPoint
    // counts (0, 0) as null, so a row cannot describe a click on that very pixel.
    QCOMPARE(placePopover(preferred, click.isNull() ? std::nullopt : std::optional<QPoint>(click), screen, available),
             expected);
}

// Told to a compositor that places the popover itself: the panel's edge at
// the margin, the other edge where the popover sits, from the nearer side.
void TestPopover::anchoringForTheLayerShell_data()
{
    QTest::addColumn<QRect>("popover");
    QTest::addColumn<int>("edge");
    QTest::addColumn<int>("edges");
    QTest::addColumn<QMargins>("margins");
    // Margins are left, top, right, bottom. The popover's middle is at x = 980, in the right half
    // of 1280, so it hangs on the right edge at 1280 - 1160 = 120. On the panel's side the margin
    // is 8 although the rectangle starts at y = 40.
    QTest::newRow("top panel, right half") << QRect(800, 40, 360, 320) << int(PanelEdge::Top)
                                           << int(Qt::TopEdge | Qt::RightEdge) << QMargins(0, 8, 120, 0);
    // The middle is at x = 280, in the left half, so the distance from the left edge, 100, is
    // used, together with 8 from the bottom panel.
    QTest::newRow("bottom panel, left half") << QRect(100, 442, 360, 320) << int(PanelEdge::Bottom)
                                             << int(Qt::BottomEdge | Qt::LeftEdge) << QMargins(100, 0, 0, 8);
    // With the panel at the side the vertical position decides: the middle at y = 632 is below
    // 400, so the bottom edge is used, 800 - 792 = 8 away.
    QTest::newRow("left panel, lower half") << QRect(56, 472, 360, 320) << int(PanelEdge::Left)
                                            << int(Qt::LeftEdge | Qt::BottomEdge) << QMargins(8, 0, 0, 8);
    // The right margin is 8 and not the 50 that the rectangle leaves on that side, since the
    // panel's own width is not counted. The middle at y = 210 is in the upper half, hence the top
    // edge at 50.
    QTest::newRow("right panel, upper half") << QRect(870, 50, 360, 320) << int(PanelEdge::Right)
                                             << int(Qt::RightEdge | Qt::TopEdge) << QMargins(0, 50, 8, 0);
    // placePopover's rectangle counts the panel in; the compositor adds it again itself.
    QTest::newRow("against the screen's edge: still the margin")
        << QRect(0, 0, 360, 320) << int(PanelEdge::Top) << int(Qt::TopEdge | Qt::LeftEdge) << QMargins(8, 8, 0, 0);
}

void TestPopover::anchoringForTheLayerShell()
{
    QFETCH(QRect, popover);
    QFETCH(int, edge);
    QFETCH(int, edges);
    QFETCH(QMargins, margins);
    // The enum and the edge flags travel through the table as plain integers and are turned back
    // here. The screen is fixed at 1280 by 800, and every row's margins are worked out for that
    // size.
    const EdgeAnchoring anchoring = anchorPopover(popover, PanelEdge(edge), QRect(0, 0, 1280, 800));
    QCOMPARE(int(anchoring.edges), edges);
    QCOMPARE(anchoring.margins, margins);
}

void TestPopover::windowsAreBuiltWhenNeededAndGivenBack()
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("Main.qml")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The second window is a child of the first, so one file gives two windows that are built and
    // destroyed together. The object names are what the test looks them up by.
    file.write("import QtQuick\n"
               "Window { objectName: \"main\"; width: 120; height: 80\n"
               "    Window { objectName: \"sheet\"; width: 60; height: 40 } }\n");
    file.close();
    // The slash at the end makes the folder the base of relative names; without it "Main.qml"
    // would replace the folder's own name in the address. Windows are given back 50 ms after the
    // last one is hidden, short enough for the test to wait for.
    WindowLifecycle windows(QUrl::fromLocalFile(dir.path() + QLatin1Char('/')), std::chrono::milliseconds(50));
    QSignalSpy released(&windows, &WindowLifecycle::released);
    QVERIFY(!windows.isBuilt());
    // A file that cannot be loaded gives a null pointer, and the object can still build other
    // windows afterwards.
    QVERIFY(!windows.window(QStringLiteral("Missing.qml"), QStringLiteral("main")));

    // A QPointer turns null when the window is destroyed, which is how the test can later see that
    // it is gone without touching freed memory.
    QPointer<QQuickWindow> main = windows.window(QStringLiteral("Main.qml"), QStringLiteral("main"));
    QVERIFY(main);
    QCOMPARE(windows.window(QStringLiteral("Main.qml"), QStringLiteral("main")), main.data());
    main->show();
    QVERIFY(QTest::qWaitForWindowExposed(main));
    // A window the loaded one opened keeps everything while it is shown.
    auto *sheet = main->findChild<QQuickWindow *>(QStringLiteral("sheet"));
    QVERIFY(sheet);
    sheet->show();
    main->hide();
    // Four times the 50 ms delay, so a release that ignored the visible sheet would have happened
    // by now.
    QTest::qWait(200);
    QCOMPARE(released.size(), 0);
    QVERIFY(main);
    sheet->hide();
    // Hiding the sheet leaves no window visible, so the delay starts here. The released signal
    // comes once for both, and the first window, hidden long before, goes with it.
    QTRY_COMPARE(released.size(), 1);
    QVERIFY(!main);
    QVERIFY(!windows.isBuilt());

    // Built again when asked; shown again in time, it is kept.
    main = windows.window(QStringLiteral("Main.qml"), QStringLiteral("main"));
    QVERIFY(main);
    main->show();
    QVERIFY(QTest::qWaitForWindowExposed(main));
    // Hidden and shown again with no events in between, well inside the 50 ms. The wait that
    // follows would expose a release that had not been called off, and the count stays at the one
    // from before.
    main->hide();
    main->show();
    QTest::qWait(200);
    QCOMPARE(released.size(), 1);
    QVERIFY(main);
}

// Provides main() with an application object, made before the test object. The include after it is
// needed because ScriptedPortal and TestPopover declare Q_OBJECT in a source file, so the code moc
// generates for them has to be compiled in here.
QTEST_MAIN(TestPopover)
#include "test_popover.moc"
