/*
 * Finds the subcommand that the arguments name, parses its options and runs it, and lays out the
 * help and error texts. The free run() builds the command list for each call and tries a two-word
 * name, then a one-word name, then a bare group; a match goes to Command::run(), which parses and
 * calls the command's execute(). Asynchronous commands pass through runAsync(), which needs an
 * existing QCoreApplication because it runs that application's event loop until the command ends.
 * Help for the whole program, a group or one command is built from the same synopsis and summary
 * strings through formatEntries() and wrapWords(). Mistyped names get a suggestion by edit
 * distance.
 */
#include "app/cli/command.h"

#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"
#include "platform/text/terminal_text.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace vantorel::cli {

// Everything printed passes one neutraliser: replies, names and server
// messages reach these two, and our own texts have nothing it changes.
void writeOut(const QString &text)
{
    // The neutralised text is written by byte count, so it needs no terminator. The flush makes
    // each piece of a streamed reply appear at once and keeps it in order with messages on
    // standard error.
    const QByteArray bytes = terminalSafe(text, TerminalLines::Multiple).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeError(const QString &text)
{
    const QByteArray bytes = terminalSafe(text, TerminalLines::Multiple).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

namespace {

// A free coroutine with by-value parameters: a lambda coroutine would keep
// pointing at its closure after the timer that called it has dropped it.
QCoro::Task<> runAndExit(std::function<QCoro::Task<int>()> command, int *status)
{
    *status = co_await command();
    // Ends the exec() call in runAsync(). The status is stored first, since runAsync() returns the
    // variable and not the result of exec().
    QCoreApplication::exit(*status);
}

} // namespace

// Blocks until the command has finished, so a caller may capture references to its own locals. The
// status starts as a failure, which is what is returned if the loop ends before the command has
// stored its own.
int runAsync(std::function<QCoro::Task<int>()> command)
{
    int status = kFailure;
    // The zero timer starts the command from within the running loop. Called directly, a command
    // that finishes without suspending would call exit() before exec(), where it has no effect,
    // and the loop would then wait with nothing left to end it.
    QTimer::singleShot(0, qApp, [command = std::move(command), &status] { runAndExit(command, &status); });
    QCoreApplication::exec();
    return status;
}

// Measures the terminal on standard output and clamps its width: 30 columns give 40, and 250 give
// 200. Piped output, a failed query or a reported width of zero gives 79. The lower bound keeps
// the description column in formatEntries() from shrinking to nothing.
int helpWidth()
{
    winsize size{};
    if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return std::clamp(int(size.ws_col), 40, 200);
    return 79;
}

// Fills lines greedily, indenting all but the first. With width 5 and indent 2, "aa bb cc" gives
// "aa bb" (2 + 1 + 2 = 5 fits) and then "  cc". Runs of spaces collapse. A word longer than the
// room is not split and stands on a line of its own, so a line can exceed the width.
QStringList wrapWords(const QString &text, int width, int indent)
{
    QStringList lines;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const qsizetype room = width - (lines.isEmpty() ? 0 : indent);
        if (!line.isEmpty() && line.size() + 1 + word.size() > room) {
            lines << (lines.isEmpty() ? line : QString(indent, QLatin1Char(' ')) + line);
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // Text without words still gives one empty line, so callers may read the first element without
    // a check.
    if (!line.isEmpty() || lines.isEmpty())
        lines << (lines.isEmpty() ? line : QString(indent, QLatin1Char(' ')) + line);
    return lines;
}

QStringList flagNames(const QCommandLineOption &option)
{
    QStringList names;
    for (const QString &name : option.names())
        names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    return names;
}

// The first word of each name, once and in list order: several "routines ..." commands add a
// single "routines".
QStringList topWords(const Commands &commands)
{
    QStringList words;
    for (const auto &command : commands) {
        const QString first = command->name().section(QLatin1Char(' '), 0, 0);
        if (!words.contains(first))
            words << first;
    }
    return words;
}

// The space after the group name keeps "key" from matching a longer first word, and leaves out a
// command named exactly like the group. The pointers are borrowed from the list and are valid
// while it exists.
QList<const Command *> groupCommands(const Commands &commands, const QString &group)
{
    QList<const Command *> members;
    for (const auto &command : commands) {
        if (command->name().startsWith(group + QLatin1Char(' ')))
            members << command.get();
    }
    return members;
}

namespace {

// One row of a help table. An empty description marks a further form of the command above it, or a
// plain usage line.
struct HelpEntry {
    QString usage;
    QString description;
};

// Two columns when they fit; otherwise the usage (wrapped) with the
// description on the lines below it, indented.
QString formatEntries(const QList<HelpEntry> &entries, int width)
{
    constexpr int kIndent = 2;
    constexpr int kWidestColumn = 28;
    // The widest usage among those of at most 28 characters; longer ones do not push the column
    // out. With usages of 6 and 40 characters the column is 6, and descriptions start at 2 + 6 + 2
    // = 10.
    qsizetype column = 0;
    for (const HelpEntry &entry : entries) {
        if (entry.usage.size() <= kWidestColumn)
            column = std::max(column, entry.usage.size());
    }
    const int descriptionAt = int(kIndent + column + 2);
    QString text;
    for (const HelpEntry &entry : entries) {
        const QStringList usage = wrapWords(entry.usage, width - kIndent, 4);
        const QString indent(kIndent, QLatin1Char(' '));
        // A usage that fits its column has the description beside it ...
        if (usage.size() == 1 && usage.at(0).size() <= column && !entry.description.isEmpty()) {
            // The column is at most 28, so descriptions start at 32 or earlier and have at least 8
            // characters even at the minimum help width of 40.
            const QStringList description = wrapWords(entry.description, width - descriptionAt);
            text += (indent + usage.at(0)).leftJustified(descriptionAt) + description.at(0) + QLatin1Char('\n');
            for (qsizetype j = 1; j < description.size(); ++j)
                text += QString(descriptionAt, QLatin1Char(' ')) + description.at(j) + QLatin1Char('\n');
            continue;
        }
        // ... a longer one has it below.
        for (const QString &line : usage)
            text += indent + line + QLatin1Char('\n');
        if (!entry.description.isEmpty()) {
            // At most 8 columns in, however far right the shared column is, which leaves a
            // description below its usage more room. If no usage fits the column, this is 4.
            const int at = std::min(descriptionAt, kIndent + 6);
            for (const QString &line : wrapWords(entry.description, width - at))
                text += QString(at, QLatin1Char(' ')) + line + QLatin1Char('\n');
        }
    }
    return text;
}

QString optionUsage(const QCommandLineOption &option)
{
    QString usage = flagNames(option).join(QStringLiteral(", "));
    if (!option.valueName().isEmpty())
        usage += QLatin1Char(' ') + option.valueName();
    return usage;
}

// Registered with the parser, tested after parsing and printed in the help, so all three use the
// same names.
const QCommandLineOption &helpOption()
{
    static const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                         QStringLiteral("Show this help."));
    return help;
}

// Edit distance with transpositions (a swapped pair of letters is one typo).
int editDistance(const QString &a, const QString &b)
{
    const qsizetype n = a.size(), m = b.size();
    // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
    // row and column stand for the empty prefix, where the distance is the other prefix's length;
    // this also covers empty words.
    std::vector<std::vector<int>> d(size_t(n + 1), std::vector<int>(size_t(m + 1)));
    for (qsizetype i = 0; i <= n; ++i)
        d[size_t(i)][0] = int(i);
    for (qsizetype j = 0; j <= m; ++j)
        d[0][size_t(j)] = int(j);
    for (qsizetype i = 1; i <= n; ++i) {
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            int best = std::min({d[size_t(i - 1)][size_t(j)] + 1, d[size_t(i)][size_t(j - 1)] + 1,
                                 d[size_t(i - 1)][size_t(j - 1)] + cost});
            // Two neighbouring letters in swapped order cost one step from the cell before both.
            // For "lits" and "list" that is d[2][2] + 1 = 1, where two substitutions would cost 2.
            // The bounds on i and j keep the look two cells back inside the table.
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1))
                best = std::min(best, d[size_t(i - 2)][size_t(j - 2)] + 1);
            d[size_t(i)][size_t(j)] = best;
        }
    }
    return d[size_t(n)][size_t(m)];
}

} // namespace

