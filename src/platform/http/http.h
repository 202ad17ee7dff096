#pragma once
// HTTP plumbing shared by every client: the process-wide access manager, the
// 60-second POST, and reading a whole body (event streams: event_stream.h).
#include "platform/error.h"
#include "platform/http/event_stream.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <memory>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace vantorel::http {

inline constexpr int kTransferTimeoutMs = 60'000;

// Owns a reply: aborts it if still running and deletes it later.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// The access manager of the main thread.
QNetworkAccessManager &manager();

// A request to `url` with the transfer timeout every request of the program
// has; redirects are not followed (a 3xx is returned as the answer).
QNetworkRequest makeRequest(const QUrl &url);

// Starts a POST; the caller owns the reply (delete it with deleteLater or a
// unique_ptr). Nothing blocks.
QNetworkReply *post(const QNetworkRequest &request, const QByteArray &body);

// The HTTP status of a finished or streaming reply, 0 when not an HTTP response.
int statusCode(const QNetworkReply *reply);

// Reads the whole body within `limits` (size, total duration); throws
// NetworkError on transport failure and StreamError past a limit, never a
// cut body. HTTP error statuses are not a transport failure:
// the body is returned. An event stream's comments alone do not keep it from
// the idle limit. Streamed event streams are read with readEvents.
QCoro::Task<QByteArray> readAll(QNetworkReply *reply, StreamLimits limits);

// Statuses of a server that cannot answer now (timeout, conflict, rate
// limit, failure, overload): a request that met one before any of its answer
// arrived may be sent again, at most kBusyRetries times.
bool isBusyStatus(int status);
inline constexpr int kBusyRetries = 2;
// The wait before retry `retry` (1, 2): what the reply's retry-after (or
// retry-after-ms) asks when that is at most 10 s, else 0.5 s and then 1 s.
std::chrono::milliseconds busyRetryDelay(const QNetworkReply *reply, int retry);

// The transport failure of a reply, told plainly: Qt reports its own transfer
// timeout as "Operation canceled" and a damaged compressed body as
// "Decompression failed: " with no reason.
NetworkError transportFailure(const QNetworkReply *reply);

// True for errors of the transport, false for the codes Qt gives HTTP-level
// statuses (4xx/5xx). Prefer failedInTransport, which also sees the status.
bool isTransportError(QNetworkReply::NetworkError error);

// True when the reply failed for a reason other than its HTTP status (no
// connection, timeout, connection lost, broken framing). A reply with an
// error status whose body arrived intact is not a transport failure.
bool failedInTransport(const QNetworkReply *reply);

} // namespace vantorel::http
