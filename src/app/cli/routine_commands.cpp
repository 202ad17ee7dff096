// routines: the list, from the running tray (which holds the store) or the file.
#include "app/cli/command.h"
#include "app/cli/table.h"

#include "model/app_context.h"
#include "platform/error.h"
#include "platform/instance/tray_instance.h"
#include "routines/routine.h"
#include "routines/routine_listing.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace vantorel::cli {
namespace {

// Lists the routines as a table or as JSON. The rows come from the running tray when it answers
// with a JSON array, and otherwise from the store opened in this process. Both sources fill the
// same QJsonArray, so the printing below does not depend on which one was used.
const QCommandLineOption kJson(QStringLiteral("json"), QStringLiteral("Print JSON."));

// Turns an ISO time into local time cut to the minute: 08:00:30Z reads 09:00 in a zone one hour
// ahead of UTC. A value that is not a string, such as null for a run that is not planned, becomes
// a dash.
QString localMinute(const QJsonValue &iso)
{
    if (!iso.isString())
        return QStringLiteral("\u2014");
    return QDateTime::fromString(iso.toString(), Qt::ISODate)
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

class RoutinesCommand final : public Command {
public:
    RoutinesCommand()
        : Command(QStringLiteral("routines"), {QStringLiteral("routines [--json]")},
                  QStringLiteral("List the routines with their next and latest runs"))
    {
    }

protected:
    QList<QCommandLineOption> options() const override { return {kJson}; }

    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        // The verbs in the message are commands of their own, such as "routines add", so the plain
        // list accepts no further word.
        if (!parser.positionalArguments().isEmpty())
            return usageError(QStringLiteral("unknown command '%1' (add, edit, delete, enable, disable or run)")
                                  .arg(parser.positionalArguments().at(0)));
        QJsonArray rows;
        // The first byte tells a listing from any other reply. Anything but an array is treated
        // like no answer and leads to the store.
        if (const auto answer = askRunningInstance("routines"); answer && answer->startsWith('[')) {
            rows = QJsonDocument::fromJson(*answer).array();
        } else {
            try {
                // Opening or reading the store may throw; without the catch the error would leave
                // the command with no message.
                rows = routineListing(context.store(), Calendar::current(), context.clock().now());
            } catch (const Error &error) {
                writeError(QStringLiteral("Could not read the routines: %1\n").arg(error.description()));
                return kFailure;
            }
        }
        // Comes before the check for an empty list, so that JSON output is `[]` and not a
        // sentence.
        if (parser.isSet(kJson)) {
            writeOut(jsonText(rows));
            return kOk;
        }
        if (rows.isEmpty()) {
            writeOut(QStringLiteral("No routines.\n"));
            return kOk;
        }
        QList<QStringList> lines;
        for (const auto &value : rows) {
            const QJsonObject row = value.toObject();
            // A routine without a status has not run yet and shows "never"; otherwise the status
            // is followed by the local start time.
            const QString last = row.value(QLatin1String("lastRunStatus")).isString()
                                     ? row.value(QLatin1String("lastRunStatus")).toString() + QLatin1Char(' ') +
                                           localMinute(row.value(QLatin1String("latestRunStartedAt")))
                                     : QStringLiteral("never");
            lines << QStringList{row.value(QLatin1String("name")).toString(),
                                 row.value(QLatin1String("schedule")).toString(),
                                 row.value(QLatin1String("projectID")).toString(),
                                 row.value(QLatin1String("isEnabled")).toBool() ? QStringLiteral("yes")
                                                                                : QStringLiteral("no"),
                                 localMinute(row.value(QLatin1String("nextRun"))),
                                 last};
        }
        writeOut(table({QStringLiteral("NAME"), QStringLiteral("SCHEDULE"), QStringLiteral("PROJECT"),
                        QStringLiteral("ENABLED"), QStringLiteral("NEXT RUN"), QStringLiteral("LAST RUN")},
                       lines));
        return kOk;
    }
};

} // namespace

void addRoutineCommands(Commands &commands) { commands.push_back(std::make_unique<RoutinesCommand>()); }

} // namespace vantorel::cli
