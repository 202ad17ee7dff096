// settings and secret: preferences and credentials.
#include "app/cli/command.h"
#include "app/cli/store_access.h"

#include "model/app_context.h"
#include "platform/error.h"
#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"

#include <QFile>
#include <QUrl>

#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace vantorel::cli {

// Returns nullopt when the value may be stored, otherwise the complete message to show the user.
// The checks run from general to specific, so the tests for single keys can rely on a value that
// isn't blank. The key itself isn't checked here: execute has already matched it against
// Settings::stringKeys().
std::optional<QString> settingValueProblem(const QString &key, const QString &value)
{
    // An empty list means the key takes free text. Otherwise the match is exact, so a different
    // case or a stray space is refused.
    const QStringList choices = Settings::choices(key);
    if (!choices.isEmpty() && !choices.contains(value))
        return QStringLiteral("%1 must be one of %2, not '%3'").arg(key, choices.join(u", "), value);
    // Trimming serves this test only; a value with outer spaces that passes is stored with them.
    if (value.trimmed().isEmpty())
        return QStringLiteral("%1 needs a value ('vantorel settings unset %1' removes it)").arg(key);
    if (key == SettingsKey::OnDeviceEndpoint) {
        const QUrl url(value, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
            url.host().isEmpty())
            return QStringLiteral("%1 must be an http:// or https:// address such as %2, not '%3'")
                .arg(key, Settings::kDefaultOnDeviceEndpoint, value);
    }
    if (key == SettingsKey::OnDeviceContextChars) {
        bool ok = false;
        // toInt must run before ok is read, which the left-to-right order of || ensures. Text such
        // as "12k", and numbers too large for an int, give 0 with ok false, so both are refused
        // along with 0 and negatives.
        if (value.toInt(&ok) <= 0 || !ok)
            return QStringLiteral("%1 must be a whole number of characters above 0, such as %2, not '%3'")
                .arg(key)
                .arg(Settings::kDefaultOnDeviceContextChars)
                .arg(value);
    }
    return std::nullopt;
}

namespace {

// Validates the whole command line before it touches any setting. Reads come straight from
// Settings, while changes are offered to the running tray instance first and written here only if
// it doesn't confirm them.
class SettingsCommand final : public Command {
public:
    SettingsCommand()
        : Command(QStringLiteral("settings"),
                  {QStringLiteral("settings get KEY"), QStringLiteral("settings set KEY VALUE"),
                   QStringLiteral("settings unset KEY")},
                  QStringLiteral("Print, change or remove a setting"))
    {
    }

