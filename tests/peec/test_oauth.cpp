// Sign-in and token lifecycle against a scripted token server and a scripted browser.
#include "peec/peec_connection.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/clock.h"
#include "platform/instance/url_handover.h"
#include "platform/keychain/keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "support/doubles.h"
#include "support/peer_process.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

using namespace vantorel;
using namespace vantorel::test;

namespace {

// The body goes out exactly as given, so a caller can script well-formed answers, wrong ones and
// empty values alike.
ScriptedResponse json(int status, const QByteArray &body)
{
    return ScriptedResponse::full(status, "application/json", body);
}

// A form body uses the same key=value&key=value syntax as a URL query, so QUrlQuery can take it
// apart. It does not turn "+" into a space, which suits formURLEncode writing a space as %20.
QUrlQuery formOf(const RecordedRequest &request) { return QUrlQuery(QString::fromUtf8(request.body)); }

// A browser that answers the authorization URL with a callback built by `make`.
BrowserAuthenticator scriptedBrowser(std::function<QString(const QUrlQuery &authorizeQuery)> make, QList<QUrl> *seen)
{
    // QCoro tasks start running when called and nothing here suspends, so both captures are read
    // while the closure still exists. The list behind `seen` belongs to the test and has to
    // outlive the sign-in; a null pointer means the URL is not recorded.
    return [make, seen](QUrl url, QString) -> QCoro::Task<QUrl> {
        if (seen)
            seen->append(url);
        co_return QUrl(make(QUrlQuery(url)));
    };
}

// A credential store whose saves are refused, as by a locked keyring.
class RefusingKeychain final : public KeychainBackend {
public:
    // Reads and removals go to the memory store and succeed. Since a save never reaches that
    // store, a read finds nothing even after a sign-in attempt.
    QCoro::Task<std::optional<QString>> read(QString key) override { return m_memory.read(key); }
    QCoro::Task<void> save(QString key, QString) override
    {
        throw Error(QStringLiteral("Could not save %1 in the Secret Service: the keyring stayed locked").arg(key));
        // Unreachable, but it makes this function a coroutine. The exception is then kept in the
        // returned task and surfaces where the caller awaits the save, as it would from a real
        // store, instead of escaping from the call itself.
        co_return;
    }
    QCoro::Task<void> remove(QString key) override { return m_memory.remove(key); }
    MemoryKeychain m_memory;
};

// The same answer, sent only after `ms` milliseconds.
ScriptedResponse delayed(ScriptedResponse response, int ms)
{
    // The pause lies between chunks, so an empty chunk in front moves it ahead of the first real
    // byte. The client then waits `ms` milliseconds with its request already sent.
    response.chunks.prepend(QByteArray());
    response.delayMs = ms;
    return response;
}

ScriptedResponse redirectTo(const QUrl &target)
{
    // A 307 asks the client to repeat the same method and body at the new address. A client that
    // followed it would therefore post its form, secrets included, to `target`, which is what the
    // redirect tests watch for.
    return ScriptedResponse::full(307, "text/plain", "moved", {{"Location", target.toString().toUtf8()}});
}

BrowserAuthenticator approvingBrowser(QList<QUrl> *seen = nullptr)
{
    return scriptedBrowser(
        [](const QUrlQuery &q) {
            // Echoing the state is what makes the callback acceptable. The code is a fixed text,
            // so tests can look for "the-code" in the exchange form and in the log.
            return QStringLiteral("vantorel://oauth-callback?code=the-code&state=") + q.queryItemValue("state");
        },
        seen);
}

} // namespace

// Lets a ScriptedResponse travel through a QTest data column, as the "failure" column of
// passingRefreshFailuresKeepTokens needs.
Q_DECLARE_METATYPE(vantorel::test::ScriptedResponse)

class TestOAuth : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each data row as well as each plain test, so a row
    // never sees the tokens, queued answers or log of the row before it.
    void init();
    void cleanup();

    void formEncoding_data();
    void formEncoding();
    void errorSummaries_data();
    void errorSummaries();
    void randomStringsAndChallenge();

    void fullSignInRegistersAuthorizesAndStores();
    void storedClientIdSkipsRegistration();
    void registrationWithoutSecretDeletesStoredSecret();
    void badCallbacks_data();
    void badCallbacks();
    void failuresArePublished_data();
    void failuresArePublished();
    void secondConnectWhileConnectingDoesNothing();
    void tokenResponseWithoutRefreshOrExpiry();

    void expiryBoundary_data();
    void expiryBoundary();
    void refusedRefreshClearsTokensOnly();
    void refreshWithoutAccessTokenKeepsEverything();
    void refusedTokenEndsOnlyItsOwnSession();
    void passingRefreshFailuresKeepTokens_data();
    void passingRefreshFailuresKeepTokens();
    void forgottenClientRegistersAgain_data();
    void forgottenClientRegistersAgain();
    void refreshNeedsRefreshTokenAndClient();
    void nothingSecretIsLogged();

    void browserStepOutcomes_data();
    void browserStepOutcomes();

    void redirectsAreNotFollowed_data();
    void redirectsAreNotFollowed();
    void answersBeyondTheLimitsFail_data();
    void answersBeyondTheLimitsFail();
    void emptyAccessTokenIsRefused_data();
    void emptyAccessTokenIsRefused();
    void expiresInIsClamped_data();
    void expiresInIsClamped();
    void concurrentCallersShareOneRefresh_data();
    void concurrentCallersShareOneRefresh();
    void refusalOfAReplacedRefreshTokenClearsNothing();
    void credentialsThatCannotBeSaved();
    void storedStateArrivesLater_data();
    void storedStateArrivesLater();
    void peerWithStrictRotation_data();
    void peerWithStrictRotation();
    void peerThatKeepsSessions();

private:
    // Each call builds a new object over the current settings, keychain and server. What a test
    // stores beforehand is therefore what the object finds at its start, like an app launched with
    // saved state.
    std::unique_ptr<PeecOAuth> makeOAuth(BrowserAuthenticator browser, http::StreamLimits limits = {});
    // A stored client and tokens whose access token has expired.
    void storeExpiredTokens();
    // Tells whether the coroutine ran to its end, not whether the sign-in worked. A refused
    // sign-in also returns true, so tests go on to look at lastErrorText() and isConnected().
    bool runConnect(PeecOAuth &oauth);
    // Returns the token, or nothing when the call threw. `error`, if given, is overwritten either
    // way and is empty after a success.
    std::optional<QString> validToken(PeecOAuth &oauth, QString *error = nullptr);

    // Holds the settings file, so it is declared before m_settings and destroyed after it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<ScriptedServer> m_server;
    // The time the code under test sees. Tests move it forward by assignment to let tokens expire,
    // without waiting.
    QDateTime m_now;
    // Reads m_now at each query instead of copying it, so a change to m_now takes effect on a
    // PeecOAuth that already exists.
    Clock m_clock{[this] { return m_now; }};
    // Tests that need another backend replace this before they call makeOAuth, which passes on
    // whichever keychain is current.
    std::unique_ptr<Keychain> m_keychain;
    QList<LogRecord> m_logs;
};

void TestOAuth::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_dir->filePath(QStringLiteral("settings.conf")));
    // Answers added with enqueue() are handed out in order. The route below is served apart from
    // that queue and its requests do not show up in requests(), so tests can count registration
    // and token requests alone.
    m_server = std::make_unique<ScriptedServer>();
    // The check of a stored client before the browser opens: known, as a server answers a request without a challenge.
    m_server->route("GET", "/mcp/authorize", [](const RecordedRequest &) {
        return ScriptedResponse::full(302, "text/plain", "",
                                      {{"Location", "vantorel://oauth-callback?error=invalid_request"}});
    });
    m_keychain = std::make_unique<Keychain>(std::make_unique<MemoryKeychain>());
    // A fixed moment in UTC, so expected expiry dates can be computed exactly and do not depend on
    // the machine's clock or time zone.
    m_now = QDateTime(QDate(2025, 6, 17), QTime(12, 0), Qt::UTC);
    m_logs.clear();
    // The sink captures `this`. It goes in after the list is emptied, so m_logs starts with the
    // first record of the current test.
    setLogSink([this](const LogRecord &r) { m_logs.append(r); });
}

// Without this the global sink would keep pointing at the test object and go on appending records
// between tests.
void TestOAuth::cleanup() { setLogSink(nullptr); }

std::unique_ptr<PeecOAuth> TestOAuth::makeOAuth(BrowserAuthenticator browser, http::StreamLimits limits)
{
    // The server's /mcp address is the base: the requests later seen go to /mcp/register,
    // /mcp/authorize and /mcp/token.
    return std::make_unique<PeecOAuth>(*m_settings, *m_keychain, m_clock, m_server->url(QStringLiteral("/mcp")),
                                       std::move(browser), limits);
}

