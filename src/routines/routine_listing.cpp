/*
 * Turns stored routines into JSON rows. routineListing() fetches the routines, sorts them by
 * creation time and hands each to routineRow(), which also looks through the routine's runs for
 * the latest one. Both times in a row are written in the calendar's time zone, and what does not
 * exist becomes null.
 */
#include "routines/routine_listing.h"

#include "platform/store/store.h"
#include "routines/routine.h"
#include "routines/routine_run.h"

#include <QJsonObject>

#include <algorithm>

namespace vantorel {

QJsonObject routineRow(const Routine &routine, const Calendar &calendar, const QDateTime &now)
{
    const auto next = routine.nextScheduledFire(calendar);
    const QList<RoutineRun *> runs = routine.runs();
    // The runs are not assumed to be in order, so all are compared by start time. Without runs
    // this is cend(), which must not be dereferenced, and both run fields stay null.
    const auto latest = std::max_element(runs.cbegin(), runs.cend(), [](const RoutineRun *a, const RoutineRun *b) {
        return a->startedAt() < b->startedAt();
    });
    QJsonValue status = QJsonValue::Null;
    QJsonValue ranAt = QJsonValue::Null;
    if (latest != runs.cend()) {
        const RoutineRun *run = *latest;
        // The order decides: finishedAt is asked only when there is neither a reply nor an error,
        // so a finished run with an error text is "failed", not "empty".
        status = run->succeeded()    ? QStringLiteral("succeeded")
                 : run->errorText()  ? QStringLiteral("failed")
                 : run->finishedAt() ? QStringLiteral("empty")
                                     : QStringLiteral("running");
        ranAt = run->startedAt().toTimeZone(calendar.timeZone).toString(Qt::ISODate);
    }
    return QJsonObject{
        {QStringLiteral("id"), routine.id().toString(QUuid::WithoutBraces).toUpper()},
        {QStringLiteral("name"), routine.name()},
        {QStringLiteral("schedule"), routine.scheduleDescription(calendar, now)},
        {QStringLiteral("projectID"), routine.projectID()},
        {QStringLiteral("isEnabled"), routine.isEnabled()},
        {QStringLiteral("nextRun"),
         next ? QJsonValue(next->toTimeZone(calendar.timeZone).toString(Qt::ISODate)) : QJsonValue()},
        {QStringLiteral("lastRunStatus"), status},
        {QStringLiteral("latestRunStartedAt"), ranAt},
    };
}

QJsonArray routineListing(Store &store, const Calendar &calendar, const QDateTime &now)
{
    QList<Routine *> routines = store.fetch<Routine>(FetchDescriptor());
    std::sort(routines.begin(), routines.end(),
              [](const Routine *a, const Routine *b) { return a->createdAt() > b->createdAt(); });
    QJsonArray rows;
    for (const Routine *routine : routines)
        rows.append(routineRow(*routine, calendar, now));
    return rows;
}

} // namespace vantorel
