/*
 * Turns a message's role into its stored text and back, and describes the message's fields to the
 * record store. The private constructor, also used by the descriptor's factory, sets no field; the
 * public one delegates to it and then fills in all five.
 */
#include "conversation/chat_message.h"


namespace vantorel {

QString ChatMessage::rawValue(Role role)
{
    return role == Role::Assistant ? QStringLiteral("assistant") : QStringLiteral("user");
}

std::optional<ChatMessage::Role> ChatMessage::roleFromRawValue(const QString &raw)
{
    if (raw == QLatin1String("user"))
        return Role::User;
    if (raw == QLatin1String("assistant"))
        return Role::Assistant;
    return std::nullopt;
}

const EntityDescriptor &ChatMessage::entityDescriptor()
{
    // The thread's descriptor is passed as a function and not called here, because that descriptor
    // refers back to this one.
    static const EntityDescriptor entity{
        "ChatMessage",
        {
            {"id", FieldType::Uuid},
            {"role", FieldType::Text},
            {"content", FieldType::Text},
            {"createdAt", FieldType::DateTime},
            {"thread", FieldType::ToOne, true, false, &ChatThread::entityDescriptor},
        },
        {},
        [] { return static_cast<Record *>(new ChatMessage()); },
    };
    return entity;
}

ChatMessage::ChatMessage()
    : Record(entityDescriptor())
{
}

ChatMessage::ChatMessage(Role role, const QString &content, ChatThread *thread, const QDateTime &createdAt)
    : ChatMessage()
{
    setValue(IdField, QUuid::createUuid());
    setValue(RoleField, rawValue(role));
    setValue(ContentField, content);
    setValue(CreatedAtField, createdAt);
    // Linked last, so slots reacting to the thread's change find the other fields set.
    setThread(thread);
}

} // namespace vantorel
