/*
 * Answers JSON requests that read or change the stored routines and chats. handle() picks a
 * handler by the request's "op"; the handler checks its input, finds the records, changes and
 * saves them if needed, and returns an object with "ok" set to true. Refusals travel as thrown
 * Error values, which handle() turns into "ok" false plus a text, so a handler can throw at any
 * depth. Routines are found by id or name, chats by project id. The scheduler is optional and is
 * used for starting runs and for telling whether one is in progress.
 */
#include "model/store_requests.h"

#include "conversation/chat_message.h"
#include "conversation/chat_store.h"
#include "conversation/chat_thread.h"
#include "conversation/turn_controller.h"
#include "platform/error.h"
#include "platform/store/store.h"
#include "routines/routine.h"
#include "routines/routine_editor.h"
#include "routines/routine_listing.h"
#include "routines/routine_run.h"
#include "routines/routine_scheduler.h"

#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace vantorel {
namespace {

QJsonObject failure(const QString &text)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}};
}

// "ok" is inserted last, so it replaces a field of that name in the answer.
QJsonObject success(QJsonObject answer = {})
{
    answer.insert(QStringLiteral("ok"), true);
    return answer;
}

QString isoOrNull(const std::optional<QDateTime> &moment)
{
    return moment ? moment->toString(Qt::ISODateWithMs) : QString();
}

// The request's fields over the editor's current values; a field of the
// wrong type or out of range is refused with what is wrong.
void applyFields(RoutineEditor &editor, const QJsonObject &fields)
{
    // An absent field gives nullopt and leaves the editor's value alone. An explicit JSON null is
    // not undefined, so it is refused as the wrong type.
    const auto text = [&fields](const char *name) -> std::optional<QString> {
        const QJsonValue value = fields.value(QLatin1String(name));
        if (value.isUndefined())
            return std::nullopt;
        if (!value.isString())
            throw Error(QStringLiteral("%1 must be text").arg(QLatin1String(name)));
        return value.toString();
    };
    const auto number = [&fields](const char *name, int low, int high) -> std::optional<int> {
        const QJsonValue value = fields.value(QLatin1String(name));
        if (value.isUndefined())
            return std::nullopt;
        // The isDouble test matters because -1 is also the lower bound for hour and minute: the
        // text "9" falls back to -1, which would pass the range check. 9.0 is accepted as 9, while
        // 9.5 differs from its floor and is refused.
        const double n = value.toDouble(-1);
        if (!value.isDouble() || n != std::floor(n) || n < low || n > high)
            throw Error(
                QStringLiteral("%1 must be a whole number from %2 to %3").arg(QLatin1String(name)).arg(low).arg(high));
        return int(n);
    };
    // Keys are checked before the first setter runs, so a misspelt one such as "weekDay" is
    // reported instead of being silently ignored. A new field has to be added to this list as well
    // as below.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        static const QStringList known{"name",   "cadence",      "weekday",   "hour",     "minute",
                                       "preset", "customPrompt", "projectID", "isEnabled"};
        if (!known.contains(it.key()))
            throw Error(QStringLiteral("unknown field %1").arg(it.key()));
    }
    if (const auto name = text("name"))
        editor.setName(*name);
    if (const auto cadence = text("cadence")) {
        // The parsed value serves as a check only; the editor is given the raw text.
        if (!routineCadenceFromRaw(*cadence))
            throw Error(QStringLiteral("cadence must be daily or weekly"));
        editor.setCadence(*cadence);
    }
    if (const auto weekday = number("weekday", 1, 7))
        editor.setWeekday(*weekday);
    // A missing hour or minute is allowed: Save takes 9 and 0.
    if (const auto hour = number("hour", -1, 23))
        editor.setHour(*hour);
    if (const auto minute = number("minute", -1, 59))
        editor.setMinute(*minute);
    if (const auto preset = text("preset")) {
        if (!routinePresetFromRaw(*preset))
            throw Error(QStringLiteral("preset must be morningBrief, postmortem, topMovers or custom"));
        editor.setPreset(*preset);
    }
    if (const auto prompt = text("customPrompt"))
        editor.setCustomPrompt(*prompt);
    if (const auto project = text("projectID"))
        editor.setProjectID(*project);
    // Numbers are not taken as flags: 0 and 1 are refused like any other non-boolean.
    const QJsonValue enabled = fields.value(QLatin1String("isEnabled"));
    if (!enabled.isUndefined()) {
        if (!enabled.isBool())
            throw Error(QStringLiteral("isEnabled must be true or false"));
        editor.setIsEnabled(enabled.toBool());
    }
}

