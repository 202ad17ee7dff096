#include "providers/apple_provider.h"

#include "platform/ondevice/language_model_session.h"

#include <QJsonArray>
#include <QJsonObject>

namespace vantorel {

AppleProvider::AppleProvider(QString displayName, QString instructions, OnDeviceTools tools, OnDeviceModelConfig model,
                             http::StreamLimits limits, qsizetype contextBudget)
    : m_displayName(std::move(displayName))
    , m_instructions(std::move(instructions))
    , m_tools(std::move(tools))
    , m_model(std::move(model))
    , m_limits(limits)
    , m_contextBudget(contextBudget)
{
}

ReplyStream AppleProvider::streamReply(const ReplyRequest &request) const
{
    QJsonArray earlier;
    for (const ChatExchange &exchange : newestWithin(request.earlier, m_contextBudget)) {
        earlier.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                   {QStringLiteral("content"), exchange.prompt}});
        earlier.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                   {QStringLiteral("content"), exchange.answer}});
    }
    // No state is kept between prompts: every call is a new session.
    LanguageModelSession session(m_model, m_tools, m_instructions, m_limits);
    session.setStatusHandler(statusHandler());
    return session.streamResponse(request.prompt, std::move(earlier), request.stop);
}

} // namespace vantorel
