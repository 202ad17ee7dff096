#include "app/shell/shell.h"

#include "app/shell/global_shortcut.h"
#include "app/shell/layer_shell/layer_surface_request.h"
#include "app/shell/popover_placement.h"
#include "app/shell/status_notifier_item.h"
#include "app/shell/window_lifecycle.h"
#include "app/shell/x11_startup_id.h"

#include "model/app_context.h"
#include "platform/app_id.h"
#include "platform/desktop/mimeapps.h"
#include "platform/desktop/url_scheme_handler.h"
#include "platform/instance/local_channel.h"
#include "platform/instance/tray_instance.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaProperty>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

namespace vantorel {
namespace {

const QString &kShellCategory = LogCategory::App;
// Reopened soon after, a window is still there; later it is built again.
constexpr std::chrono::seconds kReleaseAfter(10);

} // namespace

Shell::Shell(AppContext &context, QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_windows(std::make_unique<WindowLifecycle>(QUrl(QStringLiteral("qrc:/Vantorel/qml/")), kReleaseAfter))
{
}

void Shell::addRequestHandler(const QByteArray &request, RequestHandler handler)
{
    // A second handler for the same request replaces the first. "show" and "popover" are answered
    // before this table is consulted, so handlers under those names are not reached.
    m_requestHandlers.insert(request, std::move(handler));
}

void Shell::addArgumentHandler(const QByteArray &name, ArgumentHandler handler)
{
    m_argumentHandlers.insert(name, std::move(handler));
}

void Shell::addAsyncArgumentHandler(const QByteArray &name, AsyncArgumentHandler handler)
{
    m_asyncHandlers.insert(name, std::move(handler));
}

Shell::~Shell() = default;

bool Shell::start(QString *error)
{
    const auto answerNow = [this](const QByteArray &request) {
        if (request == "show" || request.startsWith("show ")) {
            // The launcher's token, when it was given one; anything else is not a token.
            const QByteArray token = request.mid(5);
            const bool plain = token.size() <= 200 &&
                               std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; });
            QTimer::singleShot(0, this,
                               [this, token = plain ? QString::fromLatin1(token) : QString()] { raisePopover(token); });
            return QByteArrayLiteral("ok");
        }
        if (request == "popover")
            return popoverVisible() ? QByteArrayLiteral("shown") : QByteArrayLiteral("hidden");
        if (request == "state")
            return stateJson();
        if (request == "shortcut")
            return shortcutText().toUtf8();
        if (const auto handler = m_requestHandlers.value(request))
            return handler();
        if (const qsizetype space = request.indexOf(' '); space > 0) {
            if (const auto handler = m_argumentHandlers.value(request.left(space)))
                return handler(request.mid(space + 1));
        }
        return QByteArrayLiteral("unknown");
    };
    m_instanceServer = std::make_unique<LocalChannelServer>(
        trayChannelName(), LocalChannelServer::DeferredHandler([this, answerNow](const QByteArray &request,
                                                                                 LocalChannelServer::Answer answer) {
            const qsizetype space = request.indexOf(' ');
            const AsyncArgumentHandler handler =
                space > 0 ? m_asyncHandlers.value(request.left(space)) : AsyncArgumentHandler();
            if (!handler) {
                answer(answerNow(request));
                return;
            }
            [](AsyncArgumentHandler handler, QByteArray argument, LocalChannelServer::Answer answer) -> QCoro::Task<> {
                answer(co_await handler(std::move(argument)));
            }(handler, request.mid(space + 1), std::move(answer));
        }));
    if (!m_instanceServer->listen()) {
        if (error)
            *error = m_instanceServer->errorString();
        return false;
    }

