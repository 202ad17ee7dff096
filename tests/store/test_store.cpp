// The object store (identity, fetch, save, cascade, unique fields, live
// queries, autosave, opening failures, crash safety), over a small notebook
// schema of its own: tags that own notes.
//
// The binary also serves as its own child process: "--crash-writer",
// "--hold-lock" and "--quit-after-edit" run the helpers at the end of the file.
#include "platform/log/log.h"
#include "platform/store/record.h"
#include "platform/store/record_list_model.h"
#include "platform/store/store.h"
#include "support/store_support.h"
#include "support/test_support.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

using namespace vantorel;
using vantorel::test::FixedClock;
using vantorel::test::RawDb;

namespace notebook {

// Tag's list of notes and Note's tag refer to each other, so one of the two classes has to be
// declared ahead. The bodies that need both complete types, the two entityDescriptor functions,
// are defined below the classes for the same reason.
class Note;

// A label with a unique name; deleting it deletes its notes.
class Tag : public Record {
    Q_OBJECT
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QDateTime createdAt READ createdAt CONSTANT)
    Q_PROPERTY(QList<QObject *> notes READ noteObjects NOTIFY notesChanged)

public:
    // The values are positions in the field list of Tag's descriptor: NameField is 0 and selects
    // "name", CreatedAtField is 1. Adding or moving a field means changing both lists in the same
    // order.
    enum Field { NameField, CreatedAtField };
    static const EntityDescriptor &entityDescriptor();

    // Delegates to the private constructor first, so that the descriptor is in place before
    // setValue looks up a field. The new tag belongs to no store until it is inserted.
    explicit Tag(const QString &name, const QDateTime &createdAt = QDateTime::currentDateTime())
        : Tag()
    {
        setValue(NameField, name);
        setValue(CreatedAtField, createdAt);
    }

    QString name() const { return text(NameField); }
    QDateTime createdAt() const { return dateTime(CreatedAtField); }
    // The argument counts to-many relations, not fields: 0 is the first entry of the relation list
    // in Tag's descriptor, "notes". A second relation would be number 1, whatever the Field enum
    // holds.
    QList<Note *> notes() const { return cast<Note>(toMany(0)); }
    QList<QObject *> noteObjects() const { return cast<QObject>(toMany(0)); }

Q_SIGNALS:
    // Raised when the set of notes changes, for example when a note's tag is set to this one. The
    // tag has no column for its notes, so no setter of its own can raise it.
    void notesChanged();

private:
    // Private because a tag without a name is not a finished record. The factory in
    // entityDescriptor is a member's lambda and so may still call it to make an empty object.
    Tag()
        : Record(entityDescriptor())
    {
    }
};

// A note with one field of every kind the store keeps.
class Note : public Record {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY titleChanged)
    Q_PROPERTY(QString body READ body WRITE setBody NOTIFY bodyChanged)
    Q_PROPERTY(qint64 priority READ priority WRITE setPriority NOTIFY priorityChanged)
    Q_PROPERTY(bool pinned READ pinned WRITE setPinned NOTIFY pinnedChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt CONSTANT)
    Q_PROPERTY(QVariant dueAt READ dueAtValue NOTIFY dueAtChanged)
    Q_PROPERTY(QVariant remark READ remarkValue NOTIFY remarkChanged)
    Q_PROPERTY(notebook::Tag *tag READ tag WRITE setTag NOTIFY tagChanged)

public:
    // Positions in the field list of Note's descriptor, from IdField at 0 to TagField at 8. They
    // serve as setValue indices, as offsets from RecordListModel::FirstFieldRole, and in
    // TagField's case as the back reference in Tag's descriptor, so a change of order has to be
    // made in the descriptor too.
    enum Field {
        IdField,
        TitleField,
        BodyField,
        PriorityField,
        PinnedField,
        CreatedAtField,
        DueAtField,
        RemarkField,
        TagField
    };
    static const EntityDescriptor &entityDescriptor();

    // A new random id; the tag last, which brings the note into the tag's store.
    explicit Note(const QString &title, const QDateTime &createdAt = QDateTime::currentDateTime(), Tag *tag = nullptr)
        : Note()
    {
        setValue(IdField, QUuid::createUuid());
        setTitle(title);
        setValue(CreatedAtField, createdAt);
        // A note made without a tag stays outside any store and has to be inserted by the caller.
        // With a tag that is in a store, the constructor alone is enough, and several tests drop
        // the returned pointer for that reason.
        if (tag)
            setTag(tag);
    }

    QUuid id() const { return uuid(IdField); }
    QString title() const { return text(TitleField); }
    QString body() const { return text(BodyField); }
    qint64 priority() const { return integer(PriorityField); }
    bool pinned() const { return flag(PinnedField); }
    QDateTime createdAt() const { return dateTime(CreatedAtField); }
    std::optional<QDateTime> dueAt() const { return optionalDateTime(DueAtField); }
    std::optional<QString> remark() const { return optionalText(RemarkField); }
    // The downcast holds because the "tag" field names Tag's descriptor as its target, so what
    // toOne yields for it is a Tag or null.
    Tag *tag() const { return static_cast<Tag *>(toOne(TagField)); }
    // Hands views the raw variant, which is invalid when there is no due date; a property of type
    // std::optional would mean nothing to them.
    QVariant dueAtValue() const { return value(DueAtField); }
    QVariant remarkValue() const { return value(RemarkField); }

    void setTitle(const QString &value) { setValue(TitleField, value); }
    void setBody(const QString &value) { setValue(BodyField, value); }
    void setPriority(qint64 value) { setValue(PriorityField, value); }
    void setPinned(bool value) { setValue(PinnedField, value); }
    // An empty optional becomes an invalid QVariant, the form in which an absent value is kept.
    // Going from a date to nothing is therefore a change like any other and raises dueAtChanged
    // again.
    void setDueAt(const std::optional<QDateTime> &value)
    {
        setValue(DueAtField, value ? QVariant(*value) : QVariant());
    }
    // Keeps two cases apart: nullopt is stored as an invalid variant, while an empty string is
    // stored as a valid variant holding text. fieldsRoundTripExactly checks that the difference
    // survives the file.
    void setRemark(const std::optional<QString> &value)
    {
        setValue(RemarkField, value ? QVariant(*value) : QVariant());
    }
    // The pointer is wrapped as Record *, the base type that toOne hands back, because QVariant
    // tells Tag * and Record * apart. Null is accepted and leaves the note without an owner.
    void setTag(Tag *tag) { setValue(TagField, QVariant::fromValue<Record *>(tag)); }

