// The Peec AI commands: sign-in, status, and the data (projects, tools,
// report, actions).
#include "app/cli/command.h"
#include "app/cli/store_access.h"
#include "app/cli/table.h"

#include "conversation/turn_controller.h"
#include "model/app_context.h"
#include "peec/mcp_error.h"
#include "peec/metric_format.h"
#include "peec/peec_connection.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/instance/tray_instance.h"
#include "platform/keychain/keychain.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/settings/settings.h"
#include "platform/text/terminal_text.h"

#include <QJsonArray>

namespace vantorel::cli {
namespace {

// Implements the Peec AI side of the command line: signing in and out, a setup check, and four
// commands that fetch data and print it as a table or as JSON. PlainCommand refuses positional
// arguments first; DataCommand then reads the shared options and starts a coroutine under
// runAsync. Signing in and out is offered to the running tray, and done in this process only when
// no answer comes back. The data commands refresh a result held by the context's PeecMCP object,
// check lastError, and only then read that result.
const QCommandLineOption kJson(QStringLiteral("json"), QStringLiteral("Print JSON."));
// Added to the parser only for commands built with takesProject. Other commands must not ask the
// parser for it, since Qt warns about an option it was never given.
const QCommandLineOption kProject(QStringLiteral("project"),
                                  QStringLiteral("The project (default: the selected one, else the first)."),
                                  QStringLiteral("ID"));

// Joins the shared request name and a verb with one space, so that connect, disconnect and status
// each travel as a single message.
QByteArray connectionRequest(const QByteArray &request) { return QByteArray(kConnectionRequestName) + ' ' + request; }

// A command that takes no positional argument.
class PlainCommand : public Command {
public:
    using Command::Command;

protected:
    // Final, so that no subclass can skip the check for stray arguments; subclasses supply
    // executePlain instead.
    int execute(const QCommandLineParser &parser, AppContext &context) final
    {
        // Only the first stray argument is named, even when there are several.
        if (!parser.positionalArguments().isEmpty())
            return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().at(0)));
        return executePlain(parser, context);
    }
    // Called once the positional check has passed; execute returns its result unchanged.
    virtual int executePlain(const QCommandLineParser &parser, AppContext &context) = 0;
};

// Signs in through the tray if it answers, and in this process otherwise. Both ways print the same
// success line and use the same exit statuses, so a script need not know which one ran.
class ConnectCommand final : public PlainCommand {
public:
    ConnectCommand()
        : PlainCommand(QStringLiteral("connect"), {QStringLiteral("connect")},
                       QStringLiteral("Sign in to Peec AI in the browser"))
    {
    }

protected:
    int executePlain(const QCommandLineParser &, AppContext &context) override
    {
        // The running tray signs in, so its windows follow; it opens the browser.
        // Its wait: the browser's time limit, and a little more for the token exchange.
        if (trayIsRunning())
            writeOut(QStringLiteral("Signing in through the running Vantorel: finish in the browser it opens.\n"));
        // No answer at all falls through to the sign-in below. An answer with `ok` false is final:
        // the tray did try, so its error is printed and no second sign-in starts here.
        if (const auto answer = askTray(connectionRequest("connect"), std::chrono::minutes(6))) {
            if (!answer->value(QLatin1String("ok")).toBool()) {
                writeError(terminalMessage(answerError(*answer)) + QLatin1Char('\n'));
                return kFailure;
            }
            writeOut(QStringLiteral("Connected to Peec AI.\n"));
            return kOk;
        }
        PeecOAuth &auth = context.oauth();
        // The captured reference lives in the closure and not in the coroutine frame, so the
        // closure has to stay alive until the task ends. The object behind it is reached through
        // the context, which main keeps until the command has returned.
        return runAsync([&auth]() -> QCoro::Task<int> {
            co_await auth.connectAndWait();
            // Both tests are needed. A recorded error counts as a failure even if an earlier
            // session still reads as connected, and an attempt that ends without an error but also
            // without a session has failed too.
            if (auth.hasLastError() || !auth.isConnected()) {
                writeError(terminalMessage(auth.lastErrorText()) + QLatin1Char('\n'));
                co_return kFailure;
            }
            writeOut(QStringLiteral("Connected to Peec AI.\n"));
            co_return kOk;
        });
    }
};

