/*
 * Signs the application out of Peec AI and answers the four connection requests with JSON. Each
 * branch awaits work on the PeecOAuth object, then checks through a QPointer that the object still
 * exists before reading its state for the answer. A sign-out runs in a fixed order: any sign-in
 * ends first, then the tokens go, then the state in memory is cleared.
 */
#include "peec/peec_connection.h"

#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

namespace vantorel {

QCoro::Task<> disconnectPeec(PeecOAuth &auth, PeecMCP &mcp)
{
    // The references cannot tell whether their objects survive an await, so each object has a
    // QPointer that is checked before its next use.
    const QPointer<PeecOAuth> liveAuth(&auth);
    const QPointer<PeecMCP> liveMcp(&mcp);
    Keychain &keychain = auth.keychain();
    const QPointer<Keychain> liveKeychain(&keychain);
    co_await keychain.keychainDelete(CredentialKey::PeecAccessToken);
    if (liveKeychain)
        co_await keychain.keychainDelete(CredentialKey::PeecRefreshToken);
    // The in-memory state changes only after the deletions have been awaited, so the connection
    // does not read as closed while they are still running.
    if (liveAuth) {
        auth.setAccessTokenExpiry(std::nullopt);
        auth.setIsConnected(false);
    }
    if (liveMcp)
        mcp.reset();
}

namespace {

// The error text is dropped when ok is true, so callers may pass whatever text they have.
QJsonObject connectionAnswer(const PeecOAuth &auth, bool ok, const QString &error = {})
{
    QJsonObject answer{{QStringLiteral("ok"), ok},
                       {QStringLiteral("connected"), auth.isConnected()},
                       {QStringLiteral("connecting"), auth.isConnecting()}};
    if (!ok)
        answer.insert(QStringLiteral("error"), error);
    return answer;
}

} // namespace

QCoro::Task<QJsonObject> answerConnectionRequest(PeecOAuth &auth, PeecMCP &mcp, QByteArray request)
{
    const QPointer<PeecOAuth> liveAuth(&auth);
    // The answer once the tray has let go of the connection meanwhile.
    const QJsonObject quitting{{QStringLiteral("ok"), false},
                               {QStringLiteral("error"), QStringLiteral("Vantorel is quitting.")}};
    // Names are compared byte for byte; "Status" or a trailing newline falls through to "unknown
    // request".
    if (request == "status") {
        co_await auth.stateLoaded();
        if (!liveAuth)
            co_return quitting;
        co_return connectionAnswer(auth, true);
    }
    if (request == "reload") {
        co_await auth.reloadStoredState();
        if (!liveAuth)
            co_return quitting;
        co_return connectionAnswer(auth, true);
    }
    if (request == "connect") {
        if (auth.isConnecting())
            co_return connectionAnswer(auth, false,
                                       QStringLiteral("A sign-in is already under way in Vantorel: finish it in "
                                                      "the browser, or cancel it in Settings › Peec AI."));
        co_await auth.connectAndWait();
        if (!liveAuth)
            co_return quitting;
        // Being connected is not enough: an error left by the attempt also makes the answer a
        // failure.
        const bool ok = auth.isConnected() && !auth.hasLastError();
        co_return connectionAnswer(auth, ok, auth.lastErrorText());
    }
    if (request == "disconnect") {
        // Tokens stored by a sign-in that ends afterwards would undo the sign-out.
        auth.cancelSignIn();
        // Checked again after each signal, because the change alone does not say that the sign-in
        // has ended.
        while (liveAuth && auth.isConnecting())
            co_await qCoro(&auth, &PeecOAuth::isConnectingChanged);
        if (!liveAuth)
            co_return quitting;
        co_await disconnectPeec(auth, mcp);
        if (!liveAuth)
            co_return quitting;
        co_return connectionAnswer(auth, true);
    }
    co_return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("unknown request")}};
}

} // namespace vantorel
