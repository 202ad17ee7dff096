/*
 * Answers each prompt through an on-device session created for that call from the stored model,
 * tools, instructions and limits.
 */
#include "providers/apple_provider.h"

#include "platform/ondevice/language_model_session.h"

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
    // No state is kept between prompts: every call is a new session.
    const LanguageModelSession session(m_model, m_tools, m_instructions, m_limits);
    // Since a new session knows nothing of the conversation, the earlier exchanges are passed
    // along each time, chosen under the context budget.
    return session.streamResponse(request.prompt, exchangeMessages(request.earlier, m_contextBudget), request.stop,
                                  request.onStatus);
}

} // namespace vantorel
