// ask and policy: one question from the terminal, and the tool policies.
#include "app/cli/command.h"
#include "app/cli/store_access.h"

#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "conversation/turn_controller.h"
#include "model/app_context.h"
#include "model/store_requests.h"
#include "peec/peec_endpoint.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/settings/settings.h"
#include "platform/text/terminal_text.h"
#include "providers/anthropic_provider.h"
#include "providers/llm_provider.h"

#include <QJsonArray>
#include <QSocketNotifier>

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace vantorel::cli {
namespace {

// Asks on the terminal without blocking the event loop; anything but y/yes
// denies. Without a terminal every approval is denied.
class TerminalApprover : public QObject {
public:
    // Connects to the coordinator for as long as this object lives. Naming this object as the
    // receiver makes Qt drop the connection when the approver is destroyed, so a later request
    // cannot call into a dead object.
    explicit TerminalApprover(ToolApprovalCoordinator &approvals)
        : m_approvals(approvals)
    {
        QObject::connect(&approvals, &ToolApprovalCoordinator::approvalRequested, this,
                         [this](const PendingApproval &approval) { ask(approval); });
    }

private:
    // Opens one question. It either resolves the request at once, when standard input is no
    // terminal, or prints the question and returns to the event loop; readAnswer() then resolves
    // it once a line has arrived. Each path has to end in resolve(), since returning alone leaves
    // the request unanswered.
    void ask(const PendingApproval &approval)
    {
        if (!::isatty(STDIN_FILENO)) {
            writeError(QStringLiteral("%1 (%2): denied, no terminal to ask\n")
                           .arg(terminalMessage(approval.message), terminalMessage(approval.toolName)));
            m_approvals.resolve(false);
            return;
        }
        writeError(QStringLiteral("\n%1 (%2) [y/N] ")
                       .arg(terminalMessage(approval.message), terminalMessage(approval.toolName)));
        // Bytes left from an earlier question must go, or an old "y" would become part of this
        // answer.
        m_line.clear();
        m_notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readAnswer(); });
    }

    // Called when standard input is readable, possibly several times for one answer: a line longer
    // than the buffer arrives in pieces, which m_line collects until a newline is among them. End
    // of input or a read error also closes the question, and what has been collected by then is
    // judged.
    void readAnswer()
    {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n > 0)
            m_line += QByteArray(buffer, int(n));
        if (n > 0 && !m_line.contains('\n'))
            return;
        m_notifier.reset();
        // Trimming and lowering make " YES\n" equal to "yes". A bare Enter leaves an empty answer,
        // which matches neither word and so denies.
        const QByteArray answer = m_line.trimmed().toLower();
        m_approvals.resolve(answer == "y" || answer == "yes");
    }

    ToolApprovalCoordinator &m_approvals;
    // Set while a question is open and reset once its answer is complete, so standard input is not
    // watched between questions.
    std::unique_ptr<QSocketNotifier> m_notifier;
    // The answer typed so far, as raw bytes without an end marker of its own.
    QByteArray m_line;
};

// How `ask` runs: one-shot, or inside a project's thread.
struct AskOptions {
    // Not blank by the time ask() gets it, because AskCommand::execute() refuses blank text. Words
    // from the command line are not trimmed here; the copy sent to the store is.
    QString prompt;
    QString project;       // "" for the selected one
    bool inThread = false; // --continue: send the thread's context, record the turn
};

// The earlier exchanges of the project's thread, or the failure's text.
std::optional<QList<ChatExchange>> threadContext(AppContext &context, const QString &project, QString *error)
{
    // No more than the provider in use would send.
    const Settings &settings = context.settings();
    // The budget depends on the provider kind: a fixed constant for one, a user setting for the
    // rest. It travels as a double because JSON numbers are doubles in Qt.
    const qsizetype budget = llmProviderKindFromRaw(settings.llmProvider()) == LLMProviderKind::anthropic
                                 ? AnthropicProvider::kDefaultContextBudget
                                 : settings.onDeviceContextChars();
    const QJsonObject answer = storeRequest(context, {{QStringLiteral("op"), StoreOp::ChatContext},
                                                      {QStringLiteral("project"), project},
                                                      {QStringLiteral("budget"), double(budget)}});
    // A missing or non-boolean "ok" reads as false, so an incomplete answer counts as a failure
    // and not as a thread without history.
    if (!answer.value(QLatin1String("ok")).toBool()) {
        *error = answerError(answer);
        return std::nullopt;
    }
    // An absent or empty array yields an empty list, which is a success: a thread with no
    // exchanges yet. The caller must tell that apart from nullopt, which alone means failure.
    QList<ChatExchange> exchanges;
    for (const QJsonValue &value : answer.value(QLatin1String("exchanges")).toArray()) {
        const QJsonObject exchange = value.toObject();
        exchanges.append(
            {exchange.value(QLatin1String("prompt")).toString(), exchange.value(QLatin1String("answer")).toString()});
    }
    return exchanges;
}

