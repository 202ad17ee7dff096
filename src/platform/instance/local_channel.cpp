/*
 * Carries one request line and one answer line between two processes over a local socket whose
 * path both sides derive from the same name. The server probes that path, listens, checks each
 * peer's uid, then hands the line to a handler together with a callback that writes the answer and
 * hangs up. The client function runs the same exchange blocking, without an event loop, and checks
 * the listener's uid before sending its request.
 */
#include "platform/instance/local_channel.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace vantorel {

QString localChannelPath(const QString &name)
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir + QLatin1Char('/') + name;
}

bool peerIsSameUser(qintptr socketDescriptor)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // The kernel supplies these credentials, so the peer cannot choose them; a failed query counts
    // as a different user.
    if (::getsockopt(int(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::getuid();
}

// Wraps the immediate handler in a deferred one that answers before returning, so onConnection has
// one path to serve.
LocalChannelServer::LocalChannelServer(QString name, Handler handler, QObject *parent)
    : LocalChannelServer(std::move(name),
                         DeferredHandler([handler = std::move(handler)](const QByteArray &request, Answer answer) {
                             answer(handler(request));
                         }),
                         parent)
{
}

LocalChannelServer::LocalChannelServer(QString name, DeferredHandler handler, QObject *parent)
    : QObject(parent)
    , m_name(std::move(name))
    , m_handler(std::move(handler))
{
    // Qt applies the options when listening starts, so they must be set before listen().
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&m_server, &QLocalServer::newConnection, this, &LocalChannelServer::onConnection);
}

LocalChannelServer::~LocalChannelServer() { close(); }

QString LocalChannelServer::path() const { return localChannelPath(m_name); }

bool LocalChannelServer::listen()
{
    const QString socketPath = path();
    // Someone answering means the name is really taken; otherwise a file left
    // there is stale. (Listening with access options renames over the path, so
    // it would silently take the name from a live process.)
    QLocalSocket probe;
    probe.connectToServer(socketPath);
    if (probe.waitForConnected(500)) {
        m_error = QStringLiteral("%1 is in use by another process").arg(socketPath);
        return false;
    }
    QLocalServer::removeServer(socketPath);
    if (m_server.listen(socketPath))
        return true;
    m_error = QStringLiteral("cannot listen on %1: %2").arg(socketPath, m_server.errorString());
    return false;
}

void LocalChannelServer::close()
{
    if (m_server.isListening())
        m_server.close();
}

void LocalChannelServer::onConnection()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        if (!peerIsSameUser(socket->socketDescriptor())) {
            // The disconnected hookup below does not exist yet for this socket, so its deletion is
            // requested here.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A request may arrive in pieces: after "sho" the signal stays connected, and "w\n"
            // completes the line.
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > 64 * 1024)
                    socket->abort(); // no request is that long
                return;
            }
            // One request a connection.
            disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
            const QByteArray request = socket->readLine(64 * 1024).trimmed();
            // A deferred answer can come after the client left and its socket was deleted; the
            // guarded pointer then reads null.
            const QPointer<QLocalSocket> client(socket);
            m_handler(request, [client](const QByteArray &answer) {
                if (!client || client->state() != QLocalSocket::ConnectedState)
                    return;
                // The line feed is what the client waits for; disconnectFromServer lets pending
                // bytes go out first.
                client->write(answer + '\n');
                client->flush();
                client->disconnectFromServer();
            });
        });
    }
}

LocalChannelReply sendLocalRequest(const QString &name, const QByteArray &request, int timeoutMs, int answerTimeoutMs)
{
    if (answerTimeoutMs < 0)
        answerTimeoutMs = timeoutMs;
    LocalChannelReply reply;
    QLocalSocket socket;
    socket.connectToServer(localChannelPath(name));
    if (!socket.waitForConnected(timeoutMs))
        return reply;
    if (!peerIsSameUser(socket.socketDescriptor()))
        return reply;
    // Set before the answer is awaited, so a listener that stays silent gives connected with an
    // empty answer.
    reply.connected = true;
    socket.write(request + '\n');
    socket.flush();
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(answerTimeoutMs))
        answer += socket.readAll();
    // Reached without a line feed after a timeout or a hang-up; takes whatever is still buffered.
    if (!answer.contains('\n'))
        answer += socket.readAll();
    // "ok\n" has its line feed at index 2, so left(2) gives "ok"; without one the partial text is
    // returned.
    reply.answer = answer.left(answer.indexOf('\n') >= 0 ? answer.indexOf('\n') : answer.size());
    return reply;
}

} // namespace vantorel
