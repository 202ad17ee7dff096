// Logging, settings, terminal-safe text, the shared HTTP readers and what they keep
// to, and the desktop database. The binary also serves as its own child process:
// "--log-at-exit" logs from a static object's destructor, as a store's last save does.
#include "platform/cumulative_text.h"
#include "platform/desktop/mimeapps.h"
#include "platform/desktop/url_scheme_handler.h"
#include "platform/http/event_stream.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "platform/text/terminal_text.h"
#include "support/flood_server.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <stdexcept>
#include <sys/stat.h>

using namespace vantorel;
using namespace vantorel::test;

using Bytes = QList<QByteArray>;
// Lets a scripted response be a column in a data table; addColumn() and QFETCH need its metatype.
// The macro has to stand outside every namespace.
Q_DECLARE_METATYPE(vantorel::test::ScriptedResponse)

class TestPlatform : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // QtTest pairs a slot with the one of the same name plus "_data", runs the latter first and
    // then calls the test once per row. A renamed test needs its data slot renamed with it.
    void renderWithholdsPrivate_data();
    void renderWithholdsPrivate();
    void sinkSeesRenderedRecords();
    void loggingRulesFilterCategories();
    void loggingWorksWhileTheProcessExits();

    void absentAndUnrecognisedValuesReadAsDefaults_data();
    void absentAndUnrecognisedValuesReadAsDefaults();
    void typedReadsRejectOtherTypes();
    void dateKeepsMilliseconds();
    void changeSignalsPerKey();
    void valuesPersistAcrossInstances();
    void settingsFileIsPrivate();

    void terminalSafe_data();
    void terminalSafe();
    void terminalMessageIsCut();

    void defaultHandlerLine_data();
    void defaultHandlerLine();
    void defaultHandlerFile();

    void urlHandlerFromDesktopDatabase_data();
    void urlHandlerFromDesktopDatabase();

    void lineSplitter_data();
    void lineSplitter();
    void readAllKeepsItsLimits_data();
    void readAllKeepsItsLimits();
    void transportFailuresAreToldPlainly_data();
    void transportFailuresAreToldPlainly();
    void cumulativeTextLeavesHeldSnapshotsAlone_data();
    void cumulativeTextLeavesHeldSnapshotsAlone();
    void describeTellsAnyFailure();

private:
    // Shared by the tests that write files, so each must use a name of its own in it.
    QTemporaryDir m_dir;
    int m_fileCounter = 0;
    // Gives a path and creates nothing. The counter rises before use, so the names run s1.conf,
    // s2.conf and on, and no test sees settings another one wrote.
    QString freshFile() { return m_dir.filePath(QStringLiteral("s%1.conf").arg(++m_fileCounter)); }
};

void TestPlatform::renderWithholdsPrivate_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("showPrivate");
    QTest::addColumn<QString>("expected");
    QTest::newRow("public string") << "migrated %{public}s to keychain" << QStringList{"peec.refresh_token"} << false
                                   << "migrated peec.refresh_token to keychain";
    // The length modifier and the conversion letter, "ld", are swallowed together. The arguments
    // are strings already, so the letters do not format anything.
    QTest::newRow("public count") << "anthropic stream complete — %{public}ld chars" << QStringList{"12"} << false
                                  << "anthropic stream complete — 12 chars";
    // The same format and argument as in the next row; only showPrivate decides whether the text
    // appears.
    QTest::newRow("private withheld") << "failed: %{private}@" << QStringList{"secret"} << false << "failed: <private>";
    QTest::newRow("private shown") << "failed: %{private}@" << QStringList{"secret"} << true << "failed: secret";
    QTest::newRow("mixed order") << "%{public}s then %{private}s" << QStringList{"a", "b"} << false
                                 << "a then <private>";
    // A placeholder without an argument becomes empty text. A log call with too few arguments must
    // not crash or print the placeholder.
    QTest::newRow("missing argument") << "x %{public}s" << QStringList{} << false << "x ";
    // Three things stay as they are: a percent sign with no brace, a placeholder with no
    // conversion letter after the brace, and an unknown privacy word. None of them uses up an
    // argument, so "a" goes to the one valid placeholder and "b" is left over.
    QTest::newRow("percent signs that are no placeholders")
        << "100% of %{public}s, %{private} and %{other}s" << QStringList{"a", "b"} << false
        << "100% of a, %{private} and %{other}s";
    // The conversion is the last character of the format, so a scan that looks one further would
    // run past the end.
    QTest::newRow("placeholder at the very end") << "%{private}@" << QStringList{"x"} << false << "<private>";
}

void TestPlatform::renderWithholdsPrivate()
{
    QFETCH(QString, format);
    QFETCH(QStringList, args);
    QFETCH(bool, showPrivate);
    QFETCH(QString, expected);
    QCOMPARE(renderLogMessage(format, args, showPrivate), expected);
}

