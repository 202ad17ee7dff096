/*
 * Stores credentials through an exchangeable backend, either a hash in memory or the Secret
 * Service, chosen by an environment variable. Keychain forwards each call to its backend, and the
 * migration uses it to move tokens out of the settings one key at a time. Callers await every
 * operation, so objects they refer to may disappear in the meantime.
 */
#include "platform/keychain/keychain.h"

#include "platform/app_id.h"
#include "platform/error.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

#include <QPointer>

namespace vantorel {

KeychainBackend::~KeychainBackend() = default;

// An empty stored string comes back as a value; nullopt means the key has no entry.
QCoro::Task<std::optional<QString>> MemoryKeychain::read(QString key)
{
    const auto it = m_items.constFind(key);
    if (it == m_items.cend())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> MemoryKeychain::save(QString key, QString value)
{
    m_items.insert(key, value);
    co_return;
}

QCoro::Task<void> MemoryKeychain::remove(QString key)
{
    m_items.remove(key);
    co_return;
}

QString keychainService() { return QString::fromLatin1(kAppId); }

std::unique_ptr<KeychainBackend> defaultKeychainBackend()
{
    if (qEnvironmentVariable("VANTOREL_KEYCHAIN") == QLatin1String("memory"))
        return std::make_unique<MemoryKeychain>();
    return std::make_unique<SecretServiceKeychain>();
}

Keychain::Keychain(std::unique_ptr<KeychainBackend> backend)
    : m_backend(std::move(backend))
{
}

Keychain::~Keychain() = default;

// The backend's tasks never touch it after their wait, so these may outlive the keychain.
QCoro::Task<void> Keychain::keychainSave(std::optional<QString> value, QString key)
{
    // Only an absent value deletes; an empty string is saved like any other.
    if (!value)
        co_await m_backend->remove(key);
    else
        co_await m_backend->save(key, *value);
}

QCoro::Task<std::optional<QString>> Keychain::keychainRead(QString key) { co_return co_await m_backend->read(key); }

QCoro::Task<void> Keychain::keychainDelete(QString key) { co_await m_backend->remove(key); }

QCoro::Task<void> migrateToKeychain(Settings &settings, Keychain &keychain)
{
    // The references cannot tell whether their objects survived a wait, so these guarded pointers
    // are checked around each co_await.
    const QPointer<Settings> liveSettings(&settings);
    const QPointer<Keychain> liveKeychain(&keychain);
    for (const QString &key :
         {CredentialKey::PeecAccessToken, CredentialKey::PeecRefreshToken, CredentialKey::PeecClientSecret}) {
        if (!liveSettings || !liveKeychain)
            co_return;
        const auto value = settings.string(key);
        if (!value)
            continue;
        // Carries the error text out of the catch block, so that logging and moving on happen
        // after it.
        std::optional<QString> failure;
        try {
            co_await keychain.keychainSave(*value, key);
        } catch (const Error &error) {
            failure = error.description();
        }
        if (failure) {
            logError(LogCategory::PeecOAuth, QStringLiteral("could not migrate %{public}s to keychain — %{private}s"),
                     {key, *failure});
            // The value stays in the settings for a later run, and the remaining keys still get
            // their turn.
            continue;
        }
        // The save may have outlasted the settings; the credential is stored by now, but there is
        // nothing left to remove it from.
        if (!liveSettings)
            co_return;
        // Removal comes after the save, so an interruption between the two leaves the token in
        // both places, not in neither; the next run saves it again and replaces it.
        settings.remove(key);
        logInfo(LogCategory::PeecOAuth, QStringLiteral("migrated %{public}s to keychain"), {key});
    }
}

const QStringList &credentialKeys()
{
    static const QStringList keys = {CredentialKey::AnthropicApiKey, CredentialKey::PeecAccessToken,
                                     CredentialKey::PeecRefreshToken, CredentialKey::PeecClientSecret};
    return keys;
}

bool isCredentialKey(const QString &key) { return credentialKeys().contains(key); }

} // namespace vantorel
