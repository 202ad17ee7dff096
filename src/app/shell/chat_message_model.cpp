#include "app/shell/chat_message_model.h"

#include "app/shell/inline_markdown.h"
#include "conversation/chat_message.h"
#include "conversation/chat_store.h"

namespace vantorel {

ChatMessageModel::ChatMessageModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

ChatMessageModel::~ChatMessageModel() = default;

void ChatMessageModel::setChatStore(ChatStore *store)
{
    if (m_store == store)
        return;
    if (m_store)
        disconnect(m_store, nullptr, this, nullptr);
    m_store = store;
    if (store) {
        connect(store, &ChatStore::messagesChanged, this, [this] { sync(); });
        connect(store, &QObject::destroyed, this, [this] {
            m_store = nullptr;
            sync();
        });
    }
    sync();
    Q_EMIT chatStoreChanged();
}

int ChatMessageModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_messages.size());
}

QVariant ChatMessageModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const ChatMessage *message = m_messages.at(index.row());
    if (!message)
        return {};
    switch (role) {
    case RoleRole:
        return ChatMessage::rawValue(message->role());
    case Qt::DisplayRole:
    case TextRole:
        return message->content();
    case HtmlRole:
        return inlineMarkdownToHtml(message->content());
    case PlainTextRole:
        return inlineMarkdownToPlainText(message->content());
    case IsLastRole:
        return index.row() == m_messages.size() - 1;
    default:
        return {};
    }
}

QHash<int, QByteArray> ChatMessageModel::roleNames() const
{
    return {{RoleRole, "role"},
            {TextRole, "text"},
            {HtmlRole, "html"},
            {PlainTextRole, "plainText"},
            {IsLastRole, "isLast"}};
}

void ChatMessageModel::track(ChatMessage *message)
{
    connect(message, &ChatMessage::contentChanged, this, &ChatMessageModel::onContentChanged,
            Qt::UniqueConnection);
}

void ChatMessageModel::onContentChanged()
{
    auto *message = qobject_cast<ChatMessage *>(sender());
    for (qsizetype row = 0; message && row < m_messages.size(); ++row) {
        if (m_messages.at(row).data() == message) {
            const QModelIndex at = index(int(row));
            Q_EMIT dataChanged(at, at, {Qt::DisplayRole, TextRole, HtmlRole, PlainTextRole});
            return;
        }
    }
}

// The store republishes the whole list; only the rows that differ between
// the common head and tail are removed and inserted.
void ChatMessageModel::sync()
{
    const QList<ChatMessage *> next = m_store ? m_store->messages() : QList<ChatMessage *>();
    const ChatMessage *lastBefore = m_messages.isEmpty() ? nullptr : m_messages.constLast().data();
    const qsizetype oldCount = m_messages.size();
    const qsizetype newCount = next.size();

    qsizetype head = 0;
    while (head < oldCount && head < newCount && m_messages.at(head) == next.at(head))
        ++head;
    qsizetype tail = 0;
    while (tail < oldCount - head && tail < newCount - head &&
           m_messages.at(oldCount - 1 - tail) == next.at(newCount - 1 - tail))
        ++tail;

    const qsizetype removed = oldCount - head - tail;
    if (removed > 0) {
        beginRemoveRows({}, int(head), int(head + removed - 1));
        for (qsizetype i = head; i < head + removed; ++i) {
            if (m_messages.at(i))
                disconnect(m_messages.at(i), nullptr, this, nullptr);
        }
        m_messages.remove(head, removed);
        endRemoveRows();
    }
    const qsizetype inserted = newCount - head - tail;
    if (inserted > 0) {
        beginInsertRows({}, int(head), int(head + inserted - 1));
        for (qsizetype i = head; i < head + inserted; ++i) {
            m_messages.insert(i, next.at(i));
            track(next.at(i));
        }
        endInsertRows();
    }

    const ChatMessage *lastAfter = m_messages.isEmpty() ? nullptr : m_messages.constLast().data();
    if (lastAfter != lastBefore) {
        // The former last row, if still listed, is no longer last.
        qsizetype former = -1;
        for (qsizetype i = 0; lastBefore && i < m_messages.size(); ++i) {
            if (m_messages.at(i).data() == lastBefore)
                former = i;
        }
        if (former >= 0) {
            const QModelIndex at = index(int(former));
            Q_EMIT dataChanged(at, at, {IsLastRole});
        }
        if (lastAfter)
            Q_EMIT lastMessageChanged();
    }
    if (oldCount != newCount)
        Q_EMIT countChanged();
}

} // namespace vantorel
