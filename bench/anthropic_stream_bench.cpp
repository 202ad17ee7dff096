// Streams a 2,000-delta reply (about 8 KB of text) from a loopback server
// through AnthropicProvider and prints deltas per second and peak memory.
#include "bench_support.h"
#include "providers/anthropic_provider.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace vantorel;
using namespace vantorel::bench;

namespace {

constexpr int kDeltas = 2000;
constexpr int kRuns = 5;
// Events per socket write: a real reply arrives in many small reads.
constexpr int kEventsPerWrite = 10;

// The modulo wraps the number to three digits, so index 7 and index 1007 both give "007 " and
// every delta has the same width. The blank line at the end is what closes a server-sent event.
QByteArray deltaEvent(int index)
{
    // Four characters per delta: 2,000 deltas make 8,000 characters.
    const QByteArray text = QByteArray::number(index % 1000).rightJustified(3, '0') + ' ';
    return "event: content_block_delta\n"
           R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
           text + "\"}}\n\n";
}

// Answers every request with the same event stream, written in small pieces
// from the event loop.
class StreamingServer : public QObject {
public:
    StreamingServer()
    {
        m_writes.append("event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n");
        // 2,000 deltas in tens make 200 pieces, which with the start and stop events gives 202
        // writes. std::min would shorten the last piece if the counts did not divide evenly.
        for (int i = 0; i < kDeltas; i += kEventsPerWrite) {
            QByteArray piece;
            for (int j = i; j < std::min(kDeltas, i + kEventsPerWrite); ++j)
                piece += deltaEvent(j);
            m_writes.append(piece);
        }
        m_writes.append("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
        // Port 0 lets the system choose a free one, so url() is only meaningful after this call.
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/v1/messages").arg(m_server.serverPort())); }

private:
    void accept()
    {
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            auto request = std::make_shared<QByteArray>();
            // A request can arrive over several reads. The shared buffer outlives each call and
            // collects them until the headers and the whole body are there.
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
                request->append(socket->readAll());
                const qsizetype end = request->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // Lowercasing makes the header name match in either case, and 15 is the length of
                // "content-length:". From "Content-Length: 42" the slice is " 42", which trims to
                // 42; without the header the body counts as empty.
                const qsizetype lengthAt = request->toLower().indexOf("content-length:");
                const qsizetype length =
                    lengthAt < 0 ? 0
                                 : request->mid(lengthAt + 15, request->indexOf("\r\n", lengthAt) - lengthAt - 15)
                                       .trimmed()
                                       .toLongLong();
                if (request->size() < end + 4 + length)
                    return;
                request->clear();
                // No length is announced, so the client learns that the body is over when send()
                // closes the connection.
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
                send(socket, 0);
            });
        }
    }

    void send(QPointer<QTcpSocket> socket, qsizetype index)
    {
        if (!socket)
            return;
        if (index == m_writes.size()) {
            socket->disconnectFromHost();
            return;
        }
        socket->write(m_writes.at(index));
        // The client runs on this same thread. Going back to the event loop between pieces lets it
        // read each one, and with the socket as context the call is dropped if the socket is
        // destroyed.
        QTimer::singleShot(0, socket, [this, socket, index] { send(socket, index + 1); });
    }

    QTcpServer m_server;
    QList<QByteArray> m_writes;
};

QCoro::Task<int> runBenchmark()
{
    StreamingServer server;
    const AnthropicProvider provider(QStringLiteral("Anthropic · Claude Sonnet 4.6"), QStringLiteral("sk-bench"),
                                     QStringLiteral("claude-sonnet-4-6"), QStringLiteral("instructions"),
                                     McpConnector{QStringLiteral("peec"),
                                                  QUrl(QStringLiteral("http://127.0.0.1:1/mcp")),
                                                  QStringLiteral("peec-token")},
                                     server.url());
    std::printf("anthropic_stream_bench: %d deltas per reply, %d runs\n", kDeltas, kRuns);
    co_return co_await measureStreams(provider, kRuns, kDeltas, "");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int exitCode = 1;
    // Started from inside the event loop, because QCoreApplication::exit() has no effect before
    // exec() runs.
    QTimer::singleShot(0, &app, [&] {
        // The result goes through a reference parameter, not a capture: the lambda object is gone
        // after this statement, while parameters stay in the coroutine's frame.
        [](int &code) -> QCoro::Task<> {
            code = co_await runBenchmark();
            QCoreApplication::exit(code);
        }(exitCode);
    });
    app.exec();
    return exitCode;
}
