#pragma once
// One scheduled brief, as stored. Its behaviour (cadence, preset, schedule)
// builds on these fields.
#include "platform/store/record.h"

#include <QDateTime>
#include <QString>
#include <QUuid>

#include <optional>

namespace vantorel {

class RoutineRun;

class Routine : public Record {
    Q_OBJECT
    Q_PROPERTY(QUuid id READ id CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString cadenceRaw READ cadenceRaw WRITE setCadenceRaw NOTIFY cadenceRawChanged)
    Q_PROPERTY(int hour READ hour WRITE setHour NOTIFY hourChanged)
    Q_PROPERTY(int minute READ minute WRITE setMinute NOTIFY minuteChanged)
    Q_PROPERTY(int weekday READ weekday WRITE setWeekday NOTIFY weekdayChanged)
    Q_PROPERTY(QString presetRaw READ presetRaw WRITE setPresetRaw NOTIFY presetRawChanged)
    Q_PROPERTY(QString customPrompt READ customPrompt WRITE setCustomPrompt NOTIFY customPromptChanged)
    Q_PROPERTY(QString projectID READ projectID WRITE setProjectID NOTIFY projectIDChanged)
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setIsEnabled NOTIFY isEnabledChanged)
    // A date, or undefined when absent.
    Q_PROPERTY(QVariant lastRunAt READ lastRunAtValue WRITE setLastRunAtValue NOTIFY lastRunAtChanged)
    Q_PROPERTY(QDateTime createdAt READ createdAt CONSTANT)
    Q_PROPERTY(QList<QObject *> runs READ runObjects NOTIFY runsChanged)

public:
    enum Field {
        IdField,
        NameField,
        CadenceRawField,
        HourField,
        MinuteField,
        WeekdayField,
        PresetRawField,
        CustomPromptField,
        ProjectIDField,
        IsEnabledField,
        LastRunAtField,
        CreatedAtField,
    };
    static const EntityDescriptor &entityDescriptor();

    // id = a new random UUID, createdAt = now, lastRunAt absent, no runs.
    Routine(const QString &name, const QString &cadenceRaw, int hour, int minute, int weekday,
            const QString &presetRaw, const QString &customPrompt, const QString &projectID, bool isEnabled);

    QUuid id() const { return uuid(IdField); }
    QString name() const { return text(NameField); }
    QString cadenceRaw() const { return text(CadenceRawField); }
    int hour() const { return int(integer(HourField)); }
    int minute() const { return int(integer(MinuteField)); }
    int weekday() const { return int(integer(WeekdayField)); }
    QString presetRaw() const { return text(PresetRawField); }
    QString customPrompt() const { return text(CustomPromptField); }
    QString projectID() const { return text(ProjectIDField); }
    bool isEnabled() const { return flag(IsEnabledField); }
    std::optional<QDateTime> lastRunAt() const { return optionalDateTime(LastRunAtField); }
    QDateTime createdAt() const { return dateTime(CreatedAtField); }
    QList<RoutineRun *> runs() const;

    void setName(const QString &value) { setValue(NameField, value); }
    void setCadenceRaw(const QString &value) { setValue(CadenceRawField, value); }
    void setHour(int value) { setValue(HourField, qint64(value)); }
    void setMinute(int value) { setValue(MinuteField, qint64(value)); }
    void setWeekday(int value) { setValue(WeekdayField, qint64(value)); }
    void setPresetRaw(const QString &value) { setValue(PresetRawField, value); }
    void setCustomPrompt(const QString &value) { setValue(CustomPromptField, value); }
    void setProjectID(const QString &value) { setValue(ProjectIDField, value); }
    void setIsEnabled(bool value) { setValue(IsEnabledField, value); }
    void setLastRunAt(const std::optional<QDateTime> &value)
    {
        setValue(LastRunAtField, value ? QVariant(*value) : QVariant());
    }

    QVariant lastRunAtValue() const { return value(LastRunAtField); }
    void setLastRunAtValue(const QVariant &value);
    QList<QObject *> runObjects() const;

Q_SIGNALS:
    void nameChanged();
    void cadenceRawChanged();
    void hourChanged();
    void minuteChanged();
    void weekdayChanged();
    void presetRawChanged();
    void customPromptChanged();
    void projectIDChanged();
    void isEnabledChanged();
    void lastRunAtChanged();
    void runsChanged();

private:
    Routine();
};

} // namespace vantorel
