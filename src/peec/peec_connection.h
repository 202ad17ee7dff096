#pragma once
// Signing out of Peec AI.
#include <qcoro/qcorotask.h>

namespace vantorel {
class PeecOAuth;
class PeecMCP;
// Deletes the access and refresh tokens, then clears their expiry, marks the
// connection closed and resets the data service. The client registration,
// the selected project and the tool policies stay. Nothing is sent.
QCoro::Task<> disconnectPeec(PeecOAuth &auth, PeecMCP &mcp);
} // namespace vantorel
