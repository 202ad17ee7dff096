// `vantorel`: the command line. With no arguments it becomes the tray
// application (exec, same process), so a launcher or autostart entry that
// runs `vantorel` is the tray itself.
#include "app/cli/command.h"

#include "model/app_context.h"
#include "platform/app_id.h"
#include "platform/instance/url_handover.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <climits>
#include <unistd.h>

namespace {

// Beside this executable in a build tree, else where the package installs it.
QByteArray trayExecutable()
{
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0) {
        self[length] = '\0';
        const QByteArray beside = QFileInfo(QString::fromLocal8Bit(self)).absolutePath().toLocal8Bit() + "/vantorel-tray";
        if (::access(beside.constData(), X_OK) == 0)
            return beside;
    }
    return QByteArrayLiteral(VANTOREL_TRAY_INSTALL_PATH);
}

int startTray()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "vantorel: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                             "the command line works without one: vantorel --help\n");
        return 1;
    }
    const QByteArray tray = trayExecutable();
    char *const args[] = {const_cast<char *>(tray.constData()), nullptr};
    ::execv(tray.constData(), args);
    std::fprintf(stderr, "vantorel: cannot start %s: %s\n", tray.constData(), std::strerror(errno));
    return 1;
}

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
        return startTray();
    // Answered before Qt's application object and the composition root,
    // which would cost more than the answer.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("vantorel " VANTOREL_VERSION "\n", stdout);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                      std::strcmp(argv[1], "help") == 0)) {
        vantorel::cli::writeOut(vantorel::cli::usageText(vantorel::cli::makeCommands()));
        return 0;
    }

    QCoreApplication app(argc, argv);
    vantorel::setApplicationIdentity();
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 1 && vantorel::isAppUrl(args.at(0)))
        return handOver(args.at(0));
    vantorel::AppContext context;
    return vantorel::cli::run(args, context);
}
