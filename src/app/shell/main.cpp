// `vantorel-tray`: the tray application. Started by `vantorel` with no
// arguments (which execs it), by the desktop entry or at login.
#include "app/shell/popover_controller.h"
#include "app/shell/qml_singletons.h"
#include "app/shell/session_platform.h"
#include "app/shell/settings/general_settings_controller.h"
#include "app/shell/settings/peec_settings_controller.h"
#include "app/shell/settings/routines_settings_controller.h"
#include "app/shell/shell.h"
#include "app/shell/theme_controller.h"

#include "conversation/provider_factory.h"
#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "peec/peec_connection.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/settings/settings.h"

#include "model/app_context.h"
#include "model/store_requests.h"
#include "platform/app_id.h"
#include "platform/autostart/autostart.h"
#include "platform/error.h"
#include "platform/instance/tray_instance.h"
#include "platform/log/log.h"
#include "platform/notifications/dbus_notification_service.h"
#include "platform/power/system_resume.h"
#include "platform/store/store.h"
#include "routines/routine.h"
#include "routines/routine_listing.h"
#include "routines/routine_scheduler.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#ifdef VANTOREL_WAKEUP_PROBE
#include <QElapsedTimer>
#include <QHash>
#include <QQuickWindow>
#include <QTimerEvent>

#include <atomic>
#endif
#ifdef VANTOREL_SLOW_KEYCHAIN
#include <qcoro/qcorotimer.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The settings window's controllers live as long as the tray, so a reopened
// window finds the tools, projects and routines already loaded.
struct SettingsControllers {
    explicit SettingsControllers(vantorel::AppContext &context)
        : general(context.settings(), context.keychain(), context.store(), context.onDeviceModel(),
                  vantorel::Autostart::forLauncher(), context.anthropicEndpoint())
        , peec(context.oauth(), context.mcp(), context.policies())
        , routines(context.store(), context.oauth(), context.mcp(), context.scheduler(), context.clock())
    {
    }
    vantorel::GeneralSettingsController general;
    vantorel::PeecSettingsController peec;
    vantorel::RoutinesSettingsController routines;
};

int g_quitSignalPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_quitSignalPipe[1], &byte, 1);
}

// SIGTERM (logout, shutdown) and SIGINT quit through the event loop, so
// pending store changes are saved as on "Quit Vantorel".
void quitOnSignals(QObject *context)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_quitSignalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_quitSignalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] { QCoreApplication::quit(); });
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// A display that is set but cannot be opened (a stale DISPLAY over ssh, a
// compositor that went away) makes Qt abort with advice about reinstalling.
// While the application is built, the platform's messages are held back; if
// it fails, the first of them says why, in one line, and the exit is plain.
QtMessageHandler g_previousHandler = nullptr;
QByteArray g_platformReason;
QList<std::pair<QtMsgType, QString>> g_heldPlatformMessages;

void platformStartHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg) {
        const QByteArray display =
            qgetenv(qgetenv("QT_QPA_PLATFORM").startsWith("wayland") ? "WAYLAND_DISPLAY" : "DISPLAY");
        std::fprintf(stderr,
                     "vantorel: cannot open the graphical session at %s (%s); "
                     "the command line works without one: vantorel --help\n",
                     display.constData(),
                     g_platformReason.isEmpty() ? "no platform plugin could start" : g_platformReason.constData());
        ::_exit(1);
    }
    if (context.category && std::strncmp(context.category, "qt.qpa", 6) == 0) {
        if (g_platformReason.isEmpty())
            g_platformReason = message.left(200).toUtf8();
        g_heldPlatformMessages.append({type, message});
        return;
    }
    g_previousHandler(type, context, message);
}

#ifdef VANTOREL_SLOW_KEYCHAIN
// Test builds only: with VANTOREL_TEST_KEYCHAIN_DELAY_MS set, every read
// answers that late, as a keyring slow to unlock at login would.
class SlowKeychain final : public vantorel::KeychainBackend {
public:
    SlowKeychain(std::unique_ptr<vantorel::KeychainBackend> inner, int delay)
        : m_inner(std::move(inner))
        , m_delay(delay)
    {
    }
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const auto inner = m_inner; // the read may outlive this backend
        co_await QCoro::sleepFor(std::chrono::milliseconds(m_delay));
        co_return co_await inner->read(key);
    }
    QCoro::Task<void> save(QString key, QString value) override { return m_inner->save(key, value); }
    QCoro::Task<void> remove(QString key) override { return m_inner->remove(key); }

