// The application's store: its four record types, the tables laid out for
// them, and every field of each kept exactly.
#include "test_routines.h"

#include "conversation/chat_message.h"
#include "conversation/chat_thread.h"
#include "model/app_schema.h"
#include "routines/routine.h"
#include "routines/routine_run.h"
#include "support/store_support.h"

#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

using namespace vantorel;
using vantorel::test::RawDb;

namespace {

// Only the name varies. The caller must insert the routine into a store.
Routine *makeRoutine(const QString &name)
{
    return new Routine(name, QStringLiteral("daily"), 9, 0, 2, QStringLiteral("morningBrief"), QString(),
                       QStringLiteral("p1"), true, QDateTime::currentDateTime());
}

} // namespace

void TestAppSchema::opensWithFourTypesInOrder()
{
    // The default place, in a data dir of our own for the length of the test.
    QTemporaryDir dir;
    // qgetenv gives an empty value for both an unset and an empty variable, so whether it was set
    // is remembered separately.
    const bool hadDataHome = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", dir.path().toUtf8());
    // A failing QCOMPARE returns from the test at once; the guard puts the environment back on
    // that path as well, so later tests don't inherit the temporary folder.
    const auto restore = qScopeGuard([&] {
        if (hadDataHome)
            qputenv("XDG_DATA_HOME", dataHome);
        else
            qunsetenv("XDG_DATA_HOME");
    });
    const QString expected = dir.path() + QStringLiteral("/Vantorel/store.sqlite");
    {
        // The block closes the store before the file is opened again with plain SQL.
        auto store = openModelStore();
        QCOMPARE(store->path(), expected);
        // Owners before the records they own.
        QStringList types;
        for (const EntityDescriptor *entity : store->schema().entities)
            types << QLatin1String(entity->name);
        QCOMPARE(types, QStringList({"ChatThread", "ChatMessage", "Routine", "RoutineRun"}));
    }
    RawDb raw(expected, false);
    // The schema's current version, kept in SQLite's own header field. earlierAnswersGetTheirState
    // sets it back to 1 to imitate an older file.
    QCOMPARE(raw.scalar(QStringLiteral("PRAGMA user_version")).toInt(), 2);
    // The inner query sorts the names before they are joined, and leaves out SQLite's internal
    // tables, whose names start with sqlite_.
    QCOMPARE(raw.scalar(QStringLiteral("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                                       "type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"))
                 .toString(),
             QStringLiteral("ChatMessage,ChatThread,Routine,RoutineRun"));
}

// Works on the saved file with raw SQL, so what refuses a duplicate or removes owned rows is the
// database itself and not the record classes.
void TestAppSchema::uniqueFieldsAndCascadesAreDeclared()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.sqlite"));
    {
        auto store = openModelStore(path);
        // One owner and one owned record of each kind. The message is tied to its thread by the
        // constructor, the run to its routine by setRoutine; neither is inserted on its own.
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
    // A second thread for project 'p' has to fail. The error text is checked as well, so that a
    // refusal for another reason, such as a missing value, doesn't pass for the unique rule.
    QVERIFY(!raw.exec(QStringLiteral("INSERT INTO ChatThread (projectID, createdAt, updatedAt) VALUES ('p', 0, 0)"),
                      &error));
    QVERIFY2(error.contains(QLatin1String("UNIQUE")), qPrintable(error));
    // Copies the row with NULL in the first column, which asks for a fresh row key, so the
    // repeated id is what clashes. There is no column list: the selected columns must match the
    // table's order and number, and a new field has to be added here too.
    QVERIFY(
        !raw.exec(QStringLiteral("INSERT INTO Routine SELECT NULL, id, name, cadenceRaw, hour, minute, weekday, "
                                 "presetRaw, customPrompt, projectID, isEnabled, lastRunAt, createdAt FROM Routine"),
                  &error));
    QVERIFY(!raw.exec(QStringLiteral("INSERT INTO RoutineRun SELECT NULL, id, startedAt, finishedAt, content, "
                                     "errorText, routine FROM RoutineRun"),
                      &error));
    // Messages may share an id (not declared unique).
    QVERIFY(raw.exec(QStringLiteral("INSERT INTO ChatMessage SELECT NULL, id, role, content, createdAt, thread, "
                                    "state FROM ChatMessage")));
    // Two messages and one run exist by now. Only their owners are deleted, so the zero counts
    // below come from the cascades, which SQLite runs only on a connection with foreign keys
    // switched on.
    QVERIFY(raw.exec(QStringLiteral("DELETE FROM ChatThread")));
    QVERIFY(raw.exec(QStringLiteral("DELETE FROM Routine")));
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM ChatMessage")).toInt(), 0);
    QCOMPARE(raw.scalar(QStringLiteral("SELECT count(*) FROM RoutineRun")).toInt(), 0);
}

// Writes with one store, looks at the raw columns, then reads with a second store, so the values
// compared come from the file and not from objects still in memory.
void TestAppSchema::recordsRoundTripExactly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.sqlite"));
    // The odd 987 milliseconds would expose storage that rounds to seconds.
    const QDateTime started = QDateTime::fromMSecsSinceEpoch(1'700'000'000'987);
    // Accents, dashes, a character beyond 16 bits and both kinds of quote, to catch encoding and
    // escaping mistakes.
    const QString text = QStringLiteral("Ünïcode — 3–5 bullets, emoji \U0001F600, quote ' and \"");
    // Kept outside the block because the second store is compared by id with records the first one
    // wrote.
    QUuid routineId, runId, messageId;
    {
        auto store = openModelStore(path);
        // Values at the edge of their range (23:59, weekday 7), outer spaces that must not be
        // trimmed, and a disabled routine.
        auto *routine =
            new Routine(QStringLiteral("  spaced  "), QStringLiteral("weekly"), 23, 59, 7, QStringLiteral("custom"),
                        text, QStringLiteral("proj"), false, QDateTime::currentDateTime());
        routine->setLastRunAt(started.addMSecs(1));
        store->insert(routine);
        auto *done = new RoutineRun(started);
        done->setRoutine(routine);
        done->setContent(text);
        done->setFinishedAt(started.addMSecs(999));
        // The counterpart of the finished run: no finish time and no content set, and a start 5 ms
        // later, which fixes the order when sorting.
        auto *failed = new RoutineRun(started.addMSecs(5));
        failed->setRoutine(routine);
        // Even a null QString counts as a text that was set. It must come back as present and
        // empty, while the other run, never given an error, comes back with none.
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
        // Ids are stored in upper case without braces; raw SQL that looks one up has to use that
        // form.
        QCOMPARE(raw.scalar(QStringLiteral("SELECT id FROM Routine")).toString(),
                 routineId.toString(QUuid::WithoutBraces).toUpper());
        // Adds a message with a role the application doesn't know and no state. The later
        // createdAt makes it sort second.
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
    // 1'700'000'000'987 + 1: the last run keeps its own millisecond, apart from the start of the
    // run.
    QCOMPARE(routine->lastRunAt()->toMSecsSinceEpoch(), started.toMSecsSinceEpoch() + 1);

    const auto runs = store->fetch<RoutineRun>(FetchDescriptor().sortBy(QStringLiteral("startedAt")));
    QCOMPARE(runs.size(), 2);
    QCOMPARE(runs[0]->id(), runId);
    QCOMPARE(runs[0]->startedAt().toMSecsSinceEpoch(), started.toMSecsSinceEpoch());
    QCOMPARE(runs[0]->finishedAt()->toMSecsSinceEpoch(), started.toMSecsSinceEpoch() + 999);
    QCOMPARE(runs[0]->content(), text);
    QVERIFY(!runs[0]->errorText().has_value());
    // Compares pointers: within one store, the run's owner is the very object fetched above, not a
    // second copy.
    QCOMPARE(runs[0]->routine(), routine);
    QVERIFY(!runs[1]->finishedAt().has_value());
    QCOMPARE(runs[1]->errorText(), std::optional<QString>(QString())); // present but empty
    // The variant forms must keep the same distinction: an empty text is valid and not null, an
    // unset date is invalid.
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

// Makes an old file by taking a new one back a version, then opens it normally and checks the
// state each message was given.
void TestAppSchema::earlierAnswersGetTheirState()
{
    // A file of the first schema version, whose answers carry no state.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("store.sqlite"));
    // Creates the tables and closes the store at once, so the raw connection has the file to
    // itself.
    openModelStore(path).reset();
    {
        RawDb raw(path);
        // Both steps are needed to resemble the first version: the column must be gone and the
        // version number must say so.
        QVERIFY(raw.exec(QStringLiteral(R"(ALTER TABLE "ChatMessage" DROP COLUMN "state")")));
        QVERIFY(raw.exec(QStringLiteral("PRAGMA user_version = 1")));
        // The first row of an empty table gets key 1, which the messages below name as their
        // thread.
        QVERIFY(
            raw.exec(QStringLiteral("INSERT INTO ChatThread (projectID, createdAt, updatedAt) VALUES ('p', 0, 0)")));
        // One row per case: a question that merely starts with "Error:" stays complete, an answer
        // starting so is failed, the lower-case spelling is not, and both the placeholder and a
        // blank answer count as empty.
        const QStringList rows{"'user', 'Error: asked about errors'",
                               "'assistant', 'A fine answer.'",
                               "'assistant', 'Error: Anthropic HTTP 500: (api error)'",
                               "'assistant', 'error: lower'",
                               "'assistant', '_(empty response)_'",
                               "'assistant', ''"};
        // The first arg fills both places marked %1, so row 2 becomes id 'm2' with createdAt 2.
        // Sorting by createdAt then returns the rows in list order.
        for (qsizetype i = 0; i < rows.size(); ++i) {
            QVERIFY(raw.exec(QStringLiteral("INSERT INTO ChatMessage (id, role, content, createdAt, thread) VALUES "
                                            "('m%1', %2, %1, 1)")
                                 .arg(i)
                                 .arg(rows.at(i))));
        }
    }
    auto store = openModelStore(path);
    QStringList states;
    for (const ChatMessage *message : store->fetch<ChatMessage>(FetchDescriptor().sortBy(QStringLiteral("createdAt"))))
        states << ChatMessage::rawValue(message->state());
    QCOMPARE(states, (QStringList{"complete", "complete", "failed", "complete", "empty", "empty"}));
}
