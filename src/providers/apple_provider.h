#pragma once
// The on-device backend: a fresh model session per prompt with the system
// instructions and the data tools.
#include "providers/llm_provider.h"
#include "providers/on_device_tool.h"

namespace vantorel {

class AppleProvider final : public LLMProvider {
public:
    AppleProvider(QString displayName, QString instructions, OnDeviceTools tools);

    QString displayName() const override { return m_displayName; }
    const QString &instructions() const { return m_instructions; }
    const OnDeviceTools &tools() const { return m_tools; }

    ReplyStream streamReply(const QString &prompt) const override;

private:
    QString m_displayName;
    QString m_instructions;
    OnDeviceTools m_tools;
};

} // namespace vantorel
