#pragma once
// The composition root: every long-lived object of the application, built
// once with its collaborators passed in, for the tray and for every command
// alike. Each part is built on first use, so a command pays only for what it
// touches (`vantorel settings get` never reaches the keyring or the network).
#include "platform/browserauth/browser_auth.h"
#include "platform/clock.h"
#include "platform/http/event_stream.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notifications.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

namespace vantorel {

class OnDeviceModel;
class PeecMCP;
class PeecOAuth;
class ProviderFactory;
class RoutineScheduler;
class Settings;
class Store;
class ToolApprovalCoordinator;
class ToolPolicyStore;
class TurnController;

// What a root is built from; every empty field takes the production default.
struct AppContextOptions {
    QString settingsPath;                                                // Settings::defaultFilePath()
    std::unique_ptr<KeychainBackend> keychain;                           // defaultKeychainBackend()
    Clock::NowFunction now;                                              // the system clock
    QUrl peecEndpoint;                                                   // peecMcpEndpoint()
    QUrl anthropicEndpoint;                                              // anthropicMessagesEndpoint()
    BrowserAuthenticator browser;                                        // defaultBrowserSignIn()
    BrowserAuthCanceller browserCancel;                                  // ends `browser`'s wait, when it can be ended
    QString storePath;                                                   // Store::defaultPath()
    std::chrono::milliseconds storeLockWait{100};                        // how long another process may hold the store
    std::function<std::unique_ptr<NotificationService>()> notifications; // none: asking and posting fail
    http::StreamLimits streamLimits;                                     // for every reader of a server's answer
    // Called when this process closes the Peec AI connection (a refused
    // token or refresh), so another process holding it can be told.
    std::function<void()> connectionClosed;
};

class AppContext {
public:
    explicit AppContext(AppContextOptions options = {});
    ~AppContext();
    AppContext(const AppContext &) = delete;
    AppContext &operator=(const AppContext &) = delete;

    Clock &clock() { return m_clock; }
    const QUrl &anthropicEndpoint() const { return m_options.anthropicEndpoint; }
    Settings &settings();
    Keychain &keychain();
    PeecOAuth &oauth();
    bool hasOAuth() const { return bool(m_oauth); }
    PeecMCP &mcp();
    // Probes the local model server once when first built.
    OnDeviceModel &onDeviceModel();
    ToolPolicyStore &policies();
    ToolApprovalCoordinator &approvals();
    const ProviderFactory &providers();

    // A turn controller over this root's parts (no chat thread attached).
    std::unique_ptr<TurnController> makeTurnController();

    // The application's store, opened on first use. Throws StoreError; the
    // tray reports "Could not open the store: " + its description.
    Store &store();
    // The scheduler over the store, the tools of mcp() and the routine
    // provider factory; not started.
    RoutineScheduler &scheduler();

private:
    AppContextOptions m_options;
    Clock m_clock;
    // Declared in build order, so each part outlives the parts that use it.
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<Keychain> m_keychain;
    std::unique_ptr<PeecOAuth> m_oauth;
    std::unique_ptr<PeecMCP> m_mcp;
    std::unique_ptr<OnDeviceModel> m_onDeviceModel;
    std::unique_ptr<ToolPolicyStore> m_policies;
    std::unique_ptr<ToolApprovalCoordinator> m_approvals;
    std::unique_ptr<ProviderFactory> m_providers;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<RoutineScheduler> m_scheduler;
};

} // namespace vantorel
