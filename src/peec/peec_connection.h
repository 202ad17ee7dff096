#pragma once
// Signing in and out of Peec AI, and the connection requests the running
// tray answers for the command line.
#include <QByteArray>
#include <QJsonObject>

#include <qcoro/qcorotask.h>

namespace vantorel {
class PeecOAuth;
class PeecMCP;
// Deletes the access and refresh tokens, then clears their expiry, marks the
// connection closed and resets the data service. The client registration,
// the selected project and the tool policies stay. Nothing is sent.
QCoro::Task<> disconnectPeec(PeecOAuth &auth, PeecMCP &mcp);

// The channel request name of the connection requests.
inline constexpr const char kConnectionRequestName[] = "peec";
// One connection request, as the tray answers it: "connect" (a sign-in runs
// here; refused while one is already under way), "disconnect" (a sign-in
// waiting for the browser is cancelled, one past it is let finish, then the
// tokens go), "reload" (the stored state is read again) and "status". The
// answer is {"ok": bool, "connected": bool, "connecting": bool} with
// "error" when not ok.
QCoro::Task<QJsonObject> answerConnectionRequest(PeecOAuth &auth, PeecMCP &mcp, QByteArray request);
} // namespace vantorel
