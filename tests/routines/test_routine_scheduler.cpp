// The scheduler with an injected clock, a scripted provider and scripted
// Peec AI tool calls, over a real store file.
#include "test_routines.h"

#include "model/app_schema.h"
#include "platform/clock.h"
#include "platform/log/log.h"
#include "platform/power/system_resume.h"
#include "routines/routine_notifications.h"
#include "routines/routine_run.h"
#include "routines/routine_scheduler.h"
#include "routines_support.h"
#include "support/test_support.h"

#include <QDBusConnection>
#include <QSignalSpy>
#include <QTest>

#include <qcoro/qcorotimer.h>

using namespace vantorel;
using namespace vantorel::test;

namespace {

// Drives a RoutineScheduler by setting f->now by hand and calling tick() or runNow(), so a test
// covers days without waiting for them. init() builds a new Fixture behind the global f for each
// test function and data row, with tools and a provider that succeed by default, and cleanup()
// takes it down. A test adds a routine with addRoutine(), moves the clock, starts the work, lets
// the event loop run with waitIdle() and then looks at the stored runs, the posted notifications,
// the log and the recorded calls. Gates hold a tool or the provider at a chosen point, so that a
// test can act while a run is half done.
const QTimeZone kNewYork("America/New_York");

// The arguments are a New York wall-clock time, the zone that init() also gives to the scheduler's
// calendar; 09:00 in June is 13:00 UTC.
QDateTime ny(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), kNewYork);
}

// How one tool answers. The waits apply in the order waitForStartOf, gate, yieldFirst; after them
// an error takes precedence over the result. A script with nothing set answers at once with an
// empty text.
struct ToolScript {
    QString result;
    std::optional<QString> error;
    QString waitForStartOf;  // answer only once this other tool has been called
    Gate *gate = nullptr;    // answer only once this gate opens
    bool yieldFirst = false; // answer from the event loop, not at once
};

// Members are destroyed in reverse order of declaration, so the directory, declared first,
// outlasts the store whose file lies in it.
struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<Store> store;
    // Tuesday 08:00, one hour before the 09:00 that the routines here are set to. A routine added
    // without touching the clock is therefore due the same day.
    QDateTime now = ny(2025, 6, 10, 8, 0);
    // Points into the service that the scheduler owns, so it is valid no longer than that
    // scheduler.
    FakeNotificationService *notifications = nullptr;
    std::unique_ptr<RoutineScheduler> scheduler;

    QHash<QString, ToolScript> tools;
    QList<QPair<QString, QJsonObject>> toolCalls;
    // Owned here and deleted in the destructor. The gates are separate heap objects, so a
    // coroutine waiting on one is not disturbed when the hash grows.
    QHash<QString, Gate *> started;

    std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
    // The second argument of each factory call, which is the pre-fetched text; empty as long as no
    // run got that far.
    QStringList factoryExtras;
    QStringList factoryRoutines;

    QList<LogRecord> logs;

    // Creates the gate on first use, whichever side asks first: a script waiting for the tool or
    // the call of the tool itself. Binding a reference to the hash entry stores the new gate
    // there, so both sides get the same one.
    Gate *startedGate(const QString &tool)
    {
        Gate *&gate = started[tool];
        if (!gate)
            gate = new Gate;
        return gate;
    }
    ~Fixture() { qDeleteAll(started); }
};

Fixture *f = nullptr;

// Name and arguments are taken by value because the coroutine can be suspended long after the
// caller's own copies are gone. The fixture comes as a pointer and has to outlive the call.
QCoro::Task<QString> scriptedTool(Fixture *fixture, QString name, QJsonObject arguments)
{
    // Recorded before any wait, so a test can see that a call has arrived while its answer is
    // still held back.
    fixture->toolCalls.append({name, arguments});
    fixture->startedGate(name)->open();
    // A copy, since the coroutine can be suspended below and a reference into the hash might not
    // stay valid. A tool without an entry gets the default script.
    const ToolScript script = fixture->tools.value(name);
    if (!script.waitForStartOf.isEmpty())
        co_await fixture->startedGate(script.waitForStartOf)->wait();
    if (script.gate)
        co_await script.gate->wait();
    // Gives control back to the event loop once, so a call started after this one can finish, or
    // fail, before it.
    if (script.yieldFirst)
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    // The exception is kept in the task and comes out where the caller awaits it, so a failing
    // tool shows up there and not at the call.
    if (script.error)
        throw Error(*script.error);
    co_return script.result;
}

// The routine is created at the current f->now, and its first due time counts from there, so a
// test that cares about the creation time sets the clock before calling this.
Routine *addRoutine(const QString &name, int hour, int minute, bool enabled = true,
                    const QString &cadence = QStringLiteral("daily"), int weekday = 2)
{
    auto *routine = new Routine(name, cadence, hour, minute, weekday, QStringLiteral("morningBrief"), QString(),
                                QStringLiteral("or_acme"), enabled, f->now);
    f->store->insert(routine);
    f->store->save();
    return routine;
}