Q_SIGNALS:
    void titleChanged();
    void bodyChanged();
    void priorityChanged();
    void pinnedChanged();
    void dueAtChanged();
    void remarkChanged();
    void tagChanged();

private:
    // Makes the bare object for the descriptor's factory, with no id set. Other code goes through
    // the public constructor, which gives a new note its random id.
    Note()
        : Record(entityDescriptor())
    {
    }
};

// The static local is built on the first call, and later calls return the same object. Note's
// descriptor is named by function pointer and not called here: the two descriptors refer to each
// other, and calling across while either is being built would re-enter its initialisation.
const EntityDescriptor &Tag::entityDescriptor()
{
    // The two flags after a field's type stand for optional and unique, as the NOT NULL and UNIQUE
    // columns in schema() show. "name" is therefore required and unique. The relation entry names
    // the Note field that points back, since the link is stored on the note's side.
    static const EntityDescriptor entity{
        "Tag",
        {
            {"name", FieldType::Text, false, true},
            {"createdAt", FieldType::DateTime},
        },
        {{"notes", &Note::entityDescriptor, Note::TagField}},
        [] { return static_cast<Record *>(new Tag()); },
    };
    return entity;
}

// Fields stand in the order of Note::Field. Optional ones (dueAt, remark, tag) match the nullable
// columns in schema(), and the unique id matches its UNIQUE column. The empty relation list says
// that a note owns nothing.
const EntityDescriptor &Note::entityDescriptor()
{
    static const EntityDescriptor entity{
        "Note",
        {
            {"id", FieldType::Uuid, false, true},
            {"title", FieldType::Text},
            {"body", FieldType::Text},
            {"priority", FieldType::Integer},
            {"pinned", FieldType::Boolean},
            {"createdAt", FieldType::DateTime},
            {"dueAt", FieldType::DateTime, true},
            {"remark", FieldType::Text, true},
            {"tag", FieldType::ToOne, true, false, &Tag::entityDescriptor},
        },
        {},
        [] { return static_cast<Record *>(new Note()); },
    };
    return entity;
}

// Describes the same two entities twice, as descriptors and as SQL, and the two have to agree:
// column names equal field names, and a field that isn't optional has a NOT NULL column. The pk
// column has no field; it is the row's own key.
Schema schema()
{
    Schema schema;
    schema.entities = {&Tag::entityDescriptor(), &Note::entityDescriptor()};
    // A list of migrations, each a list of statements. There is one migration with three
    // statements, so a new file ends at user_version 1, which createsFileWithSchemaInDataDir
    // checks. Tag is created before Note, whose foreign key refers to it.
    schema.migrations = {{
        QStringLiteral(R"(CREATE TABLE "Tag" (
            pk INTEGER PRIMARY KEY AUTOINCREMENT,
            "name" TEXT NOT NULL UNIQUE,
            "createdAt" INTEGER NOT NULL))"),
        QStringLiteral(R"(CREATE TABLE "Note" (
            pk INTEGER PRIMARY KEY AUTOINCREMENT,
            "id" TEXT NOT NULL UNIQUE,
            "title" TEXT NOT NULL,
            "body" TEXT NOT NULL,
            "priority" INTEGER NOT NULL,
            "pinned" INTEGER NOT NULL CHECK ("pinned" IN (0, 1)),
            "createdAt" INTEGER NOT NULL,
            "dueAt" INTEGER,
            "remark" TEXT,
            "tag" INTEGER REFERENCES "Tag"(pk) ON DELETE CASCADE))"),
        QStringLiteral(R"(CREATE INDEX "Note_tag" ON "Note"("tag"))"),
    }};
    schema.applicationId = 0x4E4F5445; // "NOTE"
    return schema;
}

// Throws StoreError when the file can't be opened. The file is held until the returned pointer is
// destroyed, so a test that wants to look inside with RawDb has to reset the store or leave its
// scope first. A longer lockWait is for tests where another process lets go after a while.
std::unique_ptr<Store> openStore(const QString &path, std::chrono::milliseconds lockWait = Store::kBriefLockWait)
{
    return Store::open(path, schema(), lockWait);
}

} // namespace notebook

using notebook::Note;
using notebook::Tag;

namespace {

// Keeps the order of the list, so comparing the result checks sorting as well as content.
QStringList titles(const QList<Note *> &notes)
{
    QStringList out;
    for (const Note *note : notes)
        out << note->title();
    return out;
}

// The growing text the crash writer saves at step i; its prefix names the step.
QString streamedText(int step)
{
    // Grows by 13 characters a step and stops at 8192: step 1 gives 45 characters, step 627 gives
    // 8183, and from step 628 on the length stays the same. The stored text thus goes from short
    // to several kilobytes while the writer runs.
    const int length = qMin(8192, 32 + step * 13);
    QString text = QStringLiteral("#%1#").arg(step);
    // The fill letter changes with the step and repeats after 26, so step 1 is "#1#" followed by
    // 42 times "b". Neighbouring steps differ in their whole body, and a text mixed from two saves
    // would not equal the expected one.
    const QChar fill = QChar(u'a' + step % 26);
    text += QString(length - text.size(), fill);
    return text;
}

} // namespace

// Qt Test runs the private slots as tests in the order declared. A slot ending in _data supplies
// the rows for the test of the same name, and init and cleanup run around each row, so no file is
// carried from one to the next.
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

    // Crash safety
    void killedWriterLeavesIntactStore();

private:
    // Gives a new name on each call and creates nothing. The counter is not reset between tests,
    // so names go on from store1 to store2 and so forth even though each test has a folder of its
    // own.
    QString freshPath() { return m_dir->filePath(QStringLiteral("store%1.sqlite").arg(++m_counter)); }
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_counter = 0;
};

void TestStore::init() { m_dir = std::make_unique<QTemporaryDir>(); }

