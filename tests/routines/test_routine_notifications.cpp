// Briefs as notifications: the cleaned body, what is posted and when, and the
// D-Bus contract with a notification server on a private bus.
#include "test_routines.h"

#include "platform/log/log.h"
#include "platform/notifications/dbus_notification_service.h"
#include "routines/routine_notifications.h"
#include "routines_support.h"
#include "support/test_support.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace vantorel;
using namespace vantorel::test;

namespace {

const QUuid kRoutineId(QStringLiteral("{6f1c2b7e-3a4d-4e5f-9a0b-1c2d3e4f5a6b}"));
// The same id as the hints carry it: upper case, no braces.
const QString kRoutineIdText = QStringLiteral("6F1C2B7E-3A4D-4E5F-9A0B-1C2D3E4F5A6B");

// Counts units, not code units: a unit of two code units repeated 220 times is 440 long.
QString repeated(const QString &unit, int count)
{
    QString out;
    for (int i = 0; i < count; ++i)
        out += unit;
    return out;
}

// Collects log records for as long as it lives. The sink holds this object's address, so it must
// not be copied or moved. Its end clears the sink instead of restoring an earlier one, so captures
// can't be nested.
struct LogCapture {
    QList<LogRecord> records;
    LogCapture()
    {
        setLogSink([this](const LogRecord &record) { records.append(record); });
    }
    ~LogCapture() { setLogSink(nullptr); }
    QStringList messages() const
    {
        QStringList out;
        for (const LogRecord &record : records)
            out.append(record.message);
        return out;
    }
};

} // namespace

void TestRoutineNotifications::notificationBody_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("body");

    // Blank lines, indents, tabs and \r\n each shrink to one space, and the last line break is
    // trimmed.
    QTest::newRow("paragraphs and indented bullets")
        << "Headline\n\n  \u2022 Visibility up\n\t\u2022 Sentiment flat\r\n\r\nNext:   act.\n"
        << "Headline \u2022 Visibility up \u2022 Sentiment flat Next: act.";
    // No-break, em and ideographic spaces and the line and paragraph separators count as white
    // space too.
    QTest::newRow("Unicode white space") << "a\u00a0\u2003b\u3000c\u2028d\u2029e"
                                         << "a b c d e";
    QTest::newRow("link") << "Read https://peec.ai/report?id=7&x=1 today"
                          << "Read [link] today";
    // A link runs to the next white space, so the closing parenthesis goes with it and the opening
    // one stays.
    QTest::newRow("link in parentheses") << "Source (https://peec.ai/r/1) here"
                                         << "Source ([link] here";
    QTest::newRow("link up to the next white space") << "see ftp://a.b/c,d,e.\nThen"
                                                     << "see [link] Then";
    QTest::newRow("one-letter scheme") << "a://b and x://y"
                                       << "a://b and x://y";
    QTest::newRow("two-letter scheme") << "go ab://c"
                                       << "go [link]";
    // The scheme reaches back over every letter joined to it: "seehttps" is taken as one, and the
    // word before the link is lost.
    QTest::newRow("scheme glued to a word") << "seehttps://peec.ai now"
                                            << "[link] now";
    // Letters, +, . and - may all belong to a scheme, so it starts right after the parenthesis, at
    // "a.b+c-dhttps".
    QTest::newRow("glued run with + . -") << "x(a.b+c-dhttps://q"
                                          << "x([link]";
    // Only ASCII letters belong to a scheme: the match begins at "h" and the accented letter
    // stays.
    QTest::newRow("glued after a non-ASCII letter") << "caf\u00e9https://peec.ai"
                                                    << "caf\u00e9[link]";
    // A scheme must begin with a letter, so the 9 is kept and the match starts at "h".
    QTest::newRow("digit cannot start a scheme") << "9https://x"
                                                 << "9[link]";
    // Invisible characters vanish without leaving a space, unlike the white space above.
    QTest::newRow("format characters go") << "a\u200bb\u200ec\u2060d\ufeffe"
                                          << "abcde";
    QTest::newRow("control characters go") << "bell\u0007 and\u001b escape"
                                           << "bell and escape";
    // The joiners are format characters as well, so a joined family falls apart into three
    // separate people.
    QTest::newRow("emoji with zero-width joiners") << "Team: \U0001F468\u200D\U0001F469\u200D\U0001F467!"
                                                   << "Team: \U0001F468\U0001F469\U0001F467!";
    // Trimming comes after removal; otherwise the invisible characters at both ends would shield
    // the spaces behind them.
    QTest::newRow("trimmed after removal") << "\u200b  hello \u200b\u200e"
                                           << "hello";
    QTest::newRow("only spaces") << "     "
                                 << "";
    QTest::newRow("only new lines and tabs") << "\n\t\n"
                                             << "";

    // The limit is 220 characters. One more, and the text is cut to 217 plus an ellipsis, 218 in
    // all.
    const QString x220 = repeated(QStringLiteral("x"), 220);
    QTest::newRow("220 characters stay whole") << x220 << x220;
    QTest::newRow("221 characters are cut")
        << x220 + QStringLiteral("y") << repeated(QStringLiteral("x"), 217) + QStringLiteral("\u2026");
    // e + combining acute: one user-perceived character in two code units.
    const QString e = QStringLiteral("e\u0301");
    // The limit counts what a reader sees as one character: these 220 take 440 code units and
    // still stay whole.
    QTest::newRow("220 combined characters stay whole") << repeated(e, 220) << repeated(e, 220);
    QTest::newRow("221 combined characters are cut") << repeated(e, 221) << repeated(e, 217) + QStringLiteral("\u2026");
    // Cutting by code units could split a flag into halves. Here 217 whole flags remain, 868 code
    // units, followed by the ellipsis.
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA"); // one flag, four code units
    QTest::newRow("221 flags are cut between flags")
        << repeated(flag, 221) << repeated(flag, 217) + QStringLiteral("\u2026");
    // 44 times 5 is 220 characters before collapsing; 43 times 3 plus 2 is 131 after it, with the
    // last spaces trimmed.
    QTest::newRow("white space counted after collapsing")
        << repeated(QStringLiteral("ab   "), 44) << repeated(QStringLiteral("ab "), 43) + QStringLiteral("ab");
}

