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
    Q_PROPERTY(vantorel::ChatThread *thread READ thread WRITE setThread NOTIFY threadChanged)

public:
    // Stored by raw value: "user", "assistant".
    enum class Role { User, Assistant };
    Q_ENUM(Role)
    static QString rawValue(Role role);
    // An unrecognised raw value gives none.
    static std::optional<Role> roleFromRawValue(const QString &raw);

    enum Field { IdField, RoleField, ContentField, CreatedAtField, ThreadField };
    static const EntityDescriptor &entityDescriptor();

    // Sets id, role, content, createdAt, then thread, which adds the message
    // to the thread's messages (and to the thread's store, if it has one).
    ChatMessage(Role role, const QString &content, ChatThread *thread, const QDateTime &createdAt);

    QUuid id() const { return uuid(IdField); }
    // A stored raw value that is not recognised reads as the first case.
    Role role() const { return roleFromRawValue(text(RoleField)).value_or(Role::User); }
    QString content() const { return text(ContentField); }
    void setContent(const QString &value) { setValue(ContentField, value); }
    QDateTime createdAt() const { return dateTime(CreatedAtField); }
    ChatThread *thread() const { return static_cast<ChatThread *>(toOne(ThreadField)); }
    void setThread(ChatThread *thread) { setValue(ThreadField, QVariant::fromValue<Record *>(thread)); }

Q_SIGNALS:
    void contentChanged();
    void threadChanged();

private:
    ChatMessage();
};

} // namespace vantorel
