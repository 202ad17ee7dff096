/*
 * Describes a thread to the record store and reads its messages through a to-many relation, the
 * reverse of each message's own thread field.
 */
#include "conversation/chat_thread.h"

#include "conversation/chat_message.h"

namespace vantorel {

const EntityDescriptor &ChatThread::entityDescriptor()
{
    static const EntityDescriptor entity{
        "ChatThread",
        {
            {"projectID", FieldType::Text, false, true},
            {"createdAt", FieldType::DateTime},
            {"updatedAt", FieldType::DateTime},
        },
        {{"messages", &ChatMessage::entityDescriptor, ChatMessage::ThreadField}},
        [] { return static_cast<Record *>(new ChatThread()); },
    };
    return entity;
}

ChatThread::ChatThread()
    : Record(entityDescriptor())
{
}

ChatThread::ChatThread(const QString &projectID, const QDateTime &now)
    : ChatThread()
{
    // Both times take the same now, so they are equal until setUpdatedAt() is called.
    setValue(ProjectIDField, projectID);
    setValue(CreatedAtField, now);
    setValue(UpdatedAtField, now);
}

// 0 is the position of "messages" in the descriptor's relation list; putting another relation
// before it would shift the index here and in messageObjects().
QList<ChatMessage *> ChatThread::messages() const { return cast<ChatMessage>(toMany(0)); }

QList<QObject *> ChatThread::messageObjects() const { return cast<QObject>(toMany(0)); }

} // namespace vantorel