    m_tray = std::make_unique<StatusNotifierItem>(QString::fromLatin1(kAppId), QStringLiteral("Vantorel"));
    updateTrayIcon();
    connect(&m_context.settings(), &Settings::trayIconChanged, this, &Shell::updateTrayIcon);
    connect(m_tray.get(), &StatusNotifierItem::activated, this, [this](QPoint position) {
        m_trayClick = position;
        togglePopover();
    });
    // Some panels never deliver a plain click; the menu reaches the same commands.
    m_tray->setMenu({
        {QStringLiteral("Show Vantorel"), [this] { showPopover(); }},
        {QStringLiteral("Settings…"), [this] { showSettings(); }},
        {QString(), {}},
        {QStringLiteral("Quit Vantorel"), [this] { quit(); }},
    });
    connect(m_tray.get(), &StatusNotifierItem::registeredChanged, this, [this](bool registered) {
        // Said once, and again only when a panel that had the icon goes away.
        if (!registered && (m_trayAvailable || !m_trayReported))
            logInfo(kShellCategory,
                    QStringLiteral("no system tray available: the popover is reached by running vantorel again"));
        if (!registered && !m_trayReported)
            showForMissingTray();
        m_trayReported = true;
        if (std::exchange(m_trayAvailable, registered) != registered)
            Q_EMIT trayAvailableChanged();
    });
    m_shortcut = std::make_unique<GlobalShortcut>(QDBusConnection::sessionBus());
    connect(m_shortcut.get(), &GlobalShortcut::changed, this, &Shell::shortcutChanged);
    connect(m_shortcut.get(), &GlobalShortcut::activated, this, &Shell::raisePopover);
    m_shortcut->start();
    if (!m_tray->show()) {
        logInfo(kShellCategory, QStringLiteral("no session bus: the popover is reached by running vantorel again"));
        showForMissingTray();
    }
    return true;
}

void Shell::showForMissingTray()
{
    // Opened by the user with nothing to click: without this they would see nothing at all.
    if (m_startsHidden)
        return;
    m_trayNotice = QStringLiteral("This desktop shows no tray icon for Vantorel. To open it again, start "
                                  "Vantorel from the application menu or bind a key to \u201cvantorel\u201d. "
                                  "For an icon, turn on your desktop\u2019s status-icon extension (on GNOME: "
                                  "AppIndicator and KStatusNotifierItem Support).");
    Q_EMIT trayNoticeChanged();
    showPopover();
}

QByteArray Shell::stateJson() const
{
    const QJsonObject state{
        {QStringLiteral("popover"), popoverVisible() ? QStringLiteral("shown") : QStringLiteral("hidden")},
        {QStringLiteral("platform"), QGuiApplication::platformName()},
        {QStringLiteral("trayAvailable"), m_trayAvailable},
        {QStringLiteral("trayNotice"), m_trayNotice},
        {QStringLiteral("raisedWith"), m_raisedWith},
        {QStringLiteral("shortcut"),
         m_shortcut && m_shortcut->state() == GlobalShortcut::State::Bound ? m_shortcut->trigger() : QString()},
    };
    return QJsonDocument(state).toJson(QJsonDocument::Compact);
}

QQuickWindow *Shell::popoverWindow()
{
    if (!m_popover) {
        m_popover = m_windows->window(QStringLiteral("Popover.qml"), QStringLiteral("popover"));
        if (!m_popover) {
            logError(kShellCategory, QStringLiteral("the popover could not be loaded"));
            return nullptr;
        }
        connect(m_popover, &QWindow::visibleChanged, this, &Shell::popoverVisibleChanged);
        // It grows while a conversation is shown: placed again, so its far edge stays on the screen.
        if (const QMetaProperty height =
                m_popover->metaObject()->property(m_popover->metaObject()->indexOfProperty("preferredHeight"));
            height.hasNotifySignal()) {
            connect(m_popover, height.notifySignal(), this,
                    metaObject()->method(metaObject()->indexOfMethod("placeShownPopover()")));
        }
        // The notice is said once: the popover it was shown in closes, and it goes.
        connect(m_popover, &QWindow::visibleChanged, this, [this](bool visible) {
            if (!visible && !m_trayNotice.isEmpty()) {
                m_trayNotice.clear();
                Q_EMIT trayNoticeChanged();
            }
        });
    }
    return m_popover;
}

