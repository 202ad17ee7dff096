// Logging, settings, the shared HTTP readers and what they keep to.
#include "platform/cumulative_text.h"
#include "platform/http/event_stream.h"
#include "platform/http/http.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"
#include "support/flood_server.h"
#include "support/scripted_server.h"
#include "support/test_support.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

using namespace vantorel;
using namespace vantorel::test;

using Bytes = QList<QByteArray>;
Q_DECLARE_METATYPE(vantorel::test::ScriptedResponse)

class TestPlatform : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void renderWithholdsPrivate_data();
    void renderWithholdsPrivate();
    void sinkSeesRenderedRecords();

    void absentAndUnrecognisedValuesReadAsDefaults_data();
    void absentAndUnrecognisedValuesReadAsDefaults();
    void typedReadsRejectOtherTypes();
    void dateKeepsMilliseconds();
    void changeSignalsPerKey();
    void valuesPersistAcrossInstances();

    void lineSplitter_data();
    void lineSplitter();
    void readAllKeepsItsLimits_data();
    void readAllKeepsItsLimits();
    void cumulativeTextLeavesHeldSnapshotsAlone_data();
    void cumulativeTextLeavesHeldSnapshotsAlone();
    void describeTellsAnyFailure();

    void cleanup() { http::resetStreamLimits(); }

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

// ---------------------------------------------------------------- HTTP readers

void TestPlatform::lineSplitter_data()
{
    QTest::addColumn<Bytes>("feeds");
    QTest::addColumn<int>("maxLineBytes");
    QTest::addColumn<Bytes>("lines");
    QTest::addColumn<bool>("tooLong"); // after the lines

    QTest::newRow("LF, CR, CR LF and empty lines")
        << Bytes{"a\nb\rc\r\nd\n\ne"} << 100 << Bytes{"a", "b", "c", "d", "", "e"} << false;
    QTest::newRow("CR LF split across feeds is one terminator")
        << Bytes{"a\r", "\nb\r", "\r\n"} << 100 << Bytes{"a", "b", ""} << false;
    QTest::newRow("CR at the very end") << Bytes{"a\r"} << 100 << Bytes{"a"} << false;
    QTest::newRow("a line in many feeds") << Bytes{"da", "ta: ", "x", "\nrest"} << 100 << Bytes{"data: x", "rest"}
                                          << false;
    QTest::newRow("exactly at the limit") << Bytes{"12345\n6789"} << 5 << Bytes{"12345", "6789"} << false;
    QTest::newRow("one past the limit, whole")
        << Bytes{"ok\n123456\nnever"} << 5 << Bytes{"ok"} << true;
    QTest::newRow("past the limit before its end arrives") << Bytes{"ok\n123", "456"} << 5 << Bytes{"ok"} << true;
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
            while (auto line = splitter.next())
                got.append(*line);
        }
        while (auto line = splitter.finish())
            got.append(*line);
    } catch (const http::StreamError &error) {
        threw = true;
        QCOMPARE(error.kind(), http::StreamError::Kind::lineTooLong);
    }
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
    QTest::newRow("whole body") << ScriptedResponse::full(200, "application/json", json) << QByteArray() << 0
                                << json << "";
    QTest::newRow("error status: the body is returned")
        << ScriptedResponse::full(404, "text/plain", "not here") << QByteArray() << 0 << QByteArray("not here") << "";
    QTest::newRow("cut short of Content-Length")
        << ScriptedResponse{{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"partial\":"}, 0, true} << QByteArray()
        << 0 << QByteArray() << "*";
    QTest::newRow("a body that never ends")
        << ScriptedResponse() << QByteArray(4096, ' ') << 0 << QByteArray()
        << "The answer was larger than the limit of 1 MiB.";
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
    limits.maxBodyBytes = 1 << 20;
    limits.maxAnswerDuration = std::chrono::milliseconds(500);
    http::setStreamLimits(limits);
    ScriptedServer server;
    server.enqueue(scripted);
    FloodServer flood("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", "{", repeat, intervalMs);
    const QUrl url = repeat.isEmpty() ? server.url(QStringLiteral("/mcp")) : flood.url(QStringLiteral("/mcp"));

    QByteArray read;
    QString failure;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        QNetworkRequest request = http::makeRequest(url);
        request.setRawHeader("Content-Type", "application/json");
        http::ReplyPtr reply(http::post(request, "{}"));
        try {
            read = co_await http::readAll(reply.get());
        } catch (const Error &e) {
            failure = e.description();
        }
    }));
    QCOMPARE(read, body);
    if (error == QLatin1String("*"))
        QVERIFY2(!failure.isEmpty() && !failure.startsWith(QStringLiteral("The answer")), qPrintable(failure));
    else
        QCOMPARE(failure, error);
}

void TestPlatform::cumulativeTextLeavesHeldSnapshotsAlone_data()
{
    QTest::addColumn<QString>("keeps"); // what the consumer holds on to: "nothing", "last", "all"
    QTest::newRow("keeps nothing") << "nothing";
    QTest::newRow("keeps the last value") << "last";
    QTest::newRow("keeps every value") << "all";
}

void TestPlatform::cumulativeTextLeavesHeldSnapshotsAlone()
{
    QFETCH(QString, keeps);
    const QStringList pieces{"Vis", "ibility ", "", "is ", "up ✓ ", QString::fromUtf8("\xf0\x9f\x98\x80"), "."};
    CumulativeText text;
    QString expected;
    QStringList held;
    QStringList heldExpected;
    for (const QString &piece : pieces) {
        text.append(piece);
        expected += piece;
        const QString value = text.snapshot();
        QCOMPARE(value, expected);
        if (keeps == QLatin1String("last")) {
            held = {value};
            heldExpected = {expected};
        } else if (keeps == QLatin1String("all")) {
            held.append(value);
            heldExpected.append(expected);
        }
        // Nothing handed out earlier changes under the consumer's feet.
        QCOMPARE(held, heldExpected);
    }
    QCOMPARE(text.text(), QStringLiteral("Visibility is up ✓ ") + QString::fromUtf8("\xf0\x9f\x98\x80") + ".");
}

void TestPlatform::describeTellsAnyFailure()
{
    QCOMPARE(describe(NetworkError(QStringLiteral("Connection refused"))), QStringLiteral("Connection refused"));
    QCOMPARE(describe(http::StreamError::cutShort()),
             QStringLiteral("The connection closed before the answer was complete."));
    QCOMPARE(describe(std::runtime_error("disk full")), QStringLiteral("disk full"));
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
