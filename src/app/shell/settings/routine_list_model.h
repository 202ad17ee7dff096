#pragma once
// The routines pane's list: every routine, newest first, kept current as the
// store changes (edits, runs added or finished, deletes), with what each row
// shows: switch, schedule, project name and the latest run's status and age.
// One timer keeps the ages current for the whole list.
#include "platform/clock.h"

#include <QIdentityProxyModel>
#include <QPointer>
#include <QTimer>

#include <QtQml/qqmlregistration.h>

namespace vantorel {

class PeecMCP;
class RecordListModel;
class Routine;
class RoutineRun;
class RoutineScheduler;
class Store;

class RoutineListModel : public QIdentityProxyModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("RoutineListModel is created by RoutinesSettingsController")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles {
        RoutineRole = Qt::UserRole + 100, // the Routine record
        RoutineIdRole,                    // its id, upper-case text
        NameRole,
        IsEnabledRole,         // editable: writes the record at once (the store saves it shortly after)
        ScheduleTextRole,      // "Daily at 9:00 AM", "Mondays at 9:00 AM"
        ProjectNameRole,       // the project's name, or "Unknown project"
        HasRunRole,            // the status part of the row shows only then
        LastRunStatusRole,     // "succeeded", "failed", "pending", or "" without runs
        LastRunIconRole,       // "checkmark.circle.fill", "exclamationmark.circle.fill", "clock"
        LastRunColorRole,      // "green", "red", "secondary"
        LastRunTextRole,       // how long ago the latest run started, "5 minutes ago"
        LastRunErrorRole,      // the latest run's error text, "" when none
        LastRunStatusTextRole, // the status in words: "Last run succeeded", "Last run failed", "Running"
    };

    static constexpr int kAgeRefreshMs = 30'000;

    RoutineListModel(Store &store, PeecMCP &mcp, RoutineScheduler &scheduler, const Clock &clock,
                     QObject *parent = nullptr);
    ~RoutineListModel() override;

    int count() const { return rowCount(); }
    Routine *routineAt(int row) const;

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QHash<int, QByteArray> roleNames() const override;

    Q_INVOKABLE QObject *get(int row) const;
    // The row's switch.
    Q_INVOKABLE void setEnabled(int row, bool enabled);
    // "Run now": does nothing while the routine runs.
    Q_INVOKABLE void runNow(int row);
    // The delete gesture: the routines at these positions (in the current
    // order) with their runs, then one save.
    Q_INVOKABLE void removeRoutines(const QList<int> &rows);

    // "just now", "1 minute ago", "3 hours ago", "2 days ago".
    static QString relativeTime(const QDateTime &then, const QDateTime &now);
    // The run with the latest startedAt, or null.
    static RoutineRun *latestRun(const Routine &routine);

Q_SIGNALS:
    void countChanged();

private:
    void runChanged(RoutineRun *run);
    void allRowsChanged(const QList<int> &roles);

    QPointer<Store> m_store;
    QPointer<PeecMCP> m_mcp;
    QPointer<RoutineScheduler> m_scheduler;
    const Clock &m_clock;
    RecordListModel *m_records;
    QTimer m_ageTimer;
};

} // namespace vantorel
