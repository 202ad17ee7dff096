#include "platform/http/http.h"

#include "platform/error.h"
#include "platform/http/event_stream.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QThread>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <utility>

namespace vantorel::http {

QNetworkAccessManager &manager()
{
    static QNetworkAccessManager *instance = new QNetworkAccessManager;
    return *instance;
}

void ReplyDeleter::operator()(QNetworkReply *reply) const
{
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
}

QNetworkRequest makeRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    // Requests carry keys, tokens and codes: a 3xx is an answer, never a hop
    // that would send them elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

QNetworkReply *post(const QNetworkRequest &request, const QByteArray &body) { return manager().post(request, body); }

int statusCode(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

NetworkError transportFailure(const QNetworkReply *reply)
{
    // Nothing of ours aborts a reply that is still read: a cancel is the timeout.
    if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError)
        return NetworkError(
            QStringLiteral("The server sent nothing for %1 seconds. Check the connection and try again.")
                .arg(kTransferTimeoutMs / 1000));
    if (reply->errorString().startsWith(QLatin1String("Decompression failed")))
        return NetworkError(QStringLiteral("The server's compressed answer is damaged and could not be unpacked. Try "
                                           "again; if it keeps happening, the server is at fault."));
    return NetworkError(reply->errorString());
}

bool isBusyStatus(int status)
{
    switch (status) {
    case 408:
    case 409:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
        return true;
    default:
        return false;
    }
}

std::chrono::milliseconds busyRetryDelay(const QNetworkReply *reply, int retry)
{
    constexpr qint64 kLongestMs = 10'000;
    bool ok = false;
    const double ms = reply->rawHeader("retry-after-ms").trimmed().toDouble(&ok);
    if (ok && ms >= 0 && ms <= kLongestMs)
        return std::chrono::milliseconds(qint64(ms));
    // Seconds only: a date would need a trustworthy clock on both sides.
    const double seconds = reply->rawHeader("retry-after").trimmed().toDouble(&ok);
    if (ok && seconds >= 0 && seconds * 1000 <= kLongestMs)
        return std::chrono::milliseconds(qint64(seconds * 1000));
    return std::chrono::milliseconds(retry <= 1 ? 500 : 1000);
}

bool isTransportError(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::NoError)
        return false;
    // Qt reports 4xx/5xx statuses as content (201..299) or server (401..499)
    // errors, except 400 and 418, which become ProtocolInvalidOperationError.
    const int code = int(error);
    return !((code >= 201 && code <= 299) || (code >= 401 && code <= 499) ||
             error == QNetworkReply::ProtocolInvalidOperationError);
}

bool failedInTransport(const QNetworkReply *reply)
{
    const QNetworkReply::NetworkError error = reply->error();
    if (error == QNetworkReply::NoError)
        return false;
    const int status = statusCode(reply);
    if (status == 0 || (status >= 200 && status <= 299))
        return true;
    // An error status: Qt's error code only restates it (including the
    // "unknown protocol" it gives for unexpected 1xx/3xx statuses), unless the
    // connection itself broke while the body was being read.
    return int(error) < 100 || error == QNetworkReply::ProtocolFailure;
}

namespace {

// A "data" field of an event stream, the only line that counts against the
// idle limit: "data" or "data:…", after the BOM that may open the stream.
bool isDataLine(QByteArrayView line, bool firstLine)
{
    if (firstLine && line.startsWith("\xEF\xBB\xBF"))
        line = line.sliced(3);
    return line == "data" || line.startsWith("data:");
}

} // namespace

QCoro::Task<QByteArray> readAll(QNetworkReply *reply, StreamLimits limits)
{
    // The transfer timeout restarts with every byte, so a trickling body needs
    // its own bounds: its total size and its total time. An event stream is
    // also silent while only comments come: the idle limit counts data lines.
    QElapsedTimer clock;
    clock.start();
    QByteArray body;
    std::optional<bool> eventStream; // known once the headers are in
    LineSplitter lines(limits.maxBodyBytes);
    bool firstLine = true;
    qint64 lastDataAt = 0;
    for (;;) {
        if (!eventStream && (reply->bytesAvailable() > 0 || reply->isFinished()))
            eventStream = isEventStreamType(reply->rawHeader("Content-Type"));
        if (const qint64 available = reply->bytesAvailable(); available > 0) {
            const QByteArray bytes = reply->read(std::min(available, limits.maxBodyBytes - body.size() + 1));
            body += bytes;
            if (body.size() > limits.maxBodyBytes)
                throw StreamError::bodyTooLarge(limits.maxBodyBytes);
            if (*eventStream) {
                lines.feed(bytes);
                while (const auto line = lines.next()) {
                    if (isDataLine(*line, std::exchange(firstLine, false)))
                        lastDataAt = clock.elapsed();
                }
            }
            continue;
        }
        if (reply->isFinished())
            break;
        const qint64 now = clock.elapsed();
        const qint64 left = limits.maxAnswerDuration.count() - now;
        if (left <= 0)
            throw StreamError::tooSlow(limits.maxAnswerDuration);
        qint64 wait = left;
        if (eventStream && *eventStream) {
            const qint64 idleLeft = lastDataAt + limits.maxIdle.count() - now;
            if (idleLeft <= 0)
                throw StreamError::idle(limits.maxIdle);
            wait = std::min(wait, idleLeft);
        }
        // Qt shows nothing of a 401 or 407 answer until all of it is in, however long it is.
        if (statusCode(reply) == 0) {
            const qint64 headLeft = limits.maxHeaderWait.count() - now;
            if (headLeft <= 0)
                throw StreamError::noAnswer(limits.maxHeaderWait);
            wait = std::min(wait, headLeft);
        }
        co_await qCoro(reply).waitForReadyRead(std::chrono::milliseconds(wait));
    }
    if (failedInTransport(reply))
        throw transportFailure(reply);
    co_return body;
}

} // namespace vantorel::http
