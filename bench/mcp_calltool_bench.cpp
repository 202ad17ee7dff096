// 200 sequential callTool round trips against the MCP test peer, beside the
// same calls made by the SDK's own TypeScript client. Prints median latencies.
#include "peec/peec_mcp.h"
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"
#include "platform/settings/settings.h"
#include "support/peer_process.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>

#include <qcoro/qcoronetworkreply.h>

#include <algorithm>
#include <cstdio>

using namespace vantorel;

namespace {
QCoro::Task<> measure(PeecOAuth &oauth, PeecMCP &mcp, int count, QList<double> *times, QString *failure)
{
    co_await oauth.connectAndWait();
    if (!oauth.isConnected()) {
        *failure = oauth.lastErrorText();
        co_return;
    }
    QJsonObject arguments;
    arguments.insert(QStringLiteral("include_inactive"), false);
    try {
        co_await mcp.callTool(QStringLiteral("list_projects"), arguments); // handshake outside the timing
        for (int i = 0; i < count; ++i) {
            QElapsedTimer timer;
            timer.start();
            co_await mcp.callTool(QStringLiteral("list_projects"), arguments);
            times->append(timer.nsecsElapsed() / 1e6);
        }
    } catch (const Error &error) {
        *failure = error.description();
    }
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    QString why;
    if (!test::PeecPeer::available(&why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    test::PeecPeer peer;
    if (!peer.start()) {
        std::fprintf(stderr, "the peer did not start\n");
        return 1;
    }
    Keychain keychain(std::make_unique<MemoryKeychain>());
    QTemporaryDir dir;
    Settings settings(dir.filePath(QStringLiteral("settings.conf")));
    PeecOAuth oauth(settings, keychain, Clock::system(), peer.mcpUrl(), test::PeecPeer::followAuthorize);
    PeecMCP mcp([&oauth] { return oauth.validAccessToken(); }, peer.mcpUrl());

    QList<double> times;
    QString failure;
    test::runCoroutine([&] { return measure(oauth, mcp, count, &times, &failure); }, 600'000);
    if (!failure.isEmpty() || times.isEmpty()) {
        std::fprintf(stderr, "failed: %s\n", qPrintable(failure));
        return 1;
    }
    std::sort(times.begin(), times.end());
    std::printf("vantorel PeecMCP callTool: %d calls, median %.3f ms\n", count, times.at(times.size() / 2));

    QProcess node;
    node.setWorkingDirectory(test::PeecPeer::directory());
    node.start(QStringLiteral("node"), {"client-bench.mjs", peer.mcpUrl().toString(), QString::number(count)});
    node.write(QCoro::waitFor(keychain.keychainRead(CredentialKey::PeecAccessToken))
                   .value_or(QString())
                   .toUtf8()); // never on the command line
    node.closeWriteChannel();
    node.waitForFinished(600'000);
    const QByteArray output = node.readAllStandardOutput().trimmed();
    if (output.startsWith("median_ms "))
        std::printf("SDK TypeScript client callTool: %d calls, median %s ms\n", count, output.mid(10).constData());
    else
        std::printf("SDK TypeScript client failed: %s\n", node.readAllStandardError().constData());
    return 0;
}
