/*
 * Signs the user in to the MCP service with OAuth and keeps the tokens usable. A sign-in registers
 * a client if none is stored, sends the browser to the authorization page with a PKCE challenge,
 * trades the returned code for tokens and stores them. Later calls to validAccessToken hand out
 * the stored token or refresh it, with concurrent callers sharing one request. Tokens and the
 * client secret live in the keychain; the client id and the expiry live in the settings. The
 * methods are coroutines that can outlive the object, so after a suspension they test a QPointer
 * to it before touching members. Token work waits for stateLoaded first, because older tokens may
 * still be moving into the keychain.
 */
#include "peec/peec_oauth.h"

#include "peec/mcp_error.h"
#include "platform/clock.h"
#include "platform/http/http.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

#include <QCryptographicHash>
#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QUrlQuery>

#include <qcoro/qcorosignal.h>

#include <cmath>

#include <qcoro/qcorofuture.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vantorel {

// --- errors -----------------------------------------------------------------

OAuthError::OAuthError(Kind kind, QString description)
    : Error(std::move(description))
    , m_kind(kind)
{
}

// The factories pair a Kind, which the code branches on, with a text for display. connectAndWait
// registers again on unknownClient, and validAccessToken treats refreshFailed and notConnected as
// final. Server bodies go through summarizeErrorBody, so a raw page does not end up in the
// message.
OAuthError OAuthError::registrationFailed(const QByteArray &body)
{
    return OAuthError(Kind::registrationFailed,
                      QStringLiteral("Client registration failed: ") + summarizeErrorBody(body));
}
OAuthError OAuthError::tokenExchangeFailed(const QByteArray &body)
{
    return OAuthError(Kind::tokenExchangeFailed, QStringLiteral("Token exchange failed: ") + summarizeErrorBody(body));
}
OAuthError OAuthError::refreshFailed(const QByteArray &body)
{
    return OAuthError(Kind::refreshFailed, QStringLiteral("Token refresh failed: ") + summarizeErrorBody(body));
}
// Unlike refreshFailed, this kind leaves the tokens in place and makes validAccessToken wait
// before it sends another refresh.
OAuthError OAuthError::refreshUnavailable(int status, const QByteArray &body)
{
    return OAuthError(Kind::refreshUnavailable,
                      QStringLiteral("Token refresh failed for now (HTTP %1: %2). You are still signed in; it is tried "
                                     "again shortly.")
                          .arg(status)
                          .arg(summarizeErrorBody(body)));
}
// The caller passes the step as a prefix because both the authorization and the token exchange can
// report an unknown client.
OAuthError OAuthError::unknownClient(const QString &step, const QByteArray &body)
{
    return OAuthError(Kind::unknownClient, step + summarizeErrorBody(body));
}
OAuthError OAuthError::notConnected() { return OAuthError(Kind::notConnected, kPeecNotSignedInMessage); }
OAuthError OAuthError::badAuthorizationURL()
{
    return OAuthError(Kind::badAuthorizationURL, QStringLiteral("Could not build the authorization URL."));
}
OAuthError OAuthError::missingAuthorizationCode()
{
    return OAuthError(Kind::missingAuthorizationCode, QStringLiteral("Authorization callback did not include a code."));
}
OAuthError OAuthError::userCancelled() { return OAuthError(Kind::userCancelled, QStringLiteral("Sign-in cancelled.")); }

// --- helpers ----------------------------------------------------------------

QString summarizeErrorBody(const QByteArray &body)
{
    // The most specific text wins: "error_description", then "error" as a string, then "message"
    // inside an "error" object. Text is cut to 120 code points, and anything that is not a JSON
    // object gives the fixed fallback.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        return QStringLiteral("(server error)");
    const QJsonObject object = document.object();
    const QJsonValue description = object.value(QLatin1String("error_description"));
    if (description.isString())
        return leftCodePoints(description.toString(), 120);
    const QJsonValue error = object.value(QLatin1String("error"));
    if (error.isString())
        return leftCodePoints(error.toString(), 120);
    // toObject() gives an empty object when "error" has another type, so this lookup is harmless
    // before the type test below.
    const QJsonValue message = error.toObject().value(QLatin1String("message"));
    if (error.isObject() && message.isString())
        return leftCodePoints(message.toString(), 120);
    return QStringLiteral("(server error)");
}

namespace {

// The "error" member of an OAuth error answer, or "" when it has none.
QString oauthErrorCode(const QByteArray &body)
{
    // A body that is not JSON, or whose "error" is an object, gives "" here and so matches no
    // code.
    return QJsonDocument::fromJson(body).object().value(QLatin1String("error")).toString();
}

// A JSON "error" equal to the code counts at any status, while the plain text search is limited to
// 400 and 401. For example, a 400 with the text "invalid_grant" matches, but a 503 page with the
// same text does not, so an outage page is not taken for a refusal.
bool answerNames(int status, const QByteArray &body, QLatin1String code)
{
    if (oauthErrorCode(body) == code)
        return true;
    // Some servers put the code in a text or HTML body.
    return (status == 400 || status == 401) && body.contains(code.data());
}

} // namespace

