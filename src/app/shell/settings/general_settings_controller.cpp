/*
 * Exposes general application settings to QML as properties, and keeps the API key, its
 * verification state and the start-at-login switch in step with what is stored elsewhere. Plain
 * preferences are not cached: setters write to Settings, getters read it back, and its change
 * signals are passed on as this object's own. The key, its status and the login state are cached
 * here, and each is updated through one function that compares before signalling. Keychain reads,
 * key verification and model probes are coroutines started without waiting, so each checks after
 * its await that the controller still exists.
 */
#include "app/shell/settings/general_settings_controller.h"

#include "conversation/chat_store.h"
#include "conversation/turn_controller.h"
#include "platform/error.h"
#include "platform/keychain/keychain.h"
#include "platform/ondevice/on_device_model.h"
#include "platform/settings/settings.h"
#include "platform/store/store.h"
#include "providers/llm_provider.h"

#include <QFileInfo>
#include <QVariantMap>

namespace vantorel {
namespace {

// One entry of an option list: value is the string that goes back through the matching setter,
// title the text that goes with it.
QVariantMap option(const QString &value, const QString &title)
{
    return {{QStringLiteral("value"), value}, {QStringLiteral("title"), title}};
}

} // namespace

// The settings and the keychain are held by reference, so both must outlive this object; the store
// and the on-device model are held as pointers that are tested before use.
GeneralSettingsController::GeneralSettingsController(Settings &settings, Keychain &keychain, Store &store,
                                                     OnDeviceModel &onDevice, Autostart autostart,
                                                     QUrl anthropicEndpoint, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_keychain(keychain)
    , m_store(&store)
    , m_onDevice(&onDevice)
    , m_autostart(std::move(autostart))
    , m_verifier(keychain, std::move(anthropicEndpoint))
{
    // The lambda has this as its context object, so the connection ends with the controller.
    connect(&settings, &Settings::appThemeChanged, this, [this] {
        Q_EMIT themeChanged();
        // A new theme rebuilds the window, whose state starts over.
        reset();
    });
    // The setters below emit nothing themselves: a change reaches QML through these connections,
    // whether it was made here or by other code using the same Settings.
    connect(&settings, &Settings::llmProviderChanged, this, &GeneralSettingsController::providerKindChanged);
    connect(&settings, &Settings::chatContextChanged, this, &GeneralSettingsController::chatContextChanged);
    connect(&settings, &Settings::trayIconChanged, this, &GeneralSettingsController::trayIconChanged);
    connect(&settings, &Settings::anthropicModelChanged, this, &GeneralSettingsController::anthropicModelChanged);
    connect(&settings, &Settings::onDeviceEndpointChanged, this, &GeneralSettingsController::onDeviceEndpointChanged);
    connect(&settings, &Settings::onDeviceModelChanged, this, &GeneralSettingsController::onDeviceModelChanged);
    connect(&onDevice, &OnDeviceModel::availabilityChanged, this,
            &GeneralSettingsController::onDeviceAvailabilityChanged);

    // A server or model typed in is probed once the typing pauses.
    m_probeDelay.setSingleShot(true);
    m_probeDelay.setInterval(kProbeDelayMs);
    connect(&m_probeDelay, &QTimer::timeout, this, &GeneralSettingsController::refreshOnDeviceAvailability);
    // Starting a running timer restarts it, so each further change pushes the probe back by the
    // full delay. The empty qOverload picks the start without arguments, which uses the interval
    // set above.
    connect(&settings, &Settings::onDeviceEndpointChanged, &m_probeDelay, qOverload<>(&QTimer::start));
    connect(&settings, &Settings::onDeviceModelChanged, &m_probeDelay, qOverload<>(&QTimer::start));

    // The entry may be written or removed by another process.
    connect(&m_autostartWatcher, &QFileSystemWatcher::directoryChanged, this,
            &GeneralSettingsController::refreshLaunchAtLogin);
    connect(&m_autostartWatcher, &QFileSystemWatcher::fileChanged, this,
            &GeneralSettingsController::refreshLaunchAtLogin);
    // Read the state before the first refresh, so that the refresh finds nothing changed and only
    // sets up the folder watch.
    m_launchAtLogin = m_autostart.isEnabled();
    refreshLaunchAtLogin();
    // The baseline that setKeyStatus compares against; it must be set before the key load, which
    // may turn it.
    m_canVerify = canVerify();
    loadStoredKey();
}

GeneralSettingsController::~GeneralSettingsController() = default;

bool GeneralSettingsController::chatContext() const { return m_settings.chatContext(); }

void GeneralSettingsController::setChatContext(bool on)
{
    if (on != chatContext())
        m_settings.setChatContext(on);
}

QString GeneralSettingsController::theme() const { return m_settings.appTheme(); }

void GeneralSettingsController::setTheme(const QString &value) { m_settings.setAppTheme(value); }

QVariantList GeneralSettingsController::themeOptions() const
{
    return {option(QStringLiteral("system"), QStringLiteral("System")),
            option(QStringLiteral("light"), QStringLiteral("Light")),
            option(QStringLiteral("dark"), QStringLiteral("Dark"))};
}

QString GeneralSettingsController::trayIcon() const { return m_settings.trayIcon(); }

void GeneralSettingsController::setTrayIcon(const QString &value) { m_settings.setTrayIcon(value); }

QVariantList GeneralSettingsController::trayIconOptions() const
{
    return {option(QStringLiteral("automatic"), QStringLiteral("Automatic")),
            option(QStringLiteral("light"), QStringLiteral("Light")),
            option(QStringLiteral("dark"), QStringLiteral("Dark"))};
}

// Writes the entry, then reads the real state back instead of trusting the request. If enabling
// fails from off, the state stays off and the refresh signals nothing, so the signal is sent here;
// if it succeeds, the refresh has already sent it.
void GeneralSettingsController::setLaunchAtLogin(bool enabled)
{
    try {
        m_autostart.setEnabled(enabled);
        setError(QString());
    } catch (const Error &failure) {
        setError(failure.description());
    }
    const bool before = m_launchAtLogin;
    refreshLaunchAtLogin();
    // Also when unchanged: a switch the user flipped must return to the real state.
    if (m_launchAtLogin == before)
        Q_EMIT launchAtLoginChanged();
}

void GeneralSettingsController::setError(const QString &error)
{
    // The login switch and the history clearing share this one text, so the latest report replaces
    // the other; an empty string means no error.
    if (m_error == error)
        return;
    m_error = error;
    Q_EMIT errorChanged();
}

QString GeneralSettingsController::providerKind() const
{
    // The stored text is turned into a kind and back, so QML gets the canonical spelling of a kind
    // and not whatever the settings happen to hold. The setter does the same before writing.
    return rawValue(llmProviderKindFromRaw(m_settings.llmProvider()));
}

void GeneralSettingsController::setProviderKind(const QString &value)
{
    m_settings.setLlmProvider(rawValue(llmProviderKindFromRaw(value)));
}

bool GeneralSettingsController::usesAnthropic() const
{
    return llmProviderKindFromRaw(m_settings.llmProvider()) == LLMProviderKind::anthropic;
}

QVariantList GeneralSettingsController::providerOptions() const
{
    QVariantList options;
    for (const LLMProviderKind kind : allProviderKinds())
        options.append(option(rawValue(kind), displayName(kind)));
    return options;
}

QString GeneralSettingsController::anthropicModel() const
{
    // Normalised both ways like the provider kind.
    return rawValue(anthropicModelFromRaw(m_settings.anthropicModel()));
}

void GeneralSettingsController::setAnthropicModel(const QString &value)
{
    m_settings.setAnthropicModel(rawValue(anthropicModelFromRaw(value)));
}

QVariantList GeneralSettingsController::modelOptions() const
{
    QVariantList options;
    for (const AnthropicModel model : allAnthropicModels())
        options.append(option(rawValue(model), displayName(model)));
    return options;
}

QCoro::Task<> GeneralSettingsController::loadStoredKey()
{
    QPointer<GeneralSettingsController> self(this);
    // The edit count is noted before the wait. If it was 3 and a keystroke makes it 4 during the
    // read, the stored key is dropped.
    const quint64 edits = m_keyEdits;
    // A keychain without a key yields an empty string, which also clears a key held from before.
    const QString stored = (co_await m_keychain.keychainRead(CredentialKey::AnthropicApiKey)).value_or(QString());
    // What the user typed meanwhile stays.
    if (!self || m_keyEdits != edits)
        co_return;
    if (stored != m_key) {
        m_key = stored;
        Q_EMIT anthropicKeyChanged();
    }
    // Passing the current status changes no status, but makes canVerify be worked out again for
    // the key just loaded.
    setKeyStatus(m_keyStatus);
}

void GeneralSettingsController::setAnthropicKey(const QString &value)
{
    // Counted even when the text is the same, so any call here overrules a keychain read still
    // under way.
    ++m_keyEdits;
    if (m_key != value) {
        m_key = value;
        Q_EMIT anthropicKeyChanged();
    }
    // Any edit, from any state; a check under way still reports when it ends.
    setKeyStatus(APIKeyStatus::idle());
}

void GeneralSettingsController::setKeyStatus(const APIKeyStatus &status)
{
    if (!(m_keyStatus == status)) {
        m_keyStatus = status;
        Q_EMIT keyStatusChanged();
    }
    // Whether the key can be verified depends on the key as well as the status, so this runs even
    // when the status stayed the same. The cached value exists only to detect the change.
    const bool verifiable = canVerify();
    if (verifiable != m_canVerify) {
        m_canVerify = verifiable;
        Q_EMIT canVerifyChanged();
    }
}

bool GeneralSettingsController::canVerify() const
{
    // Untrimmed: a key of spaces may be saved (and is sent empty).
    return !m_key.isEmpty() && m_keyStatus.kind != APIKeyStatus::Kind::verifying;
}

QString GeneralSettingsController::keyCaption() const
{
    return QStringLiteral("Your key is stored in your keyring (Secret Service) and is sent only to the Anthropic "
                          "API host. Peec MCP access is passed through natively via Anthropic's mcp_servers "
                          "parameter.");
}

void GeneralSettingsController::saveAndVerify() { verifyKey(); }

QCoro::Task<> GeneralSettingsController::verifyKey()
{
    if (!canVerify())
        co_return;
    QPointer<GeneralSettingsController> self(this);
    // A QCoro task starts running when it is created, so the check is under way before the status
    // turns to verifying; the await below then collects its result.
    QCoro::Task<APIKeyStatus> check = m_verifier.saveAndVerify(m_key);
    setKeyStatus(APIKeyStatus::verifying());
    const APIKeyStatus outcome = co_await check;
    if (self)
        setKeyStatus(outcome);
}

void GeneralSettingsController::clearAllHistory()
{
    if (!m_store)
        return;
    try {
        ChatStore::clearAllHistory(*m_store);
    } catch (const Error &failure) {
        setError(QStringLiteral("Couldn't clear history: ") + failure.description());
    }
}

QString GeneralSettingsController::onDeviceEndpoint() const { return m_settings.onDeviceEndpoint(); }

void GeneralSettingsController::setOnDeviceEndpoint(const QString &value) { m_settings.setOnDeviceEndpoint(value); }

QString GeneralSettingsController::onDeviceModel() const { return m_settings.onDeviceModel(); }

void GeneralSettingsController::setOnDeviceModel(const QString &value) { m_settings.setOnDeviceModel(value); }

QString GeneralSettingsController::onDeviceModelLabel() const
{
    return onDeviceModelDisplayName(m_settings.onDeviceModel());
}

bool GeneralSettingsController::onDeviceAvailable() const { return m_onDevice && m_onDevice->isAvailable(); }

QString GeneralSettingsController::onDeviceAvailabilityText() const
{
    if (!m_onDevice)
        return QString();
    if (m_onDevice->isAvailable())
        return QStringLiteral("Available (%1 at %2)").arg(m_settings.onDeviceModel(), m_settings.onDeviceEndpoint());
    return TurnController::availabilityMessage(m_onDevice->availability());
}

void GeneralSettingsController::refreshOnDeviceAvailability()
{
    // A direct call makes a pending delayed probe redundant, so it is cancelled.
    m_probeDelay.stop();
    probe();
}

QCoro::Task<> GeneralSettingsController::probe()
{
    QPointer<GeneralSettingsController> self(this);
    QPointer<OnDeviceModel> model = m_onDevice;
    // Leaving before the counter is raised keeps its increments and decrements paired.
    if (!model)
        co_return;
    // A counter and not a flag, because probes can overlap: with two running, the first to finish
    // leaves 1, not 0. The signal goes out at both ends of a probe.
    ++m_probing;
    Q_EMIT onDeviceAvailabilityChanged();
    co_await model->refreshAvailability();
    if (!self)
        co_return;
    --m_probing;
    Q_EMIT onDeviceAvailabilityChanged();
}

void GeneralSettingsController::refreshLaunchAtLogin()
{
    // The entry's folder when it exists, else the folder that will hold it.
    const QFileInfo entry(m_autostart.entryPath());
    const QString folder = entry.absolutePath();
    // For an entry in a folder "a/b" that does not exist yet, "a" is watched. Creating "b" then
    // triggers this function again, which moves the watch down to "b".
    const QString watched = QFileInfo(folder).isDir() ? folder : QFileInfo(folder).absolutePath();
    const QStringList paths = m_autostartWatcher.directories() + m_autostartWatcher.files();
    // The old watch is dropped only when it differs from the wanted one, so repeated refreshes
    // leave a correct watch alone.
    if (!paths.isEmpty() && paths != QStringList{watched})
        m_autostartWatcher.removePaths(paths);
    // When the parent folder is missing too, nothing is watched until a later refresh finds it.
    if (QFileInfo(watched).isDir() && !m_autostartWatcher.directories().contains(watched))
        m_autostartWatcher.addPath(watched);
    const bool enabled = m_autostart.isEnabled();
    if (enabled != m_launchAtLogin) {
        m_launchAtLogin = enabled;
        Q_EMIT launchAtLoginChanged();
    }
}

void GeneralSettingsController::reset()
{
    setKeyStatus(APIKeyStatus::idle());
    // The reload replaces typed text that was never saved with the stored key, unless another edit
    // arrives before the read ends.
    loadStoredKey();
    setError(QString());
    refreshLaunchAtLogin();
}

} // namespace vantorel
