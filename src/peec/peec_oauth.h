#pragma once
// Sign-in to Peec AI with OAuth 2.0: dynamic client registration, PKCE (S256)
// in the browser, code exchange, and refresh. Tokens live in the credential
// store; the connection state is published for the interface.
#include "platform/browserauth/browser_auth.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/http/event_stream.h"

#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QPromise>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace vantorel {

class Keychain;
class Settings;

class OAuthError : public Error {
public:
    enum class Kind {
        registrationFailed,
        tokenExchangeFailed,
        refreshFailed,
        // The server could not refresh now (busy, failing, unreachable); the tokens are kept.
        refreshUnavailable,
        // The server does not know the client id (it forgot the registration).
        unknownClient,
        notConnected,
        badAuthorizationURL,
        missingAuthorizationCode,
        userCancelled,
    };
    static OAuthError registrationFailed(const QByteArray &body);
    static OAuthError tokenExchangeFailed(const QByteArray &body);
    static OAuthError refreshFailed(const QByteArray &body);
    static OAuthError refreshUnavailable(int status, const QByteArray &body);
    static OAuthError unknownClient(const QString &step, const QByteArray &body);
    static OAuthError notConnected();
    static OAuthError badAuthorizationURL();
    static OAuthError missingAuthorizationCode();
    static OAuthError userCancelled();
    Kind kind() const { return m_kind; }

private:
    OAuthError(Kind kind, QString description);
    Kind m_kind;
};

// An answer that was accepted but could not be read as the expected record.
class DecodingError : public Error {
public:
    using Error::Error;
};

// The first matching member of a JSON error body, cut to 120 characters, or "(server error)".
QString summarizeErrorBody(const QByteArray &body);
// name=value pairs joined by "&", values percent-encoded (everything but
// letters, digits and ! $ ' ( ) * , - . / : ; ? _ ~ @).
QString formURLEncode(const QList<QPair<QString, QString>> &fields);
// `byteCount` secure random bytes as unpadded base64url. Throws when the
// system's random source fails rather than return something predictable.
QString randomURLSafeString(int byteCount);
// Unpadded base64url of the SHA-256 of the verifier.
QString pkceChallenge(const QString &verifier);
// The first "code" of a sign-in callback URL whose first "state" is the
// expected one; throws OAuthError::missingAuthorizationCode when either is
// missing or empty, or the state differs.
QString authorizationCodeFromCallback(const QUrl &callback, const QString &expectedState);

// Whether an OAuth error answer refuses the grant itself ("invalid_grant"), or
// names the client as unknown ("invalid_client"): only those are final.
bool answerRefusesGrant(int status, const QByteArray &body);
bool answerNamesUnknownClient(int status, const QByteArray &body);

// A token endpoint's answer, as read by decodeTokenAnswer.
struct OAuthTokens {
    QString accessToken; // never empty
    std::optional<QString> refreshToken;
    std::optional<qint64> expiresIn; // seconds, clamped to [0, PeecOAuth::kMaxExpiresInSeconds]
};
// Throws DecodingError when the body is not a token answer.
OAuthTokens decodeTokenAnswer(const QByteArray &body);

// A registration endpoint's answer.
struct ClientRegistration {
    QString clientId;
    std::optional<QString> clientSecret;
};
// Throws DecodingError when the body is not a registration answer.
ClientRegistration decodeRegistrationAnswer(const QByteArray &body);

class PeecOAuth : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isConnected READ isConnected WRITE setIsConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY isConnectingChanged)
    Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
    Q_PROPERTY(bool hasLastError READ hasLastError NOTIFY lastErrorChanged)