bool answerRefusesGrant(int status, const QByteArray &body)
{
    return answerNames(status, body, QLatin1String("invalid_grant"));
}

bool answerNamesUnknownClient(int status, const QByteArray &body)
{
    return answerNames(status, body, QLatin1String("invalid_client"));
}

// Takes the code out of the browser's callback. The returned state must equal the one sent, which
// ties the callback to this sign-in and not to another page's request. An invalid URL, a missing
// code and a missing or different state all end in the same missingAuthorizationCode error.
QString authorizationCodeFromCallback(const QUrl &callback, const QString &expectedState)
{
    const QUrlQuery query(callback);
    const auto firstValue = [&query](const QString &name) -> std::optional<QString> {
        for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
            // The first item with the name decides. An empty value counts as missing, even if a
            // later item of the same name has text.
            if (key == name)
                return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
        }
        return std::nullopt;
    };
    const auto code = firstValue(QStringLiteral("code"));
    const auto returnedState = firstValue(QStringLiteral("state"));
    if (!callback.isValid() || !code || !returnedState || *returnedState != expectedState)
        throw OAuthError::missingAuthorizationCode();
    return *code;
}

namespace {

// For example, "a b&c+d" becomes "a%20b%26c%2Bd", while the ":" and "/" of a redirect address stay
// readable.
QByteArray percentEncodeQueryValue(const QString &value)
{
    // Unreserved characters plus the query-allowed sub-delimiters that are safe
    // inside a form value; "&", "=" and "+" are always encoded.
    return QUrl::toPercentEncoding(value, "!$'()*,-./:;?_~@", "");
}

} // namespace

// Used both for request bodies and for the authorization query. Names are written unencoded, so
// pass only plain ASCII parameter names; values may hold any text.
QString formURLEncode(const QList<QPair<QString, QString>> &fields)
{
    QStringList pairs;
    for (const auto &[name, value] : fields)
        pairs << name + QLatin1Char('=') + QString::fromLatin1(percentEncodeQueryValue(value));
    return pairs.join(QLatin1Char('&'));
}

