#pragma once
// Turns stored routines into briefs: a 60-second main-thread tick (and one on
// resume from suspend) reserves each due routine and runs it: pre-fetched
// Peec AI data, one provider reply, a stored run and a notification.
// See README.md beside this file for the lifecycle.
#include "platform/clock.h"
#include "providers/llm_provider.h"
#include "routines/routine.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace vantorel {

class NotificationService;
class RoutineNotifier;
class Store;

class RoutineScheduler : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool notificationsAuthorized READ notificationsAuthorized NOTIFY notificationsAuthorizedChanged)

public:
    // Builds the provider of one run from the routine and the pre-fetched data.
    using ProviderFactory =
        std::function<QCoro::Task<LLMProviderPtr>(const Routine &routine, const QString &extraInstructions)>;
    // Calls one Peec AI tool: the text of its result, or a thrown Error.
    using ToolCaller = std::function<QCoro::Task<QString>(QString name, QJsonObject arguments)>;

    static constexpr int kTickIntervalMs = 60'000;
    static constexpr qint64 kBackoffSeconds = 300;
    static constexpr qint64 kPrefetchWindowSeconds = 604'800;

    // Without `now`, the system clock.
    RoutineScheduler(std::unique_ptr<NotificationService> notifications, ToolCaller callTool,
                     Clock::NowFunction now = {}, QObject *parent = nullptr);
    ~RoutineScheduler() override;

    // Set by the shell before start. The scheduler does not own the store and
    // lets go of it when the store is destroyed.
    void setContainer(Store *store);
    Store *container() const { return m_container; }
    // The shell installs makeRoutineProvider; without a factory every run
    // ends with "Provider not configured.".
    void setProviderFactory(ProviderFactory factory);

    // Asks whether notifications can be shown, starts the 60-second timer,
    // and ticks once at once. Calling it again restarts the timer. (Whoever
    // starts it also ticks on resume from sleep, so a missed run is caught
    // up at once instead of up to a minute late.)
    void start();
    // Asks for the notification permission without starting the timer: a
    // process that only runs a routine now still posts its brief.
    QCoro::Task<> requestNotificationPermission();
    bool isStarted() const { return m_timer.isActive(); }

    bool notificationsAuthorized() const;

    // Runs the routine now, whether or not it is enabled or backing off,
    // unless a run of it is under way. Leaves its schedule unchanged.
    Q_INVOKABLE void runNow(vantorel::Routine *routine);

    // One pass over the enabled routines: each due one is reserved (its
    // lastRunAt set to now and saved) and its run launched. Never waits.
    void tick();
    // The run of one routine; always ends by clearing it from inFlight and
    // setting its back-off. Never throws.
    QCoro::Task<> runRoutine(QUuid routineId);
    // The pre-fetched data text for a project: its brand report and actions
    // over the last seven days (UTC dates). Throws the first failure,
    // the brand report's before the actions'.
    QCoro::Task<QString> prefetchContext(QString projectID);

    const QSet<QUuid> &inFlight() const { return m_inFlight; }
    // Back-off: a scheduled run of the routine may not start before this moment.
    std::optional<QDateTime> nextAllowedRun(const QUuid &routineId) const;

    RoutineNotifier &notifier() const { return *m_notifier; }

    // Test seam: the calendar used for schedules (default: the system's,
    // read at each tick).
    void setCalendar(std::optional<Calendar> calendar) { m_calendar = std::move(calendar); }

Q_SIGNALS:
    void notificationsAuthorizedChanged();
    // A brief was clicked: the shell brings the application to the front
    // (shows its popover). `activationToken` is the notification server's
    // XDG activation token, empty when it sent none.
    void activationRequested(const QString &activationToken);
    void runStarted(const QUuid &routineId);
    void runFinished(const QUuid &routineId);

private:
    Calendar calendar() const;
    void launch(const QUuid &routineId);
    void finishRun(const QUuid &routineId);
    // Ends a run as failed: its error text and end time, saved.
    void recordFailure(Store *store, RoutineRun *run, const QString &errorText, const QString &label);

    std::unique_ptr<RoutineNotifier> m_notifier;
    ToolCaller m_callTool;
    Clock::NowFunction m_now;
    QPointer<Store> m_container;
    ProviderFactory m_providerFactory;
    QTimer m_timer;
    QSet<QUuid> m_inFlight;
    QHash<QUuid, QDateTime> m_nextAllowedRun;
    std::optional<Calendar> m_calendar;
};

} // namespace vantorel
