/*
 * Turns a routine's stored fields into its question, its schedule text and its next moment to run.
 * Cadence and preset are stored as raw strings and interpreted on each read, with unknown text
 * falling back to a default. nextFire walks calendar days from an anchor and has resolveWallClock
 * turn each matching day and time into a UTC second, which is where clock changes are handled.
 * Changes to the stored fields are passed on as signals for the values computed from them.
 */
#include "routines/routine.h"

#include "routines/routine_run.h"

#include <algorithm>

namespace vantorel {
namespace {

// One row per preset. The prompt is UTF-16 because it holds dashes outside Latin-1; raw and title
// are read as Latin-1 and must stay within it.
struct PresetInfo {
    RoutinePreset preset;
    const char *raw;
    const char *title;
    const char16_t *prompt;
};

// The raw strings are what records store, so changing one makes existing routines fall back to the
// default preset. The first row doubles as the fallback of info().
const PresetInfo kPresets[] = {
    {RoutinePreset::morningBrief, "morningBrief", "Morning Brief",
     u"Give me a morning brief for my brand: visibility, share of voice, and sentiment for this week vs last "
     u"week. 3\u20135 bullets max."},
    {RoutinePreset::postmortem, "postmortem", "Postmortem",
     u"Write a short postmortem of the last 7 days \u2014 what moved, what didn't, and the single most "
     u"actionable next step."},
    {RoutinePreset::topMovers, "topMovers", "Top Movers",
     u"What are the biggest changes this week? Top 3 movers across brands or topics, with the direction and "
     u"magnitude."},
    {RoutinePreset::custom, "custom", "Custom prompt", u""},
};

// Gives the first row for a value without a row, so callers can use the reference unchecked.
const PresetInfo &info(RoutinePreset preset)
{
    for (const PresetInfo &entry : kPresets) {
        if (entry.preset == preset)
            return entry;
    }
    return kPresets[0];
}

// Qt numbers Monday 1 ... Sunday 7; routines number Sunday 1 ... Saturday 7.
int qtDayOfWeek(int sundayFirst) { return sundayFirst == 1 ? 7 : sundayFirst - 1; }

// Seconds to add to UTC to get local time at that instant, daylight saving included.
qint64 offsetAt(const QTimeZone &zone, qint64 utcSeconds)
{
    return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(utcSeconds, QTimeZone::utc()));
}

// The moment at which `day` reads `time` in `zone`: the first of two when the
// clock was set back over it, the end of the jump when the clock skipped it.
qint64 resolveWallClock(const QTimeZone &zone, const QDate &day, const QTime &time)
{
    // The wall-clock fields counted as if they were UTC.
    const qint64 wall = QDateTime(day, time, QTimeZone::utc()).toSecsSinceEpoch();
    // A day to each side is wide enough to land on both sides of a nearby transition, whatever the
    // zone's own offset does to the wall time.
    constexpr qint64 kDay = 86400;
    // Offsets before and after any transition near that wall time.
    const qint64 before = offsetAt(zone, wall - kDay);
    const qint64 after = offsetAt(zone, wall + kDay);
    std::optional<qint64> first;
    // An offset counts only if it is really in force at the moment it yields. When clocks go from
    // UTC-4 back to UTC-5 at 06:00 UTC, 1:30 gives 05:30 and 06:30 UTC; both hold, and the earlier
    // is kept. Without a transition both offsets are equal and give the same moment.
    for (const qint64 offset : {before, after}) {
        const qint64 candidate = wall - offset;
        if (offsetAt(zone, candidate) == offset && (!first || candidate < *first))
            first = candidate;
    }
    if (first)
        return *first;
    // Skipped: the jump happened between wall - after and wall - before. Find
    // the first second that carries the new offset.
    qint64 low = wall - std::max(before, after);  // old offset still in force
    qint64 high = wall - std::min(before, after); // new offset in force
    // Throughout, low has the old offset and high the new one. For 2:30 skipped by a jump from
    // UTC-5 to UTC-4 at 07:00 UTC, the search starts with 06:30 and 07:30 and closes in on 07:00,
    // which reads 3:00 local time.
    while (high - low > 1) {
        const qint64 middle = low + (high - low) / 2;
        if (offsetAt(zone, middle) == offsetAt(zone, low))
            low = middle;
        else
            high = middle;
    }
    return high;
}

} // namespace

