// The object store (identity, fetch, save, cascade, unique fields, live
// queries, autosave, opening failures, crash safety), the four record types
// and ChatStore.
//
// The binary also serves as its own child process: "--crash-writer",
// "--hold-lock" and "--quit-after-edit" run the helpers at the end of the file.
#include "conversation/chat_message.h"
#include "conversation/chat_store.h"
#include "conversation/chat_thread.h"
#include "platform/clock.h"
#include "platform/log/log.h"
#include "model/app_schema.h"
#include "platform/store/record_list_model.h"
#include "platform/store/store.h"
#include "routines/routine.h"
#include "routines/routine_run.h"
#include "support/test_support.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <QElapsedTimer>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace vantorel;

namespace {

// A plain SQLite connection to a store file, for looking behind the store.
class RawDb {
public:
    explicit RawDb(const QString &path, bool foreignKeys = true)
        : m_name(QStringLiteral("raw-%1").arg(++s_counter))
    {
        auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        if (!db.open())
            qFatal("raw open failed");
        if (foreignKeys)
            exec(QStringLiteral("PRAGMA foreign_keys = ON"));
    }
    ~RawDb() { QSqlDatabase::removeDatabase(m_name); }
    bool exec(const QString &sql, QString *error = nullptr)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        const bool ok = query.exec(sql);
        if (!ok && error)
            *error = query.lastError().databaseText();
        return ok;
    }
    QVariant scalar(const QString &sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        if (!query.exec(sql) || !query.next())
            return QVariant();
        return query.value(0);
    }
    void close() { QSqlDatabase::database(m_name, false).close(); }

private:
    static inline int s_counter = 0;
    QString m_name;
};

Routine *makeRoutine(const QString &name, bool enabled = true, const QString &project = QStringLiteral("p1"),
                     const QDateTime &createdAt = QDateTime::currentDateTime())
{
    return new Routine(name, QStringLiteral("daily"), 9, 0, 2, QStringLiteral("morningBrief"), QString(), project,
                       enabled, createdAt);
}

QStringList names(const QList<Routine *> &routines)
{
    QStringList out;
    for (const Routine *r : routines)
        out << r->name();
    return out;
}

// The growing answer the crash writer saves at step i; its prefix names the step.
QString streamedText(int step)
{
    const int length = qMin(8192, 32 + step * 13);
    QString text = QStringLiteral("#%1#").arg(step);
    const QChar fill = QChar(u'a' + step % 26);
    text += QString(length - text.size(), fill);
    return text;
}

// The moment a test sets; each read of the clock returns it unchanged.
struct FixedClock : Clock {
    QDateTime moment = QDateTime::fromMSecsSinceEpoch(1'750'000'000'123);
    FixedClock()
        : Clock([this] { return moment; })
    {
    }
    void advance(qint64 ms) { moment = moment.addMSecs(ms); }
};

} // namespace

class TestStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    // Opening
    void createsFileWithSchemaInDataDir();
    void openFailures_data();
    void openFailures();
    void fileInUseByAnotherProgram();
    void storeIsPrivateToTheUser();

    // Records and the context
    void identityAndPendingChangesInFetch_data();
    void identityAndPendingChangesInFetch();
    void fetchReportsUnknownFieldsAndInjectedFailures();
    void recordsNotifyPerFieldOnlyOnChange();
    void fieldsRoundTripExactly();
    void uniqueFieldsAndCascadeAreInTheSchema();
    void cascadeDeleteInMemoryAndInFile();
    void removeAllReachesRowsNeverLoaded();
    void failedSaveKeepsChangesPending();
    void failedTransactionRollsBackKeys();
    void duplicateUniqueInsertMergesIntoStoredRecord();
    void writesToDeletedRecordsComeToNothing();
    void liveQueryFollowsInsertChangeDelete();
    void autosaveWritesDirectEdits();
    void failingAutosaveBacksOffAndReportsOnce();
    void quittingSavesPendingChanges();

    // ChatStore
    void switchThreadNeedsContextAndProject_data();
    void switchThreadNeedsContextAndProject();
    void switchingBackAndForthReusesThreads();
    void beginTurnRecordsQuestionAndEmptyAnswer();
    void beginTurnWithoutThreadChangesNothing();
    void messagesAreOrderedByCreation();
    void clearThreadKeepsThreadAndLogs();
    void clearAllHistoryReleasesThreadsEverywhere();
    void clearAllHistoryReportsSaveFailure();
    void failedThreadFetchNeverDuplicatesThread();
    void reopenShowsEverythingPersisted();

    // Crash safety
    void killedWriterLeavesIntactStore();

private:
    QString freshPath() { return m_dir->filePath(QStringLiteral("store%1.sqlite").arg(++m_counter)); }
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_counter = 0;
};

void TestStore::init() { m_dir = std::make_unique<QTemporaryDir>(); }

void TestStore::cleanup()
{
    setLogSink(nullptr);
    m_dir.reset();
}

// ---------------------------------------------------------------- opening

void TestStore::createsFileWithSchemaInDataDir()
{
    test::IsolatedHome home;
    const QString expected = home.path() + QStringLiteral("/data/Vantorel/store.sqlite");
    QCOMPARE(Store::defaultPath(), expected);
    {
        auto store = openModelStore();
        QCOMPARE(store->path(), expected);
        // Held exclusively while open.
        RawDb other(expected, false);
        QVERIFY(!other.scalar(QStringLiteral("SELECT count(*) FROM ChatThread")).isValid());
    }
    RawDb raw(expected, false);
    QCOMPARE(raw.scalar(QStringLiteral("PRAGMA user_version")).toInt(), 1);
    QCOMPARE(raw.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                                       "type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"))
                 .toString(),
             QStringLiteral("ChatMessage,ChatThread,Routine,RoutineRun"));
    raw.close();
    // Reopening an up-to-date file migrates nothing and succeeds.
    QVERIFY(openModelStore(expected));
}

void TestStore::openFailures_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not a database") << "junk" << "is not a database";
    QTest::newRow("newer schema") << "newer"
                                  << "was written by a newer version of Vantorel (schema version 7; this version "
                                     "reads up to 1)";
    QTest::newRow("another program's database") << "foreign" << "is not a Vantorel store";
    QTest::newRow("folder cannot be made") << "blocked-folder" << "could not be created";
}

