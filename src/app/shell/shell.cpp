#include "app/shell/shell.h"

#include "app/shell/status_notifier_item.h"
#include "app/shell/window_lifecycle.h"

#include "platform/app_id.h"
#include "platform/desktop/url_scheme_handler.h"
#include "platform/desktop/mimeapps.h"
#include "platform/instance/local_channel.h"
#include "platform/instance/tray_instance.h"
#include "platform/log/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QPalette>
#include <QQuickWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

namespace vantorel {
namespace {

const QString &kShellCategory = LogCategory::App;
// Reopened soon after, a window is still there; later it is built again.
constexpr std::chrono::seconds kReleaseAfter(10);

} // namespace

Shell::Shell(AppContext &context, QObject *parent)
    : QObject(parent)
    , m_context(context)
    , m_windows(std::make_unique<WindowLifecycle>(kReleaseAfter))
{
}

void Shell::addRequestHandler(const QByteArray &request, RequestHandler handler)
{
    m_requestHandlers.insert(request, std::move(handler));
}

void Shell::addArgumentHandler(const QByteArray &name, ArgumentHandler handler)
{
    m_argumentHandlers.insert(name, std::move(handler));
}

Shell::~Shell() = default;

bool Shell::start(QString *error)
{
    m_instanceServer = std::make_unique<LocalChannelServer>(trayChannelName(), [this](const QByteArray &request) {
        if (request == "show") {
            QTimer::singleShot(0, this, &Shell::showPopover);
            return QByteArrayLiteral("ok");
        }
        if (request == "popover")
            return popoverVisible() ? QByteArrayLiteral("shown") : QByteArrayLiteral("hidden");
        if (const auto handler = m_requestHandlers.value(request))
            return handler();
        if (const qsizetype space = request.indexOf(' '); space > 0) {
            if (const auto handler = m_argumentHandlers.value(request.left(space)))
                return handler(request.mid(space + 1));
        }
        return QByteArrayLiteral("unknown");
    });
    if (!m_instanceServer->listen()) {
        if (error)
            *error = m_instanceServer->errorString();
        return false;
    }

    m_tray = std::make_unique<StatusNotifierItem>(QString::fromLatin1(kAppId), QStringLiteral("Vantorel"));
    updateTrayIcon();
    qApp->installEventFilter(this);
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
        m_trayReported = true;
        if (std::exchange(m_trayAvailable, registered) != registered)
            Q_EMIT trayAvailableChanged();
    });
    if (!m_tray->show())
        logInfo(kShellCategory,
                QStringLiteral("no session bus: the popover is reached by running vantorel again"));
    return true;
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
    }
    return m_popover;
}

void Shell::updateTrayIcon()
{
    if (!m_tray)
        return;
    // A light glyph on dark panels and a dark one on light panels.
    const bool darkPanel = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    m_tray->setIcon(QIcon(darkPanel ? QStringLiteral(":/icons/menubar-icon-light.svg")
                                    : QStringLiteral(":/icons/menubar-icon-dark.svg")));
}

bool Shell::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange)
        updateTrayIcon();
    return QObject::eventFilter(watched, event);
}

bool Shell::popoverVisible() const { return m_popover && m_popover->isVisible(); }

QRect Shell::popoverGeometry() const
{
    const QSize size = m_popover->size();
    // Panels report the click, not the icon's bounds: a small square around it.
    const QRect icon = m_trayClick.isNull() ? QRect() : QRect(m_trayClick - QPoint(12, 12), QSize(24, 24));
    QScreen *screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    constexpr int margin = 8;
    QPoint topLeft;
    if (icon.isValid() && !icon.isEmpty()) {
        // Below an icon in a top panel, above one in a bottom panel.
        const bool iconAtTop = icon.center().y() < available.center().y();
        topLeft.setX(icon.center().x() - size.width() / 2);
        topLeft.setY(iconAtTop ? icon.bottom() + margin : icon.top() - margin - size.height());
    } else {
        topLeft = QPoint(available.right() - margin - size.width(), available.top() + margin);
    }
    QRect rect(topLeft, size);
    rect.moveLeft(qBound(available.left(), rect.left(), available.right() - size.width()));
    rect.moveTop(qBound(available.top(), rect.top(), available.bottom() - size.height()));
    return rect;
}

void Shell::showPopover()
{
    if (!popoverWindow())
        return;
    m_popover->setGeometry(popoverGeometry());
    m_popover->show();
    m_popover->raise();
    m_popover->requestActivate();
    Q_EMIT popoverShown();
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
    if (!m_settings)
        m_settings = m_windows->window(QStringLiteral("SettingsWindow.qml"), QStringLiteral("settingsWindow"));
    if (!m_settings)
        return;
    hidePopover();
    m_settings->show();
    m_settings->raise();
    m_settings->requestActivate();
}

void Shell::quit() { QCoreApplication::quit(); }

void registerUrlSchemeHandler()
{
    const QString desktopId = QLatin1String(kAppId) + QStringLiteral(".desktop");
    const QString mimeType = QStringLiteral("x-scheme-handler/vantorel");
    // An installed package registers the handler system-wide: the user's list stays untouched.
    if (systemNamesUrlHandler(QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation),
                              QStringLiteral("vantorel"), desktopId))
        return;

    // An installed desktop entry is found in the data dirs; otherwise write a
    // user one that points at this executable.
    if (QStandardPaths::locate(QStandardPaths::ApplicationsLocation, desktopId).isEmpty()) {
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
        QDir().mkpath(dir);
        QFile entry(dir + QLatin1Char('/') + desktopId);
        QFile bundled(QStringLiteral(":/desktop/") + desktopId);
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
            entry.write(text);
        }
    }

    if (setDefaultHandlerIfUnset(userMimeAppsListPath(), mimeType, desktopId) == MimeDefault::Added)
        logInfo(kShellCategory, QStringLiteral("registered as the handler of vantorel: links"));
}

} // namespace vantorel
