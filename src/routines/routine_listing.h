#pragma once
// The routines as plain JSON rows, for the command line (read from the store
// directly, or from the running tray, which holds the store).
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

namespace vantorel {
class Store;
struct Calendar;
class Routine;
// Newest first: id, name, schedule, projectID, isEnabled, nextRun (ISO 8601
// or null), lastRunStatus ("succeeded", "failed", "empty" for an empty reply,
// "running" or null) and latestRunStartedAt (when the latest run began; not
// the routine's own lastRunAt, which the scheduler sets when it reserves a run).
QJsonArray routineListing(Store &store, const Calendar &calendar, const QDateTime &now);
// One row of the listing.
QJsonObject routineRow(const Routine &routine, const Calendar &calendar, const QDateTime &now);
} // namespace vantorel
