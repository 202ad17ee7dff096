/*
 * Asks the desktop portal for a session, looks whether our shortcut is already listed there and
 * binds it if not, each of these steps started by the answer to the one before. They all go
 * through request(), since a portal method returns just a request path and delivers its result
 * later as a Response signal. Results end in setState(), which emits changed() when something
 * differs. From then on onActivated() and onShortcutsChanged() react to signals that carry the
 * session path kept in m_session.
 */
#include "app/shell/global_shortcut.h"

#include "platform/app_id.h"
#include "platform/log/log.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <optional>

namespace vantorel::portal {

// One entry of a(sa{sv}): the shortcut's id and its properties.
struct Shortcut {
    QString id;
    QVariantMap properties;
};

// The order of the two fields inside one structure makes the wire type (sa{sv}); the reading
// operator below must keep the same order.
QDBusArgument &operator<<(QDBusArgument &argument, const Shortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Shortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

} // namespace vantorel::portal

// Has to stand outside the namespaces, and before the first use of the type in a QVariant.
Q_DECLARE_METATYPE(vantorel::portal::Shortcut)

namespace vantorel {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
// Limits the wait for a method's direct reply, not for the Response signal, so a user may take
// longer than this to choose a key.
constexpr int kCallTimeoutMs = 30'000;
// What a portal's list may hold before the rest is ignored.
constexpr int kMaxShortcuts = 64;
// Longest text accepted from the bus, in characters: a trigger description is cut to it, a longer
// activation token is dropped.
constexpr int kMaxText = 200;

// Receives one Request's Response signal, then goes.
class ResponseReceiver : public QObject {
    Q_OBJECT
public:
    ResponseReceiver(std::function<void(uint, const QVariantMap &)> onResponse, QObject *parent)
        : QObject(parent)
        , m_onResponse(std::move(onResponse))
    {
    }

public Q_SLOTS:
    void onResponse(uint code, const QVariantMap &results)
    {
        // The callback is taken out before it runs, so a second Response before the deferred
        // deletion does nothing.
        if (auto onResponse = std::exchange(m_onResponse, {}))
            onResponse(code, results);
        deleteLater();
    }

private:
    std::function<void(uint, const QVariantMap &)> m_onResponse;
};

// The trigger the portal describes for our shortcut in a(sa{sv}); nullopt
// when it is not listed or the value is not such a list.
std::optional<QString> triggerIn(const QVariant &value)
{
    // QtDBus hands over a nested value of a custom type as an unread QDBusArgument. Type and
    // signature are checked first, because the reads below rely on that exact layout.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(sa{sv})"))
        return std::nullopt;
    std::optional<QString> found;
    argument.beginArray();
    for (int count = 0; !argument.atEnd() && count < kMaxShortcuts; ++count) {
        portal::Shortcut shortcut;
        argument >> shortcut;
        // A listed shortcut without a description gives an empty text, not nullopt, which keeps it
        // apart from one that is not listed. If the id appears twice, the later entry counts.
        if (shortcut.id == QLatin1String(GlobalShortcut::kShortcutId))
            found = shortcut.properties.value(QStringLiteral("trigger_description")).toString().left(kMaxText);
    }
    return found;
}

} // namespace

GlobalShortcut::GlobalShortcut(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    // Both the entry and its list need registering before a call is made, since BindShortcuts
    // sends the list.
    qDBusRegisterMetaType<portal::Shortcut>();
    qDBusRegisterMetaType<QList<portal::Shortcut>>();
}

GlobalShortcut::~GlobalShortcut() = default;

void GlobalShortcut::start()
{
    if (!m_bus.isConnected()) {
        setState(State::Unavailable);
        return;
    }
    // Newer portals know a host application by what it registers, not by its process.
    QDBusMessage registration = QDBusMessage::createMethodCall(
        kService, kPath, QStringLiteral("org.freedesktop.host.portal.Registry"), QStringLiteral("Register"));
    registration << QString::fromLatin1(kAppId) << QVariantMap();
    // The reply is not looked at: the session is requested whether or not this desktop has such a
    // registry. It is sent first so that it reaches the portal ahead of CreateSession.
    m_bus.asyncCall(registration, kCallTimeoutMs);

    // Subscribed before the session exists, so no early signal is lost; the handlers compare the
    // session path themselves.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("Activated"), this,
                  SLOT(onActivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ShortcutsChanged"), this,
                  SLOT(onShortcutsChanged(QDBusMessage)));
    request(QStringLiteral("CreateSession"),
            {QVariantMap{{QStringLiteral("session_handle_token"), QStringLiteral("vantorel")}}},
            [this](uint code, const QVariantMap &results) {
                // The handle is accepted as an object path or as plain text.
                const QVariant handle = results.value(QStringLiteral("session_handle"));
                m_session = handle.metaType() == QMetaType::fromType<QDBusObjectPath>()
                                ? handle.value<QDBusObjectPath>().path()
                                : handle.toString();
                if (code != 0 || m_session.isEmpty()) {
                    // Success without a handle means there is no usable session, hence
                    // Unavailable; a refusal still shows that a portal answered, hence Unbound.
                    setState(code == 0 ? State::Unavailable : State::Unbound);
                    return;
                }
                // Listing comes first so that a shortcut the session already has is not requested
                // again. A failed listing counts as not listed and leads to bind().
                request(QStringLiteral("ListShortcuts"),
                        {QVariant::fromValue(QDBusObjectPath(m_session)), QVariantMap()},
                        [this](uint code, const QVariantMap &results) {
                            const std::optional<QString> trigger =
                                code == 0 ? triggerIn(results.value(QStringLiteral("shortcuts"))) : std::nullopt;
                            if (trigger)
                                setState(State::Bound, *trigger);
                            else
                                bind();
                        });
            });
}

void GlobalShortcut::bind()
{
    const QList<portal::Shortcut> shortcuts{{QString::fromLatin1(kShortcutId),
                                             {{QStringLiteral("description"), QStringLiteral("Show Vantorel")},
                                              {QStringLiteral("preferred_trigger"), QStringLiteral("CTRL+ALT+V")}}}};
    request(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(m_session)), QVariant::fromValue(shortcuts), QString(), QVariantMap()},
            [this](uint code, const QVariantMap &results) {
                const std::optional<QString> trigger =
                    code == 0 ? triggerIn(results.value(QStringLiteral("shortcuts"))) : std::nullopt;
                // A refusal, or an answer that does not list our id, arrives here as nullopt and
                // becomes Unbound.
                setTrigger(trigger);
            });
}