// Signs out through the tray if it answers, so that the process holding the live connection drops
// it itself; otherwise the context's own OAuth and MCP objects are used.
class DisconnectCommand final : public PlainCommand {
public:
    DisconnectCommand()
        : PlainCommand(QStringLiteral("disconnect"), {QStringLiteral("disconnect")},
                       QStringLiteral("Sign out of Peec AI (the client registration stays)"))
    {
    }

protected:
    int executePlain(const QCommandLineParser &, AppContext &context) override
    {
        // A sign-in of the tray's own ends first; give it as long as a token exchange may take.
        if (const auto answer = askTray(connectionRequest("disconnect"), std::chrono::seconds(70))) {
            // As with connect, a refusal by the tray ends the command and is not retried in this
            // process.
            if (!answer->value(QLatin1String("ok")).toBool()) {
                writeError(terminalMessage(answerError(*answer)) + QLatin1Char('\n'));
                return kFailure;
            }
            writeOut(QStringLiteral("Disconnected from Peec AI.\n"));
            return kOk;
        }
        return runAsync([&context]() -> QCoro::Task<int> {
            // Awaited before the success line, so that the process does not end with the sign-out
            // half done.
            co_await disconnectPeec(context.oauth(), context.mcp());
            writeOut(QStringLiteral("Disconnected from Peec AI.\n"));
            co_return kOk;
        });
    }
};

// What `status` says of the connection. Stored tokens are not the whole
// truth: the service is asked whether it still takes them.
struct PeecStatus {
    // Decides in StatusCommand whether the connect hint is shown and whether it enters the list of
    // missing steps; the text is only displayed.
    bool connected = false;
    // Ready to print: a failure reason inside it has already gone through terminalMessage.
    QString text;
};

// Asks the tray first, then the stored tokens, then the service, and returns as soon as one of
// them settles the matter. The service is contacted only when tokens are held.
QCoro::Task<PeecStatus> connectionStatus(AppContext &context)
{
    PeecOAuth &auth = context.oauth();
    // Only a sign-in under way in the tray is taken from this answer, since the stored tokens
    // cannot show it. Any other answer, or none, leads on to the checks below.
    if (const auto answer = askTray(connectionRequest("status"));
        answer && answer->value(QLatin1String("connecting")).toBool())
        co_return PeecStatus{false, QStringLiteral("connecting (a sign-in is under way in Vantorel)")};
    // The stored state has to be loaded before isConnected is read, or a signed-in user could be
    // reported as not connected.
    co_await auth.stateLoaded();
    if (!auth.isConnected())
        co_return PeecStatus{false, QStringLiteral("not connected")};
    // Declared outside the try block because sessionRefused needs the very token that was turned
    // down.
    QString token;
    std::optional<QString> failure;
    // Set in the handler and acted on after it, because C++ does not allow co_await inside a catch
    // block.
    bool refused = false;
    try {
        token = co_await auth.validAccessToken();
        co_await context.mcp().ensureInitialized(token);
    } catch (const MCPError &error) {
        // Only an HTTP 401 says that the service no longer takes the token. A 500, for example,
        // leaves `refused` false, so the session is kept and only the reason is reported.
        refused = error.kind() == MCPError::Kind::http && error.code() == 401;
        failure = error.description();
    } catch (const Error &error) {
        // An error of another kind tells nothing about whether the token is still good, so it is
        // shown without ending the session.
        failure = error.description();
    }
    // Awaited here: the process must not end before the tokens are gone.
    if (refused)
        co_await auth.sessionRefused(token);
    // Read again at this point because sessionRefused may have ended the session since the first
    // check.
    const bool connected = auth.isConnected();
    const QString state = connected ? QStringLiteral("connected") : QStringLiteral("not connected");
    if (!failure)
        co_return PeecStatus{connected, state};
    // The state and the reason are shown together: a server error with the session intact reads
    // "connected (reason)", so a passing fault does not look like a sign-out.
    co_return PeecStatus{connected, QStringLiteral("%1 (%2)").arg(state, terminalMessage(*failure))};
}