void TestPlatform::sinkSeesRenderedRecords()
{
    QList<LogRecord> records;
    setLogSink([&](const LogRecord &r) { records.append(r); });
    // A sink has no say in showing private text: it receives the finished message, in which the
    // token is already withheld.
    logError(LogCategory::PeecMCP, QStringLiteral("call failed: %{private}s"), {QStringLiteral("token=abc")});
    // Removed before the checks, since the sink refers to the local list and a failing check
    // returns at once.
    setLogSink(nullptr);
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).category, QStringLiteral("PeecMCP"));
    QCOMPARE(records.at(0).level, LogLevel::Error);
    QCOMPARE(records.at(0).message, QStringLiteral("call failed: <private>"));
}

void TestPlatform::loggingRulesFilterCategories()
{
    // The rules QT_LOGGING_RULES would set, per category under the application id.
    QLoggingCategory::setFilterRules(QStringLiteral("app.vantorel.Vantorel.PeecMCP.debug=false\n"
                                                    "app.vantorel.Vantorel.Chat=false"));
    QList<LogRecord> records;
    setLogSink([&](const LogRecord &r) { records.append(r); });
    // Dropped, because the first rule names the debug level of this category. The info line after
    // it passes, as the rule says nothing about that level.
    logDebug(LogCategory::PeecMCP, QStringLiteral("payload"));
    logInfo(LogCategory::PeecMCP, QStringLiteral("progress"));
    // The second rule gives no level and so covers them all, errors included.
    logError(LogCategory::Chat, QStringLiteral("silenced"));
    logDebug(LogCategory::Anthropic, QStringLiteral("kept"));
    setLogSink(nullptr);
    // Filter rules hold for the whole process. Left in place, they would silence categories in the
    // tests that follow.
    QLoggingCategory::setFilterRules(QString());
    QStringList messages;
    for (const LogRecord &record : records)
        messages << record.category + QLatin1Char(':') + record.message;
    // Two of the four lines survive, in the order they were logged.
    QCOMPARE(messages, (QStringList{"PeecMCP:progress", "Anthropic:kept"}));
    // A category's full name is the application id, a dot and the short name. The rules above
    // match only as long as this holds.
    QCOMPARE(QString::fromLatin1(loggingCategory(LogCategory::Scheduler).categoryName()),
             QStringLiteral("app.vantorel.Vantorel.Scheduler"));
}

void TestPlatform::loggingWorksWhileTheProcessExits()
{
    // What a static destructor does at exit cannot be watched from inside the same process, so a
    // child does the logging and this test reads what it printed.
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--log-at-exit")});
    QVERIFY(child.waitForFinished(20'000));
    // A crash in the child's teardown would show here, even if the line had been printed before
    // it.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // The private argument is withheld at exit as well, and the two public ones fill the count.
    QCOMPARE(child.readAllStandardOutput(), QByteArray("final save failed — <private> (1 of 1)\n"));
}

void TestPlatform::absentAndUnrecognisedValuesReadAsDefaults_data()
{
    QTest::addColumn<QString>("key");
    // An invalid QVariant stands for "nothing stored".
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("provider absent") << SettingsKey::LlmProvider << QVariant() << "apple";
    // A value outside the known set reads as the default, so a hand-edited or outdated file cannot
    // bring in a provider the program does not know.
    QTest::newRow("provider unknown") << SettingsKey::LlmProvider << QVariant("gpt") << "apple";
    QTest::newRow("provider anthropic") << SettingsKey::LlmProvider << QVariant("anthropic") << "anthropic";
    // The number is not turned into the text "3" and then looked up; a wrong type counts like an
    // absent value.
    QTest::newRow("provider not a string") << SettingsKey::LlmProvider << QVariant(3) << "apple";
    QTest::newRow("model absent") << SettingsKey::AnthropicModel << QVariant() << "claude-sonnet-4-6";
    QTest::newRow("model unknown") << SettingsKey::AnthropicModel << QVariant("claude-2") << "claude-sonnet-4-6";
    QTest::newRow("model haiku") << SettingsKey::AnthropicModel << QVariant("claude-haiku-4-5-20251001")
                                 << "claude-haiku-4-5-20251001";
    QTest::newRow("theme absent") << SettingsKey::AppTheme << QVariant() << "system";
    QTest::newRow("theme unknown") << SettingsKey::AppTheme << QVariant("sepia") << "system";
    QTest::newRow("theme dark") << SettingsKey::AppTheme << QVariant("dark") << "dark";
    // A project id has no list of accepted values, so absence is the one case to check, and it
    // reads as empty.
    QTest::newRow("project absent") << SettingsKey::SelectedProjectId << QVariant() << "";
}

void TestPlatform::absentAndUnrecognisedValuesReadAsDefaults()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);
    Settings settings(freshFile());
    settings.setValue(key, stored);
    // Read by name through the meta-object, which also checks that the properties are declared.
    // Any key other than the first three falls through to selectedProjectId, so rows for a further
    // key need a branch here.
    const QString actual = settings
                               .property(key == SettingsKey::LlmProvider      ? "llmProvider"
                                         : key == SettingsKey::AnthropicModel ? "anthropicModel"
                                         : key == SettingsKey::AppTheme       ? "appTheme"
                                                                              : "selectedProjectId")
                               .toString();
    QCOMPARE(actual, expected);
}

