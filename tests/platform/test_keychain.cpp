// One suite, run against the in-memory backend and the real Secret Service.
#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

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
        setKeychainBackend(std::make_unique<MemoryKeychain>());
    } else {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session: run through scripts/test for the Secret Service rows");
        setKeychainBackend(std::make_unique<SecretServiceKeychain>());
    }
    for (const QString &key : kKeys)
        keychainDelete(key);
}

void TestKeychain::cleanup()
{
    for (const QString &key : kKeys)
        keychainDelete(key);
}

void TestKeychain::saveCreatesThenReplaces()
{
    QVERIFY(!keychainRead(CredentialKey::PeecAccessToken));
    keychainSave(QStringLiteral("first"), CredentialKey::PeecAccessToken);
    QCOMPARE(keychainRead(CredentialKey::PeecAccessToken), std::optional<QString>(QStringLiteral("first")));
    keychainSave(QStringLiteral("second"), CredentialKey::PeecAccessToken);
    QCOMPARE(keychainRead(CredentialKey::PeecAccessToken), std::optional<QString>(QStringLiteral("second")));
    // Exactly one item: deleting it once leaves nothing behind.
    keychainDelete(CredentialKey::PeecAccessToken);
    QVERIFY(!keychainRead(CredentialKey::PeecAccessToken));
}

void TestKeychain::emptyIsNotAbsent()
{
    keychainSave(QString(), CredentialKey::AnthropicApiKey);
    const auto value = keychainRead(CredentialKey::AnthropicApiKey);
    QVERIFY(value.has_value());
    QVERIFY(value->isEmpty());
}

void TestKeychain::absentValueDeletes()
{
    keychainSave(QStringLiteral("x"), CredentialKey::PeecRefreshToken);
    keychainSave(std::nullopt, CredentialKey::PeecRefreshToken);
    QVERIFY(!keychainRead(CredentialKey::PeecRefreshToken));
}

void TestKeychain::deleteOfMissingIsSilent()
{
    QList<LogRecord> records;
    setLogSink([&](const LogRecord &r) { records.append(r); });
    keychainDelete(CredentialKey::PeecClientSecret);
    keychainDelete(CredentialKey::PeecClientSecret);
    setLogSink(nullptr);
    QVERIFY(records.isEmpty());
    QVERIFY(!keychainRead(CredentialKey::PeecClientSecret));
}

void TestKeychain::keysAreIndependent()
{
    keychainSave(QStringLiteral("a"), CredentialKey::PeecAccessToken);
    keychainSave(QStringLiteral("r"), CredentialKey::PeecRefreshToken);
    keychainDelete(CredentialKey::PeecAccessToken);
    QCOMPARE(keychainRead(CredentialKey::PeecRefreshToken), std::optional<QString>(QStringLiteral("r")));
}

void TestKeychain::unicodeRoundTrips()
{
    const QString value = QStringLiteral("k\u00e9y \U0001F511 \u2014 ok");
    keychainSave(value, CredentialKey::AnthropicApiKey);
    QCOMPARE(keychainRead(CredentialKey::AnthropicApiKey), std::optional<QString>(value));
}

void TestKeychain::migrationMovesStringsOnce()
{
    Settings settings(m_dir.filePath(QStringLiteral("migrate-%1.conf").arg(QTest::currentDataTag())));
    settings.setString(CredentialKey::PeecRefreshToken, QStringLiteral("legacy-refresh"));
    settings.setValue(CredentialKey::PeecAccessToken, 12); // not a string: stays where it is

    QList<LogRecord> records;
    setLogSink([&](const LogRecord &r) { records.append(r); });
    migrateToKeychain(settings);
    migrateToKeychain(settings);
    setLogSink(nullptr);

    QCOMPARE(keychainRead(CredentialKey::PeecRefreshToken), std::optional<QString>(QStringLiteral("legacy-refresh")));
    QVERIFY(!settings.contains(CredentialKey::PeecRefreshToken));
    QVERIFY(settings.contains(CredentialKey::PeecAccessToken));
    QVERIFY(!keychainRead(CredentialKey::PeecAccessToken));
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).category, QStringLiteral("PeecOAuth"));
    QCOMPARE(records.at(0).level, LogLevel::Info);
    QCOMPARE(records.at(0).message, QStringLiteral("migrated peec.refresh_token to keychain"));
}

QTEST_GUILESS_MAIN(TestKeychain)
#include "test_keychain.moc"
