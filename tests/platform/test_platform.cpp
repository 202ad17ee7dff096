// Logging, settings, the shared HTTP line reader and the desktop database.
#include "platform/desktop/url_scheme_handler.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace vantorel;

class TestPlatform : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void renderWithholdsPrivate_data();
    void renderWithholdsPrivate();
    void sinkSeesRenderedRecords();
    void loggingRulesFilterCategories();

    void absentAndUnrecognisedValuesReadAsDefaults_data();
    void absentAndUnrecognisedValuesReadAsDefaults();
    void typedReadsRejectOtherTypes();
    void dateKeepsMilliseconds();
    void changeSignalsPerKey();
    void valuesPersistAcrossInstances();

    void urlHandlerFromDesktopDatabase_data();
    void urlHandlerFromDesktopDatabase();

private:
    QTemporaryDir m_dir;
    int m_fileCounter = 0;
    QString freshFile() { return m_dir.filePath(QStringLiteral("s%1.conf").arg(++m_fileCounter)); }
};

void TestPlatform::renderWithholdsPrivate_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("showPrivate");
    QTest::addColumn<QString>("expected");
    QTest::newRow("public string") << "migrated %{public}s to keychain" << QStringList{"peec.refresh_token"}
                                   << false << "migrated peec.refresh_token to keychain";
    QTest::newRow("public count") << "anthropic stream complete — %{public}ld chars" << QStringList{"12"} << false
                                  << "anthropic stream complete — 12 chars";
    QTest::newRow("private withheld") << "failed: %{private}@" << QStringList{"secret"} << false
                                      << "failed: <private>";
    QTest::newRow("private shown") << "failed: %{private}@" << QStringList{"secret"} << true << "failed: secret";
    QTest::newRow("mixed order") << "%{public}s then %{private}s" << QStringList{"a", "b"} << false
                                 << "a then <private>";
    QTest::newRow("missing argument") << "x %{public}s" << QStringList{} << false << "x ";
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
    logError(LogCategory::PeecMCP, QStringLiteral("call failed: %{private}s"), {QStringLiteral("token=abc")});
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
    logDebug(LogCategory::PeecMCP, QStringLiteral("payload"));
    logInfo(LogCategory::PeecMCP, QStringLiteral("progress"));
    logError(LogCategory::Chat, QStringLiteral("silenced"));
    logDebug(LogCategory::Anthropic, QStringLiteral("kept"));
    setLogSink(nullptr);
    QLoggingCategory::setFilterRules(QString());
    QStringList messages;
    for (const LogRecord &record : records)
        messages << record.category + QLatin1Char(':') + record.message;
    QCOMPARE(messages, (QStringList{"PeecMCP:progress", "Anthropic:kept"}));
    QCOMPARE(QString::fromLatin1(loggingCategory(LogCategory::Scheduler).categoryName()),
             QStringLiteral("app.vantorel.Vantorel.Scheduler"));
}

void TestPlatform::absentAndUnrecognisedValuesReadAsDefaults_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("expected");
    QTest::newRow("provider absent") << SettingsKey::LlmProvider << QVariant() << "apple";
    QTest::newRow("provider unknown") << SettingsKey::LlmProvider << QVariant("gpt") << "apple";
    QTest::newRow("provider anthropic") << SettingsKey::LlmProvider << QVariant("anthropic") << "anthropic";
    QTest::newRow("provider not a string") << SettingsKey::LlmProvider << QVariant(3) << "apple";
    QTest::newRow("model absent") << SettingsKey::AnthropicModel << QVariant() << "claude-sonnet-4-6";
    QTest::newRow("model unknown") << SettingsKey::AnthropicModel << QVariant("claude-2") << "claude-sonnet-4-6";
    QTest::newRow("model haiku") << SettingsKey::AnthropicModel << QVariant("claude-haiku-4-5-20251001")
                                 << "claude-haiku-4-5-20251001";
    QTest::newRow("theme absent") << SettingsKey::AppTheme << QVariant() << "system";
    QTest::newRow("theme unknown") << SettingsKey::AppTheme << QVariant("sepia") << "system";
    QTest::newRow("theme dark") << SettingsKey::AppTheme << QVariant("dark") << "dark";
    QTest::newRow("project absent") << SettingsKey::SelectedProjectId << QVariant() << "";
}

void TestPlatform::absentAndUnrecognisedValuesReadAsDefaults()
{
    QFETCH(QString, key);
    QFETCH(QVariant, stored);
    QFETCH(QString, expected);
    Settings settings(freshFile());
    settings.setValue(key, stored);
    const QString actual = settings.property(key == SettingsKey::LlmProvider      ? "llmProvider"
                                             : key == SettingsKey::AnthropicModel ? "anthropicModel"
                                             : key == SettingsKey::AppTheme       ? "appTheme"
                                                                                  : "selectedProjectId")
                               .toString();
    QCOMPARE(actual, expected);
}

void TestPlatform::typedReadsRejectOtherTypes()
{
    Settings settings(freshFile());
    QVERIFY(!settings.toolPolicies());
    settings.setStringMap(SettingsKey::ToolPolicies, {{"get_actions", "block"}});
    QCOMPARE(settings.toolPolicies()->value("get_actions"), QStringLiteral("block"));
    // One non-string value spoils the whole map.
    settings.setValue(SettingsKey::ToolPolicies, QVariantMap{{"get_actions", "block"}, {"list_projects", 3}});
    QVERIFY(!settings.toolPolicies());
    settings.setValue(SettingsKey::ToolPolicies, QStringLiteral("allow"));
    QVERIFY(!settings.toolPolicies());
    settings.setValue(SettingsKey::AccessTokenExpiresAt, QStringLiteral("tomorrow"));
    QVERIFY(!settings.accessTokenExpiresAt());
    settings.setValue(SettingsKey::ClientId, 42);
    QVERIFY(!settings.clientId());
}