void TestOAuth::storeExpiredTokens()
{
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    // keychainSave takes the value first and the key second, the reverse of KeychainBackend::save.
    // Mixing the two up would store the key's name as the credential.
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("at"), CredentialKey::PeecAccessToken));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("rt"), CredentialKey::PeecRefreshToken));
    // One second in the past is enough to make the next validAccessToken() call refresh instead of
    // returning "at".
    m_settings->setDate(SettingsKey::AccessTokenExpiresAt, m_now.addSecs(-1));
}

bool TestOAuth::runConnect(PeecOAuth &oauth)
{
    // connectAndWait() reports a failed sign-in through lastErrorText() and does not throw, so
    // nothing has to be caught here.
    return runCoroutine([&oauth]() -> QCoro::Task<> { co_await oauth.connectAndWait(); });
}

std::optional<QString> TestOAuth::validToken(PeecOAuth &oauth, QString *error)
{
    std::optional<QString> token;
    QString failure;
    const bool finished = runCoroutine([&]() -> QCoro::Task<> {
        // The error is caught inside the coroutine so that a failed refresh still counts as
        // finished. Only a call that hangs ends up as "(did not finish)".
        try {
            token = co_await oauth.validAccessToken();
        } catch (const Error &e) {
            failure = e.description();
        }
    });
    if (!finished)
        failure = QStringLiteral("(did not finish)");
    if (error)
        *error = failure;
    return token;
}

void TestOAuth::formEncoding_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("encoded");
    // These characters give a form its structure. Left bare, the "&" would start a new field, the
    // "=" would split name from value, and many servers would read the "+" as a space.
    QTest::newRow("reserved form characters") << "a+b=c&d"
                                              << "a%2Bb%3Dc%26d";
    // These characters have no role in separating form fields and go through unchanged, so a value
    // such as a redirect URI keeps its ":" and "/".
    QTest::newRow("kept as they are") << "AZaz09:/?@!$'()*,-._~;"
                                      << "AZaz09:/?@!$'()*,-._~;";
    // A space becomes %20, not "+". Other characters are encoded byte by byte from UTF-8: U+00E9
    // is the two bytes C3 A9.
    QTest::newRow("space and unicode") << "a b\u00e9"
                                       << "a%20b%C3%A9";
    // A bare "%" would read as the start of an escape, so "50%#" has to become "50%25%23".
    QTest::newRow("percent and hash") << "50%#"
                                      << "50%25%23";
}

void TestOAuth::formEncoding()
{
    QFETCH(QString, value);
    QFETCH(QString, encoded);
    // The second field shows that fields keep the order they were given in and are joined by a
    // single "&" without a trailing one.
    QCOMPARE(formURLEncode({{"v", value}, {"grant_type", "refresh_token"}}),
             QStringLiteral("v=") + encoded + QStringLiteral("&grant_type=refresh_token"));
}

void TestOAuth::errorSummaries_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("summary");
    const QString long300 = QString(300, QLatin1Char('x'));
    // With both members present the description wins, because it says more to the user than the
    // error code.
    QTest::newRow("description first") << QByteArray(R"({"error":"invalid_grant","error_description":"expired"})")
                                       << "expired";
    QTest::newRow("error string") << QByteArray(R"({"error":"invalid_client"})") << "invalid_client";
    // Some servers send "error" as an object; its "message" member is used then.
    QTest::newRow("error object message") << QByteArray(R"({"error":{"message":"nope"}})") << "nope";
    // The text ends up in messages shown to the user, so a long one is cut: of 300 characters the
    // first 120 remain, with no ellipsis added.
    QTest::newRow("300 characters cut to 120")
        << QJsonDocument(QJsonObject{{"error_description", long300}}).toJson() << QString(120, QLatin1Char('x'));
    // The last three rows share one fallback: a body that is not JSON, JSON that is not an object,
    // and an object whose "error" has neither a text nor a message.
    QTest::newRow("html") << QByteArray("<html>502</html>") << "(server error)";
    QTest::newRow("array") << QByteArray("[1]") << "(server error)";
    QTest::newRow("no known member") << QByteArray(R"({"error":{"code":1}})") << "(server error)";
}

void TestOAuth::errorSummaries()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, summary);
    QCOMPARE(summarizeErrorBody(body), summary);
}

void TestOAuth::randomStringsAndChallenge()
{
    // The argument counts random bytes, not characters. Base64url without padding carries 6 bits
    // per character, so 32 bytes (256 bits) need 43 characters and 16 bytes (128 bits) need 22.
    const QString verifier = randomURLSafeString(32);
    QCOMPARE(verifier.size(), 43);
    QCOMPARE(randomURLSafeString(16).size(), 22);
    // Two calls must not agree. With 256 random bits a chance match is out of the question, so a
    // failure here means the source is not random.
    QVERIFY(verifier != randomURLSafeString(32));
    // The base64url alphabet: no "+", "/" or "=", which would need escaping in a URL. It also fits
    // the characters PKCE permits in a verifier.
    static const QRegularExpression urlSafe(QStringLiteral("^[A-Za-z0-9_-]+$"));
    QVERIFY(urlSafe.match(verifier).hasMatch());
    // Computed independently: printf %s VERIFIER | openssl dgst -sha256 -binary | base64url.
    QCOMPARE(pkceChallenge(QStringLiteral("dBjftJeZ4CVP-mJ92K9u9xGHswpnyIrZYkuZ7tmhbn8")),
             QStringLiteral("ioLomwvcO59fXhab18lUa2vhAd4-lk6K4pddZ1aQF0g"));
}

void TestOAuth::fullSignInRegistersAuthorizesAndStores()
{
    // Nothing is stored yet, so the first queued answer serves the registration and the second the
    // code exchange.
    m_server->enqueue(json(201, R"({"client_id":"client-1","client_secret":"s3cret"})"));
    m_server->enqueue(json(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":3600})"));
    QList<QUrl> seen;
    auto oauth = makeOAuth(approvingBrowser(&seen));
    QVERIFY(!oauth->isConnected());
    // Created before the sign-in so that it catches both changes: to connecting, and back again at
    // the end.
    QSignalSpy connecting(oauth.get(), &PeecOAuth::isConnectingChanged);
    QVERIFY(runConnect(*oauth));

    QVERIFY2(!oauth->hasLastError(), qPrintable(oauth->lastErrorText()));
    QVERIFY(oauth->isConnected());
    QVERIFY(!oauth->isConnecting());
    QCOMPARE(connecting.size(), 2);
    QCOMPARE(m_settings->clientId().value_or(QString()), QStringLiteral("client-1"));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecClientSecret)).value_or(QString()),
             QStringLiteral("s3cret"));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)).value_or(QString()),
             QStringLiteral("at-1"));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)).value_or(QString()),
             QStringLiteral("rt-1"));
    // The expiry is stored 30 seconds early, 3600 - 30 = 3570, so a token is replaced shortly
    // before the server stops accepting it.
    QCOMPARE(m_settings->accessTokenExpiresAt().value(), m_now.addSecs(3570));

    const auto &requests = m_server->requests();
    // Two requests, because the authorization page is opened by the browser. Its URL is in `seen`,
    // not in the server's list.
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].path, QByteArray("/mcp/register"));
    QCOMPARE(requests[0].header("Content-Type"), QByteArray("application/json"));
    const QJsonObject registration = QJsonDocument::fromJson(requests[0].body).object();
    // Pins the number of members sent, so a field added to the registration has to be added here
    // deliberately.
    QCOMPARE(registration.keys().size(), 5);
    QCOMPARE(registration.value("client_name").toString(), QStringLiteral("Vantorel"));
    QCOMPARE(registration.value("redirect_uris").toArray().at(0).toString(),
             QStringLiteral("vantorel://oauth-callback"));
    // The app registers as a public client, which proves itself by PKCE. If the server issues a
    // secret all the same, it is kept and sent in the form, as the exchange below shows.
    QCOMPARE(registration.value("token_endpoint_auth_method").toString(), QStringLiteral("none"));
    QVERIFY(requests[0].header("Authorization").isEmpty());

    // The authorization URL: endpoint, items in order, S256 challenge of the verifier sent later.
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen[0].path(), QStringLiteral("/mcp/authorize"));
    const QUrlQuery authorize(seen[0]);
    QStringList names;
    // queryItems() keeps the order of the URL, so the comparison below checks the sequence as well
    // as the set of names. It would also catch a stray item such as a verifier or a secret.
    for (const auto &item : authorize.queryItems())
        names << item.first;
    QCOMPARE(names, QStringList({"response_type", "client_id", "redirect_uri", "code_challenge",
                                 "code_challenge_method", "state"}));
    // Decoded fully, so the check holds however the ":" and "/" are escaped in the URL.
    QCOMPARE(authorize.queryItemValue("redirect_uri", QUrl::FullyDecoded), QStringLiteral("vantorel://oauth-callback"));
    // 22 characters are 16 random bytes in base64url, long enough that a callback cannot match by
    // chance.
    QCOMPARE(authorize.queryItemValue("state").size(), 22);

    QCOMPARE(requests[1].path, QByteArray("/mcp/token"));
    QCOMPARE(requests[1].header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    const QUrlQuery exchange = formOf(requests[1]);
    QCOMPARE(exchange.queryItemValue("grant_type"), QStringLiteral("authorization_code"));
    QCOMPARE(exchange.queryItemValue("code"), QStringLiteral("the-code"));
    QCOMPARE(exchange.queryItemValue("client_id"), QStringLiteral("client-1"));
    QCOMPARE(exchange.queryItemValue("client_secret"), QStringLiteral("s3cret"));
    // Ties the two halves of PKCE together. The verifier appears for the first time in this form,
    // and its hash has to equal the challenge that went through the browser.
    QCOMPARE(pkceChallenge(exchange.queryItemValue("code_verifier")), authorize.queryItemValue("code_challenge"));

    QStringList messages;
    for (const auto &r : m_logs)
        messages << r.message;
    // The whole log is compared, so an additional message, for instance one with a token in it,
    // would fail the test too.
    QCOMPARE(messages, QStringList({"connect() start", "connect() success"}));
}