// Prints one entry for each part of the setup, with a hint below it where there is one, and
// collects the blocking steps in `missing`. It returns kOk even when something is missing, because
// an unfinished setup is a result here and not a failure of the command.
class StatusCommand final : public PlainCommand {
public:
    StatusCommand()
        : PlainCommand(QStringLiteral("status"), {QStringLiteral("status")},
                       QStringLiteral("Show what is set up and what is missing, with the command that fixes it"))
    {
    }

protected:
    int executePlain(const QCommandLineParser &, AppContext &context) override
    {
        return runAsync([&context]() -> QCoro::Task<int> {
            Settings &settings = context.settings();
            const PeecStatus peec = co_await connectionStatus(context);
            const bool connected = peec.connected;
            QStringList missing; // the fixes, in the order a new user needs them
            const int width = helpWidth();
            // Prints at once instead of collecting, so the entries above are already visible while
            // a later one still waits for the keychain or the model server.
            const auto line = [width](const QString &label, const QString &state, const QString &fix = QString()) {
                QString text;
                for (const QString &part : wrapWords(label + QStringLiteral(": ") + state, width, 2))
                    text += part + QLatin1Char('\n');
                if (!fix.isEmpty()) {
                    // The hint is indented by two spaces, so it is wrapped two columns earlier: at
                    // a width of 80 the text is wrapped to 78 and the indent brings it back to 80.
                    for (const QString &part : wrapWords(QStringLiteral("\u2192 ") + fix, width - 2, 2))
                        text += QStringLiteral("  ") + part + QLatin1Char('\n');
                }
                writeOut(text);
            };
            const QString connect = QStringLiteral("run 'vantorel connect'");
            line(QStringLiteral("Peec AI"), peec.text, connected ? QString() : connect);
            if (!connected)
                missing << connect;
            // A missing selection gets a hint but never enters `missing`, because resolveProject
            // falls back to the first project.
            const QString project = settings.selectedProjectId();
            line(QStringLiteral("Project"),
                 project.isEmpty() ? QStringLiteral("none selected (the first project is used)")
                                   : terminalSafe(project),
                 project.isEmpty() ? QStringLiteral("'vantorel projects' lists them; 'vantorel settings set "
                                                    "peec.selected_project_id ID' picks one")
                                   : QString());

            const LLMProviderKind kind = llmProviderKindFromRaw(settings.llmProvider());
            // The provider that is not in use, needed only for the hint on how to switch.
            const LLMProviderKind other =
                kind == LLMProviderKind::anthropic ? LLMProviderKind::apple : LLMProviderKind::anthropic;
            // This hint is a choice and not a repair, so it is shown in every setup and stays out
            // of `missing`.
            line(QStringLiteral("Provider"), displayName(kind),
                 QStringLiteral("'vantorel settings set llm.provider %1' switches to %2")
                     .arg(rawValue(other), displayName(other)));
            // Each provider keeps its model in a setting of its own, so the one to show depends on
            // the provider in use.
            line(QStringLiteral("Model"), kind == LLMProviderKind::anthropic
                                              ? displayName(anthropicModelFromRaw(settings.anthropicModel()))
                                              : onDeviceModelDisplayName(settings.onDeviceModel()));

            const auto key = co_await context.keychain().keychainRead(CredentialKey::AnthropicApiKey);
            const QString storeKey = QStringLiteral("run 'vantorel key verify --new' (it reads the key)");
            // An absent key and an empty one both count as not stored.
            const bool hasKey = key && !key->isEmpty();
            line(QStringLiteral("Anthropic API key"), hasKey ? QStringLiteral("stored") : QStringLiteral("not stored"),
                 hasKey ? QString() : storeKey);
            // The key blocks only those who use Anthropic; with the on-device provider the entry
            // above still shows its state, but the setup can be complete without it.
            if (kind == LLMProviderKind::anthropic && !hasKey)
                missing << storeKey;

            const OnDeviceAvailability availability = co_await context.onDeviceModel().refreshAvailability();
            // An empty message stands for an available model. The entry's text, its hint and the
            // check for a blocking step below all rest on that.
            const QString message = TurnController::availabilityMessage(availability);
            const QString startServer =
                QStringLiteral("start a local model server, or point 'vantorel settings set ondevice.endpoint URL' "
                               "and 'ondevice.model NAME' at one");
            line(QStringLiteral("On-device model"),
                 message.isEmpty()
                     ? QStringLiteral("available (%1 at %2)")
                           .arg(terminalSafe(settings.onDeviceModel()), terminalSafe(settings.onDeviceEndpoint()))
                     : terminalMessage(message),
                 message.isEmpty() ? QString() : startServer);
            // Counted as missing only when the on-device provider is the one in use. Switching to
            // Anthropic is offered as a second way out.
            if (kind == LLMProviderKind::apple && !message.isEmpty())
                missing << startServer + QStringLiteral(", or 'vantorel settings set llm.provider anthropic'");

            // Only the first step is named. Someone with Anthropic selected, no connection and no
            // key is told to connect; once that is done, the next `status` names the key.
            const QString next = missing.isEmpty()
                                     ? QStringLiteral("Ready: vantorel ask \"How is our brand doing this week?\"")
                                     : QStringLiteral("Next: %1.").arg(missing.constFirst());
            writeOut(QStringLiteral("\n") + wrapWords(next, width, 2).join(QLatin1Char('\n')) + QLatin1Char('\n'));
            co_return kOk;
        });
    }
};

