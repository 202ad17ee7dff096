// The tray application as a real process under Xvfb: start-up, the second
// start that shows the popover, the tray icon on a panel, the link hand-over
// and its per-user socket.
#include "conversation/chat_message.h"
#include "conversation/chat_thread.h"
#include "model/app_schema.h"
#include "platform/instance/local_channel.h"
#include "platform/instance/url_handover.h"
#include "routines/routine.h"
#include "routines/routine_run.h"
#include "routines/routines_support.h"
#include "support/peer_process.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QProcess>

#include <QDBusConnectionInterface>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vantorel;

namespace {

// A panel's StatusNotifierWatcher on the private session bus: it records
// who registered, as a real panel would before showing the item.
class PanelWatcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }

public Q_SLOTS:
    void RegisterStatusNotifierItem(const QString &service) { m_items.append(service); }
    void RegisterStatusNotifierHost(const QString &) {}

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    QStringList m_items;
};

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace {

// The desktop portal's GlobalShortcuts as a desktop that offers it answers:
// every request answered at once, the user choosing Ctrl+Alt+V when asked.
class ScriptedPortal : public QDBusVirtualObject {
public:
    QStringList calls;
    QString session;
    bool bound = false;

    QString introspect(const QString &) const override { return {}; }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.interface() == QLatin1String("org.freedesktop.host.portal.Registry")) {
            connection.send(message.createReply());
            return true;
        }
        if (message.interface() != QLatin1String("org.freedesktop.portal.GlobalShortcuts") ||
            message.arguments().isEmpty())
            return false;
        calls.append(message.member());
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().constLast());
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                    .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QVariantMap results;
        if (message.member() == QLatin1String("CreateSession")) {
            session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                          .arg(sender, options.value(QStringLiteral("session_handle_token")).toString());
            results.insert(QStringLiteral("session_handle"), session);
        } else {
            bound = bound || message.member() == QLatin1String("BindShortcuts");
            QList<PortalShortcut> shortcuts;
            if (bound)
                shortcuts.append({QStringLiteral("show-popover"),
                                  {{QStringLiteral("description"), QStringLiteral("Show Vantorel")},
                                   {QStringLiteral("trigger_description"), QStringLiteral("Ctrl+Alt+V")}}});
            results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(shortcuts));
        }
        QDBusMessage response = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"),
                                                           QStringLiteral("Response"));
        response << 0u << results;
        connection.send(response);
        return true;
    }
};

struct MenuNode {
    int id = 0;
    QVariantMap properties;
    QList<MenuNode> children;
};

// A dbusmenu layout, (ia{sv}av), read the way a panel reads it.
MenuNode readMenuNode(const QDBusArgument &argument)
{
    MenuNode node;
    argument.beginStructure();
    argument >> node.id;
    argument.beginMap();
    while (!argument.atEnd()) {
        QString key;
        QDBusVariant value;
        argument.beginMapEntry();
        argument >> key >> value;
        argument.endMapEntry();
        node.properties.insert(key, value.variant());
    }
    argument.endMap();
    argument.beginArray();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        node.children.append(readMenuNode(child.variant().value<QDBusArgument>()));
    }
    argument.endArray();
    argument.endStructure();
    return node;
}

// The screen as Xvfb keeps it: an XWD image of 32-bit pixels.
struct Frame {
    int width = 0;
    int height = 0;
    int bytesPerLine = 0;
    QByteArray pixels;
    quint32 masks[3] = {};

    bool isNull() const { return pixels.isEmpty(); }
    // 0xRRGGBB
    quint32 rgb(int x, int y) const
    {
        quint32 value;
        std::memcpy(&value, pixels.constData() + qsizetype(y) * bytesPerLine + x * 4, 4);
        quint32 out = 0;
        for (const quint32 mask : masks) {
            const int shift = std::countr_zero(mask);
            out = (out << 8) | ((value & mask) >> shift);
        }
        return out;
    }
};

} // namespace

class TestShell : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void startsAndSecondStartShowsPopover();
    void firstLaunchWithoutATrayShowsThePopover();
    void sessions_data();
    void globalShortcutThroughThePortal();
    void sessions();
    void layerShellPlacesThePopoverBesideThePanel();
    void trayIconOnAPanel();
    void waitingTrayDoesNotWakeUp();
    void popoverStaysInsideTheAvailableArea_data();
    void popoverStaysInsideTheAvailableArea();
    void windowsFitAtDoubleScale();
    void trayInARealPanel_data();
    void trayInARealPanel();
    void staleInstanceSocketIsTakenOver();
    void twoTraysStartedTogether();
    void unopenableStoreIsFatal_data();
    void unopenableStoreIsFatal();
    void withoutAUsableDisplayItSaysSo_data();
    void withoutAUsableDisplayItSaysSo();
    void routinesAreListedWithOrWithoutTheTray();
    void linkReachesTheWaitingProcess();
    void linkWithNobodyWaitingFails();
    void otherUsersCannotHandOver();
    void popoverFromTheKeyboard();
    void screenReaderReadsTheTray();
    void longThreadOpensAtItsEnd();
    void connectionFromTheTerminalReachesTheTray();
    void clickOnABriefRaisesThePopover();
    void signInFromThePopoverLoadsItsData();
    void popoverShownBeforeTheTokensAreReadLoadsThem();

private:
    class BriefOnTheDesktop;
    QProcessEnvironment environment() const;
    QProcess *startTray(const QStringList &args = {}, const QProcessEnvironment &env = {});
    QJsonObject trayState();
    bool startWeston();
    int runVantorel(const QStringList &args, QByteArray *errorOutput = nullptr);
    QByteArray trayRequest(const QByteArray &request);
    QString popoverMapState();
    bool clickTrayIcon(QPoint at);
    QJsonObject wakeupsOver(int ms);
    int xtool(const QString &program, const QStringList &args, QByteArray *output = nullptr);
    QRect windowGeometry(const QString &title);
    void requireUserTools();
    void signInThrough(const test::PeecPeer &peer);
    void showPopoverOfAccessibleTray();
    QJsonValue accessible(const QString &command, const QString &argument = {});
    QString focusedName();
    void pressKeys(const QStringList &keys);
    Frame screenFrame() const;

    QProcess m_xvfb;
    QTemporaryDir m_framebuffer;
    QString m_display;
    // A headless Wayland compositor with no input devices, and its XWayland.
    QProcess m_weston;
    QTemporaryDir m_westonRuntime;
    QString m_waylandSocket;
    QString m_xwaylandDisplay;
    bool m_westonRunning = false;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_tray;
    // Set for one test: variables added to (or, when empty, removed from) every child's environment.
    QHash<QString, QString> m_extraEnvironment;
};

void TestShell::initTestCase()
{
    VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty(),
                          QStringLiteral("Xvfb is not installed (scripts/test installs it)"));
    // A free display number: no lock file and no socket.
    for (int n = 91; n < 140; ++n) {
        if (!QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) &&
            !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
            m_display = QStringLiteral(":%1").arg(n);
            break;
        }
    }
    QVERIFY(!m_display.isEmpty());
    // -noreset: root properties set by a test (the work area) outlive its clients.
    // The screen's pixels are kept in a file (XWD) that a test reads.
    m_xvfb.start(QStringLiteral("Xvfb"), {m_display, "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                          "-fbdir", m_framebuffer.path()});
    QVERIFY(m_xvfb.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X") + m_display.mid(1)), 10'000);
    m_westonRunning = startWeston();
}

bool TestShell::startWeston()
{
    if (QStandardPaths::findExecutable(QStringLiteral("weston")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("Xwayland")).isEmpty())
        return false;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_westonRuntime.path());
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    m_weston.setProcessEnvironment(env);
    m_weston.setProcessChannelMode(QProcess::MergedChannels);
    m_weston.start(QStringLiteral("weston"),
                   {"--backend=headless-backend.so", "--use-pixman", "--width=1280", "--height=800",
                    "--socket=wl-vantorel", "--xwayland", "--no-config", "--idle-time=0"});
    if (!m_weston.waitForStarted())
        return false;
    QByteArray log;
    const QRegularExpression listening(QStringLiteral("xserver listening on display (:\\d+)"));
    QDeadlineTimer deadline(15'000);
    while (m_xwaylandDisplay.isEmpty() && !deadline.hasExpired() && m_weston.state() == QProcess::Running) {
        m_weston.waitForReadyRead(200);
        log += m_weston.readAll();
        if (const QRegularExpressionMatch match = listening.match(QString::fromUtf8(log)); match.hasMatch())
            m_xwaylandDisplay = match.captured(1);
    }
    m_waylandSocket = m_westonRuntime.filePath(QStringLiteral("wl-vantorel"));
    if (m_xwaylandDisplay.isEmpty() || !QFileInfo::exists(m_waylandSocket))
        qWarning("weston did not start: %s", log.constData());
    return !m_xwaylandDisplay.isEmpty() && QFileInfo::exists(m_waylandSocket);
}

void TestShell::cleanupTestCase()
{
    if (m_weston.state() != QProcess::NotRunning) {
        m_weston.terminate();
        m_weston.waitForFinished(5000);
    }
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        m_xvfb.waitForFinished(5000);
    }
}

void TestShell::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QDir(m_home->path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(m_home->filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // This process talks to the same sockets as the children.
    qputenv("XDG_RUNTIME_DIR", m_home->filePath(QStringLiteral("runtime")).toUtf8());
}

void TestShell::cleanup()
{
    m_extraEnvironment.clear();
    if (m_tray) {
        m_tray->terminate();
        if (!m_tray->waitForFinished(5000))
            m_tray->kill();
        m_tray.reset();
    }
}

QProcessEnvironment TestShell::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // The tray chooses its platform itself, as on a user's desktop.
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home->filePath(QStringLiteral("runtime")));
    // An installed package on this machine must not stand in for the build under test.
    env.insert(QStringLiteral("XDG_DATA_DIRS"), m_home->filePath(QStringLiteral("xdg-data")));
    env.insert(QStringLiteral("VANTOREL_KEYCHAIN"), QStringLiteral("memory"));
    env.insert(QStringLiteral("VANTOREL_LOG_STDERR"), QStringLiteral("1"));
    env.insert(QStringLiteral("VANTOREL_LOG_LEVEL"), QStringLiteral("info"));
    for (auto it = m_extraEnvironment.cbegin(); it != m_extraEnvironment.cend(); ++it) {
        if (it.value().isEmpty())
            env.remove(it.key());
        else
            env.insert(it.key(), it.value());
    }
    return env;
}

QProcess *TestShell::startTray(const QStringList &args, const QProcessEnvironment &env)
{
    m_tray = std::make_unique<QProcess>();
    m_tray->setProcessEnvironment(env.isEmpty() ? environment() : env);
    m_tray->start(QStringLiteral(VANTOREL_BINARY), args);
    return m_tray.get();
}

QJsonObject TestShell::trayState()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", m_home->filePath(QStringLiteral("runtime")).toUtf8());
    const LocalChannelReply reply = sendLocalRequest(QStringLiteral("app.vantorel.Vantorel"), "state", 2000);
    qputenv("XDG_RUNTIME_DIR", runtime);
    return QJsonDocument::fromJson(reply.answer).object();
}

int TestShell::runVantorel(const QStringList &args, QByteArray *errorOutput)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral(VANTOREL_BINARY), args);
    // Keep this process's loop running: a receiver in this test may be the peer.
    QDeadlineTimer deadline(20'000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(20);
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return -2;
    }
    if (errorOutput)
        *errorOutput = process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QByteArray TestShell::trayRequest(const QByteArray &request)
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", m_home->filePath(QStringLiteral("runtime")).toUtf8());
    const LocalChannelReply reply = sendLocalRequest(QStringLiteral("app.vantorel.Vantorel"), request, 2000);
    qputenv("XDG_RUNTIME_DIR", runtime);
    return reply.connected ? reply.answer : QByteArrayLiteral("absent");
}

