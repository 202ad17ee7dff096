#pragma once
// The add/edit form of a routine: its fields as they are being edited, the
// choices each picker offers, whether Save is allowed, and Save itself. The
// settings window's sheet binds to it; `vantorel routines add|edit` fills it
// from options. Cancel is simply dropping the editor: the routine is touched
// only by save().
#include "peec/peec_records.h"
#include "routines/routine.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>

namespace vantorel {

class Store;

class RoutineEditor : public QObject {
    Q_OBJECT
    // True when editing a stored routine, false when adding one.
    Q_PROPERTY(bool isEditing READ isEditing CONSTANT)
    // The default button: "Save" when editing, "Add" when adding.
    Q_PROPERTY(QString saveTitle READ saveTitle CONSTANT)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    // "daily" or "weekly".
    Q_PROPERTY(QString cadence READ cadence WRITE setCadence NOTIFY cadenceChanged)
    // The Day picker is shown only for weekly routines.
    Q_PROPERTY(bool isWeekly READ isWeekly NOTIFY cadenceChanged)
    // 1 = Sunday ... 7 = Saturday.
    Q_PROPERTY(int weekday READ weekday WRITE setWeekday NOTIFY weekdayChanged)
    // -1 (or any value out of range) is "missing": Save takes 9 for the hour, 0 for the minute.
    Q_PROPERTY(int hour READ hour WRITE setHour NOTIFY timeChanged)
    Q_PROPERTY(int minute READ minute WRITE setMinute NOTIFY timeChanged)
    // The time as Save would store it, as the routine list writes it.
    Q_PROPERTY(QString timeText READ timeText NOTIFY timeChanged)
    // The time fields follow the locale: hours 1-12 and an AM/PM choice on a 12-hour clock.
    Q_PROPERTY(bool twelveHourClock READ twelveHourClock CONSTANT)
    // [{value: "am"/"pm", title: the locale's symbol}]
    Q_PROPERTY(QVariantList meridiemOptions READ meridiemOptions CONSTANT)
    // A preset's raw value: "morningBrief", "postmortem", "topMovers" or "custom".
    Q_PROPERTY(QString preset READ preset WRITE setPreset NOTIFY presetChanged)
    Q_PROPERTY(bool isCustom READ isCustom NOTIFY presetChanged)
    // The fixed question of the chosen preset (empty for custom).
    Q_PROPERTY(QString presetPrompt READ presetPrompt NOTIFY presetChanged)
    Q_PROPERTY(QString customPrompt READ customPrompt WRITE setCustomPrompt NOTIFY customPromptChanged)
    Q_PROPERTY(QString projectID READ projectID WRITE setProjectID NOTIFY projectIDChanged)
    // Row of projectID in projectOptions; -1 when no project matches.
    Q_PROPERTY(int projectIndex READ projectIndex NOTIFY projectIDChanged)
    // The Project picker is disabled without projects.
    Q_PROPERTY(bool hasProjects READ hasProjects CONSTANT)
    Q_PROPERTY(bool isEnabled READ isEnabled WRITE setIsEnabled NOTIFY isEnabledChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY canSaveChanged)
    // [{value, title}] in case order.
    Q_PROPERTY(QVariantList cadenceOptions READ cadenceOptions CONSTANT)
    // [{value: 1..7, title: full weekday name}] Sunday first, in the user's locale.
    Q_PROPERTY(QVariantList weekdayOptions READ weekdayOptions CONSTANT)
    // [{value, title, prompt}] in case order.
    Q_PROPERTY(QVariantList presetOptions READ presetOptions CONSTANT)
    // [{value: id, title: name}] in the order of the project list.
    Q_PROPERTY(QVariantList projectOptions READ projectOptions CONSTANT)

public:
    // Editing `routine` (read now), or adding one when it is null: "Morning
    // Brief", daily, Monday, 9:00, Morning Brief preset, the first project, enabled.
    RoutineEditor(Routine *routine, QList<Project> projects, QLocale locale = QLocale(), QObject *parent = nullptr);
    ~RoutineEditor() override;

    static constexpr int kDefaultHour = 9;
    static constexpr int kDefaultMinute = 0;
    static constexpr int kDefaultWeekday = 2;

    Routine *routine() const { return m_routine; }
    bool isEditing() const { return m_editing; }
    QString saveTitle() const;

    QString name() const { return m_name; }
    void setName(const QString &value);
    QString cadence() const { return rawValue(m_cadence); }
    // An unknown raw value is ignored.
    void setCadence(const QString &raw);
    bool isWeekly() const { return m_cadence == RoutineCadence::weekly; }
    int weekday() const { return m_weekday; }
    void setWeekday(int value);
    int hour() const { return m_hour; }
    void setHour(int value);
    int minute() const { return m_minute; }
    void setMinute(int value);
    QString timeText() const;
    bool twelveHourClock() const;
    QVariantList meridiemOptions() const;
    QString preset() const { return rawValue(m_preset); }
    // An unknown raw value is ignored.
    void setPreset(const QString &raw);
    bool isCustom() const { return m_preset == RoutinePreset::custom; }
    QString presetPrompt() const { return prompt(m_preset); }
    QString customPrompt() const { return m_customPrompt; }
    void setCustomPrompt(const QString &value);
    QString projectID() const { return m_projectID; }
    void setProjectID(const QString &value);
    int projectIndex() const;
    bool hasProjects() const { return !m_projects.isEmpty(); }
    bool isEnabled() const { return m_isEnabled; }
    void setIsEnabled(bool value);

    QVariantList cadenceOptions() const;
    QVariantList weekdayOptions() const;
    QVariantList presetOptions() const;
    QVariantList projectOptions() const;

    // The name (spaces and tabs trimmed) is not empty, a project is chosen,
    // and a custom preset has a prompt (trimmed likewise). Texts are stored untrimmed.
    bool canSave() const { return saveProblem().isEmpty(); }
    // "" when Save is allowed, else what stops it, as a phrase.
    QString saveProblem() const;

    // The hour and minute Save stores: missing ones become 9 and 0.
    int effectiveHour() const;
    int effectiveMinute() const;

    // Save: writes the fields into the routine being edited, setting its
    // lastRunAt to `now` when the cadence, hour, minute or weekday changed;
    // or builds the new routine (created at `now`, not yet in any store).
    // Returns that routine, or null when canSave does not hold.
    Routine *save(const QDateTime &now);

Q_SIGNALS:
    void nameChanged();
    void cadenceChanged();
    void weekdayChanged();
    void timeChanged();
    void presetChanged();
    void customPromptChanged();
    void projectIDChanged();
    void isEnabledChanged();
    void canSaveChanged();

private:
    void updateCanSave();

    QPointer<Routine> m_routine;
    bool m_editing;
    QList<Project> m_projects;
    QLocale m_locale;
    QString m_name;
    RoutineCadence m_cadence = RoutineCadence::daily;
    int m_weekday = kDefaultWeekday;
    int m_hour = kDefaultHour;
    int m_minute = kDefaultMinute;
    RoutinePreset m_preset = RoutinePreset::morningBrief;
    QString m_customPrompt;
    QString m_projectID;
    bool m_isEnabled = true;
    bool m_canSave = false;
};

// Saves the store; a failure is only written to standard output as
// "[Routines] save failed: " + its description. Nothing is shown to the user.
void saveRoutines(Store &store);

} // namespace vantorel
