#pragma once
// Desktop notifications over org.freedesktop.Notifications on a D-Bus connection.
#include "platform/notifications/notifications.h"

#include <QDBusConnection>
#include <QHash>
#include <QSet>

namespace vantorel {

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
