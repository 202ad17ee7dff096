/*
 * Chooses the language model for a routine run from the settings: Anthropic when that provider is
 * selected, otherwise the on-device one, both with the same combined instructions.
 */
#include "routines/routine_provider_factory.h"

#include "platform/settings/settings.h"

namespace vantorel {

QCoro::Task<LLMProviderPtr> makeRoutineProvider(const ProviderFactory &providers, const Routine *routine,
                                                QString extraInstructions)
{
    Q_UNUSED(routine);
    const QString instructions = providers.instructions() + QStringLiteral("\n\n") + extraInstructions;
    const Settings &settings = providers.settings();
    // An unset provider counts as "apple", and any value other than exactly "anthropic" also takes
    // the on-device path.
    if (settings.string(SettingsKey::LlmProvider).value_or(QStringLiteral("apple")) != QLatin1String("anthropic"))
        co_return providers.onDevice(instructions, OnDeviceTools{});
    const QString model = settings.string(SettingsKey::AnthropicModel).value_or(QStringLiteral("claude-sonnet-4-6"));
    co_return co_await providers.anthropic(anthropicModelFromRaw(model), instructions, std::nullopt);
}

} // namespace vantorel