public:
    static inline const QString redirectURI = QStringLiteral("vantorel://oauth-callback");
    static inline const QString callbackScheme = QStringLiteral("vantorel");

    // `mcpEndpoint` gives the origin of the three OAuth endpoints. Starts
    // moving legacy tokens from the settings into the keychain and reading
    // whether a token is stored (see stateLoaded()). The references must
    // outlive the object. The servers' answers are read within `limits`.
    PeecOAuth(Settings &settings, Keychain &keychain, const Clock &clock, QUrl mcpEndpoint,
              BrowserAuthenticator browser, http::StreamLimits limits = {}, QObject *parent = nullptr);
    ~PeecOAuth() override;

    Keychain &keychain() const { return m_keychain; }
    // False until the stored state is read, unless a sign-in or sign-out came first.
    bool isConnected() const { return m_isConnected; }
    // Waits until the stored state has been read (the command line asks
    // before it reports the connection).
    QCoro::Task<> stateLoaded();
    // Reads the stored state again (another process signed in or out), the
    // token's expiry included. A sign-in under way decides instead.
    QCoro::Task<> reloadStoredState();
    // The service refused `token` (HTTP 401): unless newer tokens were stored
    // meanwhile or a sign-in runs, the tokens and their expiry are deleted,
    // the connection is closed and lastError says so. The client
    // registration stays for the next sign-in.
    QCoro::Task<> sessionRefused(QString token);
    // Resumes once every sessionRefused() under way has ended (a command
    // must not exit before the tokens are gone).
    QCoro::Task<> refusalsHandled();
    void setIsConnected(bool connected);
    bool isConnecting() const { return m_isConnecting; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    QString lastErrorText() const { return m_lastError.value_or(QString()); }
    bool hasLastError() const { return m_lastError.has_value(); }

    QUrl registrationEndpoint() const;
    QUrl authorizationEndpoint() const;
    QUrl tokenEndpoint() const;

    // How a waiting browser step is told to stop, for an authenticator that
    // can be stopped (the composition root sets the default one's).
    void setBrowserCanceller(BrowserAuthCanceller cancel);

    // Starts a sign-in; the outcome is published. Does nothing while one runs.
    Q_INVOKABLE void connect();
    // Ends a sign-in that has not reached the token exchange (it is waiting
    // for the browser): it fails with "Sign-in cancelled.". Does nothing
    // when no sign-in runs.
    Q_INVOKABLE void cancelSignIn();
    // The same, awaitable (the command line and tests wait for the outcome).
    QCoro::Task<> connectAndWait();

    // A token to send, refreshed when expired; callers that need a refresh
    // while one is running wait for it instead of sending their own. Throws
    // OAuthError, DecodingError, NetworkError, or the credential store's Error.
    QCoro::Task<QString> validAccessToken();

    // Larger "expires_in" values are taken as this (ten years).
    static constexpr qint64 kMaxExpiresInSeconds = 10LL * 365 * 24 * 3600;

    void setAccessTokenExpiry(const std::optional<QDateTime> &expiry);
    std::optional<QDateTime> accessTokenExpiry() const;

Q_SIGNALS:
    void isConnectedChanged();
    void isConnectingChanged();
    void lastErrorChanged();
    void refusalsEnded();

private:
    QCoro::Task<> endRefusedSession(QString token);
    using TokenResponse = OAuthTokens;
    struct Authorization {
        QString code;
        QString verifier;
    };

    // `registeredNow` tells whether the id was registered just now.
    QCoro::Task<QString> registerClientIfNeeded(bool *registeredNow);
    // Forgets the stored client id and secret, so the next sign-in registers.
    QCoro::Task<> forgetRegistration();
    // False when the authorization endpoint says it does not know `clientID`.
    QCoro::Task<bool> authorizationKnowsClient(QString clientID);
    QCoro::Task<Authorization> authorize(QString clientID);
    // The browser's callback URL, unless cancelSignIn() comes first.
    QCoro::Task<QUrl> awaitBrowser(QUrl url);
    QCoro::Task<TokenResponse> exchangeCode(QString clientID, QString code, QString verifier);
    QCoro::Task<QString> refreshAccessToken();
    // Throws when the credential store cannot keep them.
    QCoro::Task<> storeTokens(TokenResponse tokens);
    QCoro::Task<> loadStoredState(QPromise<void> loaded);

    void setConnecting(bool connecting);
    void setLastError(const std::optional<QString> &error);

    Settings &m_settings;
    Keychain &m_keychain;
    const Clock &m_clock;
    QUrl m_mcpEndpoint;
    BrowserAuthenticator m_browser;
    http::StreamLimits m_limits;
    BrowserAuthCanceller m_browserCanceller;
    // Set by cancelSignIn() while a sign-in runs; the browser wait it ends.
    bool m_cancelRequested = false;
    QPointer<QObject> m_browserWait;
    bool m_isConnected = false;
    // Finishes once the stored state is read; a connection state set before that wins.
    QFuture<void> m_stateLoad;
    bool m_connectionDecided = false;
    bool m_isConnecting = false;
    int m_refusalsRunning = 0;
    std::optional<QString> m_lastError;
    std::optional<QFuture<QString>> m_refreshInFlight;
    // After a refresh that failed for now: no new try before m_refreshRetryAt.
    std::exception_ptr m_refreshFailure;
    QDateTime m_refreshRetryAt;
    int m_refreshFailures = 0;
};

} // namespace vantorel
