#include "routines/routine.h"

#include "platform/clock.h"
#include "routines/routine_run.h"

namespace vantorel {

const EntityDescriptor &Routine::entityDescriptor()
{
    static const EntityDescriptor entity{
        "Routine",
        {
            {"id", FieldType::Uuid, false, true},
            {"name", FieldType::Text},
            {"cadenceRaw", FieldType::Text},
            {"hour", FieldType::Integer},
            {"minute", FieldType::Integer},
            {"weekday", FieldType::Integer},
            {"presetRaw", FieldType::Text},
            {"customPrompt", FieldType::Text},
            {"projectID", FieldType::Text},
            {"isEnabled", FieldType::Boolean},
            {"lastRunAt", FieldType::DateTime, true},
            {"createdAt", FieldType::DateTime},
        },
        {{"runs", &RoutineRun::entityDescriptor, RoutineRun::RoutineField}},
        [] { return static_cast<Record *>(new Routine()); },
    };
    return entity;
}

Routine::Routine()
    : Record(entityDescriptor())
{
}

Routine::Routine(const QString &name, const QString &cadenceRaw, int hour, int minute, int weekday,
                 const QString &presetRaw, const QString &customPrompt, const QString &projectID, bool isEnabled)
    : Routine()
{
    setValue(IdField, QUuid::createUuid());
    setName(name);
    setCadenceRaw(cadenceRaw);
    setHour(hour);
    setMinute(minute);
    setWeekday(weekday);
    setPresetRaw(presetRaw);
    setCustomPrompt(customPrompt);
    setProjectID(projectID);
    setIsEnabled(isEnabled);
    setValue(CreatedAtField, Clock::now());
}

void Routine::setLastRunAtValue(const QVariant &value)
{
    const QDateTime date = value.toDateTime();
    setLastRunAt(value.isValid() && !value.isNull() && date.isValid() ? std::optional<QDateTime>(date)
                                                                       : std::nullopt);
}

QList<RoutineRun *> Routine::runs() const { return cast<RoutineRun>(toMany(0)); }

QList<QObject *> Routine::runObjects() const { return cast<QObject>(toMany(0)); }

} // namespace vantorel