QString rawValue(RoutineCadence cadence)
{
    return cadence == RoutineCadence::weekly ? QStringLiteral("weekly") : QStringLiteral("daily");
}

QString title(RoutineCadence cadence)
{
    return cadence == RoutineCadence::weekly ? QStringLiteral("Weekly") : QStringLiteral("Daily");
}

// Strict, unlike Routine::cadence(): unknown text gives no value instead of daily.
std::optional<RoutineCadence> routineCadenceFromRaw(const QString &raw)
{
    for (RoutineCadence cadence : allRoutineCadences()) {
        if (rawValue(cadence) == raw)
            return cadence;
    }
    return std::nullopt;
}

QList<RoutineCadence> allRoutineCadences() { return {RoutineCadence::daily, RoutineCadence::weekly}; }

QString rawValue(RoutinePreset preset) { return QString::fromLatin1(info(preset).raw); }
QString title(RoutinePreset preset) { return QString::fromLatin1(info(preset).title); }
QString prompt(RoutinePreset preset) { return QString::fromUtf16(info(preset).prompt); }

std::optional<RoutinePreset> routinePresetFromRaw(const QString &raw)
{
    for (const PresetInfo &entry : kPresets) {
        if (raw == QLatin1String(entry.raw))
            return entry.preset;
    }
    return std::nullopt;
}

QList<RoutinePreset> allRoutinePresets()
{
    return {RoutinePreset::morningBrief, RoutinePreset::postmortem, RoutinePreset::topMovers, RoutinePreset::custom};
}

Calendar Calendar::current() { return {QTimeZone::systemTimeZone(), QLocale()}; }

const EntityDescriptor &Routine::entityDescriptor()
{
    // The fields must keep the order of the Field enum, whose values the accessors use as indexes,
    // and "runs" must stay the first relation because runs() asks for number 0. RoutineRun's
    // descriptor is passed as a function, so it isn't called while this one is being built. The
    // lambda can reach the private constructor because it sits inside a member.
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
    // Signals are connected to signals, so a change to either input of effectivePrompt() also
    // announces the computed value.
    for (auto signal : {&Routine::presetRawChanged, &Routine::customPromptChanged})
        connect(this, signal, this, &Routine::effectivePromptChanged);
    // These four fields are the ones that nextFire and scheduleDescription read from the record.
    for (auto signal :
         {&Routine::cadenceRawChanged, &Routine::hourChanged, &Routine::minuteChanged, &Routine::weekdayChanged})
        connect(this, signal, this, &Routine::scheduleChanged);
}

Routine::Routine(const QString &name, const QString &cadenceRaw, int hour, int minute, int weekday,
                 const QString &presetRaw, const QString &customPrompt, const QString &projectID, bool isEnabled,
                 const QDateTime &createdAt)
    : Routine()
{
    // The delegated constructor has already attached the descriptor and the connections. The id
    // and the creation time have no setter of their own, so they are written directly.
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
    setValue(CreatedAtField, createdAt);
}

void Routine::setLastRunAtValue(const QVariant &value)
{
    const QDateTime date = value.toDateTime();
    // An invalid or null variant, or one that doesn't convert to a valid date, clears the field.
    setLastRunAt(value.isValid() && !value.isNull() && date.isValid() ? std::optional<QDateTime>(date) : std::nullopt);
}

RoutineCadence Routine::cadence() const
{
    return cadenceRaw() == QLatin1String("weekly") ? RoutineCadence::weekly : RoutineCadence::daily;
}

RoutinePreset Routine::preset() const
{
    return routinePresetFromRaw(presetRaw()).value_or(RoutinePreset::morningBrief);
}

QString Routine::effectivePrompt() const
{
    const RoutinePreset current = preset();
    // A custom prompt is returned even when empty; no preset text takes its place.
    return current == RoutinePreset::custom ? customPrompt() : prompt(current);
}