// Compares without regard to case and returns the candidate in its own spelling, or an empty
// string when none is near enough. On a tie the earlier candidate stays. With no candidates the
// distance remains at its maximum and the result is empty.
QString closestWord(const QString &word, const QStringList &candidates)
{
    const QString typed = word.toLower();
    QString best;
    int bestDistance = std::numeric_limits<int>::max();
    for (const QString &candidate : candidates) {
        const int distance = editDistance(typed, candidate.toLower());
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    // Close enough to be a slip, not a different word.
    const int allowed = std::max(1, int(std::min(typed.size(), best.size()) / 3));
    // One edit is allowed for each three letters of the shorter word, and at least one: "polcy"
    // for "policy" is 1 edit with 5 / 3 = 1 allowed. A distance of 0 means the words differ at
    // most in case, and gives no suggestion.
    return bestDistance > 0 && bestDistance <= allowed ? best : QString();
}

Command::Command(QString name, QStringList synopsis, QString summary)
    : m_name(std::move(name))
    , m_synopsis(std::move(synopsis))
    , m_summary(std::move(summary))
{
}

Command::~Command() = default;

// Defaults for commands without extras: run() then registers the help option alone, and helpText()
// leaves out the details section.
QList<QCommandLineOption> Command::options() const { return {}; }
QList<QStringList> Command::argumentChoices() const { return {}; }
QStringList Command::optionChoices(const QString &) const { return {}; }
QString Command::helpDetails(int) const { return {}; }

QString Command::usage() const
{
    QString text = QStringLiteral("Usage:\n");
    for (const QString &form : m_synopsis) {
        // A fixed width, whatever the terminal: 78 columns plus the two of the margin.
        for (const QString &line : wrapWords(QStringLiteral("vantorel ") + form, 78, 4))
            text += QStringLiteral("  ") + line + QLatin1Char('\n');
    }
    return text;
}

// Returns the status so that a command can report and leave in one statement. All three values go
// into a single arg() call, which keeps a "%1" typed by the user from being taken as a
// placeholder.
int Command::usageError(const QString &message) const
{
    writeError(QStringLiteral("vantorel %1: %2\n\n%3").arg(m_name, message, usage()));
    return kUsage;
}

QString Command::helpText(int width) const
{
    QString text;
    for (const QString &line : wrapWords(m_summary, width))
        text += line + QLatin1Char('\n');
    text += QStringLiteral("\nUsage:\n");
    // The forms have no description, so each is printed as usage lines, wrapped where needed.
    QList<HelpEntry> forms;
    for (const QString &form : m_synopsis)
        forms << HelpEntry{QStringLiteral("vantorel ") + form, QString()};
    text += formatEntries(forms, width);
    QList<HelpEntry> entries;
    for (const QCommandLineOption &option : QList<QCommandLineOption>{helpOption()} + options())
        entries << HelpEntry{optionUsage(option), option.description()};
    text += QStringLiteral("\nOptions:\n") + formatEntries(entries, width);
    const QString details = helpDetails(width);
    if (!details.isEmpty())
        text += QLatin1Char('\n') + details;
    return text;
}

// Expects the arguments after the command's name. A parse error is reported before --help is
// looked at, and the help is shown before execute() can complain about missing arguments.
int Command::run(const QStringList &args, AppContext &context)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // For such a command, options count up to the first plain word: in ask why --project the last
    // word is part of the question.
    if (optionsEndAtFirstArgument())
        parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    parser.addOption(helpOption());
    parser.addOptions(options());
    // The parser takes the first element as the program's name, so one is put in front. parse()
    // reports a failure through its result, where process() would end the program itself.
    if (!parser.parse(QStringList{QStringLiteral("vantorel")} + args))
        return usageError(parser.errorText());
    if (parser.isSet(helpOption())) {
        writeOut(helpText(helpWidth()));
        return kOk;
    }
    return execute(parser, context);
}