void TestPlatform::typedReadsRejectOtherTypes()
{
    Settings settings(freshFile());
    // Nothing stored gives an empty optional, which is different from a map without entries.
    QVERIFY(!settings.toolPolicies());
    settings.setStringMap(SettingsKey::ToolPolicies, {{"get_actions", "block"}});
    QCOMPARE(settings.toolPolicies()->value("get_actions"), QStringLiteral("block"));
    // One non-string value spoils the whole map.
    settings.setValue(SettingsKey::ToolPolicies, QVariantMap{{"get_actions", "block"}, {"list_projects", 3}});
    // get_actions alone would have been valid. The map is refused as a whole, so a caller never
    // works with part of the policies.
    QVERIFY(!settings.toolPolicies());
    // The right key with the wrong kind of value: a plain string where a map belongs.
    settings.setValue(SettingsKey::ToolPolicies, QStringLiteral("allow"));
    QVERIFY(!settings.toolPolicies());
    // Text that is no date gives no expiry at all, rather than some default moment.
    settings.setValue(SettingsKey::AccessTokenExpiresAt, QStringLiteral("tomorrow"));
    QVERIFY(!settings.accessTokenExpiresAt());
    // 42 is not converted to "42"; a client id counts only if it was stored as a string.
    settings.setValue(SettingsKey::ClientId, 42);
    QVERIFY(!settings.clientId());
}

void TestPlatform::dateKeepsMilliseconds()
{
    const QString file = freshFile();
    // The last three digits are the point: kept in whole seconds, this moment would come back as
    // 1'750'000'000'000.
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(1'750'000'000'123, Qt::UTC);
    // A temporary that is gone at the end of the statement, so the value read next comes through a
    // second object on the same file.
    Settings(file).setDate(SettingsKey::AccessTokenExpiresAt, moment);
    const auto read = Settings(file).accessTokenExpiresAt();
    QVERIFY(read);
    // Compared as milliseconds since the epoch, so that the time zone the value is read back in
    // does not matter.
    QCOMPARE(read->toMSecsSinceEpoch(), moment.toMSecsSinceEpoch());
}

void TestPlatform::changeSignalsPerKey()
{
    Settings settings(freshFile());
    // This spy hears changes of any key, the two below those of one property each. Together they
    // show that a change is announced once in general and once for its own key.
    QSignalSpy any(&settings, &Settings::changed);
    QSignalSpy theme(&settings, &Settings::appThemeChanged);
    QSignalSpy provider(&settings, &Settings::llmProviderChanged);
    settings.setAppTheme(QStringLiteral("dark"));
    settings.setAppTheme(QStringLiteral("dark")); // unchanged: no signal
    settings.remove(SettingsKey::AppTheme);
    settings.remove(SettingsKey::AppTheme); // already absent: no signal
    // Four calls but two real changes: setting "dark" and removing it. The repeats leave the state
    // as it was and stay quiet.
    QCOMPARE(theme.size(), 2);
    QCOMPARE(provider.size(), 0);
    QCOMPARE(any.size(), 2);
    // The general signal carries the key that changed as its first argument.
    QCOMPARE(any.at(0).at(0).toString(), SettingsKey::AppTheme);
}

void TestPlatform::valuesPersistAcrossInstances()
{
    const QString file = freshFile();
    {
        // The inner scope ends this object before the file is opened again, so the values below
        // must have come from disk.
        Settings settings(file);
        settings.setSelectedProjectId(QStringLiteral("or_123"));
        settings.setString(SettingsKey::ClientId, QStringLiteral("client-1"));
    }
    Settings reopened(file);
    QCOMPARE(reopened.selectedProjectId(), QStringLiteral("or_123"));
    QCOMPARE(reopened.clientId().value_or(QString()), QStringLiteral("client-1"));
}

