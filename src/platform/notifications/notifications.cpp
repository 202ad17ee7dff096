/*
 * Gives callers a notification service whose D-Bus code stays in a shared module until the first
 * request, and the escaping that lets plain text stand in markup. A request goes through
 * service(), which loads the module if there is no service yet, then hands the call to the object
 * made by the module's entry point. A failed load is remembered, so later requests throw
 * NotificationError with the same reason instead of trying again.
 */
#include "platform/notifications/notifications.h"

#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>

namespace vantorel {

QString escapeMarkup(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QStringLiteral("&amp;");
        else if (c == QLatin1Char('<'))
            out += QStringLiteral("&lt;");
        else if (c == QLatin1Char('>'))
            out += QStringLiteral("&gt;");
        else
            out += c;
    }
    return out;
}

NotificationService::~NotificationService() = default;

namespace {

// Stands for the module's service, loading it on first use. The module stays
// loaded for the life of the process: its types are registered with Qt.
class ModuleNotificationService final : public NotificationService {
public:
    ModuleNotificationService(QStringList modulePaths, QString busAddress)
        : m_modulePaths(std::move(modulePaths))
        , m_busAddress(std::move(busAddress))
    {
    }

    QCoro::Task<bool> isAvailable() override { co_return co_await service().isAvailable(); }
    QCoro::Task<quint32> post(DesktopNotification notification) override
    {
        co_return co_await service().post(std::move(notification));
    }

private:
    NotificationService &service()
    {
        // An empty m_loadError means that loading has not failed so far. The failing branches of
        // load() therefore have to set it, or the next request would load again.
        if (!m_service && m_loadError.isEmpty())
            load();
        if (!m_service)
            throw NotificationError(QStringLiteral("D-Bus support could not be loaded: ") + m_loadError);
        return *m_service;
    }

    void load()
    {
        for (const QString &path : std::as_const(m_modulePaths)) {
            if (!QFileInfo::exists(path))
                continue;
            // RTLD_NOW makes an unresolved function fail here, where dlerror() can tell why,
            // rather than at a later call.
            void *module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
            if (!module) {
                m_loadError = QString::fromLocal8Bit(::dlerror());
                return;
            }
            const auto entry = reinterpret_cast<NotificationModuleEntry>(::dlsym(module, kNotificationModuleEntry));
            NotificationService *service = entry ? entry(VANTOREL_VERSION, m_busAddress) : nullptr;
            if (!service) {
                m_loadError = path + QStringLiteral(" belongs to another version of Vantorel");
                return;
            }
            // m_service takes ownership of the raw pointer. Relaying the signal lets listeners
            // that connected to this object before the module was loaded hear of actions too.
            m_service.reset(service);
            connect(service, &NotificationService::actionInvoked, this, &NotificationService::actionInvoked);
            return;
        }
        m_loadError = m_modulePaths.isEmpty()
                          ? QStringLiteral("no module given")
                          : QStringLiteral("no module at ") + m_modulePaths.join(QStringLiteral(" or "));
    }

    const QStringList m_modulePaths;
    const QString m_busAddress;
    std::unique_ptr<NotificationService> m_service;
    QString m_loadError;
};

} // namespace

std::unique_ptr<NotificationService> loadNotificationModule(QStringList modulePaths, QString busAddress)
{
    return std::make_unique<ModuleNotificationService>(std::move(modulePaths), std::move(busAddress));
}

} // namespace vantorel