// Saves now; a failure is logged as the settings pane logs it and reported.
void saveOrThrow(Store &store)
{
    try {
        store.save();
    } catch (const StoreError &error) {
        const QByteArray line = QStringLiteral("[Routines] save failed: %1\n").arg(error.description()).toUtf8();
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        // Flushed so that the line appears at once even when stdout is a pipe or a file and
        // therefore buffered.
        std::fflush(stdout);
        throw;
    }
}

// Returns null when the project has no thread yet. Taking the first match is enough, since the
// schema declares projectID UNIQUE.
ChatThread *threadOf(Store &store, const QString &projectID)
{
    const auto threads = store.fetch<ChatThread>(FetchDescriptor().where(QStringLiteral("projectID"), projectID));
    return threads.isEmpty() ? nullptr : threads.constFirst();
}

QString projectOf(const QJsonObject &request)
{
    const QJsonValue project = request.value(QLatin1String("project"));
    if (!project.isString() || project.toString().isEmpty())
        throw Error(QStringLiteral("a project id is needed"));
    return project.toString();
}

} // namespace

// `scheduler` may be null: runRoutine then refuses and runState reports "running" as false, while
// the other requests work as usual.
StoreRequests::StoreRequests(Store &store, const Clock &clock, RoutineScheduler *scheduler)
    : m_store(&store)
    , m_clock(clock)
    , m_scheduler(scheduler)
{
}

QJsonObject StoreRequests::handle(const QJsonObject &request)
{
    // Tested on each request, before any handler uses m_store without a check of its own.
    if (!m_store)
        return failure(QStringLiteral("The store is closed."));
    const QString op = request.value(QLatin1String("op")).toString();
    try {
        if (op == StoreOp::AddRoutine)
            return addRoutine(request);
        if (op == StoreOp::EditRoutine)
            return editRoutine(request);
        if (op == StoreOp::DeleteRoutine)
            return deleteRoutine(request);
        if (op == StoreOp::EnableRoutine)
            return enableRoutine(request);
        if (op == StoreOp::RunRoutine)
            return runRoutine(request);
        if (op == StoreOp::RunState)
            return runState(request);
        if (op == StoreOp::ShowChat)
            return showChat(request);
        if (op == StoreOp::ClearChat)
            return clearChat(request);
        if (op == StoreOp::ChatContext)
            return chatContext(request);
        if (op == StoreOp::RecordTurn)
            return recordTurn(request);
        if (op == StoreOp::ClearHistory)
            return clearHistory();
    } catch (const Error &error) {
        return failure(error.description());
    }
    // Reached when no operation matched, since each branch above returns or throws. A missing or
    // non-text "op" is reported with an empty name.
    return failure(QStringLiteral("unknown request %1").arg(op));
}

// Never returns null: it throws when nothing matches or when a name is ambiguous. The id is tried
// first, with surrounding spaces trimmed; text that parses as a UUID but matches no id still goes
// on to the name search.
Routine *StoreRequests::findRoutine(const QString &idOrName)
{
    const QList<Routine *> routines = m_store->fetch<Routine>(FetchDescriptor());
    const QUuid id(idOrName.trimmed());
    if (!id.isNull()) {
        for (Routine *routine : routines) {
            if (routine->id() == id)
                return routine;
        }
    }
    // Names need not be unique and must match exactly, including case and spaces. Two routines
    // called "Brief" give an error with the count 2 rather than an arbitrary pick, which matters
    // because the caller may be about to delete.
    QList<Routine *> named;
    std::copy_if(routines.cbegin(), routines.cend(), std::back_inserter(named),
                 [&idOrName](const Routine *routine) { return routine->name() == idOrName; });
    if (named.size() == 1)
        return named.constFirst();
    if (named.size() > 1)
        throw Error(QStringLiteral("%1 routines are named \u201c%2\u201d: name one by its id (vantorel routines)")
                        .arg(named.size())
                        .arg(idOrName));
    throw Error(QStringLiteral("no routine has the id or name \u201c%1\u201d").arg(idOrName));
}

QJsonObject StoreRequests::addRoutine(const QJsonObject &request)
{
    // A null routine makes the editor start a new record, which save() returns; it has to be
    // inserted before the store is saved.
    RoutineEditor editor(nullptr, {});
    applyFields(editor, request.value(QLatin1String("fields")).toObject());
    if (!editor.canSave())
        throw Error(QStringLiteral("cannot add the routine: %1").arg(editor.saveProblem()));
    Routine *routine = editor.save(m_clock.now());
    m_store->insert(routine);
    saveOrThrow(*m_store);
    return success({{QStringLiteral("routine"), routineRow(*routine, Calendar::current(), m_clock.now())}});
}