// A click on the running tray's icon at `at`, as a panel reports it over D-Bus.
bool TestShell::clickTrayIcon(QPoint at)
{
    QDBusMessage click =
        QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(m_tray->processId()),
                                       QStringLiteral("/StatusNotifierItem"),
                                       QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
    click.setArguments({at.x(), at.y()});
    return QDBusConnection::sessionBus().call(click, QDBus::Block, 10'000).type() == QDBusMessage::ReplyMessage;
}

QString TestShell::popoverMapState()
{
    // The tray says whether its popover is shown.
    return QString::fromUtf8(trayRequest("popover"));
}

QJsonObject TestShell::wakeupsOver(int ms)
{
    // A test build of the tray counts its timer events and frames between two questions.
    trayRequest("wakeups");
    QTest::qWait(ms);
    return QJsonDocument::fromJson(trayRequest("wakeups")).object();
}

void TestShell::startsAndSecondStartShowsPopover()
{
    // Started as at login: the command of the autostart entry, which stays hidden.
    QCOMPARE(runVantorel({"autostart", "on"}), 0);
    QFile autostartEntry(m_home->filePath(QStringLiteral("config/autostart/app.vantorel.Vantorel.desktop")));
    QVERIFY(autostartEntry.open(QIODevice::ReadOnly));
    const QRegularExpressionMatch exec =
        QRegularExpression(QStringLiteral("^Exec=\"([^\"]+)\" (.+)$"), QRegularExpression::MultilineOption)
            .match(QString::fromUtf8(autostartEntry.readAll()));
    QVERIFY(exec.hasMatch());
    QCOMPARE(QFileInfo(exec.captured(1)).canonicalFilePath(),
             QFileInfo(QStringLiteral(VANTOREL_BINARY)).canonicalFilePath());
    QProcess *tray = startTray(exec.captured(2).split(QLatin1Char(' ')));
    const QString socket = m_home->filePath(QStringLiteral("runtime/app.vantorel.Vantorel"));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 15'000);
    // Only the owner may open the instance socket.
    QCOMPARE(QFileInfo(socket).permissions() &
                 (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
             QFile::Permissions());
    QTest::qWait(300);
    QCOMPARE(tray->state(), QProcess::Running);
    // `vantorel` became the tray: same process, the tray's executable.
    QVERIFY2(QFileInfo(QStringLiteral("/proc/%1/exe").arg(tray->processId()))
                 .symLinkTarget()
                 .endsWith(QStringLiteral("/vantorel-tray")),
             qPrintable(QFileInfo(QStringLiteral("/proc/%1/exe").arg(tray->processId())).symLinkTarget()));
    // The popover exists once its QML has loaded, which takes a while under a sanitizer.
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 10'000);
    // No panel, yet nothing shows at login; the entry run again finds the tray and does nothing.
    QByteArray log;
    QTRY_VERIFY_WITH_TIMEOUT((log += tray->readAllStandardError()).contains("no system tray available"), 10'000);
    QCOMPARE(runVantorel(exec.captured(2).split(QLatin1Char(' '))), 0);
    QCOMPARE(popoverMapState(), QStringLiteral("hidden"));
    QCOMPARE(trayState().value("trayNotice").toString(), QString());

    QCOMPARE(runVantorel({}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);
    QCOMPARE(tray->state(), QProcess::Running);

    // Xvfb has no tray: the log says how to reach the popover.
    tray->terminate();
    QVERIFY(tray->waitForFinished(5000));
    QCOMPARE(tray->exitStatus(), QProcess::NormalExit); // SIGTERM quits through the event loop
    log += tray->readAllStandardError();
    QVERIFY2(tray->exitCode() == 0, log.right(4000).constData()); // a sanitizer's report, if any
    QVERIFY2(log.contains("platform xcb: X11 session at " + m_display.toUtf8()), log.constData());
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
        db.setDatabaseName(m_home->filePath(QStringLiteral("data/Vantorel/store.sqlite")));
        QVERIFY(db.open());
        QStringList tables = db.tables();
        tables.removeAll(QStringLiteral("sqlite_sequence"));
        tables.sort();
        QCOMPARE(tables, QStringList({"ChatMessage", "ChatThread", "Routine", "RoutineRun"}));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("check"));
    QVERIFY2(log.contains("the popover is reached by running vantorel again"), log.constData());
    // Registered as the handler of vantorel: links under the build tree's own,
    // hidden id: the package's id stays free for the installed entry.
    QFile mimeapps(m_home->filePath(QStringLiteral("config/mimeapps.list")));
    QVERIFY(mimeapps.open(QIODevice::ReadOnly));
    QVERIFY(mimeapps.readAll().contains("x-scheme-handler/vantorel=app.vantorel.Vantorel.BuildTree.desktop"));
    QVERIFY(!QFile::exists(m_home->filePath(QStringLiteral("data/applications/app.vantorel.Vantorel.desktop"))));
    QFile entry(m_home->filePath(QStringLiteral("data/applications/app.vantorel.Vantorel.BuildTree.desktop")));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray entryText = entry.readAll();
    QVERIFY2(entryText.contains("\nName=Vantorel (build tree)\nNoDisplay=true\n"), entryText.constData());
    QVERIFY2(entryText.contains("Exec=\"" + QFileInfo(QStringLiteral(VANTOREL_BINARY)).absoluteFilePath().toUtf8() +
                                "\" %u"),
             entryText.constData());
}

void TestShell::firstLaunchWithoutATrayShowsThePopover()
{
    // Opened from the menu with no tray host on the bus: nothing to click, so the popover comes at once.
    QElapsedTimer started;
    started.start();
    QProcess *tray = startTray();
    // A sanitizer slows the QML load several times over.
    const int limit = qEnvironmentVariableIsSet("ASAN_OPTIONS") ? 15'000 : 2'000;
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), limit);
    QVERIFY2(started.elapsed() < limit, qPrintable(QString::number(started.elapsed())));
    const QString notice = trayState().value("trayNotice").toString();
    QVERIFY2(notice.contains(QLatin1String("application menu")) && notice.contains(QLatin1String("status-icon")),
             qPrintable(notice));
    QCOMPARE(tray->state(), QProcess::Running);
}

void TestShell::globalShortcutThroughThePortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    VANTOREL_REQUIRE_PEER(bus.isConnected(), QStringLiteral("no session bus (scripts/test provides one)"));
    const auto shortcutCommand = [this] {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(VANTOREL_BINARY), {"shortcut"});
        process.waitForFinished(10'000);
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    // No portal on the bus: the command says how to bind a key by hand.
    QProcess *tray = startTray({"--hidden"});
    QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("hidden"), 15'000);
    QTRY_VERIFY_WITH_TIMEOUT(shortcutCommand().contains(QLatin1String("add a custom shortcut")), 10'000);
    cleanup();

    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    ScriptedPortal portal;
    const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");
    const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
    QVERIFY(bus.registerVirtualObject(portalPath, &portal));
    QVERIFY(bus.registerService(portalName));
    const auto releasePortal = qScopeGuard([&bus, &portalName, &portalPath] {
        bus.unregisterService(portalName);
        bus.unregisterObject(portalPath);
    });

    tray = startTray({"--hidden"});
    QTRY_COMPARE_WITH_TIMEOUT(trayState().value("shortcut").toString(), QStringLiteral("Ctrl+Alt+V"), 15'000);
    QCOMPARE(portal.calls, QStringList({"CreateSession", "ListShortcuts", "BindShortcuts"}));
    QVERIFY(shortcutCommand().startsWith(QLatin1String("Ctrl+Alt+V shows Vantorel")));
    QCOMPARE(trayState().value("popover").toString(), QStringLiteral("hidden"));

    // The user presses the key: the portal says so, with a token to raise the window.
    QDBusMessage activated = QDBusMessage::createSignal(
        portalPath, QStringLiteral("org.freedesktop.portal.GlobalShortcuts"), QStringLiteral("Activated"));
    activated << QVariant::fromValue(QDBusObjectPath(portal.session)) << QStringLiteral("show-popover") << qulonglong(0)
              << QVariantMap{{QStringLiteral("activation_token"), QStringLiteral("portal-token")}};
    QVERIFY(bus.send(activated));
    QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("shown"), 10'000);
    QCOMPARE(trayState().value("raisedWith").toString(), QStringLiteral("startup-id"));
    QCOMPARE(tray->state(), QProcess::Running);
}

// A brief to click on: the Peec peer to draw it from, a local model server
// that writes it, and a scripted notification server that shows it.
class TestShell::BriefOnTheDesktop {
public:
    explicit BriefOnTheDesktop(TestShell *test)
        : m_test(test)
        , m_notifications(QDBusConnection::sessionBus())
    {
        m_model.setHandler([](const test::RecordedRequest &request) {
            if (request.method == "GET")
                return test::ScriptedResponse::full(200, "application/json",
                                                    R"({"object":"list","data":[{"id":"llama3.2"}]})");
            return test::ScriptedResponse::streamed(
                200, "text/event-stream",
                {R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":"Visibility held at 42%."}}]})"
                 "\n\n",
                 R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                 "\n\n",
                 "data: [DONE]\n\n"});
        });
    }

    static bool available(QString *why)
    {
        if (!QDBusConnection::sessionBus().isConnected()) {
            *why = QStringLiteral("no session bus (scripts/test provides one)");
            return false;
        }
        return test::PeecPeer::available(why);
    }

    // Before the tray starts: the peer runs and the sign-in is stored.
    bool prepare()
    {
        if (!m_peer.start() || !m_notifications.registerOnBus())
            return false;
        m_test->signInThrough(m_peer);
        return true;
    }

    // With the tray running: a routine is run inside it and its brief posted;
    // the server then hands over `token` and the click, as a click on it does.
    void runAndClick(const QString &token)
    {
        QCOMPARE(m_test->runVantorel({QStringLiteral("connect")}), 0);
        QCOMPARE(
            m_test->runVantorel({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("ondevice.endpoint"),
                                 m_model.url(QStringLiteral("/v1")).toString()}),
            0);
        QCOMPARE(m_test->runVantorel({"routines", "add", "--name", "Acme daily", "--project", "or_acme"}), 0);
        QByteArray errors;
        QVERIFY2(m_test->runVantorel({"routines", "run", "Acme daily"}, &errors) == 0, errors.constData());
        QTRY_COMPARE_WITH_TIMEOUT(m_notifications.calls.size(), 1, 5000);
        QVERIFY(m_notifications.calls.at(0).actions.contains(QStringLiteral("default")));
        QCOMPARE(m_test->popoverMapState(), QStringLiteral("hidden"));
        const quint32 id = m_notifications.lastId();
        m_notifications.emitActivationToken(id, token);
        m_notifications.emitActionInvoked(id, QStringLiteral("default"));
    }

private:
    TestShell *m_test;
    test::PeecPeer m_peer;
    test::ScriptedNotificationServer m_notifications;
    test::ScriptedServer m_model;
};

void TestShell::sessions_data()
{
    QTest::addColumn<QString>("session");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("raisedWith");
    QTest::addColumn<QByteArray>("logged");
    QTest::newRow("Wayland, no XWayland, no keyboard")
        << "wayland"
        << "wayland"
        << "xdg-activation" << QByteArray("the compositor offers no keyboard");
    QTest::newRow("Wayland with XWayland") << "xwayland"
                                           << "xcb"
                                           << "startup-id" << QByteArray("Wayland session with XWayland");
    QTest::newRow("user's platform, no display at all")
        << "offscreen"
        << "offscreen"
        << "" << QByteArray("QT_QPA_PLATFORM=offscreen set by the user");
}

void TestShell::sessions()
{
    QFETCH(QString, session);
    QFETCH(QString, platform);
    QFETCH(QString, raisedWith);
    QFETCH(QByteArray, logged);
    QString why;
    VANTOREL_REQUIRE_PEER(BriefOnTheDesktop::available(&why), why);
    // Signed in first: the tray's environment points it at the peer.
    BriefOnTheDesktop brief(this);
    QVERIFY(brief.prepare());
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (session == QLatin1String("offscreen")) {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    } else {
        const bool waylandPlugin = QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                                                     QStringLiteral("/platforms/libqwayland-generic.so"));
        VANTOREL_REQUIRE_PEER(
            m_westonRunning && waylandPlugin,
            QStringLiteral("weston, xwayland or qt6-wayland is missing (scripts/test installs them)"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandSocket);
        env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        // Under the sanitizer run: Qt 6.4's Wayland plugins leak at exit and are unloaded before the
        // leak check, so no suppression can name them. The other checks stay on.
        if (session == QLatin1String("wayland") && env.contains(QStringLiteral("ASAN_OPTIONS")))
            env.insert(QStringLiteral("ASAN_OPTIONS"),
                       env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
        if (session == QLatin1String("xwayland"))
            env.insert(QStringLiteral("DISPLAY"), m_xwaylandDisplay);
    }
    QProcess *tray = startTray({"--hidden"}, env);
    QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("hidden"), 15'000);
    QCOMPARE(trayState().value("platform").toString(), platform);

    // A second start from a launcher that handed over its token raises the popover with it.
    QProcess second;
    QProcessEnvironment secondEnv = env;
    secondEnv.insert(platform == QLatin1String("xcb") ? QStringLiteral("DESKTOP_STARTUP_ID")
                                                      : QStringLiteral("XDG_ACTIVATION_TOKEN"),
                     QStringLiteral("launcher-token_TIME12345"));
    second.setProcessEnvironment(secondEnv);
    second.start(QStringLiteral(VANTOREL_BINARY), QStringList{});
    QVERIFY(second.waitForFinished(10'000));
    QCOMPARE(second.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("shown"), 10'000);
    QCOMPARE(trayState().value("raisedWith").toString(), raisedWith);

    // Hidden again from the icon, then raised by a click on a brief, with the token its server handed over.
    QVERIFY(clickTrayIcon({0, 0}));
    QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("hidden"), 10'000);
    brief.runAndClick(QStringLiteral("token-brief_TIME4343"));
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("shown"), 10'000);
    QCOMPARE(trayState().value("raisedWith").toString(), raisedWith);

    tray->terminate();
    QVERIFY(tray->waitForFinished(10'000));
    const QByteArray log = tray->readAllStandardError();
    QVERIFY2(tray->exitStatus() == QProcess::NormalExit && tray->exitCode() == 0, log.right(4000).constData());
    QVERIFY2(log.contains("platform " + platform.toUtf8() + ": ") && log.contains(logged), log.constData());
}

namespace {

// A wlroots compositor (sway, headless, software rendering) with a bar at the
// bottom, which reserves an exclusive zone as a panel does. sway refuses to
// run as root, so there it runs as nobody, in a runtime folder of its own.
class Sway {
public:
    bool start()
    {
        const QString config = m_runtime.filePath(QStringLiteral("config"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("output HEADLESS-1 resolution 1280x720\n"
                   "xwayland disable\n"
                   "bar {\n  position bottom\n  tray_output none\n"
                   "  status_command while :; do echo Vantorel; sleep 600; done\n}\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
        QStringList program{QStringLiteral("sway"), QStringLiteral("-c"), config};
        if (::getuid() == 0) {
            if (::chown(QFile::encodeName(m_runtime.path()).constData(), 65534, 65534) != 0)
                return false;
            program = QStringList{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"} + program;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        env.insert(QStringLiteral("HOME"), m_runtime.path());
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(QString::fromLatin1(name));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program.takeFirst(), program);
        if (!m_process.waitForStarted())
            return false;
        QDeadlineTimer deadline(15'000);
        while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
            const QStringList sockets =
                QDir(m_runtime.path()).entryList({QStringLiteral("wayland-*")}, QDir::System | QDir::Files);
            for (const QString &name : sockets) {
                if (!name.endsWith(QLatin1String(".lock")))
                    m_socket = m_runtime.filePath(name);
            }
            if (!m_socket.isEmpty())
                return true;
            m_process.waitForReadyRead(100);
        }
        qWarning("sway did not start: %s", m_process.readAll().constData());
        return false;
    }

    ~Sway()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }

    QString socket() const { return m_socket; }

    // What the compositor shows, read back through its screencopy.
    QImage grab() const
    {
        const QString file = QDir(QDir::tempPath()).filePath(QStringLiteral("vantorel-sway-%1.png").arg(::getpid()));
        QProcess grim;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), m_socket);
        grim.setProcessEnvironment(env);
        grim.start(QStringLiteral("grim"), {file});
        if (!grim.waitForFinished(10'000) || grim.exitCode() != 0)
            return {};
        QImage image(file);
        QFile::remove(file);
        return image.convertToFormat(QImage::Format_RGB32);
    }

private:
    QTemporaryDir m_runtime;
    QProcess m_process;
    QString m_socket;
};

// The bounding box of what differs between two shots of the screen.
QRect changedArea(const QImage &before, const QImage &after)
{
    QRect area;
    if (before.size() != after.size())
        return area;
    for (int y = 0; y < before.height(); ++y) {
        const auto *a = reinterpret_cast<const QRgb *>(before.constScanLine(y));
        const auto *b = reinterpret_cast<const QRgb *>(after.constScanLine(y));
        for (int x = 0; x < before.width(); ++x) {
            if (a[x] != b[x])
                area |= QRect(x, y, 1, 1);
        }
    }
    return area;
}

} // namespace

void TestShell::layerShellPlacesThePopoverBesideThePanel()
{
    const bool waylandPlugin = QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::PluginsPath) +
                                                 QStringLiteral("/platforms/libqwayland-generic.so"));
    VANTOREL_REQUIRE_PEER(waylandPlugin && !QStandardPaths::findExecutable(QStringLiteral("sway")).isEmpty() &&
                              !QStandardPaths::findExecutable(QStringLiteral("grim")).isEmpty(),
                          QStringLiteral("sway, grim or qt6-wayland is missing (scripts/test installs them)"));
    QDBusConnection bus = QDBusConnection::sessionBus();
    VANTOREL_REQUIRE_PEER(bus.isConnected(), QStringLiteral("no session bus (scripts/test provides one)"));
    Sway sway;
    QVERIFY(sway.start());
    // The bar's top row: the first from the bottom that is not the bar's colour.
    QImage desktop;
    int barTop = 0;
    QTRY_VERIFY_WITH_TIMEOUT((desktop = sway.grab(), !desktop.isNull()) &&
                                 [&] {
                                     const QRgb bar = desktop.pixel(640, desktop.height() - 1);
                                     barTop = desktop.height() - 1;
                                     while (barTop > 0 && desktop.pixel(640, barTop - 1) == bar)
                                         --barTop;
                                     return barTop > desktop.height() - 64 && barTop < desktop.height() - 8;
                                 }(),
                             10'000);

    // A conversation kept for another project than the one chosen.
    {
        const auto store = openModelStore(m_home->filePath(QStringLiteral("data/Vantorel/store.sqlite")));
        const QDateTime at = QDateTime::currentDateTime().addDays(-1);
        auto *thread = new ChatThread(QStringLiteral("or_acme"), at);
        store->insert(thread);
        new ChatMessage(ChatMessage::Role::User, QStringLiteral("How visible are we?"), thread, at);
        new ChatMessage(ChatMessage::Role::Assistant, QStringLiteral("Visibility held at 42%."), thread, at.addSecs(1));
        store->save();
    }
    QCOMPARE(runVantorel({"settings", "set", "peec.selected_project_id", "or_other"}), 0);

    // XWayland would be reachable too (DISPLAY is set): a compositor with the layer shell is used natively.
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), sway.socket());
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    if (env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    QProcess *tray = startTray({"--hidden"}, env);
    QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("hidden"), 15'000);
    QCOMPARE(trayState().value("platform").toString(), QStringLiteral("wayland"));

    // A click on an icon in a bottom-right corner, then in a top-left one (no panel there).
    const struct {
        QPoint click;
        Qt::Corner corner;
    } clicks[] = {{{1250, 710}, Qt::BottomRightCorner}, {{20, 10}, Qt::TopLeftCorner}};
    for (const auto &[click, corner] : clicks) {
        QVERIFY(clickTrayIcon(click));
        QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("shown"), 10'000);
        // Drawn and settled: the same area in two shots in a row.
        QRect shown;
        QRect previous;
        QTRY_VERIFY_WITH_TIMEOUT((previous = shown, shown = changedArea(desktop, sway.grab()),
                                  shown.width() >= 300 && shown.height() >= 300 && shown == previous),
                                 10'000);
        const QString where = QStringLiteral("popover at %1,%2 %3×%4, bar from row %5")
                                  .arg(shown.x())
                                  .arg(shown.y())
                                  .arg(shown.width())
                                  .arg(shown.height())
                                  .arg(barTop);
        if (corner == Qt::BottomRightCorner) {
            // Beside the bar, not over it: the compositor keeps it off the bar's zone.
            QVERIFY2(shown.right() == desktop.width() - 1 - 8, qPrintable(where));
            QVERIFY2(shown.bottom() == barTop - 1 - 8, qPrintable(where));
        } else {
            QVERIFY2(shown.topLeft() == QPoint(8, 8), qPrintable(where));
        }
        QVERIFY(clickTrayIcon(click));
        QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("hidden"), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(changedArea(desktop, sway.grab()).isEmpty(), 10'000);
    }

    // Shown, then the terminal chooses the project with the conversation: the
    // popover grows to show it and stays against the bar.
    QVERIFY(clickTrayIcon({1250, 710}));
    QTRY_COMPARE_WITH_TIMEOUT(trayState().value("popover").toString(), QStringLiteral("shown"), 10'000);
    QRect small;
    QTRY_VERIFY_WITH_TIMEOUT((small = changedArea(desktop, sway.grab())).height() >= 300, 10'000);
    QCOMPARE(runVantorel({"settings", "set", "peec.selected_project_id", "or_acme"}), 0);
    QRect grown;
    QTRY_VERIFY2_WITH_TIMEOUT((grown = changedArea(desktop, sway.grab())).height() > small.height() + 100 &&
                                  grown.bottom() == barTop - 1 - 8 && grown.right() == desktop.width() - 1 - 8,
                              qPrintable(QStringLiteral("%1,%2 %3×%4, was %5 high")
                                             .arg(grown.x())
                                             .arg(grown.y())
                                             .arg(grown.width())
                                             .arg(grown.height())
                                             .arg(small.height())),
                              10'000);

    tray->terminate();
    QVERIFY(tray->waitForFinished(10'000));
    const QByteArray log = tray->readAllStandardError();
    QVERIFY2(tray->exitStatus() == QProcess::NormalExit && tray->exitCode() == 0, log.right(4000).constData());
    QVERIFY2(log.contains("compositor offers the layer shell: native Wayland"), log.constData());
}

void TestShell::trayIconOnAPanel()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    VANTOREL_REQUIRE_PEER(bus.isConnected(), QStringLiteral("no session bus (scripts/test provides one)"));
    PanelWatcher watcher;
    const QString watcherName = QStringLiteral("org.kde.StatusNotifierWatcher");
    QVERIFY(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher, QDBusConnection::ExportAllContents));
    QVERIFY(bus.registerService(watcherName));
    const auto releaseWatcher = qScopeGuard([&bus, &watcherName] {
        bus.unregisterService(watcherName);
        bus.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
    });

    QProcess *tray = startTray();
    QTRY_COMPARE_WITH_TIMEOUT(watcher.items().size(), 1, 15'000);
    const QString item = watcher.items().constFirst();
    QCOMPARE(item, QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(tray->processId()));
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 10'000);

    auto call = [&bus, &item](const QString &path, const QString &interface, const QString &method,
                              const QVariantList &arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(item, path, interface, method);
        message.setArguments(arguments);
        return bus.call(message, QDBus::Block, 10'000);
    };

    // What the panel shows: identity, title and a drawn icon at several sizes.
    const QDBusMessage all =
        call(QStringLiteral("/StatusNotifierItem"), QStringLiteral("org.freedesktop.DBus.Properties"),
             QStringLiteral("GetAll"), {QStringLiteral("org.kde.StatusNotifierItem")});
    QCOMPARE(all.type(), QDBusMessage::ReplyMessage);
    const QVariantMap properties = qdbus_cast<QVariantMap>(all.arguments().constFirst());
    QCOMPARE(properties.value(QStringLiteral("Id")).toString(), QStringLiteral("app.vantorel.Vantorel"));
    QCOMPARE(properties.value(QStringLiteral("Title")).toString(), QStringLiteral("Vantorel"));
    QCOMPARE(properties.value(QStringLiteral("Status")).toString(), QStringLiteral("Active"));
    QCOMPARE(properties.value(QStringLiteral("ItemIsMenu")).toBool(), false);
    QCOMPARE(qdbus_cast<QDBusObjectPath>(properties.value(QStringLiteral("Menu"))).path(), QStringLiteral("/MenuBar"));
    const QDBusArgument pixmaps = properties.value(QStringLiteral("IconPixmap")).value<QDBusArgument>();
    int sizes = 0;
    bool drawn = false;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray pixels;
        pixmaps.beginStructure();
        pixmaps >> width >> height >> pixels;
        pixmaps.endStructure();
        QVERIFY(width > 0 && height > 0);
        QCOMPARE(pixels.size(), qsizetype(width) * height * 4);
        // ARGB in network byte order: any opaque pixel has 0xff first.
        for (qsizetype i = 0; i < pixels.size(); i += 4)
            drawn = drawn || quint8(pixels.at(i)) == 0xff;
        ++sizes;
    }
    pixmaps.endArray();
    QVERIFY(sizes >= 2);
    QVERIFY(drawn);
    // Panels that recolour icons draw the named symbolic one, found beside the build.
    QCOMPARE(properties.value(QStringLiteral("IconName")).toString(), QStringLiteral("app.vantorel.Vantorel-symbolic"));
    QVERIFY(QFileInfo::exists(properties.value(QStringLiteral("IconThemePath")).toString() +
                              QStringLiteral("/app.vantorel.Vantorel-symbolic.svg")));

    // A chosen shade replaces it: no name a panel would recolour, light pixels.
    QCOMPARE(runVantorel({"settings", "set", "app.tray_icon", "light"}), 0);
    auto property = [&](const QString &name) {
        QDBusMessage get =
            QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << name;
        const QDBusMessage reply = bus.call(get, QDBus::Block, 10'000);
        return reply.arguments().isEmpty() ? QVariant()
                                           : reply.arguments().constFirst().value<QDBusVariant>().variant();
    };
    QTRY_COMPARE_WITH_TIMEOUT(property(QStringLiteral("IconName")).toString(), QString(), 10'000);
    {
        const QDBusArgument light = property(QStringLiteral("IconPixmap")).value<QDBusArgument>();
        int lightPixels = 0;
        int darkPixels = 0;
        light.beginArray();
        while (!light.atEnd()) {
            int width = 0;
            int height = 0;
            QByteArray pixels;
            light.beginStructure();
            light >> width >> height >> pixels;
            light.endStructure();
            for (qsizetype i = 0; i + 3 < pixels.size(); i += 4) {
                if (quint8(pixels.at(i)) < 0x80)
                    continue; // mostly transparent
                (quint8(pixels.at(i + 2)) > 0x80 ? lightPixels : darkPixels) += 1;
            }
        }
        light.endArray();
        QVERIFY2(lightPixels > 0 && darkPixels == 0,
                 qPrintable(QStringLiteral("%1 light, %2 dark").arg(lightPixels).arg(darkPixels)));
    }

    // A click on the icon shows the popover, a second one hides it.
    const QString itemPath = QStringLiteral("/StatusNotifierItem");
    const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
    QCOMPARE(call(itemPath, itemInterface, QStringLiteral("Activate"), {1200, 10}).type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);
    QCOMPARE(call(itemPath, itemInterface, QStringLiteral("Activate"), {1200, 10}).type(), QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 10'000);

    // The menu a panel shows on a right click, and its "Quit Vantorel".
    const QString menuPath = QStringLiteral("/MenuBar");
    const QString menuInterface = QStringLiteral("com.canonical.dbusmenu");
    const QDBusMessage layout = call(menuPath, menuInterface, QStringLiteral("GetLayout"), {0, -1, QStringList()});
    QCOMPARE(layout.type(), QDBusMessage::ReplyMessage);
    QCOMPARE(layout.arguments().size(), 2);
    const MenuNode root = readMenuNode(layout.arguments().at(1).value<QDBusArgument>());
    QStringList labels;
    int quitId = -1;
    for (const MenuNode &child : root.children) {
        const bool separator = child.properties.value(QStringLiteral("type")).toString() == QLatin1String("separator");
        labels.append(separator ? QStringLiteral("-") : child.properties.value(QStringLiteral("label")).toString());
        if (labels.constLast() == QLatin1String("Quit Vantorel"))
            quitId = child.id;
    }
    QCOMPARE(labels, QStringList({"Show Vantorel", "Settings…", "-", "Quit Vantorel"}));
    QCOMPARE(call(menuPath, menuInterface, QStringLiteral("GetLayout"), {99, -1, QStringList()}).type(),
             QDBusMessage::ErrorMessage);
    QCOMPARE(call(menuPath, menuInterface, QStringLiteral("Event"),
                  {quitId, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u})
                 .type(),
             QDBusMessage::ReplyMessage);
    QTRY_COMPARE_WITH_TIMEOUT(tray->state(), QProcess::NotRunning, 10'000);
    const QByteArray log = tray->readAllStandardError();
    QVERIFY2(tray->exitStatus() == QProcess::NormalExit && tray->exitCode() == 0, log.right(4000).constData());
    QVERIFY2(!log.contains("no system tray available"), log.constData());
}

void TestShell::waitingTrayDoesNotWakeUp()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    VANTOREL_REQUIRE_PEER(bus.isConnected(), QStringLiteral("no session bus (scripts/test provides one)"));
    // Started as at login: no panel here, so a user's launch would show the popover.
    startTray({"--hidden"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 15'000);
    // Let the start-up work (store, icon, bus registration) finish.
    QTest::qWait(500);
    const auto checkAsleep = [](const QJsonObject &reading, const char *when) {
        const QByteArray text = QJsonDocument(reading).toJson(QJsonDocument::Compact);
        const int seconds = int(std::ceil(reading.value("ms").toDouble() / 1000));
        QVERIFY2(reading.contains("frames"), text.constData());
        QVERIFY2(reading.value("frames").toInt() == 0, (when + QByteArray(": ") + text).constData());
        // No timer fires more than once a second, and there are not many of them.
        QVERIFY2(reading.value("busiestCount").toInt() <= seconds, (when + QByteArray(": ") + text).constData());
        QVERIFY2(reading.value("timers").toInt() <= seconds + 1, (when + QByteArray(": ") + text).constData());
    };
    checkAsleep(wakeupsOver(3000), "never shown");
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(runVantorel({}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);
    // Shown, it draws: what the probe counts is what the tray renders (its
    // first frames come late under a sanitizer).
    QJsonObject shown;
    for (int second = 0; second < 5 && shown.value("frames").toInt() == 0; ++second)
        shown = wakeupsOver(1000);
    QVERIFY2(shown.value("frames").toInt() > 0, QJsonDocument(shown).toJson().constData());

    // Hidden the way a panel does it, by a click on the icon.
    QVERIFY(clickTrayIcon({1200, 10}));
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 10'000);
    QTest::qWait(300);
    checkAsleep(wakeupsOver(3000), "hidden after a show");
}

int TestShell::xtool(const QString &program, const QStringList &args, QByteArray *output)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    process.setProcessEnvironment(env);
    process.start(program, args);
    if (!process.waitForFinished(10'000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAllStandardOutput();
    return process.exitCode();
}

// The outer geometry of the visible window with this title, in device pixels
// as the X server has it (null when there is none).
QRect TestShell::windowGeometry(const QString &title)
{
    QByteArray ids;
    if (xtool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^" + title + "$"}, &ids) != 0)
        return {};
    const QByteArray id = ids.split('\n').constFirst().trimmed();
    QByteArray info;
    if (id.isEmpty() || xtool(QStringLiteral("xwininfo"), {"-id", QString::fromLatin1(id)}, &info) != 0)
        return {};
    auto field = [&info](const char *name) {
        const QRegularExpression pattern(QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(name)));
        return pattern.match(QString::fromLatin1(info)).captured(1).toInt();
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

void TestShell::popoverStaysInsideTheAvailableArea_data()
{
    QTest::addColumn<QRect>("workArea"); // where no panel is, in device pixels
    QTest::addColumn<QPoint>("click");
    QTest::addColumn<int>("scale");
    QTest::newRow("top panel") << QRect(0, 30, 1280, 770) << QPoint(1200, 15) << 1;
    QTest::newRow("bottom panel") << QRect(0, 0, 1280, 770) << QPoint(1200, 785) << 1;
    QTest::newRow("left panel") << QRect(40, 0, 1240, 800) << QPoint(20, 700) << 1;
    QTest::newRow("right panel") << QRect(0, 0, 1240, 800) << QPoint(1260, 60) << 1;
    QTest::newRow("bottom panel at 200 %") << QRect(0, 0, 1280, 740) << QPoint(1250, 770) << 2;
    QTest::newRow("left panel at 200 %") << QRect(60, 0, 1220, 800) << QPoint(30, 400) << 2;
}

void TestShell::popoverStaysInsideTheAvailableArea()
{
    QFETCH(QRect, workArea);
    QFETCH(QPoint, click);
    QFETCH(int, scale);
    QDBusConnection bus = QDBusConnection::sessionBus();
    VANTOREL_REQUIRE_PEER(bus.isConnected(), QStringLiteral("no session bus (scripts/test provides one)"));
    VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() &&
                              !QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty(),
                          QStringLiteral("xdotool or xprop is missing (scripts/install-deps --test installs them)"));
    // What a window manager publishes for the panels it knows of.
    const QString area = QStringLiteral("%1, %2, %3, %4")
                             .arg(workArea.x())
                             .arg(workArea.y())
                             .arg(workArea.width())
                             .arg(workArea.height());
    QCOMPARE(xtool(QStringLiteral("xprop"), {"-root", "-f", "_NET_WORKAREA", "32cccc", "-set", "_NET_WORKAREA", area}),
             0);
    const auto clearArea = qScopeGuard([this] {
        xtool(QStringLiteral("xprop"), {"-root", "-remove", "_NET_WORKAREA"});
    });

    // A local model server that answers every question in one line.
    test::ScriptedServer model;
    model.setHandler([](const test::RecordedRequest &request) {
        if (request.path.endsWith("/models"))
            return test::ScriptedResponse::full(200, "application/json", R"({"data":[{"id":"llama3.2"}]})");
        return test::ScriptedResponse::streamed(
            200, "text/event-stream",
            {R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","content":"All good."}}]})"
             "\n\n",
             R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
             "\n\n",
             "data: [DONE]\n\n"});
    });
    QCOMPARE(runVantorel({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("ondevice.endpoint"),
                          model.url(QStringLiteral("/v1")).toString()}),
             0);
    // The chat is the selected project's.
    QCOMPARE(runVantorel({"settings", "set", "peec.selected_project_id", "or_acme"}), 0);

    m_tray = std::make_unique<QProcess>();
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::number(scale));
    m_tray->setProcessEnvironment(env);
    // As at login: no panel here, so a user's launch would show the popover unplaced.
    m_tray->start(QStringLiteral(VANTOREL_BINARY), QStringList{"--hidden"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 15'000);
    QVERIFY(clickTrayIcon(click));
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);

    // Inside the work area, and against the panel's edge, a few points from the icon.
    const int near = 40 * scale;
    auto checkPlacement = [&](const QRect &popover) {
        QVERIFY2(workArea.contains(popover), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                            .arg(popover.x())
                                                            .arg(popover.y())
                                                            .arg(popover.width())
                                                            .arg(popover.height())));
        if (click.y() < workArea.top())
            QVERIFY(popover.top() - click.y() <= near);
        else if (click.y() > workArea.bottom())
            QVERIFY(click.y() - popover.bottom() <= near);
        else if (click.x() < workArea.left())
            QVERIFY(popover.left() - click.x() <= near);
        else
            QVERIFY(click.x() - popover.right() <= near);
    };
    // Each look at the window runs two programs: wait by the clock, not by tries.
    auto waitForPopover = [this](const std::function<bool(const QRect &)> &until) {
        QRect geometry;
        QDeadlineTimer deadline(10'000);
        while (!until(geometry = windowGeometry(QStringLiteral("Vantorel"))) && !deadline.hasExpired())
            QTest::qWait(50);
        return geometry;
    };
    QRect popover = waitForPopover([](const QRect &geometry) { return geometry.isValid(); });
    checkPlacement(popover);
    if (QTest::currentTestFailed())
        return;
    const int restingHeight = popover.height();

    // A question makes it grow; it stays inside and beside the icon.
    QCOMPARE(xtool(QStringLiteral("xdotool"), {"mousemove", "--sync", QString::number(popover.left() + 60 * scale),
                                               QString::number(popover.bottom() - 30 * scale), "click", "1"}),
             0);
    QCOMPARE(xtool(QStringLiteral("xdotool"), {"type", "--delay", "10", "How are we doing?"}), 0);
    QCOMPARE(xtool(QStringLiteral("xdotool"), {"key", "Return"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        std::any_of(model.requests().cbegin(), model.requests().cend(),
                    [](const test::RecordedRequest &r) { return r.path.endsWith("/chat/completions"); }),
        10'000);
    popover = waitForPopover([restingHeight](const QRect &geometry) { return geometry.height() > restingHeight; });
    QVERIFY(popover.height() > restingHeight);
    checkPlacement(popover);
    const QByteArray log = m_tray->readAllStandardError();
    QVERIFY2(!log.contains("Skipped"), log.constData());
}

Frame TestShell::screenFrame() const
{
    QFile file(m_framebuffer.filePath(QStringLiteral("Xvfb_screen0")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = file.readAll();
    if (data.size() < 100)
        return {};
    auto field = [&data](int index) { return qFromBigEndian<quint32>(data.constData() + 4 * index); };
    // Header fields: size, ..., width 4, height 5, byte order 7, bits per pixel 11,
    // bytes per line 12, masks 14-16, colour map entries 19.
    if (field(7) != 0 || field(11) != 32)
        return {};
    Frame frame;
    frame.width = int(field(4));
    frame.height = int(field(5));
    frame.bytesPerLine = int(field(12));
    frame.masks[0] = field(14);
    frame.masks[1] = field(15);
    frame.masks[2] = field(16);
    const qsizetype offset = qsizetype(field(0)) + qsizetype(field(19)) * 12;
    frame.pixels = data.mid(offset, qsizetype(frame.bytesPerLine) * frame.height);
    if (frame.pixels.size() < qsizetype(frame.bytesPerLine) * frame.height)
        return {};
    return frame;
}

namespace {

// The contrast ratio of two sRGB colours, as for any non-text graphic.
double contrastRatio(quint32 a, quint32 b)
{
    auto luminance = [](quint32 rgb) {
        auto channel = [](int value) {
            const double c = value / 255.0;
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(int(rgb >> 16) & 0xff) + 0.7152 * channel(int(rgb >> 8) & 0xff) +
               0.0722 * channel(int(rgb) & 0xff);
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Where two frames differ inside `area`.
QRect changedArea(const Frame &before, const Frame &after, const QRect &area)
{
    QRect changed;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (before.rgb(x, y) != after.rgb(x, y))
                changed |= QRect(x, y, 1, 1);
        }
    }
    return changed;
}

} // namespace

void TestShell::windowsFitAtDoubleScale()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    VANTOREL_REQUIRE_PEER(bus.isConnected(), QStringLiteral("no session bus (scripts/test provides one)"));
    VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty() &&
                              !QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty(),
                          QStringLiteral("xdotool or xprop is missing (scripts/install-deps --test installs them)"));
    // A 1280 x 800 screen with a bottom panel, at 200 %: 640 x 385 points to use.
    const QRect workArea(0, 0, 1280, 770);
    QCOMPARE(xtool(QStringLiteral("xprop"),
                   {"-root", "-f", "_NET_WORKAREA", "32cccc", "-set", "_NET_WORKAREA", "0, 0, 1280, 770"}),
             0);
    const auto clearArea = qScopeGuard([this] {
        xtool(QStringLiteral("xprop"), {"-root", "-remove", "_NET_WORKAREA"});
    });
    QCOMPARE(runVantorel({"routines", "add", "--name", "Acme daily", "--project", "or_acme"}), 0);

    m_tray = std::make_unique<QProcess>();
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    m_tray->setProcessEnvironment(env);
    // As at login: no panel here, so a user's launch would show the popover at once.
    m_tray->start(QStringLiteral(VANTOREL_BINARY), QStringList{"--hidden"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 15'000);
    auto waitForWindow = [this](const QString &title) {
        QRect geometry;
        QDeadlineTimer deadline(10'000);
        while (!(geometry = windowGeometry(title)).isValid() && !deadline.hasExpired())
            QTest::qWait(50);
        return geometry;
    };
    auto describe = [](const QRect &r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };

    // "Settings…" from the icon's menu.
    QDBusMessage event = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierItem-%1-1").arg(m_tray->processId()), QStringLiteral("/MenuBar"),
        QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    event << 2 << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    QCOMPARE(bus.call(event, QDBus::Block, 10'000).type(), QDBusMessage::ReplyMessage);
    const QRect settings = waitForWindow(QStringLiteral("Vantorel Settings"));
    QVERIFY2(settings.isValid() && workArea.contains(settings), qPrintable(describe(settings)));

    // The routine's editor, opened from its row on the Routines tab, is shrunk to fit (its form scrolls).
    QCOMPARE(xtool(QStringLiteral("xdotool"), {"mousemove", QString::number(settings.x() + 632),
                                               QString::number(settings.y() + 56), "click", "1"}),
             0);
    // Clicked again until the tab's pane, laid out after the click on the tab, takes it.
    QDeadlineTimer opened(10'000);
    while (!windowGeometry(QStringLiteral("Edit Routine")).isValid() && !opened.hasExpired()) {
        QCOMPARE(xtool(QStringLiteral("xdotool"), {"mousemove", QString::number(settings.x() + 400),
                                                   QString::number(settings.y() + 250), "click", "1"}),
                 0);
        QDeadlineTimer shown(1000);
        while (!windowGeometry(QStringLiteral("Edit Routine")).isValid() && !shown.hasExpired())
            QTest::qWait(50);
    }
    const QRect editor = waitForWindow(QStringLiteral("Edit Routine"));
    QVERIFY2(editor.isValid() && workArea.contains(editor), qPrintable(describe(editor)));
}

void TestShell::trayInARealPanel_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light panel") << false;
    QTest::newRow("dark panel") << true;
}

void TestShell::trayInARealPanel()
{
    QFETCH(bool, dark);
    QDBusConnection bus = QDBusConnection::sessionBus();
    VANTOREL_REQUIRE_PEER(bus.isConnected(), QStringLiteral("no session bus (scripts/test provides one)"));
    const QString xfconfd = QStringLiteral("/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd");
    VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("xfce4-panel")).isEmpty() &&
                              QFileInfo(xfconfd).isExecutable() &&
                              !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
                          QStringLiteral("xfce4-panel, xfconf or xdotool is missing (scripts/install-deps --test)"));
    QVERIFY(!screenFrame().isNull());

    // One bottom panel, 30 px high, the status tray at its right end.
    const QString channels = m_home->filePath(QStringLiteral("config/xfce4/xfconf/xfce-perchannel-xml"));
    QVERIFY(QDir().mkpath(channels));
    QFile config(channels + QStringLiteral("/xfce4-panel.xml"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="%1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=10;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/><value type="int" value="2"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/><property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray"/>
  </property>
</channel>
)")
                     .arg(dark ? "true" : "false")
                     .toUtf8());
    config.close();

    // The configuration daemon reads this test's files: started here, not by the bus.
    QProcess configDaemon;
    QProcess panel;
    configDaemon.setProcessEnvironment(environment());
    panel.setProcessEnvironment(environment());
    const auto stopPanel = qScopeGuard([&] {
        for (QProcess *process : {&panel, &configDaemon}) {
            process->terminate();
            if (!process->waitForFinished(5000))
                process->kill();
            process->waitForFinished();
        }
    });
    configDaemon.start(xfconfd, QStringList{});
    QTRY_VERIFY_WITH_TIMEOUT(bus.interface()->isServiceRegistered(QStringLiteral("org.xfce.Xfconf")), 10'000);
    panel.start(QStringLiteral("xfce4-panel"), {"--disable-wm-check"});
    QTRY_VERIFY_WITH_TIMEOUT(bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")),
                             15'000);
    const QRect panelArea(0, 770, 1280, 30);
    // Drawn: the root window under Xvfb is black.
    QTRY_VERIFY_WITH_TIMEOUT(screenFrame().rgb(640, 785) != 0, 10'000);
    // It settles in a few repaints: the icon is what changes after that.
    auto settledFrame = [this] {
        Frame last = screenFrame();
        QDeadlineTimer deadline(5000);
        for (;;) {
            QTest::qWait(250);
            Frame next = screenFrame();
            if (next.pixels == last.pixels || deadline.hasExpired())
                return next;
            last = std::move(next);
        }
    };
    const Frame before = settledFrame();

    QProcess *tray = startTray();
    QRect icon;
    QTRY_VERIFY_WITH_TIMEOUT((icon = changedArea(before, screenFrame(), panelArea)).width() >= 10, 15'000);
    const Frame drawn = settledFrame();
    icon = changedArea(before, drawn, panelArea);
    QVERIFY2(
        icon.width() <= 40 && icon.height() <= 30,
        qPrintable(QStringLiteral("%1x%2+%3+%4").arg(icon.width()).arg(icon.height()).arg(icon.x()).arg(icon.y())));

    // The glyph stands out from the panel: enough of its pixels at 3:1 or more.
    const quint32 background = before.rgb(icon.center().x(), icon.center().y());
    int contrasting = 0;
    double best = 1;
    for (int y = icon.top(); y <= icon.bottom(); ++y) {
        for (int x = icon.left(); x <= icon.right(); ++x) {
            const double ratio = contrastRatio(drawn.rgb(x, y), background);
            best = std::max(best, ratio);
            contrasting += ratio >= 3.0 ? 1 : 0;
        }
    }
    QVERIFY2(contrasting >= 20, qPrintable(QStringLiteral("%1 pixels at 3:1 or more (best %2:1) on #%3")
                                               .arg(contrasting)
                                               .arg(best, 0, 'f', 1)
                                               .arg(background, 6, 16, QLatin1Char('0'))));

    auto xdotool = [this](const QStringList &args) { QCOMPARE(xtool(QStringLiteral("xdotool"), args), 0); };
    const QString iconX = QString::number(icon.center().x());
    const QString iconY = QString::number(icon.center().y());
    // A click shows the popover above the icon, a second one hides it.
    xdotool({"mousemove", iconX, iconY, "click", "1"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);
    QRect popover;
    QDeadlineTimer mapped(10'000);
    while (!(popover = windowGeometry(QStringLiteral("Vantorel"))).isValid() && !mapped.hasExpired())
        QTest::qWait(50);
    QVERIFY(QRect(0, 0, 1280, 770).contains(popover));
    QVERIFY2(panelArea.top() - popover.bottom() <= 30 && popover.left() <= icon.right() &&
                 popover.right() >= icon.center().x() - 180,
             qPrintable(QStringLiteral("%1,%2 %3x%4")
                            .arg(popover.x())
                            .arg(popover.y())
                            .arg(popover.width())
                            .arg(popover.height())));
    xdotool({"mousemove", iconX, iconY, "click", "1"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 10'000);

    // The icon's menu, walked with the keyboard as its grab allows; each entry does what it says.
    const QRect menuArea(icon.center().x() - 400, 400, 400 + 1280 - icon.center().x(), 370);
    auto chooseFromMenu = [&](int downs) {
        const Frame closed = screenFrame();
        xdotool({"mousemove", iconX, iconY, "click", "3"});
        QTRY_VERIFY_WITH_TIMEOUT(
            !changedArea(closed, screenFrame(), menuArea.intersected(QRect(0, 0, 1280, 770))).isEmpty(), 10'000);
        QStringList keys{"key"};
        for (int i = 0; i < downs; ++i)
            keys << QStringLiteral("Down");
        keys << QStringLiteral("Return");
        xdotool(keys);
    };
    chooseFromMenu(1);
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);
    xdotool({"key", "Escape"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 10'000);
    chooseFromMenu(2);
    QDeadlineTimer opened(10'000);
    while (!windowGeometry(QStringLiteral("Vantorel Settings")).isValid() && !opened.hasExpired())
        QTest::qWait(50);
    QVERIFY(windowGeometry(QStringLiteral("Vantorel Settings")).isValid());
    chooseFromMenu(3); // the separator is not a stop
    QTRY_COMPARE_WITH_TIMEOUT(tray->state(), QProcess::NotRunning, 10'000);
    const QByteArray log = tray->readAllStandardError();
    QVERIFY2(tray->exitStatus() == QProcess::NormalExit && tray->exitCode() == 0, log.right(4000).constData());
    QVERIFY2(!log.contains("Skipped"), log.constData());
}

void TestShell::staleInstanceSocketIsTakenOver()
{
    // What a crashed tray leaves behind: the socket file with nobody listening.
    const QByteArray path = m_home->filePath(QStringLiteral("runtime/app.vantorel.Vantorel")).toLocal8Bit();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.constData(), sizeof(address.sun_path) - 1);
    QCOMPARE(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ::close(fd);
    QVERIFY(QFileInfo::exists(QString::fromLocal8Bit(path)));

    QProcess *tray = startTray({"--hidden"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 15'000);
    QCOMPARE(tray->state(), QProcess::Running);
    QVERIFY(QFileInfo(QStringLiteral("/proc/%1/exe").arg(tray->processId()))
                .symLinkTarget()
                .endsWith(QStringLiteral("/vantorel-tray")));
    QCOMPARE(runVantorel({}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);
}

void TestShell::twoTraysStartedTogether()
{
    QProcess first;
    QProcess second;
    for (QProcess *tray : {&first, &second})
        tray->setProcessEnvironment(environment());
    first.start(QStringLiteral(VANTOREL_BINARY), QStringList{});
    second.start(QStringLiteral(VANTOREL_BINARY), QStringList{});
    QVERIFY(first.waitForStarted() && second.waitForStarted());
    // One hands over to the other and ends; the other shows its popover.
    QTRY_VERIFY_WITH_TIMEOUT(first.state() == QProcess::NotRunning || second.state() == QProcess::NotRunning, 30'000);
    QProcess &gone = first.state() == QProcess::NotRunning ? first : second;
    QProcess &kept = &gone == &first ? second : first;
    const QByteArray goneLog = gone.readAllStandardError();
    QVERIFY2(gone.exitStatus() == QProcess::NormalExit && gone.exitCode() == 0, goneLog.constData());
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 15'000);
    QCOMPARE(kept.state(), QProcess::Running);
    kept.terminate();
    QVERIFY(kept.waitForFinished(5000));
    const QByteArray keptLog = kept.readAllStandardError();
    QVERIFY2(kept.exitCode() == 0, keptLog.right(4000).constData());
    QVERIFY(!goneLog.contains("locked") && !keptLog.contains("locked"));
}

void TestShell::unopenableStoreIsFatal_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not a database") << QByteArray("this is not an SQLite file, just some text padding it out......");
    QTest::newRow("a directory") << QByteArray();
    QTest::newRow("a named pipe") << QByteArray("fifo");
}

void TestShell::unopenableStoreIsFatal()
{
    QFETCH(QByteArray, content);
    const QString dir = m_home->filePath(QStringLiteral("data/Vantorel"));
    QDir().mkpath(dir);
    const QString store = dir + QStringLiteral("/store.sqlite");
    if (content.isEmpty()) {
        QDir().mkpath(store);
    } else if (content == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(store).constData(), 0600), 0);
    } else {
        QFile file(store);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content.repeated(64));
    }
    QByteArray error;
    QCOMPARE(runVantorel({}, &error), 1);
    QVERIFY2(error.startsWith("Could not open the store: "), error.constData());
    QVERIFY2(error.contains("store.sqlite"), error.constData());
}

void TestShell::withoutAUsableDisplayItSaysSo_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("expected");
    QTest::newRow("none set") << QString()
                              << QStringLiteral("vantorel: no graphical session (neither DISPLAY nor "
                                                "WAYLAND_DISPLAY is set); the command line works "
                                                "without one: vantorel --help");
    // Nothing listens there: a stale DISPLAY, as over ssh.
    QTest::newRow("unreachable") << QStringLiteral(":%1").arg(m_display.mid(1).toInt() + 100)
                                 << QStringLiteral("vantorel: cannot open the graphical session at :%1 (could not "
                                                   "connect to display :%1); the command line works without one: "
                                                   "vantorel --help")
                                        .arg(m_display.mid(1).toInt() + 100);
}

void TestShell::withoutAUsableDisplayItSaysSo()
{
    QFETCH(QString, display);
    QFETCH(QString, expected);
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    if (display.isEmpty())
        env.remove(QStringLiteral("DISPLAY"));
    else
        env.insert(QStringLiteral("DISPLAY"), display);
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VANTOREL_BINARY), QStringList{});
    QVERIFY(process.waitForFinished(20'000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit); // no abort, no core
    QCOMPARE(process.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(process.readAllStandardError()), expected + QLatin1Char('\n'));
}

void TestShell::routinesAreListedWithOrWithoutTheTray()
{
    auto routinesJson = [this]() {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(QStringLiteral(VANTOREL_BINARY), {"routines", "--json"});
        process.waitForFinished(20'000);
        return QJsonDocument::fromJson(process.readAllStandardOutput()).array();
    };
    QCOMPARE(routinesJson().size(), 0);
    {
        const auto store = openModelStore(m_home->filePath(QStringLiteral("data/Vantorel/store.sqlite")));
        store->insert(new Routine(QStringLiteral("Acme daily"), QStringLiteral("daily"), 9, 0, 2,
                                  QStringLiteral("morningBrief"), QString(), QStringLiteral("or_acme"), true,
                                  QDateTime::currentDateTime()));
        store->save();
    }
    // Read from the file.
    QJsonArray rows = routinesJson();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0).toObject().value("name").toString(), QStringLiteral("Acme daily"));
    QCOMPARE(rows.at(0).toObject().value("projectID").toString(), QStringLiteral("or_acme"));
    QVERIFY(rows.at(0).toObject().value("nextRun").isString());
    QVERIFY(rows.at(0).toObject().value("lastRunStatus").isNull());

    // The running tray holds the store: the listing comes from it.
    QProcess *tray = startTray();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_home->filePath(QStringLiteral("runtime/app.vantorel.Vantorel"))), 15'000);
    rows = routinesJson();
    QCOMPARE(rows.size(), 1);
    QVERIFY(rows.at(0).toObject().value("schedule").toString().startsWith(QLatin1String("Daily at 9:00")));
    QCOMPARE(tray->state(), QProcess::Running);
}

void TestShell::linkReachesTheWaitingProcess()
{
    UrlHandoverReceiver receiver;
    QString error;
    QVERIFY2(receiver.start(&error), qPrintable(error));
    QSignalSpy received(&receiver, &UrlHandoverReceiver::received);

    // A second waiter is refused while the first one listens.
    UrlHandoverReceiver second;
    QVERIFY(!second.start(&error));

    const QString link = QStringLiteral("vantorel://oauth-callback?code=abc%2B1&state=x-y_z");
    QCOMPARE(runVantorel({link}), 0);
    QTRY_COMPARE(received.size(), 1);
    QCOMPARE(received.at(0).at(0).toUrl().toString(QUrl::FullyEncoded), link);

    // Once the sign-in stops waiting, links are turned away.
    receiver.stop();
    QCOMPARE(runVantorel({link}), 1);
}

void TestShell::linkWithNobodyWaitingFails()
{
    QByteArray error;
    QCOMPARE(runVantorel({QStringLiteral("vantorel://oauth-callback?code=1")}, &error), 1);
    QCOMPARE(error, QByteArray("vantorel: no sign-in is waiting for this link.\n"));
}

void TestShell::otherUsersCannotHandOver()
{
    if (::getuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("runuser")).isEmpty())
        QSKIP("needs root and runuser to act as another user");
    UrlHandoverReceiver receiver;
    QString error;
    QVERIFY2(receiver.start(&error), qPrintable(error));
    QSignalSpy received(&receiver, &UrlHandoverReceiver::received);

    // Even with the runtime dir opened up, the 0600 socket keeps "nobody" out.
    const QString runtime = m_home->filePath(QStringLiteral("runtime"));
    QFile::setPermissions(runtime, QFile::Permissions(0x7777));
    QFile::setPermissions(m_home->path(), QFile::Permissions(0x7777));
    QFileInfo binary(QStringLiteral(VANTOREL_BINARY));
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QStringLiteral("runuser"),
                  {"-u", "nobody", "--", binary.absoluteFilePath(), "vantorel://oauth-callback?code=stolen"});
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20'000);
    if (process.exitCode() == 126 || process.exitCode() == 127)
        QSKIP("nobody cannot run the test binary from this path");
    QCOMPARE(process.exitCode(), 1);
    QTest::qWait(200);
    QCOMPARE(received.size(), 0);
}

// ---------------------------------------------------------------- as a user and a screen reader

void TestShell::requireUserTools()
{
    VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
                          QStringLiteral("xdotool is not installed (scripts/install-deps --test installs it)"));
    QProcess check;
    check.start(QStringLiteral("/usr/bin/python3"), {"-c", "import pyatspi"});
    VANTOREL_REQUIRE_PEER(check.waitForFinished(20'000) && check.exitCode() == 0,
                          QStringLiteral("python3-pyatspi is not installed (scripts/install-deps --test installs it)"));
}

// Every child signs in to `peer`, through its browser script that authorizes
// and hands the callback back with this build's vantorel.
void TestShell::signInThrough(const test::PeecPeer &peer)
{
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_PEEC_URL"), peer.mcpUrl().toString());
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_BROWSER"),
                              test::PeecPeer::directory() + QStringLiteral("/browser.sh"));
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_BIN"), QStringLiteral(VANTOREL_BINARY));
}

// The tray as a screen reader finds it, started as at login and its popover
// then shown by a second `vantorel`.
void TestShell::showPopoverOfAccessibleTray()
{
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    // A question asked here goes nowhere but loopback: a closed port.
    if (!env.contains(QStringLiteral("VANTOREL_ANTHROPIC_URL")))
        env.insert(QStringLiteral("VANTOREL_ANTHROPIC_URL"), QStringLiteral("http://127.0.0.1:9/v1/messages"));
    m_tray = std::make_unique<QProcess>();
    m_tray->setProcessEnvironment(env);
    // As at login: no panel here, so a user's launch would show the popover at once.
    m_tray->start(QStringLiteral(VANTOREL_BINARY), QStringList{"--hidden"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 15'000);
    QCOMPARE(runVantorel({}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);
}

// The tray's accessibility tree, read over AT-SPI from another process.
QJsonValue TestShell::accessible(const QString &command, const QString &argument)
{
    QStringList arguments = {QStringLiteral(VANTOREL_SOURCE_DIR "/tests/app/atspi_probe.py"),
                             QString::number(m_tray->processId()), command};
    if (!argument.isEmpty())
        arguments.append(argument);
    QProcess probe;
    probe.start(QStringLiteral("/usr/bin/python3"), arguments);
    QDeadlineTimer deadline(20'000);
    while (probe.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(20);
    if (probe.state() != QProcess::NotRunning) {
        probe.kill();
        probe.waitForFinished();
        return QJsonValue::Undefined;
    }
    const QJsonDocument document = QJsonDocument::fromJson("[" + probe.readAllStandardOutput() + "]");
    return document.array().isEmpty() ? QJsonValue::Undefined : document.array().first();
}

QString TestShell::focusedName()
{
    const QJsonObject node = accessible(QStringLiteral("focused")).toObject();
    return node.isEmpty() ? QString() : node.value("role").toString() + ":" + node.value("name").toString();
}

void TestShell::pressKeys(const QStringList &keys) { QCOMPARE(xtool(QStringLiteral("xdotool"), keys), 0); }

void TestShell::popoverFromTheKeyboard()
{
    requireUserTools();
    showPopoverOfAccessibleTray();
    if (QTest::currentTestFailed())
        return;
    // Typed the moment the popover shows: the question has it.
    pressKeys({"type", "--delay", "30", "hello"});
    const auto questionText = [this] {
        const QJsonArray nodes = accessible(QStringLiteral("tree")).toArray();
        for (const QJsonValue &node : nodes) {
            if (node["role"].toString() == QLatin1String("text") &&
                node["name"].toString() == QLatin1String("Question"))
                return node["text"].toString();
        }
        return QStringLiteral("(no field)");
    };
    QTRY_COMPARE_WITH_TIMEOUT(questionText(), QStringLiteral("hello"), 10'000);
    QCOMPARE(focusedName(), QStringLiteral("text:Question"));

    // Tab goes round every control (the chips are off while not connected), Shift+Tab back.
    const QStringList round = {"push button:Send", "push button:Click to connect", "push button:Settings",
                               "text:Question"};
    QStringList seen;
    for (qsizetype i = 0; i < round.size(); ++i) {
        pressKeys({"key", "Tab"});
        QTRY_VERIFY_WITH_TIMEOUT(focusedName() != (seen.isEmpty() ? "text:Question" : seen.constLast()), 5000);
        seen.append(focusedName());
    }
    QCOMPARE(seen, round);
    seen.clear();
    const QStringList back = {"push button:Settings", "push button:Click to connect", "push button:Send",
                              "text:Question"};
    for (qsizetype i = 0; i < back.size(); ++i) {
        pressKeys({"key", "shift+Tab"});
        QTRY_VERIFY_WITH_TIMEOUT(focusedName() != (seen.isEmpty() ? "text:Question" : seen.constLast()), 5000);
        seen.append(focusedName());
    }
    QCOMPARE(seen, back);

    // Escape hides; shown again, the field has the keys at once.
    pressKeys({"key", "Escape"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 5000);
    QCOMPARE(runVantorel({}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);
    pressKeys({"type", "--delay", "30", " world"});
    QTRY_COMPARE_WITH_TIMEOUT(questionText(), QStringLiteral("hello world"), 10'000);
}

namespace {

QJsonObject nodeNamed(const QJsonArray &nodes, const QString &role, const QString &name)
{
    for (const QJsonValue &node : nodes) {
        if (node["role"].toString() == role && node["name"].toString() == name &&
            node["states"].toArray().contains("showing"))
            return node.toObject();
    }
    return {};
}

QStringList statesOf(const QJsonObject &node)
{
    QStringList states;
    for (const QJsonValue &state : node["states"].toArray())
        states.append(state.toString());
    return states;
}

} // namespace

// What a screen reader finds in the popover and the settings window.
void TestShell::screenReaderReadsTheTray()
{
    requireUserTools();
    {
        const auto store = openModelStore(m_home->filePath(QStringLiteral("data/Vantorel/store.sqlite")));
        const QDateTime at = QDateTime::currentDateTime().addSecs(-600);
        auto *thread = new ChatThread(QStringLiteral("or_acme"), at);
        store->insert(thread);
        new ChatMessage(ChatMessage::Role::User, QStringLiteral("How are we doing?"), thread, at);
        new ChatMessage(ChatMessage::Role::Assistant,
                        QStringLiteral("**Visibility** rose to 42% &amp; ~~fell~~ at `noon`"), thread, at.addSecs(5));
        auto *routine = new Routine(QStringLiteral("Acme daily"), QStringLiteral("daily"), 9, 0, 2,
                                    QStringLiteral("morningBrief"), QString(), QStringLiteral("or_acme"), true, at);
        store->insert(routine);
        auto *run = new RoutineRun(at);
        run->setRoutine(routine);
        run->setErrorText(QStringLiteral("Provider not configured."));
        run->setFinishedAt(at.addSecs(1));
        store->insert(run);
        store->save();
    }
    QCOMPARE(runVantorel({"settings", "set", "peec.selected_project_id", "or_acme"}), 0);
    showPopoverOfAccessibleTray();
    if (QTest::currentTestFailed())
        return;

    // The chat reads as plain text, and the status line under it is there.
    QJsonArray nodes;
    QTRY_VERIFY_WITH_TIMEOUT(
        !nodeNamed(nodes = accessible(QStringLiteral("tree")).toArray(), "label", "How are we doing?").isEmpty(),
        10'000);
    const QJsonObject answer = nodeNamed(nodes, "label", "Visibility rose to 42% & fell at noon");
    QVERIFY2(!answer.isEmpty(), QJsonDocument(nodes).toJson().constData());
    QVERIFY(!answer["text"].toString().contains('*'));
    QVERIFY(!answer["text"].toString().contains("&amp;"));
    QStringList labels;
    for (const QJsonValue &node : nodes) {
        if (node["role"] == "label")
            labels.append(node["name"].toString());
    }
    // No local model server runs here: the status says so.
    QVERIFY2(labels.filter(QRegularExpression("^Model unavailable: .+")).size() == 1, qPrintable(labels.join(" | ")));

    // Settings: tabs as page tabs, the theme's choice checked.
    pressKeys({"key", "ctrl+comma"});
    QTRY_VERIFY_WITH_TIMEOUT(
        !nodeNamed(nodes = accessible(QStringLiteral("tree")).toArray(), "page tab", "General").isEmpty(), 10'000);
    QVERIFY(statesOf(nodeNamed(nodes, "page tab", "General")).contains("selected"));
    QVERIFY(!statesOf(nodeNamed(nodes, "page tab", "Routines")).contains("selected"));
    QVERIFY(!nodeNamed(nodes, "page tab", "Peec AI").isEmpty());
    QVERIFY(statesOf(nodeNamed(nodes, "radio button", "System")).contains("checked"));
    QVERIFY(!statesOf(nodeNamed(nodes, "radio button", "Dark")).contains("checked"));
    QVERIFY(!nodeNamed(nodes, "radio button", "Light").isEmpty());

    // The key field, once Anthropic is chosen, has its name, takes the typed key, and never gives it back.
    QCOMPARE(accessible(QStringLiteral("focus"), QStringLiteral("Provider")), QJsonValue(true));
    pressKeys({"key", "space", "Down", "Return"});
    QTRY_VERIFY_WITH_TIMEOUT(
        !nodeNamed(accessible(QStringLiteral("tree")).toArray(), "text", "Anthropic API key").isEmpty(), 10'000);
    QCOMPARE(accessible(QStringLiteral("focus"), QStringLiteral("Anthropic API key")), QJsonValue(true));
    QTRY_VERIFY_WITH_TIMEOUT(
        statesOf(nodeNamed(nodes = accessible(QStringLiteral("tree")).toArray(), "text", "Anthropic API key"))
            .contains("focused"),
        10'000);
    pressKeys({"type", "--delay", "20", "sk-ant-typed-in-secret"});
    nodes = accessible(QStringLiteral("tree")).toArray();
    QVERIFY2(!QJsonDocument(nodes).toJson().contains("typed-in-secret"), "the key is readable over AT-SPI");
    QCOMPARE(nodeNamed(nodes, "text", "Anthropic API key")["text"].toString(), QString());

    // A routine row says how its last run went.
    QCOMPARE(accessible(QStringLiteral("focus"), QStringLiteral("Routines")), QJsonValue(true));
    pressKeys({"key", "space"});
    QTRY_VERIFY_WITH_TIMEOUT(
        !nodeNamed(nodes = accessible(QStringLiteral("tree")).toArray(), "push button", "Acme daily").isEmpty(),
        10'000);
    QVERIFY2(nodeNamed(nodes, "push button", "Acme daily")["description"].toString().contains("Last run failed"),
             QJsonDocument(nodeNamed(nodes, "push button", "Acme daily")).toJson().constData());
    QVERIFY(statesOf(nodeNamed(nodes, "page tab", "Routines")).contains("selected"));
}

// The tray and the command line share the connection: a sign-in or sign-out
// in a terminal shows in the open popover at once, and so does a grant that
// Peec AI revoked.
void TestShell::connectionFromTheTerminalReachesTheTray()
{
    requireUserTools();
    QString why;
    VANTOREL_REQUIRE_PEER(test::PeecPeer::available(&why), why);
    test::PeecPeer peer;
    QVERIFY(peer.start());
    // Both processes keep their tokens in the session's Secret Service.
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_KEYCHAIN"), QString());
    signInThrough(peer);
    QCOMPARE(runVantorel({QStringLiteral("disconnect")}), 0); // tokens another test left behind

    showPopoverOfAccessibleTray();
    if (QTest::currentTestFailed())
        return;
    // What a screen reader finds in the popover: "role:name[:description]" of every object.
    const auto shown = [this] {
        QStringList out;
        for (const QJsonValue &node : accessible(QStringLiteral("tree")).toArray()) {
            const QString description = node["description"].toString();
            out << node["role"].toString() + QLatin1Char(':') + node["name"].toString() +
                       (description.isEmpty() ? QString() : QLatin1Char(':') + description);
        }
        return out;
    };
    QTRY_VERIFY_WITH_TIMEOUT(shown().contains(QStringLiteral("push button:Click to connect")), 10'000);

    const QStringList data{QStringLiteral("progress bar:Visibility:42%, +2.0pp"),
                           QStringLiteral("progress bar:Share of Voice:31%, -2.0pp")};
    const auto showsData = [&] {
        const QStringList nodes = shown();
        return std::all_of(data.cbegin(), data.cend(), [&](const QString &n) { return nodes.contains(n); }) &&
               nodes.contains(QStringLiteral("push button:Acme Analytics")) &&
               std::any_of(nodes.cbegin(), nodes.cend(), [](const QString &n) {
                   return n.contains(QLatin1String("Publish a comparison page: Acme vs Northwind"));
               });
    };
    QCOMPARE(runVantorel({QStringLiteral("connect")}), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(showsData(), qPrintable(shown().join(QLatin1Char('\n'))), 2000);
    QVERIFY(shown().contains(QStringLiteral("label:Peec AI")));
    QCOMPARE(QJsonDocument::fromJson(peer.get(QStringLiteral("/test/stats"))).object().value("authorizations").toInt(),
             1);

    // Another project chosen in the terminal: the open popover switches to it and its figures.
    QCOMPARE(runVantorel({"settings", "set", "peec.selected_project_id", "or_borealis"}), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(shown().contains(QStringLiteral("push button:Borealis Coffee")) &&
                                  shown().contains(QStringLiteral("progress bar:Visibility:55%, -6.0pp")),
                              qPrintable(shown().join(QLatin1Char('\n'))), 2000);
    QCOMPARE(runVantorel({"settings", "set", "peec.selected_project_id", "or_acme"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(showsData(), 2000);

    QCOMPARE(runVantorel({QStringLiteral("disconnect")}), 0);
    QTRY_VERIFY2_WITH_TIMEOUT(shown().contains(QStringLiteral("push button:Click to connect")) && !showsData(),
                              qPrintable(shown().join(QLatin1Char('\n'))), 2000);

    // Signed in again, then the grant is revoked: the next fetch says so plainly.
    QCOMPARE(runVantorel({QStringLiteral("connect")}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(showsData(), 2000);
    peer.post(QStringLiteral("/test/revoke?refresh=1"));
    pressKeys({"key", "Escape"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 5000);
    QCOMPARE(runVantorel({}), 0); // opened again: it fetches
    QTRY_VERIFY2_WITH_TIMEOUT(shown().contains(QStringLiteral("label:Peec AI signed you out. Connect again.")) &&
                                  shown().contains(QStringLiteral("push button:Click to connect")) && !showsData(),
                              qPrintable(shown().join(QLatin1Char('\n'))), 5000);

    // A command that meets the refusal tells the open popover.
    QCOMPARE(runVantorel({QStringLiteral("connect")}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(showsData(), 2000);
    peer.post(QStringLiteral("/test/revoke?refresh=1"));
    QCOMPARE(runVantorel({QStringLiteral("projects")}), 1);
    QTRY_VERIFY2_WITH_TIMEOUT(!showsData(), qPrintable(shown().join(QLatin1Char('\n'))), 2000);
    QCOMPARE(trayRequest("peec status"), QByteArray(R"({"connected":false,"connecting":false,"ok":true})"));

    QProcess status;
    status.setProcessEnvironment(environment());
    status.start(QStringLiteral(VANTOREL_BINARY), {QStringLiteral("status")});
    QVERIFY(status.waitForFinished(20'000));
    QVERIFY2(status.readAllStandardOutput().contains("Peec AI: not connected"), "status claims a connection");
}

// "Click to connect" in the open popover: the browser does not take the
// popover away here, so the data comes into it without reopening.
void TestShell::signInFromThePopoverLoadsItsData()
{
    requireUserTools();
    QString why;
    VANTOREL_REQUIRE_PEER(test::PeecPeer::available(&why), why);
    test::PeecPeer peer;
    QVERIFY(peer.start());
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_KEYCHAIN"), QString());
    signInThrough(peer);
    QCOMPARE(runVantorel({QStringLiteral("disconnect")}), 0); // tokens another test left behind

    showPopoverOfAccessibleTray();
    if (QTest::currentTestFailed())
        return;
    QJsonArray nodes;
    QTRY_VERIFY_WITH_TIMEOUT(
        !nodeNamed(nodes = accessible(QStringLiteral("tree")).toArray(), "push button", "Click to connect").isEmpty(),
        10'000);
    const QJsonArray box = nodeNamed(nodes, "push button", "Click to connect")["extents"].toArray();
    QCOMPARE(box.size(), 4);
    pressKeys({"mousemove", "--sync", QString::number(box[0].toInt() + box[2].toInt() / 2),
               QString::number(box[1].toInt() + box[3].toInt() / 2), "click", "1"});

    const auto showsData = [&] {
        nodes = accessible(QStringLiteral("tree")).toArray();
        const auto description = [&](const char *name) {
            return nodeNamed(nodes, "progress bar", name)["description"].toString();
        };
        bool action = false;
        for (const QJsonValue &node : std::as_const(nodes))
            action = action ||
                     node["name"].toString().contains(QLatin1String("Publish a comparison page: Acme vs Northwind"));
        return description("Visibility") == QLatin1String("42%, +2.0pp") &&
               description("Share of Voice") == QLatin1String("31%, -2.0pp") &&
               !nodeNamed(nodes, "push button", "Acme Analytics").isEmpty() && action;
    };
    // The sign-in runs the stand-in browser; the data follows within 2 s of it.
    QTRY_VERIFY_WITH_TIMEOUT(
        QJsonDocument::fromJson(peer.get(QStringLiteral("/test/stats"))).object().value("authorizations").toInt() == 1,
        10'000);
    QTRY_VERIFY2_WITH_TIMEOUT(showsData(), QJsonDocument(nodes).toJson().constData(), 2000);
    QCOMPARE(popoverMapState(), QStringLiteral("shown"));
    QVERIFY(!nodeNamed(nodes, "label", "Peec AI").isEmpty());
}

// The stored tokens answer seconds after the popover is shown (a keyring
// slow at login): the open popover loads the data when they come.
void TestShell::popoverShownBeforeTheTokensAreReadLoadsThem()
{
    requireUserTools();
    QString why;
    VANTOREL_REQUIRE_PEER(test::PeecPeer::available(&why), why);
    test::PeecPeer peer;
    QVERIFY(peer.start());
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_KEYCHAIN"), QString());
    signInThrough(peer);
    QCOMPARE(runVantorel({QStringLiteral("connect")}), 0); // signed in before the tray starts
    const int delay = 3000;
    m_extraEnvironment.insert(QStringLiteral("VANTOREL_TEST_KEYCHAIN_DELAY_MS"), QString::number(delay));

    QElapsedTimer sinceStart;
    sinceStart.start();
    showPopoverOfAccessibleTray();
    if (QTest::currentTestFailed())
        return;
    QJsonArray nodes;
    const auto showsData = [&] {
        nodes = accessible(QStringLiteral("tree")).toArray();
        return nodeNamed(nodes, "progress bar", "Visibility")["description"].toString() ==
                   QLatin1String("42%, +2.0pp") &&
               !nodeNamed(nodes, "push button", "Acme Analytics").isEmpty();
    };
    const bool early = !showsData();
    if (sinceStart.elapsed() > delay - 500)
        QSKIP("the tray took longer to show than the keychain's delay");
    QVERIFY2(early, "the data came before the keychain answered");
    QTRY_VERIFY2_WITH_TIMEOUT(showsData(), QJsonDocument(nodes).toJson().constData(), delay + 2000);
    QCOMPARE(popoverMapState(), QStringLiteral("shown"));
    QCOMPARE(QJsonDocument::fromJson(peer.get(QStringLiteral("/test/stats"))).object().value("authorizations").toInt(),
             1);
}

// A 2,000-message thread of uneven bubbles, the chat of the selected project:
// the popover's first show lands on its last message, and a sent question,
// its answer and the status line under them stay in view.
void TestShell::longThreadOpensAtItsEnd()
{
    requireUserTools();
    const int count = 2000;
    {
        const auto store = openModelStore(m_home->filePath(QStringLiteral("data/Vantorel/store.sqlite")));
        const QDateTime at = QDateTime::currentDateTime().addDays(-3);
        auto *thread = new ChatThread(QStringLiteral("or_acme"), at);
        store->insert(thread);
        for (int i = 0; i < count; ++i) {
            const QString text = QStringLiteral("Message %1 ").arg(i) +
                                 QStringLiteral("lorem ipsum dolor ").repeated(i % 7 == 3 ? 30 : 1 + i % 4);
            new ChatMessage(i % 2 ? ChatMessage::Role::Assistant : ChatMessage::Role::User, text, thread,
                            at.addSecs(i));
        }
        store->save();
    }
    QCOMPARE(runVantorel({"settings", "set", "peec.selected_project_id", "or_acme"}), 0);
    // No key is stored: a question is answered with an error at once.
    QCOMPARE(runVantorel({"settings", "set", "llm.provider", "anthropic"}), 0);
    showPopoverOfAccessibleTray();
    if (QTest::currentTestFailed())
        return;

    // Between the "Clear" row and the question field, on screen.
    const auto shownWhole = [](const QJsonArray &nodes, const QJsonObject &node) {
        const QJsonArray box = node["extents"].toArray();
        const QJsonArray top = nodeNamed(nodes, "push button", "Clear")["extents"].toArray();
        const QJsonArray field = nodeNamed(nodes, "text", "Question")["extents"].toArray();
        if (box.size() != 4 || top.size() != 4 || field.size() != 4)
            return false;
        return box[1].toInt() >= top[1].toInt() + top[3].toInt() && box[1].toInt() + box[3].toInt() <= field[1].toInt();
    };
    // Top to bottom as drawn (the tree's order is not the list's).
    const auto labels = [](const QJsonArray &nodes) {
        QList<QJsonObject> found;
        for (const QJsonValue &node : nodes) {
            if (node["role"] == "label" && node["states"].toArray().contains("showing"))
                found.append(node.toObject());
        }
        std::stable_sort(found.begin(), found.end(), [](const QJsonObject &a, const QJsonObject &b) {
            return a["extents"].toArray()[1].toInt() < b["extents"].toArray()[1].toInt();
        });
        return found;
    };
    const QString last = QStringLiteral("Message %1 ").arg(count - 1);
    QJsonArray nodes;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            nodes = accessible(QStringLiteral("tree")).toArray();
            for (const QJsonObject &label : labels(nodes)) {
                if (label["name"].toString().startsWith(last))
                    return shownWhole(nodes, label);
            }
            return false;
        }(),
        15'000);

    pressKeys({"type", "--delay", "20", "And now?"});
    pressKeys({"key", "Return"});
    // The question, its answer and the status line under them, all in view.
    const auto sentInView = [&] {
        nodes = accessible(QStringLiteral("tree")).toArray();
        const QList<QJsonObject> shown = labels(nodes);
        qsizetype question = -1;
        for (qsizetype i = 0; i < shown.size(); ++i) {
            if (shown[i]["name"].toString() == QLatin1String("And now?"))
                question = i;
        }
        if (question < 0 || shown.size() < question + 3)
            return false;
        return shownWhole(nodes, shown[question]) && shownWhole(nodes, shown[question + 1]) &&
               shownWhole(nodes, shown.constLast()) && !shown.constLast()["name"].toString().isEmpty();
    };
    QDeadlineTimer deadline(15'000);
    bool inView = false;
    while (!(inView = sentInView()) && !deadline.hasExpired())
        QTest::qWait(200);
    QStringList seen;
    for (const QJsonObject &label : labels(nodes)) {
        const QJsonArray box = label["extents"].toArray();
        seen.append(
            QStringLiteral("%1 @%2+%3").arg(label["name"].toString().left(30)).arg(box[1].toInt()).arg(box[3].toInt()));
    }
    QVERIFY2(inView, qPrintable(seen.join(" | ")));
}

QTEST_GUILESS_MAIN(TestShell)
#include "test_shell.moc"

// A routine run by the tray posts its brief; the notification server's click
// hands back a token, and the popover comes to the front with it.
void TestShell::clickOnABriefRaisesThePopover()
{
    QString why;
    VANTOREL_REQUIRE_PEER(BriefOnTheDesktop::available(&why), why);
    VANTOREL_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("xprop")).isEmpty() &&
                              !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
                          QStringLiteral("xprop or xdotool is missing (scripts/install-deps --test installs them)"));
    BriefOnTheDesktop brief(this);
    QVERIFY(brief.prepare());
    QProcess *tray = startTray({"--hidden"});
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("hidden"), 15'000);
    brief.runAndClick(QStringLiteral("token-brief_TIME4242"));
    if (QTest::currentTestFailed())
        return;
    QTRY_COMPARE_WITH_TIMEOUT(popoverMapState(), QStringLiteral("shown"), 10'000);
    QCOMPARE(trayState().value("raisedWith").toString(), QStringLiteral("startup-id"));
    // The window manager finds the token on the popover.
    QByteArray ids;
    QCOMPARE(xtool(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--name", "^Vantorel$"}, &ids), 0);
    QByteArray property;
    QCOMPARE(xtool(QStringLiteral("xprop"),
                   {"-id", QString::fromLatin1(ids.split('\n').constFirst().trimmed()), "_NET_STARTUP_ID"}, &property),
             0);
    QVERIFY2(property.contains("\"token-brief_TIME4242\""), property.constData());
    QCOMPARE(tray->state(), QProcess::Running);
}
