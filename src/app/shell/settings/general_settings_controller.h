#pragma once
// The "General" pane: theme, launch at login, provider and model, the local
// model server, the Anthropic API key with "Save & verify", and clearing
// all chat history. Pickers write their setting at once; the pane's own
// state (key field, key status, error line) starts over when the theme
// changes, as the rebuilt window does.
#include "platform/autostart/autostart.h"
#include "providers/key_verifier.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>

#include <qcoro/qcorotask.h>

namespace vantorel {

class Keychain;
class OnDeviceModel;
class Settings;
class Store;

class GeneralSettingsController : public QObject {
    Q_OBJECT
    // "system", "light" or "dark" ("app.theme").
    Q_PROPERTY(QString theme READ theme WRITE setTheme NOTIFY themeChanged)
    // [{value, title}]: System, Light, Dark.
    Q_PROPERTY(QVariantList themeOptions READ themeOptions CONSTANT)
    // The tray icon: "automatic", "light" or "dark" ("app.tray_icon").
    Q_PROPERTY(QString trayIcon READ trayIcon WRITE setTrayIcon NOTIFY trayIconChanged)
    // [{value, title}]: Automatic, Light, Dark.
    Q_PROPERTY(QVariantList trayIconOptions READ trayIconOptions CONSTANT)
    // The autostart entry's real state; writing it writes or removes the
    // entry. After a failure it shows the real state again (the change signal
    // is emitted even when the value stays) and `error` says why.
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin WRITE setLaunchAtLogin NOTIFY launchAtLoginChanged)
    // "chat.context": each question goes with the thread's earlier exchanges.
    Q_PROPERTY(bool chatContext READ chatContext WRITE setChatContext NOTIFY chatContextChanged)
    // The key that shows the popover, or how to bind one (the tray's portal session tells).
    Q_PROPERTY(QString shortcutText READ shortcutText NOTIFY shortcutTextChanged)
    // The pane's error line (red caption), "" when none.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    // "apple" or "anthropic" ("llm.provider").
    Q_PROPERTY(QString providerKind READ providerKind WRITE setProviderKind NOTIFY providerKindChanged)
    // The model, key, check and caption rows show only for the cloud provider.
    Q_PROPERTY(bool usesAnthropic READ usesAnthropic NOTIFY providerKindChanged)
    // [{value, title}]: "On-device (local model)", "Anthropic (cloud)".
    Q_PROPERTY(QVariantList providerOptions READ providerOptions CONSTANT)
    // A model's raw value ("anthropic.model").
    Q_PROPERTY(QString anthropicModel READ anthropicModel WRITE setAnthropicModel NOTIFY anthropicModelChanged)
    // [{value, title}]: Claude Opus 4.7, Claude Sonnet 4.6, Claude Haiku 4.5.
    Q_PROPERTY(QVariantList modelOptions READ modelOptions CONSTANT)
    // The key field (shown masked); any edit sets the status back to idle.
    Q_PROPERTY(QString anthropicKey READ anthropicKey WRITE setAnthropicKey NOTIFY anthropicKeyChanged)
    Q_PROPERTY(QString keyPlaceholder READ keyPlaceholder CONSTANT)
    // "idle", "verifying", "valid" or "invalid".
    Q_PROPERTY(QString keyStatus READ keyStatus NOTIFY keyStatusChanged)
    // "", "Verifying…", "Connected" or the failure's text.
    Q_PROPERTY(QString keyStatusText READ keyStatusText NOTIFY keyStatusChanged)
    // "Save & verify" is enabled: a key is typed and no check is running.
    Q_PROPERTY(bool canVerify READ canVerify NOTIFY canVerifyChanged)
    Q_PROPERTY(QString keyCaption READ keyCaption CONSTANT)
    // The local model server ("ondevice.endpoint", "ondevice.model"); the
    // availability below them is probed again shortly after each change.
    Q_PROPERTY(QString onDeviceEndpoint READ onDeviceEndpoint WRITE setOnDeviceEndpoint NOTIFY onDeviceEndpointChanged)
    Q_PROPERTY(QString onDeviceModel READ onDeviceModel WRITE setOnDeviceModel NOTIFY onDeviceModelChanged)
    // "On-device · " + the model.
    Q_PROPERTY(QString onDeviceModelLabel READ onDeviceModelLabel NOTIFY onDeviceModelChanged)
    Q_PROPERTY(bool onDeviceAvailable READ onDeviceAvailable NOTIFY onDeviceAvailabilityChanged)
    // "Available (model at endpoint)" or why it is not.
    Q_PROPERTY(QString onDeviceAvailabilityText READ onDeviceAvailabilityText NOTIFY onDeviceAvailabilityChanged)
    Q_PROPERTY(bool checkingOnDevice READ checkingOnDevice NOTIFY onDeviceAvailabilityChanged)

public:
    static constexpr int kProbeDelayMs = 400;

