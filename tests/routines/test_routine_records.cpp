// Routine records: presets, cadence, the next scheduled moment across
// daylight-saving changes, the schedule text and a run's success.
#include "test_routines.h"

#include "routines/routine.h"
#include "routines/routine_run.h"

#include <QTest>

using namespace vantorel;

namespace {

// Checks Routine and RoutineRun objects built in memory, without a store or a scheduler. A
// function whose name ends in _data fills a table, and QTest then calls the function of the same
// name once per row, which reads the row with QFETCH by column name and type. The Routine tests
// get their object from makeRoutine(), whose defaults fill in what a row leaves out, while
// runSucceeded() builds its run directly. Time zone and locale are passed in through a Calendar,
// so the expected moments and texts do not depend on the settings of the machine.
std::unique_ptr<Routine> makeRoutine(const QString &cadenceRaw, int hour, int minute, int weekday = 2,
                                     const QString &presetRaw = QStringLiteral("morningBrief"),
                                     const QString &customPrompt = QString())
{
    return std::make_unique<Routine>(QStringLiteral("Brief"), cadenceRaw, hour, minute, weekday, presetRaw,
                                     customPrompt, QStringLiteral("or_acme"), true, QDateTime::currentDateTime());
}

// Text ending in Z is read as UTC and text with an offset keeps that offset, so both name a fixed
// instant in whatever zone the test runs. Text that does not parse gives an invalid QDateTime and
// no error, which is why nextFire() checks the anchor with isValid().
QDateTime iso(const QString &text) { return QDateTime::fromString(text, Qt::ISODate); }

} // namespace

void TestRoutineRecords::presets_data()
{
    // The enum travels as an int, and presets() uses the same number as an index into
    // allRoutinePresets(), so the numeric values of the enum have to follow the order of that
    // list.
    QTest::addColumn<int>("preset");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QByteArray>("promptUtf8");

    // The dash is written as its three UTF-8 bytes. The literal is split after \x93 because a hex
    // escape takes in all the hex digits that follow it, and the 5 of "5 bullets" would become
    // part of it.
    QTest::newRow("morningBrief") << int(RoutinePreset::morningBrief) << "morningBrief"
                                  << "Morning Brief"
                                  << QByteArray("Give me a morning brief for my brand: visibility, share of voice, "
                                                "and sentiment for this week vs last week. 3\xE2\x80\x93"
                                                "5 bullets max.");
    QTest::newRow("postmortem") << int(RoutinePreset::postmortem) << "postmortem"
                                << "Postmortem"
                                << QByteArray("Write a short postmortem of the last 7 days \xE2\x80\x94 what moved, "
                                              "what didn't, and the single most actionable next step.");
    QTest::newRow("topMovers") << int(RoutinePreset::topMovers) << "topMovers"
                               << "Top Movers"
                               << QByteArray("What are the biggest changes this week? Top 3 movers across brands "
                                             "or topics, with the direction and magnitude.");
    // The custom preset has no question of its own, so prompt() is expected to give an empty text;
    // what is sent comes from the routine instead.
    QTest::newRow("custom") << int(RoutinePreset::custom) << "custom"
                            << "Custom prompt" << QByteArray();
}

void TestRoutineRecords::presets()
{
    QFETCH(int, preset);
    QFETCH(QString, raw);
    QFETCH(QString, title);
    QFETCH(QByteArray, promptUtf8);
    const auto value = RoutinePreset(preset);
    QCOMPARE(rawValue(value), raw);
    // The qualified name is needed because the local variable title, declared by QFETCH, hides the
    // function.
    QCOMPARE(vantorel::title(value), title);
    QCOMPARE(prompt(value).toUtf8(), promptUtf8);
    QCOMPARE(routinePresetFromRaw(raw), std::optional<RoutinePreset>(value));
    QCOMPARE(allRoutinePresets().at(preset), value); // table order

    // A routine with this preset asks the preset's question; only a custom
    // one sends its own text, exactly as stored.
    auto routine = makeRoutine(QStringLiteral("daily"), 9, 0, 2, raw, QStringLiteral("   "));
    QCOMPARE(routine->preset(), value);
    // Three spaces serve as the custom text: they must come back untrimmed, and a blank text must
    // not be replaced by the question of another preset.
    QCOMPARE(routine->effectivePrompt(), value == RoutinePreset::custom ? QStringLiteral("   ") : prompt(value));
}

