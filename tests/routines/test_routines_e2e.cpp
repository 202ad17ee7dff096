// One routine end to end: the scheduler in this process with a real store
// file, the MCP/OAuth test peer signed in to, the real Anthropic client
// against a scripted server on loopback, and dunst (under Xvfb) as the
// notification server on a private bus.
#include "test_routines.h"

#include "conversation/provider_factory.h"
#include "model/app_schema.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/dbus_notification_service.h"
#include "platform/settings/settings.h"
#include "routines/routine_provider_factory.h"
#include "routines/routine_run.h"
#include "routines/routine_scheduler.h"
#include "routines_support.h"
#include "support/peer_process.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <qcoro/qcoronetworkreply.h>

using namespace vantorel;
using namespace vantorel::test;

namespace {

QByteArray sseText(const QByteArray &text)
{
    const QByteArray escaped = QJsonDocument(QJsonArray{QString::fromUtf8(text)}).toJson(QJsonDocument::Compact);
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
           "{\"type\":\"text_delta\",\"text\":" +
           escaped.mid(1, escaped.size() - 2) + "}}\n\n";
}

const QByteArray kReplyParts[] = {
    "Visibility is **42%** (+2pp) this week.\n\n",
    "  - Share of voice: 31% (\u22122pp)\n",
    "  - Details: https://app.peec.ai/projects/or_acme\n",
};

// A free X display number: no lock file and no socket.
QString freeDisplay()
{
    for (int n = 150; n < 200; ++n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) &&
            !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            return QStringLiteral(":%1").arg(n);
    }
    return {};
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
}

} // namespace

struct TestRoutinesEndToEnd::Private {
    QTemporaryDir home;
    QProcess xvfb;
    PrivateBus bus;
    QProcess dunst;
    QProcessEnvironment desktopEnvironment;
};

