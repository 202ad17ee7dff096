/*
 * Builds the provider for a chat turn or a routine run from the settings, the keychain and the
 * current date. Both paths choose between the Anthropic and the on-device backend and start from
 * the same instructions. A chat turn also gets access to Peec data: tools from a replaceable
 * factory on the device, or an access token for the cloud. A routine run gets neither. Everything
 * is looked up again on each call, so a changed setting or key reaches the next provider that is
 * built.
 */
#include "providers/provider_factory.h"

#include "platform/clock.h"
#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"
#include "providers/anthropic_provider.h"
#include "providers/apple_provider.h"
#include "providers/endpoints.h"
#include "providers/peec_data_tools.h"

namespace vantorel {
namespace {

// Ends in a space and kBody starts with a full stop, because the date is put between them to
// finish the sentence.
const QString kOpening = QStringLiteral(
    "You are an assistant inside the Vantorel macOS menubar app. The user is a marketer\n"
    "monitoring their brand's visibility on AI search engines via Peec AI.\n"
    "\n"
    "Today is ");

// The tool names in this text must stay equal to the kName constants of the tool classes;
// otherwise the on-device model is told to call tools it was not given.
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

const QString kAppleDisplayName = QStringLiteral("Apple on-device");

OnDeviceToolsFactory &chatToolsFactory()
{
    // Created on first use, so it does not depend on the initialisation order of other globals.
    // The function returns a reference, which lets setChatToolsFactory replace this same object.
    static OnDeviceToolsFactory factory = [] { return makePeecDataTools(); };
    return factory;
}

LLMProviderPtr makeAnthropic(AnthropicModel model, const QString &instructions,
                             std::optional<QString> peecAccessToken)
{
    // A missing API key becomes an empty string, so a provider is still returned.
    return std::make_shared<AnthropicProvider>(
        QStringLiteral("Anthropic \u00b7 ") + displayName(model),
        keychainRead(CredentialKey::AnthropicApiKey).value_or(QString()), rawValue(model), instructions,
        std::move(peecAccessToken), anthropicMessagesEndpoint());
}

} // namespace

QString systemInstructions(const QDate &today)
{
    return kOpening + today.toString(QStringLiteral("yyyy-MM-dd")) + kBody;
}

// The local date can differ from the UTC one: at 23:30 UTC, a user two hours ahead is already in
// the next day.
QString systemInstructions() { return systemInstructions(Clock::now().toLocalTime().date()); }

void setChatToolsFactory(OnDeviceToolsFactory factory) { chatToolsFactory() = std::move(factory); }

LLMProviderPtr makeProvider(Settings &settings)
{
    const QString instructions = systemInstructions();
    if (llmProviderKindFromRaw(settings.llmProvider()) == LLMProviderKind::anthropic) {
        return makeAnthropic(anthropicModelFromRaw(settings.anthropicModel()), instructions,
                             keychainRead(CredentialKey::PeecAccessToken));
    }
    const auto &factory = chatToolsFactory();
    // Calling an empty std::function throws, so a factory that was set to an empty one yields no
    // tools instead.
    return std::make_shared<AppleProvider>(kAppleDisplayName, instructions, factory ? factory() : OnDeviceTools{});
}

LLMProviderPtr makeProvider() { return makeProvider(Settings::shared()); }

LLMProviderPtr makeRoutineProvider(Settings &settings, const Routine *routine, const QString &extraInstructions)
{
    Q_UNUSED(routine);
    const QString instructions = systemInstructions() + QStringLiteral("\n\n") + extraInstructions;
    // An unset value and any unknown one lead to the on-device backend, the same choice that chat
    // turns make.
    if (settings.string(SettingsKey::LlmProvider).value_or(QStringLiteral("apple")) != QLatin1String("anthropic"))
        return std::make_shared<AppleProvider>(kAppleDisplayName, instructions, OnDeviceTools{});
    const QString model =
        settings.string(SettingsKey::AnthropicModel).value_or(QStringLiteral("claude-sonnet-4-6"));
    return makeAnthropic(anthropicModelFromRaw(model), instructions, std::nullopt);
}

LLMProviderPtr makeRoutineProvider(const Routine *routine, const QString &extraInstructions)
{
    return makeRoutineProvider(Settings::shared(), routine, extraInstructions);
}

} // namespace vantorel
