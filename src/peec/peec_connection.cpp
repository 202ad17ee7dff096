#include "peec/peec_connection.h"

#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"

namespace vantorel {

void disconnectPeec(PeecOAuth &auth, PeecMCP &mcp)
{
    auth.keychain().keychainDelete(CredentialKey::PeecAccessToken);
    auth.keychain().keychainDelete(CredentialKey::PeecRefreshToken);
    auth.setAccessTokenExpiry(std::nullopt);
    auth.setIsConnected(false);
    mcp.reset();
}

} // namespace vantorel
