/*
 * Signs out by deleting both tokens before it changes the state of the two objects. Either object
 * or the keychain may be destroyed during an await, so each is tested through its QPointer before
 * it is used again.
 */
#include "peec/peec_connection.h"

#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"

#include <QPointer>

namespace vantorel {

QCoro::Task<> disconnectPeec(PeecOAuth &auth, PeecMCP &mcp)
{
    const QPointer<PeecOAuth> liveAuth(&auth);
    const QPointer<PeecMCP> liveMcp(&mcp);
    Keychain &keychain = auth.keychain();
    const QPointer<Keychain> liveKeychain(&keychain);
    co_await keychain.keychainDelete(CredentialKey::PeecAccessToken);
    if (liveKeychain)
        co_await keychain.keychainDelete(CredentialKey::PeecRefreshToken);
    if (liveAuth) {
        auth.setAccessTokenExpiry(std::nullopt);
        auth.setIsConnected(false);
    }
    if (liveMcp)
        mcp.reset();
}

} // namespace vantorel
