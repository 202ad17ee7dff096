// The settings window's powers on the command line, run as real processes:
// with no tray (the command opens the store itself) and with the tray
// running under Xvfb (the command goes through the tray, which holds the store).
#include "conversation/chat_message.h"
#include "conversation/chat_thread.h"
#include "model/app_schema.h"
#include "platform/store/store.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace vantorel;
using namespace vantorel::test;

class TestSettingsCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void cleanupTestCase();

    void usageErrors_data();
    void usageErrors();
    void routinesWithoutTheTray();
    void chatAndHistory();
    void autostart();
    void keyVerify();
    void routineAddedOnTheCommandLineReachesTheTray();

private:
    struct Result {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    // Runs vantorel while this process's event loop keeps serving scripted servers.
    Result run(const QStringList &args, const QByteArray &input = {}, const QProcessEnvironment &extra = {});
    QProcessEnvironment environment() const;
    QJsonArray routines();
    QString storePath() const { return m_home->filePath(QStringLiteral("data/Vantorel/store.sqlite")); }

    std::unique_ptr<QTemporaryDir> m_home;
    QProcess m_xvfb;
    QString m_display;
    std::unique_ptr<QProcess> m_tray;
};

void TestSettingsCli::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QDir(m_home->path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(m_home->filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The children's sockets are looked for here too.
    qputenv("XDG_RUNTIME_DIR", m_home->filePath(QStringLiteral("runtime")).toUtf8());
}

void TestSettingsCli::cleanup()
{
    if (m_tray) {
        m_tray->terminate();
        if (!m_tray->waitForFinished(5000))
            m_tray->kill();
        m_tray.reset();
    }
}

void TestSettingsCli::cleanupTestCase()
{
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        m_xvfb.waitForFinished(5000);
    }
}

QProcessEnvironment TestSettingsCli::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home->filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("XDG_DATA_DIRS"), m_home->filePath(QStringLiteral("xdg-data")));
    env.insert(QStringLiteral("VANTOREL_KEYCHAIN"), QStringLiteral("memory"));
    // Nothing may reach the internet.
    env.insert(QStringLiteral("VANTOREL_PEEC_URL"), QStringLiteral("http://127.0.0.1:9/mcp"));
    env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), QStringLiteral("http://127.0.0.1:9/v1/messages"));
    if (!m_display.isEmpty()) {
        env.insert(QStringLiteral("DISPLAY"), m_display);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    }
    return env;
}