void TestRoutineRecords::unrecognisedRawValues()
{
    // Raw values are matched with regard to case, so "MorningBrief" and "Weekly" find nothing
    // although they differ from valid values in one letter.
    QVERIFY(!routinePresetFromRaw(QStringLiteral("MorningBrief")));
    QVERIFY(!routineCadenceFromRaw(QStringLiteral("Weekly")));
    QCOMPARE(allRoutineCadences(), (QList<RoutineCadence>{RoutineCadence::daily, RoutineCadence::weekly}));
    QCOMPARE(title(RoutineCadence::weekly), QStringLiteral("Weekly"));

    // The constructor takes unknown raw strings. The getters then fall back to morningBrief and
    // daily, and the stored text "mine" is left out because the preset in effect is not custom.
    auto routine = makeRoutine(QStringLiteral("Weekly"), 9, 0, 2, QStringLiteral("nonsense"), QStringLiteral("mine"));
    QCOMPARE(routine->preset(), RoutinePreset::morningBrief);
    QCOMPARE(routine->effectivePrompt(), prompt(RoutinePreset::morningBrief));
    QCOMPARE(routine->cadence(), RoutineCadence::daily);

    // Writers store the raw values.
    routine->setCadence(RoutineCadence::weekly);
    // Switching to custom brings out the text given at construction: "mine" was kept while the
    // fallback preset was in effect, so the last check passes without setting it again.
    routine->setPreset(RoutinePreset::custom);
    QCOMPARE(routine->cadenceRaw(), QStringLiteral("weekly"));
    QCOMPARE(routine->presetRaw(), QStringLiteral("custom"));
    QCOMPARE(routine->effectivePrompt(), QStringLiteral("mine"));
}

