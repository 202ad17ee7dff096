/*
 * Sends one prompt to a chat-completions server and streams the answer, running the model's tool
 * calls between requests. runSession works in rounds: it posts the message list, feeds the events
 * through applyEvent into an OnDeviceRound, and yields the text gathered so far. A round without
 * tool calls ends the answer; otherwise the calls are checked, run in order, and their outputs
 * added to the messages for the next request. The message list and the whole text last across
 * rounds, while the OnDeviceRound starts afresh with each request.
 */
#include "platform/ondevice/language_model_session.h"

#include "platform/cumulative_text.h"
#include "platform/http/event_stream.h"
#include "platform/http/http.h"
#include "platform/log/log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkReply>

#include <memory>

#include <qcoro/qcorotimer.h>

namespace vantorel {

OnDeviceTool::~OnDeviceTool() = default;

namespace {

// One text as a JSON string literal.
QByteArray jsonString(const QString &text)
{
    // The text is written as a one-element array and the brackets are cut off, which leaves
    // quoting and escaping to Qt: ["a"] becomes "a".
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray compact(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// The server's own message from an error body ({"error": {"message": …}} or
// {"error": "…"}), else the start of the body.
QString errorMessage(const QByteArray &body)
{
    // A body that is not JSON parses to a null document, whose object is empty, so both lookups
    // fail and the raw text is used.
    const QJsonValue error = QJsonDocument::fromJson(body).object().value(QLatin1String("error"));
    if (error.isString())
        return error.toString();
    const QJsonValue message = error.toObject().value(QLatin1String("message"));
    if (message.isString())
        return message.toString();
    const QString text = QString::fromUtf8(body).trimmed();
    return text.isEmpty() ? QStringLiteral("(no details)") : leftCodePoints(text, 200);
}

// Applies one event of the stream to the round; returns the new content.
QString applyEvent(const QByteArray &payload, OnDeviceRound &round, const QString &where)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    // Also catches text that does not parse, since that leaves a null document.
    if (!document.isObject()) {
        throw OnDeviceModelError(QStringLiteral("The local model server at %1 sent an event that is not a JSON "
                                                "object: %2")
                                     .arg(where, leftCodePoints(QString::fromUtf8(payload), 120)));
    }
    const QJsonObject event = document.object();
    if (event.contains(QLatin1String("error"))) {
        throw OnDeviceModelError(
            QStringLiteral("The local model server at %1 reported an error: %2").arg(where, errorMessage(payload)));
    }
    // Set for an event without choices as well. runSession uses it to tell a reply that brought no
    // events from one that broke off.
    round.sawEvent = true;
    // A missing or empty list needs no check: at(0) then gives an undefined value, and the lookups
    // below yield empty objects and strings.
    const QJsonObject choice = event.value(QLatin1String("choices")).toArray().at(0).toObject();
    const QJsonValue finishReason = choice.value(QLatin1String("finish_reason"));
    if (finishReason.isString() && !finishReason.toString().isEmpty())
        round.finished = true;
    const QJsonObject delta = choice.value(QLatin1String("delta")).toObject();
    const QJsonArray calls = delta.value(QLatin1String("tool_calls")).toArray();
    for (qsizetype i = 0; i < calls.size(); ++i) {
        const QJsonObject piece = calls.at(i).toObject();
        const QJsonValue indexValue = piece.value(QLatin1String("index"));
        const QString id = piece.value(QLatin1String("id")).toString();
        // end() stands for "no such call yet" in the lookups below and leads to a new entry.
        auto call = round.calls.end();
        if (indexValue.isDouble()) {
            // Fragments of one call share its index. A piece with index 0, name "f" and arguments
            // {"x": followed by one with index 0 and arguments 1} gives a single call to f with
            // {"x":1}.
            call = std::find_if(round.calls.begin(), round.calls.end(),
                                [&](const OnDeviceToolCall &c) { return c.index == indexValue.toInt(); });
        } else if (!id.isEmpty()) {
            // Servers that send whole calls without an index: a new id is a new call.
            call = std::find_if(round.calls.begin(), round.calls.end(),
                                [&](const OnDeviceToolCall &c) { return c.id == id; });
        } else if (!round.calls.isEmpty()) {
            // With neither index nor id, the piece is taken as a continuation of the newest call.
            // If there is none, call stays at end() and a new one begins.
            call = round.calls.end() - 1;
        }
        if (call == round.calls.end()) {
            if (round.calls.size() == LanguageModelSession::kMaxToolCallsPerRound) {
                throw OnDeviceModelError(QStringLiteral("The model asked for more than %1 tool calls in one round; "
                                                        "stopped there.")
                                             .arg(LanguageModelSession::kMaxToolCallsPerRound));
            }
            // Calls without an index get a negative one, which cannot be mistaken for an index
            // counted from 0: the first call gets -1 - 0 = -1, the second -1 - 1 = -2.
            const int index = indexValue.isDouble() ? indexValue.toInt() : -1 - int(round.calls.size());
            round.calls.append(OnDeviceToolCall{index, {}, {}, {}});
            // The iterator is taken anew because append may have moved the list's storage.
            call = round.calls.end() - 1;
        }
        // The id and the name are replaced only by a non-empty value, so later fragments that
        // leave them out do not erase them.
        if (!id.isEmpty())
            call->id = id;
        const QJsonObject function = piece.value(QLatin1String("function")).toObject();
        const QString name = function.value(QLatin1String("name")).toString();
        if (!name.isEmpty())
            call->name = name;
        const QJsonValue arguments = function.value(QLatin1String("arguments"));
        // Strings are fragments and are joined. An object is complete in itself, so it replaces
        // what was gathered, as JSON text that decodeArguments can parse.
        if (arguments.isString())
            call->arguments += arguments.toString();
        else if (arguments.isObject())
            call->arguments = QString::fromUtf8(compact(arguments.toObject()));
    }
    return delta.value(QLatin1String("content")).toString();
}

QJsonObject message(const QString &role, const QString &content)
{
    return {{QStringLiteral("role"), role}, {QStringLiteral("content"), content}};
}

// The result belongs to `tools` and must not outlive it; null means that no tool has exactly this
// name.
const OnDeviceTool *findTool(const OnDeviceTools &tools, const QString &name)
{
    for (const auto &tool : tools) {
        if (tool && tool->name() == name)
            return tool.get();
    }
    return nullptr;
}

// A failure of the event-stream reader, told with the server it came from.
[[noreturn]] void throwReadFailure(const QString &where, const std::exception &failure)
{
    // Failures of neither type tested here fall through to the last message, which takes its
    // wording from describe().
    if (const auto *status = dynamic_cast<const http::HttpStatusError *>(&failure)) {
        throw OnDeviceModelError(QStringLiteral("The local model server at %1 answered HTTP %2: %3")
                                     .arg(where)
                                     .arg(status->status())
                                     .arg(errorMessage(status->body().toUtf8())));
    }
    if (const auto *stream = dynamic_cast<const http::StreamError *>(&failure)) {
        if (stream->kind() == http::StreamError::Kind::notEventStream)
            throw OnDeviceModelError(
                QStringLiteral("The local model server at %1 did not stream its answer").arg(where));
        throw OnDeviceModelError(
            QStringLiteral("Stopped reading the local model server at %1: %2.").arg(where, stream->reason()));
    }
    throw OnDeviceModelError(
        QStringLiteral("No answer from the local model server at %1: %2").arg(where, describe(failure)));
}

// The parameters are taken by value because the coroutine runs on after the call that created it
// has returned; references would dangle. No request is sent until the caller asks for the first
// value.
QCoro::AsyncGenerator<QString> runSession(OnDeviceModelConfig model, OnDeviceTools tools, QString instructions,
                                          http::StreamLimits limits, QString prompt, QJsonArray earlier,
                                          http::StopSignalPtr stop, std::function<void(const QString &)> onStatus)
{
    const QString where = model.endpointText();
    QJsonArray messages{message(QStringLiteral("system"), instructions)};
    for (const QJsonValue &value : std::as_const(earlier))
        messages.append(value);
    messages.append(message(QStringLiteral("user"), prompt));
    CumulativeText text;
    qsizetype callsSoFar = 0;
    // Not reset between rounds, so http::kBusyRetries bounds the retries of the whole answer, not
    // of one request.
    int retry = 0;
    for (int round = 0;; ++round) {
        // While tools run or a busy server is waited for, there is no request to abort. A stop
        // during that time is noticed here, before the next request goes out.
        if (stop && stop->isStopped())
            throw OnDeviceModelError(QStringLiteral("The answer was stopped."));
        const QByteArray body = LanguageModelSession::requestBody(model.model, messages, tools);
        logDebug(LogCategory::OnDevice, QStringLiteral("chat request, round %{public}d: %{private}s"),
                 {QString::number(round), QString::fromUtf8(body)});
        QNetworkRequest request = http::makeRequest(model.url(QStringLiteral("chat/completions")));
        request.setRawHeader("Content-Type", "application/json");
        request.setRawHeader("Accept", "text/event-stream");
        http::ReplyPtr reply(http::post(request, body));
        // Each round and each retry makes a new reply, so each has to be handed to the stop
        // signal.
        if (stop)
            stop->watch(reply.get());

        OnDeviceRound current;
        // A handler may not contain co_await, so the catch block only notes the status and the
        // wait happens after it.
        std::optional<int> busyStatus;
        try {
            auto events = http::readEvents(reply.get(), {.limits = limits, .errorBodyLimit = 2000});
            for (auto it = co_await events.begin(); it != events.end(); co_await ++it) {
                const QByteArray payload = (*it).data.trimmed();
                // The end marker is not JSON and has to be caught before applyChunk, which would
                // throw on it.
                if (payload == "[DONE]") {
                    current.finished = true;
                    break;
                }
                const QString piece = LanguageModelSession::applyChunk(payload, current, where);
                // Events that bring only tool-call fragments or a finish reason have updated the
                // round already and give the caller nothing new to show.
                if (piece.isEmpty())
                    continue;
                // Takes back the busy message at the first text of the answer. The append below
                // makes `text` non-empty, so this happens once.
                if (retry > 0 && text.isEmpty() && onStatus)
                    onStatus(QString());
                // Rounds are separate messages of the model: keep them apart.
                if (current.text.isEmpty() && !text.isEmpty() && !text.text().back().isSpace())
                    text.append(u"\n\n");
                // current.text holds this round alone and goes back to the model in the assistant
                // message; `text` holds the whole answer, with the separators, for the caller.
                current.text += piece;
                text.append(piece);
                co_yield text.snapshot();
            }
        } catch (const http::HttpStatusError &error) {
            // A server still loading its model answers 503: asked again while nothing has arrived.
            if (!http::isBusyStatus(error.status()) || retry >= http::kBusyRetries || !text.isEmpty() ||
                current.sawEvent)
                throwReadFailure(where, error);
            busyStatus = error.status();
        } catch (const http::StreamError &error) {
            throwReadFailure(where, error);
        } catch (const NetworkError &error) {
            throwReadFailure(where, error);
        }
        if (busyStatus) {
            ++retry;
            // Worked out before the reply is released, because the delay depends on the reply as
            // well as on the count, which is 1 for the first retry.
            const auto wait = http::busyRetryDelay(reply.get(), retry);
            reply.reset();
            logInfo(LogCategory::OnDevice, QStringLiteral("the local model server answered HTTP %{public}s — retrying"),
                    {QString::number(*busyStatus)});
            if (onStatus)
                onStatus(QStringLiteral("The local model server is busy \u2014 retrying\u2026"));
            co_await QCoro::sleepFor(wait);
            --round; // the same round again
            continue;
        }
        // Whatever the server sends after its end marker is not buffered while the tools run.
        reply.reset();
        // Tested before `finished`, since a stream holding nothing but "[DONE]" is finished and
        // yet brought no event.
        if (!current.sawEvent) {
            throw OnDeviceModelError(
                QStringLiteral("The local model server at %1 did not stream its answer").arg(where));
        }
        // Without this check, a connection that closes early would pass off a partial answer as a
        // whole one, or run tools with arguments cut short.
        if (!current.finished) {
            throw OnDeviceModelError(QStringLiteral("The local model server at %1 closed the connection before the "
                                                    "answer was complete.")
                                         .arg(where));
        }
        // The calls that were gathered decide whether the answer is over, not the wording of the
        // finish reason.
        if (current.calls.isEmpty()) {
            logInfo(LogCategory::OnDevice,
                    QStringLiteral("on-device response complete — %{public}ld chars, "
                                   "%{public}d tool rounds"),
                    {QString::number(codePointCount(text.text())), QString::number(round)});
            co_return;
        }
        // Rounds count from 0, so with a limit of 8, rounds 0 to 7 may run tools. If round 8 asks
        // for more, the answer fails before any of those calls run.
        if (round == LanguageModelSession::kMaxToolRounds) {
            throw OnDeviceModelError(QStringLiteral("The model asked for more than %1 rounds of tool calls in one "
                                                    "answer; stopped there.")
                                         .arg(LanguageModelSession::kMaxToolRounds));
        }
        callsSoFar += current.calls.size();
        // Two full rounds of 16 calls reach 32, which is still allowed; one more call in a third
        // round makes 33 and fails.
        if (callsSoFar > LanguageModelSession::kMaxToolCallsPerAnswer) {
            throw OnDeviceModelError(QStringLiteral("The model asked for more than %1 tool calls in one answer; "
                                                    "stopped there.")
                                         .arg(LanguageModelSession::kMaxToolCallsPerAnswer));
        }

        // Decode every call before running any, so that a bad call runs nothing.
        QJsonArray assistantCalls;
        // Entry i belongs to current.calls[i]; the loop that runs the tools relies on this to send
        // each output under the right id. The tool pointers stay valid because `tools` lives as
        // long as this coroutine.
        QList<std::pair<const OnDeviceTool *, QJsonObject>> runs;
        for (qsizetype i = 0; i < current.calls.size(); ++i) {
            OnDeviceToolCall &call = current.calls[i];
            // The call and its output are matched by id, so one is made up when the server sent
            // none. It is stored in the call for use below; the second call of round 0 becomes
            // call_0_1.
            if (call.id.isEmpty())
                call.id = QStringLiteral("call_%1_%2").arg(round).arg(i);
            const OnDeviceTool *tool = findTool(tools, call.name);
            if (!tool) {
                throw OnDeviceModelError(
                    QStringLiteral("The model called a tool named '%1', which it was not given.").arg(call.name));
            }
            runs.append({tool, LanguageModelSession::decodeArguments(*tool, call.arguments)});
            // The call is repeated as the model made it, except that blank arguments become {} so
            // that the field holds valid JSON.
            assistantCalls.append(QJsonObject{
                {QStringLiteral("id"), call.id},
                {QStringLiteral("type"), QStringLiteral("function")},
                {QStringLiteral("function"),
                 QJsonObject{{QStringLiteral("name"), call.name},
                             {QStringLiteral("arguments"),
                              call.arguments.trimmed().isEmpty() ? QStringLiteral("{}") : call.arguments}}},
            });
        }
        // The message with the calls has to come before the tool messages that answer them, as the
        // chat API expects.
        QJsonObject assistant = message(QStringLiteral("assistant"), current.text);
        assistant.insert(QStringLiteral("tool_calls"), assistantCalls);
        messages.append(assistant);
        // Tools run one after another in the order asked, so a later one can build on what an
        // earlier one did.
        for (qsizetype i = 0; i < runs.size(); ++i) {
            logInfo(LogCategory::OnDevice, QStringLiteral("model calls tool %{public}s"), {runs[i].first->name()});
            // A failing tool ends the response with the tool's own error.
            QString output = co_await runs[i].first->call(runs[i].second);
            messages.append(QJsonObject{{QStringLiteral("role"), QStringLiteral("tool")},
                                        {QStringLiteral("tool_call_id"), current.calls.at(i).id},
                                        {QStringLiteral("content"), output}});
        }
    }
}

// Completes the type error in decodeArguments. As in the check there, any declared type other than
// "boolean" counts as text.
QString typeLabel(const QString &type)
{
    return type == QLatin1String("boolean") ? QStringLiteral("a Boolean") : QStringLiteral("a text");
}

} // namespace

LanguageModelSession::LanguageModelSession(OnDeviceModelConfig model, OnDeviceTools tools, QString instructions,
                                           http::StreamLimits limits)
    : m_model(std::move(model))
    , m_tools(std::move(tools))
    , m_instructions(std::move(instructions))
    , m_limits(limits)
{
}

QCoro::AsyncGenerator<QString> LanguageModelSession::streamResponse(QString prompt, QJsonArray earlier,
                                                                    http::StopSignalPtr stop,
                                                                    std::function<void(const QString &)> onStatus) const
{
    // The members are copied into the coroutine, which keeps no pointer to this session; the
    // session may be destroyed while the stream is still being read.
    return runSession(m_model, m_tools, m_instructions, m_limits, std::move(prompt), std::move(earlier),
                      std::move(stop), std::move(onStatus));
}

QString LanguageModelSession::applyChunk(const QByteArray &payload, OnDeviceRound &round, const QString &where)
{
    return applyEvent(payload, round, where);
}

QByteArray LanguageModelSession::toolsJson(const OnDeviceTools &tools)
{
    QByteArray out = "[";
    for (qsizetype t = 0; t < tools.size(); ++t) {
        const OnDeviceTool &tool = *tools.at(t);
        // Both lists are filled in the same pass, so every declared argument is also listed as
        // required. decodeArguments holds the model to that.
        QByteArray properties;
        QByteArray required;
        const QList<ToolArgument> arguments = tool.arguments();
        for (qsizetype i = 0; i < arguments.size(); ++i) {
            const ToolArgument &argument = arguments.at(i);
            const QByteArray separator = i == 0 ? "" : ",";
            properties += separator + jsonString(argument.name) + R"(:{"type":)" + jsonString(argument.type) +
                          R"(,"description":)" + jsonString(argument.description) + "}";
            required += separator + jsonString(argument.name);
        }
        // Names, types and descriptions pass through jsonString, so quotes in them cannot break
        // the hand-built JSON. The final "]}}}" closes the required list, the parameters, the
        // function and the tool entry, in that order.
        out += (t == 0 ? "" : ",") + QByteArray(R"({"type":"function","function":{"name":)") + jsonString(tool.name()) +
               R"(,"description":)" + jsonString(tool.description()) +
               R"(,"parameters":{"type":"object","properties":{)" + properties + R"(},"required":[)" + required +
               "]}}}";
    }
    return out + "]";
}

QByteArray LanguageModelSession::requestBody(const QString &model, const QJsonArray &messages,
                                             const OnDeviceTools &tools)
{
    // The answer is capped as the cloud's is; no temperature or other option:
    // the server's defaults apply.
    QByteArray body = compact(QJsonObject{
        {QStringLiteral("model"), model},
        {QStringLiteral("max_tokens"), kMaxAnswerTokens},
        {QStringLiteral("stream"), true},
        {QStringLiteral("messages"), messages},
    });
    if (!tools.isEmpty()) {
        // The schemas are spliced in as text, because inserting them as a QJsonObject would lose
        // the argument order. A body ending in "stream":true} loses its brace and gains
        // ,"tools":[...]} instead. The leading comma relies on the body having other members,
        // which it does.
        body.chop(1); // the closing brace
        body += R"(,"tools":)" + toolsJson(tools) + "}";
    }
    return body;
}

QJsonObject LanguageModelSession::decodeArguments(const OnDeviceTool &tool, const QString &json)
{
    QJsonObject given;
    // Models often send nothing at all for "no arguments".
    if (!json.trimmed().isEmpty()) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
        // Valid JSON of another kind, such as [1], also ends up here. The parser reports no error
        // for it, hence the separate wording.
        if (!document.isObject()) {
            throw OnDeviceModelError(
                QStringLiteral("The model called '%1' with arguments that are not a JSON object (%2): %3")
                    .arg(tool.name(),
                         error.error == QJsonParseError::NoError ? QStringLiteral("not an object")
                                                                 : error.errorString(),
                         leftCodePoints(json, 120)));
        }
        given = document.object();
    }
    // Only declared arguments are copied over, so extra ones the model made up never reach the
    // tool.
    QJsonObject decoded;
    for (const ToolArgument &argument : tool.arguments()) {
        QJsonValue value = given.value(argument.name);
        // An explicit null is not undefined: it passes this test and is then rejected by the type
        // check.
        if (value.isUndefined()) {
            throw OnDeviceModelError(QStringLiteral("The model called '%1' without its required argument '%2'.")
                                         .arg(tool.name(), argument.name));
        }
        // A Boolean sent as the string "true" or "false" is converted. Other spellings, such as
        // "True", stay strings and fail the check below, and a number like 1 fails it too.
        if (argument.type == QLatin1String("boolean") && value.isString() &&
            (value.toString() == QLatin1String("true") || value.toString() == QLatin1String("false")))
            value = value.toString() == QLatin1String("true");
        const bool fits = argument.type == QLatin1String("boolean") ? value.isBool() : value.isString();
        if (!fits) {
            throw OnDeviceModelError(QStringLiteral("The model called '%1' with argument '%2' that is not %3.")
                                         .arg(tool.name(), argument.name, typeLabel(argument.type)));
        }
        decoded.insert(argument.name, value);
    }
    return decoded;
}

} // namespace vantorel
