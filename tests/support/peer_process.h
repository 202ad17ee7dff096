#pragma once
// The Node test peer of tests/peers/peec (MCP + OAuth on loopback), started
// for one test and stopped with it.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

namespace vantorel::test {

class PeecPeer {
public:
    // The folder of the peer, with its installed node_modules.
    static QString directory();
    // False (with a reason) when node or the installed peer is missing.
    static bool available(QString *why);

    // A browser for in-process sign-ins: follows the authorization redirect
    // and returns the callback URL, as tests/peers/peec/browser.sh does.
    static QCoro::Task<QUrl> followAuthorize(QUrl url, QString callbackScheme);

    PeecPeer() = default;
    ~PeecPeer();
    bool start(const QStringList &extraArguments = {});
    QUrl mcpUrl() const;
    QUrl url(const QString &path) const;
    // A test endpoint: POST or GET, returns the body (empty on failure).
    QByteArray post(const QString &path);
    QByteArray get(const QString &path);

private:
    QProcess m_process;
    int m_port = 0;
};

} // namespace vantorel::test