// A turn through the turn controller. One-shot, no chat thread is read or
// written; inside a thread, the thread's context is sent and the question and
// its answer are recorded when the answer ends. Exit 0, 1 on a failed answer
// (or one that could not be recorded), 3 when the model is unavailable.
QCoro::Task<int> ask(AppContext &context, AskOptions options)
{
    const std::unique_ptr<TurnController> turn = context.makeTurnController();
    // Has to exist before sendPrompt(), since approvals requested while the reply is produced are
    // answered through it. It is declared after the turn and is therefore destroyed first.
    TerminalApprover approver(context.approvals());
    if (!options.project.isEmpty())
        turn->setProjectId(options.project);
    // The project that the checks and store requests below use. The turn itself is given an id
    // just when --project named one.
    const QString project = options.project.isEmpty() ? context.settings().selectedProjectId() : options.project;

    // An empty string means the model can be used; other text is the reason to show. Checking
    // first means that nothing is sent or recorded when the model is unavailable.
    const QString gate = co_await turn->checkAvailability();
    if (!gate.isEmpty()) {
        // The provider in use, and the way to the other one.
        writeError(terminalMessage(gate) +
                   QStringLiteral("\nThe provider in use is %1. Start a local model server, or answer with "
                                  "Anthropic instead:\n"
                                  "  vantorel settings set llm.provider anthropic\n"
                                  "  vantorel key verify --new    (reads the key from standard input)\n"
                                  "'vantorel status' shows what is set up.\n")
                       .arg(displayName(LLMProviderKind::apple)));
        co_return kUnavailable;
    }
    // The preamble names the selected project, which must be in the project list.
    co_await context.oauth().stateLoaded();
    // The connection state is meaningful after stateLoaded() has finished, hence the order.
    // Without a project or a connection the refresh is skipped and the question is still asked.
    if (!project.isEmpty() && context.oauth().isConnected())
        co_await context.mcp().refreshProjects();

    // How many UTF-16 units of the reply are on the terminal. After "Hel", a value of "Hello"
    // prints "lo" and sets this to 5. A value shorter than what was printed must be a different
    // text, so it is printed whole on a new line. The coroutine frame keeps the counter alive
    // while sendPrompt() is suspended.
    qsizetype printed = 0;
    QObject::connect(turn.get(), &TurnController::replyChanged, turn.get(), [&printed](const QString &text) {
        // Each value is the whole reply so far; print what it adds.
        if (text.size() >= printed)
            writeOut(terminalSafe(text.mid(printed), TerminalLines::Multiple));
        else
            writeOut(QStringLiteral("\n") + terminalSafe(text, TerminalLines::Multiple));
        printed = text.size();
    });

    // The thread is read before the question is sent, so a store failure ends the command without
    // using the model.
    if (options.inThread) {
        QString error;
        const auto earlier = threadContext(context, project, &error);
        if (!earlier) {
            writeError(terminalMessage(error) + QLatin1Char('\n'));
            co_return kFailure;
        }
        turn->setEarlierExchanges(*earlier);
    }

    turn->setPrompt(options.prompt);
    const TurnResult result = co_await turn->sendPrompt();
    // Ignored and refused turns leave no entry in the thread. Failed, empty and stopped ones are
    // recorded with their own state, and an answered turn falls through to Complete.
    if (options.inThread && result.outcome != TurnOutcome::ignored && result.outcome != TurnOutcome::refused) {
        const ChatMessage::State state = result.outcome == TurnOutcome::failed    ? ChatMessage::State::Failed
                                         : result.outcome == TurnOutcome::empty   ? ChatMessage::State::Empty
                                         : result.outcome == TurnOutcome::stopped ? ChatMessage::State::Stopped
                                                                                  : ChatMessage::State::Complete;
        const QJsonObject recorded = storeRequest(context, {{QStringLiteral("op"), StoreOp::RecordTurn},
                                                            {QStringLiteral("project"), project},
                                                            {QStringLiteral("prompt"), options.prompt.trimmed()},
                                                            {QStringLiteral("answer"), result.text},
                                                            {QStringLiteral("state"), ChatMessage::rawValue(state)}});
        // The answer has already been streamed by now, so the newline closes its line before the
        // error. The status is a failure even though the user has seen a reply, which lets a
        // script notice that the thread lacks this turn.
        if (!recorded.value(QLatin1String("ok")).toBool()) {
            writeOut(QStringLiteral("\n"));
            writeError(QStringLiteral("The answer was not recorded: ") + terminalMessage(answerError(recorded)) +
                       QLatin1Char('\n'));
            co_return kFailure;
        }
    }
    // The streamed text does not get a closing newline from the replyChanged handler, so each
    // outcome finishes its own output here.
    switch (result.outcome) {
    case TurnOutcome::answered:
    case TurnOutcome::stopped:
        writeOut(QStringLiteral("\n"));
        co_return kOk;
    case TurnOutcome::empty:
        writeOut(result.text + QLatin1Char('\n'));
        co_return kOk;
    case TurnOutcome::refused:
        writeError(terminalMessage(result.text) + QLatin1Char('\n'));
        co_return kUnavailable;
    case TurnOutcome::failed:
        // Part of a reply may already stand on the terminal; the error then starts on a fresh
        // line.
        if (printed > 0)
            writeOut(QStringLiteral("\n"));
        writeError(terminalMessage(result.text) + QLatin1Char('\n'));
        // A refused key: say how to check or replace it.
        if (result.text.contains(QLatin1String("Anthropic HTTP 401")))
            writeError(QStringLiteral("Anthropic refused the API key: 'vantorel key verify' checks it, "
                                      "'vantorel key verify --new' stores a new one.\n"));
        co_return kFailure;
    // Leaves the switch for the usage error below it, the one outcome that does not return from
    // its own case.
    case TurnOutcome::ignored:
        break;
    }
    writeError(QStringLiteral("Nothing to ask.\n"));
    co_return kUsage;
}

