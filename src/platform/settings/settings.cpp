/*
 * Keeps preferences in an INI file through QSettings and turns each real change, made here or by
 * another process, into signals. Getters read through string(), date() or stringMap(), and most
 * fall back to a default when the stored value is absent or not usable; the typed setters all end
 * in setValue(). m_known holds the values last seen: a local write records its key there before
 * signalling, so reload() is left to report what others changed. Watcher events reach reload()
 * through a single-shot timer, so they need a running event loop.
 */
#include "platform/settings/settings.h"

#include "platform/app_id.h"
#include "platform/files/private_files.h"
#include "platform/log/log.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHash>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

namespace vantorel {

// Built from the generic config folder and kAppName, so the path does not depend on the names set
// on QCoreApplication.
QString Settings::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
           QLatin1String(kAppName) + QStringLiteral("/settings.conf");
}

// The order matters: folder, usable file, QSettings, first snapshot, then the watch. Without the
// snapshot in m_known, the first reload() would take every stored key for a new one and signal it.
Settings::Settings(const QString &filePath, QObject *parent)
    : QObject(parent)
{
    // Made before QSettings writes: its rewrites keep the mode of the file
    // they replace.
    makePrivateDir(QFileInfo(filePath).absolutePath());
    QString usable = filePath;
    if (const QString kind = notARegularFile(filePath); !kind.isEmpty()) {
        // Reading a named pipe would wait for ever: the settings of this run stay in a private file of its own.
        logError(
            LogCategory::App,
            QStringLiteral("%{public}s is %{public}s, not a settings file: settings are not kept until it is removed"),
            {filePath, kind});
        // The folder goes when m_fallback is destroyed. The header declares m_fallback before
        // m_settings, so QSettings is destroyed first and can still write its file.
        m_fallback = std::make_unique<QTemporaryDir>();
        usable = m_fallback->filePath(QStringLiteral("settings.conf"));
    }
    makePrivateFile(usable);
    m_settings = std::make_unique<QSettings>(usable, QSettings::IniFormat);
    m_known = readAll();
    // Writers replace the file (write and rename), which ends a watch on the
    // file itself: the folder's watch sees the new file arrive.
    m_watcher = new QFileSystemWatcher(this);
    m_watcher->addPath(QFileInfo(filePath).absolutePath());
    watchFile();
    // One re-read for a burst of events.
    m_reloadTimer = new QTimer(this);
    m_reloadTimer->setSingleShot(true);
    // Each event restarts the timer, so the re-read comes 50 ms after the last event of a burst,
    // not after the first.
    m_reloadTimer->setInterval(50);
    connect(m_reloadTimer, &QTimer::timeout, this, &Settings::reload);
    // The empty qOverload picks the start() that takes no interval; the path carried by the signal
    // is dropped.
    connect(m_watcher, &QFileSystemWatcher::fileChanged, m_reloadTimer, qOverload<>(&QTimer::start));
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, m_reloadTimer, qOverload<>(&QTimer::start));
}

// Puts the file back under watch after a replacement has ended the old one. It runs after each
// write by setValue() and at the start of reload(), and does nothing while the file is missing or
// already watched.
void Settings::watchFile()
{
    const QString path = m_settings->fileName();
    if (QFileInfo::exists(path) && !m_watcher->files().contains(path))
        m_watcher->addPath(path);
}

QVariantMap Settings::readAll() const
{
    QVariantMap values;
    for (const QString &key : m_settings->allKeys())
        values.insert(key, m_settings->value(key));
    return values;
}

// Compares a fresh snapshot with m_known and signals the differences: new or altered keys first,
// then keys that are gone, each group in key order. With a=1, b=2 known and b=3, c=4 now in the
// file, the signals are for b, c and a.
void Settings::reload()
{
    // Watched again before the read, so that a replacement arriving during the read still raises
    // an event.
    watchFile();
    m_settings->sync();
    const QVariantMap now = readAll();
    // Writes made by this object and changes to other files in the folder raise events too; they
    // end here without a signal.
    if (now == m_known)
        return;
    QStringList changedKeys;
    for (auto it = now.cbegin(); it != now.cend(); ++it) {
        if (!m_known.contains(it.key()) || m_known.value(it.key()) != it.value())
            changedKeys << it.key();
    }
    for (auto it = m_known.cbegin(); it != m_known.cend(); ++it) {
        if (!now.contains(it.key()))
            changedKeys << it.key();
    }
    // The new state is in place before the first signal, so a slot may call setValue() or reload()
    // while the loop runs over its own list of keys.
    m_known = now;
    for (const QString &key : changedKeys)
        notify(key);
}

// Defined here because unique_ptr needs the full QTemporaryDir type to delete it, and the header
// only declares that class.
Settings::~Settings() = default;

