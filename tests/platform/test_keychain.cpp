// One suite, run against the in-memory backend and the real Secret Service.
#include "platform/app_id.h"
#include "platform/error.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/log/log.h"
#include "platform/settings/settings.h"

#include "support/test_support.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace vantorel;
using vantorel::test::runCoroutine;

namespace {

// The password scripts/test unlocks the test keyring with.
const QByteArray kTestKeyringPassword = QByteArrayLiteral("test-password");

// Blocks until the service answers or ten seconds pass. A timeout or a refusal comes back as an
// error message rather than an exception, so callers have to check the reply's type before they
// use its arguments. The event loop does not turn meanwhile, which is why the helpers run before
// and after the part of a test that counts ticks.
QDBusMessage secretsCall(const QString &interface, const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       QStringLiteral("/org/freedesktop/secrets"), interface, method);
    call.setArguments(arguments);
    return QDBusConnection::sessionBus().call(call, QDBus::Block, 10'000);
}

// Follows the "default" alias to the collection behind it. A failed call gives an empty path,
// which the caller takes as "none".
QDBusObjectPath defaultCollection()
{
    const QDBusMessage reply = secretsCall(QStringLiteral("org.freedesktop.Secret.Service"),
                                           QStringLiteral("ReadAlias"), {QStringLiteral("default")});
    // value(0) on an empty argument list is an invalid QVariant, and casting that gives an empty
    // path too, not a crash.
    return reply.type() == QDBusMessage::ReplyMessage ? qdbus_cast<QDBusObjectPath>(reply.arguments().value(0))
                                                      : QDBusObjectPath();
}

// Locking needs no prompt; unlocking again does, so it goes through the
// keyring's own password interface instead.
QString setDefaultCollectionLocked(bool locked)
{
    const QDBusObjectPath collection = defaultCollection();
    if (collection.path().isEmpty())
        return QStringLiteral("no default collection");
    // Filled by either branch, so that one check at the end covers both locking and unlocking.
    QDBusMessage reply;
    if (locked) {
        // Lock takes an array of object paths, hence a list holding the single collection.
        reply = secretsCall(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
                            {QVariant::fromValue(QList<QDBusObjectPath>{collection})});
    } else {
        // The password travels in a secret structure that names a session, so a session must be
        // opened first. The algorithm's input is declared as a D-Bus variant, and QDBusVariant
        // keeps it from going out as a bare string.
        const QDBusMessage session =
            secretsCall(QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("OpenSession"),
                        {QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString()))});
        if (session.type() != QDBusMessage::ReplyMessage)
            return session.errorMessage();
        // The field order is the wire format of a Secret Service secret: session path, algorithm
        // parameters, value, content type. OpenSession returns its own output first and the
        // session path second, hence value(1).
        QDBusArgument secret;
        secret.beginStructure();
        secret << qdbus_cast<QDBusObjectPath>(session.arguments().value(1)) << QByteArray() << kTestKeyringPassword
               << QStringLiteral("text/plain");
        secret.endStructure();
        reply = secretsCall(QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
                            QStringLiteral("UnlockWithMasterPassword"),
                            {QVariant::fromValue(collection), QVariant::fromValue(secret)});
    }
    // An empty string means success and anything else is the reason, so a caller can compare with
    // QString() and have the reason printed on a mismatch.
    return reply.type() == QDBusMessage::ReplyMessage ? QString() : reply.errorMessage();
}

} // namespace

// Each test function runs once per backend row. init() builds a new keychain and empties the known
// keys before every run and cleanup() empties them afterwards, so tests may count on starting with
// absent keys and need not remove what they save.
class TestKeychain : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase_data();
    void init();
    void cleanup();

    void saveCreatesThenReplaces();
    void saveReplacesAForeignItem();
    void emptyIsNotAbsent();
    void absentValueDeletes();
    void deleteOfMissingIsSilent();
    void keysAreIndependent();
    void unicodeRoundTrips();
    void migrationMovesStringsOnce();
    void callsLeaveTheLoopRunning_data();
    void callsLeaveTheLoopRunning();
    void destroyedWhileCallsRun_data();
    void destroyedWhileCallsRun();

