#pragma once
// The tray application: tray icon, popover and settings windows, the
// single-instance channel, and the desktop integration done at start.
#include <QHash>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>

#include <memory>
#include <optional>

class QQuickWindow;
class QWindow;

namespace vantorel {

class AppContext;
class GlobalShortcut;
class LocalChannelServer;
class StatusNotifierItem;
class WindowLifecycle;

class Shell : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool popoverVisible READ popoverVisible NOTIFY popoverVisibleChanged)
    Q_PROPERTY(bool trayAvailable READ trayAvailable NOTIFY trayAvailableChanged)
    // Said in the popover the tray shows at a launch with no tray host: how
    // to reach it again and how to get an icon. Empty otherwise.
    Q_PROPERTY(QString trayNotice READ trayNotice NOTIFY trayNoticeChanged)

public:
    explicit Shell(AppContext &context, QObject *parent = nullptr);
    ~Shell() override;

    // Listens for other instances and offers the tray icon to the panel; the
    // windows are built when first shown.
    bool start(QString *error);
    // Started at login: the popover stays hidden even where no panel shows
    // the icon. Otherwise a start with no tray host shows it at once.
    void setStartsHidden(bool hidden) { m_startsHidden = hidden; }

    // Answers another vantorel process's one-line request (besides "show").
    using RequestHandler = std::function<QByteArray()>;
    void addRequestHandler(const QByteArray &request, RequestHandler handler);
    // Answers a request "NAME ARGUMENT" (one line; the argument is often JSON).
    using ArgumentHandler = std::function<QByteArray(const QByteArray &argument)>;
    void addArgumentHandler(const QByteArray &name, ArgumentHandler handler);
    // The same, answered when the task ends (a sign-in waits for the browser).
    using AsyncArgumentHandler = std::function<QCoro::Task<QByteArray>(QByteArray argument)>;
    void addAsyncArgumentHandler(const QByteArray &name, AsyncArgumentHandler handler);

    bool popoverVisible() const;
    bool trayAvailable() const { return m_trayAvailable; }
    QString trayNotice() const { return m_trayNotice; }
    QString shortcutText() const;

    Q_INVOKABLE void showPopover();
    // Shows the popover and brings it to the front with the token another
    // program handed over (a notification server, a launcher): on Wayland an
    // xdg-activation token, on X11 a startup id. Empty: as showPopover().
    void raisePopover(const QString &activationToken);
    Q_INVOKABLE void hidePopover();
    Q_INVOKABLE void togglePopover();
    Q_INVOKABLE void showSettings();
    Q_INVOKABLE void quit();

Q_SIGNALS:
    void popoverVisibleChanged();
    void popoverShown();
    void trayAvailableChanged();
    void trayNoticeChanged();
    void shortcutChanged();

private:
    QQuickWindow *popoverWindow();
    void updateTrayIcon();
    void movePopoverBesideIcon();
    Q_SLOT void placeShownPopover();
    void fitWhenShown(QWindow *window);
    void showForMissingTray();
    QByteArray stateJson() const;

    AppContext &m_context;
    std::unique_ptr<WindowLifecycle> m_windows;
    std::unique_ptr<LocalChannelServer> m_instanceServer;
    std::unique_ptr<StatusNotifierItem> m_tray;
    std::unique_ptr<GlobalShortcut> m_shortcut;
    // Where the icon was last clicked (null until then): the popover opens beside it.
    QPoint m_trayClick;
    QPointer<QQuickWindow> m_popover;
    QPointer<QQuickWindow> m_settings;
    bool m_trayAvailable = false;
    bool m_trayReported = false;
    bool m_startsHidden = false;
    QString m_trayNotice;
    // How the popover was last brought to the front with a token, for the
    // tray's state: "xdg-activation", "startup-id" or empty.
    QString m_raisedWith;
    QHash<QByteArray, RequestHandler> m_requestHandlers;
    QHash<QByteArray, ArgumentHandler> m_argumentHandlers;
    QHash<QByteArray, AsyncArgumentHandler> m_asyncHandlers;
};

// Makes this program the handler of "vantorel:" links for the current user
// when no handler is registered yet.
void registerUrlSchemeHandler();

} // namespace vantorel