private:
    std::shared_ptr<vantorel::KeychainBackend> m_inner;
    int m_delay;
};
#endif

#ifdef VANTOREL_WAKEUP_PROBE
// Test builds only: what woke the tray since it was last asked (timer
// events and rendered frames), so a test can see that a waiting tray sleeps.
class WakeupProbe : public QObject {
public:
    WakeupProbe() { m_since.start(); }

    QByteArray takeReading()
    {
        QString busiest;
        int busiestCount = 0;
        int timers = 0;
        for (auto it = m_timers.cbegin(); it != m_timers.cend(); ++it) {
            timers += it.value();
            if (it.value() > busiestCount) {
                busiestCount = it.value();
                busiest = it.key();
            }
        }
        const QJsonObject reading{{QStringLiteral("ms"), double(m_since.restart())},
                                  {QStringLiteral("frames"), m_frames.exchange(0)},
                                  {QStringLiteral("timers"), timers},
                                  {QStringLiteral("busiest"), busiest},
                                  {QStringLiteral("busiestCount"), busiestCount}};
        m_timers.clear();
        return QJsonDocument(reading).toJson(QJsonDocument::Compact);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer) {
            const int id = static_cast<QTimerEvent *>(event)->timerId();
            ++m_timers[QStringLiteral("%1 #%2").arg(QLatin1String(watched->metaObject()->className())).arg(id)];
        } else if (event->type() == QEvent::Show) {
            if (auto *window = qobject_cast<QQuickWindow *>(watched); window && !window->property("_probed").toBool()) {
                window->setProperty("_probed", true);
                connect(
                    window, &QQuickWindow::frameSwapped, this, [this] { ++m_frames; }, Qt::DirectConnection);
            }
        }
        return false;
    }

private:
    QElapsedTimer m_since;
    QHash<QString, int> m_timers;
    std::atomic<int> m_frames = 0;
};
#endif

} // namespace

