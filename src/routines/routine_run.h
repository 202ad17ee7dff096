#pragma once
// One execution of a routine, as stored.
#include "platform/store/record.h"
#include "routines/routine.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace vantorel {

class RoutineRun : public Record {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QDateTime startedAt READ startedAt CONSTANT)
    // A date, or undefined while the run is under way.
    Q_PROPERTY(QVariant finishedAt READ finishedAtValue NOTIFY finishedAtChanged)
    Q_PROPERTY(QString content READ content WRITE setContent NOTIFY contentChanged)
    // A text, or undefined unless the run failed.
    Q_PROPERTY(QVariant errorText READ errorTextValue NOTIFY errorTextChanged)
    Q_PROPERTY(vantorel::Routine *routine READ routine WRITE setRoutine NOTIFY routineChanged)
    Q_PROPERTY(bool succeeded READ succeeded NOTIFY succeededChanged)

public:
    enum Field { IdField, StartedAtField, FinishedAtField, ContentField, ErrorTextField, RoutineField };
    static const EntityDescriptor &entityDescriptor();

    // id = a new random UUID; empty content, no error, not finished, no routine.
    explicit RoutineRun(const QDateTime &startedAt);

    QUuid id() const { return uuid(IdField); }
    QDateTime startedAt() const { return dateTime(StartedAtField); }
    std::optional<QDateTime> finishedAt() const { return optionalDateTime(FinishedAtField); }
    QString content() const { return text(ContentField); }
    std::optional<QString> errorText() const { return optionalText(ErrorTextField); }
    Routine *routine() const { return static_cast<Routine *>(toOne(RoutineField)); }
    // Ended without error and with a reply. A run under way, or one that
    // ended with an empty reply, is neither a success nor a failure.
    bool succeeded() const { return !errorText() && !content().isEmpty(); }

    void setFinishedAt(const std::optional<QDateTime> &value)
    {
        setValue(FinishedAtField, value ? QVariant(*value) : QVariant());
    }
    void setContent(const QString &value) { setValue(ContentField, value); }
    void setErrorText(const std::optional<QString> &value)
    {
        setValue(ErrorTextField, value ? QVariant(*value) : QVariant());
    }
    void setRoutine(Routine *routine) { setValue(RoutineField, QVariant::fromValue<Record *>(routine)); }

    QVariant finishedAtValue() const { return value(FinishedAtField); }
    QVariant errorTextValue() const { return value(ErrorTextField); }

Q_SIGNALS:
    void finishedAtChanged();
    void contentChanged();
    void errorTextChanged();
    void routineChanged();
    void succeededChanged();

private:
    RoutineRun();
};

} // namespace vantorel