void TestPlatform::dateKeepsMilliseconds()
{
    const QString file = freshFile();
    const QDateTime moment = QDateTime::fromMSecsSinceEpoch(1'750'000'000'123, Qt::UTC);
    Settings(file).setDate(SettingsKey::AccessTokenExpiresAt, moment);
    const auto read = Settings(file).accessTokenExpiresAt();
    QVERIFY(read);
    QCOMPARE(read->toMSecsSinceEpoch(), moment.toMSecsSinceEpoch());
}

void TestPlatform::changeSignalsPerKey()
{
    Settings settings(freshFile());
    QSignalSpy any(&settings, &Settings::changed);
    QSignalSpy theme(&settings, &Settings::appThemeChanged);
    QSignalSpy provider(&settings, &Settings::llmProviderChanged);
    settings.setAppTheme(QStringLiteral("dark"));
    settings.setAppTheme(QStringLiteral("dark")); // unchanged: no signal
    settings.remove(SettingsKey::AppTheme);
    settings.remove(SettingsKey::AppTheme); // already absent: no signal
    QCOMPARE(theme.size(), 2);
    QCOMPARE(provider.size(), 0);
    QCOMPARE(any.size(), 2);
    QCOMPARE(any.at(0).at(0).toString(), SettingsKey::AppTheme);
}

void TestPlatform::valuesPersistAcrossInstances()
{
    const QString file = freshFile();
    {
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
    QTest::addColumn<QList<bool>>("holdsEntry");
    QTest::addColumn<bool>("expected");
    const QByteArray ours = "[MIME Cache]\nx-scheme-handler/vantorel=app.vantorel.Vantorel.desktop;\n";
    const QByteArray other = "[MIME Cache]\nx-scheme-handler/vantorel=other.desktop;\n";
    const QByteArray unrelated = "[MIME Cache]\ntext/plain=editor.desktop;\n";

    QTest::newRow("installed package") << QByteArrayList{ours} << QList<bool>{true} << true;
    QTest::newRow("no database") << QByteArrayList{QByteArray()} << QList<bool>{true} << false;
    QTest::newRow("entry without database") << QByteArrayList{unrelated} << QList<bool>{true} << false;
    QTest::newRow("stale cache of a removed package") << QByteArrayList{ours} << QList<bool>{false} << false;
    QTest::newRow("another handler only") << QByteArrayList{other} << QList<bool>{false} << false;
    QTest::newRow("preferred among several")
        << QByteArrayList{"[MIME Cache]\nx-scheme-handler/vantorel=app.vantorel.Vantorel.desktop;other.desktop;\n"}
        << QList<bool>{true} << true;
    QTest::newRow("second choice")
        << QByteArrayList{"[MIME Cache]\nx-scheme-handler/vantorel=other.desktop;app.vantorel.Vantorel.desktop;\n"}
        << QList<bool>{true} << false;
    QTest::newRow("more important dir names another") << QByteArrayList{other, ours} << QList<bool>{false, true}
                                                      << false;
    QTest::newRow("more important dir silent") << QByteArrayList{unrelated, ours} << QList<bool>{false, true}
                                               << true;
    QTest::newRow("longer scheme is another scheme")
        << QByteArrayList{"[MIME Cache]\nx-scheme-handler/vantorelx=app.vantorel.Vantorel.desktop;\n"}
        << QList<bool>{true} << false;
    QTest::newRow("type in other case")
        << QByteArrayList{"[MIME Cache]\nX-Scheme-Handler/Vantorel=app.vantorel.Vantorel.desktop\n"}
        << QList<bool>{true} << true;
    QTest::newRow("outside the cache group")
        << QByteArrayList{"[Other]\nx-scheme-handler/vantorel=app.vantorel.Vantorel.desktop;\n"}
        << QList<bool>{true} << false;
    QTest::newRow("oversized cache") << QByteArrayList{ours + QByteArray(8 * 1024 * 1024, '#')}
                                     << QList<bool>{true} << false;
}

void TestPlatform::urlHandlerFromDesktopDatabase()
{
    QFETCH(QByteArrayList, caches);
    QFETCH(QList<bool>, holdsEntry);
    QFETCH(bool, expected);
    QTemporaryDir root;
    QStringList dataDirs{QString()}; // an empty element of XDG_DATA_DIRS is ignored
    for (qsizetype i = 0; i < caches.size(); ++i) {
        const QString applications = root.filePath(QStringLiteral("d%1/applications").arg(i));
        QVERIFY(QDir().mkpath(applications));
        dataDirs << QFileInfo(applications).path();
        if (!caches.at(i).isNull()) {
            QFile cache(applications + QStringLiteral("/mimeinfo.cache"));
            QVERIFY(cache.open(QIODevice::WriteOnly));
            cache.write(caches.at(i));
        }
        if (holdsEntry.at(i)) {
            QFile entry(applications + QStringLiteral("/app.vantorel.Vantorel.desktop"));
            QVERIFY(entry.open(QIODevice::WriteOnly));
            entry.write("[Desktop Entry]\n");
        }
    }
    QCOMPARE(systemNamesUrlHandler(dataDirs, QStringLiteral("vantorel"), QStringLiteral("app.vantorel.Vantorel.desktop")),
             expected);
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
