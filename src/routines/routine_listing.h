#pragma once
// The routines as plain JSON rows, for the command line (read from the store
// directly, or from the running tray, which holds the store).
#include <QDateTime>
#include <QJsonArray>

namespace vantorel {
class Store;
struct Calendar;
// Newest first: name, schedule, projectID, isEnabled, nextRun (ISO 8601 or
// null), lastRunStatus ("succeeded", "failed", "running" or null), lastRunAt.
QJsonArray routineListing(Store &store, const Calendar &calendar, const QDateTime &now);
} // namespace vantorel
