#pragma once
// What the command line asks of the store (routines, chat history), done
// where the store is open: in the running tray, which holds it (the request
// arrives over the tray's socket, so its windows update at once), or in the
// command itself when no tray runs. Requests and answers are JSON objects:
// {"op": ..., ...} in, {"ok": true, ...} or {"ok": false, "error": text} out.
#include "platform/clock.h"

#include <QJsonObject>
#include <QPointer>

namespace vantorel {

class Routine;
class RoutineScheduler;
class Store;

// The tray's socket takes them as one line: this name, a space, compact JSON.
inline constexpr const char *kStoreRequestName = "store";

namespace StoreOp {
// {"fields": {...}} → {"routine": row}. Fields: name, cadence, weekday,
// hour, minute, preset, customPrompt, projectID, isEnabled; the others take
// the editor's defaults.
inline const QString AddRoutine = QStringLiteral("routines.add");
// {"routine": id or name, "fields": {...}} → {"routine": row}
inline const QString EditRoutine = QStringLiteral("routines.edit");
// {"routine"} → {"routine": row}
inline const QString DeleteRoutine = QStringLiteral("routines.delete");
// {"routine", "enabled": bool} → {"routine": row}
inline const QString EnableRoutine = QStringLiteral("routines.enable");
// {"routine"} → {"routine": row}; starts a run unless one is under way.
inline const QString RunRoutine = QStringLiteral("routines.run");
// {"routine"} → {"running": bool, "latestRun": {startedAt, finishedAt, content, errorText} or null}
inline const QString RunState = QStringLiteral("routines.runState");
// {"project"} → {"projectID", "messages": [{role, content, createdAt}]} oldest first
inline const QString ShowChat = QStringLiteral("chat.show");
// {"project", "budget"} → {"exchanges": [{prompt, answer}]}: what a turn in
// the thread is sent with, oldest first, the newest that fit `budget`
// characters (every one without it).
inline const QString ChatContext = QStringLiteral("chat.context");
// {"project", "prompt", "answer", "state"} → {}: a finished turn, appended to
// the thread (created if needed). state: complete, failed or empty.
inline const QString RecordTurn = QStringLiteral("chat.record");
// {"project"} → {"deleted": count}; the thread stays.
inline const QString ClearChat = QStringLiteral("chat.clear");
// {} → {}; every message and thread.
inline const QString ClearHistory = QStringLiteral("history.clear");
} // namespace StoreOp

class StoreRequests {
public:
    // `scheduler` runs routines; without one, routines.run fails.
    StoreRequests(Store &store, const Clock &clock, RoutineScheduler *scheduler = nullptr);

    QJsonObject handle(const QJsonObject &request);

    // The routine named by an id (any case, braces optional) or by its exact
    // name. Throws Error when none or several match.
    Routine *findRoutine(const QString &idOrName);

private:
    QJsonObject addRoutine(const QJsonObject &request);
    QJsonObject editRoutine(const QJsonObject &request);
    QJsonObject deleteRoutine(const QJsonObject &request);
    QJsonObject enableRoutine(const QJsonObject &request);
    QJsonObject runRoutine(const QJsonObject &request);
    QJsonObject runState(const QJsonObject &request);
    QJsonObject showChat(const QJsonObject &request);
    QJsonObject clearChat(const QJsonObject &request);
    QJsonObject chatContext(const QJsonObject &request);
    QJsonObject recordTurn(const QJsonObject &request);
    QJsonObject clearHistory();

    QPointer<Store> m_store;
    const Clock &m_clock;
    QPointer<RoutineScheduler> m_scheduler;
};

} // namespace vantorel
