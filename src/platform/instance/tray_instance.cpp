#include "platform/instance/tray_instance.h"

#include "platform/app_id.h"
#include "platform/instance/local_channel.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace vantorel {

QString trayChannelName() { return QString::fromLatin1(kAppId); }

bool trayIsRunning() { return sendLocalRequest(trayChannelName(), "popover", 2000).connected; }

bool activateRunningInstance()
{
    const LocalChannelReply reply = sendLocalRequest(trayChannelName(), "show", 2000);
    return reply.connected && reply.answer == "ok";
}

bool claimTrayInstance()
{
    const QString path = localChannelPath(trayChannelName()) + QStringLiteral(".lock");
    // Kept open for the life of the process: the lock goes with it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return true; // no lock to be had: the channel's own check still stands
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    ::close(fd);
    return false;
}

bool activateStartingInstance(int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        if (activateRunningInstance())
            return true;
        // Before the event loop: a short wait for the other tray to listen.
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return false;
}

std::optional<QByteArray> askRunningInstance(const QByteArray &request, std::chrono::milliseconds answerWait)
{
    const LocalChannelReply reply = sendLocalRequest(trayChannelName(), request, 5000, int(answerWait.count()));
    if (!reply.connected)
        return std::nullopt;
    return reply.answer;
}

} // namespace vantorel