// Lets the event loop run until no run is under way.
bool waitIdle()
{
    // Returns true at once when nothing is in flight, which lets tests call it after a tick that
    // was meant to start nothing. It gives up with false after ten seconds.
    return QTest::qWaitFor([] { return f->scheduler->inFlight().isEmpty(); }, 10'000);
}

// Tests compare this list as a whole, so records of other categories are left out.
QStringList schedulerLogs()
{
    QStringList out;
    for (const LogRecord &record : f->logs) {
        if (record.category == LogCategory::Scheduler)
            out.append(record.message);
    }
    return out;
}

} // namespace

void TestRoutineScheduler::init()
{
    // Set before anything else because the lambdas below and addRoutine() reach the fixture
    // through f when they are called.
    f = new Fixture;
    f->store = openModelStore(f->dir.filePath(QStringLiteral("store.sqlite")));
    auto service = std::make_unique<FakeNotificationService>();
    // The plain pointer has to be taken before the service is moved into the scheduler.
    f->notifications = service.get();
    // The clock is a function read anew at each call, so assigning f->now takes effect at once
    // without telling the scheduler.
    f->scheduler = std::make_unique<RoutineScheduler>(
        std::move(service), [](QString name, QJsonObject arguments) { return scriptedTool(f, name, arguments); },
        [] { return f->now; });
    f->scheduler->setCalendar(Calendar{kNewYork, QLocale(QLocale::English, QLocale::UnitedStates)});
    f->scheduler->setContainer(f->store.get());
    // Notes what the factory was given and hands out the one scripted provider, so a test can
    // check both what a run was built from and what it was asked.
    f->scheduler->setProviderFactory([](const Routine &routine, const QString &extra) -> QCoro::Task<LLMProviderPtr> {
        f->factoryRoutines.append(routine.name());
        f->factoryExtras.append(extra);
        // A copy: QCoro moves from an lvalue of another type.
        co_return LLMProviderPtr(f->provider);
    });
    // The default is a run that succeeds: two tool results and a one-value reply. Tests change
    // just the part they are about.
    f->tools.insert(QStringLiteral("get_brand_report"), {QStringLiteral("{\"rows\":[[\"br_acme\",0.42]]}")});
    f->tools.insert(QStringLiteral("get_actions"), {QStringLiteral("{\"rows\":[[\"rec_101\"]]}")});
    f->provider->values = {QStringLiteral("Visibility is up.")};
    setLogSink([](const LogRecord &record) { f->logs.append(record); });
    // The notifier learns that a server answers.
    QVERIFY(runCoroutine([]() -> QCoro::Task<> { co_await f->scheduler->notifier().requestAuthorization(); }));
    QVERIFY(f->scheduler->notificationsAuthorized());
}

void TestRoutineScheduler::cleanup()
{
    // The sink writes into f->logs, so it has to go before the fixture does; otherwise a late
    // record would write into freed memory.
    setLogSink(nullptr);
    if (f) {
        // The scheduler goes first because it holds a pointer to the store.
        f->scheduler.reset();
        f->store.reset();
    }
    delete f;
    f = nullptr;
}

// A routine that has not run yet is due at the first 09:00 after its creation. Created at 10:00 on
// 10 June, it has missed that day's 09:00 and waits for 11 June; created at 08:00, it runs the
// same day.
void TestRoutineScheduler::firstRunCountsFromCreation_data()
{
    QTest::addColumn<QDateTime>("createdAt");
    QTest::addColumn<QDateTime>("tickAt");
    QTest::addColumn<bool>("runs");

    QTest::newRow("created 10:00, same day 10:01") << ny(2025, 6, 10, 10, 0) << ny(2025, 6, 10, 10, 1) << false;
    QTest::newRow("created 10:00, next day 08:59:59") << ny(2025, 6, 10, 10, 0) << ny(2025, 6, 11, 8, 59, 59) << false;
    QTest::newRow("created 10:00, next day 09:00:00") << ny(2025, 6, 10, 10, 0) << ny(2025, 6, 11, 9, 0) << true;
    QTest::newRow("created 08:00, same day 08:59:59") << ny(2025, 6, 10, 8, 0) << ny(2025, 6, 10, 8, 59, 59) << false;
    QTest::newRow("created 08:00, same day 09:00:00") << ny(2025, 6, 10, 8, 0) << ny(2025, 6, 10, 9, 0) << true;
    // A tick need not hit the minute exactly: 40 seconds late still runs, and lastRunAt then holds
    // 09:00:40, the time of the tick, not 09:00:00.
    QTest::newRow("created 08:00, same day 09:00:40") << ny(2025, 6, 10, 8, 0) << ny(2025, 6, 10, 9, 0, 40) << true;
}

void TestRoutineScheduler::firstRunCountsFromCreation()
{
    QFETCH(QDateTime, createdAt);
    QFETCH(QDateTime, tickAt);
    QFETCH(bool, runs);

    f->now = createdAt;
    Routine *routine = addRoutine(QStringLiteral("Morning"), 9, 0);
    f->now = tickAt;
    f->scheduler->tick();
    // Checked before the event loop gets a turn, so tick() itself has to reserve the slot and mark
    // the routine as in flight before it returns.
    QCOMPARE(f->scheduler->inFlight().contains(routine->id()), runs);
    QCOMPARE(routine->lastRunAt(), runs ? std::optional<QDateTime>(tickAt) : std::nullopt);
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), runs ? 1 : 0);
    if (runs) {
        QCOMPARE(routine->runs().first()->content(), QStringLiteral("Visibility is up."));
        QVERIFY(!routine->hasChanges()); // the reservation was saved
    }
}

