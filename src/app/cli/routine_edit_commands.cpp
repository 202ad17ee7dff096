// routines add|edit|delete|enable|disable|run: the routines pane's powers,
// with the editor's rules and defaults.
#include "app/cli/command.h"
#include "app/cli/store_access.h"
#include "app/cli/table.h"

#include "model/app_context.h"
#include "model/store_requests.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/error.h"
#include "platform/store/store.h"
#include "routines/routine.h"
#include "routines/routine_run.h"
#include "routines/routine_scheduler.h"

#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace vantorel::cli {
namespace {

// Adds, edits, deletes, switches and runs routines from the command line. RoutineFieldsCommand
// checks the options and turns them into a JSON object, OneRoutineCommand reads the routine's id
// or name, and the result goes as one request through storeRequest, whose answer says `ok` or
// carries an error. All checks come before the request, so a usage error changes nothing. Running
// differs: the run belongs either to the tray, which is then polled, or to this process, which
// waits on the scheduler and watches for SIGINT and SIGTERM so that an interrupted run is recorded
// as stopped.
const QCommandLineOption kJson(QStringLiteral("json"), QStringLiteral("Print the routine as JSON."));
// The defaults named in these help texts are not filled in by the parser: an option left out is
// simply absent from the request. That is what lets `edit` share the options without resetting
// fields.
const QCommandLineOption kName(QStringLiteral("name"), QStringLiteral("The name (default: Morning Brief)."),
                               QStringLiteral("TEXT"));
const QCommandLineOption kCadence(QStringLiteral("cadence"), QStringLiteral("daily or weekly (default: daily)."),
                                  QStringLiteral("CADENCE"));
const QCommandLineOption
    kDay(QStringLiteral("day"),
         QStringLiteral("Day of a weekly routine: 1 (Sunday) to 7, or its name (default: Monday)."),
         QStringLiteral("DAY"));
const QCommandLineOption kTime(QStringLiteral("time"),
                               QStringLiteral("Time of day, HH:MM on a 24-hour clock (default: 09:00)."),
                               QStringLiteral("HH:MM"));
const QCommandLineOption
    kPreset(QStringLiteral("preset"),
            QStringLiteral("morningBrief, postmortem, topMovers or custom (default: morningBrief)."),
            QStringLiteral("PRESET"));
const QCommandLineOption kPrompt(QStringLiteral("prompt"), QStringLiteral("The question of a custom routine."),
                                 QStringLiteral("TEXT"));
const QCommandLineOption kProject(QStringLiteral("project"),
                                  QStringLiteral("The Peec AI project id (default when adding: the first project)."),
                                  QStringLiteral("ID"));
// Offered by `add` only; an existing routine is switched with `enable` and `disable`.
const QCommandLineOption kDisabled(QStringLiteral("disabled"), QStringLiteral("Add it switched off."));

// Wraps a routine's name in curly quotes, so that a name with spaces stands out from the sentence
// around it.
QString quoted(const QString &text) { return QStringLiteral("\u201c") + text + QStringLiteral("\u201d"); }

// 1 = Sunday ... 7 = Saturday, from a number or an English or local day name.
std::optional<int> parseDay(const QString &text)
{
    bool number = false;
    const int n = text.toInt(&number);
    // A number settles the matter: "8" is refused here and is not looked up as a name.
    if (number)
        return n >= 1 && n <= 7 ? std::optional<int>(n) : std::nullopt;
    const QString wanted = text.trimmed().toLower();
    if (wanted.isEmpty())
        return std::nullopt;
    for (int day = 1; day <= 7; ++day) {
        // Qt counts Monday as 1 and Sunday as 7, while routines count from Sunday. Day 1 therefore
        // asks Qt for 7, and day 2 asks for 1, so "monday" and "Mon" both give 2.
        const int qtDay = day == 1 ? 7 : day - 1;
        // English is tried beside the user's own locale, so that commands in scripts and
        // documentation work under every language setting.
        for (const QLocale &locale : {QLocale(QLocale::English), QLocale()}) {
            for (const auto format : {QLocale::LongFormat, QLocale::ShortFormat}) {
                if (locale.dayName(qtDay, format).toLower() == wanted)
                    return day;
            }
        }
    }
    return std::nullopt;
}

// Collects the editor fields given as options; an unusable value is a usage error.
class RoutineFieldsCommand : public Command {
public:
    using Command::Command;

protected:
    // A subclass that overrides this with fewer options must not call fields(), which asks the
    // parser about each of these.
    QList<QCommandLineOption> options() const override
    {
        return {kName, kCadence, kDay, kTime, kPreset, kPrompt, kProject, kJson};
    }

