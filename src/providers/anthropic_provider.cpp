/*
 * Turns a prompt and its earlier exchanges into one JSON request and the server's event stream
 * into a growing reply. The provider only holds settings; streamReply builds the body and hands
 * copies to a coroutine, which posts it, has each event classified and yields the text so far. A
 * busy status leads to a wait and another post of the same request, as long as no text has
 * arrived. The reply counts as whole only after an end event; errors leave the coroutine as
 * exceptions.
 */
#include "providers/anthropic_provider.h"

#include "platform/cumulative_text.h"
#include "platform/http/event_stream.h"
#include "platform/http/http.h"
#include "platform/log/log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>

#include <qcoro/qcorotimer.h>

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
    // The body goes through the summary, so a reply that is not the expected JSON, such as a
    // proxy's HTML page, shows as the fixed text instead of being quoted.
    return AnthropicError(Kind::http, code,
                          QStringLiteral("Anthropic HTTP %1: %2").arg(code).arg(anthropicErrorSummary(body.toUtf8())));
}

AnthropicError AnthropicError::api(const QString &message)
{
    // The code is 0 because this error comes as an event inside the stream, not as an HTTP status.
    return AnthropicError(Kind::api, 0, QStringLiteral("Anthropic API error: ") + leftCodePoints(message, 160));
}

QString anthropicErrorSummary(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // Needs no check at each level: Qt gives an empty object or an undefined value for a missing
    // or mistyped key, and the string test below catches them all.
    const QJsonValue message =
        document.object().value(QLatin1String("error")).toObject().value(QLatin1String("message"));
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
                                     std::optional<McpConnector> connector, QUrl endpoint, http::StreamLimits limits,
                                     qsizetype contextBudget)
    : m_displayName(std::move(displayName))
    , m_apiKey(std::move(apiKey))
    , m_model(std::move(model))
    , m_instructions(std::move(instructions))
    , m_connector(std::move(connector))
    , m_endpoint(std::move(endpoint))
    , m_limits(limits)
    , m_contextBudget(contextBudget)
{
}

QByteArray AnthropicProvider::requestBody(const QString &prompt, const QList<ChatExchange> &earlier) const
{
    // The budget limits the earlier exchanges only; the new prompt is appended last and in full.
    QJsonArray messages = exchangeMessages(earlier, m_contextBudget);
    messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), prompt}});
    QJsonObject body{
        {QStringLiteral("model"), m_model},     {QStringLiteral("max_tokens"), 2048},
        {QStringLiteral("stream"), true},       {QStringLiteral("system"), m_instructions},
        {QStringLiteral("messages"), messages},
    };
    // A connector without a token is left out, and the request then goes without the MCP server.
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

AnthropicStreamEvent anthropicStreamEvent(QByteArrayView payload)
{
    // The marker is not JSON, so it has to be compared before parsing, which would make it a
    // skipped event.
    if (payload == "[DONE]")
        return {AnthropicStreamEvent::Kind::done, {}};
    const QJsonDocument document = QJsonDocument::fromJson(payload.toByteArray());
    if (!document.isObject())
        return {};
    const QJsonObject event = document.object();
    const QJsonValue type = event.value(QLatin1String("type"));
    if (!type.isString())
        return {};
    if (type.toString() == QLatin1String("content_block_delta")) {
        const QJsonObject delta = event.value(QLatin1String("delta")).toObject();
        const QJsonValue text = delta.value(QLatin1String("text"));
        // Deltas of other types, such as pieces of tool input, are not part of the visible answer.
        if (delta.value(QLatin1String("type")).toString() != QLatin1String("text_delta") || !text.isString())
            return {};
        return {AnthropicStreamEvent::Kind::text, text.toString()};
    }
    if (type.toString() == QLatin1String("message_stop"))
        return {AnthropicStreamEvent::Kind::messageStop, {}};
    if (type.toString() == QLatin1String("error")) {
        const QJsonValue error = event.value(QLatin1String("error"));
        const QJsonValue message = error.toObject().value(QLatin1String("message"));
        if (!error.isObject() || !message.isString())
            return {};
        return {AnthropicStreamEvent::Kind::error, message.toString()};
    }
    return {};
}

