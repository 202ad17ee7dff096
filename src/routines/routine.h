#pragma once
// One scheduled brief, as stored, with what it computes from its fields: its
// cadence and question, the next scheduled moment and the schedule text.
#include "platform/store/record.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>
#include <QTimeZone>
#include <QUuid>

#include <optional>

namespace vantorel {

class RoutineRun;

// How often a routine fires. An unrecognised stored value reads as daily.
enum class RoutineCadence { daily, weekly };
QString rawValue(RoutineCadence cadence);
QString title(RoutineCadence cadence);
std::optional<RoutineCadence> routineCadenceFromRaw(const QString &raw);
QList<RoutineCadence> allRoutineCadences();

// The question a routine asks. An unrecognised stored value reads as morningBrief.
enum class RoutinePreset { morningBrief, postmortem, topMovers, custom };
QString rawValue(RoutinePreset preset);
QString title(RoutinePreset preset);
// The preset's fixed question; empty for custom.
QString prompt(RoutinePreset preset);
std::optional<RoutinePreset> routinePresetFromRaw(const QString &raw);
QList<RoutinePreset> allRoutinePresets();

// The user's calendar: the time zone of wall-clock times and the locale of
// names and formats. Weekdays are numbered 1 = Sunday ... 7 = Saturday.
struct Calendar {
    QTimeZone timeZone;
    QLocale locale;
    // The system time zone and the user's locale, read now.
    static Calendar current();
};

// Whether times of day read on a 12-hour clock in this locale: yes where its
// short time format has an AM/PM marker, and in the C locale.
bool usesTwelveHourClock(const QLocale &locale);
// A time of day as the locale writes it: "h:mm a" with the locale's own AM/PM
// symbol on a 12-hour clock ("9:00 AM"), the locale's short format otherwise ("09:00").
QString timeOfDayText(const QLocale &locale, int hour, int minute);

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
    Q_PROPERTY(QString effectivePrompt READ effectivePrompt NOTIFY effectivePromptChanged)
    // With the current calendar.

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

    // id = a new random UUID, lastRunAt absent, no runs.
    Routine(const QString &name, const QString &cadenceRaw, int hour, int minute, int weekday, const QString &presetRaw,
            const QString &customPrompt, const QString &projectID, bool isEnabled, const QDateTime &createdAt);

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

    RoutineCadence cadence() const;
    void setCadence(RoutineCadence cadence) { setCadenceRaw(rawValue(cadence)); }
    RoutinePreset preset() const;
    void setPreset(RoutinePreset preset) { setPresetRaw(rawValue(preset)); }
    // customPrompt as stored for a custom routine, otherwise the preset's prompt.
    QString effectivePrompt() const;

    // The earliest moment strictly after `anchor` whose wall clock in the
    // calendar's time zone reads hour:minute:00 (and, when weekly, falls on
    // `weekday`). A time skipped by a daylight-saving jump resolves to the
    // moment right after the jump; a time that occurs twice to its first
    // occurrence. None when the fields cannot match (hour, minute or a weekly
    // weekday out of range).
    std::optional<QDateTime> nextFire(const QDateTime &anchor, const Calendar &calendar) const;
    // "Daily at 9:00 AM" or "Mondays at 9:00 AM", in the calendar's locale.
    QString scheduleDescription(const Calendar &calendar, const QDateTime &now) const;
    // The next scheduled moment after the last run (or the creation).
    std::optional<QDateTime> nextScheduledFire(const Calendar &calendar) const
    {
        return nextFire(lastRunAt().value_or(createdAt()), calendar);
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
    void effectivePromptChanged();
    void scheduleChanged();

private:
    Routine();
};

} // namespace vantorel