void TestPlatform::urlHandlerFromDesktopDatabase_data()
{
    // One data dir per element, most important first: its mimeinfo.cache
    // (none when null) and whether it holds our desktop entry.
    QTest::addColumn<QByteArrayList>("caches");
    // Runs parallel to caches: element i of both describes the same directory, and the two lists
    // must be equally long.
    QTest::addColumn<QList<bool>>("holdsEntry");
    QTest::addColumn<bool>("expected");
    const QByteArray ours = "[MIME Cache]\nx-scheme-handler/vantorel=app.vantorel.Vantorel.desktop;\n";
    const QByteArray other = "[MIME Cache]\nx-scheme-handler/vantorel=other.desktop;\n";
    const QByteArray unrelated = "[MIME Cache]\ntext/plain=editor.desktop;\n";

    QTest::newRow("installed package") << QByteArrayList{ours} << QList<bool>{true} << true;
    // A null byte array means that no cache file is written at all. An empty but non-null one
    // would create an empty file.
    QTest::newRow("no database") << QByteArrayList{QByteArray()} << QList<bool>{true} << false;
    QTest::newRow("entry without database") << QByteArrayList{unrelated} << QList<bool>{true} << false;
    // The cache still names our entry but the entry file is gone, so a link could not be opened
    // with it. Both have to be there.
    QTest::newRow("stale cache of a removed package") << QByteArrayList{ours} << QList<bool>{false} << false;
    QTest::newRow("another handler only") << QByteArrayList{other} << QList<bool>{false} << false;
    QTest::newRow("preferred among several")
        << QByteArrayList{"[MIME Cache]\nx-scheme-handler/vantorel=app.vantorel.Vantorel.desktop;other.desktop;\n"}
        << QList<bool>{true} << true;
    // Our entry is installed and listed, yet only the first id counts, because that is the one the
    // desktop would start.
    QTest::newRow("second choice")
        << QByteArrayList{"[MIME Cache]\nx-scheme-handler/vantorel=other.desktop;app.vantorel.Vantorel.desktop;\n"}
        << QList<bool>{true} << false;
    // The search ends at the first directory that names a handler for the scheme; a less important
    // one cannot overrule it.
    QTest::newRow("more important dir names another")
        << QByteArrayList{other, ours} << QList<bool>{false, true} << false;
    // A cache that says nothing about the scheme does not end the search, so the second directory
    // decides.
    QTest::newRow("more important dir silent") << QByteArrayList{unrelated, ours} << QList<bool>{false, true} << true;
    // "vantorel" is a prefix of this key, so the comparison has to cover the whole key up to the
    // equals sign.
    QTest::newRow("longer scheme is another scheme")
        << QByteArrayList{"[MIME Cache]\nx-scheme-handler/vantorelx=app.vantorel.Vantorel.desktop;\n"}
        << QList<bool>{true} << false;
    // Media types are compared without regard to case. The row also leaves out the closing
    // semicolon.
    QTest::newRow("type in other case")
        << QByteArrayList{"[MIME Cache]\nX-Scheme-Handler/Vantorel=app.vantorel.Vantorel.desktop\n"}
        << QList<bool>{true} << true;
    // The line itself is right but stands in another group, so the reader has to keep track of
    // group headers.
    QTest::newRow("outside the cache group")
        << QByteArrayList{"[Other]\nx-scheme-handler/vantorel=app.vantorel.Vantorel.desktop;\n"} << QList<bool>{true}
        << false;
    // The valid line comes first and 8 MiB of filler follow it, so the size is the one thing that
    // can turn this cache down.
    QTest::newRow("oversized cache") << QByteArrayList{ours + QByteArray(8 * 1024 * 1024, '#')} << QList<bool>{true}
                                     << false;
}

void TestPlatform::urlHandlerFromDesktopDatabase()
{
    QFETCH(QByteArrayList, caches);
    QFETCH(QList<bool>, holdsEntry);
    QFETCH(bool, expected);
    QTemporaryDir root;
    QStringList dataDirs{QString()}; // an empty element of XDG_DATA_DIRS is ignored
    for (qsizetype i = 0; i < caches.size(); ++i) {
        // The directories are d0, d1 and so on, one per element. mkpath() creates the missing
        // parents as well.
        const QString applications = root.filePath(QStringLiteral("d%1/applications").arg(i));
        QVERIFY(QDir().mkpath(applications));
        // path() drops the last component: for ".../d0/applications" it gives ".../d0", the data
        // directory as XDG_DATA_DIRS would list it.
        dataDirs << QFileInfo(applications).path();
        if (!caches.at(i).isNull()) {
            // Closed by its destructor at the end of the block, so the content is on disk before
            // the function under test looks for it.
            QFile cache(applications + QStringLiteral("/mimeinfo.cache"));
            QVERIFY(cache.open(QIODevice::WriteOnly));
            cache.write(caches.at(i));
        }
        if (holdsEntry.at(i)) {
            QFile entry(applications + QStringLiteral("/app.vantorel.Vantorel.desktop"));
            QVERIFY(entry.open(QIODevice::WriteOnly));
            // A bare group header will do, since the rows differ in whether the entry exists and
            // not in what it says.
            entry.write("[Desktop Entry]\n");
        }
    }
    QCOMPARE(
        systemNamesUrlHandler(dataDirs, QStringLiteral("vantorel"), QStringLiteral("app.vantorel.Vantorel.desktop")),
        expected);
}

void TestPlatform::settingsFileIsPrivate()
{
    // With this common mask a file created without further care would be 0644 and a folder 0755.
    // The stricter modes expected below must therefore come from Settings itself. The mask belongs
    // to the whole process and is put back before any check can return.
    const mode_t previous = ::umask(022);
    const QString folder = m_dir.filePath(QStringLiteral("config/Vantorel"));
    const QString file = folder + QStringLiteral("/settings.conf");
    {
        // Neither the folder nor the file exists yet, so both are created in this scope and saved
        // by the time it ends.
        Settings settings(file);
        settings.setAppTheme(QStringLiteral("dark"));
    }
    ::umask(previous);
    // Gives the nine permission bits without the file type, or -1 if the path is missing, which
    // matches no expected mode.
    const auto mode = [](const QString &path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
    };
    QCOMPARE(mode(folder), 0700);
    QCOMPARE(mode(file), 0600);
    // The tight modes must still let the owner read the value back.
    QCOMPARE(Settings(file).appTheme(), QStringLiteral("dark"));
}

