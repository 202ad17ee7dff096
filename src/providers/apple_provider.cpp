#include "providers/apple_provider.h"

#include "platform/ondevice/language_model_session.h"

namespace vantorel {

AppleProvider::AppleProvider(QString displayName, QString instructions, OnDeviceTools tools,
                             OnDeviceModelConfig model, http::StreamLimits limits)
    : m_displayName(std::move(displayName))
    , m_instructions(std::move(instructions))
    , m_tools(std::move(tools))
    , m_model(std::move(model))
    , m_limits(limits)
{
}

ReplyStream AppleProvider::streamReply(const QString &prompt) const
{
    // No state is kept between prompts: every call is a new session.
    LanguageModelSession session(m_model, m_tools, m_instructions, m_limits);
    session.setStatusHandler(statusHandler());
    return session.streamResponse(prompt);
}

} // namespace vantorel