Commands makeCommands()
{
    // The list order is the display order of the help and the search order in run().
    Commands commands;
    addChatCommands(commands);
    addPeecCommands(commands);
    addHistoryCommands(commands);
    addRoutineCommands(commands);
    addRoutineEditCommands(commands);
    addSettingsCommands(commands);
    addKeyCommands(commands);
    addAutostartCommands(commands);
    addCompletionCommands(commands);
    return commands;
}

namespace {

QString wrappedList(const QString &label, const QStringList &items, int width)
{
    QString text;
    for (const QString &line : wrapWords(label + items.join(QStringLiteral(", ")), width, 2))
        text += line + QLatin1Char('\n');
    return text;
}

QString groupHelp(const QList<const Command *> &members, const QString &group, int width)
{
    QList<HelpEntry> entries;
    for (const Command *command : members) {
        // A command with several forms gets one row for each, with the summary beside the first so
        // that it is not repeated.
        for (qsizetype i = 0; i < command->synopsis().size(); ++i)
            entries << HelpEntry{command->synopsis().at(i), i == 0 ? command->summary() : QString()};
    }
    return QStringLiteral("Usage: vantorel %1 COMMAND [ARGUMENTS]\n\nCommands:\n").arg(group) +
           formatEntries(entries, width) +
           QStringLiteral("\nRun 'vantorel %1 COMMAND --help' for the arguments of one command.\n").arg(group);
}

} // namespace

