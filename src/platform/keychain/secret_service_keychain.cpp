#include "platform/keychain/secret_service_keychain.h"

#include "platform/app_id.h"
#include "platform/error.h"
#include "platform/log/log.h"

#include <QStringDecoder>

#include <libsecret/secret.h>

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

struct ErrorGuard {
    GError *error = nullptr;
    ~ErrorGuard()
    {
        if (error)
            g_error_free(error);
    }
    QString message() const { return error ? QString::fromUtf8(error->message) : QString(); }
};

} // namespace

std::optional<QString> SecretServiceKeychain::read(const QString &key)
{
    const QByteArray service = keychainService().toUtf8();
    const QByteArray account = key.toUtf8();
    ErrorGuard guard;
    gchar *secret = secret_password_lookup_sync(schema(), nullptr, &guard.error, "service", service.constData(),
                                                "account", account.constData(), nullptr);
    if (guard.error) {
        reportUnavailable(QStringLiteral("read"), guard.message());
        return std::nullopt;
    }
    if (!secret)
        return std::nullopt;
    const QByteArray bytes(secret);
    secret_password_free(secret);
    // Bytes that are not valid UTF-8 read as absent.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString value = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return value;
}

void SecretServiceKeychain::save(const QString &key, const QString &value)
{
    const QByteArray service = keychainService().toUtf8();
    const QByteArray account = key.toUtf8();
    const QByteArray label = QStringLiteral("Vantorel: %1").arg(key).toUtf8();
    const QByteArray data = value.toUtf8();
    ErrorGuard guard;
    // Storing with the same attributes replaces the item, so there is one per key.
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.constData(), data.constData(), nullptr,
                                   &guard.error, "service", service.constData(), "account", account.constData(),
                                   nullptr);
    if (guard.error)
        reportUnavailable(QStringLiteral("save"), guard.message());
    if (!stored || guard.error) {
        // A dismissed unlock prompt fails without an error of its own.
        const QString reason = guard.error ? guard.message() : QStringLiteral("the keyring stayed locked");
        throw Error(QStringLiteral("Could not save %1 in the Secret Service: %2").arg(key, reason));
    }
}

void SecretServiceKeychain::remove(const QString &key)
{
    const QByteArray service = keychainService().toUtf8();
    const QByteArray account = key.toUtf8();
    ErrorGuard guard;
    secret_password_clear_sync(schema(), nullptr, &guard.error, "service", service.constData(), "account",
                               account.constData(), nullptr);
    if (guard.error)
        reportUnavailable(QStringLiteral("delete"), guard.message());
}

void SecretServiceKeychain::reportUnavailable(const QString &operation, const QString &message)
{
    if (m_reported)
        return;
    m_reported = true;
    logError(LogCategory::PeecOAuth,
             QStringLiteral("secret service unavailable (%{public}s): %{public}s — credentials are not remembered"),
             {operation, message});
}

} // namespace vantorel