private:
    // Holds the migration test's settings file and is removed together with the test object.
    QTemporaryDir m_dir;
    // Replaced by init() before every run. destroyedWhileCallsRun() resets it in mid-test and has
    // to fill it again.
    std::unique_ptr<Keychain> m_keychain;
};

// What init() and cleanup() clear. A test that saves under a key missing from this list would
// leave its item in the keyring for the next run.
const QString kKeys[] = {CredentialKey::AnthropicApiKey, CredentialKey::PeecAccessToken,
                         CredentialKey::PeecRefreshToken, CredentialKey::PeecClientSecret};

// Global rows multiply with a test's own: the five rows of callsLeaveTheLoopRunning give ten runs,
// of which the five in memory skip themselves.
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
        // Checked before the Secret Service keychain is built, so m_keychain stays as it was when
        // there is no session bus.
        VANTOREL_REQUIRE_PEER(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
                              QStringLiteral("no D-Bus session: run through scripts/test for the Secret Service rows"));
        m_keychain = std::make_unique<Keychain>(std::make_unique<SecretServiceKeychain>());
    }
    // Items in a real keyring outlive the process, so a run that broke off may have left some
    // behind.
    for (const QString &key : kKeys)
        QCoro::waitFor(m_keychain->keychainDelete(key));
}

void TestKeychain::cleanup()
{
    // init() can leave before it has created a keychain, and cleanup must cope with that.
    if (!m_keychain)
        return;
    for (const QString &key : kKeys)
        QCoro::waitFor(m_keychain->keychainDelete(key));
}

void TestKeychain::saveCreatesThenReplaces()
{
    // Shows that init() left the key absent, so the first save below has to create the item and
    // the second has to replace it.
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("first"), CredentialKey::PeecAccessToken));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)),
             std::optional<QString>(QStringLiteral("first")));
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("second"), CredentialKey::PeecAccessToken));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)),
             std::optional<QString>(QStringLiteral("second")));
    // Exactly one item: deleting it once leaves nothing behind.
    QCoro::waitFor(m_keychain->keychainDelete(CredentialKey::PeecAccessToken));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
}

void TestKeychain::saveReplacesAForeignItem()
{
    QFETCH_GLOBAL(QString, backend);
    if (backend == QLatin1String("memory"))
        QSKIP("only the Secret Service holds items of other schemas");
    // Another tool's item (no schema of ours) for the same service and account.
    QProcess tool;
    // secret-tool takes the secret from standard input. The item is stored under the two
    // attributes service and account, with the same values the keychain uses.
    tool.start(QStringLiteral("secret-tool"),
               {QStringLiteral("store"), QStringLiteral("--label=older tool"), QStringLiteral("service"),
                keychainService(), QStringLiteral("account"), CredentialKey::AnthropicApiKey});
    VANTOREL_REQUIRE_PEER(tool.waitForStarted(5000), QStringLiteral("secret-tool is not installed (libsecret-tools)"));
    tool.write("sk-old");
    // End of input tells the tool that the secret is complete. With the channel left open it would
    // go on reading and the wait below would run out.
    tool.closeWriteChannel();
    QVERIFY(tool.waitForFinished(10'000));
    QCOMPARE(tool.exitCode(), 0);
    // The item is found by service and account alone, although it was not written by our code.
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::AnthropicApiKey)), QStringLiteral("sk-old"));

    // Saving must replace the older item and not add a second beside it, or a later read could
    // still find "sk-old".
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("sk-new"), CredentialKey::AnthropicApiKey));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::AnthropicApiKey)), QStringLiteral("sk-new"));
    // A fresh keychain object (the next command) reads the same.
    Keychain next(std::make_unique<SecretServiceKeychain>());
    QCOMPARE(QCoro::waitFor(next.keychainRead(CredentialKey::AnthropicApiKey)), QStringLiteral("sk-new"));
    // Deleted through one object and checked through the other, so the answer has to come from the
    // service and not from something the first object remembers.
    QCoro::waitFor(m_keychain->keychainDelete(CredentialKey::AnthropicApiKey));
    QVERIFY(!QCoro::waitFor(next.keychainRead(CredentialKey::AnthropicApiKey)));
}

