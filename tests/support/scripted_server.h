#pragma once
// A loopback HTTP server that scripts exact response bytes, for protocol edge
// cases. Each accepted request is recorded (request line, headers in order,
// body) and answered by the next scripted response.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QTcpServer>
#include <QUrl>

#include <functional>

namespace vantorel::test {

struct RecordedRequest {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers; // in the order received
    QByteArray body;
    QByteArray header(const QByteArray &name) const; // case-insensitive, first match
};

struct ScriptedResponse {
    // Raw bytes sent in order; each chunk after `delayMs`.
    QList<QByteArray> chunks;
    int delayMs = 0;
    // Close the connection after the chunks (for cut streams or Connection: close).
    bool closeAfter = true;

    // A complete response with Content-Length.
    static ScriptedResponse full(int status, const QByteArray &contentType, const QByteArray &body,
                                 const QList<QPair<QByteArray, QByteArray>> &extraHeaders = {});
    // A response whose body is sent in the given chunks without Content-Length
    // (the connection closes to end it).
    static ScriptedResponse streamed(int status, const QByteArray &contentType, const QList<QByteArray> &bodyChunks,
                                     int delayMs = 0);
};

class ScriptedServer : public QObject {
    Q_OBJECT
public:
    explicit ScriptedServer(QObject *parent = nullptr);
    ~ScriptedServer() override;

    QUrl url(const QString &path = QString()) const;
    void enqueue(const ScriptedResponse &response);
    // Computes the response from the request (used when the queue is empty).
    void setHandler(std::function<ScriptedResponse(const RecordedRequest &)> handler);
    // Answers requests of `method` whose path starts with `pathPrefix` with
    // `handler`, ahead of the queue; they are kept in routedRequests(), not requests().
    void route(const QByteArray &method, const QByteArray &pathPrefix,
               std::function<ScriptedResponse(const RecordedRequest &)> handler);
    // The same for the requests `matches` picks.
    void route(std::function<bool(const RecordedRequest &)> matches,
               std::function<ScriptedResponse(const RecordedRequest &)> handler);
    const QList<RecordedRequest> &requests() const { return m_requests; }
    const QList<RecordedRequest> &routedRequests() const { return m_routedRequests; }

private:
    void onConnection();
    QTcpServer m_server;
    QList<ScriptedResponse> m_queue;
    std::function<ScriptedResponse(const RecordedRequest &)> m_handler;
    QList<RecordedRequest> m_requests;
    struct Route {
        std::function<bool(const RecordedRequest &)> matches;
        std::function<ScriptedResponse(const RecordedRequest &)> handler;
    };
    QList<Route> m_routes;
    QList<RecordedRequest> m_routedRequests;
};

} // namespace vantorel::test
