/*
 * Lets a test decide when coroutines go on and what they deliver. Reads and reply streams stop at
 * a gate, and open() resumes them through its signal.
 */
#include "support/doubles.h"

#include "platform/error.h"

#include <qcoro/qcorosignal.h>

namespace vantorel::test {

QCoro::Task<> Gate::wait()
{
    if (!m_open)
        co_await qCoro(this, &Gate::opened);
}

void Gate::open()
{
    // Set before the signal, so a wait() begun while the signal is being delivered passes straight
    // through.
    m_open = true;
    Q_EMIT opened();
}

QCoro::Task<std::optional<QString>> GatedKeychain::read(QString key)
{
    // The answer is taken now; only its delivery waits.
    std::optional<QString> value = co_await m_memory.read(key);
    // This copy lives in the coroutine frame, so the count can still be raised if the keychain is
    // destroyed during the wait.
    const std::shared_ptr<int> count = answered;
    if (const QPointer<Gate> gate = m_gate)
        co_await gate->wait();
    ++*count;
    co_return value;
}

namespace {
ReplyStream scriptedStream(QStringList values, std::optional<QString> error, QPointer<Gate> gate,
                           std::function<void()> beforeValue)
{
    if (gate)
        co_await gate->wait();
    for (QString value : values) {
        if (beforeValue)
            beforeValue();
        co_yield value;
    }
    if (beforeValue)
        beforeValue();
    if (error)
        throw Error(*error);
}
} // namespace

ReplyStream ScriptedProvider::streamReply(const ReplyRequest &request) const
{
    prompts->append(request.prompt);
    earlier->append(request.earlier);
    return scriptedStream(values, error, gate, beforeValue);
}

} // namespace vantorel::test