TestSettingsCli::Result TestSettingsCli::run(const QStringList &args, const QByteArray &input,
                                             const QProcessEnvironment &extra)
{
    QProcessEnvironment env = environment();
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VANTOREL_BINARY), args);
    process.write(input);
    process.closeWriteChannel();
    QDeadlineTimer deadline(30'000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(20);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

QJsonArray TestSettingsCli::routines()
{
    const Result result = run({"routines", "--json"});
    return QJsonDocument::fromJson(result.out).array();
}

void TestSettingsCli::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("stdoutContains");
    QTest::addColumn<QByteArray>("stderrContains");

    QTest::newRow("help of a group command") << QStringList{"routines", "add", "--help"} << 0
                                             << QByteArray("vantorel routines add [--name TEXT]") << QByteArray();
    QTest::newRow("help lists the new commands")
        << QStringList{"--help"} << 0 << QByteArray("autostart on|off|status") << QByteArray();
    QTest::newRow("time out of range") << QStringList{"routines", "add", "--time", "25:00"} << 2 << QByteArray()
                                       << QByteArray("vantorel routines add: --time must be HH:MM");
    QTest::newRow("unknown cadence") << QStringList{"routines", "add", "--cadence", "hourly"} << 2 << QByteArray()
                                     << QByteArray("--cadence must be daily or weekly, not 'hourly'");
    QTest::newRow("unknown day") << QStringList{"routines", "add", "--day", "someday"} << 2 << QByteArray()
                                 << QByteArray("--day must be 1 (Sunday) to 7 (Saturday)");
    QTest::newRow("unknown preset") << QStringList{"routines", "add", "--preset", "haiku"} << 2 << QByteArray()
                                    << QByteArray("--preset must be morningBrief, postmortem, topMovers or custom");
    QTest::newRow("edit without a routine")
        << QStringList{"routines", "edit"} << 2 << QByteArray() << QByteArray("name the routine by its id or name");
    QTest::newRow("edit without changes")
        << QStringList{"routines", "edit", "Brief"} << 2 << QByteArray() << QByteArray("nothing to change");
    QTest::newRow("unknown routines command")
        << QStringList{"routines", "frob"} << 2 << QByteArray() << QByteArray("unknown command 'frob' (add, edit");
    QTest::newRow("group without command")
        << QStringList{"chat"} << 2 << QByteArray() << QByteArray("vantorel chat: needs a command (show, clear)");
    QTest::newRow("chat without a project")
        << QStringList{"chat", "show"} << 2 << QByteArray() << QByteArray("no project is selected: give --project ID");
    QTest::newRow("history clear unconfirmed")
        << QStringList{"history", "clear"} << 2 << QByteArray() << QByteArray("confirm with --yes");
    QTest::newRow("autostart without action")
        << QStringList{"autostart"} << 2 << QByteArray() << QByteArray("autostart needs on, off or status");
    QTest::newRow("key on the command line") << QStringList{"key", "verify", "sk-ant-secret"} << 2 << QByteArray()
                                             << QByteArray("never from the command line");
    QTest::newRow("unknown routine") << QStringList{"routines", "delete", "Nope"} << 1 << QByteArray()
                                     << QByteArray("no routine has the id or name \xe2\x80\x9cNope\xe2\x80\x9d");
}

void TestSettingsCli::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QByteArray, stdoutContains);
    QFETCH(QByteArray, stderrContains);
    const Result result = run(args);
    QCOMPARE(result.status, status);
    QVERIFY2(result.out.contains(stdoutContains), result.out.constData());
    QVERIFY2(result.err.contains(stderrContains), result.err.constData());
    QVERIFY(!result.err.contains("sk-ant-secret")); // never echoed
}

void TestSettingsCli::routinesWithoutTheTray()
{
    Result added = run({"routines", "add", "--name", "Acme daily", "--project", "or_acme", "--time", "7:30", "--json"});
    QCOMPARE(added.status, 0);
    const QJsonObject row = QJsonDocument::fromJson(added.out).object();
    QCOMPARE(row.value("name").toString(), QStringLiteral("Acme daily"));
    QVERIFY(row.value("schedule").toString().startsWith(QLatin1String("Daily at 7:30")));
    QVERIFY(row.value("isEnabled").toBool());
    const QString id = row.value("id").toString();
    QVERIFY(!QUuid(id).isNull());

    // The editor's rule: no project, no routine (and no project list without Peec AI).
    Result refused = run({"routines", "add", "--name", "Orphan"});
    QCOMPARE(refused.status, 1);
    QVERIFY2(refused.err.contains("no project is chosen (give --project ID"), refused.err.constData());
    // Invalid arguments are usage errors, whichever check finds them.
    Result blank = run({"routines", "add", "--name", " \t", "--project", "or_acme"});
    QCOMPARE(blank.status, 2);
    QVERIFY(blank.err.contains("--name needs a name"));
    Result custom = run({"routines", "add", "--preset", "custom", "--project", "or_acme"});
    QCOMPARE(custom.status, 2);
    QVERIFY(custom.err.contains("a custom routine needs --prompt TEXT"));

    Result edited = run({"routines", "edit", "Acme daily", "--cadence", "weekly", "--day", "friday", "--json"});
    QCOMPARE(edited.status, 0);
    QVERIFY2(QJsonDocument::fromJson(edited.out)
                 .object()
                 .value("schedule")
                 .toString()
                 .startsWith(QLatin1String("Fridays at 7:30")),
             edited.out.constData());

    QCOMPARE(run({"routines", "disable", id}).status, 0);
    QCOMPARE(routines().at(0).toObject().value("isEnabled").toBool(), false);
    const Result enabled = run({"routines", "enable", id.toLower()});
    QCOMPARE(enabled.status, 0);
    QVERIFY2(enabled.out.startsWith("Enabled \xe2\x80\x9c"
                                    "Acme daily"),
             enabled.out.constData());

    // Not signed in: the run is recorded as failed and its text printed.
    const Result ran = run({"routines", "run", "Acme daily"});
    QCOMPARE(ran.status, 1);
    QCOMPARE(ran.err, QByteArray("Couldn't fetch Peec context: Not signed in to Peec.\n"));
    QCOMPARE(routines().at(0).toObject().value("lastRunStatus").toString(), QStringLiteral("failed"));

    QCOMPARE(run({"routines", "delete", "Acme daily"}).status, 0);
    QCOMPARE(routines().size(), 0);
}

