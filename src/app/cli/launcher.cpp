// `vantorel` as users run it: a small front that loads no Qt. With no
// arguments it becomes the tray, with `--version` it answers itself, and
// anything else becomes the command line (`vantorel-cli`). Each step is an
// exec, so the process a launcher, autostart or a script started is the one
// doing the work, and the tray or a command does not first pay for loading
// the other's libraries.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

} // namespace

int main(int argc, char *argv[])
{
    if (argc <= 1) {
        if (isEmpty("DISPLAY") && isEmpty("WAYLAND_DISPLAY")) {
            std::fprintf(stderr, "vantorel: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                                 "the command line works without one: vantorel --help\n");
            return 1;
        }
        const char *tray = sibling("vantorel-tray", VANTOREL_TRAY_INSTALL_PATH);
        char *const args[] = {const_cast<char *>(tray), nullptr};
        ::execv(tray, args);
        std::fprintf(stderr, "vantorel: cannot start %s: %s\n", tray, std::strerror(errno));
        return 1;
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