void TestStore::openFailures()
{
    QFETCH(QString, setup);
    QFETCH(QString, reason);
    QString path = freshPath();
    if (setup == QLatin1String("junk")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    } else if (setup == QLatin1String("newer")) {
        { auto store = openModelStore(path); }
        RawDb raw(path);
        QVERIFY(raw.exec(QStringLiteral("PRAGMA user_version = 7")));
    } else if (setup == QLatin1String("foreign")) {
        RawDb raw(path);
        QVERIFY(raw.exec(QStringLiteral("CREATE TABLE notes (body TEXT)")));
    } else if (setup == QLatin1String("blocked-folder")) {
        QFile file(m_dir->filePath(QStringLiteral("plainfile")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        path = file.fileName() + QStringLiteral("/store.sqlite");
    }
    try {
        openModelStore(path);
        QFAIL("opened");
    } catch (const StoreError &error) {
        QVERIFY2(error.description().startsWith(path), qPrintable(error.description()));
        QVERIFY2(error.description().contains(reason), qPrintable(error.description()));
    }
}

void TestStore::fileInUseByAnotherProgram()
{
    const QString path = freshPath();
    { auto created = openModelStore(path); }

    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-lock"), path});
    QVERIFY(holder.waitForReadyRead(20'000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
    try {
        openModelStore(path);
        QFAIL("opened while another program held the file");
    } catch (const StoreError &error) {
        QCOMPARE(error.description(), path + QStringLiteral(" is in use by another program (database is locked)"));
    }
    holder.kill();
    holder.waitForFinished();

    // A program that lets go within the wait (a command line reading the
    // store as the tray starts) is waited for.
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-lock"), path, QStringLiteral("500")});
    QVERIFY(holder.waitForReadyRead(20'000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
    QVERIFY(openModelStore(path, std::chrono::seconds(20)));
    QVERIFY(holder.waitForFinished(20'000));

    // A second store in this process is another user of the file as well.
    auto first = openModelStore(path);
    QVERIFY_THROWS_EXCEPTION(StoreError, openModelStore(path));
    first.reset();
    QVERIFY(openModelStore(path));
}

void TestStore::storeIsPrivateToTheUser()
{
    const mode_t previous = ::umask(022);
    const QString folder = m_dir->filePath(QStringLiteral("data/Vantorel"));
    const QString path = folder + QStringLiteral("/store.sqlite");
    const auto mode = [](const QString &file) {
        struct stat info {};
        return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    {
        auto store = openModelStore(path);
        store->insert(makeRoutine(QStringLiteral("r")));
        store->save();
        QCOMPARE(mode(folder), 0700);
        QCOMPARE(mode(path), 0600);
        QCOMPARE(mode(path + QStringLiteral("-wal")), 0600);
    }
    // Files left readable by an earlier version are closed up at the next start.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                      QFile::ExeOther);
    QVERIFY(openModelStore(path));
    QCOMPARE(mode(folder), 0700);
    QCOMPARE(mode(path), 0600);
    ::umask(previous);
}

// ---------------------------------------------------------- records, context

void TestStore::identityAndPendingChangesInFetch_data()
{
    QTest::addColumn<bool>("saveFirst");
    QTest::newRow("saved") << true;
    QTest::newRow("pending") << false;
}

void TestStore::identityAndPendingChangesInFetch()
{
    QFETCH(bool, saveFirst);
    FixedClock clock;
    auto store = openModelStore(freshPath());
    // Created one second apart: c, a, d, b.
    QList<Routine *> made;
    for (const auto &[name, enabled] : {std::pair{"c", true}, {"a", false}, {"d", true}, {"b", true}}) {
        made << makeRoutine(QLatin1String(name), enabled, QStringLiteral("p1"), clock.now());
        store->insert(made.last());
        clock.advance(1000);
    }
    if (saveFirst)
        store->save();

    auto fetch = [&](const FetchDescriptor &d) { return names(store->fetch<Routine>(d)); };
    QCOMPARE(fetch(FetchDescriptor().sortBy(QStringLiteral("name"))), QStringList({"a", "b", "c", "d"}));
    QCOMPARE(fetch(FetchDescriptor().sortBy(QStringLiteral("createdAt"), SortOrder::Descending)),
             QStringList({"b", "d", "a", "c"}));
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("isEnabled"), true).sortBy(QStringLiteral("name"))),
             QStringList({"b", "c", "d"}));
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("isEnabled"), true).sortBy(QStringLiteral("name")).limit(1)),
             QStringList({"b"}));
    // By identifier, given as a UUID or as its text in either case.
    const QUuid id = made[2]->id();
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("id"), id)), QStringList({"d"}));
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("id"), id.toString(QUuid::WithoutBraces))),
             QStringList({"d"}));

    // One object per record: two fetches give the same objects.
    const auto first = store->fetch<Routine>(FetchDescriptor().where(QStringLiteral("name"), QStringLiteral("a")));
    const auto again = store->fetch<Routine>(FetchDescriptor().where(QStringLiteral("name"), QStringLiteral("a")));
    QCOMPARE(first.size(), 1);
    QCOMPARE(first.first(), again.first());
    QCOMPARE(first.first(), made[1]);

    // Unsaved changes are seen at once: a new record, a deleted one, changed values.
    auto *e = makeRoutine(QStringLiteral("e"));
    store->insert(e);
    store->remove(made[0]);
    made[1]->setIsEnabled(true);
    made[3]->setName(QStringLiteral("z"));
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("isEnabled"), true).sortBy(QStringLiteral("name"))),
             QStringList({"a", "d", "e", "z"}));
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("name"), QStringLiteral("b"))), QStringList());
    QCOMPARE(fetch(FetchDescriptor().sortBy(QStringLiteral("name")).limit(2)), QStringList({"a", "d"}));
    store->save();
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("isEnabled"), true).sortBy(QStringLiteral("name"))),
             QStringList({"a", "d", "e", "z"}));
}

void TestStore::fetchReportsUnknownFieldsAndInjectedFailures()
{
    auto store = openModelStore(freshPath());
    QVERIFY_THROWS_EXCEPTION(StoreError, store->fetch<Routine>(FetchDescriptor().where(QStringLiteral("colour"), 1)));
    store->setFaultHook([](Store::Operation op) -> std::optional<QString> {
        if (op == Store::Operation::Fetch)
            return QStringLiteral("disk unreadable");
        return std::nullopt;
    });
    try {
        store->fetch<ChatThread>();
        QFAIL("fetch succeeded");
    } catch (const StoreError &error) {
        QVERIFY(error.description().contains(QLatin1String("disk unreadable")));
        QVERIFY(error.description().startsWith(store->path()));
    }
}