    // Lists the fixed values of an option; `option` is the bare name without dashes, as in
    // "cadence". An empty list means that the value is free text.
    QStringList optionChoices(const QString &option) const override
    {
        if (option == kCadence.names().constFirst())
            return {QStringLiteral("daily"), QStringLiteral("weekly")};
        // Taken from allRoutinePresets, the same source that fields() checks against, so the
        // offered and the accepted presets cannot drift apart.
        if (option == kPreset.names().constFirst()) {
            QStringList presets;
            for (const RoutinePreset preset : allRoutinePresets())
                presets << rawValue(preset);
            return presets;
        }
        if (option == kDay.names().constFirst()) {
            QStringList days;
            // These are Qt's day numbers, so the names run from monday to sunday. Only names are
            // offered, which keeps the two ways of counting from being mixed up; parseDay turns
            // them back.
            for (int day = 1; day <= 7; ++day)
                days << QLocale(QLocale::English).dayName(day).toLower();
            return days;
        }
        return {};
    }

    // The fields, or nullopt after printing the usage error.
    std::optional<QJsonObject> fields(const QCommandLineParser &parser, int *status) const
    {
        // Holds only what was given. A key that is absent means "not mentioned", which differs
        // from an empty value; `status` is written only on the way out with nullopt.
        QJsonObject fields;
        if (parser.isSet(kName)) {
            // A name of blanks alone is refused, but a usable one is passed on just as typed.
            if (parser.value(kName).trimmed().isEmpty()) {
                *status = usageError(QStringLiteral("--name needs a name"));
                return std::nullopt;
            }
            fields.insert(QStringLiteral("name"), parser.value(kName));
        }
        if (parser.isSet(kCadence)) {
            // Lowercased before the check and stored that way, so "Weekly" is accepted as
            // "weekly"; the error message quotes the original spelling.
            const QString cadence = parser.value(kCadence).toLower();
            if (!routineCadenceFromRaw(cadence)) {
                *status = usageError(
                    QStringLiteral("--cadence must be daily or weekly, not '%1'").arg(parser.value(kCadence)));
                return std::nullopt;
            }
            fields.insert(QStringLiteral("cadence"), cadence);
        }
        if (parser.isSet(kDay)) {
            const auto day = parseDay(parser.value(kDay));
            if (!day) {
                *status =
                    usageError(QStringLiteral("--day must be 1 (Sunday) to 7 (Saturday) or a day's name, not '%1'")
                                   .arg(parser.value(kDay)));
                return std::nullopt;
            }
            fields.insert(QStringLiteral("weekday"), *day);
        }
        if (parser.isSet(kTime)) {
            // One or two digits for the hour, then optionally a colon and exactly two digits: "9"
            // means 09:00 and "9:05" is fine, but "9:5" does not match.
            static const QRegularExpression pattern(QStringLiteral("^(\\d{1,2})(?::(\\d{2}))?$"));
            const QRegularExpressionMatch match = pattern.match(parser.value(kTime).trimmed());
            const int hour = match.hasMatch() ? match.captured(1).toInt() : -1;
            // The minute group is missing when only an hour was typed, and then counts as 0.
            const int minute = match.hasMatch() && match.hasCaptured(2) ? match.captured(2).toInt() : 0;
            // The pattern checks only the shape; "24:00" and "12:75" match it and are turned away
            // by these limits.
            if (!match.hasMatch() || hour > 23 || minute > 59) {
                *status = usageError(
                    QStringLiteral("--time must be HH:MM on a 24-hour clock, not '%1'").arg(parser.value(kTime)));
                return std::nullopt;
            }
            // Hour and minute are set as a pair, so an edit to "9" also resets the minutes and
            // does not keep those of the old time.
            fields.insert(QStringLiteral("hour"), hour);
            fields.insert(QStringLiteral("minute"), minute);
        }
        if (parser.isSet(kPreset)) {
            QString preset;
            for (const RoutinePreset candidate : allRoutinePresets()) {
                // Compared without regard to case but stored in the canonical spelling, so
                // "topmovers" becomes "topMovers" and later exact comparisons hold.
                if (rawValue(candidate).compare(parser.value(kPreset), Qt::CaseInsensitive) == 0)
                    preset = rawValue(candidate);
            }
            if (preset.isEmpty()) {
                *status = usageError(
                    QStringLiteral("--preset must be morningBrief, postmortem, topMovers or custom, not '%1'")
                        .arg(parser.value(kPreset)));
                return std::nullopt;
            }
            fields.insert(QStringLiteral("preset"), preset);
        }
        if (parser.isSet(kPrompt)) {
            if (parser.value(kPrompt).trimmed().isEmpty()) {
                *status = usageError(QStringLiteral("--prompt needs the question text"));
                return std::nullopt;
            }
            // On `edit` the rule below applies as well: giving only --prompt turns a routine with
            // a ready-made preset into a custom one.
            fields.insert(QStringLiteral("customPrompt"), parser.value(kPrompt));
            // A prompt of its own makes a custom routine unless a preset is named.
            if (!parser.isSet(kPreset))
                fields.insert(QStringLiteral("preset"), rawValue(RoutinePreset::custom));
        }
        if (parser.isSet(kProject)) {
            if (parser.value(kProject).isEmpty()) {
                *status = usageError(QStringLiteral("--project needs a project id"));
                return std::nullopt;
            }
            fields.insert(QStringLiteral("projectID"), parser.value(kProject));
        }
        return fields;
    }