// The fixed rows at the start and end have no Command behind them. The names of settings and
// secrets come from the functions that define them, so new keys show up here without a change.
QString usageText(const Commands &commands, int width)
{
    QList<HelpEntry> entries{
        {QStringLiteral("(none)"), QStringLiteral("Start the tray application (or show its popover)")},
        {QStringLiteral("vantorel://..."), QStringLiteral("Hand a sign-in link to the waiting sign-in")}};
    for (const auto &command : commands) {
        for (qsizetype i = 0; i < command->synopsis().size(); ++i)
            entries << HelpEntry{command->synopsis().at(i), i == 0 ? command->summary() : QString()};
    }
    entries << HelpEntry{QStringLiteral("--help"), QStringLiteral("Show this help")}
            << HelpEntry{QStringLiteral("--version"), QStringLiteral("Show the version")};
    QString text =
        QStringLiteral("Usage: vantorel [COMMAND] [ARGUMENTS]\n\nCommands:\n") + formatEntries(entries, width);
    text += QStringLiteral("\nRun 'vantorel COMMAND --help' for the arguments of one command.\n\n");
    text += wrappedList(QStringLiteral("Settings: "), Settings::stringKeys(), width);
    text += wrappedList(QStringLiteral("Secrets: "), credentialKeys(), width);
    text += QLatin1Char('\n');
    for (const QString &line :
         wrapWords(QStringLiteral("Exit status: 0 done, 1 failed, 2 usage error, 3 the selected model is unavailable."),
                   width))
        text += line + QLatin1Char('\n');
    return text;
}

int run(const QStringList &args, AppContext &context)
{
    // Must outlive the borrowed pointers in members below, so it stays a local of the whole
    // function.
    const Commands commands = makeCommands();
    if (args.isEmpty() || args.at(0) == QLatin1String("--help") || args.at(0) == QLatin1String("-h") ||
        args.at(0) == QLatin1String("help")) {
        writeOut(usageText(commands, helpWidth()));
        return kOk;
    }
    if (args.at(0) == QLatin1String("--version")) {
        writeOut(QStringLiteral("vantorel %1\n").arg(QCoreApplication::applicationVersion()));
        return kOk;
    }
    // A command of a group ("routines add") before the group's own ("routines").
    if (args.size() >= 2) {
        // For "routines add X" the pair matches and the command gets just X. For "policy list" no
        // command has the two-word name, so the search goes on with "policy", which gets "list" as
        // its argument.
        const QString pair = args.at(0) + QLatin1Char(' ') + args.at(1);
        for (const auto &command : commands) {
            if (command->name() == pair)
                return command->run(args.mid(2), context);
        }
    }
    const QList<const Command *> members = groupCommands(commands, args.at(0));
    for (const auto &command : commands) {
        if (command->name() != args.at(0))
            continue;
        // A group with a command of its own ("routines") lists its commands too.
        const bool help =
            args.size() == 2 && (args.at(1) == QLatin1String("--help") || args.at(1) == QLatin1String("-h"));
        // Takes over when help is the sole argument and the word is both a command and a group. In
        // other cases the command's own parser handles --help.
        if (help && !members.isEmpty()) {
            const int width = helpWidth();
            writeOut(command->helpText(width) + QLatin1Char('\n') + groupHelp(members, args.at(0), width));
            return kOk;
        }
        return command->run(args.mid(1), context);
    }
    // A group without a command of its own ("chat", "key").
    if (!members.isEmpty()) {
        if (args.size() >= 2 && (args.at(1) == QLatin1String("--help") || args.at(1) == QLatin1String("-h") ||
                                 args.at(1) == QLatin1String("help"))) {
            writeOut(groupHelp(members, args.at(0), helpWidth()));
            return kOk;
        }
        // The names without their group word, for the error text and as candidates for a
        // suggestion: "key verify" becomes "verify".
        QStringList words;
        for (const Command *command : members)
            words << command->name().section(QLatin1Char(' '), 1);
        if (args.size() < 2) {
            writeError(QStringLiteral("vantorel %1: needs a command (%2)\n").arg(args.at(0), words.join(u", ")));
            return kUsage;
        }
        const QString guess = closestWord(args.at(1), words);
        writeError(guess.isEmpty() ? QStringLiteral("vantorel %1: unknown command '%2' (%3)\n")
                                         .arg(args.at(0), args.at(1), words.join(u", "))
                                   : QStringLiteral("vantorel %1: unknown command '%2'; did you mean '%3'?\n")
                                         .arg(args.at(0), args.at(1), guess));
        return kUsage;
    }
    // Group words are candidates too, so a mistyped group name gets a suggestion even if no
    // command has that name alone.
    const QString guess = closestWord(args.at(0), topWords(commands));
    writeError(guess.isEmpty()
                   ? QStringLiteral("vantorel: unknown command '%1' (run 'vantorel --help' for the commands)\n")
                         .arg(args.at(0))
                   : QStringLiteral("vantorel: unknown command '%1'; did you mean '%2'?\n").arg(args.at(0), guess));
    return kUsage;
}

} // namespace vantorel::cli
