#include "providers/anthropic_provider.h"

#include "platform/http/http.h"
#include "platform/log/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <memory>

namespace vantorel {

AnthropicError::AnthropicError(Kind kind, int code, QString description)
    : Error(std::move(description))
    , m_kind(kind)
    , m_code(code)
{
}

AnthropicError AnthropicError::http(int code, const QString &body)
{
    return AnthropicError(Kind::http, code,
                          QStringLiteral("Anthropic HTTP %1: %2").arg(code).arg(anthropicErrorSummary(body.toUtf8())));
}

AnthropicError AnthropicError::api(const QString &message)
{
    return AnthropicError(Kind::api, 0, QStringLiteral("Anthropic API error: ") + leftCodePoints(message, 160));
}

QString anthropicErrorSummary(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue message = document.object().value(QLatin1String("error")).toObject().value(QLatin1String("message"));
    if (document.isObject() && message.isString())
        return leftCodePoints(message.toString(), 160);
    return QStringLiteral("(api error)");
}

QUrl anthropicMessagesEndpoint()
{
    const QString value = qEnvironmentVariable("VANTOREL_ANTHROPIC_URL");
    return QUrl(value.isEmpty() ? QStringLiteral(VANTOREL_ANTHROPIC_MESSAGES_URL) : value);
}

AnthropicProvider::AnthropicProvider(QString displayName, QString apiKey, QString model, QString instructions,
                                     std::optional<McpConnector> connector, QUrl endpoint)
    : m_displayName(std::move(displayName))
    , m_apiKey(std::move(apiKey))
    , m_model(std::move(model))
    , m_instructions(std::move(instructions))
    , m_connector(std::move(connector))
    , m_endpoint(std::move(endpoint))
{
}

QByteArray AnthropicProvider::requestBody(const QString &prompt) const
{
    QJsonObject body{
        {QStringLiteral("model"), m_model},
        {QStringLiteral("max_tokens"), 2048},
        {QStringLiteral("stream"), true},
        {QStringLiteral("system"), m_instructions},
        {QStringLiteral("messages"),
         QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                {QStringLiteral("content"), prompt}}}},
    };
    if (m_connector && !m_connector->authorizationToken.isEmpty()) {
        body.insert(QStringLiteral("mcp_servers"),
                    QJsonArray{QJsonObject{
                        {QStringLiteral("type"), QStringLiteral("url")},
                        {QStringLiteral("url"), m_connector->url.toString()},
                        {QStringLiteral("name"), m_connector->name},
                        {QStringLiteral("authorization_token"), m_connector->authorizationToken},
                    }});
    }
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

namespace {

// Takes everything by value: the stream may outlive the provider.
ReplyStream streamAnthropic(QUrl endpoint, QString apiKey, QByteArray body)
{
    QNetworkRequest request = http::makeRequest(endpoint);
    request.setRawHeader("Content-Type", "application/json");
    // Sent also when empty; a null value would make Qt drop the header.
    QByteArray key = apiKey.toUtf8();
    if (key.isNull())
        key = QByteArray("");
    request.setRawHeader("x-api-key", key);
    request.setRawHeader("anthropic-version", "2023-06-01");
    request.setRawHeader("anthropic-beta", "mcp-client-2025-04-04");
    http::ReplyPtr reply(http::post(request, body));

    bool statusKnown = false;
    int status = 0;
    QString errorBody;
    QString accumulated;
    auto lines = http::readLines(reply.get());
    for (auto it = co_await lines.begin(); it != lines.end(); co_await ++it) {
        if (!statusKnown) {
            status = http::statusCode(reply.get());
            statusKnown = true;
        }
        const QByteArray &line = *it;
        if (status != 0 && (status < 200 || status > 299)) {
            errorBody += QString::fromUtf8(line) + QLatin1Char('\n');
            if (codePointCount(errorBody) > 600)
                break;
            continue;
        }
        if (!line.startsWith("data: "))
            continue;
        const QByteArray payload = line.mid(6);
        if (payload == "[DONE]")
            break;
        const QJsonDocument document = QJsonDocument::fromJson(payload);
        if (!document.isObject())
            continue;
        const QJsonObject event = document.object();
        const QJsonValue type = event.value(QLatin1String("type"));
        if (!type.isString())
            continue;
        if (type.toString() == QLatin1String("content_block_delta")) {
            const QJsonObject delta = event.value(QLatin1String("delta")).toObject();
            const QJsonValue text = delta.value(QLatin1String("text"));
            if (delta.value(QLatin1String("type")).toString() != QLatin1String("text_delta") || !text.isString())
                continue;
            accumulated += text.toString();
            QString snapshot = accumulated;
            co_yield std::move(snapshot);
        } else if (type.toString() == QLatin1String("error")) {
            const QJsonValue message = event.value(QLatin1String("error")).toObject().value(QLatin1String("message"));
            if (!event.value(QLatin1String("error")).isObject() || !message.isString())
                continue;
            throw AnthropicError::api(message.toString());
        }
    }
    if (!statusKnown)
        status = http::statusCode(reply.get());
    if (status != 0 && (status < 200 || status > 299))
        throw AnthropicError::http(status, errorBody);
    logInfo(LogCategory::Anthropic, QStringLiteral("anthropic stream complete — %{public}ld chars"),
            {QString::number(codePointCount(accumulated))});
}

} // namespace

ReplyStream AnthropicProvider::streamReply(const QString &prompt) const
{
    return streamAnthropic(m_endpoint, m_apiKey, requestBody(prompt));
}

} // namespace vantorel
