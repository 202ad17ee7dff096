/*
 * Serves an HTTP answer that has no end of its own. Each connection collects bytes until one whole
 * request is there, gets the head and prefix once, and then the repeated block, driven either by
 * the socket's bytesWritten signal or by a timer. Both ways go through one write step, which
 * checks the connection and a byte total shared by all connections.
 */
#include "support/flood_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace vantorel::test {
namespace {
// How far the server writes ahead of the client.
constexpr qint64 kAhead = 256 * 1024;
// A client that never stops reading would otherwise keep a test running forever.
constexpr qint64 kGiveUpAfter = qint64(1) << 30;
} // namespace

FloodServer::FloodServer(QByteArray head, QByteArray prefix, QByteArray repeat, int intervalMs, QObject *parent)
    : QObject(parent)
    , m_head(std::move(head))
    , m_prefix(std::move(prefix))
    , m_repeat(std::move(repeat))
    , m_intervalMs(intervalMs)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &FloodServer::onConnection);
}

FloodServer::~FloodServer() = default;

QUrl FloodServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

QByteArray FloodServer::eventStreamHead() { return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"; }

void FloodServer::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        auto request = std::make_shared<QByteArray>();
        auto started = std::make_shared<bool>(false);
        QPointer<QTcpSocket> guard(socket);
        const auto write = [this, guard](const QByteArray &bytes) {
            // The cap is tested before the write, so the total can pass it by the last block
            // written.
            if (!guard || guard->state() != QAbstractSocket::ConnectedState || m_written > kGiveUpAfter)
                return false;
            guard->write(bytes);
            m_written += bytes.size();
            return true;
        };
        const auto topUp = [guard, write, this] {
            // With an empty buffer and a 64 KiB block, four writes reach 256 KiB and the loop
            // stops; bytesWritten calls it again once the socket has sent some.
            while (guard && guard->bytesToWrite() < kAhead) {
                if (!write(m_repeat))
                    return;
            }
        };
        connect(socket, &QTcpSocket::readyRead, this, [=, this] {
            request->append(guard->readAll());
            const qsizetype headerEnd = request->indexOf("\r\n\r\n");
            if (*started || headerEnd < 0)
                return;
            // Lowercasing keeps the length, so the offset also fits the original bytes. The name
            // with its colon takes 15 bytes: found at 40 with the line end at 58, three bytes from
            // 55 are cut, " 12", which gives 12.
            const qsizetype lengthAt = request->toLower().indexOf("content-length:");
            const qsizetype length =
                lengthAt < 0 ? 0
                             : request->mid(lengthAt + 15, request->indexOf("\r\n", lengthAt) - lengthAt - 15)
                                   .trimmed()
                                   .toLongLong();
            if (request->size() < headerEnd + 4 + length)
                return;
            *started = true;
            write(m_head + m_prefix);
            if (m_intervalMs == 0) {
                connect(guard, &QTcpSocket::bytesWritten, this, topUp);
                topUp();
                return;
            }
            // The timer is a child of the socket and goes away with it.
            auto *timer = new QTimer(guard);
            connect(timer, &QTimer::timeout, this, [write, this] { write(m_repeat); });
            timer->start(m_intervalMs);
        });
    }
}

} // namespace vantorel::test