void TestPlatform::terminalSafe_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("multiline");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain text and accents")
        << "Acme Caf\u00e9 \u2014 \U0001F600" << false << "Acme Caf\u00e9 \u2014 \U0001F600";
    // A control character becomes its visible picture at U+2400 plus its code: ESC, 0x1b, turns
    // into U+241B and BEL, 0x07, into U+2407. The literal is split before "c" because a hex escape
    // takes every hex digit that follows, and "\x07c" would be a single character.
    QTest::newRow("escape sequence") << "a\x1b[2Jb\x1b]0;title\x07"
                                        "c"
                                     << false << "a\u241b[2Jb\u241b]0;title\u2407c";
    // In a single-line cell a line feed, carriage return or tab would break the layout, so all
    // three become pictures.
    QTest::newRow("line breaks in a cell") << "one\ntwo\r\tthree" << false << "one\u240atwo\u240d\u2409three";
    // Running text keeps line feeds and tabs. The carriage return is replaced even here, as it
    // would let later text overwrite the start of the line.
    QTest::newRow("line breaks in running text") << "one\ntwo\r\tthree" << true << "one\ntwo\u240d\tthree";
    // DEL lies outside the low range and has a picture of its own, U+2421. NUL is added as a QChar
    // because a C string would end at it.
    QTest::newRow("DEL and NUL") << QStringLiteral("a\x7f") + QChar(0) + QStringLiteral("b") << false
                                 << "a\u2421\u2400b";
    // These controls have no pictures and become the replacement character, in running text too.
    // U+009B alone introduces a control sequence on some terminals, just as ESC and "[" do.
    QTest::newRow("C1 controls") << "a\u009b31mb\u0085c" << true << "a\ufffd31mb\ufffdc";
    // Such characters can show text in another order than it is stored in, so that "txt.exe" may
    // look like a different file name.
    QTest::newRow("bidi overrides and isolates")
        << "abc\u202etxt.exe\u202a\u2066x\u2069" << false << "abc\ufffdtxt.exe\ufffd\ufffdx\ufffd";
    // These two marks occur in ordinary right-to-left text and do not reorder a whole run, so they
    // pass unchanged.
    QTest::newRow("marks that only hint direction stay") << "a\u200eb\u200fc" << false << "a\u200eb\u200fc";
}

void TestPlatform::terminalSafe()
{
    QFETCH(QString, text);
    QFETCH(bool, multiline);
    QFETCH(QString, expected);
    // The qualified name is needed: inside the class, plain terminalSafe would find this test slot
    // and not the function.
    QCOMPARE(vantorel::terminalSafe(text, multiline ? TerminalLines::Multiple : TerminalLines::One), expected);
}

void TestPlatform::terminalMessageIsCut()
{
    // The default limit is 500, and a text of exactly that length is left whole.
    QCOMPARE(terminalMessage(QString(500, u'x')), QString(500, u'x'));
    // The ellipsis is added after the cut and not counted in it, so a shortened message is one
    // character longer than the limit.
    QCOMPARE(terminalMessage(QString(501, u'x')), QString(500, u'x') + QStringLiteral("\u2026"));
    // Code points, not UTF-16 units: an astral character at the edge stays whole.
    const QString astral = QStringLiteral("\U0001F600");
    // Three letters and the emoji are four code points but five UTF-16 units. A cut after four
    // units would split the surrogate pair; here only the "b" goes.
    QCOMPARE(terminalMessage(QString(3, u'a') + astral + QStringLiteral("b"), 4),
             QString(3, u'a') + astral + QStringLiteral("\u2026"));
    // Short enough to stay uncut, but the line break is replaced all the same: a message is always
    // a single line.
    QCOMPARE(terminalMessage(QStringLiteral("bad\nnews"), 20), QStringLiteral("bad\u240anews"));
}

void TestPlatform::defaultHandlerLine_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after"); // empty: left alone
    const QByteArray entry = "x-scheme-handler/vantorel=app.vantorel.Vantorel.desktop";
    // A missing file is passed as empty content and gives a section with one line.
    QTest::newRow("no file") << QByteArray() << "[Default Applications]\n" + entry + "\n";
    // Without a defaults section a new one goes at the end, and everything before it stays byte
    // for byte, comments included.
    QTest::newRow("other sections kept")
        << QByteArray("# mine\n[Added Associations]\ntext/plain=gedit.desktop;\n")
        << "# mine\n[Added Associations]\ntext/plain=gedit.desktop;\n[Default Applications]\n" + entry + "\n";
    // The line goes directly below the header. Adding it at the end of the file would put it into
    // the wrong section.
    QTest::newRow("into the existing section, nothing else moves")
        << QByteArray("[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nx=y\n")
        << "[Default Applications]\n" + entry + "\ntext/html=firefox.desktop\n\n[Added Associations]\nx=y\n";
    // The new line takes over the file's own line ending, so the two styles are not mixed.
    QTest::newRow("CR LF file") << QByteArray("[Default Applications]\r\ntext/html=a.desktop\r\n")
                                << "[Default Applications]\r\n" + entry + "\r\ntext/html=a.desktop\r\n";
    // The header is the last thing in the file and unterminated, so a line end has to be added
    // before the entry, or the two would run together.
    QTest::newRow("no line end after the header")
        << QByteArray("[Default Applications]") << "[Default Applications]\n" + entry + "\n";
    // Spaces around the equals sign must not hide the existing choice. With one present, the
    // function returns nothing to write.
    QTest::newRow("the user's choice stays")
        << QByteArray("[Default Applications]\nx-scheme-handler/vantorel = other.desktop\n") << QByteArray();
    // An added association only offers a program and does not make it the default, so the defaults
    // section is still written.
    QTest::newRow("a handler in another section does not count")
        << QByteArray("[Added Associations]\nx-scheme-handler/vantorel=other.desktop;\n")
        << "[Added Associations]\nx-scheme-handler/vantorel=other.desktop;\n[Default Applications]\n" + entry + "\n";
}

