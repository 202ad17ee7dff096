/*
 * Keeps records of several types as live objects on top of one SQLite file. open() builds the
 * store, then openFile() takes the lock and migrate() brings the tables up to date. Edits change
 * memory first: inserts, changed fields and deletions are queued and signalled at once, and save()
 * later writes them in one transaction, started by the autosave timer, the destructor or a caller.
 * fetch() queries the file and corrects the result by those queues, so readers see unsaved work.
 * Each type's live map ties a stored row to one object, which lets records be compared by pointer.
 */
#include "platform/store/store.h"

#include "platform/app_id.h"
#include "platform/files/private_files.h"
#include "platform/log/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QSqlError>
#include <QStandardPaths>

#include <algorithm>

namespace vantorel {

// Bookkeeping for one record type. The two counters repeat, per type, what the store-wide m_dirty
// and m_pendingDeletes lists hold, so entityHasPendingChanges() needs no scan of those lists; code
// that changes a list must change its counter too.
struct Store::EntityState {
    const EntityDescriptor *entity = nullptr;
    QHash<qint64, Record *> live; // identity map: one object per stored row
    // Records without a row key yet, in the order they were inserted, which save() follows when
    // writing them.
    QList<Record *> pendingInserts;
    // While set, rows of this type in the file count as gone: fetch() skips the file and
    // materialize() marks what it makes as deleted. Records inserted afterwards are unaffected,
    // since save() deletes before it inserts.
    bool deleteAllPending = false;
    int dirtyCount = 0;
    int deleteCount = 0;
    std::vector<EntityState *> owners; // types this one refers to through ToOne fields
};

namespace {

enum SqliteCode { Busy = 5, Locked = 6, Corrupt = 11, CantOpen = 14, NotADatabase = 26 };

// SQLite's extended codes carry the primary code in their low byte: 517 & 0xff is 5, so a more
// specific busy error still counts as Busy. Text that is not a number converts to 0, which matches
// none of the codes above.
int primaryCode(const QSqlError &error) { return error.nativeErrorCode().toInt() & 0xff; }

QString sqliteText(const QSqlError &error)
{
    const QString text = error.databaseText();
    return text.isEmpty() ? error.text() : text;
}

// Quoting lets a name that is also an SQL keyword, such as "order", serve as a table or column
// name. The name itself must not contain a double quote.
QString quoted(const char *name) { return QLatin1Char('"') + QLatin1String(name) + QLatin1Char('"'); }

// Qt registers connections by name, and adding one under a name in use replaces the older one, so
// two stores in one process need different names. The first call returns 1.
int nextConnectionNumber()
{
    static int counter = 0;
    return ++counter;
}

} // namespace

QString Store::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
           QLatin1String(kAppName) + QStringLiteral("/store.sqlite");
}

Store::Store(const QString &path, Schema schema, const QString &connectionName)
    : m_path(path)
    , m_schema(std::move(schema))
    , m_connectionName(connectionName)
{
    // Two passes are needed: state() throws for a type that has no entry yet, and a field may
    // refer to a type listed later. The entries are held by pointer, so the addresses kept in
    // owners stay valid while m_states grows.
    for (const EntityDescriptor *entity : m_schema.entities) {
        auto state = std::make_unique<EntityState>();
        state->entity = entity;
        m_states.push_back(std::move(state));
    }
    for (auto &state : m_states) {
        for (const FieldDescriptor &field : state->entity->fields) {
            if (field.type == FieldType::ToOne)
                state->owners.push_back(&this->state(field.target()));
        }
    }
    m_autosave.setSingleShot(true);
    m_autosave.setInterval(1000);
    connect(&m_autosave, &QTimer::timeout, this, &Store::autosave);
    m_checkpoint.setSingleShot(true);
    m_checkpoint.setInterval(2000);
    connect(&m_checkpoint, &QTimer::timeout, this, &Store::checkpoint);
    // Once the event loop ends the timer can no longer fire, so waiting changes are written when
    // the application quits. Without an application object the save in the destructor still
    // applies.
    if (QCoreApplication::instance())
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &Store::autosave);
}

// Folder and file checks come before SQLite opens the path. If openFile() or migrate() throws, the
// unique_ptr destroys the half-built store and its destructor closes the connection, so a caller
// gets either a usable store or a StoreError.
std::unique_ptr<Store> Store::open(const QString &path, Schema schema, std::chrono::milliseconds lockWait)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!makePrivateDir(folder))
        throw StoreError(QStringLiteral("%1 could not be created (the folder %2 cannot be made)").arg(path, folder));
    // SQLite gives its journal files the mode of the database file.
    for (const QString &file : {path, path + QStringLiteral("-wal"), path + QStringLiteral("-shm")}) {
        QString why;
        // The database path is handled even when no file is there yet; the two journal files are
        // handled only if they already exist.
        if ((file == path || QFileInfo::exists(file)) && !makePrivateFile(file, &why))
            throw StoreError(QStringLiteral("%1 cannot be used: it is %2; remove it and start again").arg(file, why));
    }
    const QString name = QStringLiteral("vantorel-store-%1").arg(nextConnectionNumber());
    std::unique_ptr<Store> store(new Store(path, std::move(schema), name));
    store->openFile(lockWait);
    store->migrate();
    return store;
}

