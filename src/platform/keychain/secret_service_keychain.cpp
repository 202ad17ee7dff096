#include "platform/keychain/secret_service_keychain.h"

#include "platform/app_id.h"
#include "platform/error.h"
#include "platform/log/log.h"

#include <QScopeGuard>
#include <QStringDecoder>

#include <libsecret/secret.h>

#include <coroutine>
#include <dlfcn.h>
#include <memory>

namespace vantorel {
namespace {

// libsecret and the GIO it brings are loaded on the first credential access,
// so a command that touches no credential never maps them.
struct SecretApi {
    decltype(&secret_password_lookup) lookup = nullptr;
    decltype(&secret_password_lookup_finish) lookupFinish = nullptr;
    decltype(&secret_password_store) store = nullptr;
    decltype(&secret_password_store_finish) storeFinish = nullptr;
    decltype(&secret_password_clear) clear = nullptr;
    decltype(&secret_password_clear_finish) clearFinish = nullptr;
    decltype(&secret_password_free) passwordFree = nullptr;
    decltype(&g_cancellable_new) cancellableNew = nullptr;
    decltype(&g_cancellable_cancel) cancellableCancel = nullptr;
    decltype(&g_object_unref) objectUnref = nullptr;
    decltype(&g_object_ref) objectRef = nullptr;
    decltype(&g_error_free) errorFree = nullptr;
    decltype(&g_error_matches) errorMatches = nullptr;
    decltype(&g_io_error_quark) ioErrorQuark = nullptr;
    QString loadError; // empty once everything above is resolved
};

template <typename Function> bool resolve(void *library, const char *name, Function &function, QString &error)
{
    // Looked up in libsecret and the libraries it depends on (GIO, GObject, GLib).
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function && error.isEmpty())
        error = QStringLiteral("libsecret lacks %1").arg(QLatin1String(name));
    return function;
}

const SecretApi &secretApi()
{
    static const SecretApi api = [] {
        SecretApi a;
        // Never closed: callbacks may still run until the process ends.
        void *library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            a.loadError = QStringLiteral("libsecret could not be loaded: %1").arg(QString::fromLocal8Bit(dlerror()));
            return a;
        }
        QString &e = a.loadError;
        resolve(library, "secret_password_lookup", a.lookup, e);
        resolve(library, "secret_password_lookup_finish", a.lookupFinish, e);
        resolve(library, "secret_password_store", a.store, e);
        resolve(library, "secret_password_store_finish", a.storeFinish, e);
        resolve(library, "secret_password_clear", a.clear, e);
        resolve(library, "secret_password_clear_finish", a.clearFinish, e);
        resolve(library, "secret_password_free", a.passwordFree, e);
        resolve(library, "g_cancellable_new", a.cancellableNew, e);
        resolve(library, "g_cancellable_cancel", a.cancellableCancel, e);
        resolve(library, "g_object_unref", a.objectUnref, e);
        resolve(library, "g_object_ref", a.objectRef, e);
        resolve(library, "g_error_free", a.errorFree, e);
        resolve(library, "g_error_matches", a.errorMatches, e);
        resolve(library, "g_io_error_quark", a.ioErrorQuark, e);
        return a;
    }();
    return api;
}

