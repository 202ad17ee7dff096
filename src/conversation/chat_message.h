#pragma once
// One chat message, owned by its thread.
#include "conversation/chat_thread.h"
#include "platform/store/record.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace vantorel {

class ChatMessage : public Record {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(vantorel::ChatMessage::Role role READ role CONSTANT)
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY contentChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt CONSTANT)
    Q_PROPERTY(vantorel::ChatMessage::State state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(vantorel::ChatThread *thread READ thread WRITE setThread NOTIFY threadChanged)

public:
    // Stored by raw value: "user", "assistant".
    enum class Role { User, Assistant };
    Q_ENUM(Role)
    static QString rawValue(Role role);
    // An unrecognised raw value gives none.
    static std::optional<Role> roleFromRawValue(const QString &raw);

    // How an answer ended, stored by raw value ("complete", ...). Questions
    // are complete; an answer is streaming until its turn ends, and stays so
    // when the program ended first. Only complete answers are replayed.
    enum class State { Complete, Streaming, Failed, Stopped, Empty };
    Q_ENUM(State)
    static QString rawValue(State state);
    // An unrecognised raw value reads as complete.
    static State stateFromRawValue(const QString &raw);

    enum Field { IdField, RoleField, ContentField, CreatedAtField, ThreadField, StateField };
    static const EntityDescriptor &entityDescriptor();

    // Sets id, role, content, createdAt, state, then thread, which adds the
    // message to the thread's messages (and to the thread's store, if it has one).
    ChatMessage(Role role, const QString &content, ChatThread *thread, const QDateTime &createdAt,
                State state = State::Complete);

    QUuid id() const { return uuid(IdField); }
    // A stored raw value that is not recognised reads as the first case.
    Role role() const { return roleFromRawValue(text(RoleField)).value_or(Role::User); }
    QString content() const { return text(ContentField); }
    void setContent(const QString &value) { setValue(ContentField, value); }
    QDateTime createdAt() const { return dateTime(CreatedAtField); }
    ChatThread *thread() const { return static_cast<ChatThread *>(toOne(ThreadField)); }
    void setThread(ChatThread *thread) { setValue(ThreadField, QVariant::fromValue<Record *>(thread)); }
    State state() const { return stateFromRawValue(text(StateField)); }
    void setState(State value) { setValue(StateField, rawValue(value)); }

Q_SIGNALS:
    void contentChanged();
    void threadChanged();
    void stateChanged();

private:
    ChatMessage();
};

} // namespace vantorel
