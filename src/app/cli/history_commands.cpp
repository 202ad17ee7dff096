// chat show|clear and history clear: the stored conversations.
#include "app/cli/command.h"
#include "app/cli/store_access.h"
#include "app/cli/table.h"

#include "model/app_context.h"
#include "model/store_requests.h"
#include "platform/settings/settings.h"

#include <QJsonArray>

#include <iostream>
#include <string>
#include <unistd.h>

namespace vantorel::cli {
namespace {

// Reads and deletes stored conversations by sending JSON requests to the store and printing what
// comes back. The chat commands first settle on a project through their common base class, while
// clearing the history spans all projects and asks for confirmation instead. Each command checks
// the answer's "ok" before using the rest of it, and turns a refusal into an error text and
// kFailure. The option objects here are shared: options() hands them to the parser, and execute
// looks them up again through the same objects.
const QCommandLineOption kJson(QStringLiteral("json"), QStringLiteral("Print JSON."));
const QCommandLineOption kProject(QStringLiteral("project"), QStringLiteral("The project (default: the selected one)."),
                                  QStringLiteral("ID"));
const QCommandLineOption kYes({QStringLiteral("y"), QStringLiteral("yes")},
                              QStringLiteral("Do not ask for confirmation."));

// A command about one project's conversation.
class ProjectChatCommand : public Command {
public:
    using Command::Command;

protected:
    // Protected here but public in Command, so code holding a Command, such as the completion
    // table, can still call it.
    QList<QCommandLineOption> options() const override { return {kProject}; }

    // --project, else the selected project; nullopt after the usage error.
    std::optional<QString> project(const QCommandLineParser &parser, AppContext &context, int *status) const
    {
        // These commands take options only. *status is written just on the failing paths, so a
        // caller returns it when it gets nullopt and otherwise ignores it.
        if (!parser.positionalArguments().isEmpty()) {
            *status = usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().at(0)));
            return std::nullopt;
        }
        const QString project =
            parser.isSet(kProject) ? parser.value(kProject) : context.settings().selectedProjectId();
        // `--project ""` counts as set but empty and gets the first message; without the option,
        // an empty selection gets the second. Whether the project exists is not checked here.
        if (project.isEmpty()) {
            *status = usageError(parser.isSet(kProject) ? QStringLiteral("--project needs a project id")
                                                        : QStringLiteral("no project is selected: give --project ID"));
            return std::nullopt;
        }
        return project;
    }
};

class ChatShowCommand final : public ProjectChatCommand {
public:
    ChatShowCommand()
        : ProjectChatCommand(QStringLiteral("chat show"), {QStringLiteral("chat show [--project ID] [--json]")},
                             QStringLiteral("Print a project's conversation"))
    {
    }

protected:
    // Extends the inherited list, so --project stays accepted beside --json.
    QList<QCommandLineOption> options() const override { return ProjectChatCommand::options() << kJson; }

    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        int status = kUsage;
        const auto projectID = project(parser, context, &status);
        if (!projectID)
            return status;
        const QJsonObject answer =
            storeRequest(context, {{QStringLiteral("op"), StoreOp::ShowChat}, {QStringLiteral("project"), *projectID}});
        // A missing "ok" reads as false, so an empty or malformed answer is handled as a failure
        // too.
        if (!answer.value(QLatin1String("ok")).toBool()) {
            writeError(answerError(answer) + QLatin1Char('\n'));
            return kFailure;
        }
        const QJsonArray messages = answer.value(QLatin1String("messages")).toArray();
        // Tested before the empty case, so that --json prints an object with an empty messages
        // array and a script does not meet the sentence "No messages." instead.
        if (parser.isSet(kJson)) {
            writeOut(jsonText(
                QJsonObject{{QStringLiteral("projectID"), *projectID}, {QStringLiteral("messages"), messages}}));
            return kOk;
        }
        if (messages.isEmpty()) {
            writeOut(QStringLiteral("No messages.\n"));
            return kOk;
        }
        QStringList blocks;
        for (const auto &value : messages) {
            const QJsonObject message = value.toObject();
            // Any role other than "user" is labelled Assistant, a missing one included.
            const bool user = message.value(QLatin1String("role")).toString() == QLatin1String("user");
            blocks << (user ? QStringLiteral("You: ") : QStringLiteral("Assistant: ")) +
                          message.value(QLatin1String("content")).toString();
        }
        // A blank line separates messages: two of them print as "You: Hi", an empty line, then
        // "Assistant: Hello" and a line feed.
        writeOut(blocks.join(QStringLiteral("\n\n")) + QLatin1Char('\n'));
        return kOk;
    }
};