QJsonObject StoreRequests::editRoutine(const QJsonObject &request)
{
    Routine *routine = findRoutine(request.value(QLatin1String("routine")).toString());
    RoutineEditor editor(routine, {});
    applyFields(editor, request.value(QLatin1String("fields")).toObject());
    if (!editor.canSave())
        throw Error(QStringLiteral("cannot save the routine: %1").arg(editor.saveProblem()));
    // The result is not needed, as the editor was opened on `routine`; the row below is built
    // afterwards so that it shows the new values.
    editor.save(m_clock.now());
    saveOrThrow(*m_store);
    return success({{QStringLiteral("routine"), routineRow(*routine, Calendar::current(), m_clock.now())}});
}

QJsonObject StoreRequests::deleteRoutine(const QJsonObject &request)
{
    Routine *routine = findRoutine(request.value(QLatin1String("routine")).toString());
    // The row is built before the removal, while the record can still be read, so the caller can
    // be told what was deleted.
    const QJsonObject row = routineRow(*routine, Calendar::current(), m_clock.now());
    m_store->remove(routine);
    saveOrThrow(*m_store);
    return success({{QStringLiteral("routine"), row}});
}

QJsonObject StoreRequests::enableRoutine(const QJsonObject &request)
{
    Routine *routine = findRoutine(request.value(QLatin1String("routine")).toString());
    const QJsonValue enabled = request.value(QLatin1String("enabled"));
    // A missing value is refused too; toBool() alone would read it as false and switch the routine
    // off.
    if (!enabled.isBool())
        throw Error(QStringLiteral("enabled must be true or false"));
    routine->setIsEnabled(enabled.toBool());
    saveOrThrow(*m_store);
    return success({{QStringLiteral("routine"), routineRow(*routine, Calendar::current(), m_clock.now())}});
}

QJsonObject StoreRequests::runRoutine(const QJsonObject &request)
{
    Routine *routine = findRoutine(request.value(QLatin1String("routine")).toString());
    if (!m_scheduler)
        throw Error(QStringLiteral("routines cannot run here"));
    // Refuses a second start while this routine's id is in flight. The check must come before
    // runNow.
    if (m_scheduler->inFlight().contains(routine->id()))
        throw Error(QStringLiteral("\u201c%1\u201d is running already").arg(routine->name()));
    // The answer does not carry the run's outcome; a caller learns that by asking for runState.
    m_scheduler->runNow(routine);
    return success({{QStringLiteral("routine"), routineRow(*routine, Calendar::current(), m_clock.now())}});
}

QJsonObject StoreRequests::runState(const QJsonObject &request)
{
    Routine *routine = findRoutine(request.value(QLatin1String("routine")).toString());
    const QList<RoutineRun *> runs = routine->runs();
    // Picks the run with the latest start, whatever order the list is in. With no runs the result
    // is cend() and "latestRun" stays null.
    const auto latest = std::max_element(runs.cbegin(), runs.cend(), [](const RoutineRun *a, const RoutineRun *b) {
        return a->startedAt() < b->startedAt();
    });
    QJsonValue run = QJsonValue::Null;
    if (latest != runs.cend()) {
        const RoutineRun *last = *latest;
        // Absent values are tested here because a QJsonValue made from a null QString is an empty
        // string, not JSON null. A null "finishedAt" thus marks a run without a recorded end.
        run = QJsonObject{
            {QStringLiteral("startedAt"), last->startedAt().toString(Qt::ISODateWithMs)},
            {QStringLiteral("finishedAt"),
             last->finishedAt() ? QJsonValue(isoOrNull(last->finishedAt())) : QJsonValue()},
            {QStringLiteral("content"), last->content()},
            {QStringLiteral("errorText"), last->errorText() ? QJsonValue(*last->errorText()) : QJsonValue()},
        };
    }
    // Comes from the scheduler and not from the stored run, so it is false without a scheduler
    // even if the latest run has no end time.
    const bool running = m_scheduler && m_scheduler->inFlight().contains(routine->id());
    return success({{QStringLiteral("running"), running}, {QStringLiteral("latestRun"), run}});
}

namespace {

QList<ChatMessage *> sortedMessages(const ChatThread &thread)
{
    // Sorts a copy, leaving the thread's own list in its order.
    QList<ChatMessage *> sorted = thread.messages();
    // Equal times keep the stored order, in which a turn's question comes first.
    std::stable_sort(sorted.begin(), sorted.end(), [](const ChatMessage *a, const ChatMessage *b) {
        return a->createdAt().toMSecsSinceEpoch() < b->createdAt().toMSecsSinceEpoch();
    });
    return sorted;
}

} // namespace