void TestRoutineScheduler::missedDaysCollapseIntoOneRun()
{
    f->now = ny(2025, 6, 1, 8, 0);
    Routine *routine = addRoutine(QStringLiteral("Morning"), 9, 0);
    // With the last run on 10 June, the 09:00 of 11, 12 and 13 June are all missed when the clock
    // reaches 14:00 on the 13th. They give one run, whose lastRunAt is 14:00, so the next is due
    // at 09:00 on the 14th.
    routine->setLastRunAt(ny(2025, 6, 10, 9, 0));
    f->store->save();

    // Asleep for three days; woken at 14:00.
    f->now = ny(2025, 6, 13, 14, 0);
    f->scheduler->tick();
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 1);
    QCOMPARE(routine->lastRunAt(), std::optional<QDateTime>(ny(2025, 6, 13, 14, 0)));

    // The first of these moments is ten minutes after the run, past the back-off of 300 seconds,
    // so it is the schedule that keeps the routine from running again.
    for (const QDateTime &moment : {ny(2025, 6, 13, 14, 10), ny(2025, 6, 13, 23, 59), ny(2025, 6, 14, 8, 59, 59)}) {
        f->now = moment;
        f->scheduler->tick();
        QVERIFY(waitIdle());
    }
    QCOMPARE(routine->runs().size(), 1);
    f->now = ny(2025, 6, 14, 9, 0, 30);
    f->scheduler->tick();
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 2);
}

void TestRoutineScheduler::twoTicksInOneMinuteStartOneRun()
{
    Routine *routine = addRoutine(QStringLiteral("Morning"), 9, 0);
    // Lives on the stack, so the test opens it and waits for the run to end before returning; a
    // run must not be left waiting on it.
    Gate reply;
    f->provider->gate = &reply;
    f->now = ny(2025, 6, 10, 9, 0, 5);
    f->scheduler->tick();
    f->now = ny(2025, 6, 10, 9, 0, 20);
    f->scheduler->tick(); // before the run has begun
    // Lets the event loop run until the question has reached the provider. From here on the run is
    // held by the gate, which makes the third tick fall within it.
    QTRY_COMPARE(f->provider->prompts->size(), 1);
    f->now = ny(2025, 6, 10, 9, 0, 50);
    f->scheduler->tick(); // while it is under way
    reply.open();
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 1);
    QCOMPARE(f->provider->prompts->size(), 1);
    // Still the time of the first tick, 09:00:05: the later ones changed nothing.
    QCOMPARE(routine->lastRunAt(), std::optional<QDateTime>(ny(2025, 6, 10, 9, 0, 5)));
}

void TestRoutineScheduler::disabledRunsOnlyOnDemand()
{
    Routine *routine = addRoutine(QStringLiteral("Paused"), 9, 0, false);
    // The clock is a day past the 09:00 at which an enabled routine would have been due, so the
    // missing run is down to the routine being disabled.
    f->now = ny(2025, 6, 11, 12, 0);
    f->scheduler->tick();
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 0);

    Gate reply;
    f->provider->gate = &reply;
    f->scheduler->runNow(routine);
    f->scheduler->runNow(routine); // already running: ignored
    QTRY_COMPARE(f->provider->prompts->size(), 1);
    // The first repeat comes before the run has reached the provider, this one while its reply is
    // awaited; both are dropped, and a single run is recorded.
    f->scheduler->runNow(routine);
    reply.open();
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 1);
    QVERIFY(routine->runs().first()->succeeded());
    QVERIFY(!routine->lastRunAt()); // the schedule is untouched
    QCOMPARE(f->notifications->posted.size(), 1);
}

// The kind is compared as a string in backoffAfterEveryRun(), so a row with a misspelt kind would
// silently test the plain successful case.
void TestRoutineScheduler::backoffAfterEveryRun_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QVariant>("errorText"); // recorded on the run
    QTest::addColumn<int>("posted");

    QTest::newRow("success") << "success" << QVariant() << 1;
    QTest::newRow("empty reply") << "empty reply" << QVariant() << 0;
    QTest::newRow("stream failure") << "stream failure" << QVariant(QStringLiteral("overloaded")) << 0;
    QTest::newRow("prefetch failure") << "prefetch failure"
                                      << QVariant(
                                             QStringLiteral("Couldn't fetch Peec context: Not connected to Peec AI."))
                                      << 0;
    QTest::newRow("no provider factory") << "no provider" << QVariant(QStringLiteral("Provider not configured.")) << 0;
    QTest::newRow("run now") << "run now" << QVariant() << 1;
    // The error column is not used for this row: the test returns before it looks at a run,
    // because none is created.
    QTest::newRow("routine missing") << "routine missing" << QVariant() << 0;
}