// The sink goes first: a test may have set one that captures its own locals, and it must not be
// called once the test has returned, even if the test failed halfway.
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
        auto store = notebook::openStore(Store::defaultPath());
        QCOMPARE(store->path(), expected);
        // Held exclusively while open.
        RawDb other(expected, false);
        // The query fails while the store holds the file, and a failed query shows up as an
        // invalid variant. A count of 0 would be valid, so an empty table can't be mistaken for a
        // locked one.
        QVERIFY(!other.scalar(QStringLiteral("SELECT count(*) FROM Tag")).isValid());
    }
    // Opened after the inner scope has closed the store; before that the same read is refused, as
    // just shown. WAL mode is recorded in the file itself, so this connection still sees it.
    RawDb raw(expected, false);
    QCOMPARE(raw.scalar(QStringLiteral("PRAGMA user_version")).toInt(), 1);
    QCOMPARE(raw.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    // The names are sorted in a subquery so that the joined text has a fixed order. Tables
    // starting with sqlite_ are left out because AUTOINCREMENT makes SQLite add its own
    // sqlite_sequence table.
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                                       "type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"))
                 .toString(),
             QStringLiteral("Note,Tag"));
    // This connection has to be closed before the store opens the file again, since the store
    // wants it for itself.
    raw.close();
    // Reopening an up-to-date file migrates nothing and succeeds.
    QVERIFY(notebook::openStore(expected));
}

void TestStore::openFailures_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reason");
    // The first column picks the way openFailures prepares the path, the second is a part of the
    // message expected from StoreError.
    QTest::newRow("not a database") << "junk"
                                    << "is not a database";
    QTest::newRow("newer schema") << "newer"
                                  << "was written by a newer version of Vantorel (schema version 7; this version "
                                     "reads up to 1)";
    QTest::newRow("another program's database") << "foreign"
                                                << "is not a Vantorel store";
    QTest::newRow("folder cannot be made") << "blocked-folder"
                                           << "could not be created";
}

void TestStore::openFailures()
{
    QFETCH(QString, setup);
    QFETCH(QString, reason);
    QString path = freshPath();
    if (setup == QLatin1String("junk")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // A full 4096 bytes, and none of them a SQLite header. An empty file would not do, because
        // SQLite takes that for a new database.
        file.write(QByteArray(4096, 'x'));
    } else if (setup == QLatin1String("newer")) {
        {
            // Creates a proper store and closes it at the end of the scope, so that just the
            // version number raised afterwards is out of the ordinary. Version 7 lies above the
            // single migration in schema().
            auto store = notebook::openStore(path);
        }
        RawDb raw(path);
        QVERIFY(raw.exec(QStringLiteral("PRAGMA user_version = 7")));
    } else if (setup == QLatin1String("foreign")) {
        RawDb raw(path);
        // A sound SQLite database with a table that isn't ours. It has to be refused rather than
        // migrated, or our tables would be added to another program's data.
        QVERIFY(raw.exec(QStringLiteral("CREATE TABLE bookmarks (url TEXT)")));
    } else if (setup == QLatin1String("blocked-folder")) {
        QFile file(m_dir->filePath(QStringLiteral("plainfile")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The path runs through a plain file as if it were a folder, so creating the parent folder
        // fails whatever rights the user running the test has.
        path = file.fileName() + QStringLiteral("/store.sqlite");
    }
    try {
        notebook::openStore(path);
        // Reached when opening did not throw. QFAIL records the failure and returns from the
        // function; it is not an exception that the catch below would take.
        QFAIL("opened");
    } catch (const StoreError &error) {
        // The message has to begin with the path, so that a user can tell which file is meant, and
        // the reason follows it.
        QVERIFY2(error.description().startsWith(path), qPrintable(error.description()));
        QVERIFY2(error.description().contains(reason), qPrintable(error.description()));
    }
}

void TestStore::fileInUseByAnotherProgram()
{
    const QString path = freshPath();
    {
        auto created = notebook::openStore(path);
    }

    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-lock"), path});
    // The child prints "locked" once its transaction has begun. Waiting for that line, rather than
    // for the start of the process, makes sure that the lock is there when the store tries to
    // open.
    QVERIFY(holder.waitForReadyRead(20'000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
    try {
        notebook::openStore(path);
        QFAIL("opened while another program held the file");
    } catch (const StoreError &error) {
        QCOMPARE(error.description(), path + QStringLiteral(" is in use by another program (database is locked)"));
    }
    holder.kill();
    // The same QProcess is started again below, and it can't be while the first child is still
    // running. The end of that child also releases its lock.
    holder.waitForFinished();

    // A program that lets go within the wait (a command line reading the
    // store as the tray starts) is waited for.
    holder.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--hold-lock"), path, QStringLiteral("500")});
    QVERIFY(holder.waitForReadyRead(20'000));
    QCOMPARE(holder.readLine().trimmed(), QByteArray("locked"));
    // The child lets go after half a second and the store may wait up to twenty, which leaves room
    // for a slow machine. The temporary store is closed again at the end of the statement.
    QVERIFY(notebook::openStore(path, std::chrono::seconds(20)));
    QVERIFY(holder.waitForFinished(20'000));

    // A second store in this process is another user of the file as well.
    auto first = notebook::openStore(path);
    // Uses the brief default wait, because the first store in this process won't let go by itself
    // and a long wait would just delay the expected failure.
    QVERIFY_THROWS_EXCEPTION(StoreError, notebook::openStore(path));
    first.reset();
    QVERIFY(notebook::openStore(path));
}

void TestStore::storeIsPrivateToTheUser()
{
    // With this mask new folders would normally get 0755 and new files 0644. Modes of 0700 and
    // 0600 can then come from the store alone and not from a strict mask in the environment of the
    // test run.
    const mode_t previous = ::umask(022);
    const QString folder = m_dir->filePath(QStringLiteral("data/Vantorel"));
    const QString path = folder + QStringLiteral("/store.sqlite");
    const auto mode = [](const QString &file) {
        struct stat info {};
        // Keeps the nine permission bits and gives -1 when the file doesn't exist, which equals no
        // real mode and so fails the comparison.
        return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    {
        auto store = notebook::openStore(path);
        store->insert(new Note(QStringLiteral("n")));
        store->save();
        QCOMPARE(mode(folder), 0700);
        QCOMPARE(mode(path), 0600);
        // Checked while the store is open and after a save: the write-ahead log holds the saved
        // data as well, and SQLite normally deletes it when the last connection closes.
        QCOMPARE(mode(path + QStringLiteral("-wal")), 0600);
    }
    // Files left readable by an earlier version are closed up at the next start.
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QFile::setPermissions(folder,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QVERIFY(notebook::openStore(path));
    QCOMPARE(mode(folder), 0700);
    QCOMPARE(mode(path), 0600);
    ::umask(previous);
}

// ---------------------------------------------------------- records, context

void TestStore::identityAndPendingChangesInFetch_data()
{
    // The same queries run over records already in the file and over records that exist in memory
    // alone. The answers have to be equal.
    QTest::addColumn<bool>("saveFirst");
    QTest::newRow("saved") << true;
    QTest::newRow("pending") << false;
}

void TestStore::identityAndPendingChangesInFetch()
{
    QFETCH(bool, saveFirst);
    FixedClock clock;
    auto store = notebook::openStore(freshPath());
    // Created one second apart: c, a, d, b.
    QList<Note *> made;
    // The creation order differs from the title order, so a sort by either field can't pass by
    // accident. Pinned is true for c, d and b.
    for (const auto &[title, pinned] : {std::pair{"c", true}, {"a", false}, {"d", true}, {"b", true}}) {
        made << new Note(QLatin1String(title), clock.now());
        made.last()->setPinned(pinned);
        store->insert(made.last());
        clock.advance(1000);
    }
    if (saveFirst)
        store->save();

    auto fetch = [&](const FetchDescriptor &d) { return titles(store->fetch<Note>(d)); };
    QCOMPARE(fetch(FetchDescriptor().sortBy(QStringLiteral("title"))), QStringList({"a", "b", "c", "d"}));
    QCOMPARE(fetch(FetchDescriptor().sortBy(QStringLiteral("createdAt"), SortOrder::Descending)),
             QStringList({"b", "d", "a", "c"}));
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("pinned"), true).sortBy(QStringLiteral("title"))),
             QStringList({"b", "c", "d"}));
    // The limit counts after filtering and sorting. Limiting first would keep one arbitrary note,
    // perhaps "a", which the filter then drops.
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("pinned"), true).sortBy(QStringLiteral("title")).limit(1)),
             QStringList({"b"}));
    // By identifier, given as a UUID or as its text in either case.
    const QUuid id = made[2]->id();
    // The file keeps identifiers in upper case, while QUuid::toString gives lower case. The store
    // has to bring both to one form before comparing.
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("id"), id)), QStringList({"d"}));
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("id"), id.toString(QUuid::WithoutBraces))),
             QStringList({"d"}));

    // One object per record: two fetches give the same objects.
    const auto first = store->fetch<Note>(FetchDescriptor().where(QStringLiteral("title"), QStringLiteral("a")));
    const auto again = store->fetch<Note>(FetchDescriptor().where(QStringLiteral("title"), QStringLiteral("a")));
    QCOMPARE(first.size(), 1);
    QCOMPARE(first.first(), again.first());
    // Also the very object the test created: saving and fetching don't replace it with a copy, so
    // pointers held by callers stay current.
    QCOMPARE(first.first(), made[1]);

    // Unsaved changes are seen at once: a new record, a deleted one, changed values.
    auto *e = new Note(QStringLiteral("e"));
    e->setPinned(true);
    store->insert(e);
    store->remove(made[0]);
    made[1]->setPinned(true);
    made[3]->setTitle(QStringLiteral("z"));
    // From c, a, d, b: c is deleted, a is now pinned, b is called z, and e is new. In the "saved"
    // row the file still holds the old values at this point, so a result taken from the file alone
    // would be b, c, d.
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("pinned"), true).sortBy(QStringLiteral("title"))),
             QStringList({"a", "d", "e", "z"}));
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("title"), QStringLiteral("b"))), QStringList());
    // A limit applied to the stored rows would pick a and b, but b is now z. The two first titles
    // after the pending changes are a and d.
    QCOMPARE(fetch(FetchDescriptor().sortBy(QStringLiteral("title")).limit(2)), QStringList({"a", "d"}));
    store->save();
    QCOMPARE(fetch(FetchDescriptor().where(QStringLiteral("pinned"), true).sortBy(QStringLiteral("title"))),
             QStringList({"a", "d", "e", "z"}));
}

