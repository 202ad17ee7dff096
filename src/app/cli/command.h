#pragma once
// One subcommand of the `vantorel` command line: its own parser, its own
// `--help`, and usage errors that name what is wrong with it.
#include <QCommandLineParser>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vantorel {
class AppContext;
}

namespace vantorel::cli {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailure = 1;
inline constexpr int kUsage = 2;
inline constexpr int kUnavailable = 3; // the selected model cannot answer

void writeOut(const QString &text);
void writeError(const QString &text);
// A secret from standard input: prompted for `key` with echo off on a
// terminal, read silently from a pipe; without the final line feed.
QString readSecret(const QString &key);

// Runs an asynchronous command inside the event loop and returns its status.
int runAsync(std::function<QCoro::Task<int>()> command);

class Command {
public:
    // `name` is one word, or two for a command of a group ("routines add").
    // `synopsis`: one line per form, without the program name ("report [--project ID] [--json]").
    Command(QString name, QStringList synopsis, QString summary);
    virtual ~Command();

    const QString &name() const { return m_name; }
    const QStringList &synopsis() const { return m_synopsis; }
    const QString &summary() const { return m_summary; }

    // The options beside --help, for the parser, the help and the completions.
    virtual QList<QCommandLineOption> options() const;
    // The words each positional argument may be, by position (for completion);
    // an empty list is a free value.
    virtual QList<QStringList> argumentChoices() const;
    // The words an option's value may be (for completion).
    virtual QStringList optionChoices(const QString &option) const;

    // Parses `args` (what follows the command's name) and runs it.
    int run(const QStringList &args, AppContext &context);
    // What `--help` prints, fitted to `width` columns.
    QString helpText(int width) const;

protected:
    // Options after the first positional argument are positional too.
    virtual bool optionsEndAtFirstArgument() const { return false; }
    // Lines printed after the options in `--help` (valid values, for instance).
    virtual QString helpDetails(int width) const;
    // Runs with the parsed arguments; validates the positional ones itself.
    virtual int execute(const QCommandLineParser &parser, AppContext &context) = 0;
    // Prints "vantorel NAME: message" and the command's usage; returns kUsage.
    int usageError(const QString &message) const;

private:
    QString usage() const;
    QString m_name;
    QStringList m_synopsis;
    QString m_summary;
};

using Commands = std::vector<std::unique_ptr<Command>>;

// Every subcommand, in the order `--help` lists them.
Commands makeCommands();
void addSettingsCommands(Commands &commands);
void addPeecCommands(Commands &commands);
void addChatCommands(Commands &commands);
void addRoutineCommands(Commands &commands);
void addRoutineEditCommands(Commands &commands);
void addHistoryCommands(Commands &commands);
void addKeyCommands(Commands &commands);
void addAutostartCommands(Commands &commands);
void addCompletionCommands(Commands &commands);

// The text of `vantorel --help`, fitted to `width` columns.
QString usageText(const Commands &commands, int width = 80);
// Columns for help: the terminal's width on a terminal, else 80.
int helpWidth();
// `text` broken at spaces into lines of at most `width` columns, each
// continuation line starting with `indent` spaces.
QStringList wrapWords(const QString &text, int width, int indent = 0);
// "-x" and "--long" for each of an option's names.
QStringList flagNames(const QCommandLineOption &option);
// The first words of the commands, in table order: what may follow `vantorel`.
QStringList topWords(const Commands &commands);
// The commands of a group ("chat" → "chat show", "chat clear").
QList<const Command *> groupCommands(const Commands &commands, const QString &group);
// The closest of `candidates` to a mistyped `word`, or "" when none is close.
QString closestWord(const QString &word, const QStringList &candidates);

// Why `value` cannot be stored under `key` (`settings set`), or nullopt;
// the words a key accepts are Settings::choices.
std::optional<QString> settingValueProblem(const QString &key, const QString &value);

// A completion script for bash, zsh or fish built from the command table;
// "" for another shell.
QString completionScript(const QString &shell, const Commands &commands);

// Runs the subcommand named by args[0]; returns the exit status. The caller
// created the QCoreApplication.
int run(const QStringList &args, AppContext &context);

} // namespace vantorel::cli