void TestStore::recordsNotifyPerFieldOnlyOnChange()
{
    auto store = openModelStore(freshPath());
    auto *routine = makeRoutine(QStringLiteral("r"));
    store->insert(routine);
    store->save();
    QSignalSpy name(routine, &Routine::nameChanged);
    QSignalSpy enabled(routine, &Routine::isEnabledChanged);
    QSignalSpy lastRun(routine, &Routine::lastRunAtChanged);
    QSignalSpy runs(routine, &Routine::runsChanged);
    QSignalSpy changed(store.get(), &Store::recordChanged);

    routine->setName(QStringLiteral("r"));
    routine->setIsEnabled(true);
    QCOMPARE(name.size() + enabled.size() + changed.size(), 0);
    QVERIFY(!store->hasChanges());

    routine->setName(QStringLiteral("renamed"));
    routine->setProperty("isEnabled", false); // as a view's switch does
    routine->setLastRunAt(QDateTime::currentDateTime());
    routine->setLastRunAt(std::nullopt);
    QCOMPARE(name.size(), 1);
    QCOMPARE(enabled.size(), 1);
    QCOMPARE(lastRun.size(), 2);
    QCOMPARE(changed.size(), 4);
    QVERIFY(store->hasChanges());

    QCOMPARE(routine->runs().size(), 0);
    auto *run = new RoutineRun(QDateTime::currentDateTime());
    run->setRoutine(routine); // joins the routine's store
    QCOMPARE(run->store(), store.get());
    QCOMPARE(runs.size(), 1);
    QCOMPARE(routine->runs(), QList<RoutineRun *>({run}));
}

void TestStore::fieldsRoundTripExactly()
{
    const QString path = freshPath();
    const QDateTime started = QDateTime::fromMSecsSinceEpoch(1'700'000'000'987);
    const QString text = QStringLiteral("Ünïcode — 3–5 bullets, emoji \U0001F600, quote ' and \"");
    QUuid routineId, runId, messageId;
    {
        auto store = openModelStore(path);
        auto *routine = new Routine(QStringLiteral("  spaced  "), QStringLiteral("weekly"), 23, 59, 7,
                                    QStringLiteral("custom"), text, QStringLiteral("proj"), false, QDateTime::currentDateTime());
        routine->setLastRunAt(started.addMSecs(1));
        store->insert(routine);
        auto *done = new RoutineRun(started);
        done->setRoutine(routine);
        done->setContent(text);
        done->setFinishedAt(started.addMSecs(999));
        auto *failed = new RoutineRun(started.addMSecs(5));
        failed->setRoutine(routine);
        failed->setErrorText(QString());
        auto *thread = new ChatThread(QStringLiteral("proj"), QDateTime::currentDateTime());
        auto *message = new ChatMessage(ChatMessage::Role::Assistant, text, thread, QDateTime::currentDateTime());
        store->insert(thread); // brings its new message along
        routineId = routine->id();
        runId = done->id();
        messageId = message->id();
        store->save();
    }
    {
        RawDb raw(path);
        QCOMPARE(raw.scalar(QStringLiteral("SELECT role FROM ChatMessage")).toString(), QStringLiteral("assistant"));
        QCOMPARE(raw.scalar(QStringLiteral("SELECT id FROM Routine")).toString(),
                 routineId.toString(QUuid::WithoutBraces).toUpper());
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO ChatMessage (id, role, content, createdAt, thread) SELECT id, "
                                        "'robot', 'odd', createdAt + 1, thread FROM ChatMessage")));
    }
    auto store = openModelStore(path);
    const auto routines = store->fetch<Routine>();
    QCOMPARE(routines.size(), 1);
    Routine *routine = routines.first();
    QCOMPARE(routine->id(), routineId);
    QCOMPARE(routine->name(), QStringLiteral("  spaced  "));
    QCOMPARE(routine->cadenceRaw(), QStringLiteral("weekly"));
    QCOMPARE(routine->hour(), 23);
    QCOMPARE(routine->minute(), 59);
    QCOMPARE(routine->weekday(), 7);
    QCOMPARE(routine->presetRaw(), QStringLiteral("custom"));
    QCOMPARE(routine->customPrompt(), text);
    QCOMPARE(routine->isEnabled(), false);
    QCOMPARE(routine->lastRunAt()->toMSecsSinceEpoch(), started.toMSecsSinceEpoch() + 1);

    const auto runs = store->fetch<RoutineRun>(FetchDescriptor().sortBy(QStringLiteral("startedAt")));
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs[0]->id(), runId);
    QCOMPARE(runs[0]->startedAt().toMSecsSinceEpoch(), started.toMSecsSinceEpoch());
    QCOMPARE(runs[0]->finishedAt()->toMSecsSinceEpoch(), started.toMSecsSinceEpoch() + 999);
    QCOMPARE(runs[0]->content(), text);
    QVERIFY(!runs[0]->errorText().has_value());
    QCOMPARE(runs[0]->routine(), routine);
    QVERIFY(!runs[1]->finishedAt().has_value());
    QCOMPARE(runs[1]->errorText(), std::optional<QString>(QString())); // present but empty
    QVERIFY(!runs[1]->errorTextValue().isNull() && runs[1]->errorTextValue().isValid());
    QVERIFY(!runs[1]->finishedAtValue().isValid());
    QCOMPARE(routine->runs().size(), 2);

    const auto messages = store->fetch<ChatMessage>(FetchDescriptor().sortBy(QStringLiteral("createdAt")));
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[1]->role(), ChatMessage::Role::User); // an unrecognised raw value reads as the first case
    QCOMPARE(messages[0]->id(), messageId);
    QCOMPARE(messages[0]->role(), ChatMessage::Role::Assistant);
    QCOMPARE(messages[0]->content(), text);
    QCOMPARE(messages[0]->thread()->projectID(), QStringLiteral("proj"));
}