void TestSettingsCli::chatAndHistory()
{
    {
        const auto store = openModelStore(storePath());
        const QDateTime at = QDateTime::currentDateTimeUtc();
        auto *thread = new ChatThread(QStringLiteral("or_1"), at);
        store->insert(thread);
        store->insert(new ChatMessage(ChatMessage::Role::User, QStringLiteral("How are we doing?"), thread, at));
        store->insert(new ChatMessage(ChatMessage::Role::Assistant, QStringLiteral("Up 2 points."), thread, at));
        store->insert(new ChatThread(QStringLiteral("or_2"), at));
        store->save();
    }
    const Result shown = run({"chat", "show", "--project", "or_1"});
    QCOMPARE(shown.status, 0);
    QCOMPARE(shown.out, QByteArray("You: How are we doing?\n\nAssistant: Up 2 points.\n"));
    // The selected project is the default.
    QCOMPARE(run({"settings", "set", "peec.selected_project_id", "or_1"}).status, 0);
    const QJsonObject json = QJsonDocument::fromJson(run({"chat", "show", "--json"}).out).object();
    QCOMPARE(json.value("projectID").toString(), QStringLiteral("or_1"));
    QCOMPARE(json.value("messages").toArray().size(), 2);
    QCOMPARE(json.value("messages").toArray().at(1).toObject().value("role").toString(), QStringLiteral("assistant"));

    const Result cleared = run({"chat", "clear"});
    QCOMPARE(cleared.status, 0);
    QCOMPARE(cleared.out, QByteArray("Deleted 2 messages.\n"));
    QCOMPARE(run({"chat", "show"}).out, QByteArray("No messages.\n"));

    QCOMPARE(run({"history", "clear", "--yes"}).status, 0);
    const auto store = openModelStore(storePath());
    QVERIFY(store->fetch<ChatThread>().isEmpty());
}