void TestRoutineScheduler::backoffAfterEveryRun()
{
    QFETCH(QString, kind);
    QFETCH(QVariant, errorText);
    QFETCH(int, posted);
    f->now = ny(2025, 6, 9, 8, 0);
    Routine *routine = addRoutine(QStringLiteral("Morning"), 9, 0);
    // No value and no error: the run ends without failing, has nothing to post, and still starts
    // the back-off.
    if (kind == QLatin1String("empty reply"))
        f->provider->values.clear();
    if (kind == QLatin1String("stream failure"))
        f->provider->error = QStringLiteral("overloaded");
    if (kind == QLatin1String("prefetch failure"))
        f->tools[QStringLiteral("get_actions")].error = QStringLiteral("Not connected to Peec AI.");
    // Without a factory the run fails before it fetches anything, which the check for empty
    // toolCalls below confirms.
    if (kind == QLatin1String("no provider"))
        f->scheduler->setProviderFactory(nullptr);

    // The clock stands still during the run, so it starts and finishes at 09:00:10, and the
    // back-off of 300 seconds ends at 09:05:10.
    const QDateTime finish = ny(2025, 6, 10, 9, 0, 10);
    f->now = finish;
    QUuid id = routine->id();
    if (kind == QLatin1String("run now")) {
        f->scheduler->runNow(routine);
    } else if (kind == QLatin1String("routine missing")) {
        // An id that no stored routine has. runRoutine() is awaited directly, and the back-off is
        // kept under that id even though there is no routine behind it.
        id = QUuid::createUuid();
        QVERIFY(runCoroutine([id]() -> QCoro::Task<> { co_await f->scheduler->runRoutine(id); }));
    } else {
        f->scheduler->tick();
    }
    QVERIFY(waitIdle());
    QCOMPARE(f->scheduler->nextAllowedRun(id), std::optional<QDateTime>(finish.addSecs(300)));
    if (kind == QLatin1String("routine missing")) {
        QCOMPARE(f->store->fetch<RoutineRun>().size(), 0);
        return;
    }
    QCOMPARE(routine->runs().size(), 1);
    const RoutineRun *run = routine->runs().first();
    QCOMPARE(run->finishedAt(), std::optional<QDateTime>(finish));
    QCOMPARE(run->errorText(), errorText.isValid() ? std::optional<QString>(errorText.toString()) : std::nullopt);
    QCOMPARE(f->notifications->posted.size(), posted);
    if (kind == QLatin1String("no provider"))
        QVERIFY(f->toolCalls.isEmpty());

    // Due again at once (as if its last run were days ago): the back-off holds it.
    routine->setLastRunAt(ny(2025, 6, 1, 9, 0));
    // At 09:05:09 the routine is still held back. At 09:05:10 it runs, so the end of the back-off
    // is itself an allowed moment. The second run is recorded even for the kinds that fail again.
    f->now = finish.addSecs(299);
    f->scheduler->tick();
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 1);
    f->now = finish.addSecs(300);
    f->scheduler->tick();
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 2);
}

void TestRoutineScheduler::runOutcomes_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("content");
    QTest::addColumn<QVariant>("errorText");
    QTest::addColumn<QString>("notifiedBody"); // empty: nothing posted
    QTest::addColumn<QStringList>("logged");

    // Each value is the whole reply so far, so the last one replaces the others and nothing is
    // joined. The notification puts the text on one line and shortens the address to [link]; the
    // log counts the 42 characters of the full reply.
    QTest::newRow("three cumulative values")
        << QStringList{"Visibility", "Visibility is up", "Visibility is up 2pp.\n\nSee https://peec.ai"} << QString()
        << "Visibility is up 2pp.\n\nSee https://peec.ai" << QVariant() << "Visibility is up 2pp. See [link]"
        << QStringList{QStringLiteral("routine ran ok — 42 chars")};
    // An empty reply without an error is logged as ok with 0 characters, yet nothing is posted.
    QTest::newRow("empty reply") << QStringList() << QString() << QString() << QVariant() << QString()
                                 << QStringList{QStringLiteral("routine ran ok — 0 chars")};
    // The partial "Visib" is not kept: content stays empty and the error is recorded. The log has
    // <private> in place of the error text, which is stored on the run.
    QTest::newRow("failure after a partial reply")
        << QStringList{"Visib"} << "Anthropic API error: overloaded" << QString()
        << QVariant(QStringLiteral("Anthropic API error: overloaded")) << QString()
        << QStringList{QStringLiteral("routine run failed — <private>")};
    // The emoji takes two UTF-16 code units, so QString::size() is 5 for this text, while the log
    // has to say 4.
    QTest::newRow("characters, not code units")
        << QStringList{QStringLiteral("\U0001F4C8 up")} << QString() << QStringLiteral("\U0001F4C8 up") << QVariant()
        << QStringLiteral("\U0001F4C8 up") << QStringList{QStringLiteral("routine ran ok — 4 chars")};
}

