#include "platform/instance/tray_instance.h"

#include "platform/app_id.h"
#include "platform/instance/local_channel.h"

namespace vantorel {

QString trayChannelName() { return QString::fromLatin1(kAppId); }

bool trayIsRunning() { return sendLocalRequest(trayChannelName(), "popover", 2000).connected; }

bool activateRunningInstance()
{
    const LocalChannelReply reply = sendLocalRequest(trayChannelName(), "show", 2000);
    return reply.connected && reply.answer == "ok";
}

std::optional<QByteArray> askRunningInstance(const QByteArray &request, std::chrono::milliseconds answerWait)
{
    const LocalChannelReply reply = sendLocalRequest(trayChannelName(), request, 5000, int(answerWait.count()));
    if (!reply.connected)
        return std::nullopt;
    return reply.answer;
}

} // namespace vantorel
