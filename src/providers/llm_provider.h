#pragma once
// A language-model backend: one prompt in, an asynchronous stream of
// cumulative reply texts out (each value is the whole reply so far).
#include "platform/http/stop_signal.h"

#include <QJsonArray>
#include <QList>
#include <QString>

#include <qcoro/qcoroasyncgenerator.h>

#include <functional>
#include <memory>

namespace vantorel {

// A stream of cumulative reply texts. It ends normally when the reply is
// complete, or throws a vantorel::Error (or subclass) from the iterator.
using ReplyStream = QCoro::AsyncGenerator<QString>;

// Told of a passing state of a reply before its text arrives ("… is busy —
// retrying…"), and with an empty text when that state is over.
using ReplyStatusHandler = std::function<void(const QString &)>;
// One earlier exchange of a conversation, replayed to the model: the user's
// prompt (without the project preamble) and the assistant's final answer.
struct ChatExchange {
    QString prompt;
    QString answer;
    friend bool operator==(const ChatExchange &, const ChatExchange &) = default;
};

// The newest exchanges whose prompts and answers fit in `budget` characters
// together, oldest first. An exchange that does not fit ends the walk: an
// older one is never kept in place of a newer one, and none is cut.
QList<ChatExchange> newestWithin(const QList<ChatExchange> &exchanges, qsizetype budget);
// Those same exchanges as the messages a chat request replays: a user
// {role, content} object with the prompt, then an assistant one with the answer.
QJsonArray exchangeMessages(const QList<ChatExchange> &exchanges, qsizetype budget);

struct ReplyRequest {
    QString prompt;
    // Oldest first; the provider keeps the newest that fit its budget.
    QList<ChatExchange> earlier;
    // Stopping aborts the running request; the stream then fails.
    http::StopSignalPtr stop;
    // Told of this reply's passing states; with the request, not the
    // provider, since a provider is shared as const.
    ReplyStatusHandler onStatus;
};

class LLMProvider {
public:
    virtual ~LLMProvider();
    virtual QString displayName() const = 0;
    // Returns at once; the work runs while the stream is consumed. The stream
    // owns copies of everything it needs, so it may outlive the provider.
    virtual ReplyStream streamReply(const ReplyRequest &request) const = 0;
    // A single question, with nothing before it.
    ReplyStream streamReply(const QString &prompt) const { return streamReply(ReplyRequest{.prompt = prompt}); }
};

using LLMProviderPtr = std::shared_ptr<const LLMProvider>;

enum class LLMProviderKind { apple, anthropic };
enum class AnthropicModel { opus47, sonnet46, haiku45 };

QString rawValue(LLMProviderKind kind);
QString displayName(LLMProviderKind kind);
// Unrecognised raw values give the default (apple).
LLMProviderKind llmProviderKindFromRaw(const QString &raw);
QList<LLMProviderKind> allProviderKinds();

// What the user reads for the on-device model: "On-device · " + its name.
QString onDeviceModelDisplayName(const QString &model);

QString rawValue(AnthropicModel model);
QString displayName(AnthropicModel model);
// Unrecognised raw values give the default (sonnet46).
AnthropicModel anthropicModelFromRaw(const QString &raw);
QList<AnthropicModel> allAnthropicModels();

} // namespace vantorel
