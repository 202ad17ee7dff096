// One suite, run against the in-memory backend and the real Secret Service.
#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

#include "support/test_support.h"

#include <QTemporaryDir>
#include <QTest>

using namespace vantorel;

class TestKeychain : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data();
    void init();
    void cleanup();

    void saveCreatesThenReplaces();
    void emptyIsNotAbsent();
    void absentValueDeletes();
    void deleteOfMissingIsSilent();
    void keysAreIndependent();
    void unicodeRoundTrips();
    void migrationMovesStringsOnce();

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Keychain> m_keychain;
};

const QString kKeys[] = {CredentialKey::AnthropicApiKey, CredentialKey::PeecAccessToken,
                         CredentialKey::PeecRefreshToken, CredentialKey::PeecClientSecret};

void TestKeychain::initTestCase_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("memory") << "memory";
    // The test command runs this program on a private D-Bus session with an
    // unlocked gnome-keyring; without one the row is skipped, not faked.
    QTest::newRow("secret-service") << "secret-service";
}

void TestKeychain::init()
{
    QFETCH_GLOBAL(QString, backend);
    if (backend == QLatin1String("memory")) {
        m_keychain = std::make_unique<Keychain>(std::make_unique<MemoryKeychain>());
    } else {
        VANTOREL_REQUIRE_PEER(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
                              QStringLiteral("no D-Bus session: run through scripts/test for the Secret Service rows"));
        m_keychain = std::make_unique<Keychain>(std::make_unique<SecretServiceKeychain>());
    }
    for (const QString &key : kKeys)
        QCoro::waitFor(m_keychain->keychainDelete(key));
}

void TestKeychain::cleanup()
{
    if (!m_keychain)
        return;
    for (const QString &key : kKeys)
        QCoro::waitFor(m_keychain->keychainDelete(key));
}

void TestKeychain::saveCreatesThenReplaces()
{
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("first"), CredentialKey::PeecAccessToken));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)), std::optional<QString>(QStringLiteral("first")));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("second"), CredentialKey::PeecAccessToken));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)), std::optional<QString>(QStringLiteral("second")));
    // Exactly one item: deleting it once leaves nothing behind.
    QCoro::waitFor(m_keychain->keychainDelete(CredentialKey::PeecAccessToken));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
}

void TestKeychain::emptyIsNotAbsent()
{
    QCoro::waitFor(m_keychain->keychainSave(QString(), CredentialKey::AnthropicApiKey));
    const auto value = QCoro::waitFor(m_keychain->keychainRead(CredentialKey::AnthropicApiKey));
    QVERIFY(value.has_value());
    QVERIFY(value->isEmpty());
}

void TestKeychain::absentValueDeletes()
{
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("x"), CredentialKey::PeecRefreshToken));
    QCoro::waitFor(m_keychain->keychainSave(std::nullopt, CredentialKey::PeecRefreshToken));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)));
}

void TestKeychain::deleteOfMissingIsSilent()
{
    QList<LogRecord> records;
    setLogSink([&](const LogRecord &r) { records.append(r); });
    QCoro::waitFor(m_keychain->keychainDelete(CredentialKey::PeecClientSecret));
    QCoro::waitFor(m_keychain->keychainDelete(CredentialKey::PeecClientSecret));
    setLogSink(nullptr);
    QVERIFY(records.isEmpty());
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecClientSecret)));
}

void TestKeychain::keysAreIndependent()
{
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("a"), CredentialKey::PeecAccessToken));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("r"), CredentialKey::PeecRefreshToken));
    QCoro::waitFor(m_keychain->keychainDelete(CredentialKey::PeecAccessToken));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)), std::optional<QString>(QStringLiteral("r")));
}

void TestKeychain::unicodeRoundTrips()
{
    const QString value = QStringLiteral("k\u00e9y \U0001F511 \u2014 ok");
    QCoro::waitFor(m_keychain->keychainSave(value, CredentialKey::AnthropicApiKey));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::AnthropicApiKey)), std::optional<QString>(value));
}

void TestKeychain::migrationMovesStringsOnce()
{
    Settings settings(m_dir.filePath(QStringLiteral("migrate-%1.conf").arg(QTest::currentDataTag())));
    settings.setString(CredentialKey::PeecRefreshToken, QStringLiteral("legacy-refresh"));
    settings.setValue(CredentialKey::PeecAccessToken, 12); // not a string: stays where it is

    QList<LogRecord> records;
    setLogSink([&](const LogRecord &r) { records.append(r); });
    QCoro::waitFor(migrateToKeychain(settings, *m_keychain));
    QCoro::waitFor(migrateToKeychain(settings, *m_keychain));
    setLogSink(nullptr);

    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)), std::optional<QString>(QStringLiteral("legacy-refresh")));
    QVERIFY(!settings.contains(CredentialKey::PeecRefreshToken));
    QVERIFY(settings.contains(CredentialKey::PeecAccessToken));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).category, QStringLiteral("PeecOAuth"));
    QCOMPARE(records.at(0).level, LogLevel::Info);
    QCOMPARE(records.at(0).message, QStringLiteral("migrated peec.refresh_token to keychain"));
}

QTEST_GUILESS_MAIN(TestKeychain)
#include "test_keychain.moc"