void TestStore::uniqueFieldsAndCascadeAreInTheSchema()
{
    const QString path = freshPath();
    {
        auto store = openModelStore(path);
        auto *thread = new ChatThread(QStringLiteral("p"), QDateTime::currentDateTime());
        store->insert(thread);
        new ChatMessage(ChatMessage::Role::User, QStringLiteral("q"), thread, QDateTime::currentDateTime());
        auto *routine = makeRoutine(QStringLiteral("r"));
        store->insert(routine);
        (new RoutineRun(QDateTime::currentDateTime()))->setRoutine(routine);
        store->save();
    }
    RawDb raw(path);
    QString error;
    QVERIFY(!raw.exec(QStringLiteral("INSERT INTO ChatThread (projectID, createdAt, updatedAt) VALUES ('p', 0, 0)"),
                      &error));
    QVERIFY2(error.contains(QLatin1String("UNIQUE")), qPrintable(error));
    QVERIFY(!raw.exec(QStringLiteral("INSERT INTO Routine SELECT NULL, id, name, cadenceRaw, hour, minute, weekday, "
                                     "presetRaw, customPrompt, projectID, isEnabled, lastRunAt, createdAt FROM Routine"),
                      &error));
    QVERIFY(!raw.exec(QStringLiteral("INSERT INTO RoutineRun SELECT NULL, id, startedAt, finishedAt, content, "
                                     "errorText, routine FROM RoutineRun"),
                      &error));
    // Messages may share an id (not declared unique).
    QVERIFY(raw.exec(QStringLiteral("INSERT INTO ChatMessage SELECT NULL, id, role, content, createdAt, thread FROM "
                                    "ChatMessage")));
    QVERIFY(raw.exec(QStringLiteral("DELETE FROM ChatThread")));
    QVERIFY(raw.exec(QStringLiteral("DELETE FROM Routine")));
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatMessage")).toInt(), 0);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM RoutineRun")).toInt(), 0);
}

void TestStore::cascadeDeleteInMemoryAndInFile()
{
    const QString path = freshPath();
    auto store = openModelStore(path);
    auto *keep = makeRoutine(QStringLiteral("keep"));
    auto *drop = makeRoutine(QStringLiteral("drop"));
    store->insert(keep);
    store->insert(drop);
    QList<RoutineRun *> keptRuns, droppedRuns;
    for (int i = 0; i < 3; ++i) {
        keptRuns << new RoutineRun(QDateTime::currentDateTime());
        keptRuns.last()->setRoutine(keep);
        droppedRuns << new RoutineRun(QDateTime::currentDateTime());
        droppedRuns.last()->setRoutine(drop);
    }
    store->save();

    // Deleting a run leaves its routine and the routine's other runs.
    store->remove(keptRuns[0]);
    QVERIFY(!keep->isDeleted());
    QCOMPARE(keep->runs(), QList<RoutineRun *>({keptRuns[1], keptRuns[2]}));
    // Deleting a routine deletes its runs.
    QSignalSpy removed(store.get(), &Store::recordRemoved);
    store->remove(drop);
    QCOMPARE(removed.size(), 4);
    for (RoutineRun *run : droppedRuns)
        QVERIFY(run->isDeleted());
    QCOMPARE(store->fetch<RoutineRun>().size(), 2);
    store->save();
    store.reset();

    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Routine")).toInt(), 1);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM RoutineRun")).toInt(), 2);
}

void TestStore::removeAllReachesRowsNeverLoaded()
{
    const QString path = freshPath();
    {
        auto store = openModelStore(path);
        for (const char *project : {"a", "b", "c"}) {
            auto *thread = new ChatThread(QLatin1String(project), QDateTime::currentDateTime());
            store->insert(thread);
            new ChatMessage(ChatMessage::Role::User, QStringLiteral("q"), thread, QDateTime::currentDateTime());
        }
        store->insert(makeRoutine(QStringLiteral("r")));
        store->save();
    }
    auto store = openModelStore(path);
    // Only one thread is in memory; the others' rows have never been read.
    auto *loaded = store->fetch<ChatThread>(FetchDescriptor().where(QStringLiteral("projectID"), QStringLiteral("a")))
                       .first();
    store->removeAll<ChatThread>();
    QVERIFY(loaded->isDeleted());
    auto *fresh = new ChatThread(QStringLiteral("a"), QDateTime::currentDateTime()); // recreated after the deletion
    store->insert(fresh);
    QCOMPARE(store->fetch<ChatThread>(), QList<ChatThread *>({fresh}));
    QCOMPARE(store->fetch<ChatMessage>().size(), 0); // owned by deleted threads
    store->save();
    QCOMPARE(store->fetch<ChatThread>(), QList<ChatThread *>({fresh}));
    QCOMPARE(store->fetch<Routine>().size(), 1);
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(projectID) FROM ChatThread")).toString(),
             QStringLiteral("a"));
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatMessage")).toInt(), 0);
}

void TestStore::failedSaveKeepsChangesPending()
{
    const QString path = freshPath();
    auto store = openModelStore(path);
    store->setAutosaveInterval(3'600'000);
    bool failing = true;
    store->setFaultHook([&](Store::Operation op) -> std::optional<QString> {
        if (op == Store::Operation::Save && failing)
            return QStringLiteral("disk full");
        return std::nullopt;
    });
    auto *routine = makeRoutine(QStringLiteral("r"));
    store->insert(routine);
    try {
        store->save();
        QFAIL("save succeeded");
    } catch (const StoreError &error) {
        QCOMPARE(error.description(), path + QStringLiteral(" cannot be saved (disk full)"));
    }
    QVERIFY(store->hasChanges());
    routine->setName(QStringLiteral("renamed while failing"));
    failing = false;
    store->save();
    QVERIFY(!store->hasChanges());
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT name FROM Routine")).toString(), QStringLiteral("renamed while failing"));
}