// Returns the bytes as unpadded base64url, so the text is longer than byteCount: 32 bytes give 43
// characters and 16 bytes give 22.
QString randomURLSafeString(int byteCount)
{
    QByteArray bytes(byteCount, Qt::Uninitialized);
    qsizetype filled = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what is filled. Any other failure throws, and a partly filled buffer is never
    // returned.
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, size_t(bytes.size() - filled), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error(QStringLiteral("Could not generate a secure random value: %1")
                            .arg(QString::fromLocal8Bit(std::strerror(errno))));
        }
        filled += n;
    }
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// The S256 method of PKCE: the SHA-256 digest of the verifier text, not of the random bytes behind
// it. The 32-byte digest gives 43 characters without padding, the form the server compares with.
QString pkceChallenge(const QString &verifier)
{
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

namespace {

struct Response {
    int status = 0;
    QByteArray body;
    // The default status 0 counts as not accepted.
    bool accepted() const { return status >= 200 && status <= 299; }
};

// POST with the 60-second timeout and no authorization header; transport
// failures throw NetworkError.
QCoro::Task<Response> postForm(QUrl url, QByteArray contentType, QByteArray body, http::StreamLimits limits)
{
    QNetworkRequest request = http::makeRequest(url);
    request.setRawHeader("Content-Type", contentType);
    http::ReplyPtr reply(http::post(request, body));
    Response response;
    response.body = co_await http::readAll(reply.get(), limits);
    // The status is read after the body has been awaited, when the answer's headers have arrived.
    response.status = http::statusCode(reply.get());
    co_return response;
}

QByteArray formBody(const QList<QPair<QString, QString>> &fields) { return formURLEncode(fields).toUtf8(); }

} // namespace

// --- PeecOAuth --------------------------------------------------------------

namespace {

// One browser step of a sign-in: its outcome, or a cancel, whichever comes first.
class BrowserWait : public QObject {
    Q_OBJECT
public:
    std::optional<QUrl> url;
    std::optional<QString> error;
    bool cancelled = false;
    bool done = false;

    // Only the first call has an effect, so a late browser outcome after a cancel does not emit
    // ended a second time.
    void finish()
    {
        if (done)
            return;
        done = true;
        Q_EMIT ended();
    }

Q_SIGNALS:
    void ended();
};

// Free, with by-value parameters: it may run on after the sign-in stopped waiting for it.
QCoro::Task<> runBrowser(BrowserAuthenticator browser, QUrl url, QString scheme, QPointer<BrowserWait> wait)
{
    std::optional<QUrl> callback;
    std::optional<QString> error;
    try {
        // An empty result without an exception leaves both url and error unset, which awaitBrowser
        // reads as a cancel.
        callback = co_await browser(std::move(url), std::move(scheme));
    } catch (const Error &failure) {
        error = failure.description();
    } catch (const std::exception &failure) {
        error = QString::fromUtf8(failure.what());
    }
    // awaitBrowser owns the wait object and destroys it when it returns, so after a cancel this
    // pointer is usually null and the outcome is dropped.
    if (!wait)
        co_return;
    wait->url = callback;
    wait->error = error;
    wait->finish();
}

} // namespace

PeecOAuth::PeecOAuth(Settings &settings, Keychain &keychain, const Clock &clock, QUrl mcpEndpoint,
                     BrowserAuthenticator browser, http::StreamLimits limits, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_keychain(keychain)
    , m_clock(clock)
    , m_mcpEndpoint(std::move(mcpEndpoint))
    , m_browser(std::move(browser))
    , m_limits(limits)
{
    QPromise<void> loaded;
    loaded.start();
    // The future is taken before the promise is moved away. The load starts running inside the
    // call below, up to its first suspension, so m_stateLoad must already be set by then.
    m_stateLoad = loaded.future();
    loadStoredState(std::move(loaded));
}

PeecOAuth::~PeecOAuth() = default;

// The absolute path replaces the whole path of the MCP endpoint, while scheme, host and port are
// kept. The same holds for the two endpoints below.
QUrl PeecOAuth::registrationEndpoint() const { return m_mcpEndpoint.resolved(QUrl(QStringLiteral("/mcp/register"))); }
QUrl PeecOAuth::authorizationEndpoint() const { return m_mcpEndpoint.resolved(QUrl(QStringLiteral("/mcp/authorize"))); }
QUrl PeecOAuth::tokenEndpoint() const { return m_mcpEndpoint.resolved(QUrl(QStringLiteral("/mcp/token"))); }

// A promise left unfinished (the object went away) cancels: its waiters still resume.
QCoro::Task<> PeecOAuth::loadStoredState(QPromise<void> loaded)
{
    QPointer<PeecOAuth> self(this);
    // The move comes before the read, or a token still in the settings would look like a
    // signed-out state.
    co_await migrateToKeychain(m_settings, m_keychain);
    if (!self)
        co_return;
    const bool stored = (co_await m_keychain.keychainRead(CredentialKey::PeecAccessToken)).has_value();
    if (!self)
        co_return;
    // setIsConnected marks the state as decided, so a result from another operation that came in
    // during the load is not overwritten by this older reading. The member is set directly here so
    // that the load itself does not count as a decision.
    if (!m_connectionDecided && stored != m_isConnected) {
        m_isConnected = stored;
        Q_EMIT isConnectedChanged();
    }
    loaded.finish();
}

QCoro::Task<> PeecOAuth::stateLoaded()
{
    // A local copy of the future is awaited, so the wait does not depend on the member.
    QFuture<void> load = m_stateLoad;
    if (!load.isFinished())
        co_await load;
}

QCoro::Task<> PeecOAuth::reloadStoredState()
{
    QPointer<PeecOAuth> self(this);
    co_await stateLoaded();
    if (!self)
        co_return;
    m_settings.reload();
    // A running sign-in settles the connection state itself. The test is repeated after the
    // keychain read because a sign-in may start during it.
    if (m_isConnecting)
        co_return;
    const bool stored = (co_await m_keychain.keychainRead(CredentialKey::PeecAccessToken)).has_value();
    if (!self || m_isConnecting)
        co_return;
    setIsConnected(stored);
}

QCoro::Task<> PeecOAuth::sessionRefused(QString token)
{
    QPointer<PeecOAuth> self(this);
    // Counted before the first suspension, so a refusalsHandled call made right after this one
    // already sees the refusal. refusalsEnded is emitted when the last of several overlapping
    // refusals is through.
    ++m_refusalsRunning;
    co_await endRefusedSession(std::move(token));
    if (self && --m_refusalsRunning == 0)
        Q_EMIT refusalsEnded();
}

QCoro::Task<> PeecOAuth::refusalsHandled()
{
    QPointer<PeecOAuth> self(this);
    // A loop, because a new refusal may have started by the time the waiter resumes.
    while (self && m_refusalsRunning > 0)
        co_await qCoro(this, &PeecOAuth::refusalsEnded);
}

// Signs out only if the refused token is still the stored one. If a refresh or a new sign-in has
// replaced it, the refusal concerns an old token and nothing changes.
QCoro::Task<> PeecOAuth::endRefusedSession(QString token)
{
    QPointer<PeecOAuth> self(this);
    if (m_isConnecting)
        co_return;
    const auto stored = co_await m_keychain.keychainRead(CredentialKey::PeecAccessToken);
    if (!self || m_isConnecting || (stored && *stored != token))
        co_return;
    // With no stored token there is nothing to delete, but the message and the signed-out state
    // are still published. A second refusal of the same token therefore changes nothing more.
    if (stored) {
        logError(LogCategory::PeecOAuth, QStringLiteral("the service refused the access token — signing out"));
        co_await m_keychain.keychainDelete(CredentialKey::PeecAccessToken);
        if (!self)
            co_return;
        co_await m_keychain.keychainDelete(CredentialKey::PeecRefreshToken);
        // A sign-in that started during the deletions owns the expiry and the state from here on.
        if (!self || m_isConnecting)
            co_return;
        setAccessTokenExpiry(std::nullopt);
    }
    setLastError(kPeecSignedOutMessage);
    setIsConnected(false);
}

void PeecOAuth::setIsConnected(bool connected)
{
    // Set even when the value stays the same: a confirmed "not connected" must also keep
    // loadStoredState from changing it afterwards.
    m_connectionDecided = true;
    if (m_isConnected == connected)
        return;
    m_isConnected = connected;
    Q_EMIT isConnectedChanged();
}

void PeecOAuth::setConnecting(bool connecting)
{
    if (m_isConnecting == connecting)
        return;
    m_isConnecting = connecting;
    Q_EMIT isConnectingChanged();
}

void PeecOAuth::setLastError(const std::optional<QString> &error)
{
    if (m_lastError == error)
        return;
    m_lastError = error;
    Q_EMIT lastErrorChanged();
}

void PeecOAuth::setBrowserCanceller(BrowserAuthCanceller cancel) { m_browserCanceller = std::move(cancel); }

void PeecOAuth::cancelSignIn()
{
    if (!m_isConnecting)
        return;
    // Covers the steps without a browser wait, since connectAndWait and awaitBrowser test this
    // flag. If a wait exists, it is ended directly; cancelled is set before finish() because the
    // signal can resume awaitBrowser, which reads it.
    m_cancelRequested = true;
    if (auto *wait = qobject_cast<BrowserWait *>(m_browserWait.data())) {
        wait->cancelled = true;
        wait->finish();
    }
    // The browser step itself stops waiting too, so its callback channel is free for the next sign-in.
    if (m_browserCanceller)
        m_browserCanceller();
}

void PeecOAuth::connect()
{
    // The task keeps running on its own; this object lives for the process.
    connectAndWait();
}

// Runs one whole sign-in and reports through isConnected, lastError and isConnecting; an Error
// ends up in lastError and is not thrown on. A call during a running sign-in returns at once.
QCoro::Task<> PeecOAuth::connectAndWait()
{
    if (m_isConnecting)
        co_return;
    // Raised before the first suspension, so a second call cannot slip in.
    setConnecting(true);
    m_cancelRequested = false;
    setLastError(std::nullopt);
    logInfo(LogCategory::PeecOAuth, QStringLiteral("connect() start"));
    QPointer<PeecOAuth> self(this);
    // Legacy tokens still being moved must not land on top of the new ones.
    co_await stateLoaded();
    if (!self)
        co_return;
    try {
        TokenResponse tokens;
        // A server that forgot the stored client is given a new registration, once.
        for (bool retried = false;; retried = true) {
            bool registeredNow = false;
            const QString clientID = co_await registerClientIfNeeded(&registeredNow);
            if (self && m_cancelRequested)
                throw OAuthError::userCancelled();
            if (!registeredNow && !retried && !(co_await authorizationKnowsClient(clientID))) {
                if (!self)
                    co_return;
                logInfo(LogCategory::PeecOAuth,
                        QStringLiteral("the server does not know the stored client — registering again"));
                co_await forgetRegistration();
                continue;
            }
            if (!self)
                co_return;
            // The handler only sets this flag, because C++ does not allow co_await inside a catch
            // block; the registration is forgotten after it.
            bool forgotten = false;
            try {
                const Authorization authorization = co_await authorize(clientID);
                tokens = co_await exchangeCode(clientID, authorization.code, authorization.verifier);
            } catch (const OAuthError &error) {
                // Only the first pass with a stored client may start over. An error about a client
                // registered just now would only repeat.
                if (error.kind() != OAuthError::Kind::unknownClient || retried || registeredNow || !self)
                    throw;
                forgotten = true;
            }
            if (!forgotten)
                break;
            logInfo(LogCategory::PeecOAuth,
                    QStringLiteral("the server does not know the stored client — registering again"));
            co_await forgetRegistration();
        }
        if (!self)
            co_return;
        co_await storeTokens(tokens);
        if (!self)
            co_return;
        setIsConnected(true);
        logInfo(LogCategory::PeecOAuth, QStringLiteral("connect() success"));
        setConnecting(false);
    } catch (const Error &error) {
        if (!self)
            co_return;
        setLastError(error.description());
        setIsConnected(false);
        logError(LogCategory::PeecOAuth, QStringLiteral("connect() failed — %{private}s"), {error.description()});
        // Lowered last, as on success, so whoever reacts to isConnectingChanged finds the outcome
        // already in place.
        setConnecting(false);
    }
}

// A stored id is returned without any request and leaves *registeredNow untouched, so the caller
// must start it as false and keep it alive until the task ends.
QCoro::Task<QString> PeecOAuth::registerClientIfNeeded(bool *registeredNow)
{
    if (const auto stored = m_settings.clientId())
        co_return *stored;
    *registeredNow = true;
    // The client registers with the auth method "none". If the server issues a secret all the
    // same, it is kept and sent with later token requests.
    const QJsonObject body{
        {QStringLiteral("client_name"), QStringLiteral("Vantorel")},
        {QStringLiteral("redirect_uris"), QJsonArray{redirectURI}},
        {QStringLiteral("grant_types"),
         QJsonArray{QStringLiteral("authorization_code"), QStringLiteral("refresh_token")}},
        {QStringLiteral("response_types"), QJsonArray{QStringLiteral("code")}},
        {QStringLiteral("token_endpoint_auth_method"), QStringLiteral("none")},
    };
    const Response response = co_await postForm(registrationEndpoint(), "application/json",
                                                QJsonDocument(body).toJson(QJsonDocument::Compact), m_limits);
    if (!response.accepted())
        throw OAuthError::registrationFailed(response.body);
    const ClientRegistration registration = decodeRegistrationAnswer(response.body);
    // The secret first: a client id stored without its secret would be reused
    // by every later sign-in.
    QPointer<PeecOAuth> self(this);
    // A local, not a conditional inside the await: g++ 12 destroys such a temporary twice.
    const std::optional<QString> clientSecret = registration.clientSecret;
    co_await m_keychain.keychainSave(clientSecret, CredentialKey::PeecClientSecret);
    if (!self)
        throw OAuthError::notConnected();
    m_settings.setString(SettingsKey::ClientId, registration.clientId);
    co_return registration.clientId;
}

// The next registerClientIfNeeded finds no id and registers again. Tokens are not touched here.
QCoro::Task<> PeecOAuth::forgetRegistration()
{
    QPointer<PeecOAuth> self(this);
    // The secret first: an id left without it would be sent with none.
    co_await m_keychain.keychainDelete(CredentialKey::PeecClientSecret);
    if (!self)
        throw OAuthError::notConnected();
    m_settings.remove(SettingsKey::ClientId);
}

QCoro::Task<bool> PeecOAuth::authorizationKnowsClient(QString clientID)
{
    // The authorization step runs in the browser, where an unknown client is an
    // error page and no callback ever comes. Asked without a challenge, a
    // server names the client it does not know and issues no code otherwise.
    QUrl url = authorizationEndpoint();
    url.setQuery(formURLEncode({{QStringLiteral("response_type"), QStringLiteral("code")},
                                {QStringLiteral("client_id"), clientID},
                                {QStringLiteral("redirect_uri"), redirectURI}}),
                 QUrl::StrictMode);
    http::StreamLimits limits = m_limits;
    // The smaller of the two limits holds: 64 KiB is the ceiling, and a configured limit below it
    // stays in force.
    limits.maxBodyBytes = std::min<qint64>(limits.maxBodyBytes, 64 * 1024);
    try {
        http::ReplyPtr reply(http::manager().get(http::makeRequest(url)));
        const QByteArray body = co_await http::readAll(reply.get(), limits);
        co_return !answerNamesUnknownClient(http::statusCode(reply.get()), body);
    } catch (const Error &) {
        // Whatever else went wrong shows in the browser.
        co_return true;
    }
}

// Returns the code together with the verifier it was requested with, since exchangeCode needs
// both. Only the challenge goes through the browser; the verifier stays here until the token
// request.
QCoro::Task<PeecOAuth::Authorization> PeecOAuth::authorize(QString clientID)
{
    const QString verifier = randomURLSafeString(32);
    const QString challenge = pkceChallenge(verifier);
    const QString state = randomURLSafeString(16);

    QUrl url = authorizationEndpoint();
    if (!url.isValid())
        throw OAuthError::badAuthorizationURL();
    const QList<QPair<QString, QString>> items{
        {QStringLiteral("response_type"), QStringLiteral("code")},
        {QStringLiteral("client_id"), clientID},
        {QStringLiteral("redirect_uri"), redirectURI},
        {QStringLiteral("code_challenge"), challenge},
        {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
        {QStringLiteral("state"), state},
    };
    // The values are already percent-encoded, so strict mode takes them as they are. A malformed
    // query makes the URL invalid instead of being repaired, which the test below catches.
    url.setQuery(formURLEncode(items), QUrl::StrictMode);
    if (!url.isValid())
        throw OAuthError::badAuthorizationURL();

    const QUrl callback = co_await awaitBrowser(url);
    // Looked at before the code: without this test the callback would end as
    // missingAuthorizationCode, and connectAndWait would not register again. The small JSON body
    // lets the usual summary yield "Authorization failed: invalid_client".
    const QString callbackError = QUrlQuery(callback).queryItemValue(QStringLiteral("error"));
    if (callbackError == QLatin1String("invalid_client"))
        throw OAuthError::unknownClient(QStringLiteral("Authorization failed: "), "{\"error\":\"invalid_client\"}");
    co_return Authorization{authorizationCodeFromCallback(callback, state), verifier};
}

QCoro::Task<QUrl> PeecOAuth::awaitBrowser(QUrl url)
{
    // A cancel that came while the client was checked: no browser opens.
    if (m_cancelRequested)
        throw OAuthError::userCancelled();
    auto wait = std::make_unique<BrowserWait>();
    m_browserWait = wait.get();
    QPointer<PeecOAuth> self(this);
    // Started without being awaited, so that a cancel can end the wait while the browser step is
    // still running.
    runBrowser(m_browser, std::move(url), callbackScheme, wait.get());
    // The browser step may finish within the call above. Its signal is then already gone, and
    // waiting for it would never end.
    if (!wait->done)
        co_await qCoro(wait.get(), &BrowserWait::ended);
    if (self)
        m_browserWait.clear();
    // The cancel is tested first, since a browser outcome may still have been recorded after it.
    if (wait->cancelled)
        throw OAuthError::userCancelled();
    if (wait->error)
        throw Error(*wait->error);
    if (!wait->url)
        throw OAuthError::userCancelled();
    co_return *wait->url;
}

// Throws DecodingError unless there is a non-empty "access_token". The other two fields may be
// missing or null and then stay unset; a value of the wrong type is an error.
OAuthTokens decodeTokenAnswer(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject())
        throw DecodingError(QStringLiteral("The token response could not be read: it is not a JSON object."));
    const QJsonObject object = document.object();
    const QJsonValue access = object.value(QLatin1String("access_token"));
    if (!access.isString())
        throw DecodingError(QStringLiteral("The token response could not be read: \"access_token\" is missing."));
    if (access.toString().isEmpty())
        throw DecodingError(QStringLiteral("The token response could not be read: \"access_token\" is empty."));
    OAuthTokens tokens;
    tokens.accessToken = access.toString();
    const QJsonValue refresh = object.value(QLatin1String("refresh_token"));
    if (refresh.isString())
        tokens.refreshToken = refresh.toString();
    else if (!refresh.isUndefined() && !refresh.isNull())
        throw DecodingError(QStringLiteral("The token response could not be read: \"refresh_token\" is not text."));
    const QJsonValue expires = object.value(QLatin1String("expires_in"));
    // Servers send it as an integer, a fraction or a numeric string.
    std::optional<double> seconds;
    if (expires.isDouble()) {
        seconds = expires.toDouble();
    } else if (expires.isString()) {
        bool ok = false;
        const double parsed = expires.toString().trimmed().toDouble(&ok);
        if (ok && std::isfinite(parsed))
            seconds = parsed;
    }
    if (seconds)
        // Clamped before the conversion: a huge or negative value must not
        // overflow the expiry arithmetic.
        tokens.expiresIn = qint64(std::clamp(std::floor(*seconds), 0.0, double(PeecOAuth::kMaxExpiresInSeconds)));
    else if (!expires.isUndefined() && !expires.isNull())
        throw DecodingError(QStringLiteral("The token response could not be read: \"expires_in\" is not a number."));
    return tokens;
}

// A body that is not a JSON object is read as an empty object, so it ends in the missing
// "client_id" error.
ClientRegistration decodeRegistrationAnswer(const QByteArray &body)
{
    const QJsonObject object = QJsonDocument::fromJson(body).object();
    const QJsonValue clientID = object.value(QLatin1String("client_id"));
    if (!clientID.isString())
        throw DecodingError(QStringLiteral("The registration response could not be read: \"client_id\" is missing."));
    // Stored, an empty id would be sent by every later sign-in.
    if (clientID.toString().isEmpty())
        throw DecodingError(QStringLiteral("The registration response could not be read: \"client_id\" is empty."));
    ClientRegistration registration{clientID.toString(), std::nullopt};
    const QJsonValue secret = object.value(QLatin1String("client_secret"));
    if (secret.isString())
        registration.clientSecret = secret.toString();
    else if (!secret.isUndefined() && !secret.isNull())
        throw DecodingError(
            QStringLiteral("The registration response could not be read: \"client_secret\" is not text."));
    return registration;
}

// The code is sent with the verifier from authorize and the same redirect address as in the
// authorization request, which the server compares. The secret is added only if registration
// stored one.
QCoro::Task<PeecOAuth::TokenResponse> PeecOAuth::exchangeCode(QString clientID, QString code, QString verifier)
{
    QList<QPair<QString, QString>> fields{
        {QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
        {QStringLiteral("code"), code},
        {QStringLiteral("code_verifier"), verifier},
        {QStringLiteral("client_id"), clientID},
        {QStringLiteral("redirect_uri"), redirectURI},
    };
    QPointer<PeecOAuth> self(this);
    if (const auto secret = co_await m_keychain.keychainRead(CredentialKey::PeecClientSecret))
        fields.append({QStringLiteral("client_secret"), *secret});
    if (!self)
        throw OAuthError::notConnected();
    const Response response =
        co_await postForm(tokenEndpoint(), "application/x-www-form-urlencoded", formBody(fields), m_limits);
    if (!response.accepted()) {
        // Kept apart from other failures so that connectAndWait can register again and repeat the
        // sign-in.
        if (answerNamesUnknownClient(response.status, response.body))
            throw OAuthError::unknownClient(QStringLiteral("Token exchange failed: "), response.body);
        throw OAuthError::tokenExchangeFailed(response.body);
    }
    co_return decodeTokenAnswer(response.body);
}

// Without a refresh token in the answer, the one already in the keychain stays in use.
QCoro::Task<> PeecOAuth::storeTokens(TokenResponse tokens)
{
    QPointer<PeecOAuth> self(this);
    // The refresh token first: a rotated one that is lost cannot be had again,
    // while a lost access token is replaced by the next refresh.
    if (tokens.refreshToken) {
        co_await m_keychain.keychainSave(*tokens.refreshToken, CredentialKey::PeecRefreshToken);
        if (!self)
            throw OAuthError::notConnected();
    }
    co_await m_keychain.keychainSave(tokens.accessToken, CredentialKey::PeecAccessToken);
    if (!self)
        throw OAuthError::notConnected();
    // The stored expiry is 30 seconds early, so a token does not run out on its way to the server.
    // An answer of 3600 gives now plus 3570 seconds; an answer of 0 gives a time already past, and
    // the next validAccessToken refreshes.
    if (tokens.expiresIn)
        setAccessTokenExpiry(m_clock.now().addMSecs((*tokens.expiresIn - 30) * 1000));
    else
        setAccessTokenExpiry(std::nullopt);
}

void PeecOAuth::setAccessTokenExpiry(const std::optional<QDateTime> &expiry)
{
    if (expiry)
        m_settings.setDate(SettingsKey::AccessTokenExpiresAt, *expiry);
    else
        m_settings.remove(SettingsKey::AccessTokenExpiresAt);
}

std::optional<QDateTime> PeecOAuth::accessTokenExpiry() const { return m_settings.accessTokenExpiresAt(); }

// Returns the stored token while its expiry lies ahead; a token without a stored expiry is
// refreshed. Throws notConnected when no token is stored, and otherwise whatever the refresh
// throws.
QCoro::Task<QString> PeecOAuth::validAccessToken()
{
    QPointer<PeecOAuth> self(this);
    // A legacy token may still be on its way from the settings file.
    co_await stateLoaded();
    if (!self)
        throw OAuthError::notConnected();
    const auto token = co_await m_keychain.keychainRead(CredentialKey::PeecAccessToken);
    if (!self || !token)
        throw OAuthError::notConnected();
    const auto expiry = accessTokenExpiry();
    if (expiry && *expiry > m_clock.now())
        co_return *token;
    // Callers that find the token expired together share one refresh: with
    // rotating refresh tokens a second request with the same one is refused.
    if (m_refreshInFlight) {
        // The copy keeps the future alive after the member is reset. A failed refresh is rethrown
        // here, so the waiting callers see the same error as the one that started it.
        QFuture<QString> running = *m_refreshInFlight;
        co_return co_await running;
    }
    // A refresh that failed for now is not sent again at once: each caller
    // meanwhile gets the same failure, and the wait doubles up to five minutes.
    if (m_refreshFailure && m_clock.now() < m_refreshRetryAt)
        std::rethrow_exception(m_refreshFailure);
    QPromise<QString> promise;
    promise.start();
    // Nothing suspends between the test of m_refreshInFlight and this line, so two callers on the
    // same thread cannot both start a refresh.
    m_refreshInFlight = promise.future();
    try {
        QString fresh = co_await refreshAccessToken();
        if (self) {
            // Cleared before the promise finishes, so a resumed waiter that asks again does not
            // find the finished refresh.
            m_refreshInFlight.reset();
            m_refreshFailure = nullptr;
            m_refreshFailures = 0;
        }
        promise.addResult(fresh);
        promise.finish();
        co_return fresh;
    } catch (...) {
        if (self) {
            m_refreshInFlight.reset();
            bool final = false;
            try {
                // Rethrown only to sort it by type and kind; the inner handlers end it here, and
                // the outer exception stays current for the lines below.
                throw;
            } catch (const OAuthError &error) {
                final =
                    error.kind() == OAuthError::Kind::refreshFailed || error.kind() == OAuthError::Kind::notConnected;
            } catch (...) {
            }
            // Asking again later cannot help in these cases, so no delay is kept and the next call
            // looks at the stored tokens afresh.
            if (final) {
                m_refreshFailure = nullptr;
                m_refreshFailures = 0;
            } else {
                m_refreshFailure = std::current_exception();
                // The waits are 5, 10, 20, 40, 80 and 160 seconds, then 300, as 5 shifted by 6 is
                // 320 and is cut. Capping the count at 8 keeps the shift small however long the
                // failures go on.
                m_refreshFailures = std::min(m_refreshFailures + 1, 8);
                const qint64 waitSeconds = std::min<qint64>(qint64(5) << (m_refreshFailures - 1), 300);
                m_refreshRetryAt = m_clock.now().addSecs(waitSeconds);
            }
        }
        // Done even if the object is gone, so callers sharing this refresh are resumed with the
        // error.
        promise.setException(std::current_exception());
        promise.finish();
        throw;
    }
}

// Runs one refresh; validAccessToken sees to it that no two overlap. Tokens are deleted only when
// the server refuses the grant or the client, and other failures throw with the tokens kept.
QCoro::Task<QString> PeecOAuth::refreshAccessToken()
{
    QPointer<PeecOAuth> self(this);
    const auto refreshToken = co_await m_keychain.keychainRead(CredentialKey::PeecRefreshToken);
    if (!self)
        throw OAuthError::notConnected();
    const auto clientID = m_settings.clientId();
    if (!refreshToken || !clientID)
        throw OAuthError::notConnected();
    logInfo(LogCategory::PeecOAuth, QStringLiteral("refreshing access token"));
    QList<QPair<QString, QString>> fields{
        {QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
        {QStringLiteral("refresh_token"), *refreshToken},
        {QStringLiteral("client_id"), *clientID},
    };
    if (const auto secret = co_await m_keychain.keychainRead(CredentialKey::PeecClientSecret))
        fields.append({QStringLiteral("client_secret"), *secret});
    if (!self)
        throw OAuthError::notConnected();
    const Response response =
        co_await postForm(tokenEndpoint(), "application/x-www-form-urlencoded", formBody(fields), m_limits);
    if (!self)
        throw OAuthError::notConnected();
    if (!response.accepted()) {
        const bool unknownClient = answerNamesUnknownClient(response.status, response.body);
        // Only a refusal of the grant (or of the client it belongs to) ends the
        // sign-in: a busy or failing server is asked again later.
        if (!unknownClient && !answerRefusesGrant(response.status, response.body)) {
            logError(LogCategory::PeecOAuth, QStringLiteral("refresh failed for now — HTTP %{public}s, tokens kept"),
                     {QString::number(response.status)});
            throw OAuthError::refreshUnavailable(response.status, response.body);
        }
        // Tokens stored meanwhile (a new sign-in) are not the ones refused.
        const auto stored = co_await m_keychain.keychainRead(CredentialKey::PeecRefreshToken);
        if (!self)
            throw OAuthError::refreshFailed(response.body);
        // The keychain is read again because the request took time. If the refresh token differs
        // from the one sent, a newer sign-in owns the stored tokens and they must survive.
        if (stored != refreshToken) {
            logError(LogCategory::PeecOAuth, QStringLiteral("refresh failed — the tokens were replaced meanwhile"));
            throw OAuthError::refreshFailed(response.body);
        }
        logError(LogCategory::PeecOAuth, QStringLiteral("refresh failed — clearing tokens"));
        co_await m_keychain.keychainDelete(CredentialKey::PeecAccessToken);
        if (!self)
            throw OAuthError::refreshFailed(response.body);
        co_await m_keychain.keychainDelete(CredentialKey::PeecRefreshToken);
        if (!self)
            throw OAuthError::refreshFailed(response.body);
        // A client the server does not know is of no use to the next sign-in either, so that one
        // will register anew.
        if (unknownClient) {
            co_await forgetRegistration();
            if (!self)
                throw OAuthError::refreshFailed(response.body);
        }
        setAccessTokenExpiry(std::nullopt);
        setIsConnected(false);
        throw OAuthError::refreshFailed(response.body);
    }
    const TokenResponse tokens = decodeTokenAnswer(response.body);
    // Stored before the token is returned: a rotated refresh token must be in the keychain before
    // anyone can ask for the next refresh.
    co_await storeTokens(tokens);
    logInfo(LogCategory::PeecOAuth, QStringLiteral("refresh ok"));
    co_return tokens.accessToken;
}

} // namespace vantorel

#include "peec_oauth.moc"
