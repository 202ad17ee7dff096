/*
 * Implements the doubles the routine tests run against. The in-memory service answers from fields
 * the test sets and needs no bus. For tests of the real protocol, a private dbus-daemon is started
 * first, connections are opened to the address it prints, and the scripted server is exported on
 * one of them. From then on the server records incoming calls in a public list, while the test
 * steers its replies and sends signals through it.
 */
#include "routines_support.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QFile>

#include <qcoro/qcorosignal.h>

namespace vantorel::test {

// Gate first, then error, then answer: both fields are read after the wait, so a test may still
// change them while a caller is held.
QCoro::Task<bool> FakeNotificationService::isAvailable()
{
    if (availabilityGate)
        co_await availabilityGate->wait();
    if (availabilityError)
        throw NotificationError(*availabilityError);
    co_return available;
}

QCoro::Task<quint32> FakeNotificationService::post(DesktopNotification notification)
{
    // Thrown before an id is taken or anything recorded, so a failed post leaves no entry and no
    // gap in the ids.
    if (postError)
        throw NotificationError(*postError);
    const quint32 id = m_nextId++;
    posted.append({id, notification});
    co_return id;
}

// Connections are dropped before their daemon goes away. The daemon gets 5 seconds to end before
// it is killed; m_dir, declared before m_daemon, is destroyed after it, so the socket's folder
// outlives the process.
PrivateBus::~PrivateBus()
{
    for (const QString &name : m_connections)
        QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(5000))
            m_daemon.kill();
    }
}

bool PrivateBus::start(QString *why)
{
    // No service directories: nothing is started on demand, so a missing
    // server stays missing.
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        *why = QStringLiteral("cannot write the bus configuration");
        return false;
    }
    // With unix:dir the daemon picks the socket's name itself, so the address is known only once
    // it is printed. The policy lets every client own names and send to anyone.
    file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:dir=" +
               m_dir.path().toUtf8() +
               "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n");
    // Closing flushes the buffered text to disk before the daemon reads it.
    file.close();
    m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config,
                                                   QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!m_daemon.waitForStarted(10'000)) {
        *why = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    // The address may arrive in pieces, so reading goes on until a line ends. A daemon that exits
    // or stays silent for 10 seconds ends the loop too, and empty output is then reported as a
    // failure.
    QByteArray output;
    while (!output.contains('\n') && m_daemon.waitForReadyRead(10'000))
        output += m_daemon.readAllStandardOutput();
    m_address = QString::fromUtf8(output.trimmed());
    if (m_address.isEmpty()) {
        *why = QStringLiteral("dbus-daemon printed no address");
        return false;
    }
    return true;
}

QDBusConnection PrivateBus::connect(const QString &name)
{
    // Qt keeps connections in one table per process and returns the existing one for a known name.
    // This object's address in hex keeps "client" on two buses apart; asking twice on the same bus
    // gives the same connection.
    const QString unique = name + QStringLiteral("-") + QString::number(quintptr(this), 16);
    m_connections.append(unique);
    return QDBusConnection::connectToBus(m_address, unique);
}

ScriptedNotificationServer::ScriptedNotificationServer(QDBusConnection bus)
    : m_bus(std::move(bus))
{
}

ScriptedNotificationServer::~ScriptedNotificationServer()
{
    m_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
    m_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
}

bool ScriptedNotificationServer::registerOnBus()
{
    // The object goes up before the name, so a client that sees the name owned also finds the
    // object. If the first step fails, the name is not claimed.
    return m_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this,
                                QDBusConnection::ExportAllSlots) &&
           m_bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

uint ScriptedNotificationServer::Notify(const QString &appName, uint replacesId, const QString &appIcon,
                                        const QString &summary, const QString &body, const QStringList &actions,
                                        const QVariantMap &hints, int expireTimeout, const QDBusMessage &message)
{
    // Recorded before the refusal check, so refused calls count in the list too.
    calls.append({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout});
    if (!failWith.isEmpty()) {
        // A delayed reply stops Qt from sending the return value, leaving the error as the single
        // answer. The 0 below reaches nobody, and no id is used up.
        message.setDelayedReply(true);
        m_bus.send(message.createErrorReply(failWith, QStringLiteral("the server refused")));
        return 0;
    }
    return m_nextId++;
}

// The return value is the first output on the wire and the reference parameters follow in order.
QString ScriptedNotificationServer::GetServerInformation(QString &vendor, QString &version, QString &specVersion)
{
    vendor = QStringLiteral("vantorel-tests");
    version = QStringLiteral("1");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("scripted");
}

QStringList ScriptedNotificationServer::GetCapabilities()
{
    // Built anew on each call, so a change to bodyMarkup shows in the next answer.
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("sound")};
    if (bodyMarkup)
        capabilities.append(QStringLiteral("body-markup"));
    return capabilities;
}

// The id is not checked against those handed out, so a test can also announce a click on someone
// else's notification.
void ScriptedNotificationServer::emitActionInvoked(quint32 id, const QString &actionKey)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << actionKey;
    m_bus.send(signal);
}

void ScriptedNotificationServer::emitActivationToken(quint32 id, const QString &token)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                   QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActivationToken"));
    signal << id << token;
    m_bus.send(signal);
}

} // namespace vantorel::test
