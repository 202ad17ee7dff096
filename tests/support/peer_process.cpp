/*
 * Runs a Node server as a child process and talks to it over HTTP on loopback. start() must
 * succeed before the URL and request methods are of use, because they build on the port the child
 * prints. post() and get() block in a nested event loop, while followAuthorize() is a coroutine
 * and leaves the caller's loop running.
 */
#include "support/peer_process.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStandardPaths>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

namespace vantorel::test {

QString PeecPeer::directory() { return QStringLiteral(VANTOREL_SOURCE_DIR "/tests/peers/peec"); }

bool PeecPeer::available(QString *why)
{
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) {
        *why = QStringLiteral("node is not installed (scripts/test installs it)");
        return false;
    }
    if (!QFileInfo::exists(directory() + QStringLiteral("/node_modules/@modelcontextprotocol/sdk"))) {
        *why = QStringLiteral("the peer is not installed: run npm ci in tests/peers/peec (scripts/test does)");
        return false;
    }
    return true;
}

PeecPeer::~PeecPeer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.closeWriteChannel();
        m_process.terminate();
        // The child has five seconds to end after terminate(); kill() is for one that does not.
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }
}

bool PeecPeer::start(const QStringList &extraArguments)
{
    m_process.setWorkingDirectory(directory());
    // Keeps stderr out of the text read below, which has to begin with the LISTENING line.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(QStringLiteral("node"), QStringList{"server.js", "--port", "0", "--watch-stdin"} + extraArguments);
    if (!m_process.waitForStarted(10'000))
        return false;
    QByteArray output;
    // The line may arrive in pieces, so output is gathered up to a newline. The 20 seconds apply
    // to each wait, not to the sum; a timeout or an early exit ends the loop and the prefix check
    // decides.
    while (!output.contains('\n') && m_process.waitForReadyRead(20'000))
        output += m_process.readAllStandardOutput();
    if (!output.startsWith("LISTENING "))
        return false;
    // The prefix is ten characters long, so "LISTENING 43127" gives 43127. Text that is no number
    // gives 0, which counts as a failed start.
    m_port = output.mid(10).trimmed().toInt();
    return m_port > 0;
}

QUrl PeecPeer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path));
}

QUrl PeecPeer::mcpUrl() const { return url(QStringLiteral("/mcp")); }

namespace {
QByteArray waitFor(QNetworkReply *reply)
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(20'000, &loop, &QEventLoop::quit);
    // A finished reply has already sent its signal, so entering the loop would only wait out the
    // timer.
    if (!reply->isFinished())
        loop.exec();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}
} // namespace

QCoro::Task<QUrl> PeecPeer::followAuthorize(QUrl url, QString)
{
    static QNetworkAccessManager manager;
    QNetworkRequest request(url);
    // The redirect target itself is the result, so it must not be fetched. An answer without a
    // Location header yields an empty URL.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = manager.get(request);
    co_await qCoro(reply).waitForFinished();
    const QUrl location(QString::fromUtf8(reply->rawHeader("Location")));
    reply->deleteLater();
    co_return location;
}

QByteArray PeecPeer::post(const QString &path)
{
    static QNetworkAccessManager manager;
    QNetworkRequest request(url(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    return waitFor(manager.post(request, QByteArray("{}")));
}

QByteArray PeecPeer::get(const QString &path)
{
    static QNetworkAccessManager manager;
    return waitFor(manager.get(QNetworkRequest(url(path))));
}

} // namespace vantorel::test
