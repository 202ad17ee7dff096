#pragma once
// A loopback HTTP server that never ends its answer, for reading limits:
// every request gets `head` and `prefix`, then `repeat` again and again until
// the client goes away.
#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QUrl>

namespace vantorel::test {

class FloodServer : public QObject {
    Q_OBJECT
public:
    // With intervalMs 0, `repeat` is written as fast as the client reads it
    // (a little ahead of it, so the server's own memory stays small);
    // otherwise once every intervalMs.
    FloodServer(QByteArray head, QByteArray prefix, QByteArray repeat, int intervalMs = 0, QObject *parent = nullptr);
    ~FloodServer() override;

    QUrl url(const QString &path = QString()) const;
    // Bytes written so far, over all connections.
    qint64 bytesWritten() const { return m_written; }

    // An event-stream head without Content-Length: the body ends only when
    // the connection closes.
    static QByteArray eventStreamHead();

private:
    void onConnection();
    QTcpServer m_server;
    QByteArray m_head;
    QByteArray m_prefix;
    QByteArray m_repeat;
    int m_intervalMs;
    qint64 m_written = 0;
};

} // namespace vantorel::test