const SecretSchema *schema()
{
    // DONT_MATCH_NAME: items are found by their two attributes alone.
    static const SecretSchema s = {"app.vantorel.Vantorel.Credential",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SecretSchemaAttributeType(0)},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// What one libsecret call left behind. The callback holds one reference and
// the waiting task another, so neither depends on the keychain object.
struct PendingCall {
    bool finished = false;
    std::coroutine_handle<> waiter;
    GError *error = nullptr;
    gchar *secret = nullptr;
    gboolean ok = FALSE;

    PendingCall() = default;
    PendingCall(const PendingCall &) = delete;
    PendingCall &operator=(const PendingCall &) = delete;
    ~PendingCall()
    {
        if (error)
            secretApi().errorFree(error);
        if (secret)
            secretApi().passwordFree(secret);
    }
    QString message() const { return error ? QString::fromUtf8(error->message) : QString(); }
    bool cancelled() const
    {
        const SecretApi &api = secretApi();
        return error && api.errorMatches(error, api.ioErrorQuark(), G_IO_ERROR_CANCELLED);
    }
};

using PendingPtr = std::shared_ptr<PendingCall>;

enum class Operation { lookup, store, clear };

// Runs in the event loop (Qt's dispatcher is glib's). libsecret always calls
// back, also after a cancel, so the waiting task is always resumed.
template <Operation op> void finished(GObject *, GAsyncResult *result, gpointer data)
{
    const std::unique_ptr<PendingPtr> holder(static_cast<PendingPtr *>(data));
    const PendingPtr call = *holder;
    const SecretApi &api = secretApi();
    if constexpr (op == Operation::lookup)
        call->secret = api.lookupFinish(result, &call->error);
    else if constexpr (op == Operation::store)
        call->ok = api.storeFinish(result, &call->error);
    else
        call->ok = api.clearFinish(result, &call->error);
    call->finished = true;
    if (const auto waiter = std::exchange(call->waiter, {}))
        waiter.resume();
}

// Holds a plain pointer (the waiting task keeps the call alive): g++ 12
// destroys a brace-initialised awaiter temporary twice, which a shared_ptr
// member would not survive.
struct PendingAwaiter {
    PendingCall *call;
    bool await_ready() const noexcept { return call->finished; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { call->waiter = waiter; }
    void await_resume() const noexcept {}
};

// Logged once per process so the user can find out why nothing is remembered.
void reportUnavailable(const QString &operation, const QString &message)
{
    static bool reported = false;
    if (reported)
        return;
    reported = true;
    logError(LogCategory::PeecOAuth,
             QStringLiteral("secret service unavailable (%{public}s): %{public}s — credentials are not remembered"),
             {operation, message});
}

void reportUnavailable(const QString &operation, const PendingCall &call)
{
    // A cancel comes from our own shutdown, not from the service.
    if (!call.cancelled())
        reportUnavailable(operation, call.message());
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain() = default;

SecretServiceKeychain::~SecretServiceKeychain()
{
    if (!m_cancellable)
        return;
    secretApi().cancellableCancel(m_cancellable);
    // Each running call holds its own reference to the cancellable.
    secretApi().objectUnref(m_cancellable);
}

GCancellable *SecretServiceKeychain::cancellable()
{
    if (!m_cancellable)
        m_cancellable = secretApi().cancellableNew();
    return m_cancellable;
}

QCoro::Task<std::optional<QString>> SecretServiceKeychain::read(QString key)
{
    const QByteArray service = keychainService().toUtf8();
    const QByteArray account = key.toUtf8();
    const SecretApi &api = secretApi();
    if (!api.loadError.isEmpty()) {
        reportUnavailable(QStringLiteral("read"), api.loadError);
        co_return std::nullopt;
    }
    const auto call = std::make_shared<PendingCall>();
    api.lookup(schema(), cancellable(), finished<Operation::lookup>, new PendingPtr(call), "service",
               service.constData(), "account", account.constData(), nullptr);
    // From here on `this` may be gone.
    co_await PendingAwaiter{call.get()};
    if (call->error) {
        reportUnavailable(QStringLiteral("read"), *call);
        co_return std::nullopt;
    }
    if (!call->secret)
        co_return std::nullopt;
    const QByteArray bytes(call->secret);
    // Bytes that are not valid UTF-8 read as absent.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString value = decoder(bytes);
    if (decoder.hasError())
        co_return std::nullopt;
    co_return value;
}

QCoro::Task<void> SecretServiceKeychain::save(QString key, QString value)
{
    const QByteArray service = keychainService().toUtf8();
    const QByteArray account = key.toUtf8();
    const QByteArray label = QStringLiteral("Vantorel: %1").arg(key).toUtf8();
    const QByteArray data = value.toUtf8();
    const SecretApi &api = secretApi();
    if (!api.loadError.isEmpty()) {
        reportUnavailable(QStringLiteral("save"), api.loadError);
        throw Error(QStringLiteral("Could not save %1 in the Secret Service: %2").arg(key, api.loadError));
    }
    // Storing with the same attributes replaces our own item. An item of another
    // schema (another tool, an older version) with the same service and
    // account is not replaced, and a read may still find it: then every item a
    // read finds goes, and ours is stored again.
    // Held here too: the keychain may go away between the calls below.
    GCancellable *const cancel = static_cast<GCancellable *>(api.objectRef(cancellable()));
    const auto release = qScopeGuard([&api, cancel] { api.objectUnref(cancel); });
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto call = std::make_shared<PendingCall>();
        api.store(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), data.constData(), cancel,
                  finished<Operation::store>, new PendingPtr(call), "service", service.constData(), "account",
                  account.constData(), nullptr);
        // From here on `this` may be gone; the cancellable lives while a call holds it.
        co_await PendingAwaiter{call.get()};
        if (call->error)
            reportUnavailable(QStringLiteral("save"), *call);
        if (!call->ok || call->error) {
            // A dismissed unlock prompt fails without an error of its own; a
            // locked keyring's own words are D-Bus names.
            const bool locked = !call->error || call->message().contains(QLatin1String("lock"), Qt::CaseInsensitive);
            const QString reason = locked
                                       ? QStringLiteral("the keyring is locked. Unlock it (logging in again does, or "
                                                        "your desktop's password manager) and try again")
                                       : call->message();
            throw Error(QStringLiteral("Could not save %1 in the Secret Service: %2").arg(key, reason));
        }
        const auto check = std::make_shared<PendingCall>();
        api.lookup(schema(), cancel, finished<Operation::lookup>, new PendingPtr(check), "service", service.constData(),
                   "account", account.constData(), nullptr);
        co_await PendingAwaiter{check.get()};
        if (!check->error && check->secret && QByteArray(check->secret) == data)
            co_return;
        if (attempt == 0) {
            logInfo(LogCategory::PeecOAuth, QStringLiteral("replacing a foreign keychain item for %{public}s"), {key});
            const auto clear = std::make_shared<PendingCall>();
            api.clear(schema(), cancel, finished<Operation::clear>, new PendingPtr(clear), "service",
                      service.constData(), "account", account.constData(), nullptr);
            co_await PendingAwaiter{clear.get()};
        }
    }
    throw Error(QStringLiteral("Could not save %1 in the Secret Service: another item with the same name is read "
                               "instead, and it could not be removed")
                    .arg(key));
}

QCoro::Task<void> SecretServiceKeychain::remove(QString key)
{
    const QByteArray service = keychainService().toUtf8();
    const QByteArray account = key.toUtf8();
    const SecretApi &api = secretApi();
    if (!api.loadError.isEmpty()) {
        reportUnavailable(QStringLiteral("delete"), api.loadError);
        co_return;
    }
    const auto call = std::make_shared<PendingCall>();
    api.clear(schema(), cancellable(), finished<Operation::clear>, new PendingPtr(call), "service", service.constData(),
              "account", account.constData(), nullptr);
    co_await PendingAwaiter{call.get()};
    if (call->error)
        reportUnavailable(QStringLiteral("delete"), *call);
}

} // namespace vantorel
