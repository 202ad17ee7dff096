/*
 * Builds the system prompt and the language model provider for a chat turn out of the current
 * settings and stored credentials. makeProvider() is the entry: it fixes the instructions, reads
 * the chosen backend, then either awaits the stored credentials for the cloud provider or builds
 * the on-device one without waiting. Both paths end in building blocks that can also be called
 * directly with other instructions or tools. The factory keeps references to the settings,
 * keychain and clock and caches nothing read from them, so two calls in a row may give different
 * providers.
 */
#include "conversation/provider_factory.h"

#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"
#include "providers/anthropic_provider.h"
#include "providers/apple_provider.h"

namespace vantorel {
namespace {

// Ends in the middle of a sentence: the date follows directly, so the trailing space must stay.
const QString kOpening =
    QStringLiteral("You are an assistant inside the Vantorel macOS menubar app. The user is a marketer\n"
                   "monitoring their brand's visibility on AI search engines via Peec AI.\n"
                   "\n"
                   "Today is ");

// Starts with the full stop that closes the date sentence. The tool names in this text are the
// ones the model will try to call, so they have to change together with the tools offered to it.
const QString kBody = QStringLiteral(
    ". Default date window is the last 7 days unless the user specifies otherwise.\n"
    "\n"
    "You have three read-only Peec AI tools:\n"
    "\u2022 list_peec_projects \u2014 discover available projects\n"
    "\u2022 get_peec_brand_report \u2014 visibility / sentiment / share-of-voice per brand for a date range\n"
    "\u2022 get_peec_actions \u2014 opportunity-scored recommendations for a date range\n"
    "\n"
    "When a question needs live data, call a tool rather than guessing. If you don't\n"
    "know the project_id yet, call list_peec_projects first and pick the first active one.\n"
    "\n"
    "IMPORTANT: zero is a valid answer. When a tool returns visibility 0, mention_count 0,\n"
    "or null sentiment, that means \"no mentions recorded in this window\" \u2014 NOT \"data\n"
    "missing\" or \"project not found.\" Report zero honestly (\"no mentions this week\n"
    "across X tracked brands\"). Never claim you couldn't find data if the tool\n"
    "returned rows.\n"
    "\n"
    "If the user asks what tools or capabilities you have, just list them in plain\n"
    "text \u2014 do NOT call a tool to answer that.\n"
    "\n"
    "Keep answers concise and specific; marketers want the headline, not the raw table.");

} // namespace

QString systemInstructions(const QDate &today)
{
    // Year first, with two-digit month and day, so that 5 March ends in "03-05" and cannot be
    // misread as 3 May.
    return kOpening + today.toString(QStringLiteral("yyyy-MM-dd")) + kBody;
}

ProviderFactory::ProviderFactory(Settings &settings, Keychain &keychain, const Clock &clock, QUrl anthropicEndpoint,
                                 QUrl peecEndpoint, ToolsFactory chatTools, http::StreamLimits limits)
    : m_settings(settings)
    , m_keychain(keychain)
    , m_clock(clock)
    , m_anthropicEndpoint(std::move(anthropicEndpoint))
    , m_peecEndpoint(std::move(peecEndpoint))
    , m_chatTools(std::move(chatTools))
    , m_limits(limits)
{
}

// The conversion to local time comes before the date is taken: at 23:30 UTC a user two hours ahead
// is already in the next day.
QString ProviderFactory::instructions() const { return systemInstructions(m_clock.now().toLocalTime().date()); }

// The text arguments are taken by value because the coroutine suspends on the keychain and uses
// them afterwards.
QCoro::Task<LLMProviderPtr> ProviderFactory::anthropic(AnthropicModel model, QString instructions,
                                                       std::optional<QString> peecAccessToken) const
{
    std::optional<McpConnector> connector;
    // Without a token the connector stays unset, and the provider is built without the Peec AI
    // server.
    if (peecAccessToken)
        connector = McpConnector{QStringLiteral("peec"), m_peecEndpoint, *peecAccessToken};
    const QUrl endpoint = m_anthropicEndpoint;
    // A missing key becomes an empty string, so a provider is still returned instead of an error
    // being raised here.
    const QString apiKey = (co_await m_keychain.keychainRead(CredentialKey::AnthropicApiKey)).value_or(QString());
    co_return std::make_shared<AnthropicProvider>(QStringLiteral("Anthropic \u00b7 ") + displayName(model), apiKey,
                                                  rawValue(model), instructions, std::move(connector), endpoint,
                                                  m_limits);
}

LLMProviderPtr ProviderFactory::onDevice(const QString &instructions, OnDeviceTools tools) const
{
    // One snapshot serves both the display name and the provider, so the name shown matches the
    // model used.
    const OnDeviceModelConfig config = OnDeviceModelConfig::fromSettings(m_settings);
    return std::make_shared<AppleProvider>(onDeviceModelDisplayName(config.model), instructions, std::move(tools),
                                           config, m_limits, m_settings.onDeviceContextChars());
}

QCoro::Task<LLMProviderPtr> ProviderFactory::makeProvider() const
{
    // Taken before the first suspension, so a slow keychain read does not move the date.
    const QString instructions = this->instructions();
    if (llmProviderKindFromRaw(m_settings.llmProvider()) == LLMProviderKind::anthropic) {
        const AnthropicModel model = anthropicModelFromRaw(m_settings.anthropicModel());
        std::optional<QString> token = co_await m_keychain.keychainRead(CredentialKey::PeecAccessToken);
        co_return co_await anthropic(model, instructions, std::move(token));
    }
    // Calling an empty std::function throws, so an unset tools factory is turned into an empty
    // tool list.
    co_return onDevice(instructions, m_chatTools ? m_chatTools() : OnDeviceTools{});
}

} // namespace vantorel
