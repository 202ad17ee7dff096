#pragma once
// Signing out of Peec AI.
namespace vantorel {
class PeecOAuth;
class PeecMCP;
// Deletes the access and refresh tokens, clears their expiry, marks the
// connection closed and resets the data service. The client registration,
// the selected project and the tool policies stay. Nothing is sent.
void disconnectPeec(PeecOAuth &auth, PeecMCP &mcp);
} // namespace vantorel
