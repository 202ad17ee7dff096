#pragma once
// The credential store (keys 8–11): one string per key, absent versus empty,
// save replaces, delete is silent. A read that fails reads as absent; a save
// that fails throws, so nobody reports a credential as stored that is not.
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

namespace vantorel {

namespace CredentialKey {
inline const QString AnthropicApiKey = QStringLiteral("anthropic.api_key");
inline const QString PeecAccessToken = QStringLiteral("peec.access_token");
inline const QString PeecRefreshToken = QStringLiteral("peec.refresh_token");
inline const QString PeecClientSecret = QStringLiteral("peec.client_secret");
} // namespace CredentialKey

class KeychainBackend {
public:
    virtual ~KeychainBackend();
    virtual std::optional<QString> read(const QString &key) = 0;
    // Throws Error (with a description for the user) when the item was not stored.
    virtual void save(const QString &key, const QString &value) = 0;
    virtual void remove(const QString &key) = 0;
};

// Keeps items in memory; for tests and for runs that must not touch the user's keyring.
class MemoryKeychain final : public KeychainBackend {
public:
    std::optional<QString> read(const QString &key) override;
    void save(const QString &key, const QString &value) override;
    void remove(const QString &key) override;

private:
    QHash<QString, QString> m_items;
};

// The "service" attribute of every item: the application id.
QString keychainService();

// The Secret Service, or the in-memory backend when VANTOREL_KEYCHAIN=memory.
std::unique_ptr<KeychainBackend> defaultKeychainBackend();

// The credential store over one backend; the composition root owns one.
class Keychain {
public:
    explicit Keychain(std::unique_ptr<KeychainBackend> backend);
    ~Keychain();

    // An absent value deletes the item. Throws Error when a value could not
    // be stored (no Secret Service, locked, refused); deleting never fails.
    void keychainSave(const std::optional<QString> &value, const QString &key);
    std::optional<QString> keychainRead(const QString &key);
    void keychainDelete(const QString &key);

    KeychainBackend &backend() { return *m_backend; }

private:
    std::unique_ptr<KeychainBackend> m_backend;
};

// Moves legacy token strings from the settings file into the credential
// store; a value leaves the settings file only once it is stored.
class Settings;
void migrateToKeychain(Settings &settings, Keychain &keychain);

bool isCredentialKey(const QString &key);

} // namespace vantorel