namespace {

// Takes everything by value: the stream may outlive the provider.
ReplyStream streamAnthropic(QUrl endpoint, QString apiKey, QByteArray body, http::StreamLimits limits,
                            ReplyStatusHandler onStatus, http::StopSignalPtr stop)
{
    QNetworkRequest request = http::makeRequest(endpoint);
    request.setRawHeader("Content-Type", "application/json");
    // Sent also when empty; a null value would make Qt drop the header.
    QByteArray key = apiKey.toUtf8();
    if (key.isNull())
        key = QByteArray("");
    request.setRawHeader("x-api-key", key);
    request.setRawHeader("anthropic-version", "2023-06-01");
    // The mcp_servers field of the body depends on this beta header; it is sent without a
    // connector too.
    request.setRawHeader("anthropic-beta", "mcp-client-2025-04-04");

    // Lives outside the retry loop because it also decides whether a retry is still allowed: once
    // it holds text, a second request would repeat the answer from its start.
    CumulativeText accumulated;
    bool complete = false;
    for (int retry = 0;; ++retry) {
        // Stopped meanwhile (during a wait before a retry, say): nothing more is sent.
        if (stop && stop->isStopped())
            throw Error(QStringLiteral("The answer was stopped."));
        http::ReplyPtr reply(http::post(request, body));
        // Each attempt has its own reply, so the stop signal is attached again every time.
        if (stop)
            stop->watch(reply.get());
        // Carries the failure out of the handler, since C++ does not allow co_await inside a catch
        // block and the wait has to happen after it.
        std::optional<http::HttpStatusError> busy;
        try {
            auto events = http::readEvents(reply.get(), {.limits = limits, .errorBodyLimit = 600});
            for (auto it = co_await events.begin(); it != events.end(); co_await ++it) {
                const AnthropicStreamEvent event = anthropicStreamEvent((*it).data);
                using Kind = AnthropicStreamEvent::Kind;
                if (event.kind == Kind::text) {
                    // The first text after a retry clears the busy message set before the wait.
                    if (accumulated.isEmpty() && retry > 0 && onStatus)
                        onStatus(QString());
                    accumulated.append(event.text);
                    co_yield accumulated.snapshot();
                } else if (event.kind == Kind::messageStop || event.kind == Kind::done) {
                    // The answer is whole: a server that keeps the connection open is not waited for.
                    complete = true;
                    // Leaves only the event loop; with busy still empty, the check below then ends
                    // the retry loop.
                    break;
                } else if (event.kind == Kind::error) {
                    // Not an HttpStatusError, so the handler below lets it pass and it is never
                    // retried.
                    throw AnthropicError::api(event.text);
                }
            }
        } catch (const http::HttpStatusError &error) {
            // Only a request none of whose answer has arrived is sent again.
            if (!http::isBusyStatus(error.status()) || retry >= http::kBusyRetries || !accumulated.isEmpty())
                throw AnthropicError::http(error.status(), error.body());
            // retry starts at 0 and the handler gives up once it equals kBusyRetries, so a limit
            // of 2 would allow three requests in all.
            busy = error;
        }
        if (!busy)
            break;
        // Read before the reply is released, because the delay is worked out from it; retry + 1
        // numbers the coming retry from 1.
        const auto wait = http::busyRetryDelay(reply.get(), retry + 1);
        reply.reset();
        logInfo(LogCategory::Anthropic,
                QStringLiteral("anthropic answered HTTP %{public}s — retrying in %{public}s ms"),
                {QString::number(busy->status()), QString::number(wait.count())});
        if (onStatus)
            onStatus(QStringLiteral("Anthropic is busy \u2014 retrying\u2026"));
        co_await QCoro::sleepFor(wait);
    }
    // The events ended without an end event. Text already yielded stays with the caller, but the
    // exception marks it as incomplete.
    if (!complete)
        throw http::StreamError::cutShort();
    // Logs the length in code points, not the answer itself.
    logInfo(LogCategory::Anthropic, QStringLiteral("anthropic stream complete — %{public}ld chars"),
            {QString::number(codePointCount(accumulated.text()))});
}

} // namespace

ReplyStream AnthropicProvider::streamReply(const ReplyRequest &request) const
{
    // The body is built during this call, while the provider still exists; the coroutine gets the
    // finished bytes.
    return streamAnthropic(m_endpoint, m_apiKey, requestBody(request.prompt, request.earlier), m_limits,
                           request.onStatus, request.stop);
}

} // namespace vantorel