void TestPlatform::defaultHandlerLine()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    const auto changed = withDefaultHandler(before, QStringLiteral("x-scheme-handler/vantorel"),
                                            QStringLiteral("app.vantorel.Vantorel.desktop"));
    // "No change" arrives as an empty optional and becomes an empty array here, which is how the
    // table writes it.
    QCOMPARE(changed.value_or(QByteArray()), after);
}

void TestPlatform::defaultHandlerFile()
{
    // The "mime" folder does not exist yet, so adding the handler has to create it along with the
    // file.
    const QString path = m_dir.filePath(QStringLiteral("mime/mimeapps.list"));
    const QString type = QStringLiteral("x-scheme-handler/vantorel");
    const QString id = QStringLiteral("app.vantorel.Vantorel.desktop");
    QCOMPARE(setDefaultHandlerIfUnset(path, type, id), MimeDefault::Added);
    // The second call finds the line the first one wrote and reports that, so repeating it at
    // every start is harmless.
    QCOMPARE(setDefaultHandlerIfUnset(path, type, id), MimeDefault::AlreadySet);
    // A list that cannot be read is not replaced by one holding only our line.
    const QString locked = m_dir.filePath(QStringLiteral("locked.list"));
    QFile file(locked);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Default Applications]\ntext/html=firefox.desktop\n");
    // Closing writes the content out before the permissions are taken away, and it lets the same
    // QFile be opened again further down.
    file.close();
    QFile::setPermissions(locked, QFileDevice::Permissions());
    if (::geteuid() != 0) // root reads it anyway
        QCOMPARE(setDefaultHandlerIfUnset(locked, type, id), MimeDefault::Failed);
    // Reading is allowed again so that the content can be checked.
    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The file still begins as it was written, so the failed call neither emptied nor replaced it.
    QVERIFY(file.readAll().startsWith("[Default Applications]\n"));
}

