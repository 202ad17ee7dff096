/*
 * Drives coroutines from synchronous tests, drains string streams into plain results, and
 * redirects the XDG folders. runCoroutine spins a local event loop until the body finishes or a
 * watchdog fires, then judges from a tick count whether the loop stayed responsive. collect and
 * tally turn a thrown Error into fields, so a test can check the values that came before it.
 */
#include "support/test_support.h"

#include "platform/error.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

namespace vantorel::test {

bool runCoroutine(std::function<QCoro::Task<>()> body, int timeoutMs)
{
    QEventLoop loop;
    bool done = false;
    int ticks = 0;
    QTimer ticker;
    // A free loop gives about 100 ticks a second; after 1000 ms, fewer than 10 fail the run.
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start();
    QElapsedTimer elapsed;
    elapsed.start();

    auto runner = [&]() -> QCoro::Task<> {
        // Moved into the coroutine frame so that the callable and its captures outlive each
        // suspension of the body.
        auto callable = std::move(body);
        co_await callable();
        done = true;
        loop.quit();
    };
    // Started from inside the loop, because a body that finishes at once would otherwise call
    // quit() before exec() and have no effect.
    QTimer::singleShot(0, &loop, [&] { runner(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, &loop, &QEventLoop::quit);
    watchdog.start(timeoutMs);
    loop.exec();
    if (!done) {
        qWarning("coroutine did not finish within %d ms", timeoutMs);
        return false;
    }
    // A run of more than 200 ms with almost no ticks means the loop was blocked.
    if (elapsed.elapsed() > 200 && ticks < elapsed.elapsed() / 100) {
        qWarning("event loop was blocked: %d ticks in %lld ms", ticks, elapsed.elapsed());
        return false;
    }
    return true;
}

QCoro::Task<StreamResult> collect(QCoro::AsyncGenerator<QString> stream)
{
    StreamResult result;
    try {
        // Both the first fetch and each advance can throw, so the whole loop sits inside the try.
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it)
            result.values.append(*it);
    } catch (const Error &error) {
        result.failed = true;
        result.error = error.description();
    }
    co_return result;
}

QCoro::Task<StreamTally> tally(QCoro::AsyncGenerator<QString> stream)
{
    StreamTally result;
    try {
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it) {
            ++result.count;
            result.last = *it;
        }
    } catch (const Error &error) {
        result.failed = true;
        result.error = error.description();
    }
    co_return result;
}

// Changes the environment of the whole process, so create it before the code under test reads
// these variables. They stay set after the object and its folder are gone.
IsolatedHome::IsolatedHome()
{
    const QString root = m_dir.path();
    for (const char *sub : {"config", "data", "runtime"})
        QDir(root).mkpath(QLatin1String(sub));
    // The XDG rules want the runtime folder open to its owner only.
    QFile::setPermissions(root + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/data")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", (root + QStringLiteral("/runtime")).toUtf8());
}

} // namespace vantorel::test
