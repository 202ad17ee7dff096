/*
 * Runs one chat turn on the terminal, and lists or changes the stored tool policies. askCommand
 * checks that the model is available, prints the reply as it grows and turns the outcome into an
 * exit code. While the turn is suspended, TerminalApprover receives its approval requests from the
 * shared coordinator and sends back the user's answer. policyCommand works directly on the shared
 * policy store and starts no turn.
 */
#include "cli_chat.h"

#include "cli.h"
#include "conversation/tool_approval.h"
#include "conversation/tool_policy.h"
#include "conversation/turn_controller.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/settings/settings.h"
#include "platform/text/terminal_text.h"

#include <QSocketNotifier>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace vantorel::cli {
namespace {

// Kept apart from kFailure so that a script can tell a turn that could not be held from one that
// broke.
constexpr int kUnavailable = 3;

// Asks on the terminal without blocking the event loop; anything but y/yes
// denies. Without a terminal every approval is denied.
class TerminalApprover : public QObject {
public:
    TerminalApprover()
    {
        // Passing this as the context ends the connection with the approver, so no request reaches
        // it after askCommand has finished.
        QObject::connect(&ToolApprovalCoordinator::shared(), &ToolApprovalCoordinator::approvalRequested, this,
                         [this](const PendingApproval &approval) { ask(approval); });
    }

private:
    void ask(const PendingApproval &approval)
    {
        // This is the case when standard input is a pipe. The request is still resolved, since a
        // turn waiting for an answer would otherwise hang.
        if (!::isatty(STDIN_FILENO)) {
            writeError(QStringLiteral("%1 (%2): denied, no terminal to ask\n")
                           .arg(terminalMessage(approval.message), terminalMessage(approval.toolName)));
            ToolApprovalCoordinator::shared().resolve(false);
            return;
        }
        writeError(QStringLiteral("\n%1 (%2) [y/N] ").arg(terminalMessage(approval.message), terminalMessage(approval.toolName)));
        // Drops what was typed for the previous question, so an old "y" cannot answer a new one.
        m_line.clear();
        // Reading is left to the event loop, which keeps running while the user thinks. Each
        // question gets a notifier of its own.
        m_notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readAnswer(); });
    }

    void readAnswer()
    {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n > 0)
            m_line += QByteArray(buffer, int(n));
        // Input without a line feed is collected until the line is complete. End of input or a
        // read error falls through and answers with what has arrived; with nothing typed that
        // means a denial.
        if (n > 0 && !m_line.contains('\n'))
            return;
        // Dropped before resolve, because resolving may bring up the next question, whose notifier
        // must not be the one removed here.
        m_notifier.reset();
        // "Y\n" becomes "y" and approves; "yes please" matches neither word and denies.
        const QByteArray answer = m_line.trimmed().toLower();
        ToolApprovalCoordinator::shared().resolve(answer == "y" || answer == "yes");
    }

    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_line;
};

} // namespace

QCoro::Task<int> askCommand(QString prompt)
{
    // Both objects live in the coroutine frame for the whole turn. The approver has to exist
    // before sendPrompt, or a request could be raised with nobody listening.
    TurnController turn;
    TerminalApprover approver;

    const QString gate = co_await turn.checkAvailability();
    // A non-empty text is the reason why no turn can be held.
    if (!gate.isEmpty()) {
        writeError(gate + QLatin1Char('\n'));
        co_return kUnavailable;
    }
    // The preamble names the selected project, which must be in the project list.
    if (!Settings::shared().selectedProjectId().isEmpty() && PeecOAuth::shared().isConnected())
        co_await PeecMCP::shared().refreshProjects();

    // Counts characters of the raw reply, not of the cleaned output. After "Hel" it is 3, so
    // "Hello" prints only "lo".
    qsizetype printed = 0;
    QObject::connect(&turn, &TurnController::replyChanged, &turn, [&printed](const QString &text) {
        // Each value is the whole reply so far; print what it adds.
        if (text.size() >= printed) {
            writeOut(terminalSafe(text.mid(printed), TerminalLines::Multiple));
        } else {
            // A reply shorter than what was printed has been replaced, not extended, so it is
            // printed again in full on a new line.
            writeOut(QStringLiteral("\n") + terminalSafe(text, TerminalLines::Multiple));
        }
        printed = text.size();
    });

    turn.setPrompt(prompt);
    const TurnResult result = co_await turn.sendPrompt();
    switch (result.outcome) {
    case TurnOutcome::answered:
        // The reply is already on the screen through replyChanged; only its closing line break
        // remains.
        writeOut(QStringLiteral("\n"));
        co_return kOk;
    case TurnOutcome::empty:
        writeOut(result.text + QLatin1Char('\n'));
        co_return kOk;
    case TurnOutcome::refused:
        writeError(terminalMessage(result.text) + QLatin1Char('\n'));
        co_return kUnavailable;
    case TurnOutcome::failed:
        // Ends a partly printed reply, so the error starts on its own line.
        if (printed > 0)
            writeOut(QStringLiteral("\n"));
        writeError(terminalMessage(result.text) + QLatin1Char('\n'));
        co_return kFailure;
    case TurnOutcome::ignored:
        // Leaves the switch for the usage error below, as no turn took place.
        break;
    }
    writeError(QStringLiteral("Nothing to ask.\n"));
    co_return kUsage;
}

int policyCommand(const QStringList &args)
{
    ToolPolicyStore &store = ToolPolicyStore::shared();
    if (args.size() == 1 && args.at(0) == QLatin1String("list")) {
        // These three are listed even when nothing is stored for them. Other tools appear only if
        // they have an override, and the contains check keeps a name from being listed twice.
        QStringList names{QStringLiteral("list_projects"), QStringLiteral("get_brand_report"),
                          QStringLiteral("get_actions")};
        for (const QString &name : store.overrides().keys())
            if (!names.contains(name))
                names << name;
        for (const QString &name : names) {
            // Separates a policy someone has set from the default, even where both have the same
            // value.
            const bool stored = store.overrides().contains(name);
            writeOut(QStringLiteral("%1  %2%3\n")
                         .arg(name.leftJustified(20), rawValue(store.policyForName(name)),
                              stored ? QString() : QStringLiteral(" (default)")));
        }
        return kOk;
    }
    if (args.size() == 3 && args.at(0) == QLatin1String("set")) {
        const auto policy = toolPolicyFromRaw(args.at(2));
        // The policy word is parsed before the store is touched, so a misspelt one leaves the old
        // policy in place.
        if (!policy)
            return usageError(QStringLiteral("policy must be allow, ask or block, not '%1'").arg(args.at(2)));
        if (args.at(1).trimmed().isEmpty())
            return usageError(QStringLiteral("policy set needs a tool name"));
        store.setPolicy(*policy, args.at(1));
        return kOk;
    }
    return usageError(QStringLiteral("usage: vantorel policy list, vantorel policy set TOOL allow|ask|block"));
}

} // namespace vantorel::cli
