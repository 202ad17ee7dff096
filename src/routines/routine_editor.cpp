/*
 * Keeps a working copy of a routine's fields and writes it back only on save. The constructor
 * fills the copy from the given routine, or from defaults plus the first project. Setters return
 * early on an unchanged value, so signals mark real changes, and those whose field saveProblem()
 * reads also call updateCanSave(). Hour and minute are held as entered and pass through
 * effectiveHour() and effectiveMinute() before they are shown as text or stored. save() changes
 * objects in memory; writing the store to disk is the separate step of saveRoutines().
 */
#include "routines/routine_editor.h"

#include "platform/store/store.h"

#include <QTime>
#include <QVariantMap>

#include <cstdio>

namespace vantorel {
namespace {

// Only spaces and tabs count: a line break is part of the text.
bool blank(const QString &text)
{
    for (const QChar c : text) {
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t'))
            return false;
    }
    // An empty text skips the loop and ends here too, so saveProblem() refuses "" and "  " alike.
    return true;
}

bool validHour(int hour) { return hour >= 0 && hour <= 23; }
bool validMinute(int minute) { return minute >= 0 && minute <= 59; }

// Qt numbers Monday 1 ... Sunday 7; routines number Sunday 1 ... Saturday 7.
int qtDayOfWeek(int sundayFirst) { return sundayFirst == 1 ? 7 : sundayFirst - 1; }

} // namespace

// m_editing is recorded apart from m_routine because a QPointer turns null when its object is
// deleted. Without the flag, save() would take a deleted routine for a new one to add.
RoutineEditor::RoutineEditor(Routine *routine, QList<Project> projects, QLocale locale, QObject *parent)
    : QObject(parent)
    , m_routine(routine)
    , m_editing(routine != nullptr)
    , m_projects(std::move(projects))
    , m_locale(std::move(locale))
{
    if (routine) {
        m_name = routine->name();
        m_cadence = routine->cadence();
        m_weekday = routine->weekday();
        // Only the time of day matters; a stored time that names none reads as the current one.
        QTime time(routine->hour(), routine->minute());
        // One bad part replaces both: a stored 25:30 is loaded as the current hour and minute, not
        // as 9:30.
        if (!time.isValid())
            time = QTime::currentTime();
        m_hour = time.hour();
        m_minute = time.minute();
        m_preset = routine->preset();
        m_customPrompt = routine->customPrompt();
        m_projectID = routine->projectID();
        m_isEnabled = routine->isEnabled();
    } else {
        // Fields not set here keep the initial values from their declarations. Without projects
        // m_projectID stays empty, and canSave() is false until one is set.
        m_name = title(RoutinePreset::morningBrief);
        if (!m_projects.isEmpty())
            m_projectID = m_projects.constFirst().id;
    }
    // Must come after the fields are filled: updateCanSave() compares with this value, and a stale
    // one would hide or invent a change.
    m_canSave = canSave();
}

RoutineEditor::~RoutineEditor() = default;

QString RoutineEditor::saveTitle() const { return m_editing ? QStringLiteral("Save") : QStringLiteral("Add"); }

void RoutineEditor::setName(const QString &value)
{
    if (m_name == value)
        return;
    m_name = value;
    Q_EMIT nameChanged();
    updateCanSave();
}

void RoutineEditor::setCadence(const QString &raw)
{
    const auto value = routineCadenceFromRaw(raw);
    if (!value || *value == m_cadence)
        return;
    // updateCanSave() is not needed here, since saveProblem() does not read the cadence. If a rule
    // there ever depends on it, this setter must call it as well.
    m_cadence = *value;
    Q_EMIT cadenceChanged();
}

void RoutineEditor::setWeekday(int value)
{
    if (m_weekday == value)
        return;
    m_weekday = value;
    Q_EMIT weekdayChanged();
}

void RoutineEditor::setHour(int value)
{
    if (m_hour == value)
        return;
    // Values out of range are kept, so hour() gives back -1 while effectiveHour() gives 9.
    m_hour = value;
    Q_EMIT timeChanged();
}

void RoutineEditor::setMinute(int value)
{
    if (m_minute == value)
        return;
    m_minute = value;
    Q_EMIT timeChanged();
}

// Each part falls back on its own: -1 and 30 give 9:30, while 24 and 60 give 9:00.
int RoutineEditor::effectiveHour() const { return validHour(m_hour) ? m_hour : kDefaultHour; }
int RoutineEditor::effectiveMinute() const { return validMinute(m_minute) ? m_minute : kDefaultMinute; }

bool RoutineEditor::twelveHourClock() const { return usesTwelveHourClock(m_locale); }

QVariantList RoutineEditor::meridiemOptions() const
{
    return {QVariantMap{{QStringLiteral("value"), QStringLiteral("am")}, {QStringLiteral("title"), m_locale.amText()}},
            QVariantMap{{QStringLiteral("value"), QStringLiteral("pm")}, {QStringLiteral("title"), m_locale.pmText()}}};
}

QString RoutineEditor::timeText() const { return timeOfDayText(m_locale, effectiveHour(), effectiveMinute()); }

void RoutineEditor::setPreset(const QString &raw)
{
    const auto value = routinePresetFromRaw(raw);
    if (!value || *value == m_preset)
        return;
    // m_customPrompt is left alone, so text typed for the custom preset is still there after
    // switching away and back. Switching to custom with a blank prompt turns canSave() false.
    m_preset = *value;
    Q_EMIT presetChanged();
    updateCanSave();
}

void RoutineEditor::setCustomPrompt(const QString &value)
{
    if (m_customPrompt == value)
        return;
    m_customPrompt = value;
    Q_EMIT customPromptChanged();
    updateCanSave();
}

void RoutineEditor::setProjectID(const QString &value)
{
    if (m_projectID == value)
        return;
    m_projectID = value;
    Q_EMIT projectIDChanged();
    updateCanSave();
}

int RoutineEditor::projectIndex() const
{
    // The first match wins. A routine whose project is not in the list gives -1, yet its
    // m_projectID is kept and still counts as chosen in saveProblem().
    for (qsizetype i = 0; i < m_projects.size(); ++i) {
        if (m_projects.at(i).id == m_projectID)
            return int(i);
    }
    return -1;
}

void RoutineEditor::setIsEnabled(bool value)
{
    if (m_isEnabled == value)
        return;
    m_isEnabled = value;
    Q_EMIT isEnabledChanged();
}

QVariantList RoutineEditor::cadenceOptions() const
{
    QVariantList options;
    for (const RoutineCadence cadence : allRoutineCadences())
        options.append(
            QVariantMap{{QStringLiteral("value"), rawValue(cadence)}, {QStringLiteral("title"), title(cadence)}});
    return options;
}

QVariantList RoutineEditor::weekdayOptions() const
{
    QVariantList options;
    // The value stays in the routine's numbering and only the name lookup is converted: day 1 asks
    // Qt for 7 (Sunday), day 2 for 1 (Monday).
    for (int day = 1; day <= 7; ++day)
        options.append(QVariantMap{{QStringLiteral("value"), day},
                                   {QStringLiteral("title"), m_locale.dayName(qtDayOfWeek(day), QLocale::LongFormat)}});
    return options;
}

QVariantList RoutineEditor::presetOptions() const
{
    QVariantList options;
    for (const RoutinePreset preset : allRoutinePresets())
        options.append(QVariantMap{{QStringLiteral("value"), rawValue(preset)},
                                   {QStringLiteral("title"), title(preset)},
                                   {QStringLiteral("prompt"), prompt(preset)}});
    return options;
}

QVariantList RoutineEditor::projectOptions() const
{
    QVariantList options;
    for (const Project &project : m_projects)
        options.append(QVariantMap{{QStringLiteral("value"), project.id}, {QStringLiteral("title"), project.name}});
    return options;
}

QString RoutineEditor::saveProblem() const
{
    // The first failing check gives the answer, so a blank name hides a missing project. canSave()
    // reads an empty result as permission, so every problem needs a phrase of its own.
    if (blank(m_name))
        return QStringLiteral("the name is empty");
    if (m_projectID.isEmpty())
        return QStringLiteral("no project is chosen");
    if (m_preset == RoutinePreset::custom && blank(m_customPrompt))
        return QStringLiteral("the custom prompt is empty");
    return QString();
}

void RoutineEditor::updateCanSave()
{
    // Call this after the field has changed. Typing "a" into an empty name may flip the result and
    // emit; typing "b" after it leaves it true and emits nothing.
    const bool now = canSave();
    if (now == m_canSave)
        return;
    m_canSave = now;
    Q_EMIT canSaveChanged();
}

Routine *RoutineEditor::save(const QDateTime &now)
{
    if (!canSave())
        return nullptr;
    const int hour = effectiveHour();
    const int minute = effectiveMinute();
    if (!m_editing) {
        // The new routine is not kept in m_routine, so a second call builds another one. No parent
        // or store is passed, so the caller has to take charge of the object.
        return new Routine(m_name, rawValue(m_cadence), hour, minute, m_weekday, rawValue(m_preset), m_customPrompt,
                           m_projectID, m_isEnabled, now);
    }
    Routine *routine = m_routine;
    // The routine was deleted while the form was open. Null comes back here even though canSave()
    // holds, so callers must check the result.
    if (!routine)
        return nullptr;
    // The weekday counts even for daily routines.
    const bool scheduleChanged = routine->cadence() != m_cadence || routine->hour() != hour ||
                                 routine->minute() != minute || routine->weekday() != m_weekday;
    // The writes must come after the comparison above; once they are done every field matches and
    // no change would be seen. That comparison uses the effective time, so a stored 9:00 with the
    // hour now -1 counts as unchanged.
    routine->setName(m_name);
    routine->setCadenceRaw(rawValue(m_cadence));
    routine->setHour(hour);
    routine->setMinute(minute);
    routine->setWeekday(m_weekday);
    routine->setPreset(m_preset);
    routine->setCustomPrompt(m_customPrompt);
    routine->setProjectID(m_projectID);
    routine->setIsEnabled(m_isEnabled);
    // The next run is then the first scheduled moment after the edit, so an
    // earlier time of day does not make the routine run at once.
    if (scheduleChanged)
        routine->setLastRunAt(now);
    return routine;
}

void saveRoutines(Store &store)
{
    try {
        // Only StoreError is handled; any other exception reaches the caller.
        store.save();
    } catch (const StoreError &error) {
        const QByteArray line = QStringLiteral("[Routines] save failed: %1\n").arg(error.description()).toUtf8();
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        // Standard output is usually buffered when it goes to a pipe or file; flushing makes the
        // line appear at once.
        std::fflush(stdout);
    }
}

} // namespace vantorel
