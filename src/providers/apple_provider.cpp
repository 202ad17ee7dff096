#include "providers/apple_provider.h"

#include "platform/error.h"

namespace vantorel {

OnDeviceTool::~OnDeviceTool() = default;

AppleProvider::AppleProvider(QString displayName, QString instructions, OnDeviceTools tools)
    : m_displayName(std::move(displayName))
    , m_instructions(std::move(instructions))
    , m_tools(std::move(tools))
{
}

namespace {
ReplyStream unavailableStream()
{
    throw Error(QStringLiteral("The on-device model is not available in this build."));
    co_return;
}
} // namespace

ReplyStream AppleProvider::streamReply(const QString &prompt) const
{
    Q_UNUSED(prompt);
    return unavailableStream();
}

} // namespace vantorel