namespace {

// Destroyed after the logging's own statics (it is built before them), as
// the application's store is.
struct LogsWhenDestroyed {
    // Runs during static destruction, after main() has returned. It sets a sink of its own,
    // because logAtExit() has removed the earlier one by then.
    ~LogsWhenDestroyed()
    {
        // Flushing sends the line to the parent at once, so it arrives even if something later in
        // the teardown goes wrong.
        setLogSink([](const LogRecord &record) {
            std::printf("%s\n", qPrintable(record.message));
            std::fflush(stdout);
        });
        logError(LogCategory::Store, QStringLiteral("final save failed — %{private}s (%{public}d of %{public}d)"),
                 {QStringLiteral("secret"), QStringLiteral("1"), QStringLiteral("1")});
    }
};

int logAtExit()
{
    // Statics are destroyed in reverse order of construction. Moved below the first log call, this
    // object would be destroyed before the logging's statics and the test would no longer show
    // anything.
    static LogsWhenDestroyed last;
    // The first log line builds whatever the logging keeps for later.
    setLogSink([](const LogRecord &) {});
    logInfo(LogCategory::Store, QStringLiteral("%{public}s"), {QStringLiteral("starting")});
    // Nothing is printed up to this point, so the parent reads just the one line from the
    // destructor.
    setLogSink(nullptr);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    // Decided before the application object exists, so the child logs and exits without one.
    if (argc >= 2 && qstrcmp(argv[1], "--log-at-exit") == 0)
        return logAtExit();
    // Needed by the tests for the event loop, and for the path of this program that the child
    // process is started from.
    QCoreApplication app(argc, argv);
    TestPlatform test;
    return QTest::qExec(&test, argc, argv);
}
// ---------------------------------------------------------------- HTTP readers

void TestPlatform::lineSplitter_data()
{
    QTest::addColumn<Bytes>("feeds");
    QTest::addColumn<int>("maxLineBytes");
    QTest::addColumn<Bytes>("lines");
    QTest::addColumn<bool>("tooLong"); // after the lines

    // One row for all terminators: the blank line between "d" and "e" is kept as an empty line,
    // and "e" has no end at all and is handed out by finish().
    QTest::newRow("LF, CR, CR LF and empty lines")
        << Bytes{"a\nb\rc\r\nd\n\ne"} << 100 << Bytes{"a", "b", "c", "d", "", "e"} << false;
    // The CR already ends "a", so the LF that opens the next feed belongs to it and must not give
    // an empty line. The last feed then follows the CR after "b" with a CR LF of its own, which is
    // a real empty line.
    QTest::newRow("CR LF split across feeds is one terminator")
        << Bytes{"a\r", "\nb\r", "\r\n"} << 100 << Bytes{"a", "b", ""} << false;
    // The line is complete at the CR, and finish() must not add an empty one after it.
    QTest::newRow("CR at the very end") << Bytes{"a\r"} << 100 << Bytes{"a"} << false;
    // The parts are joined until an end turns up: "da", "ta: " and "x" become "data: x".
    QTest::newRow("a line in many feeds")
        << Bytes{"da", "ta: ", "x", "\nrest"} << 100 << Bytes{"data: x", "rest"} << false;
    // The limit covers the line without its terminator, so five bytes pass when five are allowed.
    QTest::newRow("exactly at the limit") << Bytes{"12345\n6789"} << 5 << Bytes{"12345", "6789"} << false;
    // Six bytes are one too many. The line before is still delivered, and nothing after it is.
    QTest::newRow("one past the limit, whole") << Bytes{"ok\n123456\nnever"} << 5 << Bytes{"ok"} << true;
    // Three bytes and three more make six with no line end in sight. The limit has to act on what
    // is held back, or a server that never ends its line could fill the memory.
    QTest::newRow("past the limit before its end arrives") << Bytes{"ok\n123", "456"} << 5 << Bytes{"ok"} << true;
    // No line comes out, and the error is still due for a rest that has no terminator.
    QTest::newRow("unterminated rest past the limit") << Bytes{"123456"} << 5 << Bytes{} << true;
}

void TestPlatform::lineSplitter()
{
    QFETCH(Bytes, feeds);
    QFETCH(int, maxLineBytes);
    QFETCH(Bytes, lines);
    QFETCH(bool, tooLong);

    http::LineSplitter splitter(maxLineBytes);
    Bytes got;
    bool threw = false;
    try {
        for (const QByteArray &bytes : feeds) {
            splitter.feed(bytes);
            // Drained after each feed, as a reader on a live stream would do it, so the splitter
            // has to keep its state between feeds.
            while (auto line = splitter.next())
                got.append(*line);
        }
        // Called once the input is over, to hand out an unterminated last line.
        while (auto line = splitter.finish())
            got.append(*line);
    } catch (const http::StreamError &error) {
        threw = true;
        QCOMPARE(error.kind(), http::StreamError::Kind::lineTooLong);
    }
    // Lines received before an error are kept in the list, so the rows also fix how far the
    // splitter gets before it gives up.
    QCOMPARE(got, lines);
    QCOMPARE(threw, tooLong);
}

void TestPlatform::readAllKeepsItsLimits_data()
{
    QTest::addColumn<ScriptedResponse>("scripted"); // when nothing repeats
    QTest::addColumn<QByteArray>("repeat");         // else an endless body of this
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error"); // "*" for the network layer's own text

    const QByteArray json = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    QTest::newRow("whole body") << ScriptedResponse::full(200, "application/json", json) << QByteArray() << 0 << json
                                << "";
    // An error status is no failure for readAll(); the caller gets the body and judges the status
    // itself.
    QTest::newRow("error status: the body is returned")
        << ScriptedResponse::full(404, "text/plain", "not here") << QByteArray() << 0 << QByteArray("not here") << "";
    // The header promises 1000 bytes and only 11 follow. The part that did arrive must not be
    // handed out as if it were the answer.
    QTest::newRow("cut short of Content-Length")
        << ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"partial\":"}, 0, true} << QByteArray()
        << 0 << QByteArray() << "*";
    // Blocks of 4096 bytes with no pause between them reach the limit of 1'048'576 bytes after 256
    // blocks.
    QTest::newRow("a body that never ends") << ScriptedResponse() << QByteArray(4096, ' ') << 0 << QByteArray()
                                            << "The answer was larger than the limit of 1 MiB.";
    // One byte every 50 ms is about ten bytes in half a second, far from the size limit. As data
    // keeps coming, a timeout for silence would not end it either; only the limit on the whole
    // duration does.
    QTest::newRow("a body that trickles past the time limit")
        << ScriptedResponse() << QByteArray(" ") << 50 << QByteArray()
        << "The answer took longer than the limit of 500 ms.";
}

void TestPlatform::readAllKeepsItsLimits()
{
    QFETCH(ScriptedResponse, scripted);
    QFETCH(QByteArray, repeat);
    QFETCH(int, intervalMs);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);

    http::StreamLimits limits;
    // 1 << 20 is 1'048'576 bytes, the 1 MiB named in the expected message. The duration below
    // likewise appears there as 500 ms.
    limits.maxBodyBytes = 1 << 20;
    limits.maxAnswerDuration = std::chrono::milliseconds(500);
    ScriptedServer server;
    server.enqueue(scripted);
    FloodServer flood("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", "{", repeat, intervalMs);
    // Both servers are set up for every row, and an empty repeat column decides which one the
    // request goes to.
    const QUrl url = repeat.isEmpty() ? server.url(QStringLiteral("/mcp")) : flood.url(QStringLiteral("/mcp"));

    QByteArray read;
    QString failure;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        QNetworkRequest request = http::makeRequest(url);
        request.setRawHeader("Content-Type", "application/json");
        // The coroutine owns the reply and lends it to readAll() as a plain pointer, so it must
        // stay alive until the await is over.
        http::ReplyPtr reply(http::post(request, "{}"));
        try {
            read = co_await http::readAll(reply.get(), limits);
        } catch (const Error &e) {
            failure = e.description();
        }
    }));
    // On a failure read is never assigned, so these rows expect an empty body along with the
    // error.
    QCOMPARE(read, body);
    // The network layer's wording is not ours to fix. It is enough that there is some text and
    // that it is not one of the limit messages, which begin with "The answer".
    if (error == QLatin1String("*"))
        QVERIFY2(!failure.isEmpty() && !failure.startsWith(QStringLiteral("The answer")), qPrintable(failure));
    else
        QCOMPARE(failure, error);
}