// A project without a thread is not an error: it gives an empty list. Messages of any state are
// listed, and the state itself is not sent.
QJsonObject StoreRequests::showChat(const QJsonObject &request)
{
    const QString projectID = projectOf(request);
    QJsonArray messages;
    if (ChatThread *thread = threadOf(*m_store, projectID)) {
        for (const ChatMessage *message : sortedMessages(*thread)) {
            messages.append(QJsonObject{
                {QStringLiteral("role"), ChatMessage::rawValue(message->role())},
                {QStringLiteral("content"), message->content()},
                {QStringLiteral("createdAt"), message->createdAt().toString(Qt::ISODateWithMs)},
            });
        }
    }
    return success({{QStringLiteral("projectID"), projectID}, {QStringLiteral("messages"), messages}});
}

// Deletes the messages but keeps the thread record. "deleted" is 0 when the project has no thread,
// and then nothing is saved.
QJsonObject StoreRequests::clearChat(const QJsonObject &request)
{
    const QString projectID = projectOf(request);
    int deleted = 0;
    if (ChatThread *thread = threadOf(*m_store, projectID)) {
        for (ChatMessage *message : thread->messages()) {
            m_store->remove(message);
            ++deleted;
        }
        m_store->save();
    }
    return success({{QStringLiteral("deleted"), deleted}});
}

QJsonObject StoreRequests::chatContext(const QJsonObject &request)
{
    const QString projectID = projectOf(request);
    const QJsonValue budget = request.value(QLatin1String("budget"));
    QJsonArray exchanges;
    if (ChatThread *thread = threadOf(*m_store, projectID)) {
        // completedExchanges expects its messages oldest first, hence the sort. It pairs questions
        // with complete answers, so failed or stopped turns do not reach the model again.
        QList<ChatExchange> kept = completedExchanges(sortedMessages(*thread));
        // Without a numeric budget all completed exchanges are returned. A negative one counts as
        // 0, and a fraction is cut off: 1500.9 becomes 1500.
        if (budget.isDouble())
            kept = newestWithin(kept, qsizetype(std::max(0.0, budget.toDouble())));
        for (const ChatExchange &exchange : std::as_const(kept)) {
            exchanges.append(
                QJsonObject{{QStringLiteral("prompt"), exchange.prompt}, {QStringLiteral("answer"), exchange.answer}});
        }
    }
    return success({{QStringLiteral("exchanges"), exchanges}});
}

QJsonObject StoreRequests::recordTurn(const QJsonObject &request)
{
    const QString projectID = projectOf(request);
    const QJsonValue prompt = request.value(QLatin1String("prompt"));
    const QJsonValue answer = request.value(QLatin1String("answer"));
    if (!prompt.isString() || !answer.isString())
        throw Error(QStringLiteral("prompt and answer must be text"));
    const QString stateRaw = request.value(QLatin1String("state")).toString();
    const ChatMessage::State state = ChatMessage::stateFromRawValue(stateRaw);
    // Converting the parsed state back to text catches unknown input: "done" yields some state
    // whose raw text is not "done", so it is refused, as is a missing state. Streaming is refused
    // because a recorded turn has already ended.
    if (ChatMessage::rawValue(state) != stateRaw || state == ChatMessage::State::Streaming)
        throw Error(QStringLiteral("state must be complete, failed, stopped or empty"));
    ChatThread *thread = threadOf(*m_store, projectID);
    const QDateTime now = m_clock.now();
    // The first recorded turn of a project creates its thread. All input checks come before this
    // point, so a refused request leaves the store unchanged.
    if (!thread) {
        thread = new ChatThread(projectID, now);
        m_store->insert(thread);
    }
    // Both messages get the same `now`, so sorting by time cannot separate them. The question must
    // be created and inserted before the reply, because sortedMessages falls back on the stored
    // order.
    auto *question = new ChatMessage(ChatMessage::Role::User, prompt.toString(), thread, now);
    auto *reply = new ChatMessage(ChatMessage::Role::Assistant, answer.toString(), thread, now, state);
    m_store->insert(question);
    m_store->insert(reply);
    thread->setUpdatedAt(now);
    m_store->save();
    return success();
}

QJsonObject StoreRequests::clearHistory()
{
    try {
        ChatStore::clearAllHistory(*m_store);
    } catch (const StoreError &error) {
        // Rethrown as a plain Error so that the description reaches the caller behind this prefix.
        throw Error(QStringLiteral("Couldn't clear history: ") + error.description());
    }
    return success();
}

} // namespace vantorel