void TestRoutineNotifications::notificationBody()
{
    QFETCH(QString, reply);
    QFETCH(QString, body);
    // Qualified because this test method has the same name and would hide the function.
    QCOMPARE(vantorel::notificationBody(reply), body);
}

void TestRoutineNotifications::authorization_data()
{
    QTest::addColumn<bool>("available");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("authorized");
    QTest::addColumn<QStringList>("logged");

    QTest::newRow("a server answers") << true << QString() << true << QStringList();
    QTest::newRow("no server") << false << QString() << false << QStringList();
    // The fake is also set to available here, but the error is thrown before that answer is read.
    // The log line carries a mask in place of the error's text.
    QTest::newRow("asking failed") << true << "Process org.freedesktop.Notifications exited with status 1" << false
                                   << QStringList{QStringLiteral("notif auth failed — <private>")};
}

void TestRoutineNotifications::authorization()
{
    QFETCH(bool, available);
    QFETCH(QString, error);
    QFETCH(bool, authorized);
    QFETCH(QStringList, logged);

    auto service = std::make_unique<FakeNotificationService>();
    // The notifier takes over the service, so this plain pointer may be used only while the
    // notifier lives.
    FakeNotificationService *fake = service.get();
    fake->available = available;
    // An empty text in the table means no error. Setting it regardless would make the fake throw
    // in each row.
    if (!error.isEmpty())
        fake->availabilityError = error;
    RoutineNotifier notifier(std::move(service));
    LogCapture logs;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await notifier.requestAuthorization(); }));
    QCOMPARE(notifier.authorized(), authorized);
    QCOMPARE(logs.messages(), logged);

    // Not authorized: nothing is posted, nothing logged.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await notifier.post(kRoutineId, "Daily", "Up 2 points."); }));
    // Posting follows the answer above: one post in the authorized row, none in the other two.
    QCOMPARE(fake->posted.size(), authorized ? 1 : 0);
    QCOMPARE(logs.messages(), logged);
}

