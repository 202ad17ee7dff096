#pragma once
// Stand-ins for the routine tests: a notification service in memory, a
// private D-Bus daemon and a scripted notification server on it.
#include "platform/notifications/notifications.h"
#include "providers/llm_provider.h"
#include "support/doubles.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <optional>

namespace vantorel::test {

// Records what would be posted; answers availability and posting as told.
class FakeNotificationService final : public NotificationService {
    Q_OBJECT
public:
    struct Posted {
        quint32 id;
        DesktopNotification notification;
    };
    QCoro::Task<bool> isAvailable() override;
    QCoro::Task<quint32> post(DesktopNotification notification) override;

    bool available = true;
    std::optional<QString> availabilityError; // thrown by isAvailable
    std::optional<QString> postError;         // thrown by post
    Gate *availabilityGate = nullptr;         // holds isAvailable until opened
    QList<Posted> posted;

    void click(quint32 id, const QString &actionKey, const QString &token = QString())
    {
        Q_EMIT actionInvoked(id, actionKey, token);
    }

private:
    quint32 m_nextId = 1;
};

// A dbus-daemon of our own (no activatable services), stopped with the object.
class PrivateBus {
public:
    ~PrivateBus();
    bool start(QString *why);
    QString address() const { return m_address; }
    // A new connection to the bus under a name unique to this object.
    QDBusConnection connect(const QString &name);

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QStringList m_connections;
};

// org.freedesktop.Notifications answered in-process: records each Notify and
// replies with increasing ids, or with an error when told to.
class ScriptedNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit ScriptedNotificationServer(QDBusConnection bus);
    ~ScriptedNotificationServer() override;
    bool registerOnBus();

    struct Call {
        QString appName;
        quint32 replacesId;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        qint32 expireTimeout;
    };
    QList<Call> calls;
    QString failWith;        // a D-Bus error name to answer Notify with
    bool bodyMarkup = false; // advertise the "body-markup" capability

    void emitActionInvoked(quint32 id, const QString &actionKey);
    void emitActivationToken(quint32 id, const QString &token);
    // The id the last Notify was answered with.
    quint32 lastId() const { return m_nextId - 1; }

public Q_SLOTS:
    uint Notify(const QString &appName, uint replacesId, const QString &appIcon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expireTimeout,
                const QDBusMessage &message);
    QString GetServerInformation(QString &vendor, QString &version, QString &specVersion);
    QStringList GetCapabilities();

private:
    QDBusConnection m_bus;
    uint m_nextId = 41;
};

} // namespace vantorel::test