void Shell::updateTrayIcon()
{
    if (!m_tray)
        return;
    const QString shade = m_context.settings().trayIcon();
    if (shade == QLatin1String("automatic")) {
        // Panels that draw named icons recolour the symbolic one to their own
        // text colour; the others get a light glyph outlined in dark.
        const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/icons");
        const bool buildTree = QFileInfo::exists(beside + QStringLiteral("/app.vantorel.Vantorel-symbolic.svg"));
        m_tray->setIcon(QStringLiteral("app.vantorel.Vantorel-symbolic"), buildTree ? beside : QString(),
                        QIcon(QStringLiteral(":/icons/menubar-icon-outlined.svg")));
        return;
    }
    // The user's choice stands: no name that a panel would recolour.
    m_tray->setIcon(QString(), QString(),
                    QIcon(shade == QLatin1String("light") ? QStringLiteral(":/icons/menubar-icon-light.svg")
                                                          : QStringLiteral(":/icons/menubar-icon-dark.svg")));
}

bool Shell::popoverVisible() const { return m_popover && m_popover->isVisible(); }

namespace {

// Panels report clicks in device pixels; Qt places windows in each screen's
// logical pixels, which differ from them under a scale factor.
QScreen *screenAtDevicePoint(QPoint point, QPoint *logical)
{
    const QList<QScreen *> screens = QGuiApplication::screens();
    for (QScreen *screen : screens) {
        const QRect geometry = screen->geometry();
        const qreal ratio = screen->devicePixelRatio();
        if (QRect(geometry.topLeft(), geometry.size() * ratio).contains(point)) {
            *logical = geometry.topLeft() + (point - geometry.topLeft()) / ratio;
            return screen;
        }
    }
    return nullptr;
}

// A window that would not fit its screen's available area (a small screen,
// a large scale factor) is shrunk and kept inside it; its content scrolls.
void fitIntoAvailableArea(QWindow *window)
{
    QScreen *screen = window->screen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    const QMargins frame = window->frameMargins();
    const QSize size = fittedWindowSize(window->size(), available, frame);
    window->setMinimumSize(window->minimumSize().boundedTo(size));
    if (size != window->size())
        window->resize(size);
    const QRect outer = window->frameGeometry();
    const QPoint inside(
        std::clamp(outer.left(), available.left(), std::max(available.left(), available.right() + 1 - outer.width())),
        std::clamp(outer.top(), available.top(), std::max(available.top(), available.bottom() + 1 - outer.height())));
    if (inside != outer.topLeft())
        window->setFramePosition(inside);
}

} // namespace

void Shell::movePopoverBesideIcon()
{
    if (!m_popover)
        return;
    const int preferredHeight = m_popover->property("preferredHeight").toInt();
    const QSize preferred(m_popover->width(), preferredHeight > 0 ? preferredHeight : m_popover->height());
    std::optional<QPoint> icon;
    QScreen *screen = nullptr;
    if (!m_trayClick.isNull()) {
        QPoint logical;
        screen = screenAtDevicePoint(m_trayClick, &logical);
        if (screen)
            icon = logical;
    }
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen) {
        m_popover->resize(preferred);
        return;
    }
    const QRect rect = placePopover(preferred, icon, screen->geometry(), screen->availableGeometry());
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        // No Wayland client places its own window; where the layer shell is
        // offered, the compositor is told the edges instead (an xdg-shell
        // window ignores them).
        const EdgeAnchoring anchoring =
            anchorPopover(rect, panelEdge(icon, screen->geometry(), screen->availableGeometry()), screen->geometry());
        m_popover->setProperty(kLayerAnchorsProperty, int(anchoring.edges));
        m_popover->setProperty(kLayerMarginsProperty, QVariant::fromValue(anchoring.margins));
    }
    if (QScreen *target = QGuiApplication::screenAt(rect.center()))
        m_popover->setScreen(target);
    m_popover->setGeometry(rect);
}

void Shell::showPopover()
{
    if (!popoverWindow())
        return;
    movePopoverBesideIcon();
    m_popover->show();
    m_popover->raise();
    m_popover->requestActivate();
    Q_EMIT popoverShown();
}

QString Shell::shortcutText() const { return m_shortcut ? m_shortcut->description() : QString(); }