    // One list per argument position, in the order execute reads them: the action, then the key.
    // The value of set has no list.
    QList<QStringList> argumentChoices() const override
    {
        return {{QStringLiteral("get"), QStringLiteral("set"), QStringLiteral("unset")}, Settings::stringKeys()};
    }

protected:
    QString helpDetails(int width) const override
    {
        QString text = QStringLiteral("Keys:\n");
        for (const QString &key : Settings::stringKeys()) {
            QString line = key;
            const QStringList choices = Settings::choices(key);
            if (!choices.isEmpty())
                line += QStringLiteral(": ") + choices.join(QStringLiteral(", "));
            else if (key == SettingsKey::OnDeviceEndpoint)
                line += QStringLiteral(": an http:// or https:// address");
            else
                line += QStringLiteral(": text");
            if (const auto fallback = Settings::defaultValue(key))
                line += QStringLiteral(" (default: %1)").arg(*fallback);
            // Two columns are held back from the width for the indent put before each wrapped
            // line.
            for (const QString &wrapped : wrapWords(line, width - 2, 4))
                text += QStringLiteral("  ") + wrapped + QLatin1Char('\n');
        }
        return text;
    }

    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        const QStringList args = parser.positionalArguments();
        if (args.isEmpty())
            return usageError(QStringLiteral("settings needs get, set or unset"));
        const QString action = args.at(0);
        if (action != QLatin1String("get") && action != QLatin1String("set") && action != QLatin1String("unset"))
            return usageError(QStringLiteral("unknown action '%1' (get, set or unset)").arg(action));
        // The count includes the action itself, so args.at(expected) is the first surplus
        // argument. For "get KEY extra", expected is 2 and the message names "extra".
        const qsizetype expected = action == QLatin1String("set") ? 3 : 2;
        if (args.size() < expected)
            return usageError(action == QLatin1String("set") ? QStringLiteral("set needs a key and a value")
                                                             : QStringLiteral("%1 needs a key").arg(action));
        if (args.size() > expected)
            return usageError(QStringLiteral("unexpected argument '%1'").arg(args.at(expected)));
        const QString key = args.at(1);
        if (!Settings::stringKeys().contains(key)) {
            // A credential key gets its own message, because it belongs to the other command and a
            // spelling guess would mislead.
            if (isCredentialKey(key))
                return usageError(QStringLiteral("%1 is a secret: use 'vantorel secret'").arg(key));
            // An empty guess means nothing was close enough, and the message then lists the known
            // keys instead.
            const QString guess = closestWord(key, Settings::stringKeys());
            return usageError(
                guess.isEmpty()
                    ? QStringLiteral("unknown key %1 (known: %2)").arg(key, Settings::stringKeys().join(u", "))
                    : QStringLiteral("unknown key %1; did you mean %2?").arg(key, guess));
        }
        Settings &settings = context.settings();
        if (action == QLatin1String("get")) {
            // A stored value wins over the default and is printed without a mark. A key with
            // neither gives kFailure, so a script can tell "not set" from an empty line.
            const auto value = settings.string(key);
            if (value) {
                writeOut(*value + QLatin1Char('\n'));
            } else if (const auto fallback = Settings::defaultValue(key)) {
                // Scripts read the bare value; a person sees where it comes from.
                writeOut(*fallback + (::isatty(STDOUT_FILENO) ? QStringLiteral(" (default)\n") : QStringLiteral("\n")));
            } else {
                writeError(QStringLiteral("%1 is not set\n").arg(key));
                return kFailure;
            }
        } else if (action == QLatin1String("set")) {
            // Checked before the tray is asked, so a bad value reaches neither the tray nor the
            // local settings.
            if (const auto problem = settingValueProblem(key, args.at(2)))
                return usageError(*problem);
            // The local write is the fallback for every false result, including when no tray is
            // running.
            if (!changeSettingsThroughTray({{QStringLiteral("set"), key}, {QStringLiteral("value"), args.at(2)}}))
                settings.setString(key, args.at(2));
        } else if (!changeSettingsThroughTray({{QStringLiteral("unset"), key}})) {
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
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    // If the terminal state can't be read, there is nothing to restore later, so input falls
    // through to the pipe path below.
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        // Only echo is cleared. Line editing stays on, so backspace still works and input ends at
        // Enter. TCSAFLUSH also drops anything typed before the switch.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        writeError(QStringLiteral("%1: ").arg(key));
        std::string line;
        std::getline(std::cin, line);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter wasn't echoed, so the cursor is moved to a new line here.
        writeError(QStringLiteral("\n"));
        return QString::fromStdString(line);
    }
    // Reads to end of input, so a secret of several lines keeps its inner line feeds. The extra
    // parentheses stop this from being parsed as a function declaration.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    QString value = QString::fromStdString(input);
    // Removes one line feed at most: "abc\n\n" becomes "abc\n".
    if (value.endsWith(QLatin1Char('\n')))
        value.chop(1);
    return value;
}

namespace {

// Works on the keychain directly, without the tray. It has no action that prints a secret, and set
// takes the value from readSecret instead of an argument.
class SecretCommand final : public Command {
public:
    SecretCommand()
        : Command(QStringLiteral("secret"), {QStringLiteral("secret set KEY"), QStringLiteral("secret delete KEY")},
                  QStringLiteral("Store a secret read from standard input, or delete one"))
    {
    }

    QList<QStringList> argumentChoices() const override
    {
        return {{QStringLiteral("set"), QStringLiteral("delete")}, credentialKeys()};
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
        if (!isCredentialKey(key))
            return usageError(QStringLiteral("unknown secret %1").arg(key));
        Keychain &keychain = context.keychain();
        if (action == QLatin1String("delete")) {
            // The captures live in the lambda object, not in the coroutine frame, so that object
            // and the keychain must both last until the task has finished.
            return runAsync([&keychain, key]() -> QCoro::Task<int> {
                co_await keychain.keychainDelete(key);
                co_return kOk;
            });
        }
        QString value = readSecret(key);
        // Outer white space is removed for this key only; other secrets are stored exactly as
        // readSecret returned them.
        if (key == CredentialKey::AnthropicApiKey)
            value = value.trimmed();
        // A failed `pass show ... | vantorel secret set` must not wipe a good secret.
        if (value.trimmed().isEmpty())
            return usageError(QStringLiteral("nothing was read from standard input: %1 is unchanged").arg(key));
        // A failed save becomes a printed message and kFailure instead of an exception leaving the
        // task.
        return runAsync([&keychain, key, value]() -> QCoro::Task<int> {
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

// The command classes are local to this source, so this is how they reach the list, which takes
// ownership of them.
void addSettingsCommands(Commands &commands)
{
    commands.push_back(std::make_unique<SettingsCommand>());
    commands.push_back(std::make_unique<SecretCommand>());
}

} // namespace vantorel::cli
