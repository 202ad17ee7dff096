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
// or null), lastRunStatus ("succeeded", "failed", "running" or null), lastRunAt.
QJsonArray routineListing(Store &store, const Calendar &calendar, const QDateTime &now);
// One row of the listing.
QJsonObject routineRow(const Routine &routine, const Calendar &calendar, const QDateTime &now);
} // namespace vantorel
