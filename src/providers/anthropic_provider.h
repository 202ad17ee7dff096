#pragma once
// The cloud backend: one streaming request to the Anthropic Messages API per
// prompt, optionally handing the Peec AI MCP server to Anthropic's connector.
#include "platform/error.h"
#include "platform/http/event_stream.h"
#include "providers/llm_provider.h"

#include <QByteArrayView>
#include <QUrl>

#include <optional>

namespace vantorel {

class AnthropicError : public Error {
public:
    enum class Kind { http, api };
    static AnthropicError http(int code, const QString &body);
    static AnthropicError api(const QString &message);

    Kind kind() const { return m_kind; }
    int code() const { return m_code; }

private:
    AnthropicError(Kind kind, int code, QString description);
    Kind m_kind;
    int m_code;
};

// The message of {"error":{"message":...}} cut to 160 characters, else "(api error)".
QString anthropicErrorSummary(const QByteArray &body);

// The Messages endpoint; built in, overridden by VANTOREL_ANTHROPIC_URL.
QUrl anthropicMessagesEndpoint();

// A remote MCP server handed to Anthropic's connector with the token it wants.
struct McpConnector {
    QString name;
    QUrl url;
    QString authorizationToken;
};

// What one line of the response's event stream means to the client.
struct AnthropicStreamEvent {
    enum class Kind { skip, text, messageStop, done, error };
    Kind kind = Kind::skip;
    QString text; // the delta's text (text) or the error's message (error)
};
// Reads the data of one event: JSON that is a text delta, "message_stop" or
// an error with a message, or the "[DONE]" marker; anything else is skipped.
AnthropicStreamEvent anthropicStreamEvent(QByteArrayView payload);

class AnthropicProvider final : public LLMProvider {
public:
    // Characters of earlier exchanges sent with a prompt: far inside the
    // models' context, so the answer and the tools' data still have room.
    static constexpr qsizetype kDefaultContextBudget = 100'000;

    AnthropicProvider(QString displayName, QString apiKey, QString model, QString instructions,
                      std::optional<McpConnector> connector, QUrl endpoint, http::StreamLimits limits = {},
                      qsizetype contextBudget = kDefaultContextBudget);

    QString displayName() const override { return m_displayName; }
    const QString &apiKey() const { return m_apiKey; }
    const QString &model() const { return m_model; }
    const QString &instructions() const { return m_instructions; }
    const std::optional<McpConnector> &connector() const { return m_connector; }
    const QUrl &endpoint() const { return m_endpoint; }
    const http::StreamLimits &limits() const { return m_limits; }

    // The request body for one prompt after the newest earlier exchanges
    // that fit the budget (compact JSON).
    QByteArray requestBody(const QString &prompt, const QList<ChatExchange> &earlier = {}) const;

    using LLMProvider::streamReply;
    ReplyStream streamReply(const ReplyRequest &request) const override;

private:
    QString m_displayName;
    QString m_apiKey;
    QString m_model;
    QString m_instructions;
    std::optional<McpConnector> m_connector;
    QUrl m_endpoint;
    http::StreamLimits m_limits;
    qsizetype m_contextBudget;
};

} // namespace vantorel
