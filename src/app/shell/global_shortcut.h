#pragma once
// The global shortcut that shows the popover, through the desktop portal's
// GlobalShortcuts interface where the session offers it.
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

namespace vantorel {

class GlobalShortcut : public QObject {
    Q_OBJECT
public:
    enum class State {
        Asking,      // the portal has not answered yet
        Unavailable, // no portal offers global shortcuts here
        Unbound,     // offered, but no key is bound (declined, or not chosen yet)
        Bound,
    };

    // The id and description the portal shows the user.
    static constexpr const char *kShortcutId = "show-popover";

    explicit GlobalShortcut(const QDBusConnection &bus, QObject *parent = nullptr);
    ~GlobalShortcut() override;

    // Opens a portal session and binds the shortcut; the portal asks the
    // user for a key the first time (with CTRL+ALT+V suggested).
    void start();

    State state() const { return m_state; }
    // The binding as the portal describes it ("Ctrl+Alt+V"), when bound.
    QString trigger() const { return m_trigger; }
    // One paragraph for the settings row and `vantorel shortcut`: the
    // binding, or how to bind a key where no portal does it.
    QString description() const;

Q_SIGNALS:
    void changed();
    // The user pressed the key; the token raises a window on Wayland.
    void activated(const QString &activationToken);

private Q_SLOTS:
    void onActivated(const QDBusObjectPath &session, const QString &shortcutId, qulonglong timestamp,
                     const QVariantMap &options);
    void onShortcutsChanged(const QDBusMessage &message);

private:
    using Response = std::function<void(uint code, const QVariantMap &results)>;
    // Calls a portal method whose answer comes as a Request's Response signal.
    void request(const QString &method, QList<QVariant> arguments, Response onResponse);
    void bind();
    void setState(State state, const QString &trigger = {});
    // Bound to `trigger`, or unbound when there is none.
    void setTrigger(const std::optional<QString> &trigger);

    QDBusConnection m_bus;
    QString m_session;
    State m_state = State::Asking;
    QString m_trigger;
    int m_requests = 0;
};

} // namespace vantorel