void TestRoutineScheduler::runOutcomes()
{
    QFETCH(QStringList, values);
    QFETCH(QString, error);
    QFETCH(QString, content);
    QFETCH(QVariant, errorText);
    QFETCH(QString, notifiedBody);
    QFETCH(QStringList, logged);

    Routine *routine = addRoutine(QStringLiteral("Acme daily"), 9, 0);
    f->provider->values = values;
    if (!error.isEmpty())
        f->provider->error = error;
    f->now = ny(2025, 6, 10, 9, 0, 30);
    f->scheduler->tick();
    QVERIFY(waitIdle());

    QCOMPARE(routine->runs().size(), 1);
    RoutineRun *run = routine->runs().first();
    // Both times come from the injected clock, which did not move, so start and finish are equal.
    QCOMPARE(run->startedAt(), f->now);
    QCOMPARE(run->finishedAt(), std::optional<QDateTime>(f->now));
    QCOMPARE(run->content(), content);
    QCOMPARE(run->errorText(), errorText.isValid() ? std::optional<QString>(errorText.toString()) : std::nullopt);
    QVERIFY(!run->hasChanges()); // saved

    // The provider was built from this routine and the pre-fetched data, and asked its question.
    QCOMPARE(f->factoryRoutines, QStringList{QStringLiteral("Acme daily")});
    QCOMPARE(f->factoryExtras.size(), 1);
    // The opening is enough here to show that the pre-fetched text reaches the factory;
    // prefetchContextText() checks the full wording.
    QVERIFY(f->factoryExtras.first().startsWith(QStringLiteral("Pre-fetched Peec data for project or_acme")));
    QCOMPARE(*f->provider->prompts, QStringList{prompt(RoutinePreset::morningBrief)});

    if (notifiedBody.isEmpty()) {
        QCOMPARE(f->notifications->posted.size(), 0);
    } else {
        QCOMPARE(f->notifications->posted.size(), 1);
        QCOMPARE(f->notifications->posted.first().notification.summary, QStringLiteral("Brief \u00b7 Acme daily"));
        QCOMPARE(f->notifications->posted.first().notification.body, notifiedBody);
    }
    // The whole list is compared, so an additional scheduler message, such as one about a failed
    // save, would fail the row too.
    QCOMPARE(schedulerLogs(), logged);
}

void TestRoutineScheduler::prefetchFailures_data()
{
    QTest::addColumn<QVariant>("reportError");
    QTest::addColumn<QVariant>("actionsError");
    QTest::addColumn<QString>("recorded");

    QTest::newRow("brand report fails") << QVariant(QStringLiteral("HTTP 500")) << QVariant()
                                        << "Couldn't fetch Peec context: HTTP 500";
    QTest::newRow("actions fail") << QVariant() << QVariant(QStringLiteral("Not connected to Peec AI."))
                                  << "Couldn't fetch Peec context: Not connected to Peec AI.";
    // The actions call fails first; the brand report's error is still the one recorded.
    QTest::newRow("both fail") << QVariant(QStringLiteral("Project not found: or_acme"))
                               << QVariant(QStringLiteral("Not connected to Peec AI."))
                               << "Couldn't fetch Peec context: Project not found: or_acme";
}

void TestRoutineScheduler::prefetchFailures()
{
    QFETCH(QVariant, reportError);
    QFETCH(QVariant, actionsError);
    QFETCH(QString, recorded);

    ToolScript &report = f->tools[QStringLiteral("get_brand_report")];
    // The report answers from the event loop while the actions call answers at once. When both
    // fail, the actions error is thrown first, so recording the report's error cannot come from
    // arrival order.
    report.yieldFirst = true;
    if (reportError.isValid())
        report.error = reportError.toString();
    if (actionsError.isValid())
        f->tools[QStringLiteral("get_actions")].error = actionsError.toString();

    Routine *routine = addRoutine(QStringLiteral("Acme"), 9, 0);
    f->now = ny(2025, 6, 10, 9, 1);
    f->scheduler->tick();
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 1);
    const RoutineRun *run = routine->runs().first();
    QCOMPARE(run->errorText(), std::optional<QString>(recorded));
    QCOMPARE(run->content(), QString());
    QVERIFY(run->finishedAt());
    // A failed pre-fetch ends the run early: no provider is built, no question is asked and
    // nothing is posted. The run is still finished and carries the error.
    QVERIFY(f->provider->prompts->isEmpty());
    QVERIFY(f->factoryExtras.isEmpty());
    QVERIFY(f->notifications->posted.isEmpty());
}

// The window covers seven days and ends on the UTC date of the clock, whatever zone the clock is
// given in.
void TestRoutineScheduler::prefetchContextText_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");

    QTest::newRow("mid-day") << QDateTime::fromString(QStringLiteral("2025-06-10T15:00:00Z"), Qt::ISODate)
                             << "2025-06-03"
                             << "2025-06-10";
    // 00:30 in Berlin is 22:30Z on the day before, so the window ends on 10 June and not on 11
    // June.
    QTest::newRow("after local midnight east of UTC")
        << QDateTime(QDate(2025, 6, 11), QTime(0, 30), QTimeZone("Europe/Berlin")) << "2025-06-03"
        << "2025-06-10";
    // 21:00 in New York is 01:00Z on the next day, so the window ends on 11 June, a day ahead of
    // the local date.
    QTest::newRow("before local midnight west of UTC") << ny(2025, 6, 10, 21, 0) << "2025-06-04"
                                                       << "2025-06-11";
    QTest::newRow("across a year") << QDateTime::fromString(QStringLiteral("2025-01-03T00:00:00Z"), Qt::ISODate)
                                   << "2024-12-27"
                                   << "2025-01-03";
}