void TestStore::fetchReportsUnknownFieldsAndInjectedFailures()
{
    auto store = notebook::openStore(freshPath());
    QVERIFY_THROWS_EXCEPTION(StoreError, store->fetch<Note>(FetchDescriptor().where(QStringLiteral("colour"), 1)));
    // The hook is asked before an operation: a text makes it fail with that reason, nullopt lets
    // it go ahead. Opening is done by now, so the failure hits the fetch alone.
    store->setFaultHook([](Store::Operation op) -> std::optional<QString> {
        if (op == Store::Operation::Fetch)
            return QStringLiteral("disk unreadable");
        return std::nullopt;
    });
    try {
        store->fetch<Tag>();
        QFAIL("fetch succeeded");
    } catch (const StoreError &error) {
        QVERIFY(error.description().contains(QLatin1String("disk unreadable")));
        QVERIFY(error.description().startsWith(store->path()));
    }
}

void TestStore::recordsNotifyPerFieldOnlyOnChange()
{
    auto store = notebook::openStore(freshPath());
    auto *tag = new Tag(QStringLiteral("t"));
    auto *note = new Note(QStringLiteral("n"));
    store->insert(tag);
    store->insert(note);
    store->save();
    QSignalSpy title(note, &Note::titleChanged);
    QSignalSpy pinned(note, &Note::pinnedChanged);
    QSignalSpy dueAt(note, &Note::dueAtChanged);
    QSignalSpy notes(tag, &Tag::notesChanged);
    QSignalSpy changed(store.get(), &Store::recordChanged);

    note->setTitle(QStringLiteral("n"));
    note->setPinned(false);
    // Both calls set the value the note already has, pinned being false by default. An equal value
    // counts as no change: no signal, and nothing to save.
    QCOMPARE(title.size() + pinned.size() + changed.size(), 0);
    QVERIFY(!store->hasChanges());

    note->setTitle(QStringLiteral("renamed"));
    note->setProperty("pinned", true); // as a view's switch does
    note->setDueAt(QDateTime::currentDateTime());
    note->setDueAt(std::nullopt);
    QCOMPARE(title.size(), 1);
    QCOMPARE(pinned.size(), 1);
    QCOMPARE(dueAt.size(), 2);
    // One for the title, one for pinned and two for the due date, which was set and then cleared.
    // The store reports per write and does not merge them.
    QCOMPARE(changed.size(), 4);
    QVERIFY(store->hasChanges());

    QCOMPARE(tag->notes().size(), 0);
    auto *attached = new Note(QStringLiteral("attached"));
    attached->setTag(tag); // joins the tag's store
    QCOMPARE(attached->store(), store.get());
    // Setting the tag notifies the owner's side too, once, so a view bound to the tag's notes
    // updates without watching the notes.
    QCOMPARE(notes.size(), 1);
    QCOMPARE(tag->notes(), QList<Note *>({attached}));
}

