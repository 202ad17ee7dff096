#pragma once
// Helpers shared by the test programs.
#include <QString>
#include <QTemporaryDir>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include <functional>

// A peer or tool the test needs is missing. Under scripts/test, which sets
// VANTOREL_TEST_REQUIRE_PEERS=1 and installs them all, that is a failure;
// run by hand elsewhere, a skip.
#define VANTOREL_REQUIRE_PEER(available, why)                                                                          \
    do {                                                                                                               \
        if (!(available)) {                                                                                            \
            if (qEnvironmentVariableIsSet("VANTOREL_TEST_REQUIRE_PEERS"))                                              \
                QFAIL(qPrintable(why));                                                                                \
            QSKIP(qPrintable(why));                                                                                    \
        }                                                                                                              \
    } while (false)

namespace vantorel::test {

// Runs a coroutine to completion under the event loop with a watchdog, and
// fails the test if the loop was blocked (a 10 ms ticker must keep ticking).
// Returns false when the watchdog fired.
bool runCoroutine(std::function<QCoro::Task<>()> body, int timeoutMs = 20'000);

// Collects every value of a reply stream and the error that ended it.
struct StreamResult {
    QStringList values;
    QString error; // description of the thrown vantorel::Error, empty when none
    bool failed = false;
};
QCoro::Task<StreamResult> collect(QCoro::AsyncGenerator<QString> stream);

// Counts the values and keeps only the last, as the chat does: for replies
// too long to keep every value of.
struct StreamTally {
    int count = 0;
    QString last;
    QString error;
    bool failed = false;
};
QCoro::Task<StreamTally> tally(QCoro::AsyncGenerator<QString> stream);

// Points XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR into a fresh temporary dir.
class IsolatedHome {
public:
    IsolatedHome();
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

} // namespace vantorel::test
