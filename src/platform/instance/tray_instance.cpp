/*
 * Sends single requests to the running tray over its local channel and blocks the caller until an
 * answer or a timeout.
 */
#include "platform/instance/tray_instance.h"

#include "platform/app_id.h"
#include "platform/instance/local_channel.h"

namespace vantorel {

QString trayChannelName() { return QString::fromLatin1(kAppId); }

bool activateRunningInstance()
{
    const LocalChannelReply reply = sendLocalRequest(trayChannelName(), "show", 2000);
    return reply.connected && reply.answer == "ok";
}

std::optional<QByteArray> askRunningInstance(const QByteArray &request)
{
    const LocalChannelReply reply = sendLocalRequest(trayChannelName(), request, 5000);
    if (!reply.connected)
        return std::nullopt;
    // Empty rather than nullopt when the tray accepted the connection but sent nothing back in
    // time.
    return reply.answer;
}

} // namespace vantorel