void TestStore::fieldsRoundTripExactly()
{
    const QString path = freshPath();
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(1'700'000'000'987);
    const QString text = QStringLiteral("Ünïcode — 3–5 bullets, emoji \U0001F600, quote ' and \"");
    // This is -1099511627783, outside the range of 32 bits. The value would come back changed if
    // any step on the way narrowed it.
    const qint64 beyond32Bits = -(qint64(1) << 40) - 7;
    QUuid fullId, sparseId;
    {
        auto store = notebook::openStore(path);
        auto *tag = new Tag(QStringLiteral("  spaced  "), created);
        // Neither the tag nor its notes are in a store yet, so this link exists between loose
        // objects until the tag is inserted below.
        auto *full = new Note(text, created.addMSecs(1), tag);
        full->setBody(text);
        full->setPriority(beyond32Bits);
        full->setPinned(true);
        full->setDueAt(created.addMSecs(999));
        full->setRemark(QString());                                   // present but empty
        auto *sparse = new Note(QString(), created.addMSecs(5), tag); // no due date, no remark
        store->insert(tag);                                           // brings its new notes along
        fullId = full->id();
        sparseId = sparse->id();
        store->save();
    }
    {
        RawDb raw(path);
        // The identifier is read as raw text because reading it through the store would hide its
        // form. Upper case without braces is the format of the file, and changing it would break
        // lookups in existing files.
        QCOMPARE(raw.scalar(QStringLiteral("SELECT id FROM Note WHERE pinned = 1")).toString(),
                 fullId.toString(QUuid::WithoutBraces).toUpper());
    }
    auto store = notebook::openStore(path);
    const auto tags = store->fetch<Tag>();
    QCOMPARE(tags.size(), 1);
    Tag *tag = tags.first();
    QCOMPARE(tag->name(), QStringLiteral("  spaced  "));
    QCOMPARE(tag->createdAt().toMSecsSinceEpoch(), created.toMSecsSinceEpoch());

    const auto notes = store->fetch<Note>(FetchDescriptor().sortBy(QStringLiteral("createdAt")));
    QCOMPARE(notes.size(), 2);
    const Note *full = notes[0];
    QCOMPARE(full->id(), fullId);
    QCOMPARE(full->title(), text);
    QCOMPARE(full->body(), text);
    QCOMPARE(full->priority(), beyond32Bits);
    QCOMPARE(full->pinned(), true);
    // The start time ends in 987 ms and this note is one millisecond later, so a store that kept
    // whole seconds would fail here. The same offsets put the full note before the sparse one in
    // the sort.
    QCOMPARE(full->createdAt().toMSecsSinceEpoch(), created.toMSecsSinceEpoch() + 1);
    QCOMPARE(full->dueAt()->toMSecsSinceEpoch(), created.toMSecsSinceEpoch() + 999);
    QCOMPARE(full->remark(), std::optional<QString>(QString())); // present but empty
    QVERIFY(!full->remarkValue().isNull() && full->remarkValue().isValid());
    QCOMPARE(full->tag(), tag);
    const Note *sparse = notes[1];
    QCOMPARE(sparse->id(), sparseId);
    // The title was a null QString and its column is NOT NULL. It has to be written as empty text,
    // since SQL NULL would make the save fail.
    QCOMPARE(sparse->title(), QString());
    QCOMPARE(sparse->priority(), 0);
    QCOMPARE(sparse->pinned(), false);
    QVERIFY(!sparse->dueAt().has_value());
    // An absent date reaches a view as an invalid variant and not as an invalid QDateTime inside a
    // valid one.
    QVERIFY(!sparse->dueAtValue().isValid());
    QVERIFY(!sparse->remark().has_value());
    QCOMPARE(tag->notes().size(), 2);
}

void TestStore::cascadeDeleteInMemoryAndInFile()
{
    const QString path = freshPath();
    auto store = notebook::openStore(path);
    auto *keep = new Tag(QStringLiteral("keep"));
    auto *drop = new Tag(QStringLiteral("drop"));
    store->insert(keep);
    store->insert(drop);
    QList<Note *> keptNotes, droppedNotes;
    for (int i = 0; i < 3; ++i) {
        // The notes join the store through their tag, which is already inserted, so they need no
        // insert call.
        keptNotes << new Note(QStringLiteral("k%1").arg(i), QDateTime::currentDateTime(), keep);
        droppedNotes << new Note(QStringLiteral("d%1").arg(i), QDateTime::currentDateTime(), drop);
    }
    store->save();

    // Deleting a note leaves its tag and the tag's other notes.
    store->remove(keptNotes[0]);
    QVERIFY(!keep->isDeleted());
    QCOMPARE(keep->notes(), QList<Note *>({keptNotes[1], keptNotes[2]}));
    // Deleting a tag deletes its notes.
    QSignalSpy removed(store.get(), &Store::recordRemoved);
    store->remove(drop);
    // One signal for the tag and one for each of its three notes. The note removed earlier doesn't
    // count, because the spy was made after that.
    QCOMPARE(removed.size(), 4);
    for (Note *note : droppedNotes)
        QVERIFY(note->isDeleted());
    // The deletion is still pending, and the fetch already leaves out the four deleted notes: six
    // were made and k1 and k2 remain.
    QCOMPARE(store->fetch<Note>().size(), 2);
    store->save();
    store.reset();

    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Tag")).toInt(), 1);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Note")).toInt(), 2);
}