void TestOAuth::storedClientIdSkipsRegistration()
{
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("known-client"));
    // One answer is enough: with a client id in the settings no registration is sent, and the
    // check of that id is served by the route from init().
    m_server->enqueue(json(200, R"({"access_token":"at","expires_in":60})"));
    auto oauth = makeOAuth(approvingBrowser());
    QVERIFY(runConnect(*oauth));
    QVERIFY(oauth->isConnected());
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests()[0].path, QByteArray("/mcp/token"));
    // No secret is stored for this client, so the field is left out altogether instead of being
    // sent empty.
    QVERIFY(!formOf(m_server->requests()[0]).hasQueryItem("client_secret"));
}

void TestOAuth::registrationWithoutSecretDeletesStoredSecret()
{
    // The secret belongs to an earlier registration. Sent along with the new client id "c2" it
    // would be wrong, so registering has to remove it.
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("old-secret"), CredentialKey::PeecClientSecret));
    // Registration also accepts a plain 200, not just 201.
    m_server->enqueue(json(200, R"({"client_id":"c2"})"));
    m_server->enqueue(json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":60})"));
    auto oauth = makeOAuth(approvingBrowser());
    QVERIFY(runConnect(*oauth));
    QVERIFY(oauth->isConnected());
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecClientSecret)));
    QVERIFY(!formOf(m_server->requests()[1]).hasQueryItem("client_secret"));

    // Refreshes carry no secret either.
    m_now = m_now.addSecs(3600);
    // The token was good for 60 - 30 = 30 seconds and the clock moved by 3600, so the next call
    // refreshes.
    m_server->enqueue(json(200, R"({"access_token":"at2","expires_in":60})"));
    QCOMPARE(validToken(*oauth).value_or(QString()), QStringLiteral("at2"));
    QVERIFY(!formOf(m_server->requests()[2]).hasQueryItem("client_secret"));
}

void TestOAuth::badCallbacks_data()
{
    // All rows expect the same message. Even error=access_denied gets no wording of its own, and
    // no row may lead to a token request.
    QTest::addColumn<QString>("callback"); // STATE stands for the state that was sent
    QTest::newRow("error and state, no code") << "vantorel://oauth-callback?error=access_denied&state=STATE";
    QTest::newRow("wrong state") << "vantorel://oauth-callback?code=c&state=other";
    QTest::newRow("state differs in case") << "vantorel://oauth-callback?code=c&state=LOWERSTATE";
    QTest::newRow("no state") << "vantorel://oauth-callback?code=c";
    QTest::newRow("no query") << "vantorel://oauth-callback";
    // "code" is present but empty, so checking that the item exists would not be enough.
    QTest::newRow("code without value") << "vantorel://oauth-callback?code&state=STATE";
}

void TestOAuth::badCallbacks()
{
    QFETCH(QString, callback);
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    // Stored without an expiry date. The object still starts as connected, because that depends on
    // a token being there and not on its age.
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("kept"), CredentialKey::PeecAccessToken));
    auto oauth = makeOAuth(scriptedBrowser(
        [callback](const QUrlQuery &q) {
            const QString state = q.queryItemValue("state");
            // LOWERSTATE is replaced first because it contains STATE; the other way round it would
            // turn into "LOWER" followed by the real state. It becomes the state in the opposite
            // case: lower case, or upper case if the state has no capitals. A comparison that
            // ignored case would accept it.
            return QString(callback)
                .replace(QLatin1String("LOWERSTATE"), state.toLower() == state ? state.toUpper() : state.toLower())
                .replace(QLatin1String("STATE"), state);
        },
        nullptr));
    QVERIFY(oauth->isConnected());
    QVERIFY(runConnect(*oauth));
    QCOMPARE(oauth->lastErrorText(), QStringLiteral("Authorization callback did not include a code."));
    // The failed attempt shows as not connected although the old token stays in the keychain.
    QVERIFY(!oauth->isConnected());
    QCOMPARE(m_server->requests().size(), 0);
    // Stored tokens are not touched by a failed sign-in.
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)).value_or(QString()),
             QStringLiteral("kept"));
}

void TestOAuth::failuresArePublished_data()
{
    // The two lists run in parallel: status i goes out with body i, in the order of the requests.
    // The last pair is the one that ends the sign-in.
    QTest::addColumn<QList<int>>("statuses");
    QTest::addColumn<QList<QByteArray>>("bodies");
    QTest::addColumn<QString>("error");
    QTest::newRow("registration refused")
        << QList<int>{400} << QList<QByteArray>{R"({"error_description":"redirect_uri not allowed"})"}
        << "Client registration failed: redirect_uri not allowed";
    // A 201 is not enough. Without a usable client_id the sign-in stops before the browser opens,
    // so one scripted answer suffices.
    QTest::newRow("registration without client id")
        << QList<int>{201} << QList<QByteArray>{R"({"client_secret":"s"})"}
        << "The registration response could not be read: \"client_id\" is missing.";
    // An empty id counts as unreadable, with its own wording, and is not stored as if it were a
    // registration.
    QTest::newRow("registration with an empty client id")
        << QList<int>{201} << QList<QByteArray>{R"({"client_id":""})"}
        << "The registration response could not be read: \"client_id\" is empty.";
    QTest::newRow("exchange refused") << QList<int>{201, 400}
                                      << QList<QByteArray>{R"({"client_id":"c"})", R"({"error":"invalid_grant"})"}
                                      << "Token exchange failed: invalid_grant";
    // A gateway's HTML page has nothing to quote, so the message falls back to "(server error)"
    // and no markup reaches the user.
    QTest::newRow("exchange with html") << QList<int>{201, 502}
                                        << QList<QByteArray>{R"({"client_id":"c"})", "<html>bad gateway</html>"}
                                        << "Token exchange failed: (server error)";
}

void TestOAuth::failuresArePublished()
{
    QFETCH(QList<int>, statuses);
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(QString, error);
    for (qsizetype i = 0; i < statuses.size(); ++i)
        m_server->enqueue(json(statuses[i], bodies[i]));
    auto oauth = makeOAuth(approvingBrowser());
    QVERIFY(runConnect(*oauth));
    QCOMPARE(oauth->lastErrorText(), error);
    QVERIFY(!oauth->isConnected());
    QVERIFY(!oauth->isConnecting());
    QCOMPARE(m_logs.last().level, LogLevel::Error);
    // The log says that the sign-in failed but hides the reason behind a placeholder, while
    // lastErrorText() carries the full text for the user.
    QCOMPARE(m_logs.last().message, QStringLiteral("connect() failed — <private>"));
}

