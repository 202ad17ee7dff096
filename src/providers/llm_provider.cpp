/*
 * Selects how much earlier conversation goes along with a prompt, and translates the provider and
 * model enums to and from stored strings and display labels. exchangeMessages takes its selection
 * from newestWithin, so both apply the same budget rule. The lookups from raw strings always give
 * a value, falling back to a default for text they don't know.
 */
#include "providers/llm_provider.h"

#include <QJsonObject>
#include <QList>

namespace vantorel {

// Defined out of line, which gives the class's vtable one home in this source file.
LLMProvider::~LLMProvider() = default;

QList<ChatExchange> newestWithin(const QList<ChatExchange> &exchanges, qsizetype budget)
{
    qsizetype used = 0;
    qsizetype first = exchanges.size();
    while (first > 0) {
        const ChatExchange &exchange = exchanges.at(first - 1);
        const qsizetype size = exchange.prompt.size() + exchange.answer.size();
        // Comparing with what is left of the budget avoids a sum that could overflow. With budget
        // 10 and sizes 4, 9, 3 (oldest first), the 3 is taken, 9 exceeds the remaining 7, and the
        // walk ends without trying the 4.
        if (size > budget - used)
            break;
        used += size;
        --first;
    }
    // If nothing fitted, first still equals the size and the result is an empty list.
    return exchanges.mid(first);
}

QJsonArray exchangeMessages(const QList<ChatExchange> &exchanges, qsizetype budget)
{
    QJsonArray messages;
    for (const ChatExchange &exchange : newestWithin(exchanges, budget)) {
        messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                    {QStringLiteral("content"), exchange.prompt}});
        messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                    {QStringLiteral("content"), exchange.answer}});
    }
    return messages;
}

QString rawValue(LLMProviderKind kind)
{
    return kind == LLMProviderKind::anthropic ? QStringLiteral("anthropic") : QStringLiteral("apple");
}

QString displayName(LLMProviderKind kind)
{
    // The on-device backend is a local model server here; the raw value stays "apple".
    return kind == LLMProviderKind::anthropic ? QStringLiteral("Anthropic (cloud)")
                                              : QStringLiteral("On-device (local model)");
}

LLMProviderKind llmProviderKindFromRaw(const QString &raw)
{
    // The match is exact and case-sensitive; an empty string also gives apple.
    return raw == QLatin1String("anthropic") ? LLMProviderKind::anthropic : LLMProviderKind::apple;
}

QList<LLMProviderKind> allProviderKinds() { return {LLMProviderKind::apple, LLMProviderKind::anthropic}; }

QString onDeviceModelDisplayName(const QString &model) { return QStringLiteral("On-device \u00b7 ") + model; }

QString rawValue(AnthropicModel model)
{
    switch (model) {
    case AnthropicModel::opus47:
        return QStringLiteral("claude-opus-4-7");
    case AnthropicModel::sonnet46:
        return QStringLiteral("claude-sonnet-4-6");
    case AnthropicModel::haiku45:
        return QStringLiteral("claude-haiku-4-5-20251001");
    }
    return QStringLiteral("claude-sonnet-4-6");
}

QString displayName(AnthropicModel model)
{
    switch (model) {
    case AnthropicModel::opus47:
        return QStringLiteral("Claude Opus 4.7");
    case AnthropicModel::sonnet46:
        return QStringLiteral("Claude Sonnet 4.6");
    case AnthropicModel::haiku45:
        return QStringLiteral("Claude Haiku 4.5");
    }
    return QStringLiteral("Claude Sonnet 4.6");
}

AnthropicModel anthropicModelFromRaw(const QString &raw)
{
    // Searches the list rather than the enum, so a model absent from allAnthropicModels reads back
    // as sonnet46 even if rawValue knows it.
    for (const auto model : allAnthropicModels()) {
        if (rawValue(model) == raw)
            return model;
    }
    return AnthropicModel::sonnet46;
}

QList<AnthropicModel> allAnthropicModels()
{
    return {AnthropicModel::opus47, AnthropicModel::sonnet46, AnthropicModel::haiku45};
}

} // namespace vantorel