void TestSettingsCli::autostart()
{
    const QString entry = m_home->filePath(QStringLiteral("config/autostart/app.vantorel.Vantorel.desktop"));
    QCOMPARE(run({"autostart", "status"}).out, QByteArray("off\n"));
    QCOMPARE(run({"autostart", "on"}).status, 0);
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // It starts this command line, which becomes the tray.
    const QByteArray exec =
        "\nExec=\"" + QFileInfo(QStringLiteral(VANTOREL_BINARY)).absoluteFilePath().toUtf8() + "\" --hidden\n";
    QVERIFY2(file.readAll().contains(exec), exec.constData());
    QCOMPARE(run({"autostart", "status"}).out, QByteArray("on\n"));
    QCOMPARE(run({"autostart", "off"}).status, 0);
    QVERIFY(!QFile::exists(entry));
    QCOMPARE(run({"autostart", "status"}).out, QByteArray("off\n"));

    // An unwritable place is reported, and nothing changes.
    QVERIFY(QDir(m_home->filePath(QStringLiteral("config/autostart"))).removeRecursively());
    QFile blocker(m_home->filePath(QStringLiteral("config/autostart")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Result failed = run({"autostart", "on"});
    QCOMPARE(failed.status, 1);
    QVERIFY2(failed.err.contains("autostart"), failed.err.constData());
    QCOMPARE(run({"autostart", "status"}).out, QByteArray("off\n"));
}

void TestSettingsCli::keyVerify()
{
    ScriptedServer anthropic;
    QProcessEnvironment endpoint;
    endpoint.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), anthropic.url(QStringLiteral("/v1/messages")).toString());

    const Result none = run({"key", "verify"}, {}, endpoint);
    QCOMPARE(none.status, 1);
    QVERIFY(none.err.contains("No Anthropic API key is stored"));

    anthropic.enqueue(ScriptedResponse::full(401, "application/json", "{}"));
    const Result refused = run({"key", "verify", "--new"}, "sk-ant-cli\n", endpoint);
    QCOMPARE(refused.status, 1);
    QCOMPARE(refused.err, QByteArray("Invalid API key\n"));
    QCOMPARE(anthropic.requests().at(0).header("x-api-key"), QByteArray("sk-ant-cli"));

    anthropic.enqueue(ScriptedResponse::full(200, "application/json", "{}"));
    const Result accepted = run({"key", "verify", "--new"}, "sk-ant-cli", endpoint);
    QCOMPARE(accepted.status, 0);
    QCOMPARE(accepted.out, QByteArray("Connected\n"));
    QVERIFY(!accepted.out.contains("sk-ant") && !accepted.err.contains("sk-ant"));
}

void TestSettingsCli::routineAddedOnTheCommandLineReachesTheTray()
{
    VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty(),
                          QStringLiteral("Xvfb is not installed (scripts/test installs it)"));
    if (m_xvfb.state() == QProcess::NotRunning) {
        for (int n = 141; n < 190 && m_display.isEmpty(); ++n) {
            if (!QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) &&
                !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                m_display = QStringLiteral(":%1").arg(n);
        }
        QVERIFY(!m_display.isEmpty());
        m_xvfb.start(QStringLiteral("Xvfb"), {m_display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        QVERIFY(m_xvfb.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X") + m_display.mid(1)), 10'000);
    }

    m_tray = std::make_unique<QProcess>();
    m_tray->setProcessEnvironment(environment());
    m_tray->start(QStringLiteral(VANTOREL_BINARY), QStringList{});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_home->filePath(QStringLiteral("runtime/app.vantorel.Vantorel"))), 15'000);

    // The tray holds the store: the command goes through it.
    const Result added =
        run({"routines", "add", "--name", "From the shell", "--project", "or_1", "--day", "3", "--cadence", "weekly"});
    QCOMPARE(added.status, 0);
    QVERIFY2(added.out.startsWith("Added \xe2\x80\x9c"
                                  "From the shell\xe2\x80\x9d"),
             added.out.constData());
    QJsonArray rows = routines();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).toObject().value("name").toString(), QStringLiteral("From the shell"));
    QVERIFY(rows.at(0).toObject().value("schedule").toString().startsWith(QLatin1String("Tuesdays at 9:00")));

    QCOMPARE(run({"routines", "edit", "From the shell", "--name", "Renamed"}).status, 0);
    QCOMPARE(routines().at(0).toObject().value("name").toString(), QStringLiteral("Renamed"));
    QCOMPARE(run({"chat", "show", "--project", "or_1"}).out, QByteArray("No messages.\n"));
    QCOMPARE(run({"history", "clear", "--yes"}).status, 0);
    QCOMPARE(m_tray->state(), QProcess::Running);

    // What the tray saved is in the file once it quits.
    m_tray->terminate();
    QVERIFY(m_tray->waitForFinished(5000));
    m_tray.reset();
    rows = routines();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).toObject().value("name").toString(), QStringLiteral("Renamed"));
}

QTEST_GUILESS_MAIN(TestSettingsCli)
#include "test_settings_cli.moc"
