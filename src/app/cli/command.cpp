/*
 * Turns the command-line arguments into an exit status by finding the matching subcommand and
 * running it. The top-level run() builds a fresh command list, picks an entry by its one- or
 * two-word name and hands it the remaining arguments. Command::run() then parses these with a
 * parser of its own, answers --help itself and otherwise calls the subclass's execute(). A
 * subclass with asynchronous work passes it to runAsync(), which keeps the event loop going until
 * the work has delivered its status. Results go to standard output and errors to standard error,
 * so the two can be redirected apart.
 */
#include "app/cli/command.h"

#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

namespace vantorel::cli {

void writeOut(const QString &text)
{
    // The array is held in a variable because constData() points into it during the write.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // Streamed answers arrive in pieces without a line feed; without the flush they could sit in
    // the buffer until much later.
    std::fflush(stdout);
}

void writeError(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

namespace {

// A free coroutine with by-value parameters: a lambda coroutine would keep
// pointing at its closure after the timer that called it has dropped it.
QCoro::Task<> runAndExit(std::function<QCoro::Task<int>()> command, int *status)
{
    *status = co_await command();
    // The status is stored before the loop is told to stop, because runAsync() reads it as soon as
    // exec() returns. The pointer stays valid since runAsync() is still inside exec() until then.
    QCoreApplication::exit(*status);
}

} // namespace

int runAsync(std::function<QCoro::Task<int>()> command)
{
    // Failure is the starting value, so a loop ended by something else before the command finishes
    // is not reported as success.
    int status = kFailure;
    // The zero timer starts the command only once the loop is running. Called directly, a command
    // that finishes without suspending would call exit() before exec(), where it has no effect,
    // and the loop would then never end.
    QTimer::singleShot(0, qApp, [command = std::move(command), &status] { runAndExit(command, &status); });
    QCoreApplication::exec();
    return status;
}

Command::Command(QString name, QStringList synopsis, QString summary)
    : m_name(std::move(name))
    , m_synopsis(std::move(synopsis))
    , m_summary(std::move(summary))
{
}

Command::~Command() = default;

void Command::addOptions(QCommandLineParser &) const {}

QString Command::usage() const
{
    QString text = QStringLiteral("Usage:");
    for (const QString &form : m_synopsis)
        text += QStringLiteral("\n  vantorel ") + form;
    return text + QLatin1Char('\n');
}

int Command::usageError(const QString &message) const
{
    // The three-argument arg() fills all places in one pass, so a "%1" typed by the user and
    // quoted in the message is not replaced in turn.
    writeError(QStringLiteral("vantorel %1: %2\n\n%3").arg(m_name, message, usage()));
    return kUsage;
}

// Parse errors are reported before --help is looked at, so an unknown option next to --help still
// gives a usage error. Help comes before execute(), so it works without the positional arguments a
// command needs.
int Command::run(const QStringList &args, AppContext &context)
{
    QCommandLineParser parser;
    // Makes "-yes" mean the same as "--yes"; by default Qt would read it as the short options y, e
    // and s.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    parser.addOption(help);
    addOptions(parser);
    // parse() takes the first entry for the program name and skips it, so one is put in front;
    // otherwise the first real argument would be lost. Unlike process(), it returns on an error
    // and leaves the exit status to this code.
    if (!parser.parse(QStringList{QStringLiteral("vantorel")} + args))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        // The parser's own option list, without its program line.
        const QString parserHelp = parser.helpText();
        // If the heading is not found, as in a translated help text, the index is -1 and the
        // option list is left out.
        const qsizetype options = parserHelp.indexOf(QStringLiteral("Options:"));
        writeOut(m_summary + QStringLiteral("\n\n") + usage() +
                 (options >= 0 ? QStringLiteral("\n") + parserHelp.mid(options) : QString()));
        return kOk;
    }
    return execute(parser, context);
}

Commands makeCommands()
{
    // The order of these calls is the order of the help listing. It does not decide which command
    // runs, as run() looks for exact names.
    Commands commands;
    addChatCommands(commands);
    addPeecCommands(commands);
    addHistoryCommands(commands);
    addRoutineCommands(commands);
    addRoutineEditCommands(commands);
    addSettingsCommands(commands);
    addKeyCommands(commands);
    addAutostartCommands(commands);
    return commands;
}

QString usageText(const Commands &commands)
{
    // The two lists run in parallel: every line added needs a summary at the same index, even an
    // empty one, because the loop below reads both with one counter.
    QStringList lines{QStringLiteral("(none)"), QStringLiteral("vantorel://...")};
    QStringList summaries{QStringLiteral("Start the tray application (or show its popover)"),
                          QStringLiteral("Hand a sign-in link to the waiting sign-in")};
    for (const auto &command : commands) {
        // A command with several forms gets one row per form and its summary on the first alone,
        // so "policy set ..." stands below "policy list" without text.
        for (qsizetype i = 0; i < command->synopsis().size(); ++i) {
            lines << command->synopsis().at(i);
            summaries << (i == 0 ? command->summary() : QString());
        }
    }
    lines << QStringLiteral("--help") << QStringLiteral("--version");
    summaries << QStringLiteral("Show this help") << QStringLiteral("Show the version");
    qsizetype width = 0;
    for (const QString &line : lines)
        width = std::max(width, line.size());
    QString text = QStringLiteral("Usage: vantorel [COMMAND] [ARGUMENTS]\n\nCommands:\n");
    // Padding to the widest line plus two leaves at least two spaces before a summary. trimmed()
    // removes that padding again where the summary is empty.
    for (qsizetype i = 0; i < lines.size(); ++i)
        text += QStringLiteral("  ") + (lines.at(i).leftJustified(width + 2) + summaries.at(i)).trimmed() +
                QLatin1Char('\n');
    text += QStringLiteral("\nRun 'vantorel COMMAND --help' for the arguments of one command.\n\n");
    text += QStringLiteral("Settings: ") + Settings::stringKeys().join(QStringLiteral(", ")) + QLatin1Char('\n');
    // These are the names under which the secrets are kept, not their values.
    text += QStringLiteral("Secrets: ") +
            QStringList{CredentialKey::AnthropicApiKey, CredentialKey::PeecAccessToken,
                        CredentialKey::PeecRefreshToken, CredentialKey::PeecClientSecret}
                .join(QStringLiteral(", ")) +
            QLatin1Char('\n');
    text += QStringLiteral("\nExit status: 0 done, 1 failed, 2 usage error, 3 the selected model is unavailable.\n");
    return text;
}

int run(const QStringList &args, AppContext &context)
{
    const Commands commands = makeCommands();
    if (args.isEmpty() || args.at(0) == QLatin1String("--help") || args.at(0) == QLatin1String("-h") ||
        args.at(0) == QLatin1String("help")) {
        writeOut(usageText(commands));
        return kOk;
    }
    if (args.at(0) == QLatin1String("--version")) {
        writeOut(QStringLiteral("vantorel %1\n").arg(QCoreApplication::applicationVersion()));
        return kOk;
    }
    // A command of a group ("routines add") before the group's own ("routines").
    if (args.size() >= 2) {
        // For "chat show --json" the pair is "chat show", and the command receives only "--json".
        // With the single-word search first, "routines add" would reach "routines" with "add" as
        // an argument.
        const QString pair = args.at(0) + QLatin1Char(' ') + args.at(1);
        for (const auto &command : commands) {
            if (command->name() == pair)
                return command->run(args.mid(2), context);
        }
    }
    for (const auto &command : commands) {
        if (command->name() == args.at(0))
            return command->run(args.mid(1), context);
    }
    // A group without a command of its own ("chat", "key").
    QStringList group;
    // The added space demands a whole first word: "chat" finds "chat show" and collects "show",
    // while "cha" finds nothing and ends as an unknown command.
    for (const auto &command : commands) {
        if (command->name().startsWith(args.at(0) + QLatin1Char(' ')))
            group << command->name().section(QLatin1Char(' '), 1);
    }
    if (!group.isEmpty()) {
        writeError(QStringLiteral("vantorel %1: %2 (%3)\n")
                       .arg(args.at(0),
                            args.size() < 2 ? QStringLiteral("needs a command")
                                            : QStringLiteral("unknown command '%1'").arg(args.at(1)),
                            group.join(QStringLiteral(", "))));
        return kUsage;
    }
    writeError(QStringLiteral("vantorel: unknown command '%1'\n\n%2").arg(args.at(0), usageText(commands)));
    return kUsage;
}

} // namespace vantorel::cli