void TestPlatform::transportFailuresAreToldPlainly_data()
{
    QTest::addColumn<ScriptedResponse>("scripted");
    QTest::addColumn<QString>("error");
    // The second piece holds a complete, valid answer. If it were read in time there would be no
    // failure and the row would not pass.
    ScriptedResponse silent{{QByteArray(), QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")}, 5000, true};
    // The message speaks of 60 seconds although the test waits far less: the text is fixed and not
    // worked out from the request's timeout.
    QTest::newRow("nothing sent within the transfer timeout")
        << silent << "The server sent nothing for 60 seconds. Check the connection and try again.";
    // Status and length are in order and only the content contradicts its header, so the failure
    // arises while unpacking.
    QTest::newRow("a damaged compressed body")
        << ScriptedResponse::full(200, "application/json", "not gzip at all, just bytes",
                                  {{"Content-Encoding", "gzip"}})
        << "The server's compressed answer is damaged and could not be unpacked. Try again; if it keeps happening, "
           "the server is at fault.";
}

void TestPlatform::transportFailuresAreToldPlainly()
{
    QFETCH(ScriptedResponse, scripted);
    QFETCH(QString, error);
    ScriptedServer server;
    server.enqueue(scripted);
    QString failure;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        QNetworkRequest request = http::makeRequest(server.url(QStringLiteral("/mcp")));
        request.setRawHeader("Content-Type", "application/json");
        // Has to be set before the request is sent, since the reply takes its timeout from it.
        request.setTransferTimeout(300); // the shipped 60 s, shortened
        http::ReplyPtr reply(http::post(request, "{}"));
        try {
            // Default limits, so that the transport and not one of the shortened limits above ends
            // the read.
            co_await http::readAll(reply.get(), {});
        } catch (const Error &e) {
            failure = e.description();
        }
    }));
    QCOMPARE(failure, error);
}

void TestPlatform::cumulativeTextLeavesHeldSnapshotsAlone_data()
{
    // Copies of a QString share one buffer until one of them changes. The rows vary how many
    // earlier values are still held when the next piece is appended.
    QTest::addColumn<QString>("keeps"); // what the consumer holds on to: "nothing", "last", "all"
    QTest::newRow("keeps nothing") << "nothing";
    QTest::newRow("keeps the last value") << "last";
    QTest::newRow("keeps every value") << "all";
}

void TestPlatform::cumulativeTextLeavesHeldSnapshotsAlone()
{
    QFETCH(QString, keeps);
    // Includes an empty piece, which must change nothing, and characters outside ASCII, one of
    // them a surrogate pair.
    const QStringList pieces{"Vis", "ibility ", "", "is ", "up ✓ ", QString::fromUtf8("\xf0\x9f\x98\x80"), "."};
    CumulativeText text;
    QString expected;
    QStringList held;
    QStringList heldExpected;
    for (const QString &piece : pieces) {
        text.append(piece);
        // Built by plain appending, as an independent record of what the snapshot should be.
        expected += piece;
        const QString value = text.snapshot();
        QCOMPARE(value, expected);
        if (keeps == QLatin1String("last")) {
            // Replaces the previous value, so just the newest one is still held when the next
            // piece arrives.
            held = {value};
            heldExpected = {expected};
        } else if (keeps == QLatin1String("all")) {
            // Every value is kept, so after seven pieces seven strings of growing length are
            // compared, and a change to any of them shows.
            held.append(value);
            heldExpected.append(expected);
        }
        // Nothing handed out earlier changes under the consumer's feet.
        QCOMPARE(held, heldExpected);
    }
    // The full text is also available without a snapshot and equals all the pieces joined.
    QCOMPARE(text.text(), QStringLiteral("Visibility is up ✓ ") + QString::fromUtf8("\xf0\x9f\x98\x80") + ".");
}

void TestPlatform::describeTellsAnyFailure()
{
    // An error of our own is told in its own words, with no prefix or type name in front.
    QCOMPARE(describe(NetworkError(QStringLiteral("Connection refused"))), QStringLiteral("Connection refused"));
    QCOMPARE(describe(http::StreamError::cutShort()),
             QStringLiteral("The connection closed before the answer was complete."));
    // An exception from outside our error types falls back to its what() text, so the caller has
    // something to show for it too.
    QCOMPARE(describe(std::runtime_error("disk full")), QStringLiteral("disk full"));
}

#include "test_platform.moc"