    // `store` is the store whose chat history "Clear all" deletes.
    GeneralSettingsController(Settings &settings, Keychain &keychain, Store &store, OnDeviceModel &onDevice,
                              Autostart autostart, QUrl anthropicEndpoint, QObject *parent = nullptr);
    ~GeneralSettingsController() override;

    QString theme() const;
    void setTheme(const QString &value);
    QVariantList themeOptions() const;
    QString trayIcon() const;
    void setTrayIcon(const QString &value);
    QVariantList trayIconOptions() const;
    bool launchAtLogin() const { return m_launchAtLogin; }
    QString shortcutText() const { return m_shortcutText; }
    void setShortcutText(const QString &text)
    {
        if (std::exchange(m_shortcutText, text) != text)
            Q_EMIT shortcutTextChanged();
    }
    void setLaunchAtLogin(bool enabled);
    bool chatContext() const;
    void setChatContext(bool on);
    QString error() const { return m_error; }
    bool hasError() const { return !m_error.isEmpty(); }
    QString providerKind() const;
    void setProviderKind(const QString &value);
    bool usesAnthropic() const;
    QVariantList providerOptions() const;
    QString anthropicModel() const;
    void setAnthropicModel(const QString &value);
    QVariantList modelOptions() const;
    QString anthropicKey() const { return m_key; }
    void setAnthropicKey(const QString &value);
    QString keyPlaceholder() const { return QStringLiteral("sk-ant-\u2026"); }
    QString keyStatus() const { return m_keyStatus.rawValue(); }
    QString keyStatusText() const { return m_keyStatus.text(); }
    bool canVerify() const;
    QString keyCaption() const;
    QString onDeviceEndpoint() const;
    void setOnDeviceEndpoint(const QString &value);
    QString onDeviceModel() const;
    void setOnDeviceModel(const QString &value);
    QString onDeviceModelLabel() const;
    bool onDeviceAvailable() const;
    QString onDeviceAvailabilityText() const;
    bool checkingOnDevice() const { return m_probing > 0; }

    // Stores the trimmed key, then checks it; the status follows.
    Q_INVOKABLE void saveAndVerify();
    // The same, awaitable.
    QCoro::Task<> verifyKey();
    // "Delete" in the confirmation: every message and thread. A failure
    // shows "Couldn't clear history: " + why in the error line.
    Q_INVOKABLE void clearAllHistory();
    // Probes the local model server now.
    Q_INVOKABLE void refreshOnDeviceAvailability();
    // The pane's state as on opening: stored key, idle status, no error,
    // the entry's real state.
    Q_INVOKABLE void reset();
    // Reads the entry again (also done when its folder changes, e.g. by
    // `vantorel autostart on`).
    Q_INVOKABLE void refreshLaunchAtLogin();

Q_SIGNALS:
    void themeChanged();
    void trayIconChanged();
    void launchAtLoginChanged();
    void shortcutTextChanged();
    void chatContextChanged();
    void errorChanged();
    void providerKindChanged();
    void anthropicModelChanged();
    void anthropicKeyChanged();
    void keyStatusChanged();
    void canVerifyChanged();
    void onDeviceEndpointChanged();
    void onDeviceModelChanged();
    void onDeviceAvailabilityChanged();

private:
    void setError(const QString &error);
    void setKeyStatus(const APIKeyStatus &status);
    QCoro::Task<> probe();
    // The stored key, read without waiting; it fills the field unless the
    // user typed meanwhile.
    QCoro::Task<> loadStoredKey();

    Settings &m_settings;
    Keychain &m_keychain;
    QPointer<Store> m_store;
    QPointer<OnDeviceModel> m_onDevice;
    Autostart m_autostart;
    KeyVerifier m_verifier;
    bool m_launchAtLogin = false;
    QString m_shortcutText;
    QString m_error;
    QString m_key;
    quint64 m_keyEdits = 0;
    APIKeyStatus m_keyStatus;
    bool m_canVerify = false;
    int m_probing = 0;
    QTimer m_probeDelay;
    QFileSystemWatcher m_autostartWatcher;
};

} // namespace vantorel
