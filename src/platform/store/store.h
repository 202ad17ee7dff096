#pragma once
// The local object store over one SQLite file, and its main context: one
// live object per stored row, pending changes saved in one transaction, and
// automatic saving shortly after a change and when the application quits.
// See README.md beside this file for the lifecycle.
#include "platform/error.h"
#include "platform/store/record.h"

#include <QHash>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vantorel {

// A store that cannot be opened, or an operation of it that failed; the
// description names the file and the reason.
class StoreError : public Error {
public:
    using Error::Error;
};

// The record types of a store and the steps that create and migrate their
// tables: step i takes the file from PRAGMA user_version i to i + 1.
struct Schema {
    std::vector<const EntityDescriptor *> entities; // owners before the records they own
    std::vector<QStringList> migrations;            // SQL statements of each step
    qint32 applicationId = 0;                       // PRAGMA application_id of the files
};

enum class SortOrder { Ascending, Descending };

// What a fetch asks for: an optional condition on one field (equal to a text,
// an identifier, a number, a record, or a flag being true), an optional sort
// and an optional limit.
class FetchDescriptor {
public:
    FetchDescriptor &where(const QString &field, const QVariant &value)
    {
        m_whereField = field;
        m_whereValue = value;
        return *this;
    }
    FetchDescriptor &sortBy(const QString &field, SortOrder order = SortOrder::Ascending)
    {
        m_sortField = field;
        m_order = order;
        return *this;
    }
    FetchDescriptor &limit(int count)
    {
        m_limit = count;
        return *this;
    }

    QString whereField() const { return m_whereField; }
    QVariant whereValue() const { return m_whereValue; }
    QString sortField() const { return m_sortField; }
    SortOrder order() const { return m_order; }
    int limitCount() const { return m_limit; } // -1: no limit

private:
    QString m_whereField;
    QVariant m_whereValue;
    QString m_sortField;
    SortOrder m_order = SortOrder::Ascending;
    int m_limit = -1;
};

class Store : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasChanges READ hasChanges NOTIFY hasChangesChanged)

public:
    // $XDG_DATA_HOME/Vantorel/store.sqlite (GenericDataLocation).
    static QString defaultPath();

    // Opens (creating the file and its directory when missing, both private
    // to the user) and migrates the store. Throws StoreError when the file is
    // not a database, is in use by another program for longer than
    // `lockWait`, was written by a newer version, or cannot be created. The
    // store holds the file exclusively until it is destroyed.
    static std::unique_ptr<Store> open(const QString &path, Schema schema,
                                       std::chrono::milliseconds lockWait = kBriefLockWait);
    // A program that is just finishing with the file.
    static constexpr std::chrono::milliseconds kBriefLockWait{100};

    // Saves pending changes (failures are logged) and closes the file.
    ~Store() override;

    QString path() const { return m_path; }
    const Schema &schema() const { return m_schema; }

    // Records of one type, with pending changes applied: inserted records are
    // included, deleted ones left out, changed ones judged by their current
    // values. Throws StoreError.
    QList<Record *> fetch(const EntityDescriptor &entity, const FetchDescriptor &descriptor = {});
    template <class T> QList<T *> fetch(const FetchDescriptor &descriptor = {})
    {
        QList<T *> out;
        for (Record *record : fetch(T::entityDescriptor(), descriptor))
            out.append(static_cast<T *>(record));
        return out;
    }

    // Adds a new record (and the new records it refers to); the store takes
    // ownership. Inserting a record twice does nothing.
    void insert(Record *record);
    // Deletes one record and, by cascade, the records it owns.
    void remove(Record *record);
    // Deletes every record of one type (and, by cascade, what they own).
    void removeAll(const EntityDescriptor &entity);
    template <class T> void removeAll() { removeAll(T::entityDescriptor()); }

    // Writes every pending change in one transaction. On failure nothing is
    // written, the changes stay pending for the next save, and StoreError is
    // thrown.
    void save();
    bool hasChanges() const;

    // The order of fetch results sorted by `field` (an index into the type's
    // fields): by value (absent first), then stored before new, then by row
    // key or creation.
    static bool sortsBefore(const Record *a, const Record *b, int field, SortOrder order);

    // Delay between a change and the automatic save (default 1000 ms). A
    // failed automatic save is retried after twice the last delay, up to
    // kMaxAutosaveRetryMs, and each distinct failure is logged once.
    void setAutosaveInterval(int milliseconds);
    static constexpr int kMaxAutosaveRetryMs = 60'000;
    // Milliseconds until the pending automatic save, -1 when none is due.
    int autosaveRemaining() const { return m_autosave.isActive() ? m_autosave.remainingTime() : -1; }

    // Test seam: called before each fetch and save; a returned text makes the
    // operation fail with that description.
    enum class Operation { Fetch, Save };
    using FaultHook = std::function<std::optional<QString>(Operation)>;
    void setFaultHook(FaultHook hook) { m_faultHook = std::move(hook); }

Q_SIGNALS:
    // A record entered the context (pending until saved).
    void recordInserted(vantorel::Record *record);
    // A field of a record changed (index into its entity's fields).
    void recordChanged(vantorel::Record *record, int field);
    // A record was deleted from the context (pending until saved).
    void recordRemoved(vantorel::Record *record);
    void saved();
    void hasChangesChanged();

private:
    friend class Record;
    struct EntityState;

    Store(const QString &path, Schema schema, const QString &connectionName);
    void openFile(std::chrono::milliseconds lockWait);
    void migrate();

    EntityState &state(const EntityDescriptor &entity);
    const EntityState &state(const EntityDescriptor &entity) const;
    bool entityHasPendingChanges(const EntityState &state) const;

    QSqlQuery &prepared(const QString &sql);
    void exec(QSqlQuery &query, const QString &what);
    void execSql(const QString &sql, const QString &what);
    [[noreturn]] void fail(const QString &what, const QString &reason) const;

    static QVariantList readRow(const QSqlQuery &query, const EntityDescriptor &entity);
    Record *materialize(const EntityDescriptor &entity, const QVariantList &row);
    Record *objectFor(const EntityDescriptor &entity, qint64 pk);
    QString selectColumns(const EntityDescriptor &entity) const;
    QVariant bindValue(const FieldDescriptor &field, const QVariant &value) const;
    QVariant readValue(const FieldDescriptor &field, const QVariant &stored);

    bool matches(const Record *record, int field, const QVariant &value) const;
    void loadChildren(Record *owner, int relationship);
    void fieldChanged(Record *record, int field, const QVariant &oldValue);
    void markDeleted(Record *record);
    void insertGraph(Record *record);
    void resolveUniqueConflicts();
    void mergeInto(Record *duplicate, Record *survivor);
    void changed();
    void autosave();
    void checkpoint();

    QString m_path;
    Schema m_schema;
    QString m_connectionName;
    QSqlDatabase m_db;
    std::unordered_map<QString, std::unique_ptr<QSqlQuery>> m_statements;
    std::vector<std::unique_ptr<EntityState>> m_states;
    QList<Record *> m_dirty;          // stored records with changed fields
    QList<Record *> m_pendingDeletes; // stored records deleted since the last save
    QTimer m_autosave;
    int m_autosaveInterval = 1000;
    int m_autosaveRetryMs = 0;                // 0: the last automatic save succeeded
    std::optional<QString> m_autosaveFailure; // the failure last logged
    QTimer m_checkpoint;
    int m_savesSinceCheckpoint = 0;
    FaultHook m_faultHook;
    quint64 m_serial = 0;
    bool m_hadChanges = false;
};

} // namespace vantorel
