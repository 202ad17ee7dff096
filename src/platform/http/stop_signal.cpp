#include "platform/http/stop_signal.h"

#include <QNetworkReply>

namespace vantorel::http {

void StopSignal::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    Q_EMIT stopped();
}

void StopSignal::watch(QNetworkReply *reply) const
{
    if (!reply)
        return;
    if (m_stopped) {
        reply->abort();
        return;
    }
    // The reply's own context: a finished, deleted reply drops the connection.
    connect(this, &StopSignal::stopped, reply, &QNetworkReply::abort);
}

} // namespace vantorel::http