Store::~Store()
{
    m_autosave.stop();
    if (hasChanges()) {
        // An exception must not leave a destructor, so a failure here is logged and the changes it
        // concerned are lost.
        try {
            save();
        } catch (const StoreError &error) {
            logError(LogCategory::Store, QStringLiteral("final save failed — %{private}s"), {error.description()});
        }
    }
    // Order matters: prepared statements hold on to the connection, so they go before close(), and
    // m_db must give up its handle before removeDatabase(), which otherwise finds the connection
    // still in use.
    m_statements.clear();
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

// Both branches throw, so code after a call to this is not reached. With "cannot be read" as what,
// the text is the path, then "cannot be read", then the reason in brackets; with an empty what it
// is the path, a colon and the reason.
void Store::fail(const QString &what, const QString &reason) const
{
    throw StoreError(what.isEmpty() ? QStringLiteral("%1: %2").arg(m_path, reason)
                                    : QStringLiteral("%1 %2 (%3)").arg(m_path, what, reason));
}

static QString openFailure(const QSqlError &error)
{
    switch (primaryCode(error)) {
    case NotADatabase:
        return QStringLiteral("is not a database");
    case Busy:
    case Locked:
        return QStringLiteral("is in use by another program");
    case Corrupt:
        return QStringLiteral("is damaged");
    case CantOpen:
        return QStringLiteral("cannot be opened");
    default:
        return QStringLiteral("cannot be opened");
    }
}

void Store::openFile(std::chrono::milliseconds lockWait)
{
    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(m_path);
    if (!m_db.open())
        fail(openFailure(m_db.lastError()), sqliteText(m_db.lastError()));

    // Returns the first column of the first row, or an invalid value when the statement gives no
    // row. The query is local, so each statement is finished before the next one starts.
    auto pragma = [this](const QString &sql) -> QVariant {
        QSqlQuery query(m_db);
        if (!query.exec(sql))
            fail(openFailure(query.lastError()), sqliteText(query.lastError()));
        return query.next() ? query.value(0) : QVariant();
    };
    // The wait covers a program that is just finishing with the file; once
    // the lock is taken below the file is ours alone, so it never recurs.
    pragma(QStringLiteral("PRAGMA busy_timeout = %1").arg(lockWait.count()));
    // The store keeps live objects and relationship lists in memory, which is
    // only sound while no other program writes the file.
    pragma(QStringLiteral("PRAGMA locking_mode = EXCLUSIVE"));
    if (pragma(QStringLiteral("PRAGMA journal_mode = WAL"))
            .toString()
            .compare(QLatin1String("wal"), Qt::CaseInsensitive))
        fail(QStringLiteral("cannot be opened"), QStringLiteral("the WAL journal is not available"));
    // In WAL mode NORMAL keeps every committed save across a crash of the
    // program; only a power loss can take back the last few.
    pragma(QStringLiteral("PRAGMA synchronous = NORMAL"));
    // A checkpoint flushes to disk and can take tens of milliseconds: the
    // store runs it itself once saving has paused (see checkpoint()), never
    // in the middle of a streamed answer.
    pragma(QStringLiteral("PRAGMA wal_autocheckpoint = 0"));
    // SQLite ignores this setting inside a transaction and when built without foreign key support,
    // in both cases silently. That is why it comes before BEGIN and is read back on the next line;
    // markDeleted() leaves records that are not in memory to the file's cascade, which needs it.
    pragma(QStringLiteral("PRAGMA foreign_keys = ON"));
    if (pragma(QStringLiteral("PRAGMA foreign_keys")).toInt() != 1)
        fail(QStringLiteral("cannot be opened"), QStringLiteral("foreign keys are not supported"));
    // The locking mode only takes effect when the file is next accessed. An empty transaction
    // takes the lock now, so a file held by another program is reported by open() and not by a
    // later save; in exclusive mode the lock outlives the COMMIT.
    pragma(QStringLiteral("BEGIN EXCLUSIVE"));
    pragma(QStringLiteral("COMMIT"));
    pragma(QStringLiteral("PRAGMA busy_timeout = %1").arg(kBriefLockWait.count()));
}

// user_version counts the migrations already applied, and migrations[step] leads from version step
// to step + 1. A file at version 2 with four migrations runs entries 2 and 3 and ends at version
// 4. Entries may therefore be added at the end, but not reordered or removed once files exist that
// used them.
void Store::migrate()
{
    auto scalar = [this](const QString &sql) -> QVariant {
        QSqlQuery query(m_db);
        if (!query.exec(sql))
            fail(openFailure(query.lastError()), sqliteText(query.lastError()));
        return query.next() ? query.value(0) : QVariant();
    };
    const int version = scalar(QStringLiteral("PRAGMA user_version")).toInt();
    const qint32 applicationId = scalar(QStringLiteral("PRAGMA application_id")).toInt();
    const int latest = int(m_schema.migrations.size());
    // Counts every schema entry whose name does not match the pattern, so indexes, views and
    // triggers add to the number as well as tables.
    const int tables =
        scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")).toInt();

    // A new, empty file has id 0, version 0 and no entries, and passes. A foreign id, or content
    // without a schema version, stops here before a migration can alter the file.
    if ((applicationId != 0 && applicationId != m_schema.applicationId) || (version == 0 && tables > 0))
        throw StoreError(QStringLiteral("%1 is not a %2 store (it holds another program's data)")
                             .arg(m_path, QLatin1String(kAppName)));
    if (version > latest)
        throw StoreError(QStringLiteral("%1 was written by a newer version of %2 (schema version %3; this "
                                        "version reads up to %4)")
                             .arg(m_path, QLatin1String(kAppName))
                             .arg(version)
                             .arg(latest));

    // Each step is a transaction of its own that also holds the new version number, so the tables
    // and the number change together. If step 3 fails, it is rolled back, steps 1 and 2 stay, and
    // the next open() resumes at step 3.
    for (int step = version; step < latest; ++step) {
        QSqlQuery query(m_db);
        auto run = [&](const QString &sql) {
            if (query.exec(sql))
                return;
            const QSqlError error = query.lastError();
            QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
            fail(QStringLiteral("cannot be upgraded to schema version %1").arg(step + 1), sqliteText(error));
        };
        run(QStringLiteral("BEGIN IMMEDIATE"));
        for (const QString &statement : m_schema.migrations[size_t(step)])
            run(statement);
        // The id is written with the first step, so a file that reached version 1 is already
        // marked as belonging to this schema.
        if (step == 0)
            run(QStringLiteral("PRAGMA application_id = %1").arg(m_schema.applicationId));
        run(QStringLiteral("PRAGMA user_version = %1").arg(step + 1));
        run(QStringLiteral("COMMIT"));
    }
}

// Types are told apart by the address of their descriptor, not by name, so a copy of a descriptor
// is not recognised. The result is never null: an unknown type throws.
Store::EntityState &Store::state(const EntityDescriptor &entity)
{
    for (auto &s : m_states) {
        if (s->entity == &entity)
            return *s;
    }
    throw StoreError(
        QStringLiteral("%1: %2 is not a record type of this store").arg(m_path, QLatin1String(entity.name)));
}

const Store::EntityState &Store::state(const EntityDescriptor &entity) const
{
    return const_cast<Store *>(this)->state(entity);
}

// Tells fetch() whether the file alone can answer a query for this type. It follows owner types
// upwards, since deleting an owner also removes records of this type that may not be in memory
// yet. A type that refers to itself is skipped there, as its own state has just been checked.
bool Store::entityHasPendingChanges(const EntityState &s) const
{
    if (!s.pendingInserts.isEmpty() || s.deleteAllPending || s.dirtyCount > 0 || s.deleteCount > 0)
        return true;
    // A deleted owner takes its records with it before they leave the file.
    for (const EntityState *owner : s.owners) {
        if (owner != &s && entityHasPendingChanges(*owner))
            return true;
    }
    return false;
}

// A set deleteAllPending counts even when no record of the type was in memory, because the file
// may still hold rows to delete.
bool Store::hasChanges() const
{
    if (!m_dirty.isEmpty() || !m_pendingDeletes.isEmpty())
        return true;
    for (const auto &s : m_states) {
        if (!s->pendingInserts.isEmpty() || s->deleteAllPending)
            return true;
    }
    return false;
}

void Store::setAutosaveInterval(int milliseconds)
{
    m_autosaveInterval = milliseconds;
    m_autosave.setInterval(milliseconds);
}

// Returns a statement shared by all callers with the same SQL text, so a caller must finish
// reading it before doing anything that may run that text again. Queries are held by pointer,
// which keeps the returned reference valid as the cache grows. A statement that fails to prepare
// is not cached.
QSqlQuery &Store::prepared(const QString &sql)
{
    auto it = m_statements.find(sql);
    if (it != m_statements.end())
        return *it->second;
    auto query = std::make_unique<QSqlQuery>(m_db);
    // Rows are read once, in order: without this the driver keeps a second copy of every row.
    query->setForwardOnly(true);
    if (!query->prepare(sql))
        fail(QString(), sqliteText(query->lastError()));
    return *m_statements.emplace(sql, std::move(query)).first->second;
}

void Store::exec(QSqlQuery &query, const QString &what)
{
    if (!query.exec()) {
        // The error is copied before finish() resets the statement, which is shared through the
        // cache and must be left ready for its next user.
        const QSqlError error = query.lastError();
        query.finish();
        fail(what, sqliteText(error));
    }
}

void Store::execSql(const QString &sql, const QString &what)
{
    QSqlQuery query(m_db);
    if (!query.exec(sql))
        fail(what, sqliteText(query.lastError()));
}

// Fixes the column layout that readRow() and materialize() rely on: the row key is column 0 and
// field i is column i + 1.
QString Store::selectColumns(const EntityDescriptor &entity) const
{
    QString columns = QStringLiteral("SELECT pk");
    for (const FieldDescriptor &field : entity.fields)
        columns += QStringLiteral(", ") + quoted(field.name);
    return columns + QStringLiteral(" FROM ") + quoted(entity.name);
}

// Turns a field value into what the file stores; readValue() is its counterpart, and fetch() uses
// it for conditions so that they compare equal to stored data. An absent value becomes NULL,
// except for a required text field, which becomes an empty string.
QVariant Store::bindValue(const FieldDescriptor &field, const QVariant &value) const
{
    if (!value.isValid())
        return field.optional || field.type != FieldType::Text ? QVariant() : QVariant(QStringLiteral(""));
    switch (field.type) {
    case FieldType::Text: {
        // A null QString would be bound as NULL: present text is never NULL.
        const QString text = value.toString();
        return text.isNull() ? QStringLiteral("") : text;
    }
    case FieldType::Integer:
        return value.toLongLong();
    case FieldType::Boolean:
        return value.toBool() ? 1 : 0;
    case FieldType::DateTime: {
        const QDateTime date = value.toDateTime();
        return date.isValid() ? QVariant(date.toMSecsSinceEpoch()) : QVariant(qint64(0));
    }
    case FieldType::Uuid:
        // Stored as upper-case text without braces. Equality in SQL is by text here, so one fixed
        // spelling is needed; compareValues() uses the same form for its order.
        return value.toUuid().toString(QUuid::WithoutBraces).toUpper();
    case FieldType::ToOne: {
        const Record *owner = value.value<Record *>();
        // An owner without a row key is bound as NULL, so the owner has to be written before the
        // record that refers to it.
        return owner && owner->m_pk ? QVariant(owner->m_pk) : QVariant();
    }
    }
    return QVariant();
}

// NULL becomes a null record pointer for a reference and an invalid value for an optional field.
// For a required field it falls through to the conversions below and gives the type's default,
// such as 0 or false. Reading a reference may load the owner from the file, and that owner's
// owners in turn.
QVariant Store::readValue(const FieldDescriptor &field, const QVariant &stored)
{
    if (stored.isNull()) {
        if (field.type == FieldType::ToOne)
            return QVariant::fromValue<Record *>(nullptr);
        if (field.optional)
            return QVariant();
    }
    switch (field.type) {
    case FieldType::Text:
        return stored.toString();
    case FieldType::Integer:
        return stored.toLongLong();
    case FieldType::Boolean:
        return stored.toLongLong() != 0;
    case FieldType::DateTime:
        return QDateTime::fromMSecsSinceEpoch(stored.toLongLong(), Qt::UTC);
    case FieldType::Uuid:
        return QUuid::fromString(stored.toString());
    case FieldType::ToOne:
        return QVariant::fromValue<Record *>(objectFor(field.target(), stored.toLongLong()));
    }
    return QVariant();
}

QVariantList Store::readRow(const QSqlQuery &query, const EntityDescriptor &entity)
{
    QVariantList row;
    row.reserve(qsizetype(entity.fields.size()) + 1);
    for (int i = 0; i <= int(entity.fields.size()); ++i)
        row.append(query.value(i));
    return row;
}

// Gives the object for a stored row, making it on first sight. If the row is already in memory the
// freshly read columns are ignored, so unsaved edits on the object survive a fetch.
Record *Store::materialize(const EntityDescriptor &entity, const QVariantList &row)
{
    EntityState &s = state(entity);
    const qint64 pk = row.at(0).toLongLong();
    if (Record *existing = s.live.value(pk))
        return existing;
    Record *record = entity.createBlank();
    record->m_store = this;
    record->m_pk = pk;
    record->m_serial = ++m_serial;
    record->setParent(this);
    // The file may hold children of this row that have not been read. Marking the lists as not
    // loaded tells markDeleted() to search for children instead of trusting an empty list.
    for (Record::ChildList &list : record->m_children)
        list.loaded = false;
    // Registered before its fields are read: reading a reference may come back to this row, and
    // must then find this object instead of making a second one without end.
    s.live.insert(pk, record);
    // Values are set directly, so loading a row neither marks the record as changed nor emits a
    // signal for each field.
    for (size_t i = 0; i < entity.fields.size(); ++i)
        record->m_values[i] = readValue(entity.fields[i], row.at(qsizetype(i) + 1));
    // A row whose type or owner is deleted but not yet saved is deleted too.
    bool gone = s.deleteAllPending;
    for (size_t i = 0; i < entity.fields.size(); ++i) {
        if (entity.fields[i].type == FieldType::ToOne) {
            if (const Record *owner = record->m_values[i].value<Record *>(); owner && owner->m_deleted)
                gone = true;
        }
    }
    if (gone)
        markDeleted(record);
    return record;
}

// Returns null when no row has this key. The memory lookup comes first, so a record deleted but
// not yet saved is still returned, with its deleted flag set.
Record *Store::objectFor(const EntityDescriptor &entity, qint64 pk)
{
    if (Record *existing = state(entity).live.value(pk))
        return existing;
    QSqlQuery &query = prepared(selectColumns(entity) + QStringLiteral(" WHERE pk = ?"));
    query.bindValue(0, pk);
    exec(query, QStringLiteral("cannot be read"));
    const bool found = query.next();
    const QVariantList row = found ? readRow(query, entity) : QVariantList();
    // The statement is released before materialize(), which may call back here for an owner of the
    // same type and so reuse the very same prepared statement.
    query.finish();
    return found ? materialize(entity, row) : nullptr;
}

// Brings a caller's value to the type of the field, so that a number given as text or a reference
// given as a plain QObject pointer compares correctly later. An object that is not a record
// becomes a null reference.
static QVariant normalized(const FieldDescriptor &field, const QVariant &value)
{
    if (!value.isValid())
        return field.type == FieldType::ToOne ? QVariant::fromValue<Record *>(nullptr) : QVariant();
    switch (field.type) {
    case FieldType::Text:
        return value.toString();
    case FieldType::Integer:
        return value.toLongLong();
    case FieldType::Boolean:
        return value.toBool();
    case FieldType::DateTime:
        return value.toDateTime();
    case FieldType::Uuid:
        return value.metaType() == QMetaType::fromType<QUuid>() ? value : QVariant(QUuid::fromString(value.toString()));
    case FieldType::ToOne:
        if (value.canConvert<Record *>())
            return QVariant::fromValue<Record *>(value.value<Record *>());
        return QVariant::fromValue<Record *>(qobject_cast<Record *>(value.value<QObject *>()));
    }
    return value;
}

static int compareValues(const FieldDescriptor &field, const QVariant &a, const QVariant &b)
{
    // Absent values sort first, as in SQLite.
    const bool aNull = !a.isValid() || (field.type == FieldType::ToOne && !a.value<Record *>());
    const bool bNull = !b.isValid() || (field.type == FieldType::ToOne && !b.value<Record *>());
    // If only a is absent this gives 0 - 1 = -1, so a comes first; if both are absent it gives 0.
    // Past this point both references are non-null, which the ToOne case needs.
    if (aNull || bNull)
        return int(bNull) - int(aNull);
    auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    switch (field.type) {
    case FieldType::Text:
        return QString::compare(a.toString(), b.toString());
    case FieldType::Integer:
        return three(a.toLongLong(), b.toLongLong());
    case FieldType::Boolean:
        return three(int(a.toBool()), int(b.toBool()));
    case FieldType::DateTime:
        return three(a.toDateTime().toMSecsSinceEpoch(), b.toDateTime().toMSecsSinceEpoch());
    case FieldType::Uuid:
        return QString::compare(a.toUuid().toString(QUuid::WithoutBraces).toUpper(),
                                b.toUuid().toString(QUuid::WithoutBraces).toUpper());
    case FieldType::ToOne:
        return three(a.value<Record *>()->storeId(), b.value<Record *>()->storeId());
    }
    return 0;
}

// Repeats in memory the ORDER BY that fetch() sends to the file, including its second key. Two
// records with equal values and row keys 7 and 9 come out as 7, 9 in descending order too, because
// only the field comparison is reversed.
bool Store::sortsBefore(const Record *a, const Record *b, int field, SortOrder order)
{
    int result = compareValues(a->entity().fields[size_t(field)], a->value(field), b->value(field));
    if (order == SortOrder::Descending)
        result = -result;
    if (result != 0)
        return result < 0;
    // Records without a row key follow stored ones with an equal value; among themselves they keep
    // the order in which they joined the store.
    if ((a->m_pk != 0) != (b->m_pk != 0))
        return a->m_pk != 0;
    return a->m_pk != 0 ? a->m_pk < b->m_pk : a->m_serial < b->m_serial;
}

// Applies the condition of a fetch to a record's current value in memory. A field of -1 means no
// condition. References are compared by pointer, which also works for an owner that has no row key
// yet, and an absent value matches only another absent one.
bool Store::matches(const Record *record, int field, const QVariant &value) const
{
    if (field < 0)
        return true;
    const FieldDescriptor &descriptor = record->entity().fields[size_t(field)];
    const QVariant &current = record->value(field);
    if (descriptor.type == FieldType::ToOne)
        return current.value<Record *>() == value.value<Record *>();
    if (!value.isValid() || !current.isValid())
        return value.isValid() == current.isValid();
    return compareValues(descriptor, current, value) == 0;
}

// Runs the query on the file, then, if changes are waiting that could affect this type, drops
// records that are deleted or no longer match, adds changed and new ones that do, and sorts and
// limits again. Throws StoreError for an unknown field name or a failed read.
QList<Record *> Store::fetch(const EntityDescriptor &entity, const FetchDescriptor &descriptor)
{
    if (m_faultHook) {
        if (const auto failure = m_faultHook(Operation::Fetch))
            fail(QStringLiteral("cannot be read"), *failure);
    }
    EntityState &s = state(entity);
    // An empty name gives -1, meaning no condition or no sorting, while a name the type lacks is
    // an error.
    auto resolve = [&](const QString &name) {
        if (name.isEmpty())
            return -1;
        const int index = entity.fieldIndex(name);
        if (index < 0)
            fail(QString(), QStringLiteral("%1 has no field %2").arg(QLatin1String(entity.name), name));
        return index;
    };
    const int whereField = resolve(descriptor.whereField());
    const int sortField = resolve(descriptor.sortField());
    const QVariant condition =
        whereField >= 0 ? normalized(entity.fields[size_t(whereField)], descriptor.whereValue()) : QVariant();

    // A condition on an owner that was never saved matches no stored row.
    bool readFile = !s.deleteAllPending;
    if (whereField >= 0 && entity.fields[size_t(whereField)].type == FieldType::ToOne) {
        const Record *owner = condition.value<Record *>();
        readFile = readFile && owner && owner->m_pk != 0;
    }
    const bool pending = entityHasPendingChanges(s);

    QList<Record *> out;
    if (readFile) {
        QString sql = selectColumns(entity);
        QVariant bound;
        if (whereField >= 0) {
            const FieldDescriptor &field = entity.fields[size_t(whereField)];
            // In SQL a comparison "= NULL" is never true, so a null value switches the condition
            // to IS NULL and nothing is bound.
            bound = bindValue(field, condition);
            sql += QStringLiteral(" WHERE ") + quoted(field.name) +
                   (bound.isNull() ? QStringLiteral(" IS NULL") : QStringLiteral(" = ?"));
        }
        if (sortField >= 0)
            sql += QStringLiteral(" ORDER BY ") + quoted(entity.fields[size_t(sortField)].name) +
                   (descriptor.order() == SortOrder::Ascending ? QStringLiteral(" ASC") : QStringLiteral(" DESC")) +
                   QStringLiteral(", pk");
        else
            sql += QStringLiteral(" ORDER BY pk");
        // The file may apply the limit only when it has the final say. With a limit of 10 and two
        // of those rows deleted in memory, just 8 would be left although further rows match. A
        // negative limit means none.
        if (!pending && descriptor.limitCount() >= 0)
            sql += QStringLiteral(" LIMIT %1").arg(descriptor.limitCount());
        QSqlQuery &query = prepared(sql);
        if (!bound.isNull())
            query.bindValue(0, bound);
        exec(query, QStringLiteral("cannot be read"));
        // Rows are read in full before any object is made: making one may
        // read its owner, and observers of a deletion may fetch again.
        QList<QVariantList> rawRows;
        while (query.next())
            rawRows.append(readRow(query, entity));
        query.finish();
        QList<Record *> rows;
        rows.reserve(rawRows.size());
        for (const QVariantList &row : std::as_const(rawRows))
            rows.append(materialize(entity, row));
        // The file judged the stored values; with changes waiting, the current values decide. A
        // record edited so that it no longer matches is dropped here.
        for (Record *record : std::as_const(rows)) {
            if (!pending || (!record->m_deleted && matches(record, whereField, condition)))
                out.append(record);
        }
    }
    if (!pending)
        return out;

    // Changed records that match now but not in the file, then new ones.
    const QSet<Record *> found(out.cbegin(), out.cend());
    // A changed record may have come from the file already, so the set built above keeps it from
    // appearing twice.
    for (Record *record : std::as_const(m_dirty)) {
        if (&record->entity() == &entity && !record->m_deleted && !found.contains(record) &&
            matches(record, whereField, condition))
            out.append(record);
    }
    for (Record *record : std::as_const(s.pendingInserts)) {
        if (matches(record, whereField, condition))
            out.append(record);
    }
    // The appended records sit at the end until this sort. Without a sort field the order stays as
    // built: stored matches by row key, then changed records, then new ones.
    if (sortField >= 0) {
        std::stable_sort(out.begin(), out.end(), [&](const Record *a, const Record *b) {
            return sortsBefore(a, b, sortField, descriptor.order());
        });
    }
    if (descriptor.limitCount() >= 0 && out.size() > descriptor.limitCount())
        out.resize(descriptor.limitCount());
    return out;
}

// Fills one list of an owner by querying the child type for records that refer to it. A failed
// read is logged, not thrown, and leaves both the list and its loaded flag as they were, so the
// list is not mistaken for an empty one.
void Store::loadChildren(Record *owner, int relationship)
{
    const RelationshipDescriptor &rel = owner->entity().relationships[size_t(relationship)];
    const EntityDescriptor &child = rel.child();
    try {
        const QList<Record *> items =
            fetch(child, FetchDescriptor().where(QLatin1String(child.fields[size_t(rel.inverseField)].name),
                                                 QVariant::fromValue<Record *>(owner)));
        Record::ChildList &list = owner->m_children[size_t(relationship)];
        list.items = items;
        list.loaded = true;
    } catch (const StoreError &error) {
        logError(LogCategory::Store, QStringLiteral("could not load %{public}s — %{private}s"),
                 {QLatin1String(rel.name), error.description()});
    }
}

// Does nothing for null, for a deleted record and for one already in this store, so a repeated
// call is harmless.
void Store::insert(Record *record)
{
    if (!record || record->m_store == this || record->m_deleted)
        return;
    if (record->m_store) {
        qWarning("vantorel::Store: a record cannot move between stores");
        return;
    }
    insertGraph(record);
}

// Adds a record together with the new owners and children reachable from it. m_store is set before
// the recursion, and that ends it: an owner whose list contains this record finds it already
// placed. Relatives brought in this way are announced before the record itself.
void Store::insertGraph(Record *record)
{
    if (record->m_store)
        return;
    EntityState &s = state(record->entity());
    record->m_store = this;
    record->m_serial = ++m_serial;
    record->m_pendingInsert = true;
    record->setParent(this);
    s.pendingInserts.append(record);

    const EntityDescriptor &entity = record->entity();
    bool ownerDeleted = false;
    for (size_t i = 0; i < entity.fields.size(); ++i) {
        if (entity.fields[i].type != FieldType::ToOne)
            continue;
        if (Record *owner = record->m_values[i].value<Record *>()) {
            if (owner->m_deleted)
                ownerDeleted = true;
            else if (!owner->m_store)
                insertGraph(owner);
        }
    }
    for (const Record::ChildList &list : record->m_children) {
        for (Record *child : list.items) {
            if (!child->m_store)
                insertGraph(child);
        }
    }
    Q_EMIT recordInserted(record);
    changed();
    // Done last, so observers first see the record inserted and then removed, and never a removal
    // of something they were not told about.
    if (ownerDeleted)
        markDeleted(record);
}

// Runs after the new value is in place. Pointing a record at a deleted owner deletes the record,
// and pointing it at a new one brings that owner into the store.
void Store::fieldChanged(Record *record, int field, const QVariant &)
{
    if (record->m_deleted)
        return;
    const FieldDescriptor &descriptor = record->entity().fields[size_t(field)];
    if (descriptor.type == FieldType::ToOne) {
        if (Record *owner = record->value(field).value<Record *>()) {
            if (owner->m_deleted) {
                // Attached to a deleted owner: deleted with it, as the cascade would.
                markDeleted(record);
                return;
            }
            if (!owner->m_store)
                insertGraph(owner);
        }
    }
    // A record waiting for its INSERT needs no mark, as save() writes all its fields from memory
    // anyway.
    if (!record->m_pendingInsert) {
        // One bit per field: changing fields 0 and 3 gives 1 | 8 = 9, and save() then updates just
        // those two columns. The mask has 64 bits, so a field index must stay below 64.
        record->m_dirtyMask |= quint64(1) << field;
        if (!record->m_inDirtyList) {
            record->m_inDirtyList = true;
            m_dirty.append(record);
            ++state(record->entity()).dirtyCount;
        }
    }
    Q_EMIT recordChanged(record, field);
    changed();
}

void Store::remove(Record *record)
{
    if (!record || record->m_deleted)
        return;
    if (record->m_store != this) {
        qWarning("vantorel::Store: cannot delete a record of another store");
        return;
    }
    markDeleted(record);
}

// Deletes a record in memory and everything it owns there; the file follows on the next save.
// Owned records are announced before their owner, as the cascade runs ahead of the signals.
void Store::markDeleted(Record *record)
{
    if (record->m_deleted)
        return;
    EntityState &s = state(record->entity());
    // Set before the cascade, so a chain of references that leads back here stops at the check
    // above.
    record->m_deleted = true;
    // A record that never reached the file simply leaves the insert queue; one with a row key is
    // queued for a DELETE. The latter stays in the live map until the save, so a fetch that still
    // finds its row gets this object and can leave it out.
    if (record->m_pendingInsert) {
        record->m_pendingInsert = false;
        s.pendingInserts.removeOne(record);
    } else if (record->m_pk != 0) {
        record->m_pendingDelete = true;
        m_pendingDeletes.append(record);
        ++s.deleteCount;
    }
    if (record->m_inDirtyList) {
        record->m_inDirtyList = false;
        record->m_dirtyMask = 0;
        m_dirty.removeOne(record);
        --s.dirtyCount;
    }

    const EntityDescriptor &entity = record->entity();
    // Leave the owners' lists.
    for (size_t i = 0; i < entity.fields.size(); ++i) {
        if (entity.fields[i].type != FieldType::ToOne)
            continue;
        Record *owner = record->m_values[i].value<Record *>();
        if (!owner)
            continue;
        const auto &rels = owner->entity().relationships;
        for (size_t r = 0; r < rels.size(); ++r) {
            if (&rels[r].child() == &entity && rels[r].inverseField == int(i))
                owner->removeChild(int(r), record);
        }
    }
    // Cascade to the records it owns that are in memory; the file's own
    // cascade takes the others on save.
    for (size_t r = 0; r < entity.relationships.size(); ++r) {
        const RelationshipDescriptor &rel = entity.relationships[r];
        Record::ChildList &list = record->m_children[r];
        // Collected into a separate list first, because deleting a child takes it out of its
        // owner's list and out of pendingInserts, the containers searched here.
        QList<Record *> owned;
        if (list.loaded) {
            owned = list.items;
        } else {
            const EntityState &childState = state(rel.child());
            for (Record *child : childState.live) {
                if (child->value(rel.inverseField).value<Record *>() == record)
                    owned.append(child);
            }
            for (Record *child : childState.pendingInserts) {
                if (child->value(rel.inverseField).value<Record *>() == record)
                    owned.append(child);
            }
        }
        for (Record *child : std::as_const(owned))
            markDeleted(child);
    }
    Q_EMIT record->isDeletedChanged();
    Q_EMIT recordRemoved(record);
    changed();
}

// Marks the records in memory one by one, so each gets its signals, and leaves the remaining rows
// to the flag, for which save() runs a single DELETE on the table.
void Store::removeAll(const EntityDescriptor &entity)
{
    EntityState &s = state(entity);
    QList<Record *> all = s.live.values();
    all += s.pendingInserts;
    // A hash has no dependable order; sorting by serial makes the removals go out in the order the
    // records joined the store.
    std::sort(all.begin(), all.end(), [](const Record *a, const Record *b) { return a->m_serial < b->m_serial; });
    for (Record *record : std::as_const(all))
        markDeleted(record);
    s.deleteAllPending = true;
    changed();
}

// Replaces a new, unsaved record by another with the same unique value. Children move to the
// survivor, whose own field values stay as they are. The duplicate has no row, so it is marked
// deleted without being queued for a DELETE. Its signals go out while save() still has its
// transaction open.
void Store::mergeInto(Record *duplicate, Record *survivor)
{
    const EntityDescriptor &entity = duplicate->entity();
    // Whatever was attached to the duplicate now belongs to the survivor.
    for (size_t r = 0; r < entity.relationships.size(); ++r) {
        const RelationshipDescriptor &rel = entity.relationships[r];
        const EntityState &childState = state(rel.child());
        QList<Record *> attached;
        for (Record *child : childState.live) {
            if (!child->m_deleted && child->value(rel.inverseField).value<Record *>() == duplicate)
                attached.append(child);
        }
        for (Record *child : childState.pendingInserts) {
            if (child->value(rel.inverseField).value<Record *>() == duplicate)
                attached.append(child);
        }
        for (Record *child : std::as_const(attached))
            child->setValue(rel.inverseField, QVariant::fromValue<Record *>(survivor));
    }
    EntityState &s = state(entity);
    s.pendingInserts.removeOne(duplicate);
    duplicate->m_pendingInsert = false;
    duplicate->m_deleted = true;
    duplicate->m_mergedInto = survivor;
    logInfo(LogCategory::Store, QStringLiteral("new %{public}s merged into the stored one with the same unique value"),
            {QLatin1String(entity.name)});
    Q_EMIT duplicate->isDeletedChanged();
    Q_EMIT recordRemoved(duplicate);
}

// Called by save() after the deletions, so a value freed by a deleted row no longer counts as
// taken, and before the inserts, which would otherwise break the UNIQUE rule. Of two new records
// with the value "a" and no stored match, the first is remembered in seen and the second is merged
// into it.
void Store::resolveUniqueConflicts()
{
    for (auto &s : m_states) {
        const EntityDescriptor &entity = *s->entity;
        for (size_t f = 0; f < entity.fields.size(); ++f) {
            const FieldDescriptor &field = entity.fields[f];
            if (!field.unique || s->pendingInserts.isEmpty())
                continue;
            QHash<QString, Record *> seen;
            // A copy, because mergeInto() removes records from pendingInserts during the loop. It
            // is taken anew for each unique field, so a record merged on an earlier field is not
            // looked at again.
            const QList<Record *> inserts = s->pendingInserts;
            for (Record *record : inserts) {
                const QVariant bound = bindValue(field, record->value(int(f)));
                // SQLite lets several rows hold NULL in a unique column, so absent values cannot
                // conflict.
                if (bound.isNull())
                    continue;
                const QString key = bound.toString();
                Record *survivor = seen.value(key);
                if (!survivor) {
                    QSqlQuery &query = prepared(
                        QStringLiteral("SELECT pk FROM %1 WHERE %2 = ?").arg(quoted(entity.name), quoted(field.name)));
                    query.bindValue(0, bound);
                    exec(query, QStringLiteral("cannot be saved"));
                    const qint64 pk = query.next() ? query.value(0).toLongLong() : 0;
                    query.finish();
                    if (pk != 0)
                        survivor = objectFor(entity, pk);
                }
                if (survivor && !survivor->m_deleted)
                    mergeInto(record, survivor);
                else
                    seen.insert(key, record);
            }
        }
    }
}

// Writes all waiting changes in one transaction. The insert, change and delete queues are emptied
// only after COMMIT, so if the writing fails they are still there for the next attempt and the
// error goes on to the caller. Does nothing, and emits nothing, when no change is waiting.
void Store::save()
{
    if (!hasChanges())
        return;
    if (m_faultHook) {
        if (const auto failure = m_faultHook(Operation::Save))
            fail(QStringLiteral("cannot be saved"), *failure);
    }
    const QString what = QStringLiteral("cannot be saved");
    QList<Record *> keyed; // records given a row key in this attempt
    try {
        execSql(QStringLiteral("BEGIN IMMEDIATE"), what);
        for (auto &s : m_states) {
            if (s->deleteAllPending)
                execSql(QStringLiteral("DELETE FROM ") + quoted(s->entity->name), what);
        }
        for (Record *record : std::as_const(m_pendingDeletes)) {
            // The rows of this type went with the DELETE on the whole table just above.
            if (state(record->entity()).deleteAllPending)
                continue;
            QSqlQuery &query =
                prepared(QStringLiteral("DELETE FROM %1 WHERE pk = ?").arg(quoted(record->entity().name)));
            query.bindValue(0, record->m_pk);
            exec(query, what);
        }
        resolveUniqueConflicts();
        // Types are written in schema order. bindValue() needs the owner's row key, so a type has
        // to be listed after the types it refers to.
        for (auto &s : m_states) {
            const EntityDescriptor &entity = *s->entity;
            QStringList columns, marks;
            for (const FieldDescriptor &field : entity.fields) {
                columns << quoted(field.name);
                marks << QStringLiteral("?");
            }
            const QString sql =
                QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                    .arg(quoted(entity.name), columns.join(QLatin1String(", ")), marks.join(QLatin1String(", ")));
            for (Record *record : std::as_const(s->pendingInserts)) {
                QSqlQuery &query = prepared(sql);
                for (size_t i = 0; i < entity.fields.size(); ++i)
                    query.bindValue(int(i), bindValue(entity.fields[i], record->m_values[i]));
                exec(query, what);
                record->m_pk = query.lastInsertId().toLongLong();
                query.finish();
                keyed.append(record);
            }
        }
        // Updates come after the inserts, so a changed record that now points to a new owner finds
        // that owner's row key already set.
        for (Record *record : std::as_const(m_dirty)) {
            const EntityDescriptor &entity = record->entity();
            QStringList assignments;
            QList<int> fields;
            for (size_t i = 0; i < entity.fields.size(); ++i) {
                if (record->m_dirtyMask & (quint64(1) << i)) {
                    assignments << quoted(entity.fields[i].name) + QStringLiteral(" = ?");
                    fields << int(i);
                }
            }
            QSqlQuery &query = prepared(QStringLiteral("UPDATE %1 SET %2 WHERE pk = ?")
                                            .arg(quoted(entity.name), assignments.join(QLatin1String(", "))));
            for (int i = 0; i < fields.size(); ++i)
                query.bindValue(i, bindValue(entity.fields[size_t(fields[i])], record->m_values[size_t(fields[i])]));
            // The row key takes the last placeholder, after one for each changed column.
            query.bindValue(int(fields.size()), record->m_pk);
            exec(query, what);
        }
        execSql(QStringLiteral("COMMIT"), what);
    } catch (const StoreError &) {
        QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
        // The rows behind these keys were rolled back. A nonzero key means a stored row elsewhere,
        // for instance in markDeleted() and sortsBefore(), so it must not remain on a record that
        // is still waiting to be inserted.
        for (Record *record : std::as_const(keyed))
            record->m_pk = 0;
        throw;
    }

    for (auto &s : m_states) {
        s->deleteAllPending = false;
        for (Record *record : std::as_const(s->pendingInserts)) {
            record->m_pendingInsert = false;
            s->live.insert(record->m_pk, record);
        }
        s->pendingInserts.clear();
        s->dirtyCount = 0;
        s->deleteCount = 0;
    }
    for (Record *record : std::as_const(m_dirty)) {
        record->m_dirtyMask = 0;
        record->m_inDirtyList = false;
    }
    m_dirty.clear();
    for (Record *record : std::as_const(m_pendingDeletes)) {
        record->m_pendingDelete = false;
        state(record->entity()).live.remove(record->m_pk);
    }
    m_pendingDeletes.clear();
    m_autosave.stop();
    // After failures autosave() starts the timer with longer waits, which also replaces its
    // interval; the normal one is put back here.
    m_autosave.setInterval(m_autosaveInterval);
    m_autosaveRetryMs = 0;
    if (m_autosaveFailure) {
        m_autosaveFailure.reset();
        logInfo(LogCategory::Store, QStringLiteral("saving works again"));
    }
    // Past this many saves without a pause, the journal is folded back anyway.
    if (++m_savesSinceCheckpoint >= 4000)
        checkpoint();
    else
        m_checkpoint.start();
    changed();
    Q_EMIT saved();
}

// Moves committed pages from the journal into the database file. A failure is only logged, since
// the data is already committed in the journal and a later save schedules another try.
void Store::checkpoint()
{
    m_checkpoint.stop();
    m_savesSinceCheckpoint = 0;
    QSqlQuery query(m_db);
    if (!query.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)")))
        logError(LogCategory::Store, QStringLiteral("checkpoint failed — %{private}s"),
                 {sqliteText(query.lastError())});
}

// Called after each change to the queues. The timer is started only if it is idle, so a steady
// stream of edits cannot keep pushing the save back. The signal goes out only when the answer of
// hasChanges() flips, not for each edit.
void Store::changed()
{
    const bool now = hasChanges();
    if (now && !m_autosave.isActive())
        m_autosave.start();
    if (now != m_hadChanges) {
        m_hadChanges = now;
        Q_EMIT hasChangesChanged();
    }
}

// Catches the error from save(), as a timer has no caller to take it; the queues are intact and
// the timer is started again for another attempt.
void Store::autosave()
{
    if (!hasChanges())
        return;
    try {
        save();
    } catch (const StoreError &error) {
        // A full disk or a read-only medium fails the same way every time:
        // back off, and say so once rather than every second.
        if (m_autosaveFailure != error.description()) {
            m_autosaveFailure = error.description();
            logError(LogCategory::Store, QStringLiteral("automatic save failed — %{private}s"), {error.description()});
        }
        // With an interval of 1000 the waits after successive failures are 1000, 2000, 4000 and so
        // on, up to kMaxAutosaveRetryMs. Edits made meanwhile do not shorten the wait, since
        // changed() leaves a running timer alone.
        m_autosaveRetryMs =
            m_autosaveRetryMs == 0 ? m_autosaveInterval : std::min(2 * m_autosaveRetryMs, kMaxAutosaveRetryMs);
        // The larger of the two is used, so a retry does not come sooner than a normal autosave
        // would, even when the interval is above the maximum retry wait.
        m_autosave.start(std::max(m_autosaveRetryMs, m_autosaveInterval));
    }
}

} // namespace vantorel
