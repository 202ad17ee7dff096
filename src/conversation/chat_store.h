#pragma once
// The active chat thread of one popover: switching between project threads,
// recording turns and clearing. Confined to the main thread; never reports
// errors to its caller except clearAllHistory.
#include "conversation/chat_message.h"
#include "conversation/chat_thread.h"
#include "platform/clock.h"
#include "platform/store/store.h"

#include <QObject>
#include <QPointer>

#include <optional>

namespace vantorel {

class ChatStore : public QObject {
    Q_OBJECT
    // The active thread's messages, oldest first.
    Q_PROPERTY(QList<QObject *> messages READ messageObjects NOTIFY messagesChanged)
    // The project last switched to; "" while none.
    Q_PROPERTY(QString activeProjectID READ activeProjectIDText NOTIFY activeProjectIDChanged)
    Q_PROPERTY(vantorel::Store *context READ context WRITE setContext NOTIFY contextChanged)
    Q_PROPERTY(vantorel::ChatThread *thread READ thread NOTIFY threadChanged)

public:
    // `clock` stamps new threads and messages; it must outlive the store.
    explicit ChatStore(const Clock &clock = Clock::system(), QObject *parent = nullptr);

    const QList<ChatMessage *> &messages() const { return m_messages; }
    QList<QObject *> messageObjects() const;
    const std::optional<QString> &activeProjectID() const { return m_activeProjectID; }
    QString activeProjectIDText() const { return m_activeProjectID.value_or(QString()); }
    Store *context() const { return m_context; }
    void setContext(Store *context);
    ChatThread *thread() const { return m_thread; }

    // Makes the thread of the project active, creating it if needed. Does
    // nothing without a context or for an empty identifier.
    Q_INVOKABLE void switchThread(const QString &projectID);
    // Publishes the active thread's messages sorted by createdAt.
    Q_INVOKABLE void reloadMessages();
    // Records the user's text and an empty, streaming answer; returns the answer, or
    // null without a context or an active thread.
    Q_INVOKABLE vantorel::ChatMessage *beginTurn(const QString &text);
    // Replaces a message's text, saves and republishes.
    Q_INVOKABLE void setContent(vantorel::ChatMessage *message, const QString &text);
    // Deletes the active thread's messages; the thread remains.
    Q_INVOKABLE void clearThread();

    // Deletes every message and every thread, then saves. Throws StoreError.
    // Every ChatStore on that context lets go of its thread.
    static void clearAllHistory(Store &context);

Q_SIGNALS:
    void messagesChanged();
    void activeProjectIDChanged();
    void contextChanged();
    void threadChanged();

private:
    void setThread(ChatThread *thread);
    void onThreadDeleted();
    void onThreadMessagesChanged();
    void saveQuietly();

    const Clock &m_clock;
    QPointer<Store> m_context;
    QPointer<ChatThread> m_thread;
    QList<ChatMessage *> m_messages;
    std::optional<QString> m_activeProjectID;
    bool m_editing = false; // our own edits republish once, at their end
    // The published list stays right until the thread's membership changes:
    // createdAt never changes, so a new text cannot reorder it.
    bool m_stale = true;
};

} // namespace vantorel