int main(int argc, char *argv[])
{
    const vantorel::PlatformChoice platform = vantorel::choosePlatform(vantorel::currentSessionEnvironment());
    if (platform.platform.isEmpty()) {
        std::fprintf(stderr, "vantorel: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                             "the command line works without one: vantorel --help\n");
        return 1;
    }
    // At login (`--hidden`) the popover stays hidden, whatever the panel.
    const bool startHidden = argc > 1 && std::strcmp(argv[1], "--hidden") == 0;
    // A second start shows the running instance's popover instead, also when
    // both start together: the claim comes before the store is opened.
    if (startHidden ? vantorel::askRunningInstance("popover").has_value() : vantorel::activateRunningInstance())
        return 0;
    if (!vantorel::claimTrayInstance()) {
        if (startHidden || vantorel::activateStartingInstance(15'000))
            return 0;
        std::fprintf(stderr, "vantorel: another Vantorel tray is starting but does not answer; try again in a "
                             "moment\n");
        return 1;
    }

    const QString platformNote =
        vantorel::applyPlatformChoice(platform, QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    g_previousHandler = qInstallMessageHandler(platformStartHandler);
    QGuiApplication app(argc, argv);
    qInstallMessageHandler(g_previousHandler);
    // Started after all: what was held back was only a warning.
    for (const auto &[type, message] : std::as_const(g_heldPlatformMessages))
        qt_message_output(type, QMessageLogContext(), message);
    g_heldPlatformMessages.clear();
    vantorel::setApplicationIdentity();
    QGuiApplication::setDesktopFileName(QString::fromLatin1(vantorel::kAppId));
    QGuiApplication::setQuitOnLastWindowClosed(false);
    quitOnSignals(&app);
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/app.vantorel.Vantorel.svg")));

    vantorel::AppContextOptions options;
    // A command line reading the store as the tray starts lets go within moments.
    options.storeLockWait = std::chrono::seconds(5);
    options.notifications = [] { return std::make_unique<vantorel::DBusNotificationService>(); };
#ifdef VANTOREL_SLOW_KEYCHAIN
    if (const int delay = qEnvironmentVariableIntValue("VANTOREL_TEST_KEYCHAIN_DELAY_MS"); delay > 0)
        options.keychain = std::make_unique<SlowKeychain>(vantorel::defaultKeychainBackend(), delay);
#endif
    vantorel::AppContext context(std::move(options));
    try {
        context.store();
    } catch (const vantorel::Error &error) {
        std::fprintf(stderr, "Could not open the store: %s\n", error.description().toUtf8().constData());
        return 1;
    }
    vantorel::logInfo(vantorel::LogCategory::App, QStringLiteral("%{public}s"), {platformNote});

    vantorel::Shell shell(context);
    // What QML reaches of the root: C++-owned singletons, built before any window loads.
    const vantorel::ProviderFactory &providers = context.providers();
    vantorel::PopoverController popover(context.settings(), context.oauth(), context.mcp(), context.approvals(),
                                        context.onDeviceModel(), context.store(), context.clock(),
                                        [&providers] { return providers.makeProvider(); });
    vantorel::ThemeController theme(context.settings());
    SettingsControllers settings(context);
    vantorel::provideQmlSingletons({&shell, &popover, &theme, &settings.general, &settings.peec, &settings.routines});
    // The running tray holds the store: `vantorel routines` asks it.
    shell.addRequestHandler("routines", [&context] {
        return QJsonDocument(
                   vantorel::routineListing(context.store(), vantorel::Calendar::current(), context.clock().now()))
            .toJson(QJsonDocument::Compact);
    });
    // Commands that change the store (`vantorel routines add`, `chat clear`...)
    // are done here, so the open windows follow at once.
    vantorel::StoreRequests storeRequests(context.store(), context.clock(), &context.scheduler());
    shell.addArgumentHandler(vantorel::kStoreRequestName, [&storeRequests](const QByteArray &argument) {
        const QJsonObject request = QJsonDocument::fromJson(argument).object();
        return QJsonDocument(storeRequests.handle(request)).toJson(QJsonDocument::Compact);
    });
#ifdef VANTOREL_WAKEUP_PROBE
    WakeupProbe probe;
    app.installEventFilter(&probe);
    shell.addRequestHandler("wakeups", [&probe] { return probe.takeReading(); });
#endif
    // `vantorel settings set|unset` and `policy set`, checked by the command
    // line, are applied here, so every window follows at once.
    shell.addArgumentHandler("settings", [&context](const QByteArray &argument) {
        const QJsonObject change = QJsonDocument::fromJson(argument).object();
        const QString set = change.value(QLatin1String("set")).toString();
        const QString unset = change.value(QLatin1String("unset")).toString();
        const QString tool = change.value(QLatin1String("policy")).toString();
        const QString value = change.value(QLatin1String("value")).toString();
        const auto policy = vantorel::toolPolicyFromRaw(value);
        bool ok = true;
        if (vantorel::Settings::stringKeys().contains(set))
            context.settings().setString(set, value);
        else if (vantorel::Settings::stringKeys().contains(unset))
            context.settings().remove(unset);
        else if (!tool.isEmpty() && policy)
            context.policies().setPolicy(*policy, tool);
        else
            ok = false;
        return QJsonDocument(QJsonObject{{QStringLiteral("ok"), ok}}).toJson(QJsonDocument::Compact);
    });
    // `vantorel connect`, `disconnect` and `status` are done here while the
    // tray runs, so every window follows and a sign-in is never run twice.
    shell.addAsyncArgumentHandler(
        vantorel::kConnectionRequestName, [&context](QByteArray argument) -> QCoro::Task<QByteArray> {
            const QJsonObject answer =
                co_await vantorel::answerConnectionRequest(context.oauth(), context.mcp(), std::move(argument));
            co_return QJsonDocument(answer).toJson(QJsonDocument::Compact);
        });
    QString error;
    shell.setStartsHidden(startHidden);
    QObject::connect(&shell, &vantorel::Shell::shortcutChanged, &settings.general,
                     [&shell, &settings] { settings.general.setShortcutText(shell.shortcutText()); });
    if (!shell.start(&error)) {
        std::fprintf(stderr, "vantorel: %s\n", error.toUtf8().constData());
        return 1;
    }
    settings.general.setShortcutText(shell.shortcutText());
    // Entries written before --hidden existed would open the popover at every login.
    if (vantorel::Autostart::forLauncher().upgradeEarlierEntry())
        vantorel::logInfo(vantorel::LogCategory::App, QStringLiteral("the login entry now starts the tray hidden"));
    vantorel::registerUrlSchemeHandler();

    vantorel::RoutineScheduler &scheduler = context.scheduler();
    // A click on a brief brings the application to the front.
    QObject::connect(&scheduler, &vantorel::RoutineScheduler::activationRequested, &shell,
                     [&shell](const QString &activationToken) { shell.raisePopover(activationToken); });
    // The timer keeps the schedule; waking from sleep catches up at once
    // instead of up to a minute late.
    vantorel::onSystemResume(QDBusConnection::systemBus(), &scheduler, [&scheduler] { scheduler.tick(); });
    scheduler.start();
    return app.exec();
}
