#pragma once
// Desktop notifications: a small interface; its implementation over
// org.freedesktop.Notifications is in dbus_notification_service.h.
#include "platform/error.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

#include <qcoro/qcorotask.h>

namespace vantorel {

// One notification as handed to the server.
struct DesktopNotification {
    QString appName;
    QString appIcon; // icon name or file URL
    QString summary; // the title
    QString body;
    QStringList actions;       // pairs: key, label ("default" is a click on the notification)
    QVariantMap hints;         // "desktop-entry", "sound-name", vendor hints ...
    qint32 expireTimeout = -1; // the server's default
};

// The body as markup that reads as the plain text: "&", "<" and ">" escaped.
QString escapeMarkup(const QString &text);

class NotificationError : public Error {
public:
    using Error::Error;
};

class NotificationService : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~NotificationService() override;

    // Whether a notification server answers: false when none is there.
    // Throws NotificationError when asking failed for another reason.
    virtual QCoro::Task<bool> isAvailable() = 0;
    // Posts one new notification and returns the server's id for it. Throws
    // NotificationError with the server's or the bus's description.
    virtual QCoro::Task<quint32> post(DesktopNotification notification) = 0;

Q_SIGNALS:
    // The user invoked an action of a notification this service posted.
    // `activationToken` is the token the server handed out for raising a
    // window (XDG activation), empty when it sent none.
    void actionInvoked(quint32 id, const QString &actionKey, const QString &activationToken);
};

// The D-Bus notification service from its module, loaded on first use: most
// commands never post, and linking D-Bus would cost each of them its load
// time and memory. The first of `modulePaths` that exists is loaded; with
// an empty `busAddress` it posts on the session bus. When the module cannot
// be loaded, asking and posting throw NotificationError saying why.
std::unique_ptr<NotificationService> loadNotificationModule(QStringList modulePaths, QString busAddress = {});

// The module's entry point, and the version both sides must share.
inline constexpr char kNotificationModuleEntry[] = "vantorel_notification_service";
using NotificationModuleEntry = NotificationService *(*)(const char *version, const QString &busAddress);

} // namespace vantorel
