#include "platform/http/http.h"

#include "platform/error.h"

#include <QNetworkAccessManager>
#include <QThread>

#include <qcoro/qcoronetworkreply.h>

namespace vantorel::http {

QNetworkAccessManager &manager()
{
    static QNetworkAccessManager *instance = new QNetworkAccessManager;
    return *instance;
}

QNetworkRequest makeRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(kTransferTimeoutMs);
    return request;
}

QNetworkReply *post(const QNetworkRequest &request, const QByteArray &body)
{
    return manager().post(request, body);
}

int statusCode(const QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isTransportError(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::NoError)
        return false;
    // Content and protocol errors in 200..499 / 500..599 ranges carry an HTTP status.
    const int code = int(error);
    return !((code >= 201 && code <= 299) || (code >= 401 && code <= 499));
}

namespace {
[[noreturn]] void throwTransport(QNetworkReply *reply)
{
    throw NetworkError(reply->errorString());
}

bool failedInTransport(QNetworkReply *reply)
{
    return isTransportError(reply->error());
}
} // namespace

QCoro::AsyncGenerator<QByteArray> readLines(QNetworkReply *reply)
{
    // readAll into our own buffer and wait only when nothing is buffered:
    // waiting with half a line pending would spin without reaching the loop.
    QByteArray buffer;
    bool pendingCR = false;
    for (;;) {
        buffer += reply->readAll();
        qsizetype start = 0;
        for (qsizetype i = 0; i < buffer.size(); ++i) {
            const char c = buffer.at(i);
            if (c == '\n' && pendingCR && i == start) {
                // The LF of a CR LF pair split across reads.
                pendingCR = false;
                start = i + 1;
                continue;
            }
            pendingCR = false;
            if (c == '\n' || c == '\r') {
                QByteArray line = buffer.mid(start, i - start);
                if (c == '\r') {
                    if (i + 1 < buffer.size()) {
                        if (buffer.at(i + 1) == '\n')
                            ++i;
                    } else {
                        pendingCR = true;
                    }
                }
                start = i + 1;
                co_yield std::move(line);
            }
        }
        buffer.remove(0, start);
        if (reply->isFinished() && reply->bytesAvailable() == 0) {
            if (failedInTransport(reply))
                throwTransport(reply);
            if (!buffer.isEmpty()) {
                QByteArray last = std::move(buffer);
                co_yield std::move(last);
            }
            co_return;
        }
        if (reply->bytesAvailable() == 0)
            co_await qCoro(reply).waitForReadyRead(std::chrono::milliseconds(kTransferTimeoutMs + 5000));
    }
}

QCoro::Task<QByteArray> readAll(QNetworkReply *reply)
{
    if (!reply->isFinished())
        co_await qCoro(reply).waitForFinished(std::chrono::milliseconds(kTransferTimeoutMs + 5000));
    if (failedInTransport(reply))
        throwTransport(reply);
    co_return reply->readAll();
}

} // namespace vantorel::http