void TestStore::failedTransactionRollsBackKeys()
{
    // A trigger refuses one content value: the save fails after its inserts
    // have run inside the transaction.
    const QString path = freshPath();
    { auto created = openModelStore(path); }
    {
        RawDb raw(path);
        QVERIFY(raw.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON ChatMessage WHEN NEW.content = "
                                        "'poison' BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")));
    }
    auto store = openModelStore(path);
    auto *thread = new ChatThread(QStringLiteral("p"), QDateTime::currentDateTime());
    store->insert(thread);
    auto *message = new ChatMessage(ChatMessage::Role::User, QStringLiteral("ok"), thread, QDateTime::currentDateTime());
    store->save();
    auto *other = new ChatThread(QStringLiteral("q"), QDateTime::currentDateTime());
    store->insert(other);
    message->setContent(QStringLiteral("poison"));
    try {
        store->save();
        QFAIL("save succeeded");
    } catch (const StoreError &error) {
        QVERIFY2(error.description().contains(QLatin1String("refused by trigger")), qPrintable(error.description()));
    }
    QCOMPARE(other->storeId(), 0);
    QVERIFY(other->hasChanges());
    message->setContent(QStringLiteral("fine"));
    store->save();
    QVERIFY(other->storeId() != 0);
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatThread")).toInt(), 2);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT content FROM ChatMessage")).toString(), QStringLiteral("fine"));
}

void TestStore::duplicateUniqueInsertMergesIntoStoredRecord()
{
    const QString path = freshPath();
    auto store = openModelStore(path);
    auto *stored = new ChatThread(QStringLiteral("p"), QDateTime::currentDateTime());
    store->insert(stored);
    new ChatMessage(ChatMessage::Role::User, QStringLiteral("old"), stored, QDateTime::currentDateTime());
    store->save();

    // Two new threads for the same project, with a message on one of them.
    auto *duplicate = new ChatThread(QStringLiteral("p"), QDateTime::currentDateTime());
    auto *another = new ChatThread(QStringLiteral("p"), QDateTime::currentDateTime());
    store->insert(duplicate);
    store->insert(another);
    auto *message = new ChatMessage(ChatMessage::Role::User, QStringLiteral("new"), duplicate, QDateTime::currentDateTime());
    store->save();

    QVERIFY(duplicate->isDeleted() && another->isDeleted());
    QCOMPARE(duplicate->mergedInto(), stored);
    QCOMPARE(another->mergedInto(), stored);
    QCOMPARE(message->thread(), stored);
    QCOMPARE(stored->messages().size(), 2);
    QVERIFY(!store->hasChanges());
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatThread")).toInt(), 1);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatMessage WHERE thread IS NOT NULL")).toInt(), 2);
}

void TestStore::writesToDeletedRecordsComeToNothing()
{
    auto store = openModelStore(freshPath());
    auto *routine = makeRoutine(QStringLiteral("r"));
    store->insert(routine);
    auto *run = new RoutineRun(QDateTime::currentDateTime());
    run->setRoutine(routine);
    store->save();
    store->remove(routine);
    store->save();
    QVERIFY(run->isDeleted());
    // The run pipeline finishing after its routine was deleted.
    run->setContent(QStringLiteral("late reply"));
    run->setFinishedAt(QDateTime::currentDateTime());
    QVERIFY(!store->hasChanges());
    store->save();
    // A new run attached to the deleted routine is deleted with it.
    auto *late = new RoutineRun(QDateTime::currentDateTime());
    store->insert(late);
    late->setRoutine(routine);
    QVERIFY(late->isDeleted());
    store->save();
    QCOMPARE(store->fetch<RoutineRun>().size(), 0);
}