void TestOAuth::secondConnectWhileConnectingDoesNothing()
{
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    // The browser never answers until released. (Awaiting QTimer::timeout as a
    // signal would bind its null QPrivateSignal argument: UBSan stops there.)
    QTimer gate;
    // The gate is declared before `oauth` and so outlives it. An hour is far longer than the test
    // runs, so the browser step stays pending until the gate is restarted.
    gate.setSingleShot(true);
    gate.start(std::chrono::hours(1));
    QTimer *gatePointer = &gate;
    auto oauth = makeOAuth([gatePointer](QUrl url, QString) -> QCoro::Task<QUrl> {
        co_await qCoro(gatePointer).waitForTimeout();
        // `url` is still valid after the wait because it is a by-value parameter, which lives in
        // the coroutine's frame.
        co_return QUrl(QStringLiteral("vantorel://oauth-callback?code=c&state=") +
                       QUrlQuery(url).queryItemValue("state"));
    });
    m_server->enqueue(json(200, R"({"access_token":"at","expires_in":60})"));
    // Not awaited: connect() returns as soon as the sign-in waits for the browser, and
    // isConnecting() has to be true by then. The interface can disable its button on that.
    oauth->connect();
    QVERIFY(oauth->isConnecting());
    oauth->connect(); // ignored
    QVERIFY(oauth->isConnecting());
    // Restarting with a zero interval fires the timer on the next pass of the event loop, which
    // QTRY_VERIFY then runs.
    gate.start(0);
    QTRY_VERIFY(!oauth->isConnecting());
    QVERIFY(oauth->isConnected());
    // A second sign-in would have sent a token request of its own. One request in all shows that
    // the second call started nothing.
    QCOMPARE(m_server->requests().size(), 1);
}

void TestOAuth::tokenResponseWithoutRefreshOrExpiry()
{
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("old-refresh"), CredentialKey::PeecRefreshToken));
    // An expiry from an earlier token. If it survived, the new token would be taken as good for
    // another day, although the server named no lifetime.
    m_settings->setDate(SettingsKey::AccessTokenExpiresAt, m_now.addDays(1));
    m_server->enqueue(json(200, R"({"access_token":"at"})"));
    auto oauth = makeOAuth(approvingBrowser());
    QVERIFY(runConnect(*oauth));
    // A token answer may leave out refresh_token, which means the old one stays in use. It must
    // not be erased then.
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)).value_or(QString()),
             QStringLiteral("old-refresh"));
    QVERIFY(!m_settings->accessTokenExpiresAt());
    // Without an expiry every call refreshes.
    m_server->enqueue(json(200, R"({"access_token":"at-refreshed"})"));
    QCOMPARE(validToken(*oauth).value_or(QString()), QStringLiteral("at-refreshed"));
    // The refresh sends the token from before the sign-in, which shows that the kept one is really
    // used.
    QCOMPARE(formOf(m_server->requests().last()).queryItemValue("refresh_token"), QStringLiteral("old-refresh"));
}

void TestOAuth::expiryBoundary_data()
{
    QTest::addColumn<int>("elapsed");
    QTest::addColumn<bool>("refreshes");
    // The stored expiry is 3600 - 30 = 3570 seconds after the sign-in. At 3569 the token is still
    // handed out; at exactly 3570 it already counts as expired.
    QTest::newRow("3569 s") << 3569 << false;
    QTest::newRow("3570 s") << 3570 << true;
    QTest::newRow("3600 s") << 3600 << true;
}

void TestOAuth::expiryBoundary()
{
    QFETCH(int, elapsed);
    QFETCH(bool, refreshes);
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    m_server->enqueue(json(200, R"({"access_token":"first","refresh_token":"rt","expires_in":3600})"));
    auto oauth = makeOAuth(approvingBrowser());
    QVERIFY(runConnect(*oauth));
    m_now = m_now.addSecs(elapsed);
    // Queued in all rows. When no refresh is due the answer stays unused, and the request count
    // below shows that.
    m_server->enqueue(json(200, R"({"access_token":"second","refresh_token":"rt2","expires_in":3600})"));
    // The clock alone decides here: the server is not asked whether "first" still works.
    QCOMPARE(validToken(*oauth).value_or(QString()), refreshes ? QStringLiteral("second") : QStringLiteral("first"));
    QCOMPARE(m_server->requests().size(), refreshes ? 2 : 1);
    if (refreshes) {
        const QUrlQuery form = formOf(m_server->requests().last());
        QCOMPARE(form.queryItemValue("grant_type"), QStringLiteral("refresh_token"));
        QCOMPARE(form.queryItemValue("client_id"), QStringLiteral("c"));
        // The server sent a new refresh token along with the access token, and it has to replace
        // the old one. Keeping "rt" would break the next refresh on servers that accept each one
        // once.
        QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)).value_or(QString()),
                 QStringLiteral("rt2"));
        QCOMPARE(m_logs.at(m_logs.size() - 2).message, QStringLiteral("refreshing access token"));
        QCOMPARE(m_logs.last().message, QStringLiteral("refresh ok"));
    }
}

void TestOAuth::refusedRefreshClearsTokensOnly()
{
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("sec"), CredentialKey::PeecClientSecret));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("at"), CredentialKey::PeecAccessToken));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("rt"), CredentialKey::PeecRefreshToken));
    m_settings->setDate(SettingsKey::AccessTokenExpiresAt, m_now.addSecs(-1));
    auto oauth = makeOAuth(approvingBrowser());
    QVERIFY(oauth->isConnected());
    // invalid_grant is the answer that ends a session: the refresh token itself is refused, so
    // trying again cannot help.
    m_server->enqueue(json(400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})"));
    QString error;
    QVERIFY(!validToken(*oauth, &error));
    // The description is preferred to the code, the same rule as in errorSummaries.
    QCOMPARE(error, QStringLiteral("Token refresh failed: refresh token revoked"));
    QVERIFY(!oauth->isConnected());
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)));
    QVERIFY(!m_settings->accessTokenExpiresAt());
    // Client id and secret survive because the registration is still good. The next sign-in can
    // then go straight to the browser.
    QCOMPARE(m_settings->clientId().value_or(QString()), QStringLiteral("c"));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecClientSecret)).value_or(QString()),
             QStringLiteral("sec"));
    QCOMPARE(formOf(m_server->requests().last()).queryItemValue("client_secret"), QStringLiteral("sec"));
    QCOMPARE(m_logs.last().message, QStringLiteral("refresh failed — clearing tokens"));
}

// The service refused a token (HTTP 401): that session ends, the
// registration stays; a refusal of a token already replaced changes nothing.
void TestOAuth::refusedTokenEndsOnlyItsOwnSession()
{
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("sec"), CredentialKey::PeecClientSecret));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("at"), CredentialKey::PeecAccessToken));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("rt"), CredentialKey::PeecRefreshToken));
    // Valid for another ten minutes, so it is the refusal and not the clock that ends the session
    // below.
    m_settings->setDate(SettingsKey::AccessTokenExpiresAt, m_now.addSecs(600));
    auto oauth = makeOAuth(approvingBrowser());
    QVERIFY(oauth->isConnected());

    // sessionRefused() gets the token that was refused and compares it with the stored one.
    // "older" does not match "at": such an answer belongs to a request sent before the token was
    // replaced, and must not sign the user out.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await oauth->sessionRefused(QStringLiteral("older")); }));
    QVERIFY(oauth->isConnected());
    QVERIFY(!oauth->hasLastError());
    QVERIFY(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)));

    // Set up after the first refusal, so it counts the changes of the second alone: one signal,
    // from connected to not connected.
    QSignalSpy connection(oauth.get(), &PeecOAuth::isConnectedChanged);
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await oauth->sessionRefused(QStringLiteral("at")); }));
    QVERIFY(!oauth->isConnected());
    QCOMPARE(connection.size(), 1);
    QCOMPARE(oauth->lastErrorText(), QStringLiteral("Peec AI signed you out. Connect again."));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)));
    QVERIFY(!m_settings->accessTokenExpiresAt());
    QCOMPARE(m_settings->clientId().value_or(QString()), QStringLiteral("c"));
    QVERIFY(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecClientSecret)));
    // Has to finish once the refusals are dealt with; a waiter left hanging would make
    // runCoroutine() report failure.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await oauth->refusalsHandled(); }));
}

void TestOAuth::refreshWithoutAccessTokenKeepsEverything()
{
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("at"), CredentialKey::PeecAccessToken));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("rt"), CredentialKey::PeecRefreshToken));
    auto oauth = makeOAuth(approvingBrowser());
    // A 200 that carries no token. No expiry is stored, so the call below refreshes and meets this
    // answer.
    m_server->enqueue(json(200, R"({"token_type":"bearer","expires_in":60})"));
    QString error;
    QVERIFY(!validToken(*oauth, &error));
    QVERIFY2(error.contains(QLatin1String("access_token")), qPrintable(error));
    // An unreadable answer says nothing about the refresh token, so it is treated differently from
    // invalid_grant: the session and both stored tokens stay.
    QVERIFY(oauth->isConnected());
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)).value_or(QString()),
             QStringLiteral("at"));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)).value_or(QString()),
             QStringLiteral("rt"));
}

