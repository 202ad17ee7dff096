#pragma once
// The browser step of a sign-in: open the authorization URL in the user's
// browser and wait for the "vantorel:" callback that the desktop entry hands
// over. Exactly one outcome: the callback URL, or a thrown Error (failure,
// time limit, or cancellation).
#include <QObject>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

namespace vantorel {

// The signature PeecOAuth uses, so tests can put a scripted browser in its place.
using BrowserAuthenticator = std::function<QCoro::Task<QUrl>(QUrl authorizationUrl, QString callbackScheme)>;

class BrowserAuthSession : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::minutes kDefaultTimeLimit{5};

    explicit BrowserAuthSession(std::chrono::milliseconds timeLimit = kDefaultTimeLimit, QObject *parent = nullptr);
    ~BrowserAuthSession() override;

    // Opens the browser (VANTOREL_BROWSER, given the URL as its one argument,
    // or xdg-open) and waits for the callback.
    QCoro::Task<QUrl> authenticate(QUrl authorizationUrl, QString callbackScheme);

    // Ends a waiting sign-in with "Sign-in cancelled.".
    void cancel();

Q_SIGNALS:
    void finished();

private:
    void openBrowser(const QUrl &url);
    std::chrono::milliseconds m_timeLimit;
    bool m_cancelled = false;
    QString m_browserFailure;
};

// Ends the browser wait of the sign-in that is running, if any.
using BrowserAuthCanceller = std::function<void()>;

// A browser step and the way to end its wait early.
struct BrowserSignIn {
    BrowserAuthenticator authenticate;
    BrowserAuthCanceller cancel;
};

// A BrowserAuthenticator over a fresh BrowserAuthSession.
BrowserAuthenticator defaultBrowserAuthenticator();
// The same, with a canceller that ends the session that waits.
BrowserSignIn defaultBrowserSignIn(std::chrono::milliseconds timeLimit = BrowserAuthSession::kDefaultTimeLimit);

} // namespace vantorel
