#pragma once
// The popover's chat list: the messages of a ChatStore's active thread, kept
// current row by row as turns are recorded, answers stream in and threads
// are switched or cleared.
#include "app/shell/inline_markdown.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <QtQml/qqmlregistration.h>

Q_MOC_INCLUDE("conversation/chat_store.h")

namespace vantorel {

class ChatMessage;
class ChatStore;

class ChatMessageModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A chat message model belongs to the popover")
    Q_PROPERTY(vantorel::ChatStore *chatStore READ chatStore WRITE setChatStore NOTIFY chatStoreChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles {
        RoleRole = Qt::UserRole + 1, // "user" or "assistant"
        TextRole,                    // the content as stored (markdown)
        HtmlRole,                    // the content as rich text
        PlainTextRole,               // the content as it reads, without markup
        IsLastRole,
    };
    Q_ENUM(Roles)

    explicit ChatMessageModel(QObject *parent = nullptr);
    ~ChatMessageModel() override;

    ChatStore *chatStore() const { return m_store; }
    void setChatStore(ChatStore *store);
    int count() const { return int(m_messages.size()); }

    // A reply shows this many characters at most; the rest is named, not laid out.
    static constexpr qsizetype kShownCharacters = 20'000;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

Q_SIGNALS:
    void chatStoreChanged();
    void countChanged();
    // The last row is now a different message (a turn was recorded, another
    // thread came in); not emitted while its text grows, nor when the list
    // becomes empty. The view scrolls to the end on it.
    void lastMessageChanged();

private:
    void sync();
    void onContentChanged();
    void flushContentChanges();
    void track(ChatMessage *message);
    const RenderedMarkdown &shownText(const ChatMessage *message) const;

    QPointer<ChatStore> m_store;
    QList<QPointer<ChatMessage>> m_messages;
    // A streamed answer changes faster than its bubble can be laid out: the
    // changes of one interval reach the view together, and the interval
    // grows with what the last update cost, so the main thread stays free.
    QSet<const ChatMessage *> m_changed;
    QTimer m_flushTimer;
    QElapsedTimer m_sinceFlush;
    qint64 m_flushIntervalMs = 16;
    // A bubble reads a message's html and then its plain text, and one parse
    // gives both: the last message rendered is kept until its content or
    // the rows change.
    mutable const ChatMessage *m_renderedFor = nullptr;
    mutable RenderedMarkdown m_rendered;
};

} // namespace vantorel
