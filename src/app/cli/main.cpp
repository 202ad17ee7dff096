// `vantorel-cli`: the command line, exec'd by `vantorel` with the user's
// arguments (the tray is its other half).
#include "app/cli/command.h"

#include "model/app_context.h"
#include "peec/peec_oauth.h"
#include "platform/app_id.h"
#include "platform/browserauth/browser_auth.h"
#include "platform/instance/tray_instance.h"
#include "platform/instance/url_handover.h"
#include "platform/notifications/notifications.h"

#include <QByteArray>
#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <cstring>

namespace {

int handOver(const QString &argument)
{
    switch (vantorel::handOverUrl(QUrl(argument))) {
    case vantorel::HandoverResult::Delivered:
        return 0;
    case vantorel::HandoverResult::Refused:
        std::fprintf(stderr, "vantorel: the waiting sign-in refused this link.\n");
        return 1;
    case vantorel::HandoverResult::NobodyWaiting:
        break;
    }
    std::fprintf(stderr, "vantorel: no sign-in is waiting for this link.\n");
    return 1;
}

// The sign-in address is printed as well as opened, for a session without a
// browser (SSH, a headless machine).
QCoro::Task<QUrl> announceAndOpen(vantorel::BrowserAuthenticator open, QUrl url, QString scheme)
{
    vantorel::cli::writeError(
        QStringLiteral("Opening the Peec AI sign-in page in your browser. If it does not open, visit:\n  %1\n")
            .arg(url.toString(QUrl::FullyEncoded)));
    co_return co_await open(std::move(url), std::move(scheme));
}

} // namespace

int main(int argc, char *argv[])
{
    // Answered before Qt's application object and the composition root,
    // which would cost more than the answer.
    const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                                    std::strcmp(argv[1], "help") == 0);
    if (argc <= 1 || help) {
        vantorel::cli::writeOut(vantorel::cli::usageText(vantorel::cli::makeCommands(), vantorel::cli::helpWidth()));
        return 0;
    }
    // The build writes the completion scripts this way.
    if (argc == 3 && std::strcmp(argv[1], "completion") == 0) {
        const QString script =
            vantorel::cli::completionScript(QString::fromLocal8Bit(argv[2]), vantorel::cli::makeCommands());
        if (!script.isEmpty()) {
            vantorel::cli::writeOut(script);
            return 0;
        }
    }

    QCoreApplication app(argc, argv);
    vantorel::setApplicationIdentity();
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 1 && vantorel::isAppUrl(args.at(0)))
        return handOver(args.at(0));
    vantorel::AppContextOptions options;
    const vantorel::BrowserSignIn signIn = vantorel::defaultBrowserSignIn();
    options.browser = [open = signIn.authenticate](QUrl url, QString scheme) {
        return announceAndOpen(open, std::move(url), std::move(scheme));
    };
    options.browserCancel = signIn.cancel;
    options.notifications = [] {
        return vantorel::loadNotificationModule(
            {QCoreApplication::applicationDirPath() + QStringLiteral("/vantorel-notifications.so")});
    };
    // The running tray holds the connection too: a sign-out found here reaches it.
    options.connectionClosed = [] { vantorel::askRunningInstance("peec reload"); };
    vantorel::AppContext context(std::move(options));
    const int status = vantorel::cli::run(args, context);
    // A token the service refused during the command: the sign-out it started ends first.
    if (context.hasOAuth())
        QCoro::waitFor(context.oauth().refusalsHandled());
    return status;
}
