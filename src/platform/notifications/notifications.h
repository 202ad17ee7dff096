#pragma once
// Desktop notifications: a small interface, and its implementation over
// org.freedesktop.Notifications on a D-Bus connection.
#include "platform/error.h"

#include <QDBusConnection>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <qcoro/qcorotask.h>

namespace vantorel {

// One notification as handed to the server.
struct DesktopNotification {
    QString appName;
    QString appIcon;  // icon name or file URL
    QString summary;  // the title
    QString body;
    QStringList actions; // pairs: key, label ("default" is a click on the notification)
    QVariantMap hints;   // "desktop-entry", "sound-name", vendor hints ...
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

// org.freedesktop.Notifications on one bus (the session bus by default).
class DBusNotificationService final : public NotificationService {
    Q_OBJECT
public:
    explicit DBusNotificationService(const QDBusConnection &bus = QDBusConnection::sessionBus(),
                                     QObject *parent = nullptr);
    ~DBusNotificationService() override;

    // Asks the server for its information, which also starts a server that
    // the bus can activate. False when no server owns or can take the name.
    QCoro::Task<bool> isAvailable() override;
    // Plain-text bodies are escaped for servers that read body markup.
    QCoro::Task<quint32> post(DesktopNotification notification) override;

private Q_SLOTS:
    void onActionInvoked(uint id, const QString &actionKey);
    void onActivationToken(uint id, const QString &token);

private:
    void remember(quint32 id);

    QDBusConnection m_bus;
    // The server broadcasts every client's clicks: only ours count. The last
    // few hundred ids are kept, so the set stays small over a long session.
    QList<quint32> m_postedOrder;
    QSet<quint32> m_posted;
    QHash<quint32, QString> m_activationTokens;
};

} // namespace vantorel