    // Shared by the commands that get the routine back in the answer. `verb` is the finished
    // action that opens the sentence, such as "Saved" or "Deleted".
    static int printRoutine(const QJsonObject &answer, bool json, const QString &verb)
    {
        const QJsonObject row = answer.value(QLatin1String("routine")).toObject();
        if (json) {
            writeOut(jsonText(row));
            return kOk;
        }
        // All values go into one call of arg, which replaces the markers in a single pass; with
        // chained calls, a name containing "%1" would be filled in by the next value.
        writeOut(QStringLiteral("%1 %2 (%3): %4%5.\n")
                     .arg(verb, quoted(row.value(QLatin1String("name")).toString()),
                          row.value(QLatin1String("id")).toString(), row.value(QLatin1String("schedule")).toString(),
                          row.value(QLatin1String("isEnabled")).toBool() ? QString() : QStringLiteral(", off")));
        return kOk;
    }
};

QCoro::Task<int> addRoutine(AppContext &context, QJsonObject fields, bool json)
{
    // The editor's default project: the first of the project list.
    if (!fields.contains(QLatin1String("projectID")))
        co_await context.oauth().stateLoaded();
    // Asked only when a session exists, so that adding without a connection makes no request bound
    // to fail. If the list stays empty, the request goes out without a project and the answer
    // decides.
    if (!fields.contains(QLatin1String("projectID")) && context.oauth().isConnected()) {
        co_await context.mcp().refreshProjects();
        if (!context.mcp().projects().isEmpty())
            fields.insert(QStringLiteral("projectID"), context.mcp().projects().constFirst().id);
    }
    const QJsonObject answer =
        storeRequest(context, {{QStringLiteral("op"), StoreOp::AddRoutine}, {QStringLiteral("fields"), fields}});
    if (!answer.value(QLatin1String("ok")).toBool()) {
        QString error = answerError(answer);
        // The hint is added whenever no project was given or found, since that is then a likely
        // reason for the refusal.
        if (!fields.contains(QLatin1String("projectID")))
            error += QStringLiteral(" (give --project ID; vantorel projects lists them)");
        writeError(error + QLatin1Char('\n'));
        co_return kFailure;
    }
    const QJsonObject row = answer.value(QLatin1String("routine")).toObject();
    if (json) {
        writeOut(jsonText(row));
        co_return kOk;
    }
    writeOut(QStringLiteral("Added %1 (%2): %3.\n")
                 .arg(quoted(row.value(QLatin1String("name")).toString()), row.value(QLatin1String("id")).toString(),
                      row.value(QLatin1String("schedule")).toString()));
    co_return kOk;
}

class AddCommand final : public RoutineFieldsCommand {
public:
    AddCommand()
        : RoutineFieldsCommand(
              QStringLiteral("routines add"),
              {QStringLiteral("routines add [--name TEXT] [--cadence daily|weekly] [--day DAY] [--time HH:MM] "
                              "[--preset PRESET] [--prompt TEXT] [--project ID] [--disabled] [--json]")},
              QStringLiteral("Add a routine"))
    {
    }

protected:
    // Extends the shared list and does not replace it, because execute still calls fields().
    QList<QCommandLineOption> options() const override { return RoutineFieldsCommand::options() << kDisabled; }

    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        if (!parser.positionalArguments().isEmpty())
            return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().at(0)));
        int status = kUsage;
        // Not const, because the switched-off state is added below; it has no place in fields(),
        // which `edit` uses too.
        auto given = fields(parser, &status);
        if (!given)
            return status;
        if (parser.isSet(kDisabled))
            given->insert(QStringLiteral("isEnabled"), false);
        // Reached only when --preset custom was named without a question: --prompt alone sets both
        // fields. With no preset at all the lookup gives an empty string and the test fails.
        if (given->value(QLatin1String("preset")).toString() == rawValue(RoutinePreset::custom) &&
            !given->contains(QLatin1String("customPrompt")))
            return usageError(QStringLiteral("a custom routine needs --prompt TEXT"));
        const bool json = parser.isSet(kJson);
        // The fields are copied into the closure and again into the coroutine's parameters, so
        // neither depends on `given`, a local of this method.
        return runAsync([&context, fields = *given, json] { return addRoutine(context, fields, json); });
    }
};

