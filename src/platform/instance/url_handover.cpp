/*
 * Passes a URL from a short-lived process to the one waiting for it, as a "url " line on a local
 * channel of its own. The receiver parses and checks the scheme, answers "ok" or "refused", and
 * emits the URL afterwards from the event loop; the sender turns that answer into a result.
 */
#include "platform/instance/url_handover.h"

#include "platform/app_id.h"

#include <QTimer>

namespace vantorel {
namespace {
// The suffix keeps this apart from the tray's channel, which uses the bare id, so both can be
// listened on at once.
QString channelName() { return QLatin1String(kAppId) + QStringLiteral(".callback"); }
} // namespace

bool isAppUrl(const QString &argument) { return argument.startsWith(QLatin1String("vantorel:"), Qt::CaseInsensitive); }

UrlHandoverReceiver::UrlHandoverReceiver(QObject *parent)
    : QObject(parent)
{
}

UrlHandoverReceiver::~UrlHandoverReceiver() = default;

bool UrlHandoverReceiver::start(QString *error)
{
    if (m_server && m_server->isListening())
        return true;
    m_server = std::make_unique<LocalChannelServer>(channelName(), [this](const QByteArray &request) -> QByteArray {
        if (!request.startsWith("url "))
            return QByteArrayLiteral("refused");
        const QUrl url = QUrl::fromEncoded(request.mid(4), QUrl::StrictMode);
        if (!url.isValid() || url.scheme().compare(QLatin1String("vantorel"), Qt::CaseInsensitive) != 0)
            return QByteArrayLiteral("refused");
        // Deliver after answering, so a receiver that stops listening cannot
        // destroy the server inside its own handler.
        QTimer::singleShot(0, this, [this, url] { Q_EMIT received(url); });
        return QByteArrayLiteral("ok");
    });
    // Dropping the failed server lets a later start() build a new one.
    if (!m_server->listen()) {
        if (error)
            *error = m_server->errorString();
        m_server.reset();
        return false;
    }
    return true;
}

void UrlHandoverReceiver::stop()
{
    if (m_server) {
        m_server->close();
        // Deleted later because stop() may run beneath one of the server's own calls; release()
        // leaves the pointer null, ready for another start().
        m_server.release()->deleteLater();
    }
}

HandoverResult handOverUrl(const QUrl &url)
{
    // The encoded form has no raw line feed, so the URL fits the one-line request.
    const LocalChannelReply reply = sendLocalRequest(channelName(), "url " + url.toEncoded());
    if (!reply.connected)
        return HandoverResult::NobodyWaiting;
    return reply.answer == "ok" ? HandoverResult::Delivered : HandoverResult::Refused;
}

} // namespace vantorel