void TestRoutineNotifications::postedBriefs()
{
    auto service = std::make_unique<FakeNotificationService>();
    FakeNotificationService *fake = service.get();
    RoutineNotifier notifier(std::move(service));
    LogCapture logs;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        co_await notifier.requestAuthorization();
        co_await notifier.post(kRoutineId, QStringLiteral("Acme weekly"), QStringLiteral("Line one\n\nLine two"));
        co_await notifier.post(kRoutineId, QStringLiteral("Acme weekly"), QStringLiteral("Line one\n\nLine two"));
        co_await notifier.post(kRoutineId, QStringLiteral("Acme weekly"), QString());       // empty: nothing
        co_await notifier.post(kRoutineId, QStringLiteral("Blank"), QStringLiteral("   ")); // posted, empty body
    }));
    // Four calls, three posts. Two identical briefs are both shown, and the empty check looks at
    // the reply as given: three spaces pass it, though their cleaned body is empty.
    QCOMPARE(fake->posted.size(), 3);

    const DesktopNotification &first = fake->posted.at(0).notification;
    QCOMPARE(first.summary, QStringLiteral("Brief \u00b7 Acme weekly"));
    QCOMPARE(first.body, QStringLiteral("Line one Line two"));
    QCOMPARE(first.appName, QStringLiteral("Vantorel"));
    QCOMPARE(first.appIcon, QStringLiteral("app.vantorel.Vantorel"));
    // Pairs of key and label. "default" is the key a server sends back when the notification
    // itself is clicked.
    QCOMPARE(first.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    QCOMPARE(first.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("app.vantorel.Vantorel"));
    QCOMPARE(first.hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("message-new-instant"));
    QCOMPARE(first.hints.value(QStringLiteral("x-vantorel-routine-id")).toString(), kRoutineIdText);

    // Every brief is distinct: the routine's id, "-", a new UUID.
    const QRegularExpression identifier(QStringLiteral("^") + kRoutineIdText +
                                        QStringLiteral("-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"));
    QStringList identifiers;
    // The identifier is matched whole, from start to end and in upper case, so a bare routine id
    // or a lower-case UUID fails.
    for (const auto &posted : fake->posted) {
        const QString text = posted.notification.hints.value(QStringLiteral("x-vantorel-identifier")).toString();
        QVERIFY2(identifier.match(text).hasMatch(), qPrintable(text));
        identifiers.append(text);
    }
    // Three left after removing duplicates means that the two identical briefs also got different
    // identifiers.
    identifiers.removeDuplicates();
    QCOMPARE(identifiers.size(), 3);

    QCOMPARE(fake->posted.at(2).notification.summary, QStringLiteral("Brief \u00b7 Blank"));
    QCOMPARE(fake->posted.at(2).notification.body, QString());

    // A failed post is logged and reported to nobody.
    fake->postError = QStringLiteral("server gone");
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await notifier.post(kRoutineId, "X", "reply"); }));
    // The capture has run since before the first call, so this also shows that the earlier posts
    // and the skipped empty reply logged nothing.
    QCOMPARE(logs.messages(), QStringList{QStringLiteral("notification post failed — <private>")});
}

void TestRoutineNotifications::postWaitsForAuthorization()
{
    // A run that ends while the server is still being asked is posted once
    // the answer is in, not dropped.
    auto service = std::make_unique<FakeNotificationService>();
    FakeNotificationService *fake = service.get();
    // Declared before the notifier and so destroyed after it: the service never holds a pointer to
    // a dead gate.
    Gate gate;
    fake->availabilityGate = &gate;
    RoutineNotifier notifier(std::move(service));
    // Not awaited on purpose. A QCoro task starts at once, so this runs up to the closed gate and
    // stays there while the post below begins.
    notifier.requestAuthorization();
    bool posted = false;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        // The zero timer fires when the event loop next turns, after the post has begun to wait.
        // Opening the gate directly would let the answer in first and test nothing.
        QTimer::singleShot(0, &gate, &Gate::open);
        co_await notifier.post(kRoutineId, QStringLiteral("Early"), QStringLiteral("reply"));
        posted = true;
    }));
    // Set only past the await, so it shows that the post finished rather than stayed suspended.
    QVERIFY(posted);
    QCOMPARE(fake->posted.size(), 1);
}

void TestRoutineNotifications::clickBringsAppToFront()
{
    auto service = std::make_unique<FakeNotificationService>();
    FakeNotificationService *fake = service.get();
    RoutineNotifier notifier(std::move(service));
    QSignalSpy spy(&notifier, &RoutineNotifier::activationRequested);
    // No notification was posted, yet the click counts: the notifier goes by the action key and
    // passes the token on. The second click has another key and is ignored, hence one signal.
    fake->click(3, QStringLiteral("default"), QStringLiteral("token-1"));
    fake->click(3, QStringLiteral("other"));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("token-1"));
}

