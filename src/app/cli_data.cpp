/*
 * Prints projects, tools, reports, actions and routines as a table or as JSON. runDataCommand
 * picks the command by name, parses its options and runs it as a coroutine; routines is answered
 * directly, without one. The coroutines share the PeecMCP instance and follow one pattern: await a
 * refresh, check lastError, then read the refreshed data from the same object. That order matters,
 * because the refresh calls return no result here and report failure only through lastError.
 */
#include "cli_data.h"

#include "cli.h"
#include "peec/metric_format.h"
#include "peec/peec_mcp.h"
#include "platform/settings/settings.h"
#include "platform/store/model_schema.h"
#include "platform/text/terminal_text.h"
#include "routines/routine.h"
#include "routines/routine_listing.h"
#include "shell.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>

namespace vantorel::cli {
namespace {

// Filled by runDataCommand and passed by value, so each coroutine keeps its own copy across
// suspensions.
struct Options {
    bool json = false;
    QString project; // empty: the selected project, or the first one
};

// Rows of cells printed with each column as wide as its widest cell.
QString table(const QStringList &header, const QList<QStringList> &serverRows)
{
    QList<QStringList> rows;
    for (const auto &row : serverRows) {
        QStringList cells;
        // Server text is cleaned first, because cleaning can change its length and the widths
        // below must match what is printed.
        for (const QString &cell : row)
            cells << terminalSafe(cell);
        rows << cells;
    }
    QList<qsizetype> widths;
    for (const QString &h : header)
        widths << h.size();
    // The header sets the minimum width and longer cells widen it: under "NAME", a cell of 9
    // characters makes the column 9 wide.
    for (const auto &row : rows)
        for (qsizetype i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    auto line = [&widths](const QStringList &cells) {
        QString text;
        for (qsizetype i = 0; i < cells.size(); ++i) {
            // Padding the last column would only add trailing spaces, so it is left as it is.
            if (i + 1 == cells.size())
                text += cells[i];
            else
                text += cells[i].leftJustified(widths[i]) + QStringLiteral("  ");
        }
        return text.trimmed() + QLatin1Char('\n');
    };
    QString text = line(header);
    for (const auto &row : rows)
        text += line(row);
    return text;
}

QString orDash(const std::optional<QString> &text) { return text.value_or(QStringLiteral("\u2014")); }

QByteArray jsonText(const QJsonValue &value)
{
    // Anything other than an array is treated as an object, so a plain string or number would
    // print as {}.
    return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented)
                           : QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented);
}

// Prints the error and returns the exit code in one step, so a command can co_return it directly.
// The general text covers a call made when no error was recorded.
int fail(PeecMCP &mcp)
{
    writeError(terminalMessage(mcp.lastError().value_or(QStringLiteral("The request failed."))) + QLatin1Char('\n'));
    return kFailure;
}

// The project to use: --project, else the selected one, else the first
// listed. When there is none, the reason is printed and nothing returned.
QCoro::Task<std::optional<QString>> resolveProject(PeecMCP &mcp, QString requested)
{
    // An id given by the user is taken as it is, without fetching the project list. The selected
    // project is used in the same way, so only the last fallback costs a request.
    if (!requested.isEmpty())
        co_return requested;
    const QString selected = Settings::shared().selectedProjectId();
    if (!selected.isEmpty())
        co_return selected;
    co_await mcp.refreshProjects();
    if (mcp.lastError()) {
        // Only the message matters here. The caller sees the empty result and returns kFailure
        // without printing a second one.
        fail(mcp);
        co_return std::nullopt;
    }
    if (mcp.projects().isEmpty()) {
        writeError(QStringLiteral("No Peec AI project found.\n"));
        co_return std::nullopt;
    }
    // The empty list was handled above, so a first entry exists.
    co_return mcp.projects().constFirst().id;
}

QCoro::Task<int> projectsCommand(Options options)
{
    PeecMCP &mcp = PeecMCP::shared();
    co_await mcp.refreshProjects();
    // An error ends the command before the list is read, so a failed refresh is not shown as an
    // empty or outdated list.
    if (mcp.lastError())
        co_return fail(mcp);
    if (options.json) {
        QJsonArray array;
        for (const auto &project : mcp.projects())
            array.append(toJson(project));
        writeOut(QString::fromUtf8(jsonText(array)));
        co_return kOk;
    }
    const QString selected = Settings::shared().selectedProjectId();
    QList<QStringList> rows;
    // The first column has no title and holds a star for the selected project.
    for (const auto &project : mcp.projects())
        rows << QStringList{project.id == selected ? QStringLiteral("*") : QString(), project.id, project.name,
                            project.status};
    writeOut(table({QString(), QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("STATUS")}, rows));
    co_return kOk;
}

QCoro::Task<int> toolsCommand(Options options)
{
    PeecMCP &mcp = PeecMCP::shared();
    co_await mcp.refreshTools();
    if (mcp.lastError())
        co_return fail(mcp);
    if (options.json) {
        QJsonArray array;
        for (const auto &tool : mcp.tools())
            array.append(toJson(tool));
        writeOut(QString::fromUtf8(jsonText(array)));
        co_return kOk;
    }
    QList<QStringList> rows;
    // The readOnly flag is spelled out, so a tool that can change data is visible in the list.
    for (const auto &tool : mcp.tools())
        rows << QStringList{tool.name, tool.readOnly ? QStringLiteral("read-only") : QStringLiteral("writes"),
                            orDash(tool.title)};
    writeOut(table({QStringLiteral("NAME"), QStringLiteral("ACCESS"), QStringLiteral("TITLE")}, rows));
    co_return kOk;
}

QCoro::Task<int> reportCommand(Options options)
{
    PeecMCP &mcp = PeecMCP::shared();
    const auto project = co_await resolveProject(mcp, options.project);
    // The reason has already been printed by resolveProject.
    if (!project)
        co_return kFailure;
    co_await mcp.refreshBrandReport(*project);
    // A refresh that records no error but leaves no report also counts as a failure, which guards
    // the dereference below. In that case fail prints its general text.
    if (mcp.lastError() || !mcp.brandReport())
        co_return fail(mcp);
    // Refers to the report held by the shared object. Nothing is awaited after this point, so no
    // other refresh can run and replace it while it is printed.
    const BrandReport &report = *mcp.brandReport();
    if (options.json) {
        writeOut(QString::fromUtf8(jsonText(toJson(report))));
        co_return kOk;
    }
    writeOut(QStringLiteral("Brand report %1, %2 \u2192 %3\n\n").arg(terminalSafe(report.projectID), report.startDate, report.endDate));
    QList<QStringList> rows;
    // A missing change is left blank, which keeps it apart from a change of zero.
    const auto delta = [](const std::optional<QString> &text) { return text.value_or(QString()); };
    for (const auto &brand : report.brands)
        rows << QStringList{brand.brandName,
                            percentText(brand.visibility),
                            delta(pointsDeltaText(brand.visibilityDelta)),
                            percentText(brand.shareOfVoice),
                            delta(pointsDeltaText(brand.shareOfVoiceDelta)),
                            sentimentText(brand.sentiment),
                            delta(sentimentDeltaText(brand.sentimentDelta)),
                            QString::number(brand.mentionCount)};
    writeOut(table({QStringLiteral("BRAND"), QStringLiteral("VISIBILITY"), QStringLiteral("\u0394"),
                    QStringLiteral("SHARE OF VOICE"), QStringLiteral("\u0394"), QStringLiteral("SENTIMENT"),
                    QStringLiteral("\u0394"), QStringLiteral("MENTIONS")},
                   rows));
    co_return kOk;
}

QCoro::Task<int> actionsCommand(Options options)
{
    PeecMCP &mcp = PeecMCP::shared();
    const auto project = co_await resolveProject(mcp, options.project);
    if (!project)
        co_return kFailure;
    co_await mcp.refreshActions(*project);
    // Only an error fails here. A project without actions is a valid result and prints the header
    // alone, or an empty array as JSON.
    if (mcp.lastError())
        co_return fail(mcp);
    if (options.json) {
        QJsonArray array;
        for (const auto &action : mcp.actions())
            array.append(toJson(action));
        writeOut(QString::fromUtf8(jsonText(array)));
        co_return kOk;
    }
    QList<QStringList> rows;
    // Score and category may be absent and then show a dash.
    for (const auto &action : mcp.actions())
        rows << QStringList{scoreText(action.score).value_or(QStringLiteral("\u2014")), orDash(action.category),
                            action.title};
    writeOut(table({QStringLiteral("SCORE"), QStringLiteral("CATEGORY"), QStringLiteral("ACTION")}, rows));
    co_return kOk;
}

// Turns an ISO time into local time to the minute: 10:00 in UTC shows as 12:00 where the clock is
// two hours ahead. A null or missing value gives a dash, and a string that cannot be parsed gives
// empty text.
QString localMinute(const QJsonValue &iso)
{
    if (!iso.isString())
        return QStringLiteral("\u2014");
    return QDateTime::fromString(iso.toString(), Qt::ISODate).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Read-only: from the running tray (which holds the store), else from the file.
int routinesCommand(bool json)
{
    QJsonArray rows;
    // Only an answer that starts like a JSON array is accepted. With no running instance, or any
    // other reply from it, the rows are read from the store file.
    if (const auto answer = askRunningInstance("routines"); answer && answer->startsWith('[')) {
        rows = QJsonDocument::fromJson(*answer).array();
    } else {
        // Covers both opening the store and building the listing, so an Error from either gives a
        // message and an exit code.
        try {
            const auto store = openModelStore();
            rows = routineListing(*store, Calendar::current());
        } catch (const Error &error) {
            writeError(QStringLiteral("Could not read the routines: %1\n").arg(error.description()));
            return kFailure;
        }
    }
    if (json) {
        writeOut(QString::fromUtf8(jsonText(rows)));
        return kOk;
    }
    // Tested after the JSON branch, so a script gets an empty array, not this sentence.
    if (rows.isEmpty()) {
        writeOut(QStringLiteral("No routines.\n"));
        return kOk;
    }
    QList<QStringList> lines;
    for (const auto &value : rows) {
        const QJsonObject row = value.toObject();
        // Joins the status and the local time of the last run. A routine without a status string
        // has not run yet and shows "never".
        const QString last = row.value(QLatin1String("lastRunStatus")).isString()
                                 ? row.value(QLatin1String("lastRunStatus")).toString() + QLatin1Char(' ') +
                                       localMinute(row.value(QLatin1String("lastRunAt")))
                                 : QStringLiteral("never");
        lines << QStringList{row.value(QLatin1String("name")).toString(),
                             row.value(QLatin1String("schedule")).toString(),
                             row.value(QLatin1String("projectID")).toString(),
                             row.value(QLatin1String("isEnabled")).toBool() ? QStringLiteral("yes") : QStringLiteral("no"),
                             localMinute(row.value(QLatin1String("nextRun"))), last};
    }
    writeOut(table({QStringLiteral("NAME"), QStringLiteral("SCHEDULE"), QStringLiteral("PROJECT"),
                    QStringLiteral("ENABLED"), QStringLiteral("NEXT RUN"), QStringLiteral("LAST RUN")},
                   lines));
    return kOk;
}

} // namespace

// Returns the exit code, or -1 when the name is not one of these commands. The name is settled
// before the arguments are looked at, so an unknown command never yields a complaint about its
// options.
int runDataCommand(const QString &command, const QStringList &args)
{
    using Command = std::function<QCoro::Task<int>(Options)>;
    Command run;
    // Set for report and actions only. For projects and tools, --project is refused as an
    // unexpected argument.
    bool takesProject = false;
    if (command == QLatin1String("projects"))
        run = projectsCommand;
    else if (command == QLatin1String("tools"))
        run = toolsCommand;
    else if (command == QLatin1String("report"))
        run = reportCommand, takesProject = true;
    else if (command == QLatin1String("actions"))
        run = actionsCommand, takesProject = true;
    else if (command == QLatin1String("routines")) {
        // Lets through either no argument or exactly --json, so below a non-empty list can only
        // mean JSON.
        if (args.size() > 1 || (args.size() == 1 && args[0] != QLatin1String("--json")))
            return usageError(QStringLiteral("usage: vantorel routines [--json]"));
        return routinesCommand(!args.isEmpty());
    } else
        return -1;

    Options options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--json")) {
            options.json = true;
        } else if (takesProject && args[i] == QLatin1String("--project") && i + 1 < args.size()) {
            // The increment steps over the value. For "--project p1 --json", i goes from 0 to 1 to
            // take p1, and the loop continues at 2 with --json. A --project in last place has no
            // value and ends in the error below.
            options.project = args[++i];
        } else {
            return usageError(QStringLiteral("unexpected argument '%1' for %2").arg(args[i], command));
        }
    }
    // The function and the options are copied into the lambda, so the task does not depend on the
    // locals here.
    return runAsync([run, options] { return run(options); });
}

} // namespace vantorel::cli