void TestStore::removeAllReachesRowsNeverLoaded()
{
    const QString path = freshPath();
    {
        auto store = notebook::openStore(path);
        for (const char *name : {"a", "b", "c"}) {
            auto *tag = new Tag(QLatin1String(name));
            store->insert(tag);
            // The pointer is dropped on purpose: the tag is in the store, and the note enters it
            // along with the link.
            new Note(QStringLiteral("owned"), QDateTime::currentDateTime(), tag);
        }
        store->insert(new Note(QStringLiteral("loose")));
        store->save();
    }
    auto store = notebook::openStore(path);
    // Only one tag is in memory; the others' rows have never been read.
    auto *loaded = store->fetch<Tag>(FetchDescriptor().where(QStringLiteral("name"), QStringLiteral("a"))).first();
    store->removeAll<Tag>();
    QVERIFY(loaded->isDeleted());
    auto *fresh = new Tag(QStringLiteral("a")); // recreated after the deletion
    // Its unique name equals that of a row still in the file but marked for deletion. The save has
    // to delete the old row first and must not merge the new tag into it.
    store->insert(fresh);
    // Nothing has been saved since removeAll, so the rows of a, b and c are still in the file. The
    // fetch has to hide them, including the two never loaded.
    QCOMPARE(store->fetch<Tag>(), QList<Tag *>({fresh}));
    QCOMPARE(titles(store->fetch<Note>()), QStringList({"loose"})); // the others were owned by deleted tags
    store->save();
    QCOMPARE(store->fetch<Tag>(), QList<Tag *>({fresh}));
    QCOMPARE(store->fetch<Note>().size(), 1);
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(name) FROM Tag")).toString(), QStringLiteral("a"));
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(title) FROM Note")).toString(), QStringLiteral("loose"));
}

void TestStore::failedSaveKeepsChangesPending()
{
    const QString path = freshPath();
    auto store = notebook::openStore(path);
    // An hour, far longer than the test, so that no automatic save comes between the failing one
    // and the retry.
    store->setAutosaveInterval(3'600'000);
    bool failing = true;
    store->setFaultHook([&](Store::Operation op) -> std::optional<QString> {
        if (op == Store::Operation::Save && failing)
            return QStringLiteral("disk full");
        return std::nullopt;
    });
    auto *note = new Note(QStringLiteral("n"));
    store->insert(note);
    try {
        store->save();
        QFAIL("save succeeded");
    } catch (const StoreError &error) {
        QCOMPARE(error.description(), path + QStringLiteral(" cannot be saved (disk full)"));
    }
    QVERIFY(store->hasChanges());
    // A change made between the failure and the retry. The next save has to write the insert with
    // the newest title, not a state kept from the first attempt.
    note->setTitle(QStringLiteral("renamed while failing"));
    failing = false;
    store->save();
    QVERIFY(!store->hasChanges());
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT title FROM Note")).toString(), QStringLiteral("renamed while failing"));
}

void TestStore::failedTransactionRollsBackKeys()
{
    // A trigger refuses one body value: the save fails after its inserts
    // have run inside the transaction.
    const QString path = freshPath();
    {
        // Creates the tables and closes the file again, because the trigger below needs the Note
        // table and a file nobody else holds.
        auto created = notebook::openStore(path);
    }
    {
        RawDb raw(path);
        QVERIFY(raw.exec(QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON Note WHEN NEW.body = "
                                        "'poison' BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")));
    }
    auto store = notebook::openStore(path);
    auto *tag = new Tag(QStringLiteral("p"));
    store->insert(tag);
    auto *note = new Note(QStringLiteral("n"), QDateTime::currentDateTime(), tag);
    note->setBody(QStringLiteral("ok"));
    store->save();
    auto *other = new Tag(QStringLiteral("q"));
    // The new tag gives the failing save an insert that succeeds before the note's update is
    // refused. It shows whether a key handed out inside the transaction is taken back.
    store->insert(other);
    note->setBody(QStringLiteral("poison"));
    try {
        store->save();
        QFAIL("save succeeded");
    } catch (const StoreError &error) {
        QVERIFY2(error.description().contains(QLatin1String("refused by trigger")), qPrintable(error.description()));
    }
    // The row was rolled back, so a key kept in memory would point at nothing, and the next save
    // would treat the tag as already stored. It returns to 0 and the tag stays pending.
    QCOMPARE(other->storeId(), 0);
    QVERIFY(other->hasChanges());
    note->setBody(QStringLiteral("fine"));
    store->save();
    // The retry inserts the tag again and gives it a key. Key 0 means "not in the file".
    QVERIFY(other->storeId() != 0);
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Tag")).toInt(), 2);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT body FROM Note")).toString(), QStringLiteral("fine"));
}

void TestStore::duplicateUniqueInsertMergesIntoStoredRecord()
{
    const QString path = freshPath();
    auto store = notebook::openStore(path);
    auto *stored = new Tag(QStringLiteral("p"));
    store->insert(stored);
    new Note(QStringLiteral("old"), QDateTime::currentDateTime(), stored);
    store->save();

    // Two new tags of the same name, with a note on one of them.
    auto *duplicate = new Tag(QStringLiteral("p"));
    // Two duplicates cover both kinds of clash: with the stored row and between two records of the
    // same save.
    auto *another = new Tag(QStringLiteral("p"));
    store->insert(duplicate);
    store->insert(another);
    auto *note = new Note(QStringLiteral("new"), QDateTime::currentDateTime(), duplicate);
    store->save();

    // The duplicates are marked deleted but their objects can still be read, so code holding one
    // can follow mergedInto to the record that took its place.
    QVERIFY(duplicate->isDeleted() && another->isDeleted());
    QCOMPARE(duplicate->mergedInto(), stored);
    QCOMPARE(another->mergedInto(), stored);
    QCOMPARE(note->tag(), stored);
    // The old note and the one first attached to the duplicate. Merging moves the notes over
    // before the duplicate goes, as deleting a tag would otherwise take its notes with it.
    QCOMPARE(stored->notes().size(), 2);
    QVERIFY(!store->hasChanges());
    store.reset();
    RawDb raw(path);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Tag")).toInt(), 1);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Note WHERE tag IS NOT NULL")).toInt(), 2);
}

void TestStore::writesToDeletedRecordsComeToNothing()
{
    auto store = notebook::openStore(freshPath());
    auto *tag = new Tag(QStringLiteral("t"));
    store->insert(tag);
    auto *note = new Note(QStringLiteral("n"), QDateTime::currentDateTime(), tag);
    store->save();
    store->remove(tag);
    store->save();
    QVERIFY(note->isDeleted());
    // Work that finishes after the owner was deleted.
    note->setBody(QStringLiteral("late text"));
    note->setDueAt(QDateTime::currentDateTime());
    // The late writes must leave nothing pending, or the next save would try to update a row that
    // is gone.
    QVERIFY(!store->hasChanges());
    store->save();
    // A new note attached to the deleted tag is deleted with it.
    auto *late = new Note(QStringLiteral("late"));
    store->insert(late);
    late->setTag(tag);
    QVERIFY(late->isDeleted());
    store->save();
    QCOMPARE(store->fetch<Note>().size(), 0);
}

