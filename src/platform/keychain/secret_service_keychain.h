#pragma once
// Credential items in the freedesktop Secret Service (GNOME Keyring, KWallet,
// KeePassXC) with attributes service = application id and account = key.
#include "platform/keychain/keychain.h"

namespace vantorel {

class SecretServiceKeychain final : public KeychainBackend {
public:
    std::optional<QString> read(const QString &key) override;
    void save(const QString &key, const QString &value) override;
    void remove(const QString &key) override;

private:
    // Logged once per process so the user can find out why nothing is remembered.
    void reportUnavailable(const QString &operation, const QString &message);
    bool m_reported = false;
};

} // namespace vantorel
