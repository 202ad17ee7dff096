#include "platform/keychain/secret_service_keychain.h"

#include "platform/app_id.h"
#include "platform/error.h"
#include "platform/log/log.h"

#include <QStringDecoder>

#include <libsecret/secret.h>

#include <coroutine>
#include <memory>

namespace vantorel {
namespace {

const SecretSchema *schema()
{
    // DONT_MATCH_NAME: items are found by their two attributes alone.
    static const SecretSchema s = {
        "app.vantorel.Vantorel.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SecretSchemaAttributeType(0)},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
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
            g_error_free(error);
        if (secret)
            secret_password_free(secret);
    }
    QString message() const { return error ? QString::fromUtf8(error->message) : QString(); }
    bool cancelled() const { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
};

using PendingPtr = std::shared_ptr<PendingCall>;

enum class Operation { lookup, store, clear };

// Runs in the event loop (Qt's dispatcher is glib's). libsecret always calls
// back, also after a cancel, so the waiting task is always resumed.
template<Operation op>
void finished(GObject *, GAsyncResult *result, gpointer data)
{
    const std::unique_ptr<PendingPtr> holder(static_cast<PendingPtr *>(data));
    const PendingPtr call = *holder;
    if constexpr (op == Operation::lookup)
        call->secret = secret_password_lookup_finish(result, &call->error);
    else if constexpr (op == Operation::store)
        call->ok = secret_password_store_finish(result, &call->error);
    else
        call->ok = secret_password_clear_finish(result, &call->error);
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
void reportUnavailable(const QString &operation, const PendingCall &call)
{
    static bool reported = false;
    // A cancel comes from our own shutdown, not from the service.
    if (reported || call.cancelled())
        return;
    reported = true;
    logError(LogCategory::PeecOAuth,
             QStringLiteral(
                 "secret service unavailable (%{public}s): %{public}s — credentials are not remembered"),
             {operation, call.message()});
}

} // namespace

SecretServiceKeychain::SecretServiceKeychain()
    : m_cancellable(g_cancellable_new())
{
}

SecretServiceKeychain::~SecretServiceKeychain()
{
    g_cancellable_cancel(m_cancellable);
    // Each running call holds its own reference to the cancellable.
    g_object_unref(m_cancellable);
}

QCoro::Task<std::optional<QString>> SecretServiceKeychain::read(QString key)
{
    const QByteArray service = keychainService().toUtf8();
    const QByteArray account = key.toUtf8();
    const auto call = std::make_shared<PendingCall>();
    secret_password_lookup(schema(), m_cancellable, finished<Operation::lookup>, new PendingPtr(call),
                           "service", service.constData(), "account", account.constData(), nullptr);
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
    const auto call = std::make_shared<PendingCall>();
    // Storing with the same attributes replaces the item, so there is one per key.
    secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), data.constData(),
                          m_cancellable, finished<Operation::store>, new PendingPtr(call), "service",
                          service.constData(), "account", account.constData(), nullptr);
    co_await PendingAwaiter{call.get()};
    if (call->error)
        reportUnavailable(QStringLiteral("save"), *call);
    if (!call->ok || call->error) {
        // A dismissed unlock prompt fails without an error of its own.
        const QString reason = call->error ? call->message() : QStringLiteral("the keyring stayed locked");
        throw Error(QStringLiteral("Could not save %1 in the Secret Service: %2").arg(key, reason));
    }
}

QCoro::Task<void> SecretServiceKeychain::remove(QString key)
{
    const QByteArray service = keychainService().toUtf8();
    const QByteArray account = key.toUtf8();
    const auto call = std::make_shared<PendingCall>();
    secret_password_clear(schema(), m_cancellable, finished<Operation::clear>, new PendingPtr(call),
                          "service", service.constData(), "account", account.constData(), nullptr);
    co_await PendingAwaiter{call.get()};
    if (call->error)
        reportUnavailable(QStringLiteral("delete"), *call);
}

} // namespace vantorel