void TestRoutineScheduler::prefetchContextText()
{
    QFETCH(QDateTime, now);
    QFETCH(QString, start);
    QFETCH(QString, end);

    f->now = now;
    // The brand report answers only once the actions call is on the wire too.
    f->tools[QStringLiteral("get_brand_report")].waitForStartOf = QStringLiteral("get_actions");
    QString text;
    // Completes only if both calls are started before either is awaited to its end. Fetching them
    // one after the other would leave the report waiting for an actions call that is not made.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { text = co_await f->scheduler->prefetchContext("or_acme"); }));
    QCOMPARE(text, QStringLiteral("Pre-fetched Peec data for project or_acme, window ") + start +
                       QStringLiteral(" \u2192 ") + end +
                       QStringLiteral(":\n\n## Brand report\n{\"rows\":[[\"br_acme\",0.42]]}\n\n"
                                      "## Recommended actions\n{\"rows\":[[\"rec_101\"]]}\n\n"
                                      "Reason from this data only. Do not request additional tools."));
    const QJsonObject arguments{{"project_id", "or_acme"}, {"start_date", start}, {"end_date", end}};
    QCOMPARE(f->toolCalls.size(), 2);
    // The calls overlap, but they start in a fixed order, report first, and both get the same
    // three arguments.
    QCOMPARE(f->toolCalls.at(0).first, QStringLiteral("get_brand_report"));
    QCOMPARE(f->toolCalls.at(1).first, QStringLiteral("get_actions"));
    QCOMPARE(f->toolCalls.at(0).second, arguments);
    QCOMPARE(f->toolCalls.at(1).second, arguments);
}

// The routine goes away at either of the two points where a run is suspended for long: while the
// tools are awaited and while the reply is.
void TestRoutineScheduler::routineDeletedMidRun_data()
{
    QTest::addColumn<bool>("duringPrefetch");
    QTest::newRow("during the pre-fetch") << true;
    QTest::newRow("during the reply") << false;
}

void TestRoutineScheduler::routineDeletedMidRun()
{
    QFETCH(bool, duringPrefetch);
    Gate gate;
    if (duringPrefetch)
        f->tools[QStringLiteral("get_brand_report")].gate = &gate;
    else
        f->provider->gate = &gate;

    Routine *routine = addRoutine(QStringLiteral("Doomed"), 9, 0);
    // Taken now because the routine must not be touched after its removal, and the back-off is
    // looked up by id at the end.
    const QUuid id = routine->id();
    f->now = ny(2025, 6, 10, 9, 0);
    f->scheduler->tick();
    // Waits until the run has reached the chosen point. Removing the routine earlier would test a
    // run that had not got that far.
    if (duringPrefetch)
        QTRY_COMPARE(f->toolCalls.size(), 2);
    else
        QTRY_COMPARE(f->provider->prompts->size(), 1);
    // The run record is created before the pre-fetch, so it exists in both rows and has to
    // disappear together with the routine.
    QCOMPARE(f->store->fetch<RoutineRun>().size(), 1);

    f->store->remove(routine);
    f->store->save();
    // Opened only after the removal is saved, so the coroutine wakes up with its routine and its
    // run record already gone and has to notice that.
    gate.open();
    QVERIFY(waitIdle());

    QVERIFY(f->store->fetch<Routine>().isEmpty());
    QVERIFY(f->store->fetch<RoutineRun>().isEmpty());
    // A run that wrote to its record after waking would leave changes behind; saving once more and
    // finding none pending rules that out.
    f->store->save();
    QVERIFY(!f->store->hasChanges());
    QVERIFY(f->notifications->posted.isEmpty());
    QVERIFY(schedulerLogs().isEmpty()); // no failed saves, nothing reported
    QVERIFY(f->scheduler->nextAllowedRun(id));

    // Nothing of it reached the file.
    f->scheduler->setContainer(nullptr);
    // Opening the file again shows what was really written, apart from any objects the first store
    // still had in memory. The scheduler lets go of the store before it is closed.
    f->store.reset();
    f->store = openModelStore(f->dir.filePath(QStringLiteral("store.sqlite")));
    QVERIFY(f->store->fetch<Routine>().isEmpty());
    QVERIFY(f->store->fetch<RoutineRun>().isEmpty());
}