// The question from standard input, at most 1 MB of it.
std::optional<QString> readPrompt()
{
    // 1 << 20 is 1,048,576 bytes. Exactly that many are accepted; one more gives nullopt. The test
    // follows each append, so the array can exceed the limit by at most one buffer before reading
    // stops.
    constexpr qsizetype kLimit = 1 << 20;
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        // A signal can interrupt read() before any data has arrived; that is not the end of the
        // input, so the read is repeated.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bytes.append(buffer, qsizetype(n));
        if (bytes.size() > kLimit)
            return std::nullopt;
    }
    return QString::fromUtf8(bytes);
}

// One object serves both options() and isSet(), so the names that are registered and the names
// that are looked up cannot drift apart.
const QCommandLineOption kContinue({QStringLiteral("c"), QStringLiteral("continue")},
                                   QStringLiteral("Answer inside the project's chat thread: send its earlier "
                                                  "exchanges and record the question and the answer."));
const QCommandLineOption kAskProject(QStringLiteral("project"),
                                     QStringLiteral("The project (default: the selected one)."), QStringLiteral("ID"));

// Turns the command line or standard input into an AskOptions and hands it to ask(). All argument
// checks happen before the event loop starts, so a usage error costs no store or network access.
class AskCommand final : public Command {
public:
    AskCommand()
        : Command(QStringLiteral("ask"),
                  {QStringLiteral("ask [--continue|-c] [--project ID] TEXT"),
                   QStringLiteral("ask [--continue|-c] [--project ID] [-] < FILE")},
                  QStringLiteral("Ask the selected model and stream the answer (the question is read from "
                                 "standard input when it is '-' or piped)"))
    {
    }

    QList<QCommandLineOption> options() const override { return {kContinue, kAskProject}; }

protected:
    // A question may contain words that look like options.
    bool optionsEndAtFirstArgument() const override { return true; }

    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        QStringList words = parser.positionalArguments();
        // A lone "-" asks for standard input even on a terminal. With no words at all, input is
        // read just when it is not a terminal; otherwise the command would sit waiting, and the
        // empty prompt is reported as a usage error instead.
        const bool fromInput =
            words == QStringList{QStringLiteral("-")} || (words.isEmpty() && !::isatty(STDIN_FILENO));
        AskOptions options;
        options.inThread = parser.isSet(kContinue);
        if (parser.isSet(kAskProject)) {
            options.project = parser.value(kAskProject).trimmed();
            if (options.project.isEmpty())
                return usageError(QStringLiteral("--project needs a project id"));
        }
        // A thread belongs to a project, so --continue needs one from either source. A one-shot
        // question does without.
        if (options.inThread && options.project.isEmpty() && context.settings().selectedProjectId().isEmpty())
            return usageError(QStringLiteral("no project is selected: give --project ID"));
        if (fromInput) {
            const std::optional<QString> piped = readPrompt();
            if (!piped)
                return usageError(QStringLiteral("the question on standard input is longer than 1 MB"));
            options.prompt = piped->trimmed();
        } else {
            // The shell has already split the words, so they are rejoined with single spaces: what
            // is   new becomes "what is new" unless the user quoted it.
            options.prompt = words.join(QLatin1Char(' '));
        }
        if (options.prompt.trimmed().isEmpty())
            return usageError(fromInput ? QStringLiteral("standard input held no question")
                                        : QStringLiteral("ask needs the question text"));
        // Capturing the context by reference is sound because runAsync() returns after the event
        // loop has ended. The options are copied, so the coroutine has its own.
        return runAsync([&context, options] { return ask(context, options); });
    }
};