void Shell::raisePopover(const QString &activationToken)
{
    if (!popoverWindow())
        return;
    if (!activationToken.isEmpty()) {
        const QString platform = QGuiApplication::platformName();
        if (platform.startsWith(QLatin1String("wayland"))) {
            // Qt's xdg-shell hands this token to the compositor at the next activation request.
            qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
            m_raisedWith = QStringLiteral("xdg-activation");
        } else if (platform == QLatin1String("xcb")) {
            m_raisedWith =
                setX11StartupId(m_popover, activationToken.toUtf8()) ? QStringLiteral("startup-id") : QString();
        }
    }
    showPopover();
    // Used or not (a compositor without xdg-activation), it must not reach a browser started later.
    qunsetenv("XDG_ACTIVATION_TOKEN");
}

void Shell::hidePopover()
{
    if (m_popover)
        m_popover->hide();
}

void Shell::togglePopover()
{
    if (popoverVisible())
        hidePopover();
    else
        showPopover();
}

void Shell::showSettings()
{
    if (!m_settings) {
        m_settings = m_windows->window(QStringLiteral("SettingsWindow.qml"), QStringLiteral("settingsWindow"));
        if (!m_settings)
            return;
        // Built hidden, the routine editor with it: each is fitted whenever it shows.
        fitWhenShown(m_settings);
        if (auto *sheet = m_settings->findChild<QQuickWindow *>(QStringLiteral("routineEditorWindow")))
            fitWhenShown(sheet);
    }
    hidePopover();
    m_settings->show();
    m_settings->raise();
    m_settings->requestActivate();
}

void Shell::placeShownPopover()
{
    if (popoverVisible())
        movePopoverBesideIcon();
}

void Shell::fitWhenShown(QWindow *window)
{
    connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
        if (visible)
            fitIntoAvailableArea(window);
    });
}

void Shell::quit() { QCoreApplication::quit(); }

void registerUrlSchemeHandler()
{
    const QString packageId = QLatin1String(kAppId) + QStringLiteral(".desktop");
    // A tray run from a build tree registers under an id of its own, hidden
    // from menus: it neither hides the installed entry nor is left behind
    // under the package's name after a purge.
    const bool buildTree = QCoreApplication::applicationFilePath() != QLatin1String(VANTOREL_TRAY_INSTALL_PATH);
    const QString desktopId = buildTree ? QLatin1String(kAppId) + QStringLiteral(".BuildTree.desktop") : packageId;
    const QString mimeType = QStringLiteral("x-scheme-handler/vantorel");
    // An installed package registers the handler system-wide: the user's list
    // stays untouched (its `vantorel` hands a link to whichever tray waits).
    if (systemNamesUrlHandler(QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation),
                              QStringLiteral("vantorel"), packageId))
        return;

    // An installed desktop entry is found in the data dirs; otherwise write a
    // user one that points at this executable.
    if (QStandardPaths::locate(QStandardPaths::ApplicationsLocation, desktopId).isEmpty()) {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        QDir().mkpath(dir);
        QFile entry(dir + QLatin1Char('/') + desktopId);
        QFile bundled(QStringLiteral(":/desktop/") + packageId);
        if (bundled.open(QIODevice::ReadOnly) && entry.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            QByteArray text = bundled.readAll();
            // Links go to the command line beside this executable, which hands them over.
            const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/vantorel");
            const QByteArray program = QFileInfo(beside).isExecutable() ? beside.toUtf8() : QByteArray("vantorel");
            // Desktop-entry Exec quoting: the path in double quotes, with \, ", ` and $ escaped.
            QByteArray quoted = program;
            quoted.replace("\\", "\\\\\\\\");
            for (const char c : {'"', '`', '$'})
                quoted.replace(QByteArray(1, c), QByteArray("\\\\") + c);
            text.replace("Exec=vantorel %u", "Exec=\"" + quoted + "\" %u");
            if (buildTree)
                text.replace("\nName=Vantorel\n", "\nName=Vantorel (build tree)\nNoDisplay=true\n");
            entry.write(text);
        }
    }

    if (setDefaultHandlerIfUnset(userMimeAppsListPath(), mimeType, desktopId) == MimeDefault::Added)
        logInfo(kShellCategory, QStringLiteral("registered as the handler of vantorel: links"));
}

} // namespace vantorel