void TestRoutineNotifications::dbusService()
{
    PrivateBus bus;
    QString why;
    VANTOREL_REQUIRE_PEER(bus.start(&why), why);
    // Two separate connections, so each message passes through the daemon as it would between two
    // programs.
    QDBusConnection client = bus.connect(QStringLiteral("client"));
    QDBusConnection serverBus = bus.connect(QStringLiteral("server"));
    QVERIFY(client.isConnected());
    QVERIFY(serverBus.isConnected());

    DBusNotificationService service(client);
    // Nobody owns the name and nothing can be started: not available, no error.
    bool available = true;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { available = co_await service.isAvailable(); }));
    QVERIFY(!available);

    ScriptedNotificationServer server(serverBus);
    QVERIFY(server.registerOnBus());
    // The same service object is asked again: a "no" must not be remembered once a server has
    // appeared.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { available = co_await service.isAvailable(); }));
    QVERIFY(available);

    const DesktopNotification brief =
        briefNotification(kRoutineId, QStringLiteral("Acme"), QStringLiteral("Up (https://x.y) 2pp"),
                          kRoutineIdText + QStringLiteral("-00000000-0000-0000-0000-000000000001"));
    quint32 id = 0;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { id = co_await service.post(brief); }));
    // The scripted server starts at 41, so the id must have come from its reply and not from the
    // initial 0.
    QCOMPARE(id, 41u);
    QCOMPARE(server.calls.size(), 1);
    const auto &call = server.calls.first();
    QCOMPARE(call.appName, QStringLiteral("Vantorel"));
    // Zero asks for a new notification instead of replacing one; the timeout of -1 checked below
    // leaves the duration to the server.
    QCOMPARE(call.replacesId, 0u);
    QCOMPARE(call.appIcon, QStringLiteral("app.vantorel.Vantorel"));
    QCOMPARE(call.summary, QStringLiteral("Brief \u00b7 Acme"));
    // The link takes the closing parenthesis with it, as in the notificationBody rows.
    QCOMPARE(call.body, QStringLiteral("Up ([link] 2pp"));
    QCOMPARE(call.actions, (QStringList{QStringLiteral("default"), QStringLiteral("Open")}));
    QCOMPARE(call.hints.value(QStringLiteral("desktop-entry")).toString(), QStringLiteral("app.vantorel.Vantorel"));
    QCOMPARE(call.hints.value(QStringLiteral("sound-name")).toString(), QStringLiteral("message-new-instant"));
    QCOMPARE(call.hints.value(QStringLiteral("x-vantorel-routine-id")).toString(), kRoutineIdText);
    QCOMPARE(call.expireTimeout, -1);

    // Clicks: only ours count, with the activation token that came first.
    QSignalSpy clicks(&service, &NotificationService::actionInvoked);
    server.emitActionInvoked(7, QStringLiteral("default")); // another client's notification
    // The token is sent before its action and the two are joined by id. In the other order there
    // would be no token to pass on when the click arrives.
    server.emitActivationToken(41, QStringLiteral("xdg-token"));
    server.emitActionInvoked(41, QStringLiteral("default"));
    // Signals arrive through the event loop, so this waits for them. The bus keeps one sender's
    // order, so the click on 7 was handled before the one on 41, and a count of one shows that it
    // was dropped.
    QTRY_COMPARE(clicks.size(), 1);
    QCOMPARE(clicks.at(0).at(0).value<quint32>(), 41u);
    QCOMPARE(clicks.at(0).at(1).toString(), QStringLiteral("default"));
    QCOMPARE(clicks.at(0).at(2).toString(), QStringLiteral("xdg-token"));

    // A server that reads markup gets the text escaped, so it shows as written.
    server.bodyMarkup = true;
    const DesktopNotification markup =
        briefNotification(kRoutineId, QStringLiteral("A&B"), QStringLiteral("x < y && <b>z</b>"), QStringLiteral("i"));
    // The capability changed after the first post and nothing announces it, so the service has to
    // learn it again for this one. Escaping happens here, since briefNotification doesn't know the
    // server.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> { co_await service.post(markup); }));
    QCOMPARE(server.calls.size(), 2);
    QCOMPARE(server.calls.last().body, QStringLiteral("x &lt; y &amp;&amp; &lt;b&gt;z&lt;/b&gt;"));
    QCOMPARE(server.calls.last().summary, QStringLiteral("Brief \u00b7 A&B")); // summaries are plain text

    // A direction override in a routine's name or its reply reorders nothing.
    const DesktopNotification spoofed =
        briefNotification(kRoutineId, QStringLiteral("Report \u202egnp.exe"),
                          QStringLiteral("See \u2066\u202eexe.png\u2069 now"), QStringLiteral("j"));
    // The control characters are removed and the letters keep their stored order: "gnp.exe" is
    // shown as such and not turned round to look like a picture's name.
    QCOMPARE(spoofed.summary, QStringLiteral("Brief \u00b7 Report gnp.exe"));
    QCOMPARE(spoofed.body, QStringLiteral("See exe.png now"));

    // A refused Notify throws the server's description.
    server.failWith = QStringLiteral("org.freedesktop.Notifications.Error.Refused");
    QString failure;
    // The error is thrown again where the task is awaited, so the await has to be inside the try.
    // If nothing is thrown, failure stays empty and the comparison below fails.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        try {
            co_await service.post(brief);
        } catch (const NotificationError &error) {
            failure = error.description();
        }
    }));
    // The text is the message of the D-Bus error reply, not the error's name in failWith.
    QCOMPARE(failure, QStringLiteral("the server refused"));
}