// The last of the arguments must be the method's options map: it is taken off, given the token and
// put back. onResponse runs at most once, and not at all when the call itself fails; in that case
// the state becomes Unavailable here.
void GlobalShortcut::request(const QString &method, QList<QVariant> arguments, Response onResponse)
{
    // The counter gives each request its own token, and so its own object path: "vantorel1", then
    // "vantorel2".
    const QString token = QStringLiteral("vantorel%1").arg(++m_requests);
    QVariantMap options = arguments.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments.append(options);
    // The request's object path is known before the call, so its answer cannot be missed.
    QString sender = m_bus.baseService().mid(1);
    // A bus name of ":1.42" becomes "1_42", so the first request is expected at
    // /org/freedesktop/portal/desktop/request/1_42/vantorel1.
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    auto *receiver = new ResponseReceiver(std::move(onResponse), this);
    const auto listen = [this, receiver](const QString &at) {
        m_bus.connect(kService, at, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"),
                      receiver, SLOT(onResponse(uint, QVariantMap)));
    };
    listen(path);

    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call.setArguments(arguments);
    // The watcher belongs to the receiver: if the Response comes first and the receiver goes, the
    // watcher and its handler go with it and touch nothing deleted.
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, kCallTimeoutMs), receiver);
    connect(watcher, &QDBusPendingCallWatcher::finished, receiver,
            [this, receiver, path, listen, method](QDBusPendingCallWatcher *watcher) {
                watcher->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
                if (reply.isError()) {
                    logInfo(LogCategory::App,
                            QStringLiteral("no global shortcuts from the desktop portal (%{public}s)"),
                            {reply.error().name()});
                    // After an error no Response will follow, so the receiver would otherwise stay
                    // until this object is destroyed.
                    receiver->deleteLater();
                    setState(State::Unavailable);
                    return;
                }
                // Portals before 0.9 chose the path themselves.
                if (reply.value().path() != path)
                    listen(reply.value().path());
            });
}

void GlobalShortcut::onActivated(const QDBusObjectPath &session, const QString &shortcutId, qulonglong,
                                 const QVariantMap &options)
{
    // The signal is subscribed for the portal as a whole, so activations of other sessions or
    // other ids are dropped here.
    if (session.path() != m_session || shortcutId != QLatin1String(kShortcutId))
        return;
    const QString token = options.value(QStringLiteral("activation_token")).toString();
    // A token that is too long is replaced by an empty one rather than cut, as part of a token is
    // of no use; the key press itself still counts.
    Q_EMIT activated(token.size() <= kMaxText ? token : QString());
}

void GlobalShortcut::onShortcutsChanged(const QDBusMessage &message)
{
    const QList<QVariant> arguments = message.arguments();
    // Expects the session path and then the list of shortcuts; anything else is ignored and leaves
    // the state as it was.
    if (arguments.size() != 2 || qdbus_cast<QDBusObjectPath>(arguments.at(0)).path() != m_session)
        return;
    setTrigger(triggerIn(arguments.at(1)));
}

void GlobalShortcut::setTrigger(const std::optional<QString> &trigger)
{
    // "Ctrl+Alt+V" gives Bound; an empty text gives Unbound, just like nullopt, because a shortcut
    // can be listed without having a key.
    setState(trigger && !trigger->isEmpty() ? State::Bound : State::Unbound, trigger.value_or(QString()));
}

void GlobalShortcut::setState(State state, const QString &trigger)
{
    // The portal may report the same binding more than once; listeners hear of it when the state
    // or the trigger text differs, including a new key while still Bound.
    if (m_state == state && m_trigger == trigger)
        return;
    m_state = state;
    m_trigger = trigger;
    Q_EMIT changed();
}

QString GlobalShortcut::description() const
{
    switch (m_state) {
    case State::Bound:
        return QStringLiteral("%1 shows Vantorel; your desktop's keyboard settings change it.").arg(m_trigger);
    case State::Unbound:
        return QStringLiteral("No key yet: your desktop asks for one when Vantorel starts, and its keyboard "
                              "settings can set one for Vantorel.");
    case State::Asking:
        return QStringLiteral("Asking the desktop for the shortcut\u2026");
    // Leaves the switch for the advice below, which also serves as the return after it.
    case State::Unavailable:
        break;
    }
    return QStringLiteral("This desktop binds no keys for applications: in its keyboard settings, add a custom "
                          "shortcut that runs \u201cvantorel\u201d (GNOME: Settings \u2192 Keyboard \u2192 Custom "
                          "Shortcuts; Xfce: Keyboard \u2192 Application Shortcuts).");
}

} // namespace vantorel

#include "global_shortcut.moc"
