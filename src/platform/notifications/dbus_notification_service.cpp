/*
 * Sends desktop notifications over D-Bus and passes on the user's clicks on them. Posting asks the
 * server what it supports, sends the notification and stores the id that comes back; the two
 * signal slots drop signals whose id is not stored. An activation token waits in a map until an
 * action with the same id takes it. The object may be destroyed while a coroutine waits for a
 * reply.
 */
#include "platform/notifications/dbus_notification_service.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QPointer>

#include <qcoro/qcorodbus.h>

namespace vantorel {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Applies per call: a post makes two calls in turn and can wait about 20 seconds.
constexpr int kCallTimeoutMs = 10'000;
constexpr int kRememberedIds = 256;

QString describe(const QDBusError &error) { return error.message().isEmpty() ? error.name() : error.message(); }

} // namespace

DBusNotificationService::DBusNotificationService(const QDBusConnection &bus, QObject *parent)
    : NotificationService(parent)
    , m_bus(bus)
{
    // Signals from whichever connection owns the name.
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    // SLOT() is matched by text at run time: a renamed slot or a changed parameter type still
    // compiles but no longer connects.
    m_bus.connect(QString(), kPath, kInterface, QStringLiteral("ActivationToken"), this,
                  SLOT(onActivationToken(uint, QString)));
}

DBusNotificationService::~DBusNotificationService() = default;

QCoro::Task<bool> DBusNotificationService::isAvailable()
{
    if (!m_bus.isConnected())
        throw NotificationError(m_bus.lastError().isValid() ? describe(m_bus.lastError())
                                                            : QStringLiteral("not connected to the session bus"));
    const QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetServerInformation"));
    const QDBusPendingCall pending = m_bus.asyncCall(call, kCallTimeoutMs);
    // Nothing below uses a member, so no check that the object still exists is needed, unlike in
    // post().
    const QDBusMessage reply = co_await pending;
    if (reply.type() == QDBusMessage::ReplyMessage)
        co_return true;
    const QDBusError error(reply);
    // These two errors mean that nobody provides the service; others, a timeout among them, throw.
    if (error.type() == QDBusError::ServiceUnknown ||
        error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        co_return false;
    throw NotificationError(describe(error));
}

QCoro::Task<quint32> DBusNotificationService::post(DesktopNotification notification)
{
    QPointer<DBusNotificationService> self(this);
    if (!m_bus.isConnected())
        throw NotificationError(QStringLiteral("not connected to the session bus"));
    // A server that reads markup in bodies would misread "<" and "&" in plain
    // text (or drop the body): escape them so the text shows as written.
    const QDBusMessage capabilitiesCall =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    const QDBusPendingCall capabilitiesPending = m_bus.asyncCall(capabilitiesCall, kCallTimeoutMs);
    const QDBusMessage capabilities = co_await capabilitiesPending;
    if (!self)
        throw NotificationError(QStringLiteral("notification service closed"));
    // A failed capabilities call does not stop the post; the body is then sent unescaped.
    if (capabilities.type() == QDBusMessage::ReplyMessage && !capabilities.arguments().isEmpty() &&
        capabilities.arguments().first().toStringList().contains(QStringLiteral("body-markup")))
        notification.body = escapeMarkup(notification.body);

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // D-Bus arguments are typed: a plain 0 would go out as a signed integer, not the unsigned id.
    call << notification.appName << quint32(0) // never replaces an earlier notification
         << notification.appIcon << notification.summary << notification.body << notification.actions
         << notification.hints << notification.expireTimeout;
    const QDBusPendingCall pending = m_bus.asyncCall(call, kCallTimeoutMs);
    const QDBusMessage reply = co_await pending;
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw NotificationError(describe(QDBusError(reply)));
    const QList<QVariant> arguments = reply.arguments();
    if (arguments.size() != 1 || arguments.first().metaType() != QMetaType::fromType<quint32>())
        throw NotificationError(QStringLiteral("unexpected reply to Notify"));
    const quint32 id = arguments.first().value<quint32>();
    // The server has already accepted the notification, so its id is returned even when this
    // object is gone; just the bookkeeping is skipped.
    if (self)
        remember(id);
    co_return id;
}

void DBusNotificationService::remember(quint32 id)
{
    // Listed twice, an id would leave the set when its older entry is evicted, although the newer
    // one remains.
    if (m_posted.contains(id))
        return;
    m_posted.insert(id);
    m_postedOrder.append(id);
    // With 256 ids kept, adding the 257th evicts the first, and its clicks are ignored from then
    // on.
    if (m_postedOrder.size() > kRememberedIds) {
        const quint32 oldest = m_postedOrder.takeFirst();
        m_posted.remove(oldest);
        m_activationTokens.remove(oldest);
    }
}

void DBusNotificationService::onActivationToken(uint id, const QString &token)
{
    if (m_posted.contains(id))
        m_activationTokens.insert(id, token);
}

void DBusNotificationService::onActionInvoked(uint id, const QString &actionKey)
{
    if (!m_posted.contains(id))
        return;
    // take() removes the token, so a second action on the same notification carries an empty one
    // unless a new token came in between. The id itself stays stored.
    Q_EMIT actionInvoked(id, actionKey, m_activationTokens.take(id));
}

} // namespace vantorel