// Lists policies straight from the store, but sets one inside the event loop, because checking the
// tool name may need an asynchronous refresh of the offered tools.
class PolicyCommand final : public Command {
public:
    PolicyCommand()
        : Command(QStringLiteral("policy"),
                  {QStringLiteral("policy list"), QStringLiteral("policy set TOOL allow|ask|block")},
                  QStringLiteral("Show the tool policies, or set one tool's policy"))
    {
    }

    // One list for each argument position: the action, the tool name, the policy. The tool names
    // are the built-in ones; execute() also accepts others that the server offers.
    QList<QStringList> argumentChoices() const override
    {
        return {{QStringLiteral("list"), QStringLiteral("set")},
                {McpToolName::ListProjects, McpToolName::GetBrandReport, McpToolName::GetActions},
                {QStringLiteral("allow"), QStringLiteral("ask"), QStringLiteral("block")}};
    }

protected:
    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        const QStringList args = parser.positionalArguments();
        if (args.isEmpty())
            return usageError(QStringLiteral("policy needs list or set"));
        ToolPolicyStore &store = context.policies();
        if (args.at(0) == QLatin1String("list")) {
            if (args.size() > 1)
                return usageError(QStringLiteral("unexpected argument '%1'").arg(args.at(1)));
            // The built-in tools come first, even without a stored policy. Stored names outside
            // that list are appended, so that each override is visible.
            QStringList names{McpToolName::ListProjects, McpToolName::GetBrandReport, McpToolName::GetActions};
            for (const QString &name : store.overrides().keys())
                if (!names.contains(name))
                    names << name;
            for (const QString &name : names) {
                // Tells a stored policy from a fallback with the same value: a tool explicitly set
                // to its default is shown without "(default)".
                const bool stored = store.overrides().contains(name);
                writeOut(QStringLiteral("%1  %2%3\n")
                             .arg(name.leftJustified(20), rawValue(store.policyForName(name)),
                                  stored ? QString() : QStringLiteral(" (default)")));
            }
            return kOk;
        }
        if (args.at(0) != QLatin1String("set"))
            return usageError(QStringLiteral("unknown action '%1' (list or set)").arg(args.at(0)));
        // The count includes the word set itself: set, the tool and the policy make three.
        if (args.size() != 3)
            return usageError(QStringLiteral("set needs a tool name and a policy"));
        const auto policy = toolPolicyFromRaw(args.at(2));
        if (!policy)
            return usageError(QStringLiteral("policy must be allow, ask or block, not '%1'").arg(args.at(2)));
        if (args.at(1).trimmed().isEmpty())
            return usageError(QStringLiteral("policy set needs a tool name"));
        const QString tool = args.at(1);
        return runAsync([this, &context, tool, policy = *policy]() -> QCoro::Task<int> {
            // A misspelt name would be stored and never match a tool.
            PeecOAuth &auth = context.oauth();
            PeecMCP &mcp = context.mcp();
            co_await auth.stateLoaded();
            // The reason why the name could not be checked, or empty when the tool list was
            // fetched. Failing to check gives a warning and the policy is still stored, so
            // policies can be set while offline; a name missing from a fetched list is refused.
            std::optional<QString> unchecked;
            if (auth.isConnected()) {
                co_await mcp.refreshTools();
                if (mcp.lastError())
                    unchecked = terminalMessage(*mcp.lastError());
            } else {
                unchecked = QStringLiteral("not connected to Peec AI");
            }
            if (unchecked) {
                writeError(QStringLiteral("Warning: the tool name was not checked (%1).\n").arg(*unchecked));
            } else {
                QStringList names;
                for (const MCPTool &offered : mcp.tools())
                    names << offered.name;
                if (!names.contains(tool)) {
                    const QString guess = closestWord(tool, names);
                    co_return usageError(
                        guess.isEmpty()
                            ? QStringLiteral("Peec AI offers no tool '%1' (%2)").arg(tool, names.join(u", "))
                            : QStringLiteral("Peec AI offers no tool '%1'; did you mean '%2'?").arg(tool, guess));
                }
            }
            // A false result means the change was not made that way, and this process then writes
            // the policy itself. The two are alternatives, so the policy is set through one path
            // per run.
            if (!changeSettingsThroughTray(
                    {{QStringLiteral("policy"), tool}, {QStringLiteral("value"), rawValue(policy)}}))
                context.policies().setPolicy(policy, tool);
            co_return kOk;
        });
    }
};

} // namespace

// Hands the ownership of both commands to the list. The order here is the order in which the help
// shows them.
void addChatCommands(Commands &commands)
{
    commands.push_back(std::make_unique<AskCommand>());
    commands.push_back(std::make_unique<PolicyCommand>());
}

} // namespace vantorel::cli
