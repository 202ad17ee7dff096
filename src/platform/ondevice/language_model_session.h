#pragma once
// One exchange with the on-device model: instructions and tools, one prompt,
// the response streamed as cumulative snapshots while the model's tool calls
// are run and their outputs fed back.
#include "platform/error.h"
#include "platform/http/event_stream.h"
#include "platform/http/stop_signal.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/ondevice/on_device_tool.h"

#include <QByteArray>
#include <QJsonArray>

#include <functional>

#include <qcoro/qcoroasyncgenerator.h>

namespace vantorel {

// A failure of the model server or of the model's side of the exchange (bad
// tool call, too many tool rounds). Tool failures are not wrapped in it.
class OnDeviceModelError : public Error {
public:
    using Error::Error;
};

// A tool call as it arrives in pieces: the name once, the arguments in fragments.
struct OnDeviceToolCall {
    int index = 0;
    QString id;
    QString name;
    QString arguments;
};

// What one streamed round of the answer brought.
struct OnDeviceRound {
    QString text;
    QList<OnDeviceToolCall> calls;
    bool sawEvent = false;
    bool finished = false; // a finish reason or "[DONE]" arrived
};

class LanguageModelSession {
public:
    // Tool rounds one response may take; one more request for tools fails it.
    static constexpr int kMaxToolRounds = 8;
    // Tool calls the model may ask for in one round, and in one answer.
    static constexpr int kMaxToolCallsPerRound = 16;
    static constexpr int kMaxToolCallsPerAnswer = 32;
    // The longest answer asked for, as for the cloud model.
    static constexpr int kMaxAnswerTokens = 2048;

    LanguageModelSession(OnDeviceModelConfig model, OnDeviceTools tools, QString instructions,
                         http::StreamLimits limits = {});

    // POST <endpoint>/chat/completions with stream: true and default
    // generation options. Every value is the whole response so far; text of
    // successive rounds accumulates (a blank line between rounds). Throws
    // OnDeviceModelError (server unreachable or refusing, bad tool call, too
    // many tool rounds or calls, a stream cut short or past a reading limit)
    // or a tool's own error unchanged. The stream owns
    // copies of everything it needs. `earlier`: messages ({role, content})
    // placed between the instructions and the prompt. Once `stop` is
    // stopped, the running request is aborted and no further round starts.
    // `onStatus` is told "… is busy — retrying…" while a busy server is
    // asked again, and "" once text arrives.
    QCoro::AsyncGenerator<QString> streamResponse(QString prompt, QJsonArray earlier = {},
                                                  http::StopSignalPtr stop = {},
                                                  std::function<void(const QString &)> onStatus = {}) const;

    // The "tools" member of a request: function schemas whose properties keep
    // their declared order (a QJsonObject would sort them). Compact JSON.
    static QByteArray toolsJson(const OnDeviceTools &tools);
    // A request body: model, stream: true, the messages and, when there are
    // tools, their schemas.
    static QByteArray requestBody(const QString &model, const QJsonArray &messages, const OnDeviceTools &tools);

    // Applies one chunk of the stream (the JSON after "data:") to the round
    // and returns its new content. Throws OnDeviceModelError for a chunk that
    // is not a JSON object, an error chunk, or a call past the round's limit.
    static QString applyChunk(const QByteArray &payload, OnDeviceRound &round, const QString &where);

    // The tool's arguments decoded from the model's JSON text and checked
    // against its schema; throws OnDeviceModelError naming the tool.
    static QJsonObject decodeArguments(const OnDeviceTool &tool, const QString &json);

private:
    OnDeviceModelConfig m_model;
    OnDeviceTools m_tools;
    QString m_instructions;
    http::StreamLimits m_limits;
};

} // namespace vantorel