// The service's failure as a sentence with the next step where there is one.
int failed(PeecMCP &mcp)
{
    // The fallback text is reached when the caller found no result although no error was recorded,
    // as ReportCommand may.
    const QString error = mcp.lastError().value_or(QStringLiteral("The request failed."));
    QString text = terminalMessage(error);
    // The raw error is compared with the shared constants, not the text prepared for the terminal,
    // so the hint depends on PeecMCP reporting exactly these messages.
    if (error == kPeecSignedOutMessage)
        text += QStringLiteral(" Run 'vantorel connect'.");
    else if (error == kPeecNotSignedInMessage)
        text += QStringLiteral(" Run 'vantorel connect' to sign in.");
    writeError(text + QLatin1Char('\n'));
    return kFailure;
}

// The project to use: --project, else the selected one, else the first
// listed. When there is none, the reason is printed and nothing returned.
QCoro::Task<std::optional<QString>> resolveProject(PeecMCP &mcp, Settings &settings, QString requested)
{
    // Empty means that --project was not given; DataCommand has already refused a blank value.
    if (!requested.isEmpty())
        co_return requested;
    // A selected id is used as it stands, without fetching the project list to see whether it is
    // still there.
    const QString selected = settings.selectedProjectId();
    if (!selected.isEmpty())
        co_return selected;
    // Only this last fallback needs a request of its own, which is why the two cheaper choices
    // come first.
    co_await mcp.refreshProjects();
    if (mcp.lastError()) {
        // The message is printed here, so callers that get nullopt just return kFailure and must
        // not print a second one.
        failed(mcp);
        co_return std::nullopt;
    }
    // Checked after lastError, so an empty list here means that the account has no projects and
    // not that the request failed. It also guards the constFirst call below.
    if (mcp.projects().isEmpty()) {
        writeError(QStringLiteral("No Peec AI project found.\n"));
        co_return std::nullopt;
    }
    co_return mcp.projects().constFirst().id;
}

