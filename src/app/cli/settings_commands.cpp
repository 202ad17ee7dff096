// settings and secret: preferences and credentials.
#include "app/cli/command.h"

#include "model/app_context.h"
#include "platform/error.h"
#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"

#include <QFile>

#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace vantorel::cli {
namespace {

// Checks the action, then the argument count, then the key, and touches the settings after all
// three have passed, so a mistyped call changes nothing. Usage mistakes end in usageError. A key
// that is merely unset is an ordinary failure.
class SettingsCommand final : public Command {
public:
    SettingsCommand()
        : Command(QStringLiteral("settings"),
                  {QStringLiteral("settings get KEY"), QStringLiteral("settings set KEY VALUE"),
                   QStringLiteral("settings unset KEY")},
                  QStringLiteral("Print, change or remove a setting"))
    {
    }

protected:
    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        const QStringList args = parser.positionalArguments();
        if (args.isEmpty())
            return usageError(QStringLiteral("settings needs get, set or unset"));
        const QString action = args.at(0);
        if (action != QLatin1String("get") && action != QLatin1String("set") && action != QLatin1String("unset"))
            return usageError(QStringLiteral("unknown action '%1' (get, set or unset)").arg(action));
        // The count includes the action word itself: "set KEY VALUE" makes 3 and "get KEY" makes
        // 2. With "set KEY" the size is 2, below 3, and the message asks for a key and a value.
        const qsizetype expected = action == QLatin1String("set") ? 3 : 2;
        if (args.size() < expected)
            return usageError(action == QLatin1String("set") ? QStringLiteral("set needs a key and a value")
                                                              : QStringLiteral("%1 needs a key").arg(action));
        // The first surplus word sits at index expected. For "set KEY two words" that is
        // args.at(3), "words", which tells the user that a value with spaces needs quotes.
        if (args.size() > expected)
            return usageError(QStringLiteral("unexpected argument '%1'").arg(args.at(expected)));
        const QString key = args.at(1);
        // Keys outside this list never reach the settings. A credential key gets its own message
        // pointing to the other command, so a secret is not stored among the plain preferences.
        if (!Settings::stringKeys().contains(key)) {
            if (isCredentialKey(key))
                return usageError(QStringLiteral("%1 is a secret: use 'vantorel secret'").arg(key));
            return usageError(
                QStringLiteral("unknown key %1 (known: %2)").arg(key, Settings::stringKeys().join(u", ")));
        }
        Settings &settings = context.settings();
        if (action == QLatin1String("get")) {
            const auto value = settings.string(key);
            // Absence is told by the exit code and a message through writeError. Nothing goes to
            // writeOut, so a script does not take the message for a value.
            if (!value) {
                writeError(QStringLiteral("%1 is not set\n").arg(key));
                return kFailure;
            }
            writeOut(*value + QLatin1Char('\n'));
        } else if (action == QLatin1String("set")) {
            settings.setString(key, args.at(2));
        } else {
            // Only unset is left here, because other actions were turned away at the top.
            settings.remove(key);
        }
        return kOk;
    }
};

} // namespace

// The secret from standard input: with echo off and a prompt on a terminal,
// silently from a pipe. The final line feed is not part of it.
QString readSecret(const QString &key)
{
    // Decides between the two ways of reading: one line typed by a person, or the whole of a pipe
    // or file. If the terminal attributes cannot be read, the second way is used as well.
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        // Only the echo bit is cleared. Line mode stays on, so backspace works and the read
        // returns at Enter. The flush discards anything typed before the prompt, which would
        // otherwise become part of the secret.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        writeError(QStringLiteral("%1: ").arg(key));
        std::string line;
        // The line feed is dropped by getline. At end of input the line stays empty and an empty
        // secret is returned, after the saved attributes have been put back.
        std::getline(std::cin, line);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // With echo off the user's Enter does not move the cursor, so the line break is written
        // here.
        writeError(QStringLiteral("\n"));
        return QString::fromStdString(line);
    }
    // Reads to the end of input, so a secret of several lines arrives whole. The extra parentheses
    // keep this from being parsed as a function declaration.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    QString value = QString::fromStdString(input);
    // Removes one line feed at most: "abc\n" becomes "abc", while "abc\n\n" keeps its first one.
    if (value.endsWith(QLatin1Char('\n')))
        value.chop(1);
    return value;
}

namespace {

// Stores or deletes a credential but has no action to print one. Both actions run a keychain
// coroutine through runAsync, whose result becomes the exit code.
class SecretCommand final : public Command {
public:
    SecretCommand()
        : Command(QStringLiteral("secret"), {QStringLiteral("secret set KEY"), QStringLiteral("secret delete KEY")},
                  QStringLiteral("Store a secret read from standard input, or delete one"))
    {
    }

protected:
    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        const QStringList args = parser.positionalArguments();
        if (args.isEmpty())
            return usageError(QStringLiteral("secret needs set or delete"));
        const QString action = args.at(0);
        if (action != QLatin1String("set") && action != QLatin1String("delete"))
            return usageError(QStringLiteral("unknown action '%1' (set or delete)").arg(action));
        if (args.size() < 2)
            return usageError(QStringLiteral("%1 needs a key").arg(action));
        if (args.size() > 2) {
            // Never echo what may be the secret itself.
            return usageError(action == QLatin1String("set")
                                  ? QStringLiteral("the value is read from standard input, never from the command line")
                                  : QStringLiteral("delete takes one key"));
        }
        const QString key = args.at(1);
        // Checked before readSecret, so nobody is asked to type a secret for a key that would then
        // be refused.
        if (!isCredentialKey(key))
            return usageError(QStringLiteral("unknown secret %1").arg(key));
        Keychain &keychain = context.keychain();
        if (action == QLatin1String("delete")) {
            // The captures live in the lambda object, not in the coroutine frame, so the lambda
            // must stay alive until the task has finished.
            return runAsync([&keychain, key]() -> QCoro::Task<int> {
                co_await keychain.keychainDelete(key);
                co_return kOk;
            });
        }
        QString value = readSecret(key);
        // Spaces or line ends pasted around this key are removed. Other credentials are kept
        // exactly as read, since a space may belong to them.
        if (key == CredentialKey::AnthropicApiKey)
            value = value.trimmed();
        return runAsync([&keychain, key, value]() -> QCoro::Task<int> {
            // Carries the error text out of the handler; still empty after the try block means the
            // save succeeded.
            std::optional<QString> failure;
            try {
                co_await keychain.keychainSave(value, key);
            } catch (const Error &error) {
                failure = error.description();
            }
            if (failure) {
                writeError(*failure + QLatin1Char('\n'));
                co_return kFailure;
            }
            co_return kOk;
        });
    }
};

} // namespace

void addSettingsCommands(Commands &commands)
{
    commands.push_back(std::make_unique<SettingsCommand>());
    commands.push_back(std::make_unique<SecretCommand>());
}

} // namespace vantorel::cli
