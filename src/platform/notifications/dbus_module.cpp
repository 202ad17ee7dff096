// The D-Bus notification service as a loadable module, for programs that
// should not link D-Bus for the rare notification (the command line). Its
// base class and errors come from the program that loads it.
#include "platform/notifications/dbus_notification_service.h"

#include <cstring>
#include <type_traits>

extern "C" Q_DECL_EXPORT vantorel::NotificationService *vantorel_notification_service(const char *version,
                                                                                      const QString &busAddress)
{
    if (std::strcmp(version, VANTOREL_VERSION) != 0)
        return nullptr;
    const QDBusConnection bus =
        busAddress.isEmpty() ? QDBusConnection::sessionBus()
                             : QDBusConnection::connectToBus(busAddress, QStringLiteral("vantorel-notifications"));
    return new vantorel::DBusNotificationService(bus);
}

static_assert(std::is_same_v<decltype(&vantorel_notification_service), vantorel::NotificationModuleEntry>);
