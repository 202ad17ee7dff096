#include "conversation/chat_store.h"

#include "platform/log/log.h"

#include <algorithm>

namespace vantorel {

ChatStore::ChatStore(const Clock &clock, QObject *parent)
    : QObject(parent)
    , m_clock(clock)
{
}

QList<QObject *> ChatStore::messageObjects() const
{
    QList<QObject *> out;
    out.reserve(m_messages.size());
    for (ChatMessage *message : m_messages)
        out.append(message);
    return out;
}

void ChatStore::setContext(Store *context)
{
    if (m_context == context)
        return;
    if (m_context)
        disconnect(m_context, nullptr, this, nullptr);
    m_context = context;
    if (context) {
        // The records go with their store: let go of them first.
        connect(context, &QObject::destroyed, this, [this] {
            setThread(nullptr);
            reloadMessages();
        });
    }
    // A thread of another store is no thread of this one.
    setThread(nullptr);
    reloadMessages();
    Q_EMIT contextChanged();
}

void ChatStore::saveQuietly()
{
    // Failures are swallowed: the changes stay pending for the next save.
    try {
        m_context->save();
    } catch (const StoreError &) {
    }
}

void ChatStore::switchThread(const QString &projectID)
{
    if (!m_context || projectID.isEmpty())
        return;
    if (m_activeProjectID != projectID) {
        m_activeProjectID = projectID;
        Q_EMIT activeProjectIDChanged();
    }
    ChatThread *found = nullptr;
    try {
        const auto threads =
            m_context->fetch<ChatThread>(FetchDescriptor().where(QStringLiteral("projectID"), projectID));
        if (!threads.isEmpty())
            found = threads.first();
    } catch (const StoreError &) {
        // Counts as finding none; the store merges a duplicate into the stored thread on save.
    }
    if (!found) {
        found = new ChatThread(projectID, m_clock.now());
        m_context->insert(found);
        saveQuietly();
        if (auto *survivor = static_cast<ChatThread *>(found->mergedInto()))
            found = survivor;
    }
    setThread(found);
    reloadMessages();
}

void ChatStore::setThread(ChatThread *thread)
{
    if (m_thread == thread)
        return;
    if (m_thread)
        disconnect(m_thread, nullptr, this, nullptr);
    m_thread = thread;
    m_stale = true;
    if (thread) {
        connect(thread, &Record::isDeletedChanged, this, &ChatStore::onThreadDeleted);
        // Turns recorded through another ChatStore on the same context show here too.
        connect(thread, &ChatThread::messagesChanged, this, &ChatStore::onThreadMessagesChanged);
    }
    Q_EMIT threadChanged();
}

void ChatStore::onThreadDeleted()
{
    if (!m_thread || !m_thread->isDeleted())
        return;
    // Merged into the stored thread of the same project: carry on with that one.
    // Deleted: let go of it; the next turn finds or creates the project's thread again.
    auto *survivor = static_cast<ChatThread *>(m_thread->mergedInto());
    setThread(survivor && !survivor->isDeleted() ? survivor : nullptr);
    reloadMessages();
}

void ChatStore::onThreadMessagesChanged()
{
    m_stale = true;
    if (!m_editing)
        reloadMessages();
}

void ChatStore::reloadMessages()
{
    if (!m_stale)
        return;
    m_stale = false;
    QList<ChatMessage *> sorted = m_thread ? m_thread->messages() : QList<ChatMessage *>();
    auto byCreation = [](const ChatMessage *a, const ChatMessage *b) {
        return a->createdAt().toMSecsSinceEpoch() < b->createdAt().toMSecsSinceEpoch();
    };
    // Equal times keep the stored order, in which a turn's question comes first.
    if (!std::is_sorted(sorted.cbegin(), sorted.cend(), byCreation))
        std::stable_sort(sorted.begin(), sorted.end(), byCreation);
    if (sorted == m_messages)
        return;
    m_messages = sorted;
    Q_EMIT messagesChanged();
}

ChatMessage *ChatStore::beginTurn(const QString &text)
{
    if (!m_context)
        return nullptr;
    if (!m_thread && m_activeProjectID)
        switchThread(*m_activeProjectID); // the thread was deleted by clearing the history
    if (!m_thread)
        return nullptr;
    m_editing = true;
    const QDateTime now = m_clock.now();
    auto *question = new ChatMessage(ChatMessage::Role::User, text, m_thread, now);
    auto *answer =
        new ChatMessage(ChatMessage::Role::Assistant, QString(), m_thread, now, ChatMessage::State::Streaming);
    m_context->insert(question);
    m_context->insert(answer);
    m_thread->setUpdatedAt(now);
    m_editing = false;
    saveQuietly();
    reloadMessages();
    return answer;
}

void ChatStore::setContent(ChatMessage *message, const QString &text)
{
    if (!message)
        return;
    message->setContent(text);
    if (m_context)
        saveQuietly();
    reloadMessages();
}

void ChatStore::clearThread()
{
    if (!m_context || !m_thread)
        return;
    const QString projectID = m_thread->projectID();
    m_editing = true;
    for (ChatMessage *message : m_thread->messages())
        m_context->remove(message);
    m_editing = false;
    saveQuietly();
    reloadMessages();
    logInfo(LogCategory::Chat, QStringLiteral("cleared thread for project %{public}s"), {projectID});
}

void ChatStore::clearAllHistory(Store &context)
{
    context.removeAll<ChatMessage>();
    context.removeAll<ChatThread>();
    context.save();
}

} // namespace vantorel