// The service as the command line gets it: from the module, loaded on first use.
void TestRoutineNotifications::notificationModule()
{
    PrivateBus bus;
    QString why;
    VANTOREL_REQUIRE_PEER(bus.start(&why), why);
    QDBusConnection serverBus = bus.connect(QStringLiteral("server"));
    ScriptedNotificationServer server(serverBus);
    QVERIFY(server.registerOnBus());

    // The first path doesn't exist, so loading has to move on to the next. The module receives an
    // address rather than a connection. Declared after the bus, the service is destroyed before
    // the daemon stops.
    const std::unique_ptr<NotificationService> service = loadNotificationModule(
        {QStringLiteral("/nonexistent/vantorel-notifications.so"), QStringLiteral(VANTOREL_NOTIFICATION_MODULE)},
        bus.address());
    bool available = false;
    quint32 id = 0;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        available = co_await service->isAvailable();
        id = co_await service->post(
            briefNotification(kRoutineId, QStringLiteral("Acme"), QStringLiteral("Up 2pp"), QStringLiteral("i")));
    }));
    QVERIFY(available);
    // A new server counts from 41 again, so the id has come back through the module unchanged.
    QCOMPARE(id, 41u);
    QCOMPARE(server.calls.size(), 1);
    QCOMPARE(server.calls.first().summary, QStringLiteral("Brief \u00b7 Acme"));

    // A refusal crosses the module as the error it is.
    server.failWith = QStringLiteral("org.freedesktop.Notifications.Error.Refused");
    QString failure;
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        try {
            // Caught here by type although it is thrown behind the module's boundary, so both
            // sides must agree on what NotificationError is.
            co_await service->post(
                briefNotification(kRoutineId, QStringLiteral("Acme"), QStringLiteral("x"), QStringLiteral("i")));
        } catch (const NotificationError &error) {
            failure = error.description();
        }
    }));
    QCOMPARE(failure, QStringLiteral("the server refused"));

    // Without the module, asking fails and says why.
    const std::unique_ptr<NotificationService> missing =
        loadNotificationModule({QStringLiteral("/nonexistent/vantorel-notifications.so")});
    // Loading with no usable path still returns an object, and the failure appears at the first
    // question. Until then failure holds the earlier refusal; it is cleared if the call wrongly
    // succeeds.
    QVERIFY(runCoroutine([&]() -> QCoro::Task<> {
        try {
            co_await missing->isAvailable();
            failure.clear();
        } catch (const NotificationError &error) {
            failure = error.description();
        }
    }));
    // The message names the path that was tried, so a changed wording or path format must be
    // changed here too.
    QCOMPARE(failure, QStringLiteral("D-Bus support could not be loaded: no module at "
                                     "/nonexistent/vantorel-notifications.so"));
}