void TestStore::liveQueryFollowsInsertChangeDelete()
{
    FixedClock clock;
    auto store = openModelStore(freshPath());
    auto *older = makeRoutine(QStringLiteral("b"), true, QStringLiteral("p1"), clock.now());
    store->insert(older);
    store->save();
    clock.advance(10);

    RecordListModel byNewest(store.get(), Routine::entityDescriptor(), QStringLiteral("createdAt"),
                             SortOrder::Descending);
    RecordListModel byName(store.get(), Routine::entityDescriptor(), QStringLiteral("name"));
    QAbstractItemModelTester tester1(&byNewest, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester tester2(&byName, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(byNewest.roleNames().value(RecordListModel::FirstFieldRole + int(Routine::NameField)), QByteArray("name"));

    auto *newer = makeRoutine(QStringLiteral("a"), true, QStringLiteral("p1"), clock.now());
    store->insert(newer);
    QCOMPARE(byNewest.records(), QList<Record *>({newer, older}));
    QCOMPARE(byName.records(), QList<Record *>({newer, older}));

    QSignalSpy changed(&byNewest, &QAbstractItemModel::dataChanged);
    newer->setName(QStringLiteral("c")); // moves in the name order
    QCOMPARE(byName.records(), QList<Record *>({older, newer}));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(byNewest.data(byNewest.index(0), RecordListModel::FirstFieldRole + int(Routine::NameField)).toString(),
             QStringLiteral("c"));
    QCOMPARE(byNewest.data(byNewest.index(0), RecordListModel::RecordRole).value<QObject *>(), newer);

    store->save();
    store->remove(older);
    QCOMPARE(byNewest.records(), QList<Record *>({newer}));
    QCOMPARE(byName.count(), 1);
    store->removeAll<Routine>();
    QCOMPARE(byNewest.count(), 0);
}

void TestStore::autosaveWritesDirectEdits()
{
    const QString path = freshPath();
    auto store = openModelStore(path);
    store->setAutosaveInterval(10);
    auto *routine = makeRoutine(QStringLiteral("r"), false);
    store->insert(routine);
    QTRY_VERIFY(!store->hasChanges());
    routine->setProperty("isEnabled", true); // the row's switch; nobody calls save
    QVERIFY(store->hasChanges());
    QTRY_VERIFY(!store->hasChanges());
    {
        // The file is ours alone while open: look through the store itself after closing.
        store.reset();
        RawDb raw(path);
        QCOMPARE(raw.scalar(QStringLiteral("SELECT isEnabled FROM Routine")).toInt(), 1);
    }
}

void TestStore::failingAutosaveBacksOffAndReportsOnce()
{
    auto store = openModelStore(freshPath());
    const int interval = 5;
    store->setAutosaveInterval(interval);
    QList<LogRecord> logs;
    setLogSink([&](const LogRecord &r) {
        if (r.category == LogCategory::Store)
            logs.append(r);
    });
    QString failure = QStringLiteral("database or disk is full");
    QElapsedTimer clock;
    clock.start();
    QList<qint64> attempts;
    store->setFaultHook([&](Store::Operation op) -> std::optional<QString> {
        if (op != Store::Operation::Save)
            return std::nullopt;
        attempts << clock.elapsed();
        return failure.isEmpty() ? std::nullopt : std::optional<QString>(failure);
    });
    // The store outlives this test's locals: its last save must not reach them.
    const auto unhook = qScopeGuard([&] {
        store->setFaultHook({});
        setLogSink(nullptr);
    });
    store->insert(makeRoutine(QStringLiteral("r")));
    QTRY_VERIFY_WITH_TIMEOUT(attempts.size() >= 6, 20'000);
    // Each retry waits twice as long as the one before (timers fire late, never
    // much early).
    for (qsizetype i = 2; i < attempts.size(); ++i) {
        const qint64 expected = interval << (i - 1);
        QVERIFY2(attempts[i] - attempts[i - 1] >= expected * 9 / 10,
                 qPrintable(QStringLiteral("retry %1 after %2 ms").arg(i).arg(attempts[i] - attempts[i - 1])));
    }
    QCOMPARE(logs.size(), 1);
    QCOMPARE(logs.at(0).message, QStringLiteral("automatic save failed — <private>"));

    // Another failure is reported once more; success says so and ends the back-off.
    failure = QStringLiteral("disk I/O error");
    const qsizetype before = attempts.size();
    QTRY_VERIFY_WITH_TIMEOUT(attempts.size() > before, 20'000);
    QCOMPARE(logs.size(), 2);
    failure.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!store->hasChanges(), 20'000);
    QCOMPARE(logs.size(), 3);
    QCOMPARE(logs.at(2).message, QStringLiteral("saving works again"));
    store->fetch<Routine>().first()->setName(QStringLiteral("renamed"));
    QVERIFY(store->autosaveRemaining() <= interval);
    setLogSink(nullptr);
}

void TestStore::quittingSavesPendingChanges()
{
    // The child edits, quits the event loop and ends without running any
    // destructor: only the save on quitting can have written the edit.
    const QString path = freshPath();
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--quit-after-edit"), path});
    QVERIFY(child.waitForFinished(30'000));
    QCOMPARE(child.exitCode(), 0);
    auto store = openModelStore(path);
    QCOMPARE(names(store->fetch<Routine>()), QStringList({"edited before quitting"}));
}

// ----------------------------------------------------------------- ChatStore

void TestStore::switchThreadNeedsContextAndProject_data()
{
    QTest::addColumn<bool>("withContext");
    QTest::addColumn<QString>("projectID");
    QTest::newRow("no context") << false << "p1";
    QTest::newRow("empty project") << true << "";
}

void TestStore::switchThreadNeedsContextAndProject()
{
    QFETCH(bool, withContext);
    QFETCH(QString, projectID);
    auto store = openModelStore(freshPath());
    ChatStore chat;
    if (withContext)
        chat.setContext(store.get());
    QSignalSpy active(&chat, &ChatStore::activeProjectIDChanged);
    chat.switchThread(projectID);
    QCOMPARE(active.size(), 0);
    QVERIFY(!chat.activeProjectID().has_value());
    QVERIFY(!chat.thread());
    QVERIFY(chat.messages().isEmpty());
    QCOMPARE(store->fetch<ChatThread>().size(), 0);

    // With a thread active, an empty selection keeps it.
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    ChatThread *thread = chat.thread();
    chat.switchThread(QString());
    QCOMPARE(chat.thread(), thread);
    QCOMPARE(chat.activeProjectIDText(), QStringLiteral("p1"));
}

void TestStore::switchingBackAndForthReusesThreads()
{
    const QString path = freshPath();
    auto store = openModelStore(path);
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    ChatThread *first = chat.thread();
    QVERIFY(first);
    QCOMPARE(first->projectID(), QStringLiteral("p1"));
    QVERIFY(first->storeId() != 0); // created and saved
    chat.beginTurn(QStringLiteral("hello"));

    chat.switchThread(QStringLiteral("p2"));
    QVERIFY(chat.thread() != first);
    QVERIFY(chat.messages().isEmpty());
    chat.switchThread(QStringLiteral("p1"));
    QCOMPARE(chat.thread(), first);
    QCOMPARE(chat.messages().size(), 2);
    QCOMPARE(chat.messages().first()->content(), QStringLiteral("hello"));
    chat.switchThread(QStringLiteral("p1"));
    QCOMPARE(store->fetch<ChatThread>().size(), 2);

    // A second popover on the same context finds the same thread, and a turn
    // recorded there shows in the first one too.
    ChatStore other;
    other.setContext(store.get());
    other.switchThread(QStringLiteral("p1"));
    QCOMPARE(other.thread(), first);
    other.beginTurn(QStringLiteral("from the other popover"));
    QCOMPARE(chat.messages().size(), 4);
    QCOMPARE(chat.messages()[2]->content(), QStringLiteral("from the other popover"));

    // Closing the store takes its records: nothing of them is kept.
    RecordListModel model(store.get(), ChatThread::entityDescriptor(), QStringLiteral("projectID"));
    QCOMPARE(model.count(), 2);
    store.reset();
    QVERIFY(!chat.thread() && chat.messages().isEmpty() && !chat.context());
    QCOMPARE(model.count(), 0);
}

void TestStore::beginTurnRecordsQuestionAndEmptyAnswer()
{
    FixedClock clock;
    auto store = openModelStore(freshPath());
    ChatStore chat(clock);
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    const QDateTime before = chat.thread()->updatedAt();
    QCOMPARE(chat.thread()->createdAt(), before);
    clock.advance(250);

    QSignalSpy published(&chat, &ChatStore::messagesChanged);
    ChatMessage *answer = chat.beginTurn(QStringLiteral("How is my brand doing?"));
    QVERIFY(answer);
    QCOMPARE(published.size(), 1);
    QCOMPARE(chat.messages().size(), 2);
    QCOMPARE(chat.messages()[0]->role(), ChatMessage::Role::User);
    QCOMPARE(chat.messages()[0]->content(), QStringLiteral("How is my brand doing?"));
    QCOMPARE(chat.messages()[1], answer);
    QCOMPARE(answer->role(), ChatMessage::Role::Assistant);
    QCOMPARE(answer->content(), QString());
    QCOMPARE(answer->thread(), chat.thread());
    QVERIFY(chat.thread()->updatedAt() > before);
    QVERIFY(!store->hasChanges());

    // Streaming replaces the answer and saves every value.
    QSignalSpy contentSpy(answer, &ChatMessage::contentChanged);
    chat.setContent(answer, QStringLiteral("Vis"));
    chat.setContent(answer, QStringLiteral("Visibility is up."));
    QCOMPARE(contentSpy.size(), 2);
    QVERIFY(!store->hasChanges());
    QCOMPARE(published.size(), 1); // same messages, nothing to republish
}

void TestStore::beginTurnWithoutThreadChangesNothing()
{
    auto store = openModelStore(freshPath());
    ChatStore chat;
    QVERIFY(!chat.beginTurn(QStringLiteral("no context")));
    chat.setContext(store.get());
    QVERIFY(!chat.beginTurn(QStringLiteral("no project")));
    QVERIFY(chat.messages().isEmpty());
    QVERIFY(!store->hasChanges());
    QCOMPARE(store->fetch<ChatMessage>().size(), 0);
    QCOMPARE(store->fetch<ChatThread>().size(), 0);
    chat.clearThread(); // nothing to clear
    QVERIFY(!store->hasChanges());
}

void TestStore::messagesAreOrderedByCreation()
{
    FixedClock clock;
    const QString path = freshPath();
    auto store = openModelStore(path);
    ChatStore chat(clock);
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    ChatThread *thread = chat.thread();
    // Created out of order: the clock goes back and forth.
    const QDateTime base = clock.now();
    for (int offset : {300, 100, 200}) {
        clock.moment = base.addMSecs(offset);
        store->insert(new ChatMessage(ChatMessage::Role::User, QString::number(offset), thread, clock.now()));
    }
    clock.moment = base.addMSecs(150); // a whole turn within one millisecond
    chat.beginTurn(QStringLiteral("150"));
    QStringList order;
    for (ChatMessage *message : chat.messages())
        order << message->content() + QLatin1Char('/') + ChatMessage::rawValue(message->role());
    const QStringList expected{"100/user", "150/user", "/assistant", "200/user", "300/user"};
    QCOMPARE(order, expected);

    // The same order after reopening.
    chat.setContext(nullptr);
    store.reset();
    store = openModelStore(path);
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    order.clear();
    for (ChatMessage *message : chat.messages())
        order << message->content() + QLatin1Char('/') + ChatMessage::rawValue(message->role());
    QCOMPARE(order, expected);
}

void TestStore::clearThreadKeepsThreadAndLogs()
{
    QList<LogRecord> logged;
    setLogSink([&](const LogRecord &r) { logged.append(r); });
    const QString path = freshPath();
    auto store = openModelStore(path);
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("other"));
    chat.beginTurn(QStringLiteral("stays"));
    chat.switchThread(QStringLiteral("proj-42"));
    ChatThread *thread = chat.thread();
    chat.beginTurn(QStringLiteral("one"));
    chat.beginTurn(QStringLiteral("two"));
    logged.clear();

    chat.clearThread();
    QVERIFY(chat.messages().isEmpty());
    QCOMPARE(chat.thread(), thread);
    QVERIFY(!thread->isDeleted());
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged[0].category, QStringLiteral("Chat"));
    QCOMPARE(logged[0].level, LogLevel::Info);
    QCOMPARE(logged[0].message, QStringLiteral("cleared thread for project proj-42"));
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatThread")).toInt(), 2);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(content) FROM ChatMessage")).toString(),
             QStringLiteral("stays,"));
}

void TestStore::clearAllHistoryReleasesThreadsEverywhere()
{
    const QString path = freshPath();
    auto store = openModelStore(path);
    store->insert(makeRoutine(QStringLiteral("untouched")));
    ChatStore popover, second;
    popover.setContext(store.get());
    second.setContext(store.get());
    popover.switchThread(QStringLiteral("p1"));
    second.switchThread(QStringLiteral("p2"));
    ChatMessage *answer = popover.beginTurn(QStringLiteral("q"));
    second.beginTurn(QStringLiteral("q2"));
    ChatThread *old = popover.thread();

    QSignalSpy threadSpy(&popover, &ChatStore::threadChanged);
    ChatStore::clearAllHistory(*store);
    QVERIFY(!popover.thread() && !second.thread());
    QVERIFY(popover.messages().isEmpty() && second.messages().isEmpty());
    QCOMPARE(threadSpy.size(), 1);
    QVERIFY(old->isDeleted() && answer->isDeleted());
    QCOMPARE(popover.activeProjectIDText(), QStringLiteral("p1"));

    // A reply still streaming into the deleted answer changes nothing stored.
    popover.setContent(answer, QStringLiteral("late"));
    QVERIFY(popover.messages().isEmpty());
    QVERIFY(!store->hasChanges());

    // The next turn finds the project's thread again (a new one).
    ChatMessage *next = popover.beginTurn(QStringLiteral("after clearing"));
    QVERIFY(next);
    QVERIFY(popover.thread() && popover.thread() != old);
    QCOMPARE(popover.messages().size(), 2);
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(projectID) FROM ChatThread")).toString(),
             QStringLiteral("p1"));
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatMessage")).toInt(), 2);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Routine")).toInt(), 1);
}