void TestRoutinesEndToEnd::initTestCase()
{
    for (const char *tool : {"Xvfb", "dunst", "dunstctl", "dbus-daemon"}) {
        VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(),
                              QStringLiteral("%1 is not installed (scripts/test installs it)").arg(tool));
    }
    QString why;
    VANTOREL_REQUIRE_PEER(PeecPeer::available(&why), why);

    d = new Private;
    const QString display = freeDisplay();
    QVERIFY(!display.isEmpty());
    d->xvfb.start(QStringLiteral("Xvfb"), {display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    QVERIFY(d->xvfb.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X") + display.mid(1)), 10'000);

    QVERIFY2(d->bus.start(&why), qPrintable(why));
    // dunst with its built-in settings (no user configuration) on the private bus.
    d->desktopEnvironment = QProcessEnvironment::systemEnvironment();
    d->desktopEnvironment.insert(QStringLiteral("DISPLAY"), display);
    d->desktopEnvironment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), d->bus.address());
    d->desktopEnvironment.insert(QStringLiteral("HOME"), d->home.path());
    d->desktopEnvironment.insert(QStringLiteral("XDG_CONFIG_HOME"), d->home.filePath(QStringLiteral("config")));
    d->desktopEnvironment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    d->dunst.setProcessEnvironment(d->desktopEnvironment);
    d->dunst.start(QStringLiteral("dunst"), {});
    QVERIFY(d->dunst.waitForStarted());
    QDBusConnection watcher = d->bus.connect(QStringLiteral("watcher"));
    QTRY_VERIFY_WITH_TIMEOUT(
        watcher.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications")).value(), 10'000);
}

void TestRoutinesEndToEnd::cleanupTestCase()
{
    if (!d)
        return;
    stop(d->dunst);
    stop(d->xvfb);
    delete d;
    d = nullptr;
}

void TestRoutinesEndToEnd::dueRoutineRunsAndPostsBrief()
{
    QTemporaryDir dir;
    PeecPeer peer;
    QVERIFY(peer.start());
    Keychain keychain(std::make_unique<MemoryKeychain>());
    Settings settings(dir.filePath(QStringLiteral("settings.conf")));
    settings.setLlmProvider(QStringLiteral("anthropic"));
    QCoro::waitFor(keychain.keychainSave(QStringLiteral("sk-ant-test-not-a-key"), CredentialKey::AnthropicApiKey));

    // Signed in to the peer, in this process.
    PeecOAuth oauth(settings, keychain, Clock::system(), peer.mcpUrl(), PeecPeer::followAuthorize);
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await oauth.connectAndWait(); }));
    QVERIFY2(oauth.isConnected(), qPrintable(oauth.lastErrorText()));
    PeecMCP mcp([&oauth] { return oauth.validAccessToken(); }, peer.mcpUrl());

    ScriptedServer anthropic;
    QList<QByteArray> chunks;
    chunks << "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\"}}\n\n";
    for (const QByteArray &part : kReplyParts)
        chunks << sseText(part);
    chunks << "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
    anthropic.enqueue(ScriptedResponse::streamed(200, "text/event-stream", chunks, 5));
    const ProviderFactory providers(settings, keychain, Clock::system(), anthropic.url(QStringLiteral("/v1/messages")),
                                    peer.mcpUrl(), {});

    // Dunst's history starts empty.
    QProcess dunstctl;
    dunstctl.setProcessEnvironment(d->desktopEnvironment);
    dunstctl.start(QStringLiteral("dunstctl"), {QStringLiteral("history-clear")});
    QVERIFY(dunstctl.waitForFinished(10'000));

    auto store = openModelStore(dir.filePath(QStringLiteral("store.sqlite")));
    const QDateTime now = QDateTime::currentDateTime();
    auto *routine =
        new Routine(QStringLiteral("Acme daily"), QStringLiteral("daily"), 0, 0, 2, QStringLiteral("morningBrief"),
                    QString(), QStringLiteral("or_acme"), true, now.addDays(-2));
    store->insert(routine);
    store->save();

    QDBusConnection session = d->bus.connect(QStringLiteral("vantorel"));
    RoutineScheduler scheduler(
        std::make_unique<DBusNotificationService>(session),
        [&mcp](QString name, QJsonObject arguments) { return mcp.callTool(std::move(name), std::move(arguments)); });
    scheduler.setContainer(store.get());
    scheduler.setProviderFactory(
        [&providers](const Routine &r, const QString &extra) { return makeRoutineProvider(providers, &r, extra); });
    QSignalSpy finished(&scheduler, &RoutineScheduler::runFinished);
    scheduler.start();
    QVERIFY(finished.wait(30'000));
    QVERIFY(scheduler.notificationsAuthorized());
    qunsetenv("VANTOREL_ANTHROPIC_URL");

    // The run is recorded as a success with the whole reply.
    QCOMPARE(routine->runs().size(), 1);
    const RoutineRun *run = routine->runs().first();
    QVERIFY2(!run->errorText(), qPrintable(run->errorText().value_or(QString())));
    QVERIFY(run->succeeded());
    const QByteArray reply = QByteArray(kReplyParts[0]) + kReplyParts[1] + kReplyParts[2];
    QCOMPARE(run->content(), QString::fromUtf8(reply));

    // The peer served both pre-fetch calls with the same UTC window.
    const QJsonArray calls = QJsonDocument::fromJson(peer.get(QStringLiteral("/test/calls"))).array();
    QStringList toolNames;
    for (const auto &call : calls)
        toolNames.append(call.toObject().value(QStringLiteral("name")).toString());
    toolNames.sort();
    QCOMPARE(toolNames, (QStringList{QStringLiteral("get_actions"), QStringLiteral("get_brand_report")}));
    const QString end = now.toUTC().date().toString(Qt::ISODate);
    const QString start = now.addSecs(-604'800).toUTC().date().toString(Qt::ISODate);
    for (const auto &call : calls) {
        const QJsonObject arguments = call.toObject().value(QStringLiteral("arguments")).toObject();
        QCOMPARE(arguments.value(QStringLiteral("project_id")).toString(), QStringLiteral("or_acme"));
        QCOMPARE(arguments.value(QStringLiteral("start_date")).toString(), start);
        QCOMPARE(arguments.value(QStringLiteral("end_date")).toString(), end);
    }

    // The model was asked without the MCP connector, with the data in its instructions.
    QCOMPARE(anthropic.requests().size(), 1);
    const QJsonObject request = QJsonDocument::fromJson(anthropic.requests().first().body).object();
    QVERIFY(!request.contains(QStringLiteral("mcp_servers")));
    const QString system = request.value(QStringLiteral("system")).toString();
    QVERIFY2(system.contains(QStringLiteral("\n\nPre-fetched Peec data for project or_acme, window ") + start +
                             QStringLiteral(" \u2192 ") + end + QStringLiteral(":\n\n## Brand report\n")),
             qPrintable(system));
    QVERIFY(system.contains(QStringLiteral("Acme Analytics")));
    QVERIFY(system.contains(QStringLiteral("## Recommended actions\n")));
    QVERIFY(system.contains(QStringLiteral("rec_101")));
    QVERIFY(system.endsWith(QStringLiteral("\n\nReason from this data only. Do not request additional tools.")));
    const QJsonArray messages = request.value(QStringLiteral("messages")).toArray();
    QCOMPARE(messages.size(), 1);
    QVERIFY(QJsonDocument(messages.first().toObject()).toJson().contains("Give me a morning brief for my brand"));

    // Dunst received the brief: title and cleaned body.
    dunstctl.start(QStringLiteral("dunstctl"), {QStringLiteral("close-all")});
    QVERIFY(dunstctl.waitForFinished(10'000));
    QJsonArray history;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            dunstctl.start(QStringLiteral("dunstctl"), {QStringLiteral("history")});
            dunstctl.waitForFinished(10'000);
            const QJsonObject answer = QJsonDocument::fromJson(dunstctl.readAllStandardOutput()).object();
            history = answer.value(QStringLiteral("data")).toArray().first().toArray();
            return !history.isEmpty();
        }(),
        10'000);
    QCOMPARE(history.size(), 1);
    const QJsonObject brief = history.first().toObject();
    const auto field = [&](const char *name) {
        return brief.value(QLatin1String(name)).toObject().value(QStringLiteral("data")).toString();
    };
    QCOMPARE(field("summary"), QStringLiteral("Brief \u00b7 Acme daily"));
    QCOMPARE(field("body"), QStringLiteral("Visibility is **42%** (+2pp) this week. - Share of voice: 31% "
                                           "(\u22122pp) - Details: [link]"));
    QCOMPARE(field("appname"), QStringLiteral("Vantorel"));
    QCOMPARE(field("default_action_name"), QStringLiteral("default"));
}