void TestOAuth::passingRefreshFailuresKeepTokens_data()
{
    QTest::addColumn<ScriptedResponse>("failure");
    QTest::addColumn<QString>("error");
    // Builds the message for a failure that may pass by itself. It names the status, tells the
    // user that the session goes on, and announces another try.
    const auto kept = [](int status, const char *summary) {
        return QStringLiteral("Token refresh failed for now (HTTP %1: %2). You are still signed in; it is tried again "
                              "shortly.")
            .arg(status)
            .arg(QLatin1String(summary));
    };
    QTest::newRow("503") << json(503, R"({"error":"temporarily_unavailable"})") << kept(503, "temporarily_unavailable");
    QTest::newRow("502 page") << ScriptedResponse::full(502, "text/html", "<html>bad gateway</html>")
                              << kept(502, "(server error)");
    QTest::newRow("429") << json(429, R"({"error":"slow_down"})") << kept(429, "slow_down");
    // The target is a local port where no answer is scripted. The row expects the 307 itself to be
    // reported, not a failed connection to that port.
    QTest::newRow("307") << redirectTo(QUrl(QStringLiteral("http://127.0.0.1:1/elsewhere")))
                         << kept(307, "(server error)");
    // A 400 by itself is not the end of a session: invalid_request leaves the tokens alone,
    // whereas invalid_grant clears them.
    QTest::newRow("400 for another reason")
        << json(400, R"({"error":"invalid_request"})") << kept(400, "invalid_request");
    // The header promises 90 bytes but five arrive before the connection closes. The wording then
    // comes from the network layer, so the empty error column means the text is not compared.
    QTest::newRow("cut off") << ScriptedResponse{{QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"acc")},
                                                 0,
                                                 true}
                             << QString();
}

void TestOAuth::passingRefreshFailuresKeepTokens()
{
    QFETCH(ScriptedResponse, failure);
    QFETCH(QString, error);
    storeExpiredTokens();
    auto oauth = makeOAuth(approvingBrowser());
    m_server->enqueue(failure);
    QString first;
    QVERIFY(!validToken(*oauth, &first));
    if (!error.isEmpty())
        QCOMPARE(first, error);
    QVERIFY(oauth->isConnected());
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)), QStringLiteral("rt"));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)), QStringLiteral("at"));

    // At once again: the same failure, and the server is left alone.
    QString again;
    // m_now has not moved. A client that asked again at once would put more load on a struggling
    // server, so the earlier failure is repeated without a request.
    QVERIFY(!validToken(*oauth, &again));
    QCOMPARE(again, first);
    QCOMPARE(m_server->requests().size(), 1);

    // After the wait the next call refreshes, and the wait starts again from its shortest.
    m_now = m_now.addSecs(5);
    // Five seconds on, the wait is over. This refresh still sends "rt", since the failed try
    // replaced nothing.
    m_server->enqueue(json(200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":60})"));
    QCOMPARE(validToken(*oauth).value_or(QString()), QStringLiteral("at-new"));
    QCOMPARE(m_server->requests().size(), 2);
    QCOMPARE(formOf(m_server->requests().last()).queryItemValue("refresh_token"), QStringLiteral("rt"));
    // "at-new" was stored for 60 - 30 = 30 seconds, so a minute later it has expired and the
    // scripted failure comes due.
    m_now = m_now.addSecs(60);
    m_server->enqueue(failure);
    QVERIFY(!validToken(*oauth));
    m_now = m_now.addSecs(5);
    // Five seconds are enough once more. Had the earlier failure still counted, a longer wait
    // would apply here and this call would repeat the error.
    m_server->enqueue(json(200, R"({"access_token":"at-3","refresh_token":"rt-3","expires_in":60})"));
    QCOMPARE(validToken(*oauth).value_or(QString()), QStringLiteral("at-3"));
}

void TestOAuth::forgottenClientRegistersAgain_data()
{
    QTest::addColumn<QString>("where"); // where the server says it does not know the client
    QTest::addColumn<bool>("twice");    // and again for the new registration
    // The check sends the stored id to the authorization endpoint before a browser opens, so the
    // user never sees the page that refuses it.
    QTest::newRow("authorization check") << "authorize" << false;
    QTest::newRow("token exchange") << "exchange" << false;
    QTest::newRow("browser callback") << "callback" << false;
    // Shows that registering again happens once. If the new client is refused as well, the sign-in
    // ends with an error instead of going round in a loop.
    QTest::newRow("token exchange, new client refused too") << "exchange" << true;
}

void TestOAuth::forgottenClientRegistersAgain()
{
    QFETCH(QString, where);
    QFETCH(bool, twice);
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("forgotten"));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("old-secret"), CredentialKey::PeecClientSecret));
    // A server of its own, because its authorize route has to turn down the old id while the one
    // from init() accepts any.
    ScriptedServer server;
    server.route("GET", "/mcp/authorize", [where](const RecordedRequest &request) {
        // The id is looked up in the path, which includes the query for this request. "fresh"
        // falls through to the redirect that means the client is known.
        if (where == QLatin1String("authorize") && request.path.contains("client_id=forgotten"))
            return json(400, R"({"error":"invalid_client","error_description":"Invalid client_id"})");
        return ScriptedResponse::full(302, "text/plain", "",
                                      {{"Location", "vantorel://oauth-callback?error=invalid_request"}});
    });
    const QByteArray unknown = R"({"error":"invalid_client","error_description":"Client not found"})";
    if (where == QLatin1String("exchange"))
        server.enqueue(json(401, unknown));
    // Order matters: the refused exchange, when there is one, then the new registration, then the
    // exchange made with the new id.
    server.enqueue(json(201, R"({"client_id":"fresh"})"));
    server.enqueue(twice ? json(401, unknown)
                         : json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})"));
    QList<QUrl> seen;
    BrowserAuthenticator browser = scriptedBrowser(
        [where](const QUrlQuery &q) {
            // Here the refusal arrives through the browser, with the correct state and an error in
            // place of a code. The new id gets a normal callback.
            if (where == QLatin1String("callback") && q.queryItemValue("client_id") == QLatin1String("forgotten"))
                return QStringLiteral("vantorel://oauth-callback?error=invalid_client&state=") +
                       q.queryItemValue("state");
            return QStringLiteral("vantorel://oauth-callback?code=the-code&state=") + q.queryItemValue("state");
        },
        &seen);
    PeecOAuth oauth(*m_settings, *m_keychain, m_clock, server.url(QStringLiteral("/mcp")), browser);
    QVERIFY(runConnect(oauth));

    // With the refusal at the exchange there are three requests: token, register, token. Otherwise
    // there are two: register, token. So the registration sits at index 1 or 0, which is exchanges
    // - 1.
    const int exchanges = where == QLatin1String("exchange") ? 2 : 1;
    QCOMPARE(server.requests().size(), exchanges + 1);
    QCOMPARE(server.requests().at(exchanges - 1).path, QByteArray("/mcp/register"));
    // The browser was last opened for the new client. A code issued to the old one could not be
    // exchanged under the new id.
    QCOMPARE(QUrlQuery(seen.last()).queryItemValue("client_id"), QStringLiteral("fresh"));
    QCOMPARE(m_settings->clientId().value_or(QString()), QStringLiteral("fresh"));
    // The new registration came without a secret, so the one stored for "forgotten" must be gone
    // and not be sent with "fresh".
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecClientSecret)));
    if (twice) {
        QCOMPARE(oauth.lastErrorText(), QStringLiteral("Token exchange failed: Client not found"));
        QVERIFY(!oauth.isConnected());
    } else {
        QVERIFY2(oauth.isConnected(), qPrintable(oauth.lastErrorText()));
        QCOMPARE(formOf(server.requests().last()).queryItemValue("client_id"), QStringLiteral("fresh"));
    }
}