// A command that names one routine by id or name.
class OneRoutineCommand : public RoutineFieldsCommand {
public:
    using RoutineFieldsCommand::RoutineFieldsCommand;

protected:
    // The routine argument, or nullopt after the usage error.
    std::optional<QString> routineArgument(const QCommandLineParser &parser, int *status) const
    {
        // The argument is passed on as typed; whether it is an id or a name is settled where the
        // request is carried out.
        const QStringList args = parser.positionalArguments();
        if (args.isEmpty()) {
            *status = usageError(QStringLiteral("name the routine by its id or name (vantorel routines lists them)"));
            return std::nullopt;
        }
        // More than one word most often comes from an unquoted name: `routines run Morning Brief`
        // arrives as two arguments, and the message points at the second.
        if (args.size() > 1) {
            *status = usageError(QStringLiteral("unexpected argument '%1' (quote a name with spaces)").arg(args.at(1)));
            return std::nullopt;
        }
        return args.at(0);
    }
};

class EditCommand final : public OneRoutineCommand {
public:
    EditCommand()
        : OneRoutineCommand(
              QStringLiteral("routines edit"),
              {QStringLiteral("routines edit ROUTINE [--name TEXT] [--cadence daily|weekly] [--day DAY] "
                              "[--time HH:MM] [--preset PRESET] [--prompt TEXT] [--project ID] [--json]")},
              QStringLiteral("Change a routine (a new time, day or cadence counts from now)"))
    {
    }

protected:
    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        int status = kUsage;
        const auto routine = routineArgument(parser, &status);
        if (!routine)
            return status;
        const auto given = fields(parser, &status);
        if (!given)
            return status;
        // --json is not a field, so `routines edit X --json` alone also ends here and sends
        // nothing.
        if (given->isEmpty())
            return usageError(QStringLiteral("nothing to change: give at least one option"));
        // Only the given fields are sent, so those left out are not part of the change.
        const QJsonObject answer = storeRequest(context, {{QStringLiteral("op"), StoreOp::EditRoutine},
                                                          {QStringLiteral("routine"), *routine},
                                                          {QStringLiteral("fields"), *given}});
        if (!answer.value(QLatin1String("ok")).toBool()) {
            writeError(answerError(answer) + QLatin1Char('\n'));
            return kFailure;
        }
        return printRoutine(answer, parser.isSet(kJson), QStringLiteral("Saved"));
    }
};

