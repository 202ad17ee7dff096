#pragma once
// Credential items in the freedesktop Secret Service (GNOME Keyring, KWallet,
// KeePassXC) with attributes service = application id and account = key,
// through libsecret's asynchronous calls, which complete in the event loop.
// libsecret is loaded on first use; without it reads are absent and saves fail.
#include "platform/keychain/keychain.h"

typedef struct _GCancellable GCancellable;

namespace vantorel {

class SecretServiceKeychain final : public KeychainBackend {
public:
    SecretServiceKeychain();
    // Cancels the calls still running; each one still completes, as absent
    // (read) or with an Error (save), without touching this object.
    ~SecretServiceKeychain() override;

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> save(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    GCancellable *cancellable();

    GCancellable *m_cancellable = nullptr;
};

} // namespace vantorel
