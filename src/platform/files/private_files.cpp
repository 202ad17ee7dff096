/*
 * Creates folders and files with owner-only permissions through POSIX calls, and names what stands
 * at a path when it is not a regular file. makePrivateFile inspects and changes the file through
 * one descriptor, so both steps concern the same file even if the path is replaced meanwhile.
 * kindOf words the answer for both file functions; its empty result means a regular file.
 */
#include "platform/files/private_files.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel {

bool makePrivateDir(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty())
        return false;
    // mkdir -p with mode 0700 for every folder it makes.
    for (qsizetype i = 1; i <= native.size(); ++i) {
        // Prefixes end before a slash or at the full length: "/a/b" gives "/a", then "/a/b".
        if (i < native.size() && native.at(i) != '/')
            continue;
        const QByteArray prefix = native.left(i);
        if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also what mkdir reports for a plain file in the way, so the type still has to be
    // checked.
    struct stat info {};
    if (::stat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // Covers a folder that existed with another mode; existing parents keep theirs.
    return (info.st_mode & 0777) == 0700 || ::chmod(native.constData(), 0700) == 0;
}

namespace {

QString kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return {};
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

} // namespace

QString notARegularFile(const QString &path)
{
    struct stat info {};
    // lstat does not follow a final link, so the link itself is reported, not its target.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return {};
    if (S_ISLNK(info.st_mode))
        return QStringLiteral("a symbolic link");
    return kindOf(info.st_mode);
}

bool makePrivateFile(const QString &path, QString *why)
{
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking, so that opening a named pipe returns at once.
    const int fd = ::open(native.constData(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a link.
        if (why)
            *why = errno == ELOOP ? QStringLiteral("a symbolic link") : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat info {};
    const QString kind = ::fstat(fd, &info) == 0 ? kindOf(info.st_mode) : QStringLiteral("unreadable");
    // fchmod on the descriptor: an existing file keeps its mode through open.
    const bool ok = kind.isEmpty() && ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!ok && why)
        *why = kind.isEmpty() ? QString::fromLocal8Bit(std::strerror(errno)) : kind;
    return ok;
}

} // namespace vantorel