// Weekdays count from Sunday = 1 to Saturday = 7. The daily rows pass 0, a number that matches no
// day in a weekly routine, which shows that the weekday plays no part in a daily one.
void TestRoutineRecords::nextFire_data()
{
    QTest::addColumn<QString>("zone");
    QTest::addColumn<QString>("cadence");
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("weekday");
    QTest::addColumn<QString>("anchor");
    QTest::addColumn<QString>("expected"); // UTC, or empty for none

    const QString ny = QStringLiteral("America/New_York");
    const QString berlin = QStringLiteral("Europe/Berlin");

    // 2025-06-10 is a Tuesday; New York is UTC-4 in summer, UTC-5 in winter.
    QTest::newRow("daily, a second before") << ny << "daily" << 9 << 0 << 0 << "2025-06-10T08:59:59-04:00"
                                            << "2025-06-10T13:00:00Z";
    // The result has to lie strictly after the anchor. An anchor at 09:00:00 therefore moves on to
    // 11 June, while one a millisecond earlier still gets 09:00 on 10 June.
    QTest::newRow("daily, exactly on the minute") << ny << "daily" << 9 << 0 << 0 << "2025-06-10T09:00:00-04:00"
                                                  << "2025-06-11T13:00:00Z";
    QTest::newRow("daily, a millisecond before") << ny << "daily" << 9 << 0 << 0 << "2025-06-10T08:59:59.999-04:00"
                                                 << "2025-06-10T13:00:00Z";
    QTest::newRow("daily, later that day") << ny << "daily" << 9 << 0 << 0 << "2025-06-10T22:00:00-04:00"
                                           << "2025-06-11T13:00:00Z";
    // The search starts from the local date. 02:00Z on 11 June is 22:00 on 10 June in New York, so
    // 23:30 is still to come that evening, which is 03:30Z. Starting from the UTC date would give
    // a result one day later.
    QTest::newRow("daily, anchor given in UTC") << ny << "daily" << 23 << 30 << 0 << "2025-06-11T02:00:00Z"
                                                << "2025-06-11T03:30:00Z";
    // 9 June is a Monday. Thirty seconds past the time is too late for that day, so the result is
    // a full week on, 16 June.
    QTest::newRow("weekly Monday, 30 s after") << ny << "weekly" << 9 << 0 << 2 << "2025-06-09T09:00:30-04:00"
                                               << "2025-06-16T13:00:00Z";
    QTest::newRow("weekly Monday, from Tuesday") << ny << "weekly" << 9 << 0 << 2 << "2025-06-10T08:00:00-04:00"
                                                 << "2025-06-16T13:00:00Z";
    QTest::newRow("weekly Sunday = 1") << ny << "weekly" << 9 << 0 << 1 << "2025-06-14T12:00:00-04:00"
                                       << "2025-06-15T13:00:00Z";
    QTest::newRow("weekly Saturday = 7") << ny << "weekly" << 9 << 0 << 7 << "2025-06-15T12:00:00-04:00"
                                         << "2025-06-21T13:00:00Z";
    // The unknown cadence falls back to daily: from Sunday noon the next 09:00 is on Monday 16
    // June. Read as weekly with weekday 7 it would be Saturday 21 June.
    QTest::newRow("Weekly is not weekly") << ny << "Weekly" << 9 << 0 << 7 << "2025-06-15T12:00:00-04:00"
                                          << "2025-06-16T13:00:00Z";
    // A weekday outside 1 to 7 gives no moment at all; it is not clamped here, in contrast to
    // scheduleDescription().
    QTest::newRow("weekday 0 never matches") << ny << "weekly" << 9 << 0 << 0 << "2025-06-15T12:00:00-04:00"
                                             << "";
    QTest::newRow("weekday 8 never matches") << ny << "weekly" << 9 << 0 << 8 << "2025-06-15T12:00:00-04:00"
                                             << "";
    // Hour 24 is not carried over into midnight of the next day; it yields no moment.
    QTest::newRow("hour 24 never matches") << ny << "daily" << 24 << 0 << 0 << "2025-06-15T12:00:00-04:00"
                                           << "";

    // Spring forward in New York: 2025-03-09 02:00 EST becomes 03:00 EDT.
    QTest::newRow("NY gap: 02:30 resolves to 03:00") << ny << "daily" << 2 << 30 << 0 << "2025-03-08T12:00:00-05:00"
                                                     << "2025-03-09T07:00:00Z";
    QTest::newRow("NY gap: 02:00 resolves to 03:00") << ny << "daily" << 2 << 0 << 0 << "2025-03-08T12:00:00-05:00"
                                                     << "2025-03-09T07:00:00Z";
    // 03:00 EDT is the moment that 02:30 resolved to on 9 March, so the anchor stands exactly on
    // it and the next one is a day later, when 02:30 exists again: 06:30Z at UTC-4.
    QTest::newRow("NY gap: after the resolved moment") << ny << "daily" << 2 << 30 << 0 << "2025-03-09T03:00:00-04:00"
                                                       << "2025-03-10T06:30:00Z";
    // 03:00 is a real time on that day and falls on the same instant as the skipped 02:30 and
    // 02:00 above.
    QTest::newRow("NY gap: 03:00 itself") << ny << "daily" << 3 << 0 << 0 << "2025-03-08T12:00:00-05:00"
                                          << "2025-03-09T07:00:00Z";
    // The last minute before the jump still has the winter offset: 01:59 at UTC-5 is 06:59Z.
    QTest::newRow("NY gap: 01:59 before the jump") << ny << "daily" << 1 << 59 << 0 << "2025-03-08T12:00:00-05:00"
                                                   << "2025-03-09T06:59:00Z";
    // 9 March is a Sunday. The weekly routine keeps that Sunday with the moved time and does not
    // wait for the next one.
    QTest::newRow("NY gap: weekly Sunday") << ny << "weekly" << 2 << 15 << 1 << "2025-03-03T12:00:00-05:00"
                                           << "2025-03-09T07:00:00Z";
    // Fall back in New York: 2025-11-02 02:00 EDT becomes 01:00 EST.
    QTest::newRow("NY repeat: first occurrence") << ny << "daily" << 1 << 30 << 0 << "2025-11-01T12:00:00-04:00"
                                                 << "2025-11-02T05:30:00Z";
    // 01:30 comes twice on 2 November, at 05:30Z and at 06:30Z. With the anchor on the first, the
    // second is passed over and the next is 01:30 on 3 November.
    QTest::newRow("NY repeat: not the second") << ny << "daily" << 1 << 30 << 0 << "2025-11-02T01:30:00-04:00"
                                               << "2025-11-03T06:30:00Z";
    // The anchor is 06:10Z, between the two occurrences. Its wall clock reads 01:10, so comparing
    // clock times alone would find 01:30 still ahead and fire a second time that day.
    QTest::newRow("NY repeat: between the two") << ny << "daily" << 1 << 30 << 0 << "2025-11-02T01:10:00-05:00"
                                                << "2025-11-03T06:30:00Z";
    // The wall clock decides, not a span of 24 hours: from 13:00Z the next 09:00 is at 14:00Z, 25
    // hours later.
    QTest::newRow("NY repeat: 09:00 after the change") << ny << "daily" << 9 << 0 << 0 << "2025-11-01T09:00:00-04:00"
                                                       << "2025-11-02T14:00:00Z";

    // Berlin: 2025-03-30 02:00 CET becomes 03:00 CEST; 2025-10-26 03:00 CEST becomes 02:00 CET.
    QTest::newRow("Berlin gap") << berlin << "daily" << 2 << 15 << 0 << "2025-03-29T12:00:00+01:00"
                                << "2025-03-30T01:00:00Z";
    QTest::newRow("Berlin gap, weekly Sunday") << berlin << "weekly" << 2 << 30 << 1 << "2025-03-24T12:00:00+01:00"
                                               << "2025-03-30T01:00:00Z";
    // The anchor equals the resolved moment 01:00Z of 30 March, so the result is 02:15 on the next
    // day, 00:15Z at UTC+2.
    QTest::newRow("Berlin day after the gap") << berlin << "daily" << 2 << 15 << 0 << "2025-03-30T03:00:00+02:00"
                                              << "2025-03-31T00:15:00Z";
    QTest::newRow("Berlin repeat: first occurrence") << berlin << "daily" << 2 << 30 << 0 << "2025-10-25T12:00:00+02:00"
                                                     << "2025-10-26T00:30:00Z";
    QTest::newRow("Berlin repeat: not the second") << berlin << "daily" << 2 << 30 << 0 << "2025-10-26T02:30:00+02:00"
                                                   << "2025-10-27T01:30:00Z";
    // 23:30Z on 10 June is already 01:30 on 11 June in Berlin. The next local midnight begins 12
    // June, which is 22:00Z on 11 June.
    QTest::newRow("Berlin midnight, anchor east of UTC") << berlin << "daily" << 0 << 0 << 0 << "2025-06-10T23:30:00Z"
                                                         << "2025-06-11T22:00:00Z";
}