void TestOAuth::refreshNeedsRefreshTokenAndClient()
{
    auto oauth = makeOAuth(approvingBrowser());
    QString error;
    // Three stages, each lacking something a refresh needs: no tokens at all, then no refresh
    // token, then no client id. All end in the same message. The same object is used throughout,
    // so the stored values are looked up at each call.
    QVERIFY(!validToken(*oauth, &error));
    QCOMPARE(error, QStringLiteral("Not signed in to Peec."));

    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("at"),
                                            CredentialKey::PeecAccessToken)); // expired: no expiry stored
    QVERIFY(!validToken(*oauth, &error));
    QCOMPARE(error, QStringLiteral("Not signed in to Peec."));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("rt"),
                                            CredentialKey::PeecRefreshToken)); // still no client id
    QVERIFY(!validToken(*oauth, &error));
    QCOMPARE(error, QStringLiteral("Not signed in to Peec."));
    // Nothing was sent, because a request without a refresh token or client id could not succeed.
    // The access token stays too: a missing part is not a refusal.
    QCOMPARE(m_server->requests().size(), 0);
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)).value_or(QString()),
             QStringLiteral("at"));
}

void TestOAuth::nothingSecretIsLogged()
{
    m_server->enqueue(json(201, R"({"client_id":"client-x","client_secret":"secret-x"})"));
    // The server's own text repeats something that looks like a code. It may appear in
    // lastErrorText() but not in the log, which is why the log hides error details.
    m_server->enqueue(json(400, R"({"error_description":"bad code code-x"})"));
    auto oauth = makeOAuth(approvingBrowser());
    QVERIFY(runConnect(*oauth));
    for (const auto &record : m_logs) {
        // Checks the client secret, the authorization code from the browser and the text sent by
        // the server against each record, including the one for the failure.
        for (const char *secret : {"secret-x", "the-code", "code-x"})
            QVERIFY2(!record.message.contains(QLatin1String(secret)), qPrintable(record.message));
    }
}

void TestOAuth::browserStepOutcomes_data()
{
    QTest::addColumn<QString>("browserScript");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("expected"); // the callback URL, or "Error: ..."
    // The script plays the browser: it starts the app's binary with the callback link, and that
    // process passes the link on to the session waiting here.
    QTest::newRow("callback handed over")
        << QStringLiteral("\"$VANTOREL_BIN\" 'vantorel://oauth-callback?code=c1&state=s1'") << false
        << "vantorel://oauth-callback?code=c1&state=s1";
    // Status 0 means the browser was started, so the session goes on waiting and gives up when its
    // time limit ends.
    QTest::newRow("no callback in time") << QStringLiteral("exit 0") << false
                                         << "Error: Sign-in timed out: the browser did not return to Vantorel in time.";
    QTest::newRow("cancelled") << QStringLiteral("exit 0") << true << "Error: Sign-in cancelled.";
    // A null QString means that no script is written and the path stays one that does not exist.
    // The message gives the address so the user can open it by hand.
    QTest::newRow("browser missing") << QString() << false
                                     << "Error: Could not open the browser: /nonexistent/browser was not found. Open "
                                        "http://127.0.0.1:1/mcp/authorize to sign in.";
    // Ends at once with the address, well before the time limit.
    QTest::newRow("browser fails to start")
        << QStringLiteral("exit 3") << false
        << "Error: Could not open the browser (BROWSER exited with status 3). Open http://127.0.0.1:1/mcp/authorize "
           "to sign in.";
}

void TestOAuth::browserStepOutcomes()
{
    QFETCH(QString, browserScript);
    QFETCH(bool, cancel);
    QFETCH(QString, expected);
    QTemporaryDir runtime;
    // A runtime directory of its own keeps the handover away from any instance running in the
    // user's session.
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    qputenv("VANTOREL_BIN", VANTOREL_BINARY);
    QString browser = QStringLiteral("/nonexistent/browser");
    if (!browserScript.isNull()) {
        browser = m_dir->filePath(QStringLiteral("browser.sh"));
        QFile script(browser);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The script sets the directory again itself, so the handover reaches this session
        // whatever environment the browser is started with.
        script.write(("#!/bin/sh\nXDG_RUNTIME_DIR='" + runtime.path() + "' " + browserScript + "\n").toUtf8());
        // Closing writes out the buffered text before the script is run.
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    qputenv("VANTOREL_BROWSER", browser.toUtf8());

    // Ordinary rows wait 1.5 seconds at most. The cancelled row gets 10 seconds, so that the
    // cancel after 200 milliseconds cannot be confused with the time limit.
    BrowserAuthSession session(std::chrono::milliseconds(cancel ? 10'000 : 1'500));
    if (cancel)
        QTimer::singleShot(200, &session, &BrowserAuthSession::cancel);
    QString outcome;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        try {
            const QUrl url = co_await session.authenticate(QUrl(QStringLiteral("http://127.0.0.1:1/mcp/authorize")),
                                                           QStringLiteral("vantorel"));
            outcome = url.toString();
        } catch (const Error &error) {
            outcome = QStringLiteral("Error: ") + error.description();
        }
    }));
    // The replacement is case-sensitive, so "browser" in the running text is left as it is.
    QCOMPARE(outcome, QString(expected).replace(QStringLiteral("BROWSER"), browser));
    qunsetenv("VANTOREL_BROWSER");

    // Nobody waits any more: a late link is turned away.
    QCOMPARE(handOverUrl(QUrl(QStringLiteral("vantorel://oauth-callback?code=late"))), HandoverResult::NobodyWaiting);
}

void TestOAuth::redirectsAreNotFollowed_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("error");
    QTest::newRow("registration") << "registration"
                                  << "Client registration failed: (server error)";
    QTest::newRow("code exchange") << "exchange"
                                   << "Token exchange failed: (server error)";
    QTest::newRow("refresh") << "refresh"
                             << "Token refresh failed for now (HTTP 307: (server error)). You are still signed in; it "
                                "is tried again shortly.";
}

void TestOAuth::redirectsAreNotFollowed()
{
    QFETCH(QString, step);
    QFETCH(QString, error);
    // The client secret, the code and verifier, the refresh token: none of
    // them may reach the origin a 3xx points at.
    ScriptedServer elsewhere;
    // One answer for the first request, whichever step sends it. If the client tried again, it
    // would show in the count below.
    m_server->enqueue(redirectTo(elsewhere.url(QStringLiteral("/mcp/token"))));
    auto oauth = makeOAuth(approvingBrowser());
    QString failure;
    if (step == QLatin1String("refresh")) {
        // The tokens are stored after `oauth` was built. That works because validAccessToken()
        // reads the store when it is called.
        storeExpiredTokens();
        QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("sec"), CredentialKey::PeecClientSecret));
        QVERIFY(!validToken(*oauth, &failure));
    } else {
        // With a stored client id the first request is the code exchange; without one it is the
        // registration.
        if (step == QLatin1String("exchange"))
            m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
        QVERIFY(runConnect(*oauth));
        failure = oauth->lastErrorText();
    }
    QCOMPARE(failure, error);
    QCOMPARE(m_server->requests().size(), 1);
    // The redirect points at a server that is really listening, so a followed redirect would be
    // recorded here with the form it carried.
    QVERIFY(elsewhere.requests().isEmpty());
}

void TestOAuth::answersBeyondTheLimitsFail_data()
{
    QTest::addColumn<bool>("refresh");
    // True means the body comes too slowly, false that it is too large. Each row breaks one limit
    // and keeps within the other.
    QTest::addColumn<bool>("endless");
    QTest::addColumn<QString>("reason");
    for (const bool refresh : {false, true}) {
        const char *step = refresh ? "refresh" : "sign-in";
        QTest::addRow("%s, body over the size limit", step) << refresh << false << "larger than the limit";
        QTest::addRow("%s, body slower than the time limit", step) << refresh << true << "took longer than the limit";
    }
}

void TestOAuth::answersBeyondTheLimitsFail()
{
    QFETCH(bool, refresh);
    QFETCH(bool, endless);
    QFETCH(QString, reason);
    http::StreamLimits limits;
    // The large body has 2126 bytes, about twice this limit, and is sent in one go, so it does not
    // run into the time limit.
    limits.maxBodyBytes = 1024;
    limits.maxAnswerDuration = std::chrono::milliseconds(400);
    // A well-formed token answer either way: what arrived within the limits
    // must not count as the whole of it.
    const QByteArray answer = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600,"note":")" +
                              QByteArray(endless ? 8 : 2048, 'x') + R"("})";
    if (endless) {
        QList<QByteArray> chunks;
        // The short body has 86 bytes, which makes 11 chunks of 8 bytes or fewer. At 100
        // milliseconds apart they take about a second, well over the 400 allowed, while the size
        // stays far below 1024.
        for (qsizetype at = 0; at < answer.size(); at += 8)
            chunks.append(answer.mid(at, 8));
        m_server->enqueue(ScriptedResponse::streamed(200, "application/json", chunks, 100));
    } else {
        m_server->enqueue(ScriptedResponse::full(200, "application/json", answer));
    }
    auto oauth = makeOAuth(approvingBrowser(), limits);
    QString failure;
    if (refresh) {
        storeExpiredTokens();
        QVERIFY(!validToken(*oauth, &failure));
        // A failed read is no refusal: the stored tokens stay for the next try.
        QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)), QStringLiteral("rt"));
        QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)), QStringLiteral("at"));
    } else {
        m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
        QVERIFY(runConnect(*oauth));
        failure = oauth->lastErrorText();
        // The part that arrived already holds readable tokens, yet nothing of it may be stored.
        QVERIFY(!oauth->isConnected());
        QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
        QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)));
    }
    QVERIFY2(failure.contains(reason), qPrintable(failure));
}