void TestKeychain::emptyIsNotAbsent()
{
    // A null QString still makes an optional that holds a value. Only std::nullopt, used in
    // absentValueDeletes(), means "no value".
    QCoro::waitFor(m_keychain->keychainSave(QString(), CredentialKey::AnthropicApiKey));
    const auto value = QCoro::waitFor(m_keychain->keychainRead(CredentialKey::AnthropicApiKey));
    QVERIFY(value.has_value());
    QVERIFY(value->isEmpty());
}

void TestKeychain::absentValueDeletes()
{
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("x"), CredentialKey::PeecRefreshToken));
    // The save before this one gives the deletion something to remove; without it the final check
    // would hold even if nullopt did nothing.
    QCoro::waitFor(m_keychain->keychainSave(std::nullopt, CredentialKey::PeecRefreshToken));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)));
}

void TestKeychain::deleteOfMissingIsSilent()
{
    QList<LogRecord> records;
    // The sink refers to a local list, so it has to be taken out before the function returns. That
    // happens ahead of the checks, because a failing QVERIFY returns at once.
    setLogSink([&](const LogRecord &r) { records.append(r); });
    // init() has already emptied the key, so even the first of the two deletes meets a missing
    // item.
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
    // All keys share one service name, so a delete that matched on less than the account would
    // take the refresh token along.
    QCoro::waitFor(m_keychain->keychainDelete(CredentialKey::PeecAccessToken));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)),
             std::optional<QString>(QStringLiteral("r")));
}

void TestKeychain::unicodeRoundTrips()
{
    // Covers two-, three- and four-byte UTF-8 and a surrogate pair: ten code points, eleven UTF-16
    // units, sixteen bytes. A conversion through Latin-1 or a length counted in the wrong unit
    // would show.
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
    // The second pass must find nothing left to move. Exactly one log record after both passes
    // proves it.
    QCoro::waitFor(migrateToKeychain(settings, *m_keychain));
    setLogSink(nullptr);

    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecRefreshToken)),
             std::optional<QString>(QStringLiteral("legacy-refresh")));
    // The moved string is gone from the settings, while the number is still there and did not
    // reach the keychain.
    QVERIFY(!settings.contains(CredentialKey::PeecRefreshToken));
    QVERIFY(settings.contains(CredentialKey::PeecAccessToken));
    QVERIFY(!QCoro::waitFor(m_keychain->keychainRead(CredentialKey::PeecAccessToken)));
    // Checked before at(0), which must not be called on an empty list; a failing QCOMPARE leaves
    // the function first.
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.at(0).category, QStringLiteral("PeecOAuth"));
    QCOMPARE(records.at(0).level, LogLevel::Info);
    // The message names the key and not the token that was moved.
    QCOMPARE(records.at(0).message, QStringLiteral("migrated peec.refresh_token to keychain"));
}

