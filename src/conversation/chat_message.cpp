/*
 * Maps a chat message's role and state to the text they are stored as and back, and describes the
 * record's fields to the store. The public constructor writes the enums through rawValue(), and
 * the header's getters read them through the reverse functions, so both directions must agree on
 * the same words.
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

QString ChatMessage::rawValue(State state)
{
    // There is no default case, so compilers can warn when a new state is not handled here.
    switch (state) {
    case State::Complete:
        break;
    case State::Streaming:
        return QStringLiteral("streaming");
    case State::Failed:
        return QStringLiteral("failed");
    case State::Stopped:
        return QStringLiteral("stopped");
    case State::Empty:
        return QStringLiteral("empty");
    }
    return QStringLiteral("complete");
}

ChatMessage::State ChatMessage::stateFromRawValue(const QString &raw)
{
    // Complete is left out because it is the fallback: "stopped" matches the third entry, while
    // "complete" and an unknown word both fall through. A new state has to be added to this list,
    // or it reads back as complete.
    for (const State state : {State::Streaming, State::Failed, State::Stopped, State::Empty}) {
        if (raw == rawValue(state))
            return state;
    }
    return State::Complete;
}

const EntityDescriptor &ChatMessage::entityDescriptor()
{
    // The fields stand in the order of the Field enum: "thread" is the fifth entry and ThreadField
    // is 4.
    static const EntityDescriptor entity{
        "ChatMessage",
        {
            {"id", FieldType::Uuid},
            {"role", FieldType::Text},
            {"content", FieldType::Text},
            {"createdAt", FieldType::DateTime},
            {"thread", FieldType::ToOne, true, false, &ChatThread::entityDescriptor},
            {"state", FieldType::Text},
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

ChatMessage::ChatMessage(Role role, const QString &content, ChatThread *thread, const QDateTime &createdAt, State state)
    : ChatMessage()
{
    setValue(IdField, QUuid::createUuid());
    setValue(RoleField, rawValue(role));
    setValue(ContentField, content);
    setValue(CreatedAtField, createdAt);
    setValue(StateField, rawValue(state));
    // Comes last so that whoever hears of the thread's new message finds createdAt, which
    // ChatStore sorts by, already filled.
    setThread(thread);
}

} // namespace vantorel
