/*
 * Runs the browser step of a sign-in as a coroutine that waits for a single signal, finished(). A
 * matching callback URL, cancel(), a browser that exits badly and the time limit all emit it; the
 * first three leave their mark beforehand, and authenticate() reads those marks after waking to
 * choose between returning and throwing. The marks belong to the session, so one session serves
 * one wait at a time. The factories at the end create a fresh session for each sign-in.
 */
#include "platform/browserauth/browser_auth.h"

#include "platform/error.h"
#include "platform/instance/url_handover.h"

#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace vantorel {

BrowserAuthSession::BrowserAuthSession(std::chrono::milliseconds timeLimit, QObject *parent)
    : QObject(parent)
    , m_timeLimit(timeLimit)
{
}

BrowserAuthSession::~BrowserAuthSession() = default;

void BrowserAuthSession::cancel()
{
    // The flag is set before the signal, because the waiting coroutine may resume during the emit
    // and reads the flag then.
    m_cancelled = true;
    Q_EMIT finished();
}

void BrowserAuthSession::openBrowser(const QUrl &url)
{
    const QString address = url.toString(QUrl::FullyEncoded);
    QString program = qEnvironmentVariable("VANTOREL_BROWSER");
    if (program.isEmpty())
        program = QStringLiteral("xdg-open");
    // findExecutable looks a bare name up in PATH; the second test accepts a path to an executable
    // file.
    if (QStandardPaths::findExecutable(program).isEmpty() && !QFileInfo(program).isExecutable())
        throw Error(
            QStringLiteral("Could not open the browser: %1 was not found. Open %2 to sign in.").arg(program, address));
    // Not owned by the session: a browser that is still running when the
    // sign-in ends keeps running. Its failure to start ends the wait at once.
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments({address}); // the one argument; no shell is involved
    process->setStandardInputFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    // With this as the context object, Qt drops the connection when the session is destroyed, so a
    // browser that exits later cannot reach a dead session.
    QObject::connect(process, &QProcess::finished, this,
                     [this, program, address](int code, QProcess::ExitStatus status) {
                         // A normal exit with 0 only means the launcher did its work, so the wait
                         // for the callback goes on.
                         if (code == 0 && status == QProcess::NormalExit)
                             return;
                         m_browserFailure =
                             QStringLiteral("Could not open the browser (%1 %2). Open %3 to sign in.")
                                 .arg(program,
                                      status == QProcess::NormalExit ? QStringLiteral("exited with status %1").arg(code)
                                                                     : QStringLiteral("crashed"),
                                      address);
                         Q_EMIT finished();
                     });
    process->start();
    if (!process->waitForStarted(5000)) {
        // A process that did not start emits no finished(), so deleteLater would not run and it is
        // deleted here.
        delete process;
        throw Error(QStringLiteral("Could not open the browser with %1. Open %2 to sign in.").arg(program, address));
    }
}

QCoro::Task<QUrl> BrowserAuthSession::authenticate(QUrl authorizationUrl, QString callbackScheme)
{
    // Clears what an earlier run on this session left, or its outcome would be taken for this
    // one's.
    m_cancelled = false;
    m_browserFailure.clear();
    // The receiver listens before the browser opens, so that a quick callback finds it ready.
    UrlHandoverReceiver receiver;
    QString listenError;
    if (!receiver.start(&listenError))
        throw Error(QStringLiteral("Another sign-in is already waiting for the browser (%1).").arg(listenError));

    std::optional<QUrl> callback;
    // The first URL with the expected scheme wins; others are ignored and the wait continues. The
    // lambda refers to locals of the coroutine, and its connection ends when the receiver is
    // destroyed with them.
    QObject::connect(&receiver, &UrlHandoverReceiver::received, this, [&](const QUrl &url) {
        if (callback || url.scheme().compare(callbackScheme, Qt::CaseInsensitive) != 0)
            return;
        callback = url;
        Q_EMIT finished();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, this, &BrowserAuthSession::finished);

    openBrowser(authorizationUrl);
    limit.start(m_timeLimit);
    // A finished() emitted before this point would not be remembered, so nothing between opening
    // the browser and this wait may return to the event loop.
    co_await qCoro(this, &BrowserAuthSession::finished);
    receiver.stop();

    // The order ranks the outcomes: a callback that arrived wins even if a cancel or browser
    // failure was noted as well. With no mark set, the time limit ended the wait.
    if (callback)
        co_return *callback;
    if (m_cancelled)
        throw Error(QStringLiteral("Sign-in cancelled."));
    if (!m_browserFailure.isEmpty())
        throw Error(m_browserFailure);
    // The cast drops fractions: 90 seconds reads as 1 minute, while 30 seconds gives 0 and takes
    // the wording without a number.
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(m_timeLimit).count();
    throw Error(minutes >= 1
                    ? QStringLiteral("Sign-in timed out: the browser did not return to Vantorel within %1 minutes.")
                          .arg(minutes)
                    : QStringLiteral("Sign-in timed out: the browser did not return to Vantorel in time."));
}

namespace {

// A free function with by-value parameters keeps them in the coroutine's own frame; captures of a
// coroutine lambda would live only as long as the lambda object. The session lives in that frame
// too, and the QPointer turns null once it is destroyed.
QCoro::Task<QUrl> authenticateInFreshSession(QUrl url, QString scheme, std::chrono::milliseconds timeLimit,
                                             std::shared_ptr<QPointer<BrowserAuthSession>> current)
{
    auto session = std::make_unique<BrowserAuthSession>(timeLimit);
    *current = session.get();
    co_return co_await session->authenticate(std::move(url), std::move(scheme));
}

} // namespace

BrowserSignIn defaultBrowserSignIn(std::chrono::milliseconds timeLimit)
{
    // Both functions share this one pointer, also when they are copied, so cancel finds the
    // session that authenticate created. When no session exists, cancel does nothing.
    auto current = std::make_shared<QPointer<BrowserAuthSession>>();
    return {
        [current, timeLimit](QUrl url, QString scheme) {
            return authenticateInFreshSession(std::move(url), std::move(scheme), timeLimit, current);
        },
        [current] {
            if (*current)
                (*current)->cancel();
        },
    };
}

BrowserAuthenticator defaultBrowserAuthenticator()
{
    // This lambda can be a coroutine itself because it captures nothing.
    return [](QUrl url, QString scheme) -> QCoro::Task<QUrl> {
        auto session = std::make_unique<BrowserAuthSession>();
        co_return co_await session->authenticate(std::move(url), std::move(scheme));
    };
}

} // namespace vantorel
