#include "app/shell/settings/routine_list_model.h"

#include "peec/peec_mcp.h"
#include "platform/store/record_list_model.h"
#include "platform/store/store.h"
#include "routines/routine.h"
#include "routines/routine_editor.h"
#include "routines/routine_run.h"
#include "routines/routine_scheduler.h"

#include <algorithm>

namespace vantorel {

RoutineListModel::RoutineListModel(Store &store, PeecMCP &mcp, RoutineScheduler &scheduler, const Clock &clock,
                                   QObject *parent)
    : QIdentityProxyModel(parent)
    , m_store(&store)
    , m_mcp(&mcp)
    , m_scheduler(&scheduler)
    , m_clock(clock)
    , m_records(new RecordListModel(&store, Routine::entityDescriptor(), QStringLiteral("createdAt"),
                                    SortOrder::Descending, this))
{
    setSourceModel(m_records);
    connect(m_records, &RecordListModel::countChanged, this, &RoutineListModel::countChanged);
    // A field of a routine changed: every role of its row may follow from it.
    connect(m_records, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &from, const QModelIndex &to) {
        Q_EMIT dataChanged(mapFromSource(from), mapFromSource(to));
    });
    // Runs are added, finish or go; their routine's row shows the latest one.
    const auto onRecord = [this](Record *record) {
        if (&record->entity() == &RoutineRun::entityDescriptor())
            runChanged(static_cast<RoutineRun *>(record));
    };
    connect(&store, &Store::recordInserted, this, onRecord);
    connect(&store, &Store::recordRemoved, this, onRecord);
    connect(&store, &Store::recordChanged, this, [onRecord](Record *record, int) { onRecord(record); });
    connect(&mcp, &PeecMCP::projectsChanged, this, [this] { allRowsChanged({ProjectNameRole}); });

    m_ageTimer.setInterval(kAgeRefreshMs);
    connect(&m_ageTimer, &QTimer::timeout, this, [this] { allRowsChanged({LastRunTextRole}); });
    m_ageTimer.start();
}

RoutineListModel::~RoutineListModel() = default;

Routine *RoutineListModel::routineAt(int row) const { return static_cast<Routine *>(m_records->recordAt(row)); }

QObject *RoutineListModel::get(int row) const { return routineAt(row); }

RoutineRun *RoutineListModel::latestRun(const Routine &routine)
{
    const QList<RoutineRun *> runs = routine.runs();
    const auto latest = std::max_element(runs.cbegin(), runs.cend(), [](const RoutineRun *a, const RoutineRun *b) {
        return a->startedAt() < b->startedAt();
    });
    return latest == runs.cend() ? nullptr : *latest;
}

QString RoutineListModel::relativeTime(const QDateTime &then, const QDateTime &now)
{
    const qint64 seconds = then.secsTo(now);
    const auto ago = [](qint64 n, const char *unit) {
        return QStringLiteral("%1 %2%3 ago").arg(n).arg(QLatin1String(unit)).arg(n == 1 ? "" : "s");
    };
    if (seconds < 60)
        return QStringLiteral("just now");
    if (seconds < 3600)
        return ago(seconds / 60, "minute");
    if (seconds < 86400)
        return ago(seconds / 3600, "hour");
    return ago(seconds / 86400, "day");
}

