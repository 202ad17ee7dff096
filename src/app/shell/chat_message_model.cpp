/*
 * Presents a list of chat messages as rows and renders each one to rich and plain text when a view
 * asks for it. A new list from the store goes through sync(), which turns the difference into row
 * removals and insertions. A change to one message's text goes through onContentChanged(), which
 * collects messages until flushContentChanges() announces them together. Both paths must drop the
 * one-entry render cache behind shownText(), or data() would return old text. Rows are weak
 * pointers, so one can be null until the next sync.
 */
#include "app/shell/chat_message_model.h"

#include "app/shell/inline_markdown.h"
#include "conversation/chat_message.h"
#include "conversation/chat_store.h"
#include "platform/text/terminal_text.h"

#include <algorithm>

namespace vantorel {
namespace {

// Qt lays out a line with no break opportunity in time that grows with the
// square of its length: a zero-width space goes after every this many
// characters of a run without white space (text only, never inside a tag or
// an entity).
constexpr qsizetype kLongestRun = 200;

// Copies the html character by character and counts the visible run: 450 letters without a space
// get a break after the 200th and the 400th.
QString withBreakOpportunities(const QString &html)
{
    QString out;
    out.reserve(html.size() + html.size() / kLongestRun);
    qsizetype run = 0;
    bool inTag = false;
    bool inEntity = false;
    for (const QChar c : html) {
        out += c;
        if (inTag) {
            inTag = c != QLatin1Char('>');
            continue;
        }
        // Characters of a tag neither count nor end the run, so 150 letters before a closing tag
        // and 50 after it still add up to 200.
        if (c == QLatin1Char('<')) {
            inTag = true;
            continue;
        }
        if (c == QLatin1Char('&'))
            inEntity = true;
        if (c.isSpace()) {
            run = 0;
        } else if (++run >= kLongestRun && !inEntity && !c.isHighSurrogate()) {
            out += QChar(0x200b);
            run = 0;
        }
        // The semicolon itself still counts as inside the entity, so a break that falls due within
        // one comes after the next character of the run.
        if (c == QLatin1Char(';'))
            inEntity = false;
    }
    return out;
}

// The part of a message that is shown, whole code points.
QString shownPart(const QString &content)
{
    if (content.size() <= ChatMessageModel::kShownCharacters)
        return content;
    // If the 20,000th unit is the first half of a surrogate pair, 19,999 are kept, so the pair is
    // not split.
    qsizetype end = ChatMessageModel::kShownCharacters;
    if (content.at(end - 1).isHighSurrogate())
        --end;
    return content.left(end);
}

QString notShown(const QString &content)
{
    // Content of 20,500 characters leaves 500 to name; when everything fits the result is empty,
    // which shownText() takes as no note.
    const qsizetype rest = content.size() - ChatMessageModel::kShownCharacters;
    return rest > 0
               ? QStringLiteral("\n\n[The rest of this reply, %L1 more characters, is too long to show.]").arg(rest)
               : QString();
}

} // namespace

ChatMessageModel::ChatMessageModel(QObject *parent)
    : QAbstractListModel(parent)
{
    m_flushTimer.setSingleShot(true);
    connect(&m_flushTimer, &QTimer::timeout, this, &ChatMessageModel::flushContentChanges);
}

ChatMessageModel::~ChatMessageModel() = default;

void ChatMessageModel::setChatStore(ChatStore *store)
{
    if (m_store == store)
        return;
    // Without this the former store would go on triggering sync() here.
    if (m_store)
        disconnect(m_store, nullptr, this, nullptr);
    m_store = store;
    if (store) {
        connect(store, &ChatStore::messagesChanged, this, [this] { sync(); });
        // With no store, sync() sees an empty list and removes every row, so the view does not go
        // on listing messages of a store that is gone.
        connect(store, &QObject::destroyed, this, [this] {
            m_store = nullptr;
            sync();
        });
    }
    // The rows are brought up to date before the signal, so whoever handles it already reads the
    // new store's messages.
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
    // A message can be deleted before the store publishes its new list; its row then answers with
    // empty values until sync() removes it.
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
        return shownText(message).html;
    case PlainTextRole:
        return shownText(message).plainText;
    case IsLastRole:
        return index.row() == m_messages.size() - 1;
    default:
        return {};
    }
}