void TestRoutineScheduler::saveFailures()
{
    Routine *routine = addRoutine(QStringLiteral("Acme"), 9, 0);
    // Fails saves alone, so the scheduler can still fetch the routine and gets as far as reserving
    // the slot.
    f->store->setFaultHook([](Store::Operation operation) -> std::optional<QString> {
        if (operation == Store::Operation::Save)
            return QStringLiteral("disk I/O error");
        return std::nullopt;
    });

    // The reservation cannot be saved: no run this tick; the change stays in memory.
    f->now = ny(2025, 6, 10, 9, 0);
    f->scheduler->tick();
    // tick() gives up before it returns, so no run is in flight even before the event loop has had
    // a turn.
    QVERIFY(f->scheduler->inFlight().isEmpty());
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 0);
    QCOMPARE(routine->lastRunAt(), std::optional<QDateTime>(f->now));
    QCOMPARE(schedulerLogs(), QStringList{QStringLiteral("could not reserve routine slot — <private>")});

    // Saves inside a run fail: the run goes on, its brief is posted and kept,
    // the save is tried again, and only then is the failure recorded.
    f->logs.clear();
    // runNow() does not depend on the schedule, and so reaches the saves inside a run although the
    // reservation failed above.
    f->scheduler->runNow(routine);
    QVERIFY(waitIdle());
    QCOMPARE(routine->runs().size(), 1);
    RoutineRun *run = routine->runs().first();
    QVERIFY(!run->content().isEmpty());
    QVERIFY(run->finishedAt());
    QVERIFY2(run->errorText().value_or(QString()).startsWith(QLatin1String("Couldn't save the brief: ")),
             qPrintable(run->errorText().value_or(QString())));
    QVERIFY(run->errorText()->endsWith(QLatin1String("(disk I/O error)")));
    QCOMPARE(f->notifications->posted.size(), 1);
    QCOMPARE(f->notifications->posted.at(0).notification.body, run->content());
    // The order shows the path: creating the record fails, saving the finished run fails, the
    // retry fails too, and after that the failure is put on the run.
    QCOMPARE(schedulerLogs(), (QStringList{QStringLiteral("save (creating run) failed — <private>"),
                                           QStringLiteral("save (ok run) failed — <private>"),
                                           QStringLiteral("save (ok run, again) failed — <private>"),
                                           QStringLiteral("routine run could not be saved — <private>")}));
    // The failure reaches the file with the next save that works.
    f->store->setFaultHook(nullptr);
    f->store->save();
    QVERIFY(!f->store->hasChanges());
    // The save at the run's creation failed, so the run gets its storeId from this later one.
    QVERIFY(run->storeId() != 0);

    // The last save fails once: the retry keeps the brief and records no failure.
    f->logs.clear();
    int saves = 0;
    f->store->setFaultHook([&saves](Store::Operation operation) -> std::optional<QString> {
        // The count goes up for saves alone, because && stops at other operations. Save 1 creates
        // the run, save 2 stores the finished run and fails, and save 3 is the retry, which goes
        // through.
        if (operation == Store::Operation::Save && ++saves == 2)
            return QStringLiteral("disk I/O error");
        return std::nullopt;
    });
    // The clock still reads 09:00, inside the back-off of the run before; a run on demand starts
    // all the same.
    f->scheduler->runNow(routine);
    QVERIFY(waitIdle());
    RoutineRun *second = routine->runs().last();
    QVERIFY(second != run);
    QVERIFY2(!second->errorText(), qPrintable(second->errorText().value_or(QString())));
    QVERIFY(!second->content().isEmpty());
    QCOMPARE(f->notifications->posted.size(), 2);
    QVERIFY2(schedulerLogs().contains(QStringLiteral("save (ok run) failed — <private>")),
             qPrintable(schedulerLogs().join(", ")));
    QVERIFY(!schedulerLogs().contains(QStringLiteral("routine run could not be saved — <private>")));
    f->store->setFaultHook(nullptr);
    // Checked without another save: the retry inside the run has already written everything.
    QVERIFY(!f->store->hasChanges());
}

void TestRoutineScheduler::storeMissingOrUnreadable()
{
    Routine *routine = addRoutine(QStringLiteral("Acme"), 9, 0);
    f->now = ny(2025, 6, 10, 9, 0);

    // Fails fetches alone, so tick() cannot read the routines. It reserves nothing, and lastRunAt
    // stays empty, leaving the slot open.
    f->store->setFaultHook([](Store::Operation operation) -> std::optional<QString> {
        if (operation == Store::Operation::Fetch)
            return QStringLiteral("database is locked");
        return std::nullopt;
    });
    f->scheduler->tick();
    QVERIFY(f->scheduler->inFlight().isEmpty());
    QVERIFY(!routine->lastRunAt());
    f->store->setFaultHook(nullptr);

    f->scheduler->setContainer(nullptr);
    f->scheduler->tick();
    QVERIFY(f->scheduler->inFlight().isEmpty());
    f->scheduler->runNow(routine); // no store: ends at once, with the back-off
    QVERIFY(waitIdle());
    QCOMPARE(f->scheduler->nextAllowedRun(routine->id()), std::optional<QDateTime>(f->now.addSecs(300)));
    QCOMPARE(routine->runs().size(), 0);
    // Neither the failed fetch nor the lack of a store puts a message in the scheduler's log.
    QVERIFY(schedulerLogs().isEmpty());

    // A store that closes lets go of the scheduler's pointer.
    f->scheduler->setContainer(f->store.get());
    // The routine belongs to this store, so its pointer is not used from here on.
    f->store.reset();
    QVERIFY(!f->scheduler->container());
    // Reaching the end of the test is the check: a tick after the store is gone must not follow an
    // old pointer.
    f->scheduler->tick();
}

