#pragma once
// The credential store (keys 8–11): one string per key, absent versus empty,
// save replaces, delete is silent. A read that fails reads as absent; a save
// that fails throws, so nobody reports a credential as stored that is not.
// Every call is asynchronous: a keyring waiting for its unlock prompt or a
// slow service must not stop the event loop.
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vantorel {

namespace CredentialKey {
inline const QString AnthropicApiKey = QStringLiteral("anthropic.api_key");
inline const QString PeecAccessToken = QStringLiteral("peec.access_token");
inline const QString PeecRefreshToken = QStringLiteral("peec.refresh_token");
inline const QString PeecClientSecret = QStringLiteral("peec.client_secret");
} // namespace CredentialKey

// A call still running when its backend is destroyed completes (as absent,
// or with an Error for a save) without touching the backend.
class KeychainBackend {
public:
    virtual ~KeychainBackend();
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Throws Error (with a description for the user) when the item was not stored.
    virtual QCoro::Task<void> save(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

// Keeps items in memory and completes every call at once; for tests and for
// runs that must not touch the user's keyring.
class MemoryKeychain final : public KeychainBackend {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> save(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QHash<QString, QString> m_items;
};

// The "service" attribute of every item: the application id.
QString keychainService();

// The Secret Service, or the in-memory backend when VANTOREL_KEYCHAIN=memory.
std::unique_ptr<KeychainBackend> defaultKeychainBackend();

// The credential store over one backend; the composition root owns one.
// A QObject so that callers can tell, after a wait, whether it still exists.
class Keychain : public QObject {
public:
    explicit Keychain(std::unique_ptr<KeychainBackend> backend);
    ~Keychain() override;

    // An absent value deletes the item. Throws Error when a value could not
    // be stored (no Secret Service, locked, refused); deleting never fails.
    QCoro::Task<void> keychainSave(std::optional<QString> value, QString key);
    QCoro::Task<std::optional<QString>> keychainRead(QString key);
    QCoro::Task<void> keychainDelete(QString key);

    KeychainBackend &backend() { return *m_backend; }

private:
    std::unique_ptr<KeychainBackend> m_backend;
};

// Moves legacy token strings from the settings file into the credential
// store; a value leaves the settings file only once it is stored. Stops
// when the settings or the keychain go away meanwhile.
class Settings;
QCoro::Task<void> migrateToKeychain(Settings &settings, Keychain &keychain);

// Every key held in the credential store, not in the settings file.
const QStringList &credentialKeys();
bool isCredentialKey(const QString &key);

} // namespace vantorel