void TestStore::liveQueryFollowsInsertChangeDelete()
{
    FixedClock clock;
    auto store = notebook::openStore(freshPath());
    auto *older = new Note(QStringLiteral("b"), clock.now());
    store->insert(older);
    store->save();
    // Moves the clock by 10 ms so that the second note is strictly newer and its place in the
    // createdAt order is certain.
    clock.advance(10);

    RecordListModel byNewest(store.get(), Note::entityDescriptor(), QStringLiteral("createdAt"), SortOrder::Descending);
    RecordListModel byTitle(store.get(), Note::entityDescriptor(), QStringLiteral("title"));
    // The testers check the models' signals and indexes at each change and report a mistake as a
    // test failure, so the lines below need to compare just the contents.
    QAbstractItemModelTester tester1(&byNewest, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QAbstractItemModelTester tester2(&byTitle, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(byNewest.roleNames().value(RecordListModel::FirstFieldRole + int(Note::TitleField)), QByteArray("title"));

    auto *newer = new Note(QStringLiteral("a"), clock.now());
    store->insert(newer);
    QCOMPARE(byNewest.records(), QList<Record *>({newer, older}));
    // Both orders agree for now: "a" sorts before "b", and the note called "a" is also the newer
    // one. The rename below makes them part.
    QCOMPARE(byTitle.records(), QList<Record *>({newer, older}));

    QSignalSpy changed(&byNewest, &QAbstractItemModel::dataChanged);
    newer->setTitle(QStringLiteral("c")); // moves in the title order
    QCOMPARE(byTitle.records(), QList<Record *>({older, newer}));
    // The row keeps its place in the createdAt order, so byNewest announces changed data once,
    // while the same rename moves the row in byTitle.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(byNewest.data(byNewest.index(0), RecordListModel::FirstFieldRole + int(Note::TitleField)).toString(),
             QStringLiteral("c"));
    QCOMPARE(byNewest.data(byNewest.index(0), RecordListModel::RecordRole).value<QObject *>(), newer);

    store->save();
    store->remove(older);
    QCOMPARE(byNewest.records(), QList<Record *>({newer}));
    QCOMPARE(byTitle.count(), 1);
    store->removeAll<Note>();
    QCOMPARE(byNewest.count(), 0);
}

void TestStore::autosaveWritesDirectEdits()
{
    const QString path = freshPath();
    auto store = notebook::openStore(path);
    store->setAutosaveInterval(10);
    auto *note = new Note(QStringLiteral("n"));
    store->insert(note);
    // Waits in the event loop, where the autosave timer fires. A plain loop or sleep would never
    // let it run.
    QTRY_VERIFY(!store->hasChanges());
    note->setProperty("pinned", true); // a view's switch; nobody calls save
    QVERIFY(store->hasChanges());
    QTRY_VERIFY(!store->hasChanges());
    {
        // The file is ours alone while open: look through the store itself after closing.
        store.reset();
        RawDb raw(path);
        QCOMPARE(raw.scalar(QStringLiteral("SELECT pinned FROM Note")).toInt(), 1);
    }
}

void TestStore::failingAutosaveBacksOffAndReportsOnce()
{
    auto store = notebook::openStore(freshPath());
    const int interval = 5;
    store->setAutosaveInterval(interval);
    QList<LogRecord> logs;
    // Keeps the store's own records and ignores other categories, so the counts below don't depend
    // on what else is logged.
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
        // Counts attempts at the moment the save is asked for, whether it then fails or not. Their
        // times give the gaps checked below.
        attempts << clock.elapsed();
        return failure.isEmpty() ? std::nullopt : std::optional<QString>(failure);
    });
    // The store outlives this test's locals: its last save must not reach them.
    const auto unhook = qScopeGuard([&] {
        store->setFaultHook({});
        setLogSink(nullptr);
    });
    store->insert(new Note(QStringLiteral("n")));
    QTRY_VERIFY_WITH_TIMEOUT(attempts.size() >= 6, 20'000);
    // Each retry waits twice as long as the one before (timers fire late, never
    // much early).
    for (qsizetype i = 2; i < attempts.size(); ++i) {
        // With an interval of 5 ms the gaps from i = 2 to 5 have to be about 10, 20, 40 and 80 ms.
        // A tenth is allowed for early timers, so the first of them must reach 9 ms. The gap at i
        // = 1 is not checked.
        const qint64 expected = interval << (i - 1);
        QVERIFY2(attempts[i] - attempts[i - 1] >= expected * 9 / 10,
                 qPrintable(QStringLiteral("retry %1 after %2 ms").arg(i).arg(attempts[i] - attempts[i - 1])));
    }
    // At least six attempts failed for the same reason and were reported once; otherwise a full
    // disk would fill the log as well.
    QCOMPARE(logs.size(), 1);
    QCOMPARE(logs.at(0).message, QStringLiteral("automatic save failed — <private>"));

    // Another failure is reported once more; success says so and ends the back-off.
    failure = QStringLiteral("disk I/O error");
    const qsizetype before = attempts.size();
    QTRY_VERIFY_WITH_TIMEOUT(attempts.size() > before, 20'000);
    // Read right after the wait for the next attempt, so the report has to be made along with the
    // attempt and not at some later time. A new reason is reported even though the back-off is
    // still going on.
    QCOMPARE(logs.size(), 2);
    failure.clear();
    QTRY_VERIFY_WITH_TIMEOUT(!store->hasChanges(), 20'000);
    QCOMPARE(logs.size(), 3);
    QCOMPARE(logs.at(2).message, QStringLiteral("saving works again"));
    store->fetch<Note>().first()->setTitle(QStringLiteral("renamed"));
    // The wait had grown well past 80 ms by the time saving worked. A new edit has to start from
    // the plain interval of 5 ms again.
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
    // The child exits with 0 when nothing was pending after its event loop ended, and with 1
    // otherwise.
    QCOMPARE(child.exitCode(), 0);
    auto store = notebook::openStore(path);
    QCOMPARE(titles(store->fetch<Note>()), QStringList({"edited before quitting"}));
}

// -------------------------------------------------------------- crash safety

void TestStore::killedWriterLeavesIntactStore()
{
    const QString path = freshPath();
    const int rounds = 5;
    // All rounds use one file, so each writer opens what the previous kill left behind and
    // recovery is tested several times in a row.
    for (int round = 1; round <= rounds; ++round) {
        QProcess writer;
        writer.start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--crash-writer"), path, QString::number(round)});
        QVERIFY(writer.waitForStarted());
        // Between 5 and 699 reports, so the kill falls at another point each time. The lower bound
        // also makes sure that the round's note has been saved and at least one step reported.
        const int killAfter = QRandomGenerator::global()->bounded(5, 700);
        QByteArray output;
        int reported = 0;
        while (reported < killAfter) {
            if (!writer.waitForReadyRead(30'000))
                QFAIL("writer stopped reporting");
            output += writer.readAllStandardOutput();
            // Counts finished lines. A read can bring several at once, so the count may pass
            // killAfter, which does no harm.
            reported = int(output.count('\n'));
        }
        writer.kill(); // SIGKILL, wherever the writer is
        QVERIFY(writer.waitForFinished());
        // Reports printed before the kill may still sit in the pipe. Leaving them out would make
        // lastReported too low, and the stored step would seem too far ahead.
        output += writer.readAllStandardOutput();
        // Cuts at the last newline, which drops a number the kill may have broken off. From
        // "1\n2\n3" this leaves 1 and 2, and the last report is 2.
        const QList<QByteArray> lines = output.left(output.lastIndexOf('\n')).split('\n');
        const int lastReported = lines.last().toInt();
        qInfo("round %d: killed after %d reported saves", round, lastReported);

        {
            RawDb raw(path, false);
            QCOMPARE(raw.scalar(QStringLiteral("PRAGMA integrity_check")).toString(), QStringLiteral("ok"));
            QCOMPARE(raw.scalar(QStringLiteral("PRAGMA foreign_key_check")), QVariant());
            QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Tag")).toInt(), 1);
            // Each round adds one note to the same tag: after round 3 there are three notes and
            // still one tag.
            QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM Note")).toInt(), round);
            // Keys grow with each insert, so the highest one belongs to this round's note.
            const QString body =
                raw.scalar(QStringLiteral("SELECT body FROM Note ORDER BY pk DESC LIMIT 1")).toString();
            // The text begins with "#", so section 0 is empty and section 1 is the step: "#12#mmm"
            // gives 12. The writer prints after saving, so a reported step is in the file, and at
            // most one later step can be there unreported.
            const int step = body.section(QLatin1Char('#'), 1, 1).toInt();
            // The last reported save, or the one that finished just before the kill.
            QVERIFY2(step == lastReported || step == lastReported + 1,
                     qPrintable(QStringLiteral("stored step %1, last reported %2").arg(step).arg(lastReported)));
            QCOMPARE(body, streamedText(step));
        }
        QVERIFY(notebook::openStore(path)); // and the store itself opens it again
    }
}

// ------------------------------------------------------------ child helpers

namespace {

// Adds this round's note to the one tag, then saves its growing text step by step.
int crashWriter(const QString &path, int round)
{
    auto store = notebook::openStore(path);
    const auto found = store->fetch<Tag>(FetchDescriptor().where(QStringLiteral("name"), QStringLiteral("crash")));
    // The first round creates the tag and later rounds find it in the file. A new tag in each
    // round would rely on merging, which is not what is tested here.
    Tag *tag = found.isEmpty() ? nullptr : found.first();
    if (!tag) {
        tag = new Tag(QStringLiteral("crash"));
        store->insert(tag);
    }
    auto *note = new Note(QStringLiteral("round %1").arg(round), QDateTime::currentDateTime(), tag);
    // Writes the note with its empty body first, so that each later save updates one existing row.
    store->save();
    for (int step = 1; step < 1'000'000; ++step) {
        note->setBody(streamedText(step));
        store->save();
        std::printf("%d\n", step);
        // Standard output is a pipe here and would be buffered in large blocks. The flush sends
        // the number off before the next save starts, which keeps the parent at most one step
        // behind.
        std::fflush(stdout);
    }
    return 0;
}

// Holds the file until killed, or for `releaseAfterMs` when given.
int holdLock(const QString &path, int releaseAfterMs)
{
    // Opens the file with plain Qt SQL instead of the store, so that the lock comes from a program
    // that knows nothing of the store's rules.
    auto db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
    db.setDatabaseName(path);
    if (!db.open())
        return 1;
    QSqlQuery query(db);
    // If the lock can't be had, the child ends without printing "locked", and the parent's wait
    // for output fails instead of testing against a free file.
    if (!query.exec(QStringLiteral("BEGIN EXCLUSIVE")))
        return 1;
    std::printf("locked\n");
    std::fflush(stdout);
    // Milliseconds become microseconds for usleep: 500 gives 500000. With 0, the value main passes
    // when the argument is left out, the lock is held until the process is killed.
    if (releaseAfterMs > 0) {
        ::usleep(useconds_t(releaseAfterMs) * 1000);
        query.exec(QStringLiteral("COMMIT"));
        return 0;
    }
    // pause returns after a handled signal, so it is called again and again; SIGKILL ends the
    // process here.
    for (;;)
        ::pause(); // until killed
}

int quitAfterEdit(const QString &path)
{
    auto store = notebook::openStore(path);
    // With an hour's interval the autosave timer can't be what writes the edit.
    store->setAutosaveInterval(3'600'000);
    auto *note = new Note(QStringLiteral("draft"));
    store->insert(note);
    // Stores the note as "draft" first. Finding the other title in the file later then proves that
    // the edit itself was written and not just the insert.
    store->save();
    note->setTitle(QStringLiteral("edited before quitting"));
    // Posted for the first turn of the event loop, because quit has no effect before exec is
    // running.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    // _exit doesn't flush the C streams, so output still in their buffers would be lost without
    // this.
    std::fflush(nullptr);
    ::_exit(store->hasChanges() ? 1 : 0); // skips every destructor, the store's included
}

} // namespace

int main(int argc, char *argv[])
{
    // Created before the modes are told apart: the child helpers need it too, for the SQL driver,
    // the store's timers and the event loop.
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The count includes the program name: name, option, path and round make four. Arguments that
    // fit no helper fall through to Qt Test, so its usual options still work.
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