// The file really in use: the temporary one when the path given to the constructor held no regular
// file.
QString Settings::filePath() const { return m_settings->fileName(); }

// Each key listed here also has an entry in defaultValue(), which is itself one of the choices. A
// new key read through oneOf() needs both.
QStringList Settings::choices(const QString &key)
{
    static const QHash<QString, QStringList> choices = {
        {SettingsKey::LlmProvider, {QStringLiteral("apple"), QStringLiteral("anthropic")}},
        {SettingsKey::AnthropicModel,
         {QStringLiteral("claude-opus-4-7"), QStringLiteral("claude-sonnet-4-6"),
          QStringLiteral("claude-haiku-4-5-20251001")}},
        {SettingsKey::AppTheme, {QStringLiteral("system"), QStringLiteral("light"), QStringLiteral("dark")}},
        {SettingsKey::ChatContext, {QStringLiteral("on"), QStringLiteral("off")}},
        {SettingsKey::TrayIcon, {QStringLiteral("automatic"), QStringLiteral("light"), QStringLiteral("dark")}},
    };
    return choices.value(key);
}

// The table is built on the first call and copies the static QString defaults defined below, so it
// must not be called from the static initialisers of another source file. The character count is
// held as text, like the other values.
std::optional<QString> Settings::defaultValue(const QString &key)
{
    static const QHash<QString, QString> defaults = {
        {SettingsKey::LlmProvider, QStringLiteral("apple")},
        {SettingsKey::AnthropicModel, QStringLiteral("claude-sonnet-4-6")},
        {SettingsKey::AppTheme, QStringLiteral("system")},
        {SettingsKey::TrayIcon, QStringLiteral("automatic")},
        {SettingsKey::OnDeviceEndpoint, kDefaultOnDeviceEndpoint},
        {SettingsKey::OnDeviceModel, kDefaultOnDeviceModel},
        {SettingsKey::OnDeviceContextChars, QString::number(kDefaultOnDeviceContextChars)},
        {SettingsKey::ChatContext, QStringLiteral("on")},
    };
    const auto found = defaults.constFind(key);
    return found == defaults.cend() ? std::nullopt : std::optional<QString>(*found);
}

// One of the key's choices as stored, or its default.
QString Settings::oneOf(const QString &key) const
{
    const std::optional<QString> value = string(key);
    // The default is dereferenced unchecked, so pass only keys that have one. The match is exact,
    // case included: a stored theme of "Dark" reads as "system".
    return value && choices(key).contains(*value) ? *value : *defaultValue(key);
}

QString Settings::llmProvider() const { return oneOf(SettingsKey::LlmProvider); }

QString Settings::anthropicModel() const { return oneOf(SettingsKey::AnthropicModel); }

QString Settings::appTheme() const { return oneOf(SettingsKey::AppTheme); }

QString Settings::selectedProjectId() const { return string(SettingsKey::SelectedProjectId).value_or(QString()); }

std::optional<QMap<QString, QString>> Settings::toolPolicies() const { return stringMap(SettingsKey::ToolPolicies); }

std::optional<QString> Settings::clientId() const { return string(SettingsKey::ClientId); }

std::optional<QDateTime> Settings::accessTokenExpiresAt() const { return date(SettingsKey::AccessTokenExpiresAt); }

const QString Settings::kDefaultOnDeviceEndpoint = QStringLiteral("http://127.0.0.1:11434/v1");
const QString Settings::kDefaultOnDeviceModel = QStringLiteral("llama3.2");

// A blank entry counts as absent: two spaces trim to an empty string, and the default is returned.
QString Settings::onDeviceEndpoint() const
{
    const QString value = string(SettingsKey::OnDeviceEndpoint).value_or(QString()).trimmed();
    return value.isEmpty() ? kDefaultOnDeviceEndpoint : value;
}

QString Settings::onDeviceModel() const
{
    const QString value = string(SettingsKey::OnDeviceModel).value_or(QString()).trimmed();
    return value.isEmpty() ? kDefaultOnDeviceModel : value;
}

// An absent key gives an empty string, which fails to parse and so takes the default. " 4000 "
// reads as 4000, while "0", "-5" and "12k" all read as 8000.
qsizetype Settings::onDeviceContextChars() const
{
    bool ok = false;
    const qlonglong value = string(SettingsKey::OnDeviceContextChars).value_or(QString()).trimmed().toLongLong(&ok);
    return ok && value > 0 ? qsizetype(value) : kDefaultOnDeviceContextChars;
}

// Unlike the oneOf() getters this trims first, so "off " still switches it off; the case must
// match, so "Off" leaves it on.
bool Settings::chatContext() const
{
    return string(SettingsKey::ChatContext).value_or(QString()).trimmed() != QLatin1String("off");
}

QString Settings::trayIcon() const { return oneOf(SettingsKey::TrayIcon); }

