#pragma once
// The on-device backend: a fresh model session per prompt with the system
// instructions and the data tools.
#include "platform/http/event_stream.h"
#include "platform/ondevice/on_device_model.h"
#include "providers/llm_provider.h"
#include "platform/ondevice/on_device_tool.h"

#include <optional>

namespace vantorel {

class AppleProvider final : public LLMProvider {
public:
    // `model`: the local server and model name every stream uses.
    AppleProvider(QString displayName, QString instructions, OnDeviceTools tools, OnDeviceModelConfig model,
                  http::StreamLimits limits = {});

    QString displayName() const override { return m_displayName; }
    const QString &instructions() const { return m_instructions; }
    const OnDeviceTools &tools() const { return m_tools; }

    // Errors of the session and of the tools reach the consumer unchanged.
    ReplyStream streamReply(const QString &prompt) const override;

private:
    QString m_displayName;
    QString m_instructions;
    OnDeviceTools m_tools;
    OnDeviceModelConfig m_model;
    http::StreamLimits m_limits;
};

} // namespace vantorel