namespace {
// Listens to the same signal as the scheduler, so the test can tell that a signal has arrived and
// started nothing from one that is still on its way.
class SleepWatcher : public QObject {
    Q_OBJECT
public:
    QList<bool> seen;
public Q_SLOTS:
    void onPrepareForSleep(bool sleeping) { seen.append(sleeping); }
};
} // namespace

void TestRoutineScheduler::startAndResume()
{
    PrivateBus bus;
    QString why;
    VANTOREL_REQUIRE_PEER(bus.start(&why), why);
    // Two connections to one bus: this one plays the login service, the other listens for the
    // scheduler. Owning the service name matters, because the listeners subscribe to signals from
    // that name.
    QDBusConnection logind = bus.connect(QStringLiteral("logind"));
    QVERIFY(logind.registerService(QStringLiteral("org.freedesktop.login1")));
    QDBusConnection client = bus.connect(QStringLiteral("scheduler"));

    auto service = std::make_unique<FakeNotificationService>();
    FakeNotificationService *notifications = service.get();
    // A separate scheduler, so that start() can be seen asking for notification permission, which
    // init() has already done for the fixture's own. Both share the store, but the other one is
    // not ticked here.
    RoutineScheduler scheduler(
        std::move(service), [](QString name, QJsonObject arguments) { return scriptedTool(f, name, arguments); },
        [] { return f->now; });
    scheduler.setCalendar(Calendar{kNewYork, QLocale(QLocale::English, QLocale::UnitedStates)});
    scheduler.setContainer(f->store.get());
    scheduler.setProviderFactory(
        [](const Routine &, const QString &) -> QCoro::Task<LLMProviderPtr> { co_return LLMProviderPtr(f->provider); });
    QVERIFY(onSystemResume(client, &scheduler, [&scheduler] { scheduler.tick(); }));

    f->now = ny(2025, 6, 9, 8, 0);
    Routine *routine = addRoutine(QStringLiteral("Acme"), 9, 0);
    f->now = ny(2025, 6, 10, 7, 0); // the 09:00 of yesterday was missed while the application was closed

    // Set up before start(), so that the change to authorized is counted from the beginning.
    QSignalSpy authorized(&scheduler, &RoutineScheduler::notificationsAuthorizedChanged);
    scheduler.start();
    QVERIFY(scheduler.isStarted());
    QVERIFY(scheduler.inFlight().contains(routine->id())); // the first tick ran at once
    QTRY_VERIFY(scheduler.inFlight().isEmpty());
    QCOMPARE(routine->runs().size(), 1);
    QVERIFY(scheduler.notificationsAuthorized());
    QCOMPARE(authorized.size(), 1);
    QCOMPARE(notifications->posted.size(), 1);

    // Asleep until after the next 09:00; resuming ticks at once.
    SleepWatcher watcher;
    QVERIFY(client.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                           QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                           &watcher, SLOT(onPrepareForSleep(bool))));
    // Sends what the login service announces: true just before the machine sleeps, false once it
    // has woken up.
    const auto prepareForSleep = [&](bool sleeping) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                         QStringLiteral("org.freedesktop.login1.Manager"),
                                                         QStringLiteral("PrepareForSleep"));
        signal << sleeping;
        logind.send(signal);
    };
    // Two times, 09:00 on 10 and on 11 June, have passed by now, so the routine is overdue before
    // the signal for going to sleep is sent. That signal must still start nothing; the one for
    // waking starts a single run.
    f->now = ny(2025, 6, 11, 12, 0);
    prepareForSleep(true);
    QTRY_COMPARE(watcher.seen, QList<bool>{true});
    QCOMPARE(routine->runs().size(), 1);
    QVERIFY(scheduler.inFlight().isEmpty());
    prepareForSleep(false);
    QTRY_COMPARE(watcher.seen, (QList<bool>{true, false}));
    // Waits again because the watcher having seen the signal does not mean that the scheduler has
    // already handled it.
    QTRY_COMPARE(routine->runs().size(), 2);
    QTRY_VERIFY(scheduler.inFlight().isEmpty());
    QCOMPARE(routine->lastRunAt(), std::optional<QDateTime>(ny(2025, 6, 11, 12, 0)));
}

void TestRoutineScheduler::clickRaisesApp()
{
    QSignalSpy raise(f->scheduler.get(), &RoutineScheduler::activationRequested);
    // The token given with the click has to come out unchanged as the first argument of
    // activationRequested, exactly once.
    f->notifications->click(1, QStringLiteral("default"), QStringLiteral("tok"));
    QCOMPARE(raise.size(), 1);
    QCOMPARE(raise.first().first().toString(), QStringLiteral("tok"));
}

#include "test_routine_scheduler.moc"