void TestRoutineRecords::nextFire()
{
    QFETCH(QString, zone);
    QFETCH(QString, cadence);
    QFETCH(int, hour);
    QFETCH(int, minute);
    QFETCH(int, weekday);
    QFETCH(QString, anchor);
    QFETCH(QString, expected);

    const QTimeZone timeZone(zone.toUtf8());
    // Fails the row at once when the system has no data for the zone, before a wrong offset could
    // look like a wrong schedule.
    QVERIFY(timeZone.isValid());
    auto routine = makeRoutine(cadence, hour, minute, weekday);
    const QDateTime from = iso(anchor);
    QVERIFY(from.isValid());
    const auto next = routine->nextFire(from, Calendar{timeZone, QLocale(QLocale::English, QLocale::UnitedStates)});
    if (expected.isEmpty()) {
        // When a moment turns up where none is expected, the message shows it; the conditional
        // keeps an empty optional from being dereferenced.
        QVERIFY2(!next, qPrintable(next ? next->toString(Qt::ISODate) : QString()));
        return;
    }
    QVERIFY(next);
    QCOMPARE(next->toUTC(), iso(expected));
    // States the strict rule for each row that has a moment, apart from the value in the table.
    QVERIFY(*next > from);
}

// The weekday name and the clock follow the locale, while "Daily", "at" and the added s stay the
// same, which is how "Mittwochs at 09:00" comes about for weekday 4.
void TestRoutineRecords::scheduleDescription_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("cadence");
    QTest::addColumn<int>("hour");
    QTest::addColumn<int>("minute");
    QTest::addColumn<int>("weekday");
    QTest::addColumn<QString>("expected");

    QTest::newRow("daily morning") << "en_US"
                                   << "daily" << 9 << 0 << 2 << "Daily at 9:00 AM";
    QTest::newRow("daily midnight") << "en_US"
                                    << "daily" << 0 << 5 << 2 << "Daily at 12:05 AM";
    QTest::newRow("daily noon") << "en_US"
                                << "daily" << 12 << 0 << 2 << "Daily at 12:00 PM";
    QTest::newRow("daily evening") << "en_US"
                                   << "daily" << 23 << 59 << 2 << "Daily at 11:59 PM";
    QTest::newRow("Weekly reads as daily") << "en_US"
                                           << "Weekly" << 9 << 0 << 2 << "Daily at 9:00 AM";
    QTest::newRow("weekly Sunday") << "en_US"
                                   << "weekly" << 7 << 30 << 1 << "Sundays at 7:30 AM";
    QTest::newRow("weekly Monday") << "en_US"
                                   << "weekly" << 9 << 0 << 2 << "Mondays at 9:00 AM";
    QTest::newRow("weekly Saturday") << "en_US"
                                     << "weekly" << 18 << 45 << 7 << "Saturdays at 6:45 PM";
    // The text clamps the weekday into 1 to 7, so 0 and -3 read as Sunday and 8 as Saturday,
    // although nextFire() finds no moment for 0 or 8.
    QTest::newRow("weekday 0 clamps to Sunday") << "en_US"
                                                << "weekly" << 9 << 0 << 0 << "Sundays at 9:00 AM";
    QTest::newRow("weekday -3 clamps to Sunday") << "en_US"
                                                 << "weekly" << 9 << 0 << -3 << "Sundays at 9:00 AM";
    QTest::newRow("weekday 8 clamps to Saturday") << "en_US"
                                                  << "weekly" << 9 << 0 << 8 << "Saturdays at 9:00 AM";
    // A 24-hour locale writes its own clock.
    QTest::newRow("German weekday and clock") << "de_DE"
                                              << "weekly" << 9 << 0 << 4 << "Mittwochs at 09:00";
    QTest::newRow("German evening") << "de_DE"
                                    << "daily" << 18 << 45 << 2 << "Daily at 18:45";
    QTest::newRow("C locale is on the 12-hour clock") << "C"
                                                      << "daily" << 18 << 45 << 2 << "Daily at 6:45 PM";
}

