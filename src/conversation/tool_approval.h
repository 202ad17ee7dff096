#pragma once
// The one approval the user is being asked for, and the gate that every data
// tool call passes first.
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <memory>
#include <optional>

namespace vantorel {

class ToolPolicyStore;

struct PendingApproval {
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(QString toolName MEMBER toolName)
    Q_PROPERTY(QString message MEMBER message)
public:
    QUuid id;         // fresh for every request
    QString toolName; // the MCP tool name
    QString message;  // the question shown to the user

    friend bool operator==(const PendingApproval &, const PendingApproval &) = default;
};

// Holds at most one pending approval. Whoever shows it (the popover's banner,
// or a terminal prompt) watches `pending` or approvalRequested and answers
// with resolve().
class ToolApprovalCoordinator : public QObject {
    Q_OBJECT
    // The PendingApproval being asked, or null.
    Q_PROPERTY(QVariant pending READ pendingValue NOTIFY pendingChanged)
    Q_PROPERTY(bool hasPending READ hasPending NOTIFY pendingChanged)

public:
    explicit ToolApprovalCoordinator(QObject *parent = nullptr);
    // A call still waiting for an answer resumes with an error.
    ~ToolApprovalCoordinator() override;

    const std::optional<PendingApproval> &pending() const { return m_pending; }
    QVariant pendingValue() const;
    bool hasPending() const { return m_pending.has_value(); }

    // True when the user allowed the call. While another approval is pending
    // the request is refused at once (false), not queued. No time-out; throws
    // Error when the coordinator goes away before an answer.
    QCoro::Task<bool> requestApproval(QString toolName, QString message);
    // The user's answer to the pending approval; does nothing while idle.
    // The waiting call resumes inside this call.
    Q_INVOKABLE void resolve(bool approved);

Q_SIGNALS:
    void pendingChanged();
    // A request became pending: time to ask the user. An answer given from
    // inside a connected slot is honoured.
    void approvalRequested(const vantorel::PendingApproval &approval);

private:
    class Answer;

    std::optional<PendingApproval> m_pending;
    std::shared_ptr<std::optional<bool>> m_answer; // where resolve() writes
    std::coroutine_handle<> m_continuation;
};

// The gate: returns when the call may proceed, otherwise throws
// ToolPolicyError (blocked, or denied by the user or because another approval
// was pending).
QCoro::Task<> enforcePolicy(QString toolName, QString message, ToolPolicyStore &store,
                            ToolApprovalCoordinator &approvals);

} // namespace vantorel

Q_DECLARE_METATYPE(vantorel::PendingApproval)