void TestKeychain::callsLeaveTheLoopRunning_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("locked");
    // What a read gives and what the key holds afterwards (null: absent), and
    // the start of a save's error.
    QTest::addColumn<QString>("readValue");
    QTest::addColumn<QString>("afterwards");
    QTest::addColumn<QString>("failure");
    const QString refused = QStringLiteral("Could not save anthropic.api_key in the Secret Service: ");
    // Columns in order: operation, locked, readValue, afterwards, failure. Every row starts from a
    // key that holds "stored".
    QTest::newRow("read") << "read" << false << "stored"
                          << "stored" << QString();
    QTest::newRow("save") << "save" << false << QString() << "new" << QString();
    QTest::newRow("delete") << "delete" << false << QString() << QString() << QString();
    // A locked keyring wants an unlock prompt, which cannot be shown here.
    QTest::newRow("read, locked") << "read" << true << QString() << "stored" << QString();
    // A refused save must leave the old value in place, so afterwards is "stored" and not "new".
    QTest::newRow("save, locked") << "save" << true << QString() << "stored"
                                  << refused +
                                         QStringLiteral("the keyring is locked. Unlock it (logging in again does, "
                                                        "or your desktop's password manager) and try again");
}

// Each call returns before the service answers, and a locked keyring's
// failed unlock prompt comes back as an outcome while the loop keeps running.
void TestKeychain::callsLeaveTheLoopRunning()
{
    QFETCH_GLOBAL(QString, backend);
    if (backend == QLatin1String("memory"))
        QSKIP("the in-memory backend answers at once");
    QFETCH(QString, operation);
    QFETCH(bool, locked);
    QFETCH(QString, readValue);
    QFETCH(QString, afterwards);
    QFETCH(QString, failure);
    const QString key = CredentialKey::AnthropicApiKey;
    // Saved while the keyring is still open; after locking, this save would itself be refused.
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("stored"), key));
    if (locked)
        QCOMPARE(setDefaultCollectionLocked(true), QString());
    // A failing check returns early, and this guard then reopens the keyring for the tests that
    // follow. If that fails too, the later results would mean nothing, so the program stops.
    auto unlock = qScopeGuard([locked] {
        if (locked && !setDefaultCollectionLocked(false).isEmpty())
            qFatal("could not unlock the test keyring again");
    });

    // The timer can fire only while the event loop turns, so the count tells whether a call
    // blocked the thread.
    int ticks = 0;
    QTimer ticker;
    ticker.setInterval(1);
    connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
    ticker.start();
    bool answeredLater = false;
    std::optional<QString> read;
    QString error;
    Keychain *keychain = m_keychain.get();
    // Results go into locals and are checked after the coroutine ends, because the QtTest macros
    // contain a plain return, which a coroutine body does not allow.
    QVERIFY(runCoroutine(
        [&]() -> QCoro::Task<> {
            if (operation == QLatin1String("read")) {
                // A QCoro task starts running when it is called. Keeping it in a variable, instead
                // of awaiting it on the spot, leaves a moment to see whether it had already
                // finished.
                QCoro::Task<std::optional<QString>> call = keychain->keychainRead(key);
                answeredLater = !call.isReady();
                read = co_await call;
                co_return;
            }
            QCoro::Task<void> call = operation == QLatin1String("save")
                                         ? keychain->keychainSave(QStringLiteral("new"), key)
                                         : keychain->keychainDelete(key);
            answeredLater = !call.isReady();
            // Delete shares this path with save, so an error it threw would be recorded and fail
            // its row, which expects none.
            try {
                co_await call;
            } catch (const Error &refusal) {
                error = refusal.description();
            }
        },
        15'000));
    ticker.stop();
    QVERIFY(answeredLater);
    // Ticks are required only when locked: an open keyring may answer before the first millisecond
    // is over.
    if (locked)
        QVERIFY2(ticks > 0, "the loop stood still while the keyring was asked to unlock");
    if (operation == QLatin1String("read"))
        QCOMPARE(read, readValue.isNull() ? std::nullopt : std::optional<QString>(readValue));
    // The whole text is compared. Rows without a refusal hold a null string, which equals an error
    // that was never set.
    QCOMPARE(error, failure);

    // From here the unlock is checked in the open, so a failure reads as an ordinary test failure.
    // It also has to precede the last read, since a locked keyring reads as absent.
    unlock.dismiss();
    if (locked)
        QCOMPARE(setDefaultCollectionLocked(false), QString());
    const auto stored = QCoro::waitFor(m_keychain->keychainRead(key));
    QCOMPARE(stored, afterwards.isNull() ? std::nullopt : std::optional<QString>(afterwards));
}

void TestKeychain::destroyedWhileCallsRun_data()
{
    QTest::addColumn<QString>("operation");
    QTest::newRow("read") << "read";
    QTest::newRow("save") << "save";
    QTest::newRow("delete") << "delete";
}

// The keychain goes away with a call under way: the call still ends (absent,
// or an error for a save), its callback touches nothing freed (run under
// AddressSanitizer to see it), and a cancel is not reported as a broken service.
void TestKeychain::destroyedWhileCallsRun()
{
    QFETCH_GLOBAL(QString, backend);
    if (backend == QLatin1String("memory"))
        QSKIP("the in-memory backend answers at once");
    QFETCH(QString, operation);
    const QString key = CredentialKey::PeecAccessToken;
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("stored"), key));

    QList<LogRecord> records;
    setLogSink([&](const LogRecord &r) { records.append(r); });
    // Declared after the list, so it is destroyed before it: the sink is gone by the time the
    // records are, on early returns as well.
    auto restoreLog = qScopeGuard([] { setLogSink(nullptr); });
    bool ended = false;
    // A marker no read would return. Finding nullopt later proves that the read ended and wrote
    // its result, not that it never got there.
    std::optional<QString> read = QStringLiteral("not read");
    QString error;
    // A free-standing task, as a caller in the tray would start one.
    auto run = [](Keychain *keychain, QString operation, QString key, bool *ended, std::optional<QString> *read,
                  QString *error) -> QCoro::Task<> {
        // The lambda captures nothing. All it needs comes in as parameters, which the coroutine
        // frame keeps for as long as the call is suspended.
        try {
            if (operation == QLatin1String("read"))
                *read = co_await keychain->keychainRead(key);
            else if (operation == QLatin1String("save"))
                co_await keychain->keychainSave(QStringLiteral("new"), key);
            else
                co_await keychain->keychainDelete(key);
        } catch (const Error &refusal) {
            *error = refusal.description();
        }
        *ended = true;
    };
    // The returned task is dropped at once. A QCoro coroutine goes on without it and reports
    // through the pointers.
    run(m_keychain.get(), operation, key, &ended, &read, &error);
    // The call has to be still under way here, or the reset below would destroy an idle keychain
    // and show nothing.
    QVERIFY(!ended);
    m_keychain.reset();
    // Turns the event loop until the flag is set, which lets the suspended coroutine resume.
    QTRY_VERIFY_WITH_TIMEOUT(ended, 10'000);

    if (operation == QLatin1String("read"))
        QCOMPARE(read, std::nullopt);
    // Only the start of the message is fixed; the reason after the colon is left open.
    if (operation == QLatin1String("save"))
        QVERIFY2(error.startsWith(QStringLiteral("Could not save peec.access_token in the Secret Service: ")),
                 qPrintable(error));
    else
        QCOMPARE(error, QString());
    QVERIFY(records.isEmpty());

    // The service itself is fine: the next keychain still works.
    m_keychain = std::make_unique<Keychain>(std::make_unique<SecretServiceKeychain>());
    // Besides showing that the service still answers, the new keychain gives cleanup() something
    // to clear the keys with.
    QCoro::waitFor(m_keychain->keychainSave(QStringLiteral("after"), key));
    QCOMPARE(QCoro::waitFor(m_keychain->keychainRead(key)), std::optional<QString>(QStringLiteral("after")));
}

// A core application without a display is enough, since the calls need an event loop and no
// windows. The moc file is included because the Q_OBJECT class lives in this source file.
QTEST_GUILESS_MAIN(TestKeychain)
#include "test_keychain.moc"
