/*
 * Turns the words of a command line into one action and an exit status. run() picks the command:
 * the immediate ones do their work and return, while those that have to wait go through
 * runAsync(), which runs the Qt event loop until a coroutine has delivered its status. Mistakes in
 * the words themselves return kUsage together with the help text, and well-formed commands that do
 * not succeed return kFailure. The asynchronous commands need a QCoreApplication that is not yet
 * running its loop.
 */
#include "cli.h"

#include "cli_chat.h"
#include "cli_data.h"

#include "peec/peec_connection.h"
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "conversation/turn_controller.h"
#include "platform/error.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"
#include "platform/text/terminal_text.h"
#include "providers/provider_factory.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <iostream>
#include <string>

namespace vantorel::cli {

// Writes UTF-8 whatever the locale, by length and not up to a zero byte. The flush makes text
// appear at once even when standard output is a pipe, which the C library would otherwise buffer
// in blocks.
void writeOut(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeError(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

// Returns the status so that callers can report and leave in one statement. Both arguments go into
// a single arg() call, so a "%2" typed by the user inside the message is not replaced by the help
// text.
int usageError(const QString &message)
{
    writeError(QStringLiteral("vantorel: %1\n\n%2").arg(message, usageText()));
    return kUsage;
}

namespace {

// A free coroutine with by-value parameters: a lambda coroutine would keep
// pointing at its closure after the timer that called it has dropped it.
QCoro::Task<> runAndExit(std::function<QCoro::Task<int>()> command, int *status)
{
    *status = co_await command();
    // The status is stored before the loop is told to end, because runAsync() reads it as soon as
    // exec() returns.
    QCoreApplication::exit(*status);
}

} // namespace

// Blocks until the command is done. The coroutine writes through a pointer to a local variable
// here, which stays valid because exec() does not return before the loop ends. If something else
// ends the loop first, the result remains kFailure.
int runAsync(std::function<QCoro::Task<int>()> command)
{
    int status = kFailure;
    // The timer delays the start until the loop runs. Called directly, a command that finishes
    // without suspending would call exit() before exec(), where it has no effect, and the loop
    // would then never end.
    QTimer::singleShot(0, qApp, [command = std::move(command), &status] { runAndExit(command, &status); });
    QCoreApplication::exec();
    return status;
}

namespace {

void out(const QString &text) { writeOut(text); }
void err(const QString &text) { writeError(text); }

int settingsCommand(const QStringList &args)
{
    if (args.isEmpty())
        return usageError(QStringLiteral("settings needs get, set or unset"));
    const QString action = args.at(0);
    // The count includes the action itself: "set KEY VALUE" is 3, "get KEY" and "unset KEY" are 2.
    // An unknown action also gets 2 here but is refused by the next condition.
    const int expected = action == QLatin1String("set") ? 3 : 2;
    if ((action != QLatin1String("get") && action != QLatin1String("set") && action != QLatin1String("unset")) ||
        args.size() != expected)
        return usageError(QStringLiteral("usage: vantorel settings get|unset KEY, vantorel settings set KEY VALUE"));
    const QString key = args.at(1);
    if (!Settings::stringKeys().contains(key)) {
        // Credential keys get their own message, which points to the command that does handle
        // them, and are neither read nor written through Settings here.
        if (isCredentialKey(key))
            return usageError(QStringLiteral("%1 is a secret: use 'vantorel secret'").arg(key));
        return usageError(QStringLiteral("unknown key %1 (known: %2)").arg(key, Settings::stringKeys().join(u", ")));
    }
    Settings &settings = Settings::shared();
    if (action == QLatin1String("get")) {
        const auto value = settings.string(key);
        // A missing value prints nothing on standard output and fails, so a script can tell it
        // from an empty value, which prints a blank line and succeeds.
        if (!value) {
            err(QStringLiteral("%1 is not set\n").arg(key));
            return kFailure;
        }
        out(*value + QLatin1Char('\n'));
    } else if (action == QLatin1String("set")) {
        settings.setString(key, args.at(2));
    } else {
        // Does not look whether the key was set, so unsetting twice also returns kOk.
        settings.remove(key);
    }
    return kOk;
}

// The value is read from standard input and not taken as an argument, which keeps it out of the
// process list and the shell history.
int secretCommand(const QStringList &args)
{
    if (args.size() != 2 || (args.at(0) != QLatin1String("set") && args.at(0) != QLatin1String("delete")))
        return usageError(QStringLiteral("usage: vantorel secret set KEY (value on standard input), "
                                         "vantorel secret delete KEY"));
    const QString key = args.at(1);
    if (!isCredentialKey(key))
        return usageError(QStringLiteral("unknown secret %1").arg(key));
    if (args.at(0) == QLatin1String("delete")) {
        keychainDelete(key);
        return kOk;
    }
    // Reads up to the end of input, not just one line, so values may span lines and a terminal
    // user has to close the input.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    QString value = QString::fromStdString(input);
    // Drops the one newline that echo or the Enter key adds. "abc\n\n" keeps its first newline,
    // unless the key is the Anthropic one, which loses all surrounding white space below.
    if (value.endsWith(QLatin1Char('\n')))
        value.chop(1);
    if (key == CredentialKey::AnthropicApiKey)
        value = value.trimmed();
    try {
        keychainSave(value, key);
    } catch (const Error &error) {
        err(error.description() + QLatin1Char('\n'));
        return kFailure;
    }
    return kOk;
}

QCoro::Task<int> connectCommand()
{
    PeecOAuth &auth = PeecOAuth::shared();
    co_await auth.connectAndWait();
    // The end of the wait does not by itself mean success. A sign-in that leaves no error but no
    // connection either still counts as failed.
    if (auth.hasLastError() || !auth.isConnected()) {
        err(terminalMessage(auth.lastErrorText()) + QLatin1Char('\n'));
        co_return kFailure;
    }
    out(QStringLiteral("Connected to Peec AI.\n"));
    co_return kOk;
}

// Reports what it finds and returns kOk even when nothing is connected or available. The lines
// that need no waiting are printed before the model check suspends.
QCoro::Task<int> statusCommand()
{
    Settings &settings = Settings::shared();
    const bool connected = PeecOAuth::shared().isConnected();
    out(QStringLiteral("Peec AI: %1\n").arg(connected ? QStringLiteral("connected") : QStringLiteral("not connected")));
    const LLMProviderKind kind = llmProviderKindFromRaw(settings.llmProvider());
    out(QStringLiteral("Provider: %1\n").arg(displayName(kind)));
    if (kind == LLMProviderKind::anthropic)
        out(QStringLiteral("Model: %1\n").arg(displayName(anthropicModelFromRaw(settings.anthropicModel()))));
    const OnDeviceAvailability availability = co_await OnDeviceModel::shared().refreshAvailability();
    const QString message = TurnController::availabilityMessage(availability);
    // An empty message stands for an available model, and only then are its name and endpoint
    // shown.
    out(QStringLiteral("On-device model: %1\n")
            .arg(message.isEmpty() ? QStringLiteral("available (%1 at %2)")
                                         .arg(settings.onDeviceModel(), settings.onDeviceEndpoint())
                                   : message));
    co_return kOk;
}

} // namespace

// Setting and secret names are spelled out by hand here, while settingsCommand() checks against
// Settings::stringKeys(), so a new key has to be added in both places.
QString usageText()
{
    return QStringLiteral(
        "Usage: vantorel [COMMAND]\n"
        "\n"
        "Commands:\n"
        "  (none)                       Start the tray application (or show its popover)\n"
        "  vantorel://...                Hand a sign-in link to the waiting sign-in\n"
        "  ask TEXT                     Ask the selected model and stream the answer\n"
        "  policy list                  Show the tool policies\n"
        "  policy set TOOL allow|ask|block  Set a tool's policy\n"
        "  connect                      Sign in to Peec AI in the browser\n"
        "  disconnect                   Sign out of Peec AI (the client registration stays)\n"
        "  status                       Show the connection, provider and model\n"
        "  projects [--json]            List the Peec AI projects (* = selected)\n"
        "  tools [--json]               List the Peec AI MCP tools\n"
        "  report [--project ID] [--json]   Brand report of the last 7 days with week-over-week changes\n"
        "  actions [--project ID] [--json]  Recommended actions of the last 7 days\n"
        "  routines [--json]            List the routines with their next and latest runs\n"
        "  settings get KEY             Print a setting\n"
        "  settings set KEY VALUE       Change a setting\n"
        "  settings unset KEY           Remove a setting\n"
        "  secret set KEY               Store a secret read from standard input\n"
        "  secret delete KEY            Delete a stored secret\n"
        "  --help                       Show this help\n"
        "  --version                    Show the version\n"
        "\n"
        "Settings: llm.provider, anthropic.model, app.theme, peec.selected_project_id, peec.client_id\n"
        "Secrets: anthropic.api_key, peec.access_token, peec.refresh_token, peec.client_secret\n");
}

// Tries the commands in order, and the first match decides. Commands that take no arguments match
// only when nothing follows them, so "connect now" falls through to the end and is reported as
// unknown.
int run(const QStringList &args)
{
    if (args.isEmpty() || args.at(0) == QLatin1String("--help") || args.at(0) == QLatin1String("-h")) {
        out(usageText());
        return kOk;
    }
    const QString command = args.at(0);
    const QStringList rest = args.mid(1);
    if (command == QLatin1String("--version")) {
        out(QStringLiteral("vantorel %1\n").arg(QCoreApplication::applicationVersion()));
        return kOk;
    }
    if (command == QLatin1String("ask")) {
        if (rest.isEmpty())
            return usageError(QStringLiteral("ask needs the question text"));
        // Joins the words with single spaces, so the question needs no quotes: ask how are we
        // doing becomes "how are we doing".
        const QString prompt = rest.join(QLatin1Char(' '));
        return runAsync([prompt] { return askCommand(prompt); });
    }
    if (command == QLatin1String("policy")) {
        return policyCommand(rest);
    }
    if (command == QLatin1String("settings"))
        return settingsCommand(rest);
    if (command == QLatin1String("connect") && rest.isEmpty())
        return runAsync([] { return connectCommand(); });
    if (command == QLatin1String("disconnect") && rest.isEmpty()) {
        disconnectPeec(PeecOAuth::shared(), PeecMCP::shared());
        out(QStringLiteral("Disconnected from Peec AI.\n"));
        return kOk;
    }
    if (command == QLatin1String("status") && rest.isEmpty())
        return runAsync([] { return statusCommand(); });
    // A negative status means that the command is not a data command, and the search goes on. Zero
    // and above is a final exit status.
    if (const int status = runDataCommand(command, rest); status >= 0)
        return status;
    if (command == QLatin1String("secret"))
        return secretCommand(rest);
    return usageError(QStringLiteral("unknown command '%1'").arg(command));
}

} // namespace vantorel::cli
