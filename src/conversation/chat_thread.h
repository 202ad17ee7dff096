#pragma once
// One conversation: the persistent chat thread of one Peec AI project.
#include "platform/store/record.h"

#include <QDateTime>
#include <QString>

namespace vantorel {

class ChatMessage;

class ChatThread : public Record {
    Q_OBJECT
    Q_PROPERTY(QString projectID READ projectID CONSTANT)
    Q_PROPERTY(QDateTime createdAt READ createdAt CONSTANT)
    Q_PROPERTY(QDateTime updatedAt READ updatedAt WRITE setUpdatedAt NOTIFY updatedAtChanged)
    // The thread's messages in stored order (not sorted).
    Q_PROPERTY(QList<QObject *> messages READ messageObjects NOTIFY messagesChanged)

public:
    enum Field { ProjectIDField, CreatedAtField, UpdatedAtField };
    static const EntityDescriptor &entityDescriptor();

    // createdAt and updatedAt are both the current time, read separately.
    ChatThread(const QString &projectID, const QDateTime &now);

    QString projectID() const { return text(ProjectIDField); }
    QDateTime createdAt() const { return dateTime(CreatedAtField); }
    QDateTime updatedAt() const { return dateTime(UpdatedAtField); }
    void setUpdatedAt(const QDateTime &value) { setValue(UpdatedAtField, value); }

    QList<ChatMessage *> messages() const;
    QList<QObject *> messageObjects() const;

Q_SIGNALS:
    void updatedAtChanged();
    void messagesChanged();

private:
    ChatThread();
};

} // namespace vantorel
