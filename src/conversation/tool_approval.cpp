#include "conversation/tool_approval.h"

#include "conversation/tool_policy.h"

#include "platform/error.h"

#include <QPointer>

namespace vantorel {

// Suspends the requester until resolve() has written the answer; does not
// suspend at all when the answer was given while the request was announced.
class ToolApprovalCoordinator::Answer {
public:
    Answer(ToolApprovalCoordinator *owner, std::shared_ptr<std::optional<bool>> answer)
        : m_owner(owner)
        , m_answer(std::move(answer))
    {
    }
    bool await_ready() const noexcept { return m_answer->has_value() || !m_owner; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { m_owner->m_continuation = handle; }
    bool await_resume() const
    {
        if (m_answer->has_value())
            return **m_answer;
        throw Error(QStringLiteral("The approval was withdrawn before an answer."));
    }

private:
    QPointer<ToolApprovalCoordinator> m_owner;
    std::shared_ptr<std::optional<bool>> m_answer;
};

ToolApprovalCoordinator::ToolApprovalCoordinator(QObject *parent)
    : QObject(parent)
{
}

ToolApprovalCoordinator::~ToolApprovalCoordinator()
{
    // Left without an answer, the waiting call throws.
    const std::coroutine_handle<> continuation = std::exchange(m_continuation, nullptr);
    if (continuation)
        continuation.resume();
}

QVariant ToolApprovalCoordinator::pendingValue() const
{
    return m_pending ? QVariant::fromValue(*m_pending) : QVariant();
}

QCoro::Task<bool> ToolApprovalCoordinator::requestApproval(QString toolName, QString message)
{
    // The check and the claim happen with no suspension between them, so two
    // requests can never both become pending.
    if (m_pending)
        co_return false;
    auto answer = std::make_shared<std::optional<bool>>();
    m_answer = answer;
    m_pending = PendingApproval{QUuid::createUuid(), std::move(toolName), std::move(message)};
    const PendingApproval request = *m_pending;
    Q_EMIT pendingChanged();
    Q_EMIT approvalRequested(request);
    const bool approved = co_await Answer(this, answer);
    co_return approved;
}

void ToolApprovalCoordinator::resolve(bool approved)
{
    if (!m_pending)
        return;
    const std::coroutine_handle<> continuation = std::exchange(m_continuation, nullptr);
    const auto answer = std::exchange(m_answer, nullptr);
    m_pending.reset();
    *answer = approved;
    Q_EMIT pendingChanged();
    if (continuation)
        continuation.resume();
}

QCoro::Task<> enforcePolicy(QString toolName, QString message, ToolPolicyStore &store,
                            ToolApprovalCoordinator &approvals)
{
    co_await store.learnDefault(toolName);
    switch (store.policyForName(toolName)) {
    case ToolPolicy::allow:
        co_return;
    case ToolPolicy::block:
        throw ToolPolicyError::blocked(toolName);
    case ToolPolicy::ask:
        break;
    }
    // Not awaited inside the condition: g++ 12 frees this frame early when a
    // Task temporary is awaited in an if condition.
    const bool approved = co_await approvals.requestApproval(toolName, std::move(message));
    if (!approved)
        throw ToolPolicyError::denied(toolName);
}

} // namespace vantorel