QVariant Settings::value(const QString &key) const { return m_settings->value(key); }

bool Settings::contains(const QString &key) const { return m_settings->contains(key); }

// The type is checked rather than converted. QSettings parses an unquoted comma in a hand-edited
// INI line as a list separator, so such a value is a string list and reads as absent.
std::optional<QString> Settings::string(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (v.typeId() != QMetaType::QString)
        return std::nullopt;
    return v.toString();
}

// A date typed into the file as plain text arrives as a QString and reads as absent; only a value
// stored as a QDateTime is accepted.
std::optional<QDateTime> Settings::date(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (v.typeId() != QMetaType::QDateTime || !v.toDateTime().isValid())
        return std::nullopt;
    return v.toDateTime();
}

// One entry that is not a string rejects the whole map, so a caller never works with part of it.
std::optional<QMap<QString, QString>> Settings::stringMap(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (v.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    QMap<QString, QString> result;
    const QVariantMap map = v.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.value().typeId() != QMetaType::QString)
            return std::nullopt;
        result.insert(it.key(), it.value().toString());
    }
    return result;
}

void Settings::setString(const QString &key, const QString &value) { setValue(key, value); }

void Settings::setDate(const QString &key, const QDateTime &value) { setValue(key, value); }

// Converted to a QVariantMap because stringMap() accepts only that type; a QMap of strings put
// straight into a QVariant would read back as absent.
void Settings::setStringMap(const QString &key, const QMap<QString, QString> &value)
{
    QVariantMap map;
    for (auto it = value.cbegin(); it != value.cend(); ++it)
        map.insert(it.key(), it.value());
    setValue(key, map);
}

void Settings::setValue(const QString &key, const QVariant &value)
{
    if (!value.isValid()) {
        remove(key);
        return;
    }
    // An equal value is neither written nor signalled, which also stops a loop where a slot sets
    // the value it was just told about.
    if (m_settings->contains(key) && m_settings->value(key) == value)
        return;
    m_settings->setValue(key, value);
    // Written at once, so another process can read it without waiting for this event loop.
    m_settings->sync();
    // Recorded before notify(), so the reload that this write sets off does not signal the key
    // again. Changes to other keys that sync() picked up stay out of m_known, and the next
    // reload() signals them.
    m_known.insert(key, m_settings->value(key));
    watchFile();
    notify(key);
}

// Removing an absent key does nothing. Otherwise the signals go out even if the getter's result
// stays the same, as when a stored theme of "system" gives way to the default "system".
void Settings::remove(const QString &key)
{
    if (!m_settings->contains(key))
        return;
    m_settings->remove(key);
    m_settings->sync();
    m_known.remove(key);
    notify(key);
}

// Leaves out ToolPolicies, which holds a map, and AccessTokenExpiresAt, which holds a date: a
// string stored there would read as absent.
const QStringList &Settings::stringKeys()
{
    static const QStringList keys{SettingsKey::LlmProvider,   SettingsKey::AnthropicModel,
                                  SettingsKey::AppTheme,      SettingsKey::SelectedProjectId,
                                  SettingsKey::ClientId,      SettingsKey::OnDeviceEndpoint,
                                  SettingsKey::OnDeviceModel, SettingsKey::OnDeviceContextChars,
                                  SettingsKey::ChatContext,   SettingsKey::TrayIcon};
    return keys;
}

// Sends the general signal first, then the key's own. OnDeviceContextChars has no signal of its
// own, so whoever follows it must listen to changed(). A new property needs a branch here.
void Settings::notify(const QString &key)
{
    Q_EMIT changed(key);
    if (key == SettingsKey::LlmProvider)
        Q_EMIT llmProviderChanged();
    else if (key == SettingsKey::AnthropicModel)
        Q_EMIT anthropicModelChanged();
    else if (key == SettingsKey::AppTheme)
        Q_EMIT appThemeChanged();
    else if (key == SettingsKey::SelectedProjectId)
        Q_EMIT selectedProjectIdChanged();
    else if (key == SettingsKey::ToolPolicies)
        Q_EMIT toolPoliciesChanged();
    else if (key == SettingsKey::ClientId)
        Q_EMIT clientIdChanged();
    else if (key == SettingsKey::AccessTokenExpiresAt)
        Q_EMIT accessTokenExpiresAtChanged();
    else if (key == SettingsKey::OnDeviceEndpoint)
        Q_EMIT onDeviceEndpointChanged();
    else if (key == SettingsKey::OnDeviceModel)
        Q_EMIT onDeviceModelChanged();
    else if (key == SettingsKey::ChatContext)
        Q_EMIT chatContextChanged();
    else if (key == SettingsKey::TrayIcon)
        Q_EMIT trayIconChanged();
}

} // namespace vantorel
