#include "providers/key_verifier.h"

#include "platform/error.h"
#include "platform/http/event_stream.h"
#include "platform/http/http.h"
#include "platform/keychain/keychain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <qcoro/qcoronetworkreply.h>

namespace vantorel {

namespace {

// The check's answer is one short JSON object, or an error page.
constexpr qint64 kMaxAnswerBytes = qint64(1) << 20;

} // namespace

QString APIKeyStatus::rawValue() const
{
    switch (kind) {
    case Kind::invalid:
        return QStringLiteral("invalid");
    case Kind::idle:
        return QStringLiteral("idle");
    case Kind::verifying:
        return QStringLiteral("verifying");
    case Kind::valid:
        return QStringLiteral("valid");
    }
    return QStringLiteral("idle");
}

QString APIKeyStatus::text() const
{
    switch (kind) {
    case Kind::invalid:
        return message;
    case Kind::idle:
        return QString();
    case Kind::verifying:
        return QStringLiteral("Verifying\u2026");
    case Kind::valid:
        return QStringLiteral("Connected");
    }
    return QString();
}

KeyVerifier::KeyVerifier(Keychain &keychain, QUrl endpoint)
    : m_keychain(keychain)
    , m_endpoint(std::move(endpoint))
{
}

QString KeyVerifier::normalizedKey(const QString &typed) { return typed.trimmed(); }

QCoro::Task<APIKeyStatus> KeyVerifier::saveAndVerify(QString typed)
{
    const QString key = normalizedKey(typed);
    const QUrl endpoint = m_endpoint; // the verifier may be gone after the wait
    std::optional<QString> failure;
    try {
        co_await m_keychain.keychainSave(key, CredentialKey::AnthropicApiKey);
    } catch (const Error &error) {
        failure = error.description();
    }
    // A key that is not stored is not reported as connected.
    if (failure)
        co_return APIKeyStatus::invalid(*failure);
    co_return co_await check(key, endpoint);
}

QCoro::Task<APIKeyStatus> KeyVerifier::check(QString key, QUrl endpoint)
{
    QNetworkRequest request = http::makeRequest(endpoint);
    request.setRawHeader("Content-Type", "application/json");
    // Sent also when empty; a null value would make Qt drop the header.
    QByteArray keyBytes = key.toUtf8();
    if (keyBytes.isNull())
        keyBytes = QByteArray("");
    request.setRawHeader("x-api-key", keyBytes);
    request.setRawHeader("anthropic-version", "2023-06-01");
    const QJsonObject body{
        {QStringLiteral("model"), QStringLiteral("claude-haiku-4-5-20251001")},
        {QStringLiteral("max_tokens"), 1},
        {QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                            {QStringLiteral("content"), QStringLiteral("hi")}}}},
    };
    http::ReplyPtr reply(http::post(request, QJsonDocument(body).toJson(QJsonDocument::Compact)));
    // Only the status matters, but the body is read (and bounded) as it comes:
    // left unread, Qt would keep all of an endless one in memory.
    http::StreamLimits limits;
    limits.maxBodyBytes = kMaxAnswerBytes;
    limits.maxAnswerDuration = std::chrono::milliseconds(http::kTransferTimeoutMs + 5000);
    try {
        co_await http::readAll(reply.get(), limits);
    } catch (const Error &error) {
        co_return APIKeyStatus::invalid(error.description());
    }
    const int status = http::statusCode(reply.get());
    if (status == 0)
        co_return APIKeyStatus::invalid(QStringLiteral("No HTTP response"));
    if (status == 429)
        co_return APIKeyStatus::invalid(QStringLiteral("Rate limited \u2014 try again"));
    if (status == 401)
        co_return APIKeyStatus::invalid(QStringLiteral("Invalid API key"));
    if (status == 200)
        co_return APIKeyStatus::valid();
    co_return APIKeyStatus::invalid(QStringLiteral("HTTP ") + QString::number(status));
}

} // namespace vantorel