// Returns a reference to the single cache entry, which the next call for another message
// overwrites, so take what you need at once. Bidi controls are removed before the cut, so the
// limit and the number in the note both refer to the cleaned text.
const RenderedMarkdown &ChatMessageModel::shownText(const ChatMessage *message) const
{
    if (m_renderedFor != message) {
        const QString content = withoutBidiControls(message->content());
        const RenderedMarkdown shown = renderInlineMarkdown(shownPart(content));
        // Break characters go into the html alone; the plain text stays free of them.
        m_rendered = {withBreakOpportunities(shown.html), shown.plainText};
        if (const QString note = notShown(content); !note.isEmpty()) {
            // The note is rendered apart from the content, so markup left open by the cut cannot
            // reach into it.
            m_rendered.html += withBreakOpportunities(inlineMarkdownToHtml(note));
            m_rendered.plainText += note;
        }
        m_renderedFor = message;
    }
    return m_rendered;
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
    connect(message, &ChatMessage::contentChanged, this, &ChatMessageModel::onContentChanged, Qt::UniqueConnection);
}

void ChatMessageModel::onContentChanged()
{
    if (auto *message = qobject_cast<ChatMessage *>(sender())) {
        m_changed.insert(message);
        // Dropped at once rather than at the flush, because a view may read the row in between and
        // must get the new text.
        if (message == m_renderedFor)
            m_renderedFor = nullptr;
    }
    if (m_flushTimer.isActive())
        return;
    // Before the first flush the clock is invalid and a full interval is assumed, so the first
    // change shows immediately. Later, with an interval of 48 ms and 20 ms gone, the timer is set
    // to 28 ms.
    const qint64 since = m_sinceFlush.isValid() ? m_sinceFlush.elapsed() : m_flushIntervalMs;
    if (since >= m_flushIntervalMs)
        flushContentChanges();
    else
        m_flushTimer.start(int(m_flushIntervalMs - since));
}

void ChatMessageModel::flushContentChanges()
{
    // Emptied before any signal goes out, so a change arriving while the views update lands in the
    // next batch. The pointers are only compared, never followed, so one whose message has left
    // the list just matches no row.
    const QSet<const ChatMessage *> changed = std::exchange(m_changed, {});
    QElapsedTimer cost;
    cost.start();
    for (qsizetype row = 0; row < m_messages.size(); ++row) {
        if (m_messages.at(row) && changed.contains(m_messages.at(row).data())) {
            const QModelIndex at = index(int(row));
            // The views bound to it lay the text out again before this returns.
            Q_EMIT dataChanged(at, at, {Qt::DisplayRole, TextRole, HtmlRole, PlainTextRole});
        }
    }
    // The next update waits at least three times what this one took: the
    // thread stays free for frames, input and signals most of the time.
    m_flushIntervalMs = std::clamp<qint64>(3 * cost.elapsed(), 16, 2000);
    // Counted from the end of the update. An update of 40 ms sets an interval of 120 ms, one of 2
    // ms the minimum of 16, and one of a second the maximum of 2000.
    m_sinceFlush.start();
}

// The store republishes the whole list; only the rows that differ between
// the common head and tail are removed and inserted.
void ChatMessageModel::sync()
{
    // Rows come and go: a new message may take a gone one's address.
    m_renderedFor = nullptr;
    const QList<ChatMessage *> next = m_store ? m_store->messages() : QList<ChatMessage *>();
    const ChatMessage *lastBefore = m_messages.isEmpty() ? nullptr : m_messages.constLast().data();
    const qsizetype oldCount = m_messages.size();
    const qsizetype newCount = next.size();

    // Going from A, B, C to A, X, C gives a head of 1 and a tail of 1, so one row is removed and
    // one inserted, both at row 1.
    qsizetype head = 0;
    while (head < oldCount && head < newCount && m_messages.at(head) == next.at(head))
        ++head;
    qsizetype tail = 0;
    // The tail may not reach into the head, or a row would be counted twice: A, A becoming A gives
    // head 1, tail 0 and one removal.
    while (tail < oldCount - head && tail < newCount - head &&
           m_messages.at(oldCount - 1 - tail) == next.at(newCount - 1 - tail))
        ++tail;

    const qsizetype removed = oldCount - head - tail;
    if (removed > 0) {
        beginRemoveRows({}, int(head), int(head + removed - 1));
        for (qsizetype i = head; i < head + removed; ++i) {
            // A message that left the list may live on and must not report changes here. One that
            // merely moved is connected again by track() below.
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

    // Compared after both row changes have ended, so the index built below refers to the final
    // rows.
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
