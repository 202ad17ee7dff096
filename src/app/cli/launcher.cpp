// `vantorel` as users run it: a small front that loads no Qt. With no
// arguments it shows the running tray's popover or becomes the tray, with
// `--hidden` (the login entry) it becomes the tray without showing anything,
// with `--version` it answers itself, and anything else becomes the command line
// (`vantorel-cli`). Each step is an
// exec, so the process a launcher, autostart or a script started is the one
// doing the work, and the tray or a command does not first pay for loading
// the other's libraries.
#include "platform/app_id.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Plain C library calls only: without the C++ library's to load, answering
// costs little more than starting a process.
namespace {

char g_path[PATH_MAX + 64];

// Beside this executable in a build tree, else where the package installs it.
const char *sibling(const char *name, const char *installed)
{
    const ssize_t length = ::readlink("/proc/self/exe", g_path, PATH_MAX);
    if (length <= 0 || length >= PATH_MAX)
        return installed;
    g_path[length] = '\0';
    char *slash = std::strrchr(g_path, '/');
    if (!slash || std::strlen(name) >= 64)
        return installed;
    std::strcpy(slash + 1, name);
    return ::access(g_path, X_OK) == 0 ? g_path : installed;
}

bool isEmpty(const char *variable)
{
    const char *value = std::getenv(variable);
    return !value || !*value;
}

// The token a launcher or notification server handed us for raising a
// window (xdg-activation on Wayland, the startup id on X11), if it looks
// like one: printable, no spaces, not long.
const char *activationToken()
{
    static const char *const variables[] = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
    for (const char *variable : variables) {
        const char *value = std::getenv(variable);
        if (!value || !*value || std::strlen(value) > 200)
            continue;
        bool plain = true;
        for (const char *c = value; *c && plain; ++c)
            plain = *c > ' ' && *c < 127;
        if (plain)
            return value;
    }
    return nullptr;
}

// Sends one request line to a running tray over its instance socket and
// reads its one answer line (the tray's own client speaks the same). False
// when no tray of this user answers: the tray started next looks again and
// takes over a stale socket.
bool askRunningTray(const char *request, char *answer, size_t capacity, size_t *received)
{
    *received = 0;
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/')
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/%s", runtime, vantorel::kAppId);
    if (length <= 0 || size_t(length) >= sizeof(address.sun_path))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    ucred peer{};
    socklen_t peerLength = sizeof(peer);
    const size_t requestLength = std::strlen(request);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) == 0 && peer.uid == ::getuid() &&
        ::send(fd, request, requestLength, MSG_NOSIGNAL) == ssize_t(requestLength)) {
        pollfd wait{fd, POLLIN, 0};
        while (*received < capacity && ::poll(&wait, 1, 2000) == 1) {
            const ssize_t n = ::recv(fd, answer + *received, capacity - *received, 0);
            if (n <= 0)
                break;
            *received += size_t(n);
            if (std::memchr(answer, '\n', *received)) {
                answered = true;
                break;
            }
        }
    }
    ::close(fd);
    return answered;
}

// Shows the running tray's popover, raised with our activation token.
bool showRunningTray()
{
    char request[256];
    const char *token = activationToken();
    std::snprintf(request, sizeof(request), token ? "show %s\n" : "show\n", token);
    char answer[16];
    size_t received = 0;
    return askRunningTray(request, answer, sizeof(answer), &received) && received >= 3 &&
           std::memcmp(answer, "ok\n", 3) == 0;
}

bool trayIsRunning()
{
    char answer[16];
    size_t received = 0;
    return askRunningTray("popover\n", answer, sizeof(answer), &received);
}

bool hasGraphicalSession()
{
    // A platform the user names (offscreen, vnc) may need no display at all.
    if (isEmpty("DISPLAY") && isEmpty("WAYLAND_DISPLAY") && isEmpty("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "vantorel: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                             "the command line works without one: vantorel --help\n");
        return false;
    }
    return true;
}

int execTray(const char *argument)
{
    const char *tray = sibling("vantorel-tray", VANTOREL_TRAY_INSTALL_PATH);
    char *const args[] = {const_cast<char *>(tray), const_cast<char *>(argument), nullptr};
    ::execv(tray, args);
    std::fprintf(stderr, "vantorel: cannot start %s: %s\n", tray, std::strerror(errno));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc <= 1) {
        if (!hasGraphicalSession())
            return 1;
        if (showRunningTray())
            return 0;
        return execTray(nullptr);
    }
    // The login entry's form: the tray behind its icon, and nothing at all
    // when one runs already.
    if (argc == 2 && std::strcmp(argv[1], "--hidden") == 0) {
        if (!hasGraphicalSession())
            return 1;
        if (trayIsRunning())
            return 0;
        return execTray("--hidden");
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("vantorel " VANTOREL_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // argv[0] stays as the user typed it, so messages name `vantorel`.
    const char *cli = sibling("vantorel-cli", VANTOREL_CLI_INSTALL_PATH);
    ::execv(cli, argv);
    std::fprintf(stderr, "vantorel: cannot start %s: %s\n", cli, std::strerror(errno));
    return 1;
}
