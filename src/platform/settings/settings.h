#pragma once
// The preferences store (keys 1–7): QSettings in the XDG config dir, typed
// reads that apply the "when absent" rules, and a change signal per key so
// every window sees a change at once. The file is watched, so a change made
// by another process (`vantorel settings set`) is signalled here too.
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

class QFileSystemWatcher;
class QTimer;

class QTemporaryDir;

namespace vantorel {

namespace SettingsKey {
inline const QString LlmProvider = QStringLiteral("llm.provider");
inline const QString AnthropicModel = QStringLiteral("anthropic.model");
inline const QString AppTheme = QStringLiteral("app.theme");
inline const QString SelectedProjectId = QStringLiteral("peec.selected_project_id");
inline const QString ToolPolicies = QStringLiteral("peec.tool_policies");
inline const QString ClientId = QStringLiteral("peec.client_id");
inline const QString AccessTokenExpiresAt = QStringLiteral("peec.access_token_expires_at");
// The local model server that stands in for the on-device model.
inline const QString OnDeviceEndpoint = QStringLiteral("ondevice.endpoint");
inline const QString OnDeviceModel = QStringLiteral("ondevice.model");
// Characters of earlier exchanges the local model is sent with a prompt.
inline const QString OnDeviceContextChars = QStringLiteral("ondevice.context_chars");
// "on"/"off": whether a chat prompt carries the thread's earlier exchanges.
inline const QString ChatContext = QStringLiteral("chat.context");
// The tray icon's shade: "automatic" (the panel's own colour where it
// recolours icons, an outlined glyph elsewhere), "light" or "dark".
inline const QString TrayIcon = QStringLiteral("app.tray_icon");
} // namespace SettingsKey

class Settings : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString llmProvider READ llmProvider WRITE setLlmProvider NOTIFY llmProviderChanged)
    Q_PROPERTY(QString anthropicModel READ anthropicModel WRITE setAnthropicModel NOTIFY anthropicModelChanged)
    Q_PROPERTY(QString appTheme READ appTheme WRITE setAppTheme NOTIFY appThemeChanged)
    Q_PROPERTY(
        QString selectedProjectId READ selectedProjectId WRITE setSelectedProjectId NOTIFY selectedProjectIdChanged)
    Q_PROPERTY(QString onDeviceEndpoint READ onDeviceEndpoint WRITE setOnDeviceEndpoint NOTIFY onDeviceEndpointChanged)
    Q_PROPERTY(QString onDeviceModel READ onDeviceModel WRITE setOnDeviceModel NOTIFY onDeviceModelChanged)
    Q_PROPERTY(bool chatContext READ chatContext WRITE setChatContext NOTIFY chatContextChanged)
    Q_PROPERTY(QString trayIcon READ trayIcon WRITE setTrayIcon NOTIFY trayIconChanged)

public:
    // The file in the XDG config dir ($XDG_CONFIG_HOME/Vantorel/settings.conf).
    static QString defaultFilePath();

    explicit Settings(const QString &filePath, QObject *parent = nullptr);
    ~Settings() override;

    QString filePath() const;

    // Keys 1–3: the raw value, or the default when absent or unrecognised.
    QString llmProvider() const;
    QString anthropicModel() const;
    QString appTheme() const;
    // Key 4: "" when absent.
    QString selectedProjectId() const;
    // Key 5: absent when not stored or not a string-to-string map.
    std::optional<QMap<QString, QString>> toolPolicies() const;
    // Key 6.
    std::optional<QString> clientId() const;
    // Key 7.
    std::optional<QDateTime> accessTokenExpiresAt() const;
    // The local model server: its OpenAI-compatible base URL and the model
    // name. Absent or blank values read as the defaults below.
    static const QString kDefaultOnDeviceEndpoint; // "http://127.0.0.1:11434/v1"
    static const QString kDefaultOnDeviceModel;    // "llama3.2"
    QString onDeviceEndpoint() const;
    QString onDeviceModel() const;
    // A positive whole number; anything else reads as the default.
    static constexpr qsizetype kDefaultOnDeviceContextChars = 8000;
    qsizetype onDeviceContextChars() const;
    // On unless stored as "off".
    bool chatContext() const;
    void setChatContext(bool on)
    {
        setString(SettingsKey::ChatContext, on ? QStringLiteral("on") : QStringLiteral("off"));
    }
    // "automatic" when absent or unrecognised.
    QString trayIcon() const;

    void setLlmProvider(const QString &value) { setString(SettingsKey::LlmProvider, value); }
    void setAnthropicModel(const QString &value) { setString(SettingsKey::AnthropicModel, value); }
    void setAppTheme(const QString &value) { setString(SettingsKey::AppTheme, value); }
    void setSelectedProjectId(const QString &value) { setString(SettingsKey::SelectedProjectId, value); }
    void setOnDeviceEndpoint(const QString &value) { setString(SettingsKey::OnDeviceEndpoint, value); }
    void setOnDeviceModel(const QString &value) { setString(SettingsKey::OnDeviceModel, value); }
    void setTrayIcon(const QString &value) { setString(SettingsKey::TrayIcon, value); }

    // Generic typed access; a key holding a value of another type reads as absent.
    std::optional<QString> string(const QString &key) const;
    std::optional<QDateTime> date(const QString &key) const;
    std::optional<QMap<QString, QString>> stringMap(const QString &key) const;
    QVariant value(const QString &key) const;
    bool contains(const QString &key) const;

    void setString(const QString &key, const QString &value);
    void setDate(const QString &key, const QDateTime &value);
    void setStringMap(const QString &key, const QMap<QString, QString> &value);
    // Any value; an invalid QVariant removes the key.
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);

    // The string keys a user may set from the command line (keys 1–4 and 6,
    // the local model server keys and the chat context switch).
    static const QStringList &stringKeys();
    // The values a key takes when it takes one of a few (empty: free text),
    // and what an absent or unrecognised value reads as (nullopt: none).
    static QStringList choices(const QString &key);
    static std::optional<QString> defaultValue(const QString &key);

    // Re-reads the file now and signals the keys whose value another
    // process changed (the watcher does this by itself shortly after a change).
    void reload();

Q_SIGNALS:
    void changed(const QString &key);
    void llmProviderChanged();
    void anthropicModelChanged();
    void appThemeChanged();
    void selectedProjectIdChanged();
    void toolPoliciesChanged();
    void clientIdChanged();
    void accessTokenExpiresAtChanged();
    void onDeviceEndpointChanged();
    void onDeviceModelChanged();
    void chatContextChanged();
    void trayIconChanged();

private:
    QString oneOf(const QString &key) const;
    void notify(const QString &key);
    void watchFile();
    QVariantMap readAll() const;
    std::unique_ptr<QTemporaryDir> m_fallback; // when the file's path holds no regular file
    std::unique_ptr<QSettings> m_settings;
    // The values as last seen, so a re-read signals only real changes.
    QVariantMap m_known;
    QFileSystemWatcher *m_watcher = nullptr;
    QTimer *m_reloadTimer = nullptr;
};

} // namespace vantorel