QVariant RoutineListModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Routine *routine = routineAt(index.row());
    if (!routine)
        return {};
    const RoutineRun *run = role >= HasRunRole ? latestRun(*routine) : nullptr;
    const auto status = [run]() -> QString {
        if (!run)
            return QString();
        if (run->succeeded())
            return QStringLiteral("succeeded");
        // Under way, or ended with an empty reply: neither success nor failure.
        return run->errorText() ? QStringLiteral("failed") : QStringLiteral("pending");
    };
    switch (role) {
    case RoutineRole:
        return QVariant::fromValue<QObject *>(const_cast<Routine *>(routine));
    case RoutineIdRole:
        return routine->id().toString(QUuid::WithoutBraces).toUpper();
    case Qt::DisplayRole:
    case NameRole:
        return routine->name();
    case IsEnabledRole:
        return routine->isEnabled();
    case ScheduleTextRole:
        return routine->scheduleDescription(Calendar::current(), m_clock.now());
    case ProjectNameRole: {
        if (m_mcp) {
            for (const Project &project : m_mcp->projects()) {
                if (project.id == routine->projectID())
                    return project.name;
            }
        }
        return QStringLiteral("Unknown project");
    }
    case HasRunRole:
        return run != nullptr;
    case LastRunStatusRole:
        return status();
    case LastRunIconRole: {
        const QString s = status();
        return s.isEmpty()                       ? QString()
               : s == QLatin1String("succeeded") ? QStringLiteral("checkmark.circle.fill")
               : s == QLatin1String("failed")    ? QStringLiteral("exclamationmark.circle.fill")
                                                 : QStringLiteral("clock");
    }
    case LastRunColorRole: {
        const QString s = status();
        return s.isEmpty()                       ? QString()
               : s == QLatin1String("succeeded") ? QStringLiteral("green")
               : s == QLatin1String("failed")    ? QStringLiteral("red")
                                                 : QStringLiteral("secondary");
    }
    case LastRunStatusTextRole: {
        const QString s = status();
        return s.isEmpty()                       ? QString()
               : s == QLatin1String("succeeded") ? QStringLiteral("Last run succeeded")
               : s == QLatin1String("failed")    ? QStringLiteral("Last run failed")
                                                 : QStringLiteral("Running");
    }
    case LastRunTextRole:
        return run ? relativeTime(run->startedAt(), m_clock.now()) : QString();
    case LastRunErrorRole:
        return run ? run->errorText().value_or(QString()) : QString();
    default:
        return {};
    }
}

bool RoutineListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (role != IsEnabledRole || !checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return false;
    setEnabled(index.row(), value.toBool());
    return true;
}

Qt::ItemFlags RoutineListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemNeverHasChildren;
}

QHash<int, QByteArray> RoutineListModel::roleNames() const
{
    return {{RoutineRole, "routine"},
            {RoutineIdRole, "routineId"},
            {NameRole, "name"},
            {IsEnabledRole, "isEnabled"},
            {ScheduleTextRole, "scheduleText"},
            {ProjectNameRole, "projectName"},
            {HasRunRole, "hasRun"},
            {LastRunStatusRole, "lastRunStatus"},
            {LastRunIconRole, "lastRunIcon"},
            {LastRunColorRole, "lastRunColor"},
            {LastRunTextRole, "lastRunText"},
            {LastRunErrorRole, "lastRunError"},
            {LastRunStatusTextRole, "lastRunStatusText"}};
}

void RoutineListModel::setEnabled(int row, bool enabled)
{
    // Written straight into the record; the store's automatic save persists it.
    if (Routine *routine = routineAt(row))
        routine->setIsEnabled(enabled);
}

void RoutineListModel::runNow(int row)
{
    if (Routine *routine = routineAt(row); routine && m_scheduler)
        m_scheduler->runNow(routine);
}

void RoutineListModel::removeRoutines(const QList<int> &rows)
{
    if (!m_store)
        return;
    // Taken first: each delete moves the rows after it.
    QList<Routine *> doomed;
    for (const int row : rows) {
        if (Routine *routine = routineAt(row); routine && !doomed.contains(routine))
            doomed.append(routine);
    }
    if (doomed.isEmpty())
        return;
    for (Routine *routine : doomed)
        m_store->remove(routine);
    saveRoutines(*m_store);
}

void RoutineListModel::runChanged(RoutineRun *run)
{
    Routine *routine = run->routine();
    if (!routine)
        return;
    const int row = int(m_records->records().indexOf(routine));
    if (row < 0)
        return;
    const QModelIndex at = index(row, 0);
    Q_EMIT dataChanged(at, at);
}

void RoutineListModel::allRowsChanged(const QList<int> &roles)
{
    if (rowCount() == 0)
        return;
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, 0), roles);
}

} // namespace vantorel
