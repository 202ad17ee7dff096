// key verify and autostart: the General pane's key check and launch at login.
#include "app/cli/command.h"

#include "model/app_context.h"
#include "platform/autostart/autostart.h"
#include "platform/error.h"
#include "platform/instance/tray_instance.h"
#include "platform/keychain/keychain.h"
#include "providers/key_verifier.h"

namespace vantorel::cli {
namespace {

// Checks the stored or a newly typed API key, switches launch at login, and reports the shortcut
// that opens the application. The key check does its blocking input first and then runs a
// coroutine through runAsync, whose result becomes the exit status. Autostart works synchronously
// on the login entry, and the shortcut command puts its question to the running instance. Each
// command validates its own positional arguments before it touches anything else.
const QCommandLineOption kNew(QStringLiteral("new"),
                              QStringLiteral("Read a new key from standard input and store it before the check."));

class KeyVerifyCommand final : public Command {
public:
    KeyVerifyCommand()
        : Command(QStringLiteral("key verify"), {QStringLiteral("key verify [--new]")},
                  QStringLiteral("Check the Anthropic API key with a one-token request"))
    {
    }

protected:
    QList<QCommandLineOption> options() const override { return {kNew}; }

    int execute(const QCommandLineParser &parser, AppContext &context) override
    {
        if (!parser.positionalArguments().isEmpty()) {
            // Never echo what may be the key itself.
            return usageError(
                QStringLiteral("the key is read from standard input (--new), never from the command line"));
        }
        // The coroutine below holds this by reference, so the keychain must live until runAsync
        // returns; the endpoint is copied.
        Keychain &keychain = context.keychain();
        const QUrl endpoint = context.anthropicEndpoint();
        // Empty means "check the stored key"; a value means "store this one, then check it".
        std::optional<QString> typed;
        if (parser.isSet(kNew)) {
            // Read before the event loop starts, because waiting for input would block it.
            // Trimming drops stray spaces or a carriage return pasted along with the key.
            typed = readSecret(CredentialKey::AnthropicApiKey).trimmed();
            // Returning here, before any keychain call, is what makes the message's promise about
            // the stored key true.
            if (typed->isEmpty())
                return usageError(QStringLiteral("nothing was read from standard input: the stored key is unchanged"));
        }
        // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame,
        // so the function passed in has to outlive the task; runAsync takes it by value.
        return runAsync([&keychain, endpoint, typed]() -> QCoro::Task<int> {
            KeyVerifier verifier(keychain, endpoint);
            APIKeyStatus status;
            if (typed) {
                status = co_await verifier.saveAndVerify(*typed);
            } else {
                // With no key stored, the command ends here without sending a request.
                const auto stored = co_await keychain.keychainRead(CredentialKey::AnthropicApiKey);
                if (!stored) {
                    writeError(
                        QStringLiteral("No Anthropic API key is stored; 'vantorel key verify --new' reads one.\n"));
                    co_return kFailure;
                }
                status = co_await KeyVerifier::check(*stored, endpoint);
            }
            // Every status kind other than valid exits with kFailure and prints through
            // writeError, so a script can rely on the exit status alone.
            if (status.kind == APIKeyStatus::Kind::valid) {
                writeOut(status.text() + QLatin1Char('\n'));
                co_return kOk;
            }
            writeError(status.text() + QLatin1Char('\n'));
            co_return kFailure;
        });
    }
};

class AutostartCommand final : public Command {
public:
    AutostartCommand()
        : Command(QStringLiteral("autostart"), {QStringLiteral("autostart on|off|status")},
                  QStringLiteral("Start Vantorel at login, or not"))
    {
    }

    QList<QStringList> argumentChoices() const override
    {
        return {{QStringLiteral("on"), QStringLiteral("off"), QStringLiteral("status")}};
    }

protected:
    int execute(const QCommandLineParser &parser, AppContext &) override
    {
        const QStringList args = parser.positionalArguments();
        if (args.isEmpty())
            return usageError(QStringLiteral("autostart needs on, off or status"));
        if (args.size() > 1)
            return usageError(QStringLiteral("unexpected argument '%1'").arg(args.at(1)));
        const QString action = args.at(0);
        // The comparison is exact, so "ON" is refused. Later code depends on this check: past the
        // status branch, whatever is not "on" must be "off".
        if (action != QLatin1String("on") && action != QLatin1String("off") && action != QLatin1String("status"))
            return usageError(QStringLiteral("unknown action '%1' (on, off or status)").arg(action));
        // The entry starts `vantorel`, which becomes the tray.
        Autostart autostart = Autostart::forLauncher();
        // Both states return kOk, so a script has to read the printed word, not the exit status.
        if (action == QLatin1String("status")) {
            writeOut(autostart.isEnabled() ? QStringLiteral("on\n") : QStringLiteral("off\n"));
            return kOk;
        }
        // setEnabled reports failure by throwing Error; catching it here turns it into a message
        // and an exit status, and the success text below is reached only if nothing was thrown.
        try {
            autostart.setEnabled(action == QLatin1String("on"));
        } catch (const Error &error) {
            writeError(error.description() + QLatin1Char('\n'));
            return kFailure;
        }
        writeOut(action == QLatin1String("on")
                     ? QStringLiteral("Vantorel starts at login (%1).\n").arg(autostart.entryPath())
                     : QStringLiteral("Vantorel no longer starts at login.\n"));
        return kOk;
    }
};

// The running tray holds the portal session, so it is the one asked.
class ShortcutCommand final : public Command {
public:
    ShortcutCommand()
        : Command(QStringLiteral("shortcut"), {QStringLiteral("shortcut")},
                  QStringLiteral("The key that opens Vantorel, or how to bind one"))
    {
    }

protected:
    int execute(const QCommandLineParser &parser, AppContext &) override
    {
        if (!parser.positionalArguments().isEmpty())
            return usageError(QStringLiteral("unexpected argument '%1'").arg(parser.positionalArguments().at(0)));
        const std::optional<QByteArray> answer = askRunningInstance("shortcut");
        // No answer, an empty one and the literal reply "unknown" all lead to the explanation
        // below. Both outcomes return kOk, so the exit status does not tell whether a shortcut is
        // bound.
        if (answer && !answer->isEmpty() && *answer != "unknown") {
            writeOut(QString::fromUtf8(*answer) + QLatin1Char('\n'));
            return kOk;
        }
        writeOut(QStringLiteral("Vantorel is not running: once started (vantorel), it asks the desktop for a "
                                "shortcut. Where the desktop binds no keys for applications, add a custom shortcut "
                                "in its keyboard settings that runs \u201cvantorel\u201d.\n"));
        return kOk;
    }
};

} // namespace

void addKeyCommands(Commands &commands) { commands.push_back(std::make_unique<KeyVerifyCommand>()); }

// Registers shortcut as well as autostart, so dropping this call would remove both from the
// command table.
void addAutostartCommands(Commands &commands)
{
    commands.push_back(std::make_unique<AutostartCommand>());
    commands.push_back(std::make_unique<ShortcutCommand>());
}

} // namespace vantorel::cli
