/*
 * Finds the routines that are due, reserves each one's slot in the store and runs it as a
 * coroutine on the event loop. A tick or runNow hands only the routine's id to launch, which marks
 * it in flight and queues runRoutine; that loads the routine again, fetches its data, streams a
 * reply, then stores and posts it. They share m_inFlight, which keeps a routine from being
 * launched twice at once, and m_nextAllowedRun, which holds back scheduled runs after one has
 * ended. The scheduler, the store or the records can go away during a wait, so the coroutine
 * tracks them through QPointer.
 */
#include "routines/routine_scheduler.h"

#include "peec/peec_endpoint.h"
#include "peec/peec_mcp.h"
#include "platform/log/log.h"
#include "platform/notifications/notifications.h"
#include "platform/store/store.h"
#include "routines/routine_notifications.h"

#include "routines/routine_run.h"
#include <qcoro/qcorotimer.h>

#include <QScopeGuard>
#include <QTextBoundaryFinder>

namespace vantorel {
namespace {

// After a save that failed, the next try of a finished run's brief.
constexpr std::chrono::milliseconds kSaveRetryDelay{1000};

// Saves the context; a failure is logged and its description returned.
std::optional<QString> saveContext(Store *store, const QString &label)
{
    // No store counts as nothing to save and not as a failure: runRoutine's second save passes
    // null for an abandoned run and gets no error back.
    if (!store)
        return std::nullopt;
    try {
        store->save();
    } catch (const StoreError &error) {
        logError(LogCategory::Scheduler, QStringLiteral("save (%{public}s) failed — %{private}s"),
                 {label, error.description()});
        return error.description();
    }
    return std::nullopt;
}

// Counts what a reader sees as characters, not UTF-16 units: an "e" followed by a combining accent
// is two units but counts once. The finder starts at position 0 and returns -1 past the last
// boundary, so an empty text gives 0.
qsizetype characterCount(const QString &text)
{
    qsizetype count = 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

RoutineScheduler::RoutineScheduler(std::unique_ptr<NotificationService> notifications, ToolCaller callTool,
                                   Clock::NowFunction now, QObject *parent)
    : QObject(parent)
    , m_notifier(std::make_unique<RoutineNotifier>(std::move(notifications)))
    , m_callTool(std::move(callTool))
    , m_now(now ? std::move(now) : Clock::system().function())
{
    m_timer.setInterval(kTickIntervalMs);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &RoutineScheduler::tick);
    connect(m_notifier.get(), &RoutineNotifier::authorizedChanged, this,
            &RoutineScheduler::notificationsAuthorizedChanged);
    connect(m_notifier.get(), &RoutineNotifier::activationRequested, this, &RoutineScheduler::activationRequested);
}

RoutineScheduler::~RoutineScheduler() = default;

void RoutineScheduler::setContainer(Store *store) { m_container = store; }

void RoutineScheduler::setProviderFactory(ProviderFactory factory) { m_providerFactory = std::move(factory); }

bool RoutineScheduler::notificationsAuthorized() const { return m_notifier->authorized(); }

Calendar RoutineScheduler::calendar() const { return m_calendar ? *m_calendar : Calendar::current(); }

std::optional<QDateTime> RoutineScheduler::nextAllowedRun(const QUuid &routineId) const
{
    const auto it = m_nextAllowedRun.constFind(routineId);
    return it == m_nextAllowedRun.constEnd() ? std::nullopt : std::optional<QDateTime>(*it);
}

void RoutineScheduler::start()
{
    m_notifier->requestAuthorization();
    m_timer.start();
    tick();
}

QCoro::Task<> RoutineScheduler::requestNotificationPermission() { return m_notifier->requestAuthorization(); }

void RoutineScheduler::tick()
{
    Store *store = m_container;
    if (!store)
        return;
    QList<Routine *> routines;
    try {
        routines = store->fetch<Routine>(FetchDescriptor().where(QStringLiteral("isEnabled"), true));
    } catch (const StoreError &) {
        return;
    }
    const QDateTime now = m_now();
    const Calendar current = calendar();
    for (Routine *routine : routines) {
        const QUuid id = routine->id();
        if (m_inFlight.contains(id))
            continue;
        // Only ticks look at the back-off. A run that ended at 10:00:00 sets it to 10:05:00, and a
        // tick at exactly that moment may already start the routine again.
        if (const auto allowed = nextAllowedRun(id); allowed && *allowed > now)
            continue;
        const auto next = routine->nextScheduledFire(current);
        if (!next || *next > now)
            continue;
        // The reservation: missed occurrences collapse into this one run, and
        // the next one counts from now.
        routine->setLastRunAt(now);
        // Saved before the launch, so a process that stops in the middle of a run finds the slot
        // already used when it starts again. Without a saved reservation nothing is launched.
        try {
            store->save();
        } catch (const StoreError &error) {
            logError(LogCategory::Scheduler, QStringLiteral("could not reserve routine slot — %{private}s"),
                     {error.description()});
            continue;
        }
        launch(id);
    }
}

void RoutineScheduler::runNow(Routine *routine)
{
    if (!routine || m_inFlight.contains(routine->id()))
        return;
    launch(routine->id());
}

void RoutineScheduler::launch(const QUuid &routineId)
{
    // Marked now and not when the run begins, because another tick or runNow could come before the
    // event loop reaches the queued call.
    m_inFlight.insert(routineId);
    // Started from the event loop, like a task; nothing runs if the
    // scheduler is gone by then.
    QTimer::singleShot(0, this, [this, routineId] { runRoutine(routineId); });
}

void RoutineScheduler::finishRun(const QUuid &routineId)
{
    // Cleared before runFinished is emitted, so a slot connected to that signal can already call
    // runNow again. The back-off is set however the run ended, and counts from its end, not its
    // start.
    m_inFlight.remove(routineId);
    m_nextAllowedRun.insert(routineId, m_now().addSecs(kBackoffSeconds));
    Q_EMIT runFinished(routineId);
}

QCoro::Task<> RoutineScheduler::runRoutine(QUuid routineId)
{
    QPointer<RoutineScheduler> self(this);
    Q_EMIT runStarted(routineId);
    // However the run ends, it is over for the scheduler.
    const auto finished = qScopeGuard([self, routineId] {
        if (self)
            self->finishRun(routineId);
    });
    QPointer<Store> store = m_container;
    if (!store)
        co_return;
    QPointer<Routine> routine;
    // Looked up by id because the routine may have been deleted since the launch. A failed fetch
    // is treated like a missing routine: the run ends here, before a record exists for it.
    try {
        const QList<Routine *> found =
            store->fetch<Routine>(FetchDescriptor().where(QStringLiteral("id"), routineId).limit(1));
        if (!found.isEmpty())
            routine = found.first();
    } catch (const StoreError &) {
    }
    if (!routine)
        co_return;

    // Inserted and saved before the data is fetched, so that a failure in the later steps has a
    // record to be written on. If this save fails, that is only logged and the run goes on.
    QPointer<RoutineRun> run = new RoutineRun(m_now());
    run->setRoutine(routine);
    store->insert(run);
    saveContext(store, QStringLiteral("creating run"));

    // Records stay alive while their store is open; a routine deleted in the
    // meantime (its run goes with it) ends the pipeline without further work.
    const auto abandoned = [&] { return !self || !store || !routine || !run || routine->isDeleted(); };

    // Copied into the coroutine's frame: if the factory is itself a coroutine lambda, it reads its
    // captures from this function object while suspended, and setProviderFactory may replace the
    // member meanwhile.
    const ProviderFactory factory = m_providerFactory;
    if (!factory) {
        recordFailure(store, run, QStringLiteral("Provider not configured."), QStringLiteral("no provider"));
        co_return;
    }

    QString context;
    // The error is carried out of the catch block so that abandoned() is asked first;
    // recordFailure uses the scheduler, the store and the run.
    std::optional<QString> prefetchError;
    try {
        context = co_await prefetchContext(routine->projectID());
    } catch (const std::exception &error) {
        prefetchError = describe(error);
    }
    if (abandoned())
        co_return;
    if (prefetchError) {
        recordFailure(store, run, QStringLiteral("Couldn't fetch Peec context: ") + *prefetchError,
                      QStringLiteral("prefetch failed"));
        co_return;
    }

    QString reply;
    std::optional<QString> streamError;
    try {
        // The provider is declared before the stream in the same block, so it outlives the stream
        // read from it. A null one is turned into an Error and takes the same path as a failed
        // stream.
        const LLMProviderPtr provider = co_await factory(*routine, context);
        // Making it may wait for the keyring.
        if (abandoned())
            co_return;
        if (!provider)
            throw Error(QStringLiteral("Provider not configured."));
        ReplyStream stream = provider->streamReply(routine->effectivePrompt());
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it)
            reply = *it; // cumulative: the last value is the whole reply
    } catch (const std::exception &error) {
        streamError = describe(error);
    }
    if (abandoned())
        co_return;
    if (streamError) {
        recordFailure(store, run, *streamError, QStringLiteral("failed run"));
        logError(LogCategory::Scheduler, QStringLiteral("routine run failed — %{private}s"), {*streamError});
        co_return;
    }