// A data command: optional --json (and --project), no positional argument.
class DataCommand : public PlainCommand {
public:
    // The usage line is built from the name and the flag: "report" with takesProject gives "report
    // [--project ID] [--json]", and "tools" without it gives "tools [--json]".
    DataCommand(QString name, QString summary, bool takesProject)
        : PlainCommand(
              name, {name + (takesProject ? QStringLiteral(" [--project ID] [--json]") : QStringLiteral(" [--json]"))},
              std::move(summary))
        , m_takesProject(takesProject)
    {
    }

protected:
    QList<QCommandLineOption> options() const override
    {
        // Has to agree with executePlain, which reads --project only under the same flag.
        if (m_takesProject)
            return {kProject, kJson};
        return {kJson};
    }

    int executePlain(const QCommandLineParser &parser, AppContext &context) override
    {
        const bool json = parser.isSet(kJson);
        const QString project = m_takesProject ? parser.value(kProject) : QString();
        // A blank value is an error and not the same as leaving the option out. Otherwise
        // `--project "$ID"` with an unset variable would quietly report on some other project.
        if (m_takesProject && parser.isSet(kProject) && project.trimmed().isEmpty())
            return usageError(QStringLiteral("--project needs a project id"));
        // The lambda only starts the coroutine. `json` and `project` are passed by value, so the
        // coroutine frame holds its own copies; `this` and the context must outlive the run.
        return runAsync([this, &context, json, project] { return fetchAndPrint(context, json, project); });
    }

    // Overrides are coroutines and should keep taking `project` by value, since a reference could
    // dangle after the first co_await. It is empty when the option was not given or the command
    // takes none.
    virtual QCoro::Task<int> fetchAndPrint(AppContext &context, bool json, QString project) = 0;

private:
    // Fixed at construction; it steers the usage line, the accepted options and the reading of
    // --project alike.
    bool m_takesProject;
};

class ProjectsCommand final : public DataCommand {
public:
    ProjectsCommand()
        : DataCommand(QStringLiteral("projects"), QStringLiteral("List the Peec AI projects (* = selected)"), false)
    {
    }

protected:
    QCoro::Task<int> fetchAndPrint(AppContext &context, bool json, QString) override
    {
        PeecMCP &mcp = context.mcp();
        co_await mcp.refreshProjects();
        // Checked before the list is read, so that a failed refresh is never printed as an empty
        // or outdated list.
        if (mcp.lastError())
            co_return failed(mcp);
        // The JSON is built from the projects alone; the mark for the selected one is added only
        // to the table.
        if (json) {
            QJsonArray array;
            for (const auto &project : mcp.projects())
                array.append(toJson(project));
            writeOut(jsonText(array));
            co_return kOk;
        }
        const QString selected = context.settings().selectedProjectId();
        QList<QStringList> rows;
        // The star goes by an exact match of ids. With nothing selected, or an id that is not in
        // the list, no row carries one.
        for (const auto &project : mcp.projects())
            rows << QStringList{project.id == selected ? QStringLiteral("*") : QString(), project.id, project.name,
                                project.status};
        writeOut(table({QString(), QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("STATUS")}, rows));
        co_return kOk;
    }
};

class ToolsCommand final : public DataCommand {
public:
    ToolsCommand()
        : DataCommand(QStringLiteral("tools"), QStringLiteral("List the Peec AI MCP tools"), false)
    {
    }

protected:
    QCoro::Task<int> fetchAndPrint(AppContext &context, bool json, QString) override
    {
        PeecMCP &mcp = context.mcp();
        co_await mcp.refreshTools();
        if (mcp.lastError())
            co_return failed(mcp);
        // With no tools this prints an empty array, so a reader of the JSON gets the same type in
        // every case.
        if (json) {
            QJsonArray array;
            for (const auto &tool : mcp.tools())
                array.append(toJson(tool));
            writeOut(jsonText(array));
            co_return kOk;
        }
        QList<QStringList> rows;
        // The access column shows the tool's own read-only flag in words; a missing title is left
        // to orDash.
        for (const auto &tool : mcp.tools())
            rows << QStringList{tool.name, tool.readOnly ? QStringLiteral("read-only") : QStringLiteral("writes"),
                                orDash(tool.title)};
        writeOut(table({QStringLiteral("NAME"), QStringLiteral("ACCESS"), QStringLiteral("TITLE")}, rows));
        co_return kOk;
    }
};

