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

namespace {
std::unique_ptr<KeychainBackend> &backendSlot()
{
    static std::unique_ptr<KeychainBackend> backend;
    return backend;
}
} // namespace

KeychainBackend &keychainBackend()
{
    auto &backend = backendSlot();
    if (!backend) {
        if (qEnvironmentVariable("VANTOREL_KEYCHAIN") == QLatin1String("memory"))
            backend = std::make_unique<MemoryKeychain>();
        else
            backend = std::make_unique<SecretServiceKeychain>();
    }
    return *backend;
}

void setKeychainBackend(std::unique_ptr<KeychainBackend> backend) { backendSlot() = std::move(backend); }

void keychainSave(const std::optional<QString> &value, const QString &key)
{
    if (!value) {
        keychainDelete(key);
        return;
    }
    keychainBackend().save(key, *value);
}

std::optional<QString> keychainRead(const QString &key) { return keychainBackend().read(key); }

void keychainDelete(const QString &key) { keychainBackend().remove(key); }

void migrateToKeychain(Settings &settings)
{
    for (const QString &key :
         {CredentialKey::PeecAccessToken, CredentialKey::PeecRefreshToken, CredentialKey::PeecClientSecret}) {
        const auto value = settings.string(key);
        if (!value)
            continue;
        try {
            keychainSave(*value, key);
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
