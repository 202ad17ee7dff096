/*
 * Chooses between two ways to run. Without arguments, main starts the tray: it opens the store,
 * starts the shell and then the routine scheduler, and stays in the event loop until quit. With
 * arguments it builds only a QCoreApplication and either hands a single application URL to a
 * waiting sign-in or passes everything to the command line runner. The exit code comes from
 * whichever path ran.
 */
#include "cli.h"
#include "shell.h"

#include "platform/app_id.h"
#include "platform/instance/url_handover.h"
#include "store_open.h"

#include "platform/store/store.h"
#include "providers/provider_factory.h"
#include "routines/routine.h"
#include "routines/routine_listing.h"
#include "routines/routine_scheduler.h"

#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QJsonDocument>

#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void setIdentity()
{
    QCoreApplication::setApplicationName(QString::fromLatin1(vantorel::kAppName));
    QCoreApplication::setApplicationVersion(QStringLiteral(VANTOREL_VERSION));
    QCoreApplication::setOrganizationDomain(QStringLiteral("vantorel.app"));
}

// The signal handler writes to end 1 and the socket notifier watches end 0.
int g_quitSignalPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    // A signal handler may only make async-signal-safe calls. write() is one, while calling Qt
    // from here could deadlock or corrupt its state.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_quitSignalPipe[1], &byte, 1);
}

// SIGTERM (logout, shutdown) and SIGINT quit through the event loop, so
// pending store changes are saved as on "Quit Vantorel".
void quitOnSignals(QObject *context)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_quitSignalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_quitSignalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [] { QCoreApplication::quit(); });
    // Installed only once the socket pair exists, so the handler has a valid descriptor to write
    // to. If the pair fails, the signals keep the disposition they had.
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int runTray(int argc, char *argv[])
{
    // A second start shows the running instance's popover instead.
    if (vantorel::activateRunningInstance())
        return 0;

    QApplication app(argc, argv);
    setIdentity();
    QGuiApplication::setDesktopFileName(QString::fromLatin1(vantorel::kAppId));
    // The tray must outlive its windows: closing the last one would otherwise end the event loop.
    QApplication::setQuitOnLastWindowClosed(false);
    quitOnSignals(&app);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/app.vantorel.Vantorel.svg")));

    QString error;
    if (!vantorel::openApplicationStore(&error)) {
        std::fprintf(stderr, "Could not create ModelContainer: %s\n", error.toUtf8().constData());
        return 1;
    }

    vantorel::Shell shell;
    // The running tray holds the store: `vantorel routines` asks it.
    shell.addRequestHandler("routines", [] {
        return QJsonDocument(vantorel::routineListing(*vantorel::applicationStore(), vantorel::Calendar::current()))
            .toJson(QJsonDocument::Compact);
    });
    if (!shell.start(&error)) {
        std::fprintf(stderr, "vantorel: %s\n", error.toUtf8().constData());
        return 1;
    }
    vantorel::registerUrlSchemeHandler();

    auto &scheduler = vantorel::RoutineScheduler::shared();
    // The store and the provider factory are set before start(), so a routine that is due finds
    // both in place.
    scheduler.setContainer(vantorel::applicationStore());
    scheduler.setProviderFactory([](const vantorel::Routine &routine, const QString &extraInstructions) {
        return vantorel::makeRoutineProvider(&routine, extraInstructions);
    });
    // A click on a brief brings the application to the front.
    QObject::connect(&scheduler, &vantorel::RoutineScheduler::activationRequested, &shell,
                     [&shell](const QString &) { shell.showPopover(); });
    scheduler.start();
    return app.exec();
}

// Exit code 0 means the link was delivered. A refused link and a link nobody waits for both give
// 1, with different messages.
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

} // namespace

int main(int argc, char *argv[])
{
    if (argc <= 1)
        return runTray(argc, argv);

    QCoreApplication app(argc, argv);
    setIdentity();
    const QStringList args = app.arguments().mid(1);
    // Only a lone URL is handed over; with further arguments it goes to the command line runner
    // like any other word.
    if (args.size() == 1 && vantorel::isAppUrl(args.at(0)))
        return handOver(args.at(0));
    return vantorel::cli::run(args);
}
