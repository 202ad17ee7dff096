#pragma once
// Lets the reader of a stream stop it: the request that is running is
// aborted and no further one starts. Shared by the reader and the stream.
#include <QObject>

#include <memory>

class QNetworkReply;

namespace vantorel::http {

class StopSignal : public QObject {
    Q_OBJECT
public:
    bool isStopped() const { return m_stopped; }
    // Idempotent; the first call aborts every watched reply still running.
    void stop();
    // Aborts `reply` on stop (at once when already stopped). Null is allowed.
    void watch(QNetworkReply *reply) const;

Q_SIGNALS:
    void stopped();

private:
    bool m_stopped = false;
};

using StopSignalPtr = std::shared_ptr<StopSignal>;

} // namespace vantorel::http