void TestOAuth::emptyAccessTokenIsRefused_data()
{
    QTest::addColumn<bool>("signIn");
    QTest::newRow("sign-in") << true;
    QTest::newRow("refresh") << false;
}

void TestOAuth::emptyAccessTokenIsRefused()
{
    QFETCH(bool, signIn);
    const QString error = QStringLiteral("The token response could not be read: \"access_token\" is empty.");
    // The refresh token in this answer is usable, but it must not be stored without an access
    // token: the answer is taken as a whole or not at all.
    m_server->enqueue(json(200, R"({"access_token":"","refresh_token":"rt-new","expires_in":3600})"));
    if (signIn) {
        m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
        auto oauth = makeOAuth(approvingBrowser());
        QVERIFY(runConnect(*oauth));
        QCOMPARE(oauth->lastErrorText(), error);
        QVERIFY(!oauth->isConnected());
        QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
        QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)));
    } else {
        storeExpiredTokens();
        auto oauth = makeOAuth(approvingBrowser());
        QString failure;
        QVERIFY(!validToken(*oauth, &failure));
        QCOMPARE(failure, error);
        // The old pair stays, "rt" included. An unreadable answer is no proof that the server has
        // given up the old refresh token.
        QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)).value_or(QString()),
                 QStringLiteral("at"));
        QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)).value_or(QString()),
                 QStringLiteral("rt"));
    }
}

void TestOAuth::expiresInIsClamped_data()
{
    QTest::addColumn<QByteArray>("expiresIn");
    QTest::addColumn<qint64>("secondsLeft");
    // Longest lifetime accepted, less the 30 seconds by which expiry dates are stored early.
    const qint64 longest = PeecOAuth::kMaxExpiresInSeconds - 30;
    // Converting 1e300 straight to an integer would be undefined in C++, so the value has to be
    // limited while it is still a floating-point number.
    QTest::newRow("beyond any integer") << QByteArray("1e300") << longest;
    // Fits into 64 bits, but adding it to the current time would overflow. It has to be limited
    // first.
    QTest::newRow("largest 64-bit integer") << QByteArray("9223372036854775807") << longest;
    // A negative lifetime counts as 0, and 0 - 30 gives -30: the token is stored as already
    // expired, not as a day old.
    QTest::newRow("negative") << QByteArray("-86400") << qint64(-30);
    QTest::newRow("ordinary") << QByteArray("3600") << qint64(3570);
    // Some servers send the number as a string; it is read like the number itself.
    QTest::newRow("as text") << QByteArray(R"("3600")") << qint64(3570);
    // The fraction is dropped: 3600.5 becomes 3600, and 30 less is 3570.
    QTest::newRow("with a fraction") << QByteArray("3600.5") << qint64(3570);
    QTest::newRow("exponent") << QByteArray("3.6e3") << qint64(3570);
}

void TestOAuth::expiresInIsClamped()
{
    QFETCH(QByteArray, expiresIn);
    QFETCH(qint64, secondsLeft);
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    // The value is pasted into the JSON as raw text, so that spellings such as 1e300 and 3.6e3
    // reach the parser unchanged.
    m_server->enqueue(json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":)" + expiresIn + "}"));
    auto oauth = makeOAuth(approvingBrowser());
    QVERIFY(runConnect(*oauth));
    QVERIFY2(oauth->isConnected(), qPrintable(oauth->lastErrorText()));
    QCOMPARE(m_settings->accessTokenExpiresAt().value(), m_now.addSecs(secondsLeft));
}

void TestOAuth::concurrentCallersShareOneRefresh_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("outcome"); // of every caller
    QTest::newRow("accepted") << 200
                              << QByteArray(R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})")
                              << "at-new";
    QTest::newRow("refused") << 400 << QByteArray(R"({"error":"invalid_grant","error_description":"used"})")
                             << "Error: Token refresh failed: used";
}

void TestOAuth::concurrentCallersShareOneRefresh()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, outcome);
    storeExpiredTokens();
    // The 100 milliseconds keep the refresh under way while all four callers start; an immediate
    // answer might finish it before the others join.
    m_server->enqueue(delayed(json(status, body), 100));
    auto oauth = makeOAuth(approvingBrowser());

    QStringList outcomes;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        // A vector, because a QCoro task can be moved but not copied, which QList would require.
        std::vector<QCoro::Task<QString>> callers;
        // Tasks start when created, so all four calls are under way before the first is awaited.
        // Awaiting inside this loop would run them one after another and test nothing.
        for (int i = 0; i < 4; ++i)
            callers.push_back(oauth->validAccessToken());
        for (auto &caller : callers) {
            try {
                outcomes << co_await caller;
            } catch (const Error &error) {
                outcomes << QStringLiteral("Error: ") + error.description();
            }
        }
    }));
    // A refusal reaches all four callers too. With single-use refresh tokens a second request with
    // the same token could end the session, hence the single request below.
    QCOMPARE(outcomes, QStringList(4, outcome));
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(oauth->isConnected(), status == 200);
    // The next caller after a finished refresh starts no new one.
    if (status == 200)
        QCOMPARE(validToken(*oauth).value_or(QString()), QStringLiteral("at-new"));
    QCOMPARE(m_server->requests().size(), 1);
}

void TestOAuth::refusalOfAReplacedRefreshTokenClearsNothing()
{
    storeExpiredTokens();
    // The refusal takes 300 milliseconds and the new tokens are stored after 50, so the store
    // already holds "rt-2" when the answer to "rt" arrives.
    m_server->enqueue(delayed(json(400, R"({"error":"invalid_grant"})"), 300));
    auto oauth = makeOAuth(approvingBrowser());
    // A sign-in stores new tokens while the refresh with the old one is on its way.
    QTimer::singleShot(50, oauth.get(), [this] {
        QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("at-2"), CredentialKey::PeecAccessToken));
        QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("rt-2"), CredentialKey::PeecRefreshToken));
    });
    QString error;
    // The caller still gets the error, since its own refresh did fail. What must not happen is
    // that the newer tokens are cleared because of it.
    QVERIFY(!validToken(*oauth, &error));
    QCOMPARE(error, QStringLiteral("Token refresh failed: invalid_grant"));
    QCOMPARE(formOf(m_server->requests().at(0)).queryItemValue("refresh_token"), QStringLiteral("rt"));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)).value_or(QString()),
             QStringLiteral("at-2"));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)).value_or(QString()),
             QStringLiteral("rt-2"));
    QVERIFY(oauth->isConnected());
}

void TestOAuth::credentialsThatCannotBeSaved()
{
    // A legacy token stays in the settings file until the store takes it.
    m_settings->setString(CredentialKey::PeecRefreshToken, QStringLiteral("legacy"));
    // Replaced before makeOAuth, because the object tries to move the legacy token into the
    // keychain as it is built.
    m_keychain = std::make_unique<Keychain>(std::make_unique<RefusingKeychain>());
    m_settings->setString(SettingsKey::ClientId, QStringLiteral("c"));
    m_server->enqueue(json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})"));
    auto oauth = makeOAuth(approvingBrowser());
    // The failed move leaves the old copy in place. Deleting it first would lose the token
    // altogether.
    QCOMPARE(m_settings->string(CredentialKey::PeecRefreshToken).value_or(QString()), QStringLiteral("legacy"));
    QCOMPARE(m_logs.constFirst().message,
             QStringLiteral("could not migrate peec.refresh_token to keychain — <private>"));

    // A sign-in whose tokens cannot be kept is a failed sign-in.
    QVERIFY(runConnect(*oauth));
    // The message names the refresh token, so that one is saved before the access token. The first
    // failure ends the sign-in, and the access token is not stored without its partner.
    QCOMPARE(oauth->lastErrorText(),
             QStringLiteral("Could not save peec.refresh_token in the Secret Service: the keyring stayed locked"));
    QVERIFY(!oauth->isConnected());
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
}

