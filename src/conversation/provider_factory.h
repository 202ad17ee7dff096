#pragma once
// The system instructions and the factory that turns the stored settings and
// credentials into a ready provider for a chat turn.
#include "platform/clock.h"
#include "platform/http/event_stream.h"
#include "platform/ondevice/on_device_tool.h"
#include "providers/llm_provider.h"

#include <QDate>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace vantorel {

class Keychain;
class Settings;

// The instructions with `today` (the local date) in the middle.
QString systemInstructions(const QDate &today);

class ProviderFactory {
public:
    // The tools handed to the on-device model in chat turns, in order.
    using ToolsFactory = std::function<OnDeviceTools()>;

    // Everything is read when a provider is made, so a changed setting or key
    // takes effect at the next turn. The references must outlive the factory,
    // and the factory the providers it is still making. Every provider reads
    // its server's answers within `limits`.
    ProviderFactory(Settings &settings, Keychain &keychain, const Clock &clock, QUrl anthropicEndpoint,
                    QUrl peecEndpoint, ToolsFactory chatTools, http::StreamLimits limits = {});

    // For chat turns: the selected backend with the Peec AI connector (cloud)
    // or the data tools (on-device). Never fails.
    QCoro::Task<LLMProviderPtr> makeProvider() const;

    // Building blocks, shared with the routine provider factory.
    Settings &settings() const { return m_settings; }
    // The instructions with the local date of the clock.
    QString instructions() const;
    // The cloud backend with the stored key; with a token, the Peec AI MCP
    // server rides along.
    QCoro::Task<LLMProviderPtr> anthropic(AnthropicModel model, QString instructions,
                                          std::optional<QString> peecAccessToken) const;
    // The local model server of the settings, as they are now.
    LLMProviderPtr onDevice(const QString &instructions, OnDeviceTools tools) const;

private:
    Settings &m_settings;
    Keychain &m_keychain;
    const Clock &m_clock;
    QUrl m_anthropicEndpoint;
    QUrl m_peecEndpoint;
    ToolsFactory m_chatTools;
    http::StreamLimits m_limits;
};

} // namespace vantorel
