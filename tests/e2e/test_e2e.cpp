// The real vantorel executable against the Node test peer (official MCP SDK:
// OAuth server and MCP endpoint) and the real Secret Service of the test session.
#include "peec/peec_oauth.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/settings/settings.h"
#include "support/peer_process.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace vantorel;
using namespace vantorel::test;

class TestEndToEnd : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void signInRefreshAndSignOut();
    void dataCommands();

private:
    struct Run {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    Run vantorel(const QStringList &args);
    QString settingsPath() const { return m_home->filePath(QStringLiteral("config/Vantorel/settings.conf")); }

    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<PeecPeer> m_peer;
    QByteArray m_logs; // everything the processes wrote to standard error
};

void TestEndToEnd::initTestCase()
{
    QString why;
    if (!PeecPeer::available(&why))
        QSKIP(qPrintable(why));
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("needs the test session's Secret Service: run through scripts/test");
    setKeychainBackend(std::make_unique<SecretServiceKeychain>());
}

void TestEndToEnd::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QDir(m_home->path()).mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(m_home->filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_peer = std::make_unique<PeecPeer>();
    QVERIFY(m_peer->start());
    m_logs.clear();
    for (const QString &key : {CredentialKey::PeecAccessToken, CredentialKey::PeecRefreshToken,
                               CredentialKey::PeecClientSecret})
        keychainDelete(key);
}

void TestEndToEnd::cleanup() { m_peer.reset(); }

