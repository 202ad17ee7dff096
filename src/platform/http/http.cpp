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
    // Qt reports 4xx/5xx statuses as content (201..299) or server (401..499)
    // errors, except 400 and 418, which become ProtocolInvalidOperationError.
    const int code = int(error);
    return !((code >= 201 && code <= 299) || (code >= 401 && code <= 499)
             || error == QNetworkReply::ProtocolInvalidOperationError);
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
[[noreturn]] void throwTransport(QNetworkReply *reply)
{
    throw NetworkError(reply->errorString());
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