    run->setContent(reply);
    run->setFinishedAt(m_now());
    const std::optional<QString> unsaved = saveContext(store, QStringLiteral("ok run"));
    // The brief is posted either way: it is whole, and kept in memory while
    // the store is asked again.
    co_await m_notifier->post(routineId, routine->name(), reply);
    if (!self)
        co_return;
    if (unsaved) {
        co_await QCoro::sleepFor(kSaveRetryDelay);
        if (!self)
            co_return;
        if (const auto again = saveContext(abandoned() ? nullptr : store, QStringLiteral("ok run, again"))) {
            // Recorded on the run, which a later save that works writes out with its brief.
            run->setErrorText(QStringLiteral("Couldn't save the brief: ") + *again);
            logError(LogCategory::Scheduler, QStringLiteral("routine run could not be saved — %{private}s"), {*again});
            co_return;
        }
    }
    logInfo(LogCategory::Scheduler, QStringLiteral("routine ran ok — %{public}ld chars"),
            {QString::number(characterCount(reply))});
}

void RoutineScheduler::recordFailure(Store *store, RoutineRun *run, const QString &errorText, const QString &label)
{
    run->setErrorText(errorText);
    run->setFinishedAt(m_now());
    saveContext(store, label);
}

// After its first wait this coroutine uses only its own frame, that is the id taken by value, the
// dates and the two tasks, and no member of the scheduler, which may be gone by then.
QCoro::Task<QString> RoutineScheduler::prefetchContext(QString projectID)
{
    const ReportWindows windows = reportWindows(m_now()); // the current window: UTC days, seven days back
    const QString start = windows.currentStart;
    const QString end = windows.currentEnd;
    const QJsonObject arguments{
        {QStringLiteral("project_id"), projectID},
        {QStringLiteral("start_date"), start},
        {QStringLiteral("end_date"), end},
    };
    // Both calls are on the wire before either answer is awaited. When the
    // brand report fails, the actions call runs on unobserved and is dropped.
    QCoro::Task<QString> reportCall = m_callTool(McpToolName::GetBrandReport, arguments);
    QCoro::Task<QString> actionsCall = m_callTool(McpToolName::GetActions, arguments);
    const QString report = co_await reportCall;
    const QString actions = co_await actionsCall;
    co_return QStringLiteral("Pre-fetched Peec data for project ") + projectID + QStringLiteral(", window ") + start +
        QStringLiteral(" \u2192 ") + end + QStringLiteral(":\n\n## Brand report\n") + report +
        QStringLiteral("\n\n## Recommended actions\n") + actions +
        QStringLiteral("\n\nReason from this data only. Do not request additional tools.");
}

} // namespace vantorel
