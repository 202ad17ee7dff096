#pragma once
// The on-device backend: a fresh model session per prompt with the system
// instructions and the data tools.
#include "platform/http/event_stream.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/ondevice/on_device_tool.h"
#include "providers/llm_provider.h"

#include <optional>

namespace vantorel {

class AppleProvider final : public LLMProvider {
public:
    // `model`: the local server and model name every stream uses.
    // `contextBudget`: characters of earlier exchanges sent with a prompt.
    AppleProvider(QString displayName, QString instructions, OnDeviceTools tools, OnDeviceModelConfig model,
                  http::StreamLimits limits = {}, qsizetype contextBudget = 0);

    QString displayName() const override { return m_displayName; }
    const QString &instructions() const { return m_instructions; }
    const OnDeviceTools &tools() const { return m_tools; }

    // Errors of the session and of the tools reach the consumer unchanged.
    // Earlier exchanges are replayed as text; their tool results are not.
    using LLMProvider::streamReply;
    ReplyStream streamReply(const ReplyRequest &request) const override;

private:
    QString m_displayName;
    QString m_instructions;
    OnDeviceTools m_tools;
    OnDeviceModelConfig m_model;
    http::StreamLimits m_limits;
    qsizetype m_contextBudget;
};

} // namespace vantorel
