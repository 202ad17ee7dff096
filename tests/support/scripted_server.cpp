/*
 * Answers HTTP requests on loopback with prepared responses and records what was asked. Each
 * connection gathers bytes until a request is complete, parses it, picks a response and sends its
 * chunks with a timer between them. A matching route comes first, then the queue, then the general
 * handler, and last a plain 500. Routed requests are logged apart from the others, and the queue,
 * routes and logs are shared by all connections.
 */
#include "support/scripted_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace vantorel::test {

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // The first header of that name wins, in any letter case. A missing header and one with an
    // empty value both give an empty result.
    for (const auto &pair : headers) {
        if (pair.first.compare(name, Qt::CaseInsensitive) == 0)
            return pair.second;
    }
    return {};
}

namespace {
QByteArray statusLine(int status) { return "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n"; }
} // namespace

ScriptedResponse ScriptedResponse::full(int status, const QByteArray &contentType, const QByteArray &body,
                                        const QList<QPair<QByteArray, QByteArray>> &extraHeaders)
{
    QByteArray head = statusLine(status) + "Content-Type: " + contentType +
                      "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    for (const auto &h : extraHeaders)
        head += h.first + ": " + h.second + "\r\n";
    head += "Connection: close\r\n\r\n";
    // Head and body form a single chunk, so the client gets the whole answer without a pause in
    // between.
    return ScriptedResponse{{head + body}, 0, true};
}

ScriptedResponse ScriptedResponse::streamed(int status, const QByteArray &contentType,
                                            const QList<QByteArray> &bodyChunks, int delayMs)
{
    ScriptedResponse response;
    // Without a Content-Length the client knows the end of the body only by the close, so
    // closeAfter has to be true. The head is a chunk of its own: with two body chunks and a delay
    // of 50 ms, it goes out at once, the body at about 50 and 100 ms, and the close follows at
    // about 150 ms.
    response.chunks.append(statusLine(status) + "Content-Type: " + contentType + "\r\nConnection: close\r\n\r\n");
    response.chunks.append(bodyChunks);
    response.delayMs = delayMs;
    response.closeAfter = true;
    return response;
}

ScriptedServer::ScriptedServer(QObject *parent)
    : QObject(parent)
{
    // Port 0 lets the system choose a free port, which url() reads back.
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedServer::onConnection);
}

ScriptedServer::~ScriptedServer() = default;

QUrl ScriptedServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
}

void ScriptedServer::enqueue(const ScriptedResponse &response) { m_queue.append(response); }

void ScriptedServer::setHandler(std::function<ScriptedResponse(const RecordedRequest &)> handler)
{
    m_handler = std::move(handler);
}

void ScriptedServer::route(const QByteArray &method, const QByteArray &pathPrefix,
                           std::function<ScriptedResponse(const RecordedRequest &)> handler)
{
    // Both overloads fill one list, so among routes that match the same request the one added
    // first answers.
    route(
        [method, pathPrefix](const RecordedRequest &r) { return r.method == method && r.path.startsWith(pathPrefix); },
        std::move(handler));
}

void ScriptedServer::route(std::function<bool(const RecordedRequest &)> matches,
                           std::function<ScriptedResponse(const RecordedRequest &)> handler)
{
    m_routes.append({std::move(matches), std::move(handler)});
}

void ScriptedServer::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        // Kept alive by the connected lambda, so a request split over several readyRead signals
        // adds up here.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headerEnd = buffer->indexOf("\r\n\r\n");
            if (headerEnd < 0)
                return;
            RecordedRequest request;
            const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.path = first.value(1);
            qsizetype contentLength = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines.at(i).trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon < 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed();
                const QByteArray value = line.mid(colon + 1).trimmed();
                request.headers.append({name, value});
                if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                    contentLength = value.toLongLong();
            }
            // The 4 is the blank line that ends the headers. With headerEnd at 100 and a 20-byte
            // body, 124 bytes are needed; until then nothing is recorded, and the next readyRead
            // parses again from the start.
            if (buffer->size() < headerEnd + 4 + contentLength)
                return;
            request.body = buffer->mid(headerEnd + 4, contentLength);
            // Takes out just this request; bytes after it stay in the buffer.
            buffer->remove(0, headerEnd + 4 + contentLength);
            const auto route = std::find_if(m_routes.cbegin(), m_routes.cend(),
                                            [&request](const Route &r) { return r.matches(request); });
            ScriptedResponse response;
            if (route != m_routes.cend()) {
                // Logged before the handler runs, so a handler that looks at the log finds its own
                // request there. A routed request takes nothing from the queue, which keeps the
                // scripted order for the rest.
                m_routedRequests.append(request);
                response = route->handler(request);
            } else {
                m_requests.append(request);
                if (!m_queue.isEmpty())
                    response = m_queue.takeFirst();
                else if (m_handler)
                    response = m_handler(request);
                else
                    response = ScriptedResponse::full(500, "text/plain", "no scripted response");
            }

            // Send the chunks one after another, each after the delay.
            auto chunks = std::make_shared<QList<QByteArray>>(response.chunks);
            // Only the pending timer owns the sender, so a socket that goes
            // away mid-answer (and drops the timer) frees it too.
            auto sendNext = std::make_shared<std::function<void()>>();
            QPointer<QTcpSocket> guard(socket);
            *sendNext = [guard, chunks, self = std::weak_ptr(sendNext), response]() {
                if (!guard)
                    return;
                if (chunks->isEmpty()) {
                    // Reached one delay after the last chunk. With closeAfter false the connection
                    // stays open; otherwise disconnectFromHost() still sends what is buffered
                    // before it closes.
                    if (response.closeAfter)
                        guard->disconnectFromHost();
                    return;
                }
                guard->write(chunks->takeFirst());
                guard->flush();
                // The lambda holds itself only weakly, since a strong pointer would form a cycle
                // and never be freed. lock() succeeds because the caller, first this handler and
                // later the timer, holds a strong one during the call.
                QTimer::singleShot(response.delayMs, guard, [next = self.lock()] { (*next)(); });
            };
            (*sendNext)();
        });
    }
}

} // namespace vantorel::test
