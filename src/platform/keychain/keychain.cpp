#include "platform/keychain/keychain.h"

#include "platform/app_id.h"
#include "platform/error.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

namespace vantorel {

KeychainBackend::~KeychainBackend() = default;

std::optional<QString> MemoryKeychain::read(const QString &key)
{
    const auto it = m_items.constFind(key);
    if (it == m_items.cend())
        return std::nullopt;
    return *it;
}

void MemoryKeychain::save(const QString &key, const QString &value) { m_items.insert(key, value); }

void MemoryKeychain::remove(const QString &key) { m_items.remove(key); }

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

void Keychain::keychainSave(const std::optional<QString> &value, const QString &key)
{
    if (!value) {
        keychainDelete(key);
        return;
    }
    m_backend->save(key, *value);
}

std::optional<QString> Keychain::keychainRead(const QString &key) { return m_backend->read(key); }

void Keychain::keychainDelete(const QString &key) { m_backend->remove(key); }

void migrateToKeychain(Settings &settings, Keychain &keychain)
{
    for (const QString &key :
         {CredentialKey::PeecAccessToken, CredentialKey::PeecRefreshToken, CredentialKey::PeecClientSecret}) {
        const auto value = settings.string(key);
        if (!value)
            continue;
        try {
            keychain.keychainSave(*value, key);
        } catch (const Error &error) {
            logError(LogCategory::PeecOAuth, QStringLiteral("could not migrate %{public}s to keychain — %{private}s"),
                     {key, error.description()});
            continue;
        }
        settings.remove(key);
        logInfo(LogCategory::PeecOAuth, QStringLiteral("migrated %{public}s to keychain"), {key});
    }
}

bool isCredentialKey(const QString &key)
{
    return key == CredentialKey::AnthropicApiKey || key == CredentialKey::PeecAccessToken ||
           key == CredentialKey::PeecRefreshToken || key == CredentialKey::PeecClientSecret;
}

} // namespace vantorel