void TestStore::clearAllHistoryReportsSaveFailure()
{
    auto store = openModelStore(freshPath());
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    store->setFaultHook([](Store::Operation op) -> std::optional<QString> {
        return op == Store::Operation::Save ? std::optional<QString>(QStringLiteral("read-only medium"))
                                            : std::nullopt;
    });
    try {
        ChatStore::clearAllHistory(*store);
        QFAIL("no failure reported");
    } catch (const StoreError &error) {
        QVERIFY(error.description().endsWith(QLatin1String("cannot be saved (read-only medium)")));
    }
    QVERIFY(store->hasChanges()); // written by the next successful save
    store->setFaultHook(nullptr);
    store->save();
    QCOMPARE(store->fetch<ChatThread>().size(), 0);
}

void TestStore::failedThreadFetchNeverDuplicatesThread()
{
    const QString path = freshPath();
    auto store = openModelStore(path);
    {
        ChatStore earlier;
        earlier.setContext(store.get());
        earlier.switchThread(QStringLiteral("p1"));
        earlier.beginTurn(QStringLiteral("before"));
    }
    store.reset();
    store = openModelStore(path); // the stored thread is not in memory

    int failFetches = 1, failSaves = 1;
    store->setFaultHook([&](Store::Operation op) -> std::optional<QString> {
        int &left = op == Store::Operation::Fetch ? failFetches : failSaves;
        if (left == 0)
            return std::nullopt;
        --left;
        return QStringLiteral("busy");
    });
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1")); // fetch fails: a new thread, whose save fails too
    ChatThread *provisional = chat.thread();
    QVERIFY(provisional && provisional->storeId() == 0);
    ChatMessage *answer = chat.beginTurn(QStringLiteral("during the failure"));
    // That save went through and merged the new thread into the stored one.
    QVERIFY(provisional->isDeleted());
    ChatThread *stored = chat.thread();
    QVERIFY(stored && stored != provisional && stored->storeId() != 0);
    QCOMPARE(answer->thread(), stored);
    QCOMPARE(chat.messages().size(), 4);
    QCOMPARE(chat.messages().first()->content(), QStringLiteral("before"));
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatThread")).toInt(), 1);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(DISTINCT thread) FROM ChatMessage")).toInt(), 1);
}