class ReportCommand final : public DataCommand {
public:
    ReportCommand()
        : DataCommand(QStringLiteral("report"),
                      QStringLiteral("Brand report of the last 7 days with week-over-week changes"), true)
    {
    }

protected:
    QCoro::Task<int> fetchAndPrint(AppContext &context, bool json, QString requested) override
    {
        PeecMCP &mcp = context.mcp();
        const auto project = co_await resolveProject(mcp, context.settings(), requested);
        // resolveProject has already said why there is no project.
        if (!project)
            co_return kFailure;
        co_await mcp.refreshBrandReport(*project);
        // The report can be absent without a recorded error, and it is dereferenced just below, so
        // both are tested.
        if (mcp.lastError() || !mcp.brandReport())
            co_return failed(mcp);
        // A reference into the PeecMCP object. It stays good while printing because nothing is
        // awaited from here on; another refresh in between could replace the report.
        const BrandReport &report = *mcp.brandReport();
        if (json) {
            writeOut(jsonText(toJson(report)));
            co_return kOk;
        }
        writeOut(
            QStringLiteral("Brand report %1, %2 \u2192 %3\n\n")
                .arg(terminalSafe(report.projectID), terminalSafe(report.startDate), terminalSafe(report.endDate)));
        QList<QStringList> rows;
        // A change that cannot be given becomes an empty cell, which keeps the row at its full
        // number of columns.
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
};

class ActionsCommand final : public DataCommand {
public:
    ActionsCommand()
        : DataCommand(QStringLiteral("actions"), QStringLiteral("Recommended actions of the last 7 days"), true)
    {
    }

protected:
    QCoro::Task<int> fetchAndPrint(AppContext &context, bool json, QString requested) override
    {
        PeecMCP &mcp = context.mcp();
        const auto project = co_await resolveProject(mcp, context.settings(), requested);
        if (!project)
            co_return kFailure;
        co_await mcp.refreshActions(*project);
        // An empty list without an error is a normal result and is printed as such.
        if (mcp.lastError())
            co_return failed(mcp);
        if (json) {
            QJsonArray array;
            for (const auto &action : mcp.actions())
                array.append(toJson(action));
            writeOut(jsonText(array));
            co_return kOk;
        }
        QList<QStringList> rows;
        // A dash marks an action without a score, so that it cannot be mistaken for a score of
        // zero.
        for (const auto &action : mcp.actions())
            rows << QStringList{scoreText(action.score).value_or(QStringLiteral("\u2014")), orDash(action.category),
                                action.title};
        writeOut(table({QStringLiteral("SCORE"), QStringLiteral("CATEGORY"), QStringLiteral("ACTION")}, rows));
        co_return kOk;
    }
};

} // namespace

// Hands one object of each command to `commands`, which owns them from then on. The classes are
// local to this source file, so a new command becomes reachable only through a line here.
void addPeecCommands(Commands &commands)
{
    commands.push_back(std::make_unique<ConnectCommand>());
    commands.push_back(std::make_unique<DisconnectCommand>());
    commands.push_back(std::make_unique<StatusCommand>());
    commands.push_back(std::make_unique<ProjectsCommand>());
    commands.push_back(std::make_unique<ToolsCommand>());
    commands.push_back(std::make_unique<ReportCommand>());
    commands.push_back(std::make_unique<ActionsCommand>());
}

} // namespace vantorel::cli
