#pragma once
// One exchange with the on-device model: instructions and tools, one prompt,
// the response streamed as cumulative snapshots while the model's tool calls
// are run and their outputs fed back.
#include "platform/error.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/ondevice/on_device_tool.h"

#include <QByteArray>
#include <QJsonArray>

#include <qcoro/qcoroasyncgenerator.h>

namespace vantorel {

// A failure of the model server or of the model's side of the exchange (bad
// tool call, too many tool rounds). Tool failures are not wrapped in it.
class OnDeviceModelError : public Error {
public:
    using Error::Error;
};

class LanguageModelSession {
public:
    // Tool rounds one response may take; one more request for tools fails it.
    static constexpr int kMaxToolRounds = 8;

    LanguageModelSession(OnDeviceModelConfig model, OnDeviceTools tools, QString instructions);

    // POST <endpoint>/chat/completions with stream: true and default
    // generation options. Every value is the whole response so far; text of
    // successive rounds accumulates (a blank line between rounds). Throws
    // OnDeviceModelError (server unreachable or refusing, bad tool call, too
    // many tool rounds) or a tool's own error unchanged. The stream owns
    // copies of everything it needs.
    QCoro::AsyncGenerator<QString> streamResponse(QString prompt) const;

    // The "tools" member of a request: function schemas whose properties keep
    // their declared order (a QJsonObject would sort them). Compact JSON.
    static QByteArray toolsJson(const OnDeviceTools &tools);
    // A request body: model, stream: true, the messages and, when there are
    // tools, their schemas.
    static QByteArray requestBody(const QString &model, const QJsonArray &messages, const OnDeviceTools &tools);

    // The tool's arguments decoded from the model's JSON text and checked
    // against its schema; throws OnDeviceModelError naming the tool.
    static QJsonObject decodeArguments(const OnDeviceTool &tool, const QString &json);

private:
    OnDeviceModelConfig m_model;
    OnDeviceTools m_tools;
    QString m_instructions;
};

} // namespace vantorel