void TestStore::reopenShowsEverythingPersisted()
{
    FixedClock clock;
    const QString path = freshPath();
    QDateTime created;
    {
        auto store = openModelStore(path);
        ChatStore chat(clock);
        chat.setContext(store.get());
        chat.switchThread(QStringLiteral("p1"));
        created = chat.thread()->createdAt();
        clock.advance(1);
        ChatMessage *answer = chat.beginTurn(QStringLiteral("question"));
        chat.setContent(answer, QStringLiteral("full answer"));
        auto *routine = makeRoutine(QStringLiteral("brief"));
        store->insert(routine);
        auto *run = new RoutineRun(clock.now());
        run->setRoutine(routine);
        run->setContent(QStringLiteral("run reply"));
        store->save();
    }
    auto store = openModelStore(path);
    ChatStore chat(clock);
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("p1"));
    QCOMPARE(chat.thread()->createdAt(), created);
    QCOMPARE(chat.thread()->updatedAt(), created.addMSecs(1));
    QCOMPARE(chat.messages().size(), 2);
    QCOMPARE(chat.messages()[1]->content(), QStringLiteral("full answer"));
    QCOMPARE(store->fetch<ChatThread>().size(), 1);
    const auto routines = store->fetch<Routine>();
    QCOMPARE(routines.size(), 1);
    QCOMPARE(routines[0]->runs().size(), 1);
    QCOMPARE(routines[0]->runs()[0]->content(), QStringLiteral("run reply"));
}

// -------------------------------------------------------------- crash safety

void TestStore::killedWriterLeavesIntactStore()
{
    const QString path = freshPath();
    const int rounds = 5;
    for (int round = 1; round <= rounds; ++round) {
        QProcess writer;
        writer.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--crash-writer"), path, QString::number(round)});
        QVERIFY(writer.waitForStarted());
        const int killAfter = QRandomGenerator::global()->bounded(5, 700);
        QByteArray output;
        int reported = 0;
        while (reported < killAfter) {
            if (!writer.waitForReadyRead(30'000))
                QFAIL("writer stopped reporting");
            output += writer.readAllStandardOutput();
            reported = int(output.count('\n'));
        }
        writer.kill(); // SIGKILL, wherever the writer is
        QVERIFY(writer.waitForFinished());
        output += writer.readAllStandardOutput();
        const QList<QByteArray> lines = output.left(output.lastIndexOf('\n')).split('\n');
        const int lastReported = lines.last().toInt();
        qInfo("round %d: killed after %d reported saves", round, lastReported);

        {
            RawDb raw(path, false);
            QCOMPARE(raw.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
            QCOMPARE(raw.scalar(QStringLiteral("PRAGMA foreign_key_check")), QVariant());
            QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatThread")).toInt(), 1);
            QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatMessage")).toInt(), 2 * round);
            const QString content =
                raw.scalar(QStringLiteral("SELECT content FROM ChatMessage WHERE role = 'assistant' ORDER BY pk DESC "
                                          "LIMIT 1"))
                    .toString();
            const int step = content.section(QLatin1Char('#'), 1, 1).toInt();
            // The last reported save, or the one that finished just before the kill.
            QVERIFY2(step == lastReported || step == lastReported + 1,
                     qPrintable(QStringLiteral("stored step %1, last reported %2").arg(step).arg(lastReported)));
            QCOMPARE(content, streamedText(step));
        }
        QVERIFY(openModelStore(path)); // and the store itself opens it again
    }
}

// ------------------------------------------------------------ child helpers

namespace {

int crashWriter(const QString &path, int round)
{
    auto store = openModelStore(path);
    ChatStore chat;
    chat.setContext(store.get());
    chat.switchThread(QStringLiteral("crash"));
    ChatMessage *answer = chat.beginTurn(QStringLiteral("question %1").arg(round));
    for (int step = 1; step < 1'000'000; ++step) {
        chat.setContent(answer, streamedText(step));
        std::printf("%d\n", step);
        std::fflush(stdout);
    }
    return 0;
}

// Holds the file until killed, or for `releaseAfterMs` when given.
int holdLock(const QString &path, int releaseAfterMs)
{
    auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
    db.setDatabaseName(path);
    if (!db.open())
        return 1;
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("BEGIN EXCLUSIVE")))
        return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    if (releaseAfterMs > 0) {
        ::usleep(useconds_t(releaseAfterMs) * 1000);
        query.exec(QStringLiteral("COMMIT"));
        return 0;
    }
    for (;;)
        ::pause(); // until killed
}

int quitAfterEdit(const QString &path)
{
    auto store = openModelStore(path);
    store->setAutosaveInterval(3'600'000);
    auto *routine = makeRoutine(QStringLiteral("draft"));
    store->insert(routine);
    store->save();
    routine->setName(QStringLiteral("edited before quitting"));
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    std::fflush(nullptr);
    ::_exit(store->hasChanges() ? 1 : 0); // skips every destructor, the store's included
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args[1] == QLatin1String("--crash-writer"))
        return crashWriter(args[2], args[3].toInt());
    if (args.size() >= 3 && args[1] == QLatin1String("--hold-lock"))
        return holdLock(args[2], args.size() >= 4 ? args[3].toInt() : 0);
    if (args.size() >= 3 && args[1] == QLatin1String("--quit-after-edit"))
        return quitAfterEdit(args[2]);
    TestStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_store.moc"