TestEndToEnd::Run TestEndToEnd::vantorel(const QStringList &args)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_home->filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home->filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("VANTOREL_PEEC_URL"), m_peer->mcpUrl().toString());
    env.insert(QStringLiteral("VANTOREL_BROWSER"), PeecPeer::directory() + QStringLiteral("/browser.sh"));
    env.insert(QStringLiteral("VANTOREL_BIN"), QStringLiteral(VANTOREL_BINARY));
    env.insert(QStringLiteral("VANTOREL_LOG_STDERR"), QStringLiteral("1"));
    env.insert(QStringLiteral("VANTOREL_LOG_LEVEL"), QStringLiteral("debug"));
    env.remove(QStringLiteral("VANTOREL_KEYCHAIN"));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(VANTOREL_BINARY), args);
    process.closeWriteChannel();
    if (!process.waitForFinished(60'000))
        process.kill();
    Run run{process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
    m_logs += run.err;
    return run;
}

void TestEndToEnd::signInRefreshAndSignOut()
{
    // Sign in through the stand-in browser, which hands the callback to a second process.
    const Run connect = vantorel({QStringLiteral("connect")});
    QVERIFY2(connect.status == 0, connect.err.constData());
    QCOMPARE(connect.out, QByteArray("Connected to Peec AI.\n"));

    const auto access = keychainRead(CredentialKey::PeecAccessToken);
    const auto refresh = keychainRead(CredentialKey::PeecRefreshToken);
    QVERIFY(access && !access->isEmpty());
    QVERIFY(refresh && !refresh->isEmpty());
    QVERIFY(!keychainRead(CredentialKey::PeecClientSecret)); // registered with "none": no secret

    Settings settings(settingsPath());
    const auto clientId = settings.clientId();
    QVERIFY(clientId && !clientId->isEmpty());
    const auto expiry = settings.accessTokenExpiresAt();
    QVERIFY(expiry);
    const qint64 secondsLeft = QDateTime::currentDateTime().secsTo(*expiry);
    QVERIFY2(secondsLeft > 3500 && secondsLeft <= 3570, qPrintable(QString::number(secondsLeft)));

    const Run status = vantorel({QStringLiteral("status")});
    QVERIFY(status.out.contains("Peec AI: connected"));

    // An expired token is refreshed through the peer's token endpoint.
    settings.setDate(SettingsKey::AccessTokenExpiresAt, QDateTime::currentDateTime().addSecs(-5));
    PeecOAuth oauth(settings, m_peer->mcpUrl(), nullptr);
    QString refreshed;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { refreshed = co_await oauth.validAccessToken(); }));
    QVERIFY(!refreshed.isEmpty());
    QVERIFY(refreshed != *access);
    QCOMPARE(keychainRead(CredentialKey::PeecAccessToken), std::optional<QString>(refreshed));
    const QJsonObject stats = QJsonDocument::fromJson(m_peer->get(QStringLiteral("/test/stats"))).object();
    QCOMPARE(stats.value("token_requests").toObject().value("refresh_token").toInt(), 1);
    QCOMPARE(stats.value("token_requests").toObject().value("authorization_code").toInt(), 1);
    const auto rotated = keychainRead(CredentialKey::PeecRefreshToken);

    // Signing out removes the tokens and keeps the registration.
    const Run disconnect = vantorel({QStringLiteral("disconnect")});
    QCOMPARE(disconnect.status, 0);
    QVERIFY(!keychainRead(CredentialKey::PeecAccessToken));
    QVERIFY(!keychainRead(CredentialKey::PeecRefreshToken));
    Settings after(settingsPath());
    QCOMPARE(after.clientId(), clientId);
    QVERIFY(!after.accessTokenExpiresAt());
    QVERIFY(vantorel({QStringLiteral("status")}).out.contains("Peec AI: not connected"));

    // No token or secret in the settings file or in any log line.
    QFile file(settingsPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray settingsText = file.readAll();
    for (const QString &secret : {*access, *refresh, refreshed, rotated.value_or(QStringLiteral("-"))}) {
        QVERIFY(!settingsText.contains(secret.toUtf8()));
        QVERIFY(!m_logs.contains(secret.toUtf8()));
    }
    QVERIFY2(m_logs.contains("connect() success"), m_logs.constData());
    QVERIFY(!m_logs.contains("code="));
    QVERIFY(!m_logs.contains("code_verifier"));
}

void TestEndToEnd::dataCommands()
{
    QCOMPARE(vantorel({QStringLiteral("connect")}).status, 0);

    const Run projects = vantorel({QStringLiteral("projects")});
    QCOMPARE(projects.status, 0);
    QVERIFY2(projects.out.contains("or_acme") && projects.out.contains("Acme Analytics"), projects.out.constData());
    QVERIFY(projects.out.contains("or_borealis"));
    QVERIFY(!projects.out.contains("or_cobalt")); // inactive projects are not listed

    const Run tools = vantorel({QStringLiteral("tools"), QStringLiteral("--json")});
    QCOMPARE(tools.status, 0);
    const QJsonArray toolList = QJsonDocument::fromJson(tools.out).array();
    QMap<QString, bool> readOnly;
    for (const auto &tool : toolList)
        readOnly.insert(tool.toObject().value("name").toString(), tool.toObject().value("readOnly").toBool());
    QCOMPARE(readOnly.value("get_brand_report"), true);
    QCOMPARE(readOnly.value("create_prompt", true), false);

    // No project selected: the first one is used. The rings' texts, aligned.
    const Run report = vantorel({QStringLiteral("report")});
    QVERIFY2(report.status == 0, report.err.constData());
    static const QRegularExpression acmeRow(
        QStringLiteral("Acme Analytics\\s+42%\\s+\\+2\\.0pp\\s+31%\\s+-2\\.0pp\\s+68\\s+\\+3\\s+128"));
    QVERIFY2(acmeRow.match(QString::fromUtf8(report.out)).hasMatch(), report.out.constData());

    const Run json = vantorel({QStringLiteral("report"), QStringLiteral("--project"), QStringLiteral("or_borealis"),
                               QStringLiteral("--json")});
    const QJsonObject borealis = QJsonDocument::fromJson(json.out).object();
    QCOMPARE(borealis.value("projectID").toString(), QStringLiteral("or_borealis"));
    const QJsonObject own = borealis.value("brands").toArray().at(0).toObject();
    QCOMPARE(own.value("brandName").toString(), QStringLiteral("Borealis Coffee"));
    QVERIFY(qAbs(own.value("visibilityDelta").toDouble() + 0.06) < 1e-9);

    const Run actions = vantorel({QStringLiteral("actions"), QStringLiteral("--json")});
    const QJsonArray actionList = QJsonDocument::fromJson(actions.out).array();
    QCOMPARE(actionList.size(), 4);
    QCOMPARE(actionList.at(0).toObject().value("id").toString(), QStringLiteral("rec_101"));
    QCOMPARE(actionList.at(0).toObject().value("score").toDouble(), 0.87);
    QCOMPARE(actionList.at(2).toObject().value("id").toString(), QStringLiteral("row-2"));
    QVERIFY(vantorel({QStringLiteral("actions")}).out.contains("87"));

    // A revoked token: the service's refusal is the published error.
    m_peer->post(QStringLiteral("/test/revoke"));
    const Run refused = vantorel({QStringLiteral("projects")});
    QCOMPARE(refused.status, 1);
    // (Log lines share standard error in this test; the error is a line of its own.)
    const QList<QByteArray> lines = refused.err.split('\n');
    QVERIFY2(std::any_of(lines.cbegin(), lines.cend(), [](const QByteArray &l) { return l.startsWith("HTTP 401: "); }),
             refused.err.constData());
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_e2e.moc"