// Deletes without asking, unlike history clear, and has no --yes option.
class ChatClearCommand final : public ProjectChatCommand {
public:
    ChatClearCommand()
        : ProjectChatCommand(QStringLiteral("chat clear"), {QStringLiteral("chat clear [--project ID]")},
                             QStringLiteral("Delete a project's conversation"))
    {
    }

protected:
    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        int status = kUsage;
        const auto projectID = project(parser, context, &status);
        if (!projectID)
            return status;
        const QJsonObject answer = storeRequest(
            context, {{QStringLiteral("op"), StoreOp::ClearChat}, {QStringLiteral("project"), *projectID}});
        if (!answer.value(QLatin1String("ok")).toBool()) {
            writeError(answerError(answer) + QLatin1Char('\n'));
            return kFailure;
        }
        const int deleted = answer.value(QLatin1String("deleted")).toInt();
        // A missing or non-numeric count reads as 0. The second placeholder is the plural ending:
        // 1 gives "Deleted 1 message." and 0 gives "Deleted 0 messages."
        writeOut(QStringLiteral("Deleted %1 message%2.\n").arg(deleted).arg(deleted == 1 ? "" : "s"));
        return kOk;
    }
};

class HistoryClearCommand final : public Command {
public:
    HistoryClearCommand()
        : Command(QStringLiteral("history clear"), {QStringLiteral("history clear [--yes]")},
                  QStringLiteral("Delete every chat thread across all projects"))
    {
    }

protected:
    QList<QCommandLineOption> options() const override { return {kYes}; }

    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        if (!parser.positionalArguments().isEmpty())
            return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().at(0)));
        if (!parser.isSet(kYes)) {
            // Without a terminal there is nobody to ask, and a line from a pipe must not pass for
            // consent, so --yes is required.
            if (!::isatty(STDIN_FILENO))
                return usageError(QStringLiteral("this cannot be undone: confirm with --yes"));
            // The question goes through writeError, which leaves writeOut to the command's result.
            writeError(QStringLiteral("Delete all chat history?\nRemoves every chat thread across all projects. "
                                      "Cannot be undone. [y/N] "));
            std::string line;
            // At end of input the line stays empty, which counts as a no below.
            std::getline(std::cin, line);
            const QString answer = QString::fromStdString(line).trimmed().toLower();
            // Only y or yes confirms, in any case and with spaces around it, so " YES " passes.
            // Anything else deletes nothing and still returns kOk, since declining is not an
            // error.
            if (answer != QLatin1String("y") && answer != QLatin1String("yes"))
                return kOk;
        }
        const QJsonObject answer = storeRequest(context, {{QStringLiteral("op"), StoreOp::ClearHistory}});
        if (!answer.value(QLatin1String("ok")).toBool()) {
            writeError(answerError(answer) + QLatin1Char('\n'));
            return kFailure;
        }
        writeOut(QStringLiteral("Deleted all chat history.\n"));
        return kOk;
    }
};

} // namespace

void addHistoryCommands(Commands &commands)
{
    // The order of these calls is the order in which the table, and so `--help`, lists the
    // commands.
    commands.push_back(std::make_unique<ChatShowCommand>());
    commands.push_back(std::make_unique<ChatClearCommand>());
    commands.push_back(std::make_unique<HistoryClearCommand>());
}

} // namespace vantorel::cli