void TestOAuth::peerWithStrictRotation_data()
{
    QTest::addColumn<QStringList>("peerOptions");
    // With a grace of 0 a used refresh token is refused at once, so two refreshes sent in parallel
    // would show up as a token error.
    QTest::newRow("single-use refresh tokens") << QStringList{"--refresh-grace", "0"};
    QTest::newRow("and a notification before each result") << QStringList{"--refresh-grace", "0", "--notify-first"};
    QTest::newRow("and sessions kept by the server") << QStringList{"--refresh-grace", "0", "--stateful"};
}

void TestOAuth::peerWithStrictRotation()
{
    QFETCH(QStringList, peerOptions);
    QString why;
    // A peer that cannot be run fails the test with the reason, instead of letting it pass
    // unnoticed.
    QVERIFY2(PeecPeer::available(&why), qPrintable(why));
    PeecPeer peer;
    QVERIFY(peer.start(peerOptions));
    // followAuthorize takes the browser's place, so the sign-in runs against the peer without a
    // window.
    PeecOAuth oauth(*m_settings, *m_keychain, m_clock, peer.mcpUrl(), &PeecPeer::followAuthorize);
    QVERIFY(runConnect(oauth));
    QVERIFY2(oauth.isConnected(), qPrintable(oauth.lastErrorText()));
    // The client asks for a token through this callback and so shares the one refresh in
    // PeecOAuth. It holds `oauth` by reference, which works because `oauth` is declared first and
    // destroyed last.
    PeecMCP mcp([&oauth] { return oauth.validAccessToken(); }, peer.mcpUrl());

    // The access token runs out, here and on the server; then the popover's
    // parallel loads and a routine's pre-fetch all need a fresh one at once.
    peer.post(QStringLiteral("/test/expire"));
    // Reset after the sign-in, so the counters below cover the four calls alone.
    peer.post(QStringLiteral("/test/reset-stats"));
    // Moves the app's own clock past the expiry. The client then refreshes before it sends
    // anything and does not have to learn of the expiry from a refusal.
    m_now = m_now.addSecs(3600);
    const QJsonObject window{{"project_id", "or_acme"}, {"start_date", "2025-06-10"}, {"end_date", "2025-06-17"}};
    QStringList failures;
    int answered = 0;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        // As with the parallel refreshes, the calls all start here before any is awaited. The
        // report is asked for twice with the same arguments, as separate parts of the app might
        // do.
        std::vector<QCoro::Task<QString>> calls;
        calls.push_back(mcp.callTool(QStringLiteral("list_projects"), {}));
        calls.push_back(mcp.callTool(QStringLiteral("get_brand_report"), window));
        calls.push_back(mcp.callTool(QStringLiteral("get_actions"), window));
        calls.push_back(mcp.callTool(QStringLiteral("get_brand_report"), window));
        for (auto &call : calls) {
            try {
                co_await call;
                ++answered;
            } catch (const Error &error) {
                failures << error.description();
            }
        }
    }));
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QLatin1Char('\n'))));
    QCOMPARE(answered, 4);
    const QJsonObject stats = QJsonDocument::fromJson(peer.get(QStringLiteral("/test/stats"))).object();
    // Four calls share one refresh. The two checks after it show that no used token was sent again
    // and that no call went out with the expired one.
    QCOMPARE(stats.value("token_requests").toObject().value("refresh_token").toInt(), 1);
    QVERIFY(stats.value("token_errors").toObject().isEmpty());
    QCOMPARE(stats.value("mcp_unauthorized").toInt(), 0);
    // One notification per call, so four when the option is on. The calls still have to find their
    // own result behind it.
    QCOMPARE(stats.value("notifications_sent").toInt(), peerOptions.contains("--notify-first") ? 4 : 0);
    QVERIFY(oauth.isConnected());
}

void TestOAuth::peerThatKeepsSessions()
{
    QString why;
    QVERIFY2(PeecPeer::available(&why), qPrintable(why));
    PeecPeer peer;
    QVERIFY(peer.start({"--stateful"}));
    PeecOAuth oauth(*m_settings, *m_keychain, m_clock, peer.mcpUrl(), &PeecPeer::followAuthorize);
    QVERIFY(runConnect(oauth));
    QVERIFY2(oauth.isConnected(), qPrintable(oauth.lastErrorText()));
    PeecMCP mcp([&oauth] { return oauth.validAccessToken(); }, peer.mcpUrl());
    const auto stats = [&peer] { return QJsonDocument::fromJson(peer.get(QStringLiteral("/test/stats"))).object(); };
    // Turns a thrown error into text, so a failing call shows up in the checks below instead of
    // ending the coroutine early.
    const auto call = [&](const QString &tool) {
        QString outcome;
        runCoroutine([&]() -> QCoro::Task<> {
            try {
                outcome = co_await mcp.callTool(tool, {});
            } catch (const Error &error) {
                outcome = QStringLiteral("Error: ") + error.description();
            }
        });
        return outcome;
    };

    QVERIFY(call(QStringLiteral("list_projects")).contains(QLatin1String("or_acme")));
    // Repeated on purpose: the second call has to reuse the session opened by the first, which the
    // count of one session and one initialized notification confirms.
    QVERIFY(call(QStringLiteral("list_projects")).contains(QLatin1String("or_acme")));
    QCOMPARE(stats().value("sessions_created").toInt(), 1);
    QCOMPARE(stats().value("mcp_methods").toObject().value("notifications/initialized").toInt(), 1);

    // The server restarts and forgets the session: the next call still answers.
    peer.post(QStringLiteral("/test/drop-sessions"));
    // The client still sends the old session, is told once that it is unknown, opens a second one
    // and repeats the call. The caller sees just the result.
    QVERIFY(call(QStringLiteral("list_projects")).contains(QLatin1String("or_acme")));
    QCOMPARE(stats().value("unknown_sessions").toInt(), 1);
    QCOMPARE(stats().value("sessions_created").toInt(), 2);

    // Signing out ends it on the server.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await disconnectPeec(oauth, mcp); }));
    // Polled, because the request that ends the session may reach the server after the sign-out
    // has returned.
    QTRY_COMPARE(stats().value("sessions_deleted").toInt(), 1);
    QCOMPARE(stats().value("live_sessions").toInt(), 0);
}

// Runs the tests with a QCoreApplication, so they have an event loop for the coroutines but need
// no display.
QTEST_GUILESS_MAIN(TestOAuth)
void TestOAuth::storedStateArrivesLater_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("connected");
    QTest::newRow("nothing") << "" << true;
    QTest::newRow("signed out") << "sign-out" << false;
    QTest::newRow("object gone") << "destroy" << false;
}

// Whether a token is stored is read without waiting; until the keyring
// answers the connection shows as closed, a sign-out meanwhile wins, and
// whoever waits for the answer is resumed even when the object went away.
void TestOAuth::storedStateArrivesLater()
{
    QFETCH(QString, meanwhile);
    QFETCH(bool, connected);
    Gate keyring;
    auto backend = std::make_unique<GatedKeychain>(&keyring);
    // Saved directly in the backend, where the key comes first. The closed gate holds back reads,
    // not this save.
    QCoro::waitFor(backend->save(CredentialKey::PeecAccessToken, QStringLiteral("at")));
    m_keychain = std::make_unique<Keychain>(std::move(backend));
    // Building the object starts the read of the stored token, which stays pending while the gate
    // is closed.
    auto oauth = makeOAuth(approvingBrowser());
    QSignalSpy changes(oauth.get(), &PeecOAuth::isConnectedChanged);
    bool loaded = false;
    // The pointers are parameters, not captures, so they are copied into the coroutine's frame.
    // `auth` is not touched again after the wait, which matters in the row that destroys the
    // object.
    const auto waitForState = [](PeecOAuth *auth, bool *loaded) -> QCoro::Task<> {
        co_await auth->stateLoaded();
        *loaded = true;
    };
    // The task is dropped, but a QCoro coroutine runs on without it. `loaded` lives in this
    // function and is waited for below.
    waitForState(oauth.get(), &loaded);
    QVERIFY(!oauth->isConnected());
    QVERIFY(!loaded);

    if (meanwhile == QLatin1String("sign-out"))
        oauth->setIsConnected(false);
    else if (meanwhile == QLatin1String("destroy"))
        oauth.reset();
    // Opened after the sign-out or the destruction, so the answer from the keyring arrives late in
    // both cases.
    keyring.open();
    QTRY_VERIFY(loaded);
    if (oauth) {
        QCOMPARE(oauth->isConnected(), connected);
        // One change when the token is found. After a sign-out there is none: the state was
        // already closed, and the late answer must not open it.
        QCOMPARE(changes.size(), connected ? 1 : 0);
    }
}

#include "test_oauth.moc"