std::optional<QDateTime> Routine::nextFire(const QDateTime &anchor, const Calendar &calendar) const
{
    // An hour of 24 or a minute of 60 makes the QTime invalid, which ends in no result.
    const QTime wanted(hour(), minute());
    if (!wanted.isValid() || !anchor.isValid())
        return std::nullopt;
    const bool weekly = cadence() == RoutineCadence::weekly;
    // Needed because qtDayOfWeek doesn't check its input: 8 would become 7 and pass for Sunday. A
    // daily routine ignores the weekday, so it may hold any number.
    if (weekly && (weekday() < 1 || weekday() > 7))
        return std::nullopt;
    const QTimeZone &zone = calendar.timeZone.isValid() ? calendar.timeZone : QTimeZone::utc();
    const qint64 afterMs = anchor.toMSecsSinceEpoch();
    // Starts on the anchor's own day as seen in the zone, since the wanted time may still lie
    // ahead on it.
    const QDate firstDay = anchor.toTimeZone(zone).date();
    // Eight days cover any weekday; the spare days absorb a moment that
    // resolves onto the anchor's day but not after it.
    for (int offset = 0; offset <= 14; ++offset) {
        // Stepping by dates rather than by 86400 seconds keeps the wall-clock time the same across
        // clock changes.
        const QDate day = firstDay.addDays(offset);
        if (weekly && day.dayOfWeek() != qtDayOfWeek(weekday()))
            continue;
        const qint64 moment = resolveWallClock(zone, day, wanted);
        // Compared in milliseconds and strictly: an anchor at exactly 9:00:00.000 moves a daily
        // 9:00 routine to the next day, while one at 8:59:59.900 still gets the same day.
        if (moment * 1000 > afterMs)
            return QDateTime::fromSecsSinceEpoch(moment, zone);
    }
    return std::nullopt;
}

bool usesTwelveHourClock(const QLocale &locale)
{
    if (locale.language() == QLocale::C)
        return true;
    const QString format = locale.timeFormat(QLocale::ShortFormat);
    // Qt writes the AM/PM marker as some form of "AP" or "a", hence the search ignoring case.
    return format.contains(QLatin1Char('a'), Qt::CaseInsensitive);
}

QString timeOfDayText(const QLocale &locale, int hour, int minute)
{
    if (!usesTwelveHourClock(locale))
        return locale.toString(QTime(hour, minute), QLocale::ShortFormat);
    // "h:mm a": 12-hour clock without a leading zero and the locale's own
    // AM/PM symbol, as written (Qt's "AP" would upper-case it).
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    // Without a marker in the format, Qt's "h" prints the hour as given, so it was reduced first:
    // 0 becomes 12 AM, 12 stays 12 PM and 13:05 becomes 1:05 PM. The symbol depends on the
    // original hour.
    return locale.toString(QTime(hour12, minute), QStringLiteral("h:mm")) + QLatin1Char(' ') +
           (hour < 12 ? locale.amText() : locale.pmText());
}

QString Routine::scheduleDescription(const Calendar &calendar, const QDateTime &now) const
{
    QTime time(hour(), minute());
    // An invalid stored time is shown as the current time of day, although nextFire gives no
    // moment for it.
    if (!time.isValid())
        time = now.toTimeZone(calendar.timeZone.isValid() ? calendar.timeZone : QTimeZone::utc()).time();
    const QLocale &locale = calendar.locale;
    const QString clock = timeOfDayText(locale, time.hour(), time.minute());
    if (cadence() == RoutineCadence::weekly) {
        // Out-of-range weekdays are drawn to the nearest end, so 0 reads as Sunday and 9 as
        // Saturday.
        const int index = std::clamp(weekday() - 1, 0, 6); // 0 = Sunday
        return locale.dayName(qtDayOfWeek(index + 1), QLocale::LongFormat) + QStringLiteral("s at ") + clock;
    }
    return QStringLiteral("Daily at ") + clock;
}

QList<RoutineRun *> Routine::runs() const { return cast<RoutineRun>(toMany(0)); }

// The same relation typed as plain QObjects, for the runs property.
QList<QObject *> Routine::runObjects() const { return cast<QObject>(toMany(0)); }

} // namespace vantorel