// delete, enable and disable: one routine, one request.
class SimpleRoutineCommand final : public OneRoutineCommand {
public:
    // The parameters hold all that differs between the three commands. `action` is the word typed
    // after "routines", and `verb` opens the sentence printed on success.
    SimpleRoutineCommand(const QString &action, QString summary, QString op, std::optional<bool> enabled, QString verb)
        : OneRoutineCommand(QStringLiteral("routines ") + action,
                            {QStringLiteral("routines %1 ROUTINE [--json]").arg(action)}, std::move(summary))
        , m_op(std::move(op))
        , m_enabled(enabled)
        , m_verb(std::move(verb))
    {
    }

protected:
    // Replaces the shared options, since none of the editor fields make sense here; execute
    // accordingly never calls fields().
    QList<QCommandLineOption> options() const override { return {kJson}; }

    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        int status = kUsage;
        const auto routine = routineArgument(parser, &status);
        if (!routine)
            return status;
        QJsonObject request{{QStringLiteral("op"), m_op}, {QStringLiteral("routine"), *routine}};
        // Enable and disable share one operation and differ only in this flag. Delete has none, so
        // its request carries no "enabled" key at all.
        if (m_enabled)
            request.insert(QStringLiteral("enabled"), *m_enabled);
        const QJsonObject answer = storeRequest(context, request);
        if (!answer.value(QLatin1String("ok")).toBool()) {
            writeError(answerError(answer) + QLatin1Char('\n'));
            return kFailure;
        }
        return printRoutine(answer, parser.isSet(kJson), m_verb);
    }

private:
    QString m_op;
    // Three states are needed: true, false, and nullopt for a command that does not switch
    // anything.
    std::optional<bool> m_enabled;
    QString m_verb;
};

