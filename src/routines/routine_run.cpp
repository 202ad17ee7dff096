/*
 * Ties a stored run to the record store: a static field table with a factory for blank records,
 * and a constructor that adds a fresh id and the start time.
 */
#include "routines/routine_run.h"

namespace vantorel {

const EntityDescriptor &RoutineRun::entityDescriptor()
{
    // The entries stand in the order of the Field enum.
    static const EntityDescriptor entity{
        "RoutineRun",
        {
            {"id", FieldType::Uuid, false, true},
            {"startedAt", FieldType::DateTime},
            {"finishedAt", FieldType::DateTime, true},
            {"content", FieldType::Text},
            {"errorText", FieldType::Text, true},
            {"routine", FieldType::ToOne, true, false, &Routine::entityDescriptor},
        },
        {},
        [] { return static_cast<Record *>(new RoutineRun()); },
    };
    return entity;
}

RoutineRun::RoutineRun()
    : Record(entityDescriptor())
{
    // succeeded is computed from both texts, so a change of either must announce it.
    connect(this, &RoutineRun::contentChanged, this, &RoutineRun::succeededChanged);
    connect(this, &RoutineRun::errorTextChanged, this, &RoutineRun::succeededChanged);
}

RoutineRun::RoutineRun(const QDateTime &startedAt)
    : RoutineRun()
{
    setValue(IdField, QUuid::createUuid());
    setValue(StartedAtField, startedAt);
}

} // namespace vantorel