void TestRoutineRecords::scheduleDescription()
{
    QFETCH(QString, locale);
    QFETCH(QString, cadence);
    QFETCH(int, hour);
    QFETCH(int, minute);
    QFETCH(int, weekday);
    QFETCH(QString, expected);
    auto routine = makeRoutine(cadence, hour, minute, weekday);
    // The moment passed in is the real present, so the expected texts have to hold on whatever day
    // the test runs.
    QCOMPARE(routine->scheduleDescription(Calendar{QTimeZone("America/New_York"), QLocale(locale)},
                                          QDateTime::currentDateTime()),
             expected);
}

void TestRoutineRecords::runSucceeded_data()
{
    QTest::addColumn<QString>("content");
    // An invalid QVariant means that no error is set on the run. A valid one holding an empty
    // string means that an error is set, with no text.
    QTest::addColumn<QVariant>("errorText");
    QTest::addColumn<bool>("succeeded");

    // This row and the next carry the same data. They differ in the tag alone, which
    // runSucceeded() reads to decide whether the run gets a finish time, so renaming this tag
    // changes what is tested.
    QTest::newRow("under way") << QString() << QVariant() << false;
    QTest::newRow("empty reply, no error") << QString() << QVariant() << false;
    QTest::newRow("reply") << "Visibility is up." << QVariant() << true;
    QTest::newRow("failed") << QString() << QVariant(QStringLiteral("boom")) << false;
    QTest::newRow("reply and error") << "partial" << QVariant(QStringLiteral("boom")) << false;
    // The presence of an error decides, not its text: with a reply and an empty error text the run
    // still has not succeeded.
    QTest::newRow("empty error text") << "reply" << QVariant(QString()) << false;
}

void TestRoutineRecords::runSucceeded()
{
    QFETCH(QString, content);
    QFETCH(QVariant, errorText);
    QFETCH(bool, succeeded);
    RoutineRun run(QDateTime::currentDateTimeUtc());
    if (QTest::currentDataTag() != QLatin1String("under way"))
        run.setFinishedAt(QDateTime::currentDateTimeUtc());
    run.setContent(content);
    if (errorText.isValid())
        run.setErrorText(errorText.toString());
    QCOMPARE(run.succeeded(), succeeded);
    // Reads the same answer by name through Qt's property system. A property that does not exist
    // would read as false, so the "reply" row, the one that expects true, is what proves it is
    // there.
    QCOMPARE(run.property("succeeded").toBool(), succeeded);
}