// SIGINT and SIGTERM while a run is under way here, turned into a signal of
// the event loop (the handler only writes a byte to a pipe).
class InterruptWatch : public QSocketNotifier {
public:
    // The base class is built first and calls pipeEnds(), so the pipe is already set up when the
    // handlers are installed below. A signal handler must not be the first to create it.
    InterruptWatch()
        : QSocketNotifier(pipeEnds()[0], QSocketNotifier::Read)
    {
        struct sigaction action {};
        action.sa_handler = &InterruptWatch::handle;
        sigemptyset(&action.sa_mask);
        for (const int number : {SIGINT, SIGTERM})
            ::sigaction(number, &action, nullptr);
        // Connected first, so later slots of `activated` see the signal number.
        QObject::connect(this, &QSocketNotifier::activated, this, [this] {
            char byte = 0;
            if (::read(pipeEnds()[0], &byte, 1) == 1)
                m_signal = byte;
            // The first signal decides; further ones are not read, so the number returned later
            // cannot change.
            setEnabled(false);
        });
    }
    ~InterruptWatch() override
    {
        // Puts back the default action, not whatever was installed before. From here on Ctrl+C
        // ends the process at once again.
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (const int number : {SIGINT, SIGTERM})
            ::sigaction(number, &action, nullptr);
    }
    // Changes only while the event loop runs, that is, during a co_await; a loop that tests it
    // without waiting would never see it become true.
    bool happened() const { return m_signal != 0; }
    int signalNumber() const { return m_signal; }

private:
    static int *pipeEnds()
    {
        // Static because a signal handler gets no object to work on. The pipe is made once and
        // stays open after the watch is gone, so a later watch in the same process uses it again.
        static int ends[2] = {-1, -1};
        // Non-blocking, so that a write from the handler can never hang on a full pipe;
        // close-on-exec keeps both ends out of child processes.
        if (ends[0] < 0 && ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            ends[0] = ends[1] = -1;
        return ends;
    }
    static void handle(int number)
    {
        // Signal numbers fit in a char: SIGINT is 2 and SIGTERM is 15. Zero is no signal, so it
        // can stand for "nothing happened".
        const char byte = char(number);
        // write is among the few calls allowed inside a signal handler; printing or touching Qt
        // objects there is not. The result is dropped because the handler could do nothing about
        // it.
        [[maybe_unused]] const ssize_t written = ::write(pipeEnds()[1], &byte, 1);
    }
    int m_signal = 0;
};

// The run this process started and cannot finish, recorded as failed.
void recordStopped(AppContext &context, const QUuid &routineId)
{
    try {
        Store &store = context.store();
        const auto found = store.fetch<Routine>(FetchDescriptor().where(QStringLiteral("id"), routineId).limit(1));
        // The routine may have been deleted while it ran, and then there is nothing left to mark.
        if (found.isEmpty())
            return;
        for (RoutineRun *run : found.constFirst()->runs()) {
            // Finished runs keep their result. This also covers an interrupt that arrives just as
            // the run ends: no open run is found and nothing is overwritten.
            if (!run->finishedAt()) {
                run->setErrorText(QStringLiteral("Stopped before it finished."));
                run->setFinishedAt(context.clock().now());
            }
        }
        // Without the save, the changes would be lost when the process ends right afterwards.
        store.save();
    } catch (const Error &error) {
        // Reported but not passed on, so that the caller still ends with the exit status of the
        // signal.
        writeError(QStringLiteral("Could not record the stopped run: %1\n").arg(error.description()));
    }
}

// Starts the run, waits until it is over, and prints the reply. The wait depends on who took the
// request; the handling of the final state is common to both.
QCoro::Task<int> runRoutine(AppContext &context, QString routine)
{
    // Filled in by storeRequest: true when the tray took the request and therefore owns the run.
    bool viaTray = false;
    const QJsonObject started = storeRequest(
        context, {{QStringLiteral("op"), StoreOp::RunRoutine}, {QStringLiteral("routine"), routine}}, &viaTray, true);
    if (!started.value(QLatin1String("ok")).toBool()) {
        writeError(answerError(started) + QLatin1Char('\n'));
        co_return kFailure;
    }
    // Named by its id from here on: the name may change meanwhile.
    const QString id = started.value(QLatin1String("routine")).toObject().value(QLatin1String("id")).toString();
    // The same request serves for polling the tray and for the one final look after a local run.
    const QJsonObject stateRequest{{QStringLiteral("op"), StoreOp::RunState}, {QStringLiteral("routine"), id}};
    QJsonObject state;
    if (viaTray) {
        // The tray runs it; ask how it goes until it is over.
        for (;;) {
            state = storeRequest(context, stateRequest);
            // A failed request also ends the loop. It is told apart from a finished run by the
            // `ok` test after both branches.
            if (!state.value(QLatin1String("ok")).toBool() || !state.value(QLatin1String("running")).toBool())
                break;
            co_await QCoro::sleepFor(std::chrono::milliseconds(500));
        }
    } else {
        RoutineScheduler &scheduler = context.scheduler();
        // The brief is posted as the tray would post it. Awaited, so that no
        // question to the notification server is left open when the command ends.
        co_await scheduler.requestNotificationPermission();
        const QUuid wanted(id);
        // Lives only as long as the local branch, since only there would an interrupt leave a run
        // without an owner. A run in the tray goes on when this command is stopped.
        InterruptWatch interrupt;
        // Woken by the run's end, and a few times a second to see an interrupt
        // (awaiting Qt's private-signal timeouts trips UBSan in QCoro).
        while (scheduler.inFlight().contains(wanted) && !interrupt.happened())
            co_await qCoro(&scheduler, &RoutineScheduler::runFinished, std::chrono::milliseconds(200));
        // If the run ended in the same moment, the interrupt still decides the exit status, but
        // recordStopped finds nothing open to change.
        if (interrupt.happened()) {
            // Nobody is left to finish the run: it must not read as running for ever.
            recordStopped(context, wanted);
            writeError(QStringLiteral("Stopped before it finished.\n"));
            // The shell's convention for a process ended by a signal: 128 + 2 gives 130 for
            // SIGINT, and 128 + 15 gives 143 for SIGTERM.
            co_return 128 + interrupt.signalNumber();
        }
        state = storeRequest(context, stateRequest, nullptr, true);
    }
    if (!state.value(QLatin1String("ok")).toBool()) {
        writeError(answerError(state) + QLatin1Char('\n'));
        co_return kFailure;
    }
    const QJsonObject run = state.value(QLatin1String("latestRun")).toObject();
    // The run was recorded but failed. A missing run has no such string and passes on to the next
    // test.
    if (run.value(QLatin1String("errorText")).isString()) {
        writeError(run.value(QLatin1String("errorText")).toString() + QLatin1Char('\n'));
        co_return kFailure;
    }
    // A null or absent latestRun turns into an empty object, so this stands for "no run exists",
    // not for a run without text.
    if (run.isEmpty()) {
        writeError(QStringLiteral("The routine was deleted before it ran.\n"));
        co_return kFailure;
    }
    const QString content = run.value(QLatin1String("content")).toString();
    if (content.isEmpty()) {
        // The run itself succeeded, so the status is kOk; the remark goes through writeError to
        // keep it apart from a reply.
        writeError(QStringLiteral("The model gave an empty reply.\n"));
        co_return kOk;
    }
    writeOut(content + QLatin1Char('\n'));
    co_return kOk;
}

class RunCommand final : public OneRoutineCommand {
public:
    RunCommand()
        : OneRoutineCommand(QStringLiteral("routines run"), {QStringLiteral("routines run ROUTINE")},
                            QStringLiteral("Run a routine now, record the run and print the reply"))
    {
    }

protected:
    // No --json here: the command prints the reply itself. Without the shared options, fields()
    // must not be called either.
    QList<QCommandLineOption> options() const override { return {}; }

    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        int status = kUsage;
        const auto routine = routineArgument(parser, &status);
        if (!routine)
            return status;
        // The routine is copied into the closure and then into the coroutine, because the local
        // optional is gone once this method returns.
        return runAsync([&context, routine = *routine] { return runRoutine(context, routine); });
    }
};

} // namespace

// Registers the six commands, three of them as instances of SimpleRoutineCommand. Delete passes
// nullopt because it switches nothing, while enable and disable send the same operation with true
// and false; swapping those flags would reverse them without any compile error.
void addRoutineEditCommands(Commands &commands)
{
    commands.push_back(std::make_unique<AddCommand>());
    commands.push_back(std::make_unique<EditCommand>());
    commands.push_back(std::make_unique<SimpleRoutineCommand>(
        QStringLiteral("delete"), QStringLiteral("Delete a routine and its runs"), StoreOp::DeleteRoutine, std::nullopt,
        QStringLiteral("Deleted")));
    commands.push_back(std::make_unique<SimpleRoutineCommand>(QStringLiteral("enable"),
                                                              QStringLiteral("Switch a routine on"),
                                                              StoreOp::EnableRoutine, true, QStringLiteral("Enabled")));
    commands.push_back(std::make_unique<SimpleRoutineCommand>(
        QStringLiteral("disable"), QStringLiteral("Switch a routine off (Run now still runs it)"),
        StoreOp::EnableRoutine, false, QStringLiteral("Disabled")));
    commands.push_back(std::make_unique<RunCommand>());
}

} // namespace vantorel::cli
